// Differential tests: the same templates and data rendered by Go's text/template (the
// template_peer program) and by this engine must give the same bytes, or fail alike.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <random>

#include "support/go_interop.h"
#include "templating/peer_runner.h"

namespace kestrum::templating::peer {
namespace {

using nlohmann::json;

// Rich data: present and absent references, an empty present reference, nested records,
// lists, tables and floats of the kinds prompts show.
json richData() {
  // Summary is null, which the rows treat as the absent reference, while Note and Refined hold
  // empty text, which rows such as "present empty reference is true" need. Items differ in which
  // keys each entry has, so a range meets present, empty and missing fields in turn. Big is the
  // largest uint64, for unsigned printing.
  return json::parse(R"({
    "Name": "top", "Kind": "function", "Count": 3, "Score": 62.5, "Flag": true,
    "Note": "", "Refined": "", "Phase1": "first", "Tags": ["a", "b"],
    "Title": "T", "Total": 100, "Ratio": 66.66666666666667, "Ok": false, "Summary": null,
    "Langs": {"go": 12, "c": 3}, "Big": 18446744073709551615,
    "Items": [
      {"Name": "a", "Refined": "ra", "Tags": ["x"]},
      {"Name": "b", "Phase1": "pb", "Tags": ["y", "z"], "Score": 0.1},
      {"Name": "c"},
      {"Name": "d", "Refined": "", "Phase1": "pd", "Count": 7}
    ],
    "Child": {"Name": "kid", "Children": [{"Name": "g1", "Kind": "leaf"}, {"Name": "g2"}]}
  })");
}

// Holds only Score and Ratio, the two fields the float rows print, so each row tests one pair of
// formatting edge cases. For example, floatData(1e21, 1e20) straddles the size at which Go's
// default float printing switches to exponent form.
json floatData(double score, double ratio) { return json{{"Score", score}, {"Ratio", ratio}}; }

// Says how a failed case's error text is judged. Output of cases that render is always compared
// byte for byte, whatever is chosen here.
enum class Compare {
  Exact,     // same phase, and the same output or the same error message
  SamePhase, // both fail in the same phase; Go's message names Go's own argument checks
};

// One table entry. compare defaults to Exact, so only rows whose messages are allowed to differ
// name SamePhase.
struct Row {
  std::string name;
  std::string text;
  json data;
  Compare compare = Compare::Exact;
};

// The order of this vector is the order in which cases go to the peer and come back. The test
// pairs each Go outcome, each Case and each Row by index, so every one of them must be built from
// this one vector.
std::vector<Row> rows() {
  const json rich = richData();
  // Rows given this data see every field missing. The "empty map" and "falls through" rows depend
  // on that.
  const json empty = json::object();
  return {
      // Text, fields and printing.
      {"text", "a } b { c\n  x\t{ {", rich},
      {"empty", "", rich},
      {"fields", "{{.Name}} {{.Kind}} {{.Title}} {{.Count}} {{.Flag}} {{.Ok}}", rich},
      {"nested", "{{.Child.Name}}|{{.Child.Children}}|{{.Child}}", rich},
      {"extra brace", "{{.Name}}}", rich},
      {"absent reference", "[{{.Summary}}][{{.Note}}][{{.Phase1}}]", rich},
      {"map", "{{.Langs}}", rich},
      {"empty map", "{{.Langs}}|{{.Tags}}|{{.Items}}", empty},
      {"floats", "{{.Score}} {{.Ratio}} {{.Total}}", rich},
      {"float 100", "{{.Score}} {{.Ratio}}", floatData(100, 0.30000000000000004)},
      {"float tiny", "{{.Score}} {{.Ratio}}", floatData(1e-5, 0.0001)},
      {"float huge", "{{.Score}} {{.Ratio}}", floatData(1e21, 1e20)},
      {"float extremes", "{{.Score}} {{.Ratio}}", floatData(5e-324, 1.7976931348623157e308)},
      {"float negative zero", "{{.Score}} {{.Ratio}}", floatData(-0.0, -2.5)},
      {"float fraction", "{{.Score}} {{.Ratio}}", floatData(123456789.125, 1.0 / 3)},
      {"uint64", "{{.Big}}", rich},
      {"unicode", "héllo {{.Name}} ✓\n", rich},
      {"whole record", "{{.Item}}", empty},
      {"embedded", "{{.Item.Name}}|{{.Item.Langs}}|{{.Langs}}", rich},
      {"white space in actions", "{{ .Name }}{{\n.Kind\n}}{{if\t.Flag }}y{{ end }}", rich},
      {"comment", "a{{/* a comment\n over lines */}}b{{/**/}}c", rich},
      // Truth.
      {"present empty reference is true",
       "{{if .Refined}}R[{{deref .Refined}}]{{else}}P[{{deref .Phase1}}]{{end}}", rich},
      {"absent reference is false", "{{if .Summary}}S{{else}}none{{end}}", rich},
      {"zeros are false", "{{if .Count}}c{{end}}{{if .Total}}t{{end}}{{if .Score}}s{{end}}", empty},
      {"not", "{{not .Summary}} {{not .Note}} {{not .Tags}} {{not .Langs}} {{not .Score}}", rich},
      {"not empty", "{{not .Summary}} {{not .Name}} {{not .Tags}} {{not .Langs}} {{not .Ok}}",
       empty},
      {"if not", "{{if not .Summary}}no summary{{end}}", rich},
      {"else if chain",
       "{{if .Ok}}ok{{else if .Flag}}flag{{else if .Count}}count{{else}}none{{end}}", rich},
      {"else if chain falls through",
       "{{if .Ok}}ok{{else if .Flag}}flag{{else if .Count}}count{{else}}none{{end}}", empty},
      {"else if without else", "{{if .Ok}}ok{{else if .Summary}}s{{end}}.", rich},
      // Methods, functions and parentheses.
      {"method in range", "{{range .Items}}{{.Name}}: {{.GetSummary}}\n{{end}}", rich},
      {"promoted method", "{{.GetSummary}}", rich},
      {"deref", "[{{deref .Summary}}][{{deref .Phase1}}][{{deref .Note}}]", rich},
      {"deref of method", "{{range .Items}}{{deref .GetSummary}};{{end}}", rich},
      {"parentheses", "{{not (deref .Summary)}} {{(deref .Phase1)}} {{(.Child).Name}}", rich},
      {"nested parentheses", "{{not (not (not .Flag))}}", rich},
      // Ranges.
      {"range", "{{range .Tags}}<{{.}}>{{end}}", rich},
      {"nested ranges",
       "{{range .Items}}{{.Name}}[{{range .Tags}}{{.}},{{end}}]{{end}}|"
       "{{range .Child.Children}}{{.Name}}{{range .Children}}?{{end}}{{end}}",
       rich},
      {"range else", "{{range .Items}}x{{else}}empty{{end}}", empty},
      {"range over map", "{{range .Langs}}{{.}} {{end}}", rich},
      {"range if", "{{range .Items}}{{if .Refined}}{{.Name}}={{deref .Refined}};{{end}}{{end}}",
       rich},
      // Parse errors.
      {"unclosed action", "{{.Name", rich},
      {"unclosed action later line", "a\nb\n{{.Name", rich},
      {"unclosed action over lines", "{{if .Ok}}\n{{end\n", rich},
      {"unexpected EOF", "a\n{{if .Ok}}x\n", rich},
      {"range without end", "{{range .Items}}", rich},
      {"end without if", "{{end}}", rich},
      {"else without if", "x{{else}}", rich},
      {"unknown function", "{{foo .Name}}", rich},
      {"unknown function later line", "a\n{{foo\n.Name}}", rich},
      {"second else", "{{if .Ok}}a{{else}}b{{else}}c{{end}}", rich},
      {"else if after else", "{{if .Ok}}a{{else}}b{{else if .Ok}}c{{end}}", rich},
      {"empty action", "{{}}", rich},
      {"if without value", "{{if}}{{end}}", rich},
      {"else if without value", "{{if .Ok}}{{else if}}{{end}}", rich},
      {"range without value", "{{range}}{{end}}", rich},
      {"unclosed comment", "{{/* c }}", rich},
      {"comment not at delimiter", "{{/* c */ }}", rich},
      {"unclosed paren", "{{(.Name}}", rich},
      {"unclosed paren over lines", "{{(.Name\n}}", rich},
      {"unopened paren", "{{.Name)}}", rich},
      {"empty parens", "{{()}}", rich},
      {"bad character", "{{#}}", rich},
      {"bad character in field", "{{.Na-me}}", rich},
      {"dot after dot", "{{..Name}}", rich},
      {"trailing dot", "{{.Name.}}", rich},
      {"else if in range", "{{range .Items}}{{else if .Ok}}{{end}}", rich},
      {"junk after end", "{{if .Ok}}{{end x}}", rich},
      {"junk after else", "{{if .Ok}}{{else .Ok}}{{end}}", rich},
      {"keyword as value", "{{if if}}{{end}}", rich},
      {"unterminated string", "{{\"abc}}", rich},
      {"parse error after good text", "hello {{.Name}}\n{{if .Ok}}{{end}}{{end}}", rich},
      // Execution errors.
      {"unknown field", "{{.Nope}}", rich},
      {"unknown field later line", "ab\n x {{.Nope}}", rich},
      {"unknown field in chain", "{{.Child.Nope}}", rich},
      {"unknown field first in chain", "{{.Nope.Name}}", rich},
      {"nil pointer", "{{.Child.Child.Name}}", rich},
      {"nil pointer of text", "{{.Summary.X}}", rich},
      {"field of text", "{{.Name.X}}", rich},
      {"field of present reference", "{{.Note.X}}", rich},
      {"field of float", "{{.Score.X}}", rich},
      {"field of list", "{{.Items.Name}}", rich},
      {"field of method result", "{{.GetSummary.X}}", rich},
      {"unknown field in range", "{{range .Items}}{{.Title}}{{end}}", rich},
      {"unknown field in condition", "{{if .Nope}}x{{end}}", rich},
      {"unknown field under not", "{{not .Nope}}", rich},
      {"unknown field as argument", "{{deref .Nope}}", rich},
      {"range over integer", "{{range .Total}}{{end}}", rich},
      {"range over text", "{{range .Name}}{{end}}", rich},
      {"not without argument", "{{not}}", rich},
      {"not with two arguments", "{{not .Ok .Ok}}", rich},
      {"deref without argument", "{{deref}}", rich},
      {"deref with two arguments", "{{deref .Note .Note}}", rich},
      {"arguments to field", "{{.Name .Ok}}", rich},
      {"arguments to dot", "{{. .Ok}}", rich},
      {"arguments to method", "{{.GetSummary .Ok}}", rich},
      {"arguments to misspelt field", "{{.Nme .Ok}}", rich},
      {"misspelt field of absent record", "{{.Child.Chil}}", json::object()},
      {"field of absent record", "{{.Child.Name}}", json::object()},
      {"function name as argument", "{{not deref}}", rich},
      {"partial output dropped", "abc{{.Name}}{{.Nope}}", rich},
      {"deref of text", "{{deref .Name}}", rich, Compare::SamePhase},
      {"deref of record", "{{deref .Child}}", rich, Compare::SamePhase},
      {"arguments to parentheses", "{{(.Name) .Ok}}", rich, Compare::SamePhase},
      {"field of parentheses", "{{(.Child).Nope}}", rich, Compare::SamePhase},
  };
}

// Phase is checked with ASSERT, so on a phase mismatch both engines' output and error are shown
// and the checks below are skipped. ASSERT returns only from this helper, so the caller goes on to
// the next case. On "ok" the outputs must match exactly. On failure, Exact needs identical
// messages, and SamePhase only needs ours to be non-empty.
void expectAlike(const Case& c, const Outcome& go, const Outcome& ours, Compare compare) {
  // Attaches the row name and template text to every failure below, since a failure in the loop
  // carries no other hint of which row it came from.
  SCOPED_TRACE("case \"" + c.name + "\": " + c.text);
  ASSERT_EQ(ours.phase, go.phase) << "go: " << go.output << go.error << "\nours: " << ours.output
                                  << ours.error;
  if (go.phase == "ok") {
    EXPECT_EQ(ours.output, go.output);
  } else if (compare == Compare::Exact) {
    EXPECT_EQ(ours.error, go.error);
  } else {
    EXPECT_FALSE(ours.error.empty());
  }
}

// Every row goes to the Go peer in one process run. Then each row is rendered by this engine and
// compared with the Go outcome at the same index.
TEST(TemplateInteropTest, RendersLikeGoTextTemplate) {
  KESTRUM_GO_PROGRAM_OR_SKIP(peer, "template_peer");
  const std::vector<Row> table = rows();
  std::vector<Case> cases;
  for (const Row& r : table)
    cases.push_back({r.name, r.text, r.data});
  // runGo returns an empty vector when the peer exits non-zero. The size check below then stops
  // the test before go[i] is read out of range.
  const std::vector<Outcome> go = runGo(peer, cases);
  ASSERT_EQ(go.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // table[i].compare matches cases[i] because cases was filled from table in the same order.
    expectAlike(cases[i], go[i], runOurs(cases[i]), table[i].compare);
  }
}

// Random templates from the supported constructs, some of them damaged by a small edit, so
// that both engines meet valid and broken text they were not written against.
class Generator {
public:
  // The whole template sequence comes from this seed, so the same seed gives the same templates
  // with the same standard library.
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  // Every template starts with dot as the top-level data, at depth 0. About 15 in 100 then get one
  // random edit, so that some templates are broken.
  std::string next() {
    std::string t = sequence(Scope::Data, 0);
    if (chance(15)) mutate(t);
    return t;
  }

private:
  // What dot is at a point of the template.
  enum class Scope { Data, Item, Text, Int };

