// A command-line flag parser with the syntax and messages of Go's flag package:
//   -name, --name, -name=value, -name value (booleans only take "=value"),
//   parsing stops before the first argument that is not a flag, "--" ends the flags and is
//   consumed, "-" alone is not a flag.
// Parse errors are returned as values; like Go's ContinueOnError mode the parser also writes
// the error line and the usage listing to its output. It never ends the process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace kestrum::base {

// The message of the error a help request (-h, -help, --help when not defined) returns.
inline constexpr std::string_view kFlagHelpRequested = "flag: help requested";

class FlagSet {
public:
  // `name` appears in the usage header "Usage of NAME:"; an empty name gives "Usage:".
  explicit FlagSet(std::string name);

  // Each call binds one flag name to `target` and stores `value` there at once. Several
  // names may share a target; the last one given on the command line wins.
  // REQUIRES: `target` outlives the FlagSet; `name` is new, non-empty, does not begin with
  // "-" and holds no "=".
  void stringVar(std::string* target, std::string_view name, std::string_view value,
                 std::string_view usage);
  void boolVar(bool* target, std::string_view name, bool value, std::string_view usage);
  // Go's int (64 bits); integers accept Go's literal forms (0x1f, 0o17, 017, 0b1, 1_000).
  void intVar(int64_t* target, std::string_view name, int64_t value, std::string_view usage);
  void int64Var(int64_t* target, std::string_view name, int64_t value, std::string_view usage);

  // Where parse writes its error lines and usage listings; null writes nothing.
  // The default is standard error.
  void setOutput(std::FILE* out) { out_ = out; }

  // Parses the arguments (without the program name). On error the target of the failing
  // flag is unchanged, the error line and the usage listing have been written to the
  // output, and the error is returned; a help request writes only the usage listing and
  // returns the error kFlagHelpRequested.
  Status parse(const std::vector<std::string>& args);

  // The arguments left after the flags.
  const std::vector<std::string>& args() const { return rest_; }
  // Whether the named flag was given on the command line (and parsed successfully).
  bool wasSet(std::string_view name) const;
  // The names given on the command line, in name order.
  std::vector<std::string> setNames() const;

  // Where a value given to a flag lies in the arguments of the last parse: the argument's
  // index and the offset of the value in it (past "=", or 0 for a value given as the next
  // argument).
  struct ValueSpot {
    size_t arg;
    size_t offset;
  };
  // Every value the named flag was given, in command-line order.
  std::vector<ValueSpot> valueSpots(std::string_view name) const;

  // "Usage of NAME:\n" followed by defaults().
  std::string usage() const;
  // One entry per flag in name order, as Go's PrintDefaults writes them:
  //   "  -name type\n    \thelp (default ...)\n", or "  -x\thelp\n" for a one-letter
  // boolean; defaults are shown when they differ from the type's zero value, texts quoted.
  std::string defaults() const;
  // Writes usage() to the output.
  void printUsage() const;

  const std::string& name() const { return name_; }

  static bool isHelpRequest(const Error& e) { return e.message() == kFlagHelpRequested; }

private:
  enum class Kind { kString, kBool, kInt, kInt64 };
  struct Flag {
    Kind kind;
    std::variant<std::string*, bool*, int64_t*> target;
    std::string usage;
    std::string defValue; // the default as text, as Go's Value.String gives it
  };

  void define(std::string_view name, Flag flag);
  // Parses one argument; returns false when the flags have ended.
  Result<bool> parseOne(std::vector<std::string>& args, size_t& pos);
  Status setValue(const std::string& name, Flag& flag, const std::string& value);
  Error fail(const std::string& message) const;
  void write(const std::string& text) const;

  std::string name_;
  std::FILE* out_ = stderr;
  std::map<std::string, Flag, std::less<>> flags_;
  std::map<std::string, bool, std::less<>> given_;
  std::map<std::string, std::vector<ValueSpot>, std::less<>> spots_;
  std::vector<std::string> rest_;
};

} // namespace kestrum::base
