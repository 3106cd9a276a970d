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
class ChatModel;
}

namespace kestrum::pipeline {

// Called once per position of a list (from 0) with the model of the endpoint whose worker took
// it (modelFor; a pooled model may move the request to another endpoint of the pool). Reports
// its own failures; must take `mu` for every change to shared records.
using PositionTask = std::function<void(int64_t position, const llm::ChatModel& model)>;

// As PositionTask, with the item at the position.
using ItemTask = std::function<void(int64_t position, const records::EntityPtr& item,
                                    const llm::ChatModel& model)>;

// Endpoint i of d.models gets slotsPerEndpoint(d)[i] workers (the pool's slots, if there is a
// pool, are set to the same counts); every worker takes the next unstarted position of the one
// list, in list order, whenever its previous item has finished, so each endpoint has at most
// its slot count of items in flight and a faster endpoint simply takes more of them. The
// workers of an endpoint that has left the pool take no further item. When every endpoint has
// left, the positions never started are added to d.unserved (under `mu`) with one error line.
// When `pacer` says a commit is due after a completion the store is committed (a failure is
// logged). Returns when every task call has returned; makes no final commit. Returns at once,
// calling nothing, when d has no model.
// REQUIRES: `mu` not held; d.models has no null entry; no other RunParallel on d running.
void RunParallel(Documenter& d, size_t count, const PositionTask& task, CommitPacer& pacer)
    KESTRUM_EXCLUDES(d.mutex());
void RunParallel(Documenter& d, size_t count, const PositionTask& task);

// The same over a list of items.
void RunParallel(Documenter& d, const std::vector<records::EntityPtr>& items, const ItemTask& task,
                 CommitPacer& pacer) KESTRUM_EXCLUDES(d.mutex());
void RunParallel(Documenter& d, const std::vector<records::EntityPtr>& items, const ItemTask& task);

} // namespace kestrum::pipeline
