/*
 * Implements FlagSet. Each definition call stores a typed pointer with its usage text and its
 * default as text. parse feeds the arguments one at a time to parseOne, which moves a shared
 * position forward, writes through the target with setValue, and records in given_ and spots_ what
 * was set and where. Every user error goes through fail, which writes the message and the usage
 * listing before returning it. The usage listing is rebuilt from the definitions each time it is
 * asked for.
 */
#include "base/flags.h"

#include <cstdlib>

#include "base/go_parse.h"
#include "base/quote.h"

namespace kestrum::base {
namespace {

// A programming error in the flag definitions, not a user error: stop at once.
[[noreturn]] void badDefinition(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

// The value name shown in the usage listing and the help text without back quotes: a help
// text with a `quoted` word names the value by that word.
std::pair<std::string, std::string> unquoteUsage(const std::string& usage,
                                                 const std::string& typeName) {
  // Only the first pair of back quotes counts: "a `file` to read" gives the name file and the text
  // "a file to read". A lone back quote leaves the text as it is and uses the type's name.
  const size_t open = usage.find('`');
  if (open != std::string::npos) {
    const size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      std::string text = usage.substr(0, open) + name + usage.substr(close + 1);
      return {name, text};
    }
  }
  return {typeName, usage};
}

std::string replaceNewlines(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    // Continuation lines of a help text get the same indent as its first line.
    if (c == '\n') out += "    \t";
  }
  return out;
}

} // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::define(std::string_view name, Flag flag) {
  // An empty name is rejected with the same message as a leading dash.
  if (name.empty() || name.front() == '-')
    badDefinition("flag " + goQuote(name) + " begins with -");
  if (name.find('=') != std::string_view::npos) {
    badDefinition("flag " + goQuote(name) + " contains =");
  }
  // Duplicate names abort rather than replace the earlier binding.
  if (flags_.count(name) > 0) badDefinition("flag redefined: " + std::string(name));
  flags_.emplace(std::string(name), std::move(flag));
}

void FlagSet::stringVar(std::string* target, std::string_view name, std::string_view value,
                        std::string_view usage) {
  *target = std::string(value);
  // The target already holds the typed default; the text form is kept only for the usage listing.
  define(name, Flag{Kind::kString, target, std::string(usage), std::string(value)});
}

void FlagSet::boolVar(bool* target, std::string_view name, bool value, std::string_view usage) {
  *target = value;
  define(name, Flag{Kind::kBool, target, std::string(usage), value ? "true" : "false"});
}

void FlagSet::intVar(int64_t* target, std::string_view name, int64_t value,
                     std::string_view usage) {
  *target = value;
  define(name, Flag{Kind::kInt, target, std::string(usage), std::to_string(value)});
}

void FlagSet::int64Var(int64_t* target, std::string_view name, int64_t value,
                       std::string_view usage) {
  *target = value;
  define(name, Flag{Kind::kInt64, target, std::string(usage), std::to_string(value)});
}

