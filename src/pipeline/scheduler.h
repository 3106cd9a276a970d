// The parallel scheduler of the language-model phases: spreads a list of items over the
// Documenter's clients, each client serving a fixed share with at most `parallel` items in
// flight, and commits the store after about every tenth finished item (see CommitPacer).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "pipeline/commit_pacer.h"
#include "pipeline/documenter.h"
#include "store/records.h"

namespace kestrum::llm {
class Client;
}

namespace kestrum::pipeline {

// Called once per item with its position in the list (from 0), the item and the client that
// serves it. Reports its own failures; must take `mu` for every change to shared records.
using ItemTask =
    std::function<void(int64_t position, const store::EntityPtr& item, const llm::Client& client)>;

// Item p goes to client p mod n (n clients, in the order of d.llm); each client starts its
// items in list order with at most max(1, d.parallel) in flight. When `pacer` says a commit is
// due after a completion (every tenth, spaced out for large stores) the store is committed
// (a failure is logged). Returns when every task call has returned; makes no final commit.
// Returns at once, calling nothing, when d has no client.
// REQUIRES: `mu` not held; d.llm has no null entry.
void RunParallel(Documenter& d, const std::vector<store::EntityPtr>& items, const ItemTask& task,
                 CommitPacer& pacer);

// As above with a CommitPacer of its defaults.
void RunParallel(Documenter& d, const std::vector<store::EntityPtr>& items, const ItemTask& task);

} // namespace kestrum::pipeline