  // The draw is uniform over 0..99, so chance(15) is true for 15 of the 100 values.
  bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(rng_) < percent; }
  // Uniform over [0, n-1]. n must not be zero: n - 1 would wrap to the largest size_t. mutate
  // guards the empty string for this reason, and every other caller passes a non-empty list.
  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  // The reference points into from. Callers that pass a braced temporary list copy the result
  // within the same full expression, before that list is destroyed.
  template <typename T> const T& pick(const std::vector<T>& from) {
    return from[below(from.size())];
  }

  // Always 1 to 4 pieces, never empty, so every if, else-if, range and else body has content.
  std::string sequence(Scope scope, int depth) {
    std::string out;
    const std::size_t n = 1 + below(4);
    for (std::size_t i = 0; i < n; ++i)
      out += piece(scope, depth);
    return out;
  }

  // kind bands: 0-29 raw text, 30-64 an action, 65-69 a comment, 70-84 an if chain, 85-99 a range.
  // From depth 3 on, the draw is below(70), for example 0..69, so no block can open. This bounds
  // the nesting of generated blocks.
  std::string piece(Scope scope, int depth) {
    const std::size_t kind = below(depth < 3 ? 100 : 70);
    // Lone braces outside actions can join a neighbouring action, for example "{" before
    // "{{.Name}}" gives "{{{.Name}}".
    if (kind < 30) return pick<std::string>({"a", " ", "\n", "x y", "}", "{", "-", "\t"});
    if (kind < 65) return "{{" + space() + value(scope) + space() + "}}";
    if (kind < 70) return "{{/* c */}}";
    if (kind < 85) return ifChain(scope, depth);
    return range(scope, depth);
  }

