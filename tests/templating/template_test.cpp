// Behaviour of the engine that Go cannot serve as the reference for: the subset's limits,
// nesting bounds, hostile input, functions that fail, and concurrent use.
#include "templating/template.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "templating/printing.h"

namespace kestrum::templating {
namespace {

// Built fresh on each call so tests can change it freely. Empty is a present reference to empty
// text and None is absent, the two reference states whose truth and printing differ.
std::shared_ptr<OwnedRecord> sampleRecord() {
  auto r = std::make_shared<OwnedRecord>("Sample");
  r->set("Name", Value::text("n"))
      .set("Count", Value::integer(2))
      .set("Empty", Value::reference(Value::text("")))
      .set("None", Value::absent())
      .set("List", Value::list(std::make_shared<OwnedList>(
                       "[]int64", std::vector<Value>{Value::integer(1), Value::integer(2)})));
  return r;
}

// Renders against a new sample record. The expected messages show that the template is named p.
// funcs defaults to an empty table.
Result<std::string> renderSample(std::string_view text, const FunctionTable& funcs = {}) {
  return render(text, Value::record(sampleRecord()), funcs);
}

// Gives an empty string on success, so a check against an expected message fails visibly when
// rendering succeeds by mistake.
std::string errorOf(const Result<std::string>& r) { return r ? "" : r.error().message(); }

TEST(TemplateTest, ConstructsOutsideTheSubsetAreNamedParseErrors) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"{{.Name | not}}", "template: p:1: pipelines with \"|\" are not supported"},
      {"{{$x := .Name}}", "template: p:1: unsupported operand \"$x\": only fields, \".\", "
                          "function calls and parentheses are allowed"},
      {"{{\"lit\"}}", "template: p:1: unsupported operand \"\\\"lit\\\"\": only fields, \".\", "
                      "function calls and parentheses are allowed"},
      {"{{not 3}}", "template: p:1: unsupported operand \"3\": only fields, \".\", "
                    "function calls and parentheses are allowed"},
      {"{{if true}}{{end}}", "template: p:1: unsupported operand \"true\": only fields, \".\", "
                             "function calls and parentheses are allowed"},
      {"{{nil}}", "template: p:1: unsupported operand <nil>: only fields, \".\", "
                  "function calls and parentheses are allowed"},
      {"{{with .Name}}{{end}}", "template: p:1: {{with}} is not supported"},
      {"{{define \"x\"}}{{end}}", "template: p:1: {{define}} is not supported"},
      {"{{template \"x\"}}", "template: p:1: {{template}} is not supported"},
      {"{{range .List}}{{break}}{{end}}", "template: p:1: {{break}} is not supported"},
      {"a\n{{- .Name}}", "template: p:2: trim markers (\"{{- \" and \" -}}\") are not supported"},
      {"{{.Name -}}", "template: p:1: trim markers (\"{{- \" and \" -}}\") are not supported"},
      {"{{len .List}}", "template: p:1: function \"len\" not defined"},
  };
  // Prints the template text with a failure, since the messages alone don't say which case failed.
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(renderSample(c.text)), c.message) << c.text;
  }
}

TEST(TemplateTest, TruthAndPrintingOfReferences) {
  // A present reference to an empty text is true and prints nothing; an absent one is false
  // and prints "<nil>".
  EXPECT_EQ(*renderSample("{{if .Empty}}yes{{end}}[{{.Empty}}]"), "yes[]");
  EXPECT_EQ(*renderSample("{{if .None}}yes{{else}}no{{end}}[{{.None}}]"), "no[<nil>]");
  // List elements render in order, with dot bound to each element.
  EXPECT_EQ(*renderSample("{{range .List}}{{.}};{{end}}"), "1;2;");
}

