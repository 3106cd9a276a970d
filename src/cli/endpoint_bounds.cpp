/*
 * Bounds the request pool by what the process may open. runDoc raises the descriptor limit with
 * raiseDescriptorLimit, turns the result into a worker total with requestWorkerLimit, drops
 * repeated URLs with distinctEndpoints, and then trims the endpoints and their slots to that total
 * with boundPool. The functions share no state, and each one reports the values it replaces
 * through base::logWarn.
 */
#include "cli/endpoint_bounds.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <set>
#include <string_view>

#include "base/log.h"

namespace kestrum::cli {

int64_t raiseDescriptorLimit() {
  rlimit limit{};
  // If the limit cannot be read, the process is treated as unlimited, so requestWorkerLimit
  // settles on kMaxRequestWorkers.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::numeric_limits<int64_t>::max();
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // If raising the limit fails, the old soft limit is kept and returned.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > static_cast<rlim_t>(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(limit.rlim_cur);
}

int64_t requestWorkerLimit(int64_t descriptorLimit) {
  // With a limit of 1024, (1024 - 64) / 3 = 320, which is clamped to 256 with no warning. With a
  // limit of 256, the room is 64 and a warning is logged. A limit below 64 makes the room
  // negative, which is clamped to 1.
  const int64_t room = (descriptorLimit - kReservedDescriptors) / kDescriptorsPerWorker;
  const int64_t workers = std::clamp<int64_t>(room, 1, kMaxRequestWorkers);
  if (workers < kMaxRequestWorkers) {
    base::logWarn("Open-file limit leaves room for fewer LLM requests at once; capped",
                  {{"limit", descriptorLimit}, {"using", workers}});
  }
  return workers;
}

std::vector<std::string> distinctEndpoints(const std::vector<std::string>& endpoints) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  std::set<std::string_view> warned;
  for (const std::string& url : endpoints) {
    // These views point into the elements of `endpoints`, which outlive both sets.
    std::string_view key = url;
    while (!key.empty() && key.back() == '/')
      key.remove_suffix(1);
    if (seen.insert(key).second) {
      out.push_back(url);
    } else if (warned.insert(key).second) {
      base::logWarn("LLM endpoint listed more than once; used once", {{"url", url}});
    }
  }
  return out;
}

void boundPool(std::vector<std::string>& endpoints, std::vector<int64_t>& slots, int64_t total) {
  if (static_cast<int64_t>(endpoints.size()) > total) {
    base::logWarn("More LLM endpoints than requests allowed at once; the rest are not used",
                  {{"endpoints", static_cast<int64_t>(endpoints.size())}, {"using", total}});
    endpoints.resize(static_cast<size_t>(total));
    slots.resize(static_cast<size_t>(total));
  }
  // A slot count of zero or below becomes 1 before the counts are summed.
  for (int64_t& s : slots)
    s = std::max<int64_t>(1, s);
  const int64_t sum = std::accumulate(slots.begin(), slots.end(), int64_t{0});
  if (sum <= total) return;
  // Every endpoint keeps one slot; the slots above one share what is left over, rounded down,
  // so the sum stays within the total.
  const auto n = static_cast<int64_t>(slots.size());
  for (int64_t& s : slots)
    s = 1 + (s - 1) * (total - n) / (sum - n);
  base::logWarn("LLM slots across the endpoints exceed the requests allowed at once; shared out",
                {{"slots", sum}, {"using", total}});
}

} // namespace kestrum::cli