  // Half the choices are empty. The newline makes some actions span lines, which moves line
  // numbers in error messages.
  std::string space() { return pick<std::string>({"", "", "", " ", "  ", "\n"}); }

  // Makes 0 to 2 else-if branches, and an else in about half the chains. All branches keep the
  // caller's scope because if does not change dot.
  std::string ifChain(Scope scope, int depth) {
    std::string out = "{{if " + value(scope) + "}}" + sequence(scope, depth + 1);
    for (std::size_t i = below(3); i > 0; --i) {
      out += "{{else if " + value(scope) + "}}" + sequence(scope, depth + 1);
    }
    if (chance(50)) out += "{{else}}" + sequence(scope, depth + 1);
    return out + "{{end}}";
  }

  // Tags gives text elements and Langs gives integer values, so their bodies use Text and Int
  // scope. Items and Child.Children are offered only at the top level, and Children only inside an
  // item. In Text or Int scope the only target is dot itself with the same scope, which ranges
  // over a non-list value. The else body keeps the outer scope because dot is unchanged there.
  std::string range(Scope scope, int depth) {
    struct Target {
      std::string path;
      Scope inner;
    };
    std::vector<Target> targets = {{".Tags", Scope::Text}, {".Langs", Scope::Int}};
    if (scope == Scope::Data) {
      targets.push_back({".Items", Scope::Item});
      targets.push_back({".Child.Children", Scope::Item});
    }
    if (scope == Scope::Item) targets.push_back({".Children", Scope::Item});
    if (scope != Scope::Data && scope != Scope::Item) targets = {{".", scope}};
    const Target& t = pick(targets);
    std::string out = "{{range " + t.path + "}}" + sequence(t.inner, depth + 1);
    if (chance(30)) out += "{{else}}" + sequence(scope, depth + 1);
    return out + "{{end}}";
  }