// An absent optional table prints as an empty map and is false. A present table prints keys in
// order, giving c before go.
TEST(TemplateTest, AbsentTableIsEmpty) {
  const std::optional<std::map<std::string, std::int64_t>> none;
  const std::map<std::string, std::int64_t> langs = {{"go", 12}, {"c", 3}};
  auto r = std::make_shared<OwnedRecord>("T");
  r->set("None", toValue(none)).set("Langs", toValue(langs));
  EXPECT_EQ(*render("{{.None}} {{if .None}}x{{else}}empty{{end}} {{.Langs}}", Value::record(r), {}),
            "map[] empty map[c:3 go:12]");
}

// A function's error becomes an execution error. Its line and column locate the call, and <fail>
// names the function. count shows that zero arguments are accepted and that the parenthesized
// (count .) is passed as one argument, so the second call gets 3.
TEST(TemplateTest, FunctionErrorsAreExecutionErrorsAtTheCall) {
  const FunctionTable funcs = {
      {"fail", [](std::span<const Value>) -> Result<Value> { return Error("no luck"); }},
      {"count", [](std::span<const Value> args) -> Result<Value> {
         return Value::integer(static_cast<std::int64_t>(args.size()));
       }}};
  EXPECT_EQ(errorOf(renderSample("ab\ncd {{fail .Name}}", funcs)),
            "template: p:2:5: executing \"p\" at <fail>: no luck");
  EXPECT_EQ(*renderSample("{{count}} {{count . .Name (count .)}}", funcs), "0 3");
}

// Each if is true because Count is 2, so exactly kMaxNesting levels each print one "<".
TEST(TemplateTest, NestingWithinTheLimitWorks) {
  std::string text;
  for (int i = 0; i < kMaxNesting; ++i)
    text += "{{if .Count}}<";
  for (int i = 0; i < kMaxNesting; ++i)
    text += "{{end}}";
  EXPECT_EQ(*renderSample(text), std::string(kMaxNesting, '<'));
}

// The templates have no {{end}}, yet the message is the depth limit and not unexpected EOF, so the
// limit stops parsing while the openings are still being read. Parentheses and chains of "not ("
// count toward the same limit.
TEST(TemplateTest, NestingBeyondTheLimitIsAParseError) {
  const std::string limit = "nesting deeper than " + std::to_string(kMaxNesting) + " levels";
  for (const std::string& open : {std::string("{{if .Count}}"), std::string("{{range .List}}")}) {
    std::string text;
    for (int i = 0; i < 20000; ++i)
      text += open;
    EXPECT_EQ(errorOf(renderSample(text)), "template: p:1: " + limit) << open;
  }
  std::string parens = "{{" + std::string(20000, '(') + ".Name" + std::string(20000, ')') + "}}";
  EXPECT_EQ(errorOf(renderSample(parens)), "template: p:1: " + limit);
  std::string nots = "{{";
  for (int i = 0; i < 20000; ++i)
    nots += "not (";
  EXPECT_EQ(errorOf(renderSample(nots + ".Count" + std::string(20000, ')') + "}}")),
            "template: p:1: " + limit);
}

// All 5000 conditions read the absent None and are false, so only the final else renders. The
// chain does not hit the nesting limit, even though it is far longer than kMaxNesting.
TEST(TemplateTest, LongElseIfChainsCostNoNesting) {
  std::string text = "{{if .None}}0";
  for (int i = 1; i < 5000; ++i)
    text += "{{else if .None}}" + std::to_string(i);
  text += "{{else}}last{{end}}";
  EXPECT_EQ(*renderSample(text), "last");
}

// Reading fields through the cycle works to any finite depth. Printing the record recurses and
// stops with an execution error at kMaxPrintDepth instead of running without end.
TEST(TemplateTest, DeeplyNestedOrCyclicDataFailsToPrintCleanly) {
  auto self = std::make_shared<OwnedRecord>("Loop");
  self->set("Name", Value::text("x"));
  self->set("Self", Value::record(self));
  const Value data = Value::record(self);
  EXPECT_EQ(*render("{{.Self.Self.Self.Name}}", data, {}), "x");
  const std::string err = errorOf(render("a{{.Self}}", data, {}));
  EXPECT_EQ(err, "template: p:1:3: executing \"p\" at <.Self>: value nested deeper than " +
                     std::to_string(kMaxPrintDepth) + " levels");
  // The record holds a shared_ptr to itself, so it would never be freed unless this link is
  // replaced.
  self->set("Self", Value()); // break the cycle
}

