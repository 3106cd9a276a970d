#include "base/system_error.h"

#include <cstring>

namespace kestrum::base {
namespace {

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

} // namespace

std::string errnoText(int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && isUpper(reason[0]) && !(reason.size() > 1 && isUpper(reason[1])))
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return reason;
}

Error sysError(std::string_view op, std::string_view path, int err) {
  return Error(std::string(op) + " " + std::string(path) + ": " + errnoText(err));
}

} // namespace kestrum::base
