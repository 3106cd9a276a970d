// Differential tests: the same templates and data rendered by Go's text/template (the
// template_peer program) and by this engine must give the same bytes, or fail alike.
#include <gtest/gtest.h>

#include <random>

#include "support/go_interop.h"
#include "templating/peer_runner.h"

namespace kestrum::templating::peer {
namespace {

using nlohmann::json;

// Rich data: present and absent references, an empty present reference, nested records,
// lists, tables and floats of the kinds prompts show.
json richData() {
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

json floatData(double score, double ratio) {
  return json{{"Score", score}, {"Ratio", ratio}};
}

enum class Compare {
  Exact,      // same phase, and the same output or the same error message
  SamePhase,  // both fail in the same phase; Go's message names Go's own argument checks
};

struct Row {
  std::string name;
  std::string text;
  json data;
  Compare compare = Compare::Exact;
};

std::vector<Row> rows() {
  const json rich = richData();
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
      {"zeros are false", "{{if .Count}}c{{end}}{{if .Total}}t{{end}}{{if .Score}}s{{end}}",
       empty},
      {"not", "{{not .Summary}} {{not .Note}} {{not .Tags}} {{not .Langs}} {{not .Score}}",
       rich},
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
      {"function name as argument", "{{not deref}}", rich},
      {"partial output dropped", "abc{{.Name}}{{.Nope}}", rich},
      {"deref of text", "{{deref .Name}}", rich, Compare::SamePhase},
      {"deref of record", "{{deref .Child}}", rich, Compare::SamePhase},
      {"arguments to parentheses", "{{(.Name) .Ok}}", rich, Compare::SamePhase},
      {"field of parentheses", "{{(.Child).Nope}}", rich, Compare::SamePhase},
  };
}

void expectAlike(const Case& c, const Outcome& go, const Outcome& ours, Compare compare) {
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

TEST(TemplateInteropTest, RendersLikeGoTextTemplate) {
  KESTRUM_GO_PROGRAM_OR_SKIP(peer, "template_peer");
  const std::vector<Row> table = rows();
  std::vector<Case> cases;
  for (const Row& r : table) cases.push_back({r.name, r.text, r.data});
  const std::vector<Outcome> go = runGo(peer, cases);
  ASSERT_EQ(go.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    expectAlike(cases[i], go[i], runOurs(cases[i]), table[i].compare);
  }
}

}  // namespace
}  // namespace kestrum::templating::peer