  // The 4 in 100 deliberately bad paths are drawn first, so they appear in every scope. In Text or
  // Int scope, dot is not a record, so ".Name" there fails at execution. Top-level data picks
  // data-only names 40 in 100 times. Inside an item, ".Title" is picked 5 in 100 times, which the
  // table row "unknown field in range" shows failing per item.
  std::string field(Scope scope) {
    static const std::vector<std::string> item = {
        ".Name",   ".Kind", ".Count", ".Score", ".Flag",       ".Note",       ".Refined",
        ".Phase1", ".Tags", ".Langs", ".Child", ".Child.Name", ".GetSummary", ".Children"};
    static const std::vector<std::string> data = {".Title",     ".Total",       ".Ratio",
                                                  ".Ok",        ".Summary",     ".Big",
                                                  ".Item.Name", ".Child.Child", ".Items"};
    if (chance(4)) return pick<std::string>({".Nope", ".Name.Nope", ".Child.Child.Name"});
    if (scope == Scope::Text || scope == Scope::Int) return chance(90) ? "." : ".Name";
    if (scope == Scope::Data && chance(40)) return pick(data);
    if (scope == Scope::Item && chance(5)) return ".Title";
    return pick(item);
  }

  // Bands: 0-59 a field, 60-64 dot, 65-77 not of a nested value, 78-89 deref (only where dot is a
  // record), and the rest parentheses around a nested value. In Text or Int scope, 78-89 falls
  // through to parentheses. For example, kind 80 there gives "(" + value + ")". deref is limited
  // to fields the rows deref successfully, so its failures stay rare.
  std::string value(Scope scope) {
    const std::size_t kind = below(100);
    if (kind < 60) return field(scope);
    if (kind < 65) return ".";
    if (kind < 78) return "not " + value(scope);
    if (kind < 90 && (scope == Scope::Data || scope == Scope::Item)) {
      return "deref " + pick<std::string>({".Note", ".Refined", ".Phase1", ".GetSummary"});
    }
    return "(" + value(scope) + ")";
  }

