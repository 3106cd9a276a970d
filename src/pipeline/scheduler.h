// The parallel scheduler of the language-model phases: the Documenter's endpoints pull the
// items of a phase from one shared queue, each with as many workers as it has slots, and the
// store is committed after about every tenth finished item (see CommitPacer).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "pipeline/commit_pacer.h"
#include "pipeline/documenter.h"
#include "records/records.h"

namespace kestrum::llm {
class Client;
}

namespace kestrum::pipeline {

// Called once per item with its position in the list (from 0), the item and the client of
// the endpoint whose worker took it (the client may move the request to another endpoint of
// the pool, see llm::Client::Query). Reports its own failures; must take `mu` for every
// change to shared records.
using ItemTask = std::function<void(int64_t position, const records::EntityPtr& item,
                                    const llm::Client& client)>;

// Endpoint i of d.llm gets slotsPerEndpoint(d)[i] workers (the pool's slots are set to the
// same counts); every worker takes the next unstarted position of the one list, in list
// order, whenever its previous item has finished, so each endpoint has at most its slot
// count of items in flight and a faster endpoint simply takes more of them. The workers of an
// endpoint that has left the pool take no further item. When every endpoint has left, the
// positions never started are added to d.unserved (under `mu`) with one error line.
// When `pacer` says a commit is due after a completion the store is committed (a failure is
// logged). Returns when every task call has returned; makes no final commit. Returns at once,
// calling nothing, when d has no client.
// REQUIRES: `mu` not held; d.llm has no null entry; no other RunParallel on d running.
void RunParallel(Documenter& d, const std::vector<records::EntityPtr>& items, const ItemTask& task,
                 CommitPacer& pacer) KESTRUM_EXCLUDES(d.mutex());

// As above with a CommitPacer of its defaults.
void RunParallel(Documenter& d, const std::vector<records::EntityPtr>& items, const ItemTask& task);

} // namespace kestrum::pipeline