void FlagSet::write(const std::string& text) const {
  if (out_ == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

Error FlagSet::fail(const std::string& message) const {
  write(message + "\n");
  printUsage();
  return Error(message);
}

Status FlagSet::setValue(const std::string& name, Flag& flag, const std::string& value) {
  switch (flag.kind) {
  case Kind::kString:
    *std::get<std::string*>(flag.target) = value;
    break;
  case Kind::kBool: {
    const Result<bool> b = parseGoBool(value);
    if (!b.ok()) return b.error();
    *std::get<bool*>(flag.target) = *b;
    break;
  }
  case Kind::kInt:
  case Kind::kInt64: {
    const Result<int64_t> i = parseGoInt(value);
    if (!i.ok()) return i.error();
    *std::get<int64_t*>(flag.target) = *i;
    break;
  }
  }
  // Recorded only after the value was stored, so a value that fails to parse does not mark the
  // flag as set.
  given_[name] = true;
  return {};
}

Result<bool> FlagSet::parseOne(std::vector<std::string>& args, size_t& pos) {
  // Running out of arguments ends the flags without an error.
  if (pos >= args.size()) return false;
  const std::string& arg = args[pos];
  // "-" alone, and any argument that does not begin with a dash, ends the flags and stays among
  // the remaining arguments.
  if (arg.size() < 2 || arg[0] != '-') return false;
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) { // "--" ends the flags and is itself consumed
      ++pos;
      return false;
    }
  }
  std::string name = arg.substr(dashes);
  // Catches "---x", "-=x" and "--=x".
  if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
  ValueSpot spot{pos, 0};
  ++pos;
  bool hasValue = false;
  std::string value;
  // The search starts at 1 because a name beginning with "=" was refused above. For "--n=5", eq is
  // 1, the value is "5" and its offset is 2 + 1 + 1 = 4.
  if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    spot.offset = dashes + eq + 1;
    name.resize(eq);
  }
  const auto it = flags_.find(name);
  if (it == flags_.end()) {
    // help and h are special only when they are not defined as flags.
    if (name == "help" || name == "h") {
      printUsage();
      return Error(std::string(kFlagHelpRequested));
    }
    return fail("flag provided but not defined: -" + name);
  }
  Flag& flag = it->second;
  // Booleans never take the next argument: "-v false" sets v to true and leaves "false" as the
  // first remaining argument.
  if (flag.kind == Kind::kBool) {
    const Status s = setValue(name, flag, hasValue ? value : "true");
    if (!s.ok()) {
      return fail("invalid boolean value " + goQuote(value) + " for -" + name + ": " +
                  s.error().message());
    }
    // Boolean values record no value spot.
    return true;
  }
  // The next argument is taken whatever it looks like, so "-o -x" gives o the value "-x".
  if (!hasValue && pos < args.size()) {
    spot = {pos, 0};
    value = args[pos++];
    hasValue = true;
  }
  if (!hasValue) return fail("flag needs an argument: -" + name);
  if (const Status s = setValue(name, flag, value); !s.ok()) {
    return fail("invalid value " + goQuote(value) + " for flag -" + name + ": " +
                s.error().message());
  }
  spots_[name].push_back(spot);
  return true;
}

Status FlagSet::parse(const std::vector<std::string>& args) {
  std::vector<std::string> work = args;
  size_t pos = 0;
  // rest_ and spots_ describe only the latest parse.
  rest_.clear();
  spots_.clear();
  for (;;) {
    const Result<bool> seen = parseOne(work, pos);
    if (!seen.ok()) {
      // rest_ begins wherever pos stopped: past the failing flag for most errors, but on it for
      // bad syntax.
      rest_.assign(work.begin() + static_cast<std::ptrdiff_t>(pos), work.end());
      return seen.error();
    }
    if (!*seen) break;
  }
  rest_.assign(work.begin() + static_cast<std::ptrdiff_t>(pos), work.end());
  return {};
}

bool FlagSet::wasSet(std::string_view name) const { return given_.count(name) > 0; }

std::vector<FlagSet::ValueSpot> FlagSet::valueSpots(std::string_view name) const {
  const auto it = spots_.find(name);
  return it == spots_.end() ? std::vector<ValueSpot>{} : it->second;
}

std::vector<std::string> FlagSet::setNames() const {
  std::vector<std::string> names;
  // given_ is an ordered map, so the names come out sorted.
  for (const auto& [name, _] : given_)
    names.push_back(name);
  return names;
}

std::string FlagSet::defaults() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    // Both integer kinds show as int, and booleans have no value name.
    const char* typeName = flag.kind == Kind::kString ? "string"
                           : flag.kind == Kind::kBool ? ""
                                                      : "int";
    const auto [valueName, help] = unquoteUsage(flag.usage, typeName);
    std::string line = "  -" + name;
    if (!valueName.empty()) line += " " + valueName;
    // A one-letter flag without a value name keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += replaceNewlines(help);
    // Zero is judged from the default's text, so a string default appears, quoted, only when it is
    // non-empty.
    const bool zero = flag.kind == Kind::kString ? flag.defValue.empty()
                      : flag.kind == Kind::kBool ? flag.defValue == "false"
                                                 : flag.defValue == "0";
    if (!zero) {
      line += " (default ";
      line += flag.kind == Kind::kString ? goQuote(flag.defValue) : flag.defValue;
      line += ")";
    }
    out += line + "\n";
  }
  return out;
}

std::string FlagSet::usage() const {
  return (name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n") + defaults();
}

void FlagSet::printUsage() const { write(usage()); }

} // namespace kestrum::base