// Random text made mostly of template punctuation never crashes the engine and always gives
// either output or a "template: p:" error.
TEST(TemplateTest, ArbitraryTextNeverCrashes) {
  // Mostly template punctuation and keyword fragments, so the random text often reaches the
  // parser's deeper paths.
  const std::string alphabet = "{{}}()..||$\"'`/* \n\t-ifelserangendnot.Name.List.None ";
  std::mt19937 rng(7);
  const FunctionTable funcs = {
      {"id", [](std::span<const Value> a) -> Result<Value> { return a.empty() ? Value() : a[0]; }}};
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    // 0 to 59 characters, so the empty template is tried too.
    const int n = static_cast<int>(rng() % 60);
    for (int k = 0; k < n; ++k) {
      // About one character in ten is an arbitrary byte, including NUL and bytes that are not
      // valid UTF-8.
      text += rng() % 10 == 0 ? static_cast<char>(rng() % 256) : alphabet[rng() % alphabet.size()];
    }
    const Result<std::string> r = renderSample(text, funcs);
    if (!r) {
      // rfind with position 0 can only match at the start, so this checks that the message begins
      // with the prefix.
      ASSERT_EQ(r.error().message().rfind("template: p:", 0), 0u) << text;
    }
  }
}

// One parsed Template is shared by four threads, each with its own record. results[i] is written
// only by thread i and read only after join.
TEST(TemplateTest, OneTemplateServesManyThreads) {
  Result<Template> t = Template::parse("p", "{{.Name}}:{{range .List}}{{.}}{{end}}", {});
  ASSERT_TRUE(t.ok());
  std::vector<std::thread> threads;
  std::vector<std::string> results(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto rec = sampleRecord();
      rec->set("Name", Value::text(std::to_string(i)));
      for (int k = 0; k < 200; ++k)
        results[i] = *t->execute(Value::record(rec));
    });
  }
  for (auto& th : threads)
    th.join();
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(results[i], std::to_string(i) + ":12");
}

// The name given to parse appears in both kinds of message. The execution error also reports
// line:column and the record's type name.
TEST(TemplateTest, TemplateNameAppearsInMessages) {
  Result<Template> bad = Template::parse("prompt", "x\n{{if .A}}", {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "template: prompt:2: unexpected EOF");
  Result<Template> t = Template::parse("prompt", "{{.A}}", {});
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->execute(Value::record(sampleRecord())).error().message(),
            "template: prompt:1:2: executing \"prompt\" at <.A>: can't evaluate field A in type "
            "Sample");
}

// 100 prints without a fraction and 200/3 prints its shortest round-trip form. A record prints its
// field values in braces, with absent as <nil>. A list of two empty texts prints as "[ ]" because
// elements are separated by a space.
TEST(PrintingTest, ValuesPrintAsGoPrintsThem) {
  auto inner = std::make_shared<OwnedRecord>("In");
  inner->set("A", Value::text("a")).set("B", Value::absent()).set("C", Value::boolean(false));
  const struct {
    Value v;
    const char* want;
  } cases[] = {
      {Value::floating(62.5), "62.5"},
      {Value::floating(100), "100"},
      {Value::floating(200.0 / 3), "66.66666666666667"},
      {Value::integer(-42), "-42"},
      {Value::unsignedInteger(18446744073709551615u), "18446744073709551615"},
      {Value::boolean(true), "true"},
      {Value::reference(Value::integer(5)), "5"},
      {Value::record(inner), "{a <nil> false}"},
      {Value::list(std::make_shared<OwnedList>(
           "[]string", std::vector<Value>{Value::text(""), Value::text("")})),
       "[ ]"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(printValue(c.v, out).ok());
    EXPECT_EQ(out, c.want);
  }
}

} // namespace
} // namespace kestrum::templating
