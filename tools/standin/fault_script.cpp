/*
 * Parses the fault script text into a flat list with one Fault per request, in the order the
 * requests will receive them. parseFaultScript reads line by line, strips comments and blanks, and
 * expands an "Nx " repeat prefix. It hands the remaining words to parseFault, which checks a table
 * of faults that take no argument, then the status, huge and delay forms. The first bad line ends
 * parsing with an error that names its line number.
 */
#include "fault_script.h"

#include <cstdlib>
#include <map>
#include <sstream>

#include <fmt/format.h>

namespace kestrum::standin {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
    s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.remove_suffix(1);
  return s;
}

bool parseCount(std::string_view s, int64_t& out) {
  // Accepts only plain decimal digits, with no sign. At most 12 digits keeps the value below
  // 10^12, so the int64 accumulation cannot overflow.
  if (s.empty() || s.size() > 12) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

const std::map<std::string_view, Fault::Kind>& plainKinds() {
  // Built once on first use. These are the faults written as a single word with no argument.
  static const std::map<std::string_view, Fault::Kind> kinds{
      {"ok", Fault::Kind::kOk},
      {"context", Fault::Kind::kContext},
      {"blank", Fault::Kind::kBlank},
      {"malformed", Fault::Kind::kMalformed},
      {"empty-choices", Fault::Kind::kEmptyChoices},
      {"reasoning-only", Fault::Kind::kReasoningOnly},
      {"invalid-utf8", Fault::Kind::kInvalidUtf8},
      {"close-mid-body", Fault::Kind::kCloseMidBody},
      {"stall-mid-body", Fault::Kind::kStallMidBody},
      {"hang", Fault::Kind::kHang},
  };
  return kinds;
}

Result<Fault> parseFault(std::string_view line) {
  const size_t sp = line.find(' ');
  const std::string_view word = line.substr(0, sp);
  const std::string_view rest = sp == std::string_view::npos ? "" : trim(line.substr(sp + 1));
  Fault f;
  if (auto it = plainKinds().find(word); it != plainKinds().end()) {
    // Any text after one of these words is an error, so "ok now" is rejected.
    if (!rest.empty()) return Error(fmt::format("{} takes no argument", word));
    f.kind = it->second;
    return f;
  }
  if (word == "status") {
    const size_t sp2 = rest.find(' ');
    int64_t code = 0;
    // The code is the first word after "status". Anything after it, trimmed, becomes the body;
    // "status 503 busy" gives 503 with body "busy".
    if (!parseCount(rest.substr(0, sp2), code) || code < 100 || code > 599) {
      return Error("status needs a code from 100 to 599");
    }
    f.kind = Fault::Kind::kStatus;
    f.status = static_cast<int>(code);
    if (sp2 != std::string_view::npos) f.body = std::string(trim(rest.substr(sp2 + 1)));
    return f;
  }
  if (word == "huge" || word == "delay") {
    // The whole rest must be a single number, so "delay 50 ms" is rejected.
    if (!parseCount(rest, f.amount)) return Error(fmt::format("{} needs a number", word));
    f.kind = word == "huge" ? Fault::Kind::kHuge : Fault::Kind::kDelay;
    return f;
  }
  return Error(fmt::format("unknown fault \"{}\"", word));
}

} // namespace

Result<std::vector<Fault>> parseFaultScript(std::string_view text) {
  std::vector<Fault> faults;
  std::istringstream in{std::string(text)};
  std::string raw;
  // lineNo counts every line, blank and comment lines included, so error messages match the file's
  // own line numbers.
  for (int lineNo = 1; std::getline(in, raw); ++lineNo) {
    std::string_view line = raw;
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = trim(line);
    if (line.empty()) continue;
    int64_t repeat = 1;
    if (const size_t x = line.find("x ");
        x != std::string_view::npos && x > 0 && parseCount(line.substr(0, x), repeat)) {
      line = trim(line.substr(x + 2));
      if (repeat > 1000000)
        return Error(fmt::format("fault script line {}: too many repeats", lineNo));
    }
    auto fault = parseFault(line);
    if (!fault) return Error::wrap(fmt::format("fault script line {}", lineNo), fault.error());
    // Each repeat pushes its own copy of the parsed fault.
    for (int64_t i = 0; i < repeat; ++i)
      faults.push_back(*fault);
  }
  return faults;
}

} // namespace kestrum::standin
