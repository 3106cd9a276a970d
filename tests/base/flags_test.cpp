/*
 * Tests FlagSet, a Go-style command-line flag parser, together with the parseGoInt and parseGoBool
 * helpers it relies on. The direct tests cover both dash forms, stopping at the first non-flag,
 * where each value lies in the arguments, error and usage output, and integer and boolean syntax.
 * The differential test defines three flag sets and runs every argument list against each of them.
 * It summarises each run as one line, sends the same definitions hex-encoded to the Go peer's
 * "flags" command, and compares the two results line by line.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "base/go_parse.h"
#include "base/quote.h"
#include "base_peer.h"

namespace kestrum::base {
namespace {

// Captures what a FlagSet writes.
class Capture {
public:
  // open_memstream writes into a growing buffer, and `buf_` and `size_` are only brought up to
  // date by a flush or close, which is why text() flushes first. The destructor closes the stream
  // before freeing the buffer it last set.
  Capture() : file_(open_memstream(&buf_, &size_)) {}
  ~Capture() {
    if (file_ != nullptr) std::fclose(file_);
    std::free(buf_);
  }
  std::FILE* file() { return file_; }
  std::string text() {
    std::fflush(file_);
    return std::string(buf_, size_);
  }

private:
  // `buf_` and `size_` are declared before `file_`, so their initializers run before
  // open_memstream stores through their addresses. The other order would overwrite the stream's
  // buffer pointer with null.
  char* buf_ = nullptr;
  size_t size_ = 0;
  std::FILE* file_;
};

TEST(FlagSet, ParsesValuesBothDashFormsAndStops) {
  std::string root;
  bool verbose = false;
  int64_t n = 0;
  FlagSet fs("prog");
  fs.setOutput(nullptr);
  fs.stringVar(&root, "root", ".", "roots");
  fs.stringVar(&root, "r", ".", "roots (shorthand)");
  fs.boolVar(&verbose, "v", false, "verbose");
  fs.intVar(&n, "n", 3, "count");
  // The default is stored into the bound variable when the flag is registered, before any parse.
  EXPECT_EQ(n, 3);
  // Tracing the arguments: "--root=a" sets root, "-v" sets the bool, and "--n 0x10" gives 16 under
  // Go integer syntax. "-r b" writes the same variable again, so root ends as b. Then "rest" is
  // the first non-flag, so parsing stops there and "-n 9" stays in args.
  ASSERT_TRUE(fs.parse({"--root=a", "-v", "--n", "0x10", "-r", "b", "rest", "-n", "9"}).ok());
  EXPECT_EQ(root, "b"); // the last of the two names wins
  EXPECT_TRUE(verbose);
  EXPECT_EQ(n, 16);
  EXPECT_EQ(fs.args(), (std::vector<std::string>{"rest", "-n", "9"}));
  EXPECT_TRUE(fs.wasSet("root"));
  EXPECT_TRUE(fs.wasSet("r"));
  EXPECT_FALSE(fs.wasSet("x"));
  EXPECT_EQ(fs.setNames(), (std::vector<std::string>{"n", "r", "root", "v"}));
}

// Where each value lies in the arguments, so a caller can overwrite it there; a value that
// looks like a flag name but was taken as another flag's value is not one of the flag's.
TEST(FlagSet, TellsWhereEachValueOfAFlagLies) {
  std::string key;
  std::string model;
  bool verbose = false;
  FlagSet fs("prog");
  fs.setOutput(nullptr);
  fs.stringVar(&key, "k", "", "key");
  fs.stringVar(&model, "m", "", "model");
  fs.boolVar(&verbose, "v", false, "verbose");
  // The arguments are indexed 0 "-k", 1 "one", 2 "-v=true", 3 "--k=two", 4 "-m", 5 "-k", 6 "-k", 7
  // "three", 8 "rest" and so on. Index 5 is consumed as m's value, and everything from 8 on
  // follows the stop. That leaves exactly the k values at indices 1, 3 and 7.
  ASSERT_TRUE(
      fs.parse({"-k", "one", "-v=true", "--k=two", "-m", "-k", "-k", "three", "rest", "-k", "four"})
          .ok());
  const std::vector<FlagSet::ValueSpot> spots = fs.valueSpots("k");
  ASSERT_EQ(spots.size(), 3u);
  EXPECT_EQ(spots[0].arg, 1u);
  EXPECT_EQ(spots[0].offset, 0u);
  EXPECT_EQ(spots[1].arg, 3u);
  EXPECT_EQ(spots[1].offset, 4u); // "--k=" before it
  EXPECT_EQ(spots[2].arg, 7u);
  EXPECT_EQ(spots[2].offset, 0u);
  EXPECT_EQ(fs.valueSpots("m").size(), 1u);
  // A boolean given with an inline "=true" has no spot reported, and an undefined name simply
  // gives no spots.
  EXPECT_TRUE(fs.valueSpots("v").empty());
  EXPECT_TRUE(fs.valueSpots("x").empty());
  EXPECT_EQ(key, "three");
}

TEST(FlagSet, ErrorsAreReturnedAndWrittenWithUsage) {
  int64_t p = -1;
  FlagSet fs("kestrum");
  Capture out;
  fs.setOutput(out.file());
  fs.intVar(&p, "p", -1, "Number of parallel LLM requests");
  const Status s = fs.parse({"-p", "abc"});
  ASSERT_FALSE(s.ok());
  // A rejected value leaves the variable at its default. The message is then written followed by
  // the usage, where a non-bool flag prints its type after the name and a nonzero default in
  // parentheses.
  EXPECT_EQ(s.error().message(), "invalid value \"abc\" for flag -p: parse error");
  EXPECT_EQ(p, -1);
  EXPECT_EQ(out.text(), "invalid value \"abc\" for flag -p: parse error\n"
                        "Usage of kestrum:\n"
                        "  -p int\n"
                        "    \tNumber of parallel LLM requests (default -1)\n");
}

TEST(FlagSet, HelpRequestWritesOnlyUsage) {
  bool b = false;
  FlagSet fs("regen");
  Capture out;
  fs.setOutput(out.file());
  fs.boolVar(&b, "x", false, "a switch");
  const Status s = fs.parse({"--help"});
  // When "help" is not defined, "--help" ends parsing with an error that isHelpRequest recognises.
  // Only the usage is written, with no error line. A one-letter bool flag's usage follows a tab on
  // the same line, and its false default is not shown.
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(FlagSet::isHelpRequest(s.error()));
  EXPECT_EQ(out.text(), "Usage of regen:\n  -x\ta switch\n");
}

TEST(GoParse, IntegersAndBooleans) {
  // Accepted forms include a sign, the 0x, 0o and 0b prefixes, leading-zero octal, and underscores
  // between digits or right after a prefix, across the full int64 range.
  const std::pair<const char*, int64_t> good[] = {{"0", 0},
                                                  {"-0", 0},
                                                  {"+7", 7},
                                                  {"017", 15},
                                                  {"0o17", 15},
                                                  {"0x1F", 31},
                                                  {"0b101", 5},
                                                  {"1_000", 1000},
                                                  {"0x_ff", 255},
                                                  {"9223372036854775807", INT64_MAX},
                                                  {"-9223372036854775808", INT64_MIN}};
  for (const auto& [in, want] : good) {
    const Result<int64_t> r = parseGoInt(in);
    ASSERT_TRUE(r.ok()) << in;
    EXPECT_EQ(*r, want) << in;
  }
  // In the rejections, "08" is bad octal. An all-digit overflow reports "value out of range", but
  // the same overflow followed by a stray character reports "parse error".
  const std::pair<const char*, const char*> bad[] = {{"", "parse error"},
                                                     {"-", "parse error"},
                                                     {"08", "parse error"},
                                                     {"1__0", "parse error"},
                                                     {"_1", "parse error"},
                                                     {"1_", "parse error"},
                                                     {"0x", "parse error"},
                                                     {" 1", "parse error"},
                                                     {"9223372036854775808", "value out of range"},
                                                     {"-9223372036854775809", "value out of range"},
                                                     {"18446744073709551616", "value out of range"},
                                                     {"9223372036854775808x", "parse error"}};
  for (const auto& [in, want] : bad) {
    const Result<int64_t> r = parseGoInt(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().message(), want) << in;
  }
  // Case variants such as "T" and "False" are accepted, while "tRUE" and "yes" are not.
  EXPECT_TRUE(*parseGoBool("T"));
  EXPECT_FALSE(*parseGoBool("False"));
  EXPECT_FALSE(parseGoBool("yes").ok());
  EXPECT_FALSE(parseGoBool("tRUE").ok());
}

// ---- differential test against Go's flag package ----

struct Def {
  std::string var, name, type, def, usage;
};
// A flag set's name plus its definitions in registration order.
struct SetDef {
  std::string name;
  std::vector<Def> defs;
};

std::vector<SetDef> flagSets() {
  // Adds two definitions bound to the same variable: the long name with the full help and the
  // short name with its own help text.
  auto pair = [](std::vector<Def>& d, const std::string& var, const std::string& longName,
                 const std::string& shortName, const std::string& type, const std::string& def,
                 const std::string& help, const std::string& shortHelp) {
    d.push_back({var, longName, type, def, help});
    d.push_back({var, shortName, type, def, shortHelp});
  };
  SetDef run{"kestrum", {}};
  pair(run.defs, "root", "root", "r", "string", ".", "Comma-separated list of directories to scan",
       "Comma-separated list of directories to scan (shorthand)");
  pair(run.defs, "exclude", "exclude", "x", "string", "",
       "Comma-separated list of directories to exclude (e.g. 'tests,benchmarks')",
       "Comma-separated list of directories to exclude (shorthand)");
  pair(run.defs, "xg", "exclude-gitignore", "xg", "bool", "false",
       "Also exclude paths listed in .gitignore",
       "Also exclude paths listed in .gitignore (shorthand)");
  pair(run.defs, "db", "database", "db", "string", "kestrum.bin", "Path to the binary store file",
       "Path to the binary store file (shorthand)");
  pair(run.defs, "url", "url", "u", "string", "", "OpenAI /v1/ Compatible API base URL",
       "OpenAI /v1/ Compatible API base URL (shorthand)");
  pair(run.defs, "par", "parallel", "p", "int", "-1",
       "Number of parallel LLM requests (-1 = auto-detect, llama.cpp only)",
       "Number of parallel LLM requests (shorthand)");
  pair(run.defs, "sp", "start-phase", "sp", "int", "0", "Start pipeline from phase N (0 = all)",
       "Start pipeline from phase N (shorthand)");
  run.defs.push_back({"h", "h", "bool", "false", "Show help"});
  run.defs.push_back({"help", "help", "bool", "false", "Show help"});
  run.defs.push_back({"v", "v", "bool", "false", "Print version information (shorthand)"});
  run.defs.push_back({"version", "version", "bool", "false", "Print version information"});

  SetDef regen{"regen",
               {{"id", "id", "int64", "0", "Entity ID to regenerate"},
                {"stage", "stage", "int", "2", "Stage to regenerate (2=kestrum, 3=refine)"},
                {"db", "database", "string", "kestrum.bin", "Path to the binary store file"},
                {"url", "url", "string", "", "OpenAI /v1/ Compatible API base URL (required)"},
                {"parallel", "parallel", "int", "4", "Parallel requests"}}};

  // The last set exercises formatting edges: an empty program name, backquoted words in usage, a
  // quote in a default, a newline in usage, a non-ASCII flag name, an INT64_MIN default and a
  // one-letter string flag.
  SetDef odd{"",
             {{"on", "on", "bool", "true", "starts `on`"},
              {"name", "n", "string", "say \"hi\"", "a `label` for\nthe run"},
              {"e", "\xc3\xa9", "bool", "false", "accented"},
              {"big", "big", "int64", "-9223372036854775808", "big number"},
              {"s", "s", "string", "", "one letter text"}}};
  return {run, regen, odd};
}

std::vector<std::vector<std::string>> argLists() {
  // Every list is run against every set, so many of them name flags a given set lacks and go down
  // the unknown-flag path. Others cover `=` forms, missing and empty values, "-" and "--",
  // stopping at a non-flag, a triple dash and bytes that are not valid UTF-8.
  return {
      {},
      {"-r", "src"},
      {"--root=src,lib", "-r", "x"},
      {"-r=a", "--root", "b", "tail"},
      {"-xg"},
      {"-xg=false"},
      {"--xg=maybe"},
      {"-xg", "false", "-r", "x"},
      {"-p", "abc"},
      {"-p=0x10"},
      {"-p", "-5"},
      {"-p", "99999999999999999999"},
      {"-p="},
      {"-p"},
      {"-p", "1_000"},
      {"-p", "_1"},
      {"-p", "017"},
      {"-p", "08"},
      {"-zz"},
      {"--zz=1"},
      {"-h"},
      {"--help"},
      {"-help=false", "-v"},
      {"-", "-r", "x"},
      {"--", "-r", "x"},
      {"src", "-r", "x"},
      {"---r"},
      {"-=x"},
      {"--="},
      {"-r=", "y"},
      {"-u", "--", "x"},
      {"-id", "7", "-url", "http://x"},
      {"-id", "x"},
      {"-stage=3", "-database", "a b"},
      {"-id", "9223372036854775808"},
      {"--id=-9223372036854775808"},
      {"-on=false", "-n", "v"},
      {"-\xc3\xa9", "-s", "\xff"},
      {"-big", "0b11"},
      {"-on", "-on=0", "-on=T"},
      {"-r", "a", "-r"},
      {"-r", ""},
      {"--version", "regen"},
  };
}

// Rebuilds the set locally, parses `args`, and condenses the outcome into one line. The line holds
// the error message, the remaining args, the names that were set, all written output, and the
// variables' values in first-definition order. Every string goes through goQuote, so spaces and
// newlines inside values cannot blur field boundaries.
std::string resultLine(const SetDef& set, const std::vector<std::string>& args) {
  std::map<std::string, std::string> strs;
  std::map<std::string, bool> bools;
  std::map<std::string, int64_t> ints;
  std::vector<std::string> order;
  // Variables must not move once bound: reserve node-based storage first.
  for (const Def& d : set.defs) {
    // `order` keeps each variable once, at its first definition. In the first set, for example,
    // root comes once even though both "root" and "r" bind it.
    if (strs.count(d.var) + bools.count(d.var) + ints.count(d.var) == 0) order.push_back(d.var);
    if (d.type == "string") strs[d.var];
    if (d.type == "bool") bools[d.var];
    if (d.type == "int" || d.type == "int64") ints[d.var];
  }
  FlagSet fs(set.name);
  Capture out;
  fs.setOutput(out.file());
  for (const Def& d : set.defs) {
    if (d.type == "string") fs.stringVar(&strs[d.var], d.name, d.def, d.usage);
    if (d.type == "bool") fs.boolVar(&bools[d.var], d.name, d.def == "true", d.usage);
    // Both int and int64 bind an int64_t. stoll also accepts the "-9223372036854775808" default.
    if (d.type == "int") fs.intVar(&ints[d.var], d.name, std::stoll(d.def), d.usage);
    if (d.type == "int64") fs.int64Var(&ints[d.var], d.name, std::stoll(d.def), d.usage);
  }
  const Status s = fs.parse(args);
  std::string rest;
  for (const std::string& a : fs.args())
    rest += (rest.empty() ? "" : " ") + goQuote(a);
  std::string given;
  for (const std::string& n : fs.setNames())
    given += (given.empty() ? "" : " ") + n;
  std::string vals;
  // After a failed parse, vals is just "-" and the loop below stops at once, so partially assigned
  // values are never compared.
  if (!s.ok()) vals = "-";
  for (const std::string& v : order) {
    if (!s.ok()) break;
    if (!vals.empty()) vals += ' ';
    vals += v + "=";
    if (strs.count(v)) vals += goQuote(strs[v]);
    if (bools.count(v)) vals += bools[v] ? "true" : "false";
    if (ints.count(v)) vals += std::to_string(ints[v]);
  }
  return "err=" + goQuote(s.ok() ? "" : s.error().message()) + " rest=[" + rest + "] set=[" +
         given + "] out=" + goQuote(out.text()) + " vals=[" + vals + "]";
}

TEST(FlagSetInterop, MatchesGoFlagPackage) {
  KESTRUM_GO_PROGRAM_OR_SKIP(peer, "base_peer");
  std::string script;
  std::vector<std::string> got;
  std::vector<std::string> label;
  for (const SetDef& set : flagSets()) {
    // Each field is hex-encoded behind an "x" prefix, so empty strings, spaces, newlines and
    // arbitrary bytes survive the space-separated script. An empty field becomes a bare "x" and
    // still takes up a token.
    script += "set x" + toHex(set.name) + "\n";
    for (const Def& d : set.defs) {
      script += "def " + d.var + " x" + toHex(d.name) + " " + d.type + " x" + toHex(d.def) + " x" +
                toHex(d.usage) + "\n";
    }
    for (const auto& args : argLists()) {
      script += "args";
      std::string shown = set.name + ":";
      for (const std::string& a : args) {
        script += " x" + toHex(a);
        shown += " " + goQuote(a);
      }
      script += "\n";
      // Local results are built in the same order as the script's args lines, so `got[i]` pairs
      // with the peer's i-th output line. The label holds the set name and quoted args for failure
      // messages.
      got.push_back(resultLine(set, args));
      label.push_back(shown);
    }
  }
  const std::vector<std::string> want = runPeer(peer, "flags", script);
  // A count mismatch stops the test here, before any index-based comparison could read past either
  // vector.
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(got[i], want[i]) << label[i];
}

} // namespace
} // namespace kestrum::base