  // Makes one edit at a random position: delete a character, insert a punctuation character, copy
  // up to 6 characters from anywhere in the text, or cut the text at the position. Cutting at
  // position 0 leaves an empty template. substr caps the copied length at the end of the string.
  void mutate(std::string& t) {
    if (t.empty()) return;
    const std::size_t at = below(t.size());
    switch (below(4)) {
    case 0:
      t.erase(at, 1);
      break;
    case 1:
      t.insert(at, 1, pick<char>({'{', '}', '(', ')', '.', '#', ' ', '\n'}));
      break;
    case 2:
      t.insert(at, t.substr(below(t.size()), 1 + below(6)));
      break;
    default:
      t.resize(at);
      break;
    }
  }

  // The only state. Every draw passes through it, so the order of calls in the builders fixes the
  // templates made from a seed.
  std::mt19937 rng_;
};

// Go prints a pointer inside a list or record as an address; such texts are not compared.
bool showsAddress(const std::string& output) { return output.find("0xc") != std::string::npos; }

// Each generated template is rendered against three data sets, and all 4500 cases go to the peer
// in one run.
TEST(TemplateInteropTest, GeneratedTemplatesRenderLikeGo) {
  KESTRUM_GO_PROGRAM_OR_SKIP(peer, "template_peer");
  // The third data set flips the truth of fields that the other two leave fixed. Ok is true,
  // Summary is present but empty instead of null, and Tags is an empty list.
  const std::vector<json> datas = {
      richData(), json::object(),
      json::parse(R"({"Ok": true, "Summary": "", "Name": "n", "Tags": [], "Phase1": ""})")};
  // A fixed seed gives the same generated cases on every run, so a failure reported by name can be
  // reproduced.
  Generator generator(20261215);
  std::vector<Case> cases;
  // 1500 templates times 3 data sets gives 4500 cases. The name "generated i/d" identifies the
  // template and the data set.
  for (int i = 0; i < 1500; ++i) {
    const std::string text = generator.next();
    for (std::size_t d = 0; d < datas.size(); ++d) {
      cases.push_back({"generated " + std::to_string(i) + "/" + std::to_string(d), text, datas[d]});
    }
  }
  const std::vector<Outcome> go = runGo(peer, cases);
  ASSERT_EQ(go.size(), cases.size());
  std::map<std::string, int> phases;
  int compared = 0;
  int outsideSubset = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Cases whose Go outcome shows an address are skipped before this engine runs and are counted
    // nowhere, which lowers compared.
    if (showsAddress(go[i].output) || showsAddress(go[i].error)) continue;
    const Outcome ours = runOurs(cases[i]);
    // A damaged template may hold a number ("Phase1" cut short) or a trim marker, which Go
    // reads and this engine rejects by design.
    if (ours.phase == "parse" && (ours.error.find("unsupported operand") != std::string::npos ||
                                  ours.error.find("not supported") != std::string::npos)) {
      // These cases were rejected by this engine before any comparison. The bound below keeps them
      // under one in fifty: fewer than 90 of 4500.
      ++outsideSubset;
      continue;
    }
    // phases counts Go's phase. Once expectAlike passes, that is also this engine's phase.
    ++compared;
    ++phases[go[i].phase];
    // Go reports a wrongly typed argument, and errors inside parentheses, at other places.
    const bool sameText = go[i].error.find("wrong type for value") == std::string::npos &&
                          cases[i].text.find('(') == std::string::npos;
    expectAlike(cases[i], go[i], ours, sameText ? Compare::Exact : Compare::SamePhase);
    // HasFailure includes failures from ASSERT inside expectAlike, so the loop stops at the first
    // mismatch of any kind.
    if (::testing::Test::HasFailure()) break; // one clear report, not thousands
  }
  // The mix must exercise all three outcomes in earnest.
  EXPECT_LT(outsideSubset, static_cast<int>(cases.size()) / 50);
  // With 4500 cases this needs more than 3600 compared. phases["ok"] must then exceed a quarter of
  // that, and each error phase needs more than 50 cases.
  EXPECT_GT(compared, static_cast<int>(cases.size()) * 8 / 10);
  EXPECT_GT(phases["ok"], compared / 4);
  EXPECT_GT(phases["parse"], 50);
  EXPECT_GT(phases["exec"], 50);
  // The counts are printed even when the test passes, to show how the generated mix split.
  std::cout << "compared " << compared << " of " << cases.size() << ": " << phases["ok"]
            << " rendered, " << phases["parse"] << " parse errors, " << phases["exec"]
            << " execution errors\n";
}

} // namespace
} // namespace kestrum::templating::peer
