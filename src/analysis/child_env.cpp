/*
 * Builds the environment handed to child processes: a copy of environ without the entries whose
 * name or value has been registered as hidden. The hidden lists sit behind one mutex, so
 * registration and snapshots can come from different threads. A snapshot leaves out only what was
 * registered before it was taken.
 */
#include "analysis/child_env.h"

#include <mutex>
#include <string_view>

#include "analysis/lint_process.h"

extern char** environ;

namespace kestrum::analysis {
namespace {

// The chat server's key is read from OPENAI_API_KEY, so that variable never reaches a child
// (golangci-lint is fetched and run through the Go toolchain: third-party code).
struct Hidden {
  std::mutex mu;
  std::vector<std::string> names{"OPENAI_API_KEY"};
  std::vector<std::string> values;
};

Hidden& hidden() {
  static Hidden h;
  return h;
}

bool isHidden(const Hidden& h, std::string_view entry) {
  const size_t eq = entry.find('=');
  const std::string_view name = entry.substr(0, eq);
  // An entry without '=' gets an empty value. It never matches a hidden value, because empty
  // values are never registered.
  const std::string_view value = eq == std::string_view::npos ? "" : entry.substr(eq + 1);
  for (const std::string& n : h.names) {
    if (name == n) return true;
  }
  for (const std::string& v : h.values) {
    if (value == v) return true;
  }
  return false;
}

} // namespace

ChildEnvironment::ChildEnvironment(std::vector<std::string> entries)
    : entries_(std::move(entries)) {
  pointers_.reserve(entries_.size() + 1);
  for (std::string& e : entries_)
    pointers_.push_back(e.data());
  // The closing null ends the array, as the environment arrays passed to the exec functions must
  // be ended.
  pointers_.push_back(nullptr);
}

ChildEnvironment childEnvironment() {
  Hidden& h = hidden();
  std::lock_guard lock(h.mu);
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!isHidden(h, *e)) entries.emplace_back(*e);
  }
  return ChildEnvironment(std::move(entries));
}

void hideFromChildren(const std::string& name, const std::string& value) {
  Hidden& h = hidden();
  std::lock_guard lock(h.mu);
  h.names.push_back(name);
  if (!value.empty()) h.values.push_back(value);
}

} // namespace kestrum::analysis
