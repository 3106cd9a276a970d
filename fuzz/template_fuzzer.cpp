// Parses arbitrary bytes as a template; when it parses, executes it against fixed data. The
// first byte picks the data: an owned record with nested lists, tables, references and
// numbers, or one of the four prompt data records filled with a sample entity.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "base/log.h"
#include "fuzz_input.h"
#include "llm/prompt_render.h"
#include "templating/template.h"

using namespace kestrum;
using templating::OwnedList;
using templating::OwnedRecord;
using templating::OwnedTable;
using templating::Value;

namespace {

// Wraps each C string as a text value in a list typed "[]string"; an empty initializer gives an
// empty list.
Value textList(std::initializer_list<const char*> items) {
  std::vector<Value> values;
  for (const char* s : items)
    values.push_back(Value::text(s));
  return Value::list(std::make_shared<OwnedList>("[]string", std::move(values)));
}

// Builds an Item record with a name, a score, a child list and an absent Note, so templates meet
// missing fields inside nested lists.
Value item(const char* name, int64_t score, Value children) {
  auto r = std::make_shared<OwnedRecord>("Item");
  r->set("Name", Value::text(name)).set("Score", Value::integer(score));
  r->set("Children", std::move(children)).set("Note", Value::absent());
  return Value::record(r);
}

// Packs edge values a template might print, compare or range over: empty and nested Item lists,
// names with a newline and markup characters, invalid UTF-8, the lowest int64, the highest uint64,
// a tiny and an infinite float, an empty table key, a reference to empty text and absent fields.
Value ownedData() {
  auto empty = Value::list(std::make_shared<OwnedList>("[]Item", std::vector<Value>{}));
  auto leaves = Value::list(std::make_shared<OwnedList>(
      "[]Item", std::vector<Value>{item("leaf", -3, empty), item("", 0, empty)}));
  auto items = Value::list(std::make_shared<OwnedList>(
      "[]Item", std::vector<Value>{item("a", 1, leaves), item("b\n<&>", 2, empty),
                                   item("\xff\xfe", std::numeric_limits<int64_t>::min(), leaves)}));
  auto inner = Value::table(std::make_shared<OwnedTable>(
      "map[string]int64",
      std::map<std::string, Value>{{"x", Value::integer(1)}, {"", Value::integer(0)}}));
  auto meta = Value::table(std::make_shared<OwnedTable>(
      "map[string]interface {}", std::map<std::string, Value>{{"inner", inner},
                                                              {"tags", textList({"t1", "t2"})},
                                                              {"pi", Value::floating(3.14159)},
                                                              {"none", Value::absent()}}));
  auto r = std::make_shared<OwnedRecord>("Data");
  r->set("Name", Value::text("kestrum"))
      .set("Count", Value::integer(42))
      .set("Big", Value::unsignedInteger(std::numeric_limits<uint64_t>::max()))
      .set("Ratio", Value::floating(1e-300))
      .set("Huge", Value::floating(std::numeric_limits<double>::infinity()))
      .set("Flag", Value::boolean(true))
      .set("Missing", Value::absent())
      .set("Ref", Value::reference(Value::text("")))
      .set("Tags", textList({"alpha", "", "gamma"}))
      .set("Items", items)
      .set("Meta", meta);
  return Value::record(r);
}

// One fixed entity reused by all four prompt records; fields that are not set keep their defaults.
records::EntityData sampleEntity() {
  records::EntityData e;
  e.ID = 7;
  e.Name = "Cache.Get";
  e.EntityType = "function";
  e.Signature = "func (c *Cache) Get(k string) (V, bool)";
  e.Body = "func (c *Cache) Get(k string) (V, bool) {\n\treturn c.m[k]\n}\n";
  e.Metadata.Filepath = "pkg/cache.go";
  e.Metadata.StartLine = 3;
  e.Metadata.EndLine = 5;
  e.Callees = {"lookup", "Lock"};
  e.Callers = {"main"};
  e.Phase1Summary = "Looks a key up.";
  e.Phase1Warnings = {records::Warning{"bug", "races", "high"}};
  return e;
}

struct PromptSamples {
  llm::EntityPromptData entity;
  llm::FilePromptData file;
  llm::FolderPromptData folder;
  llm::ProjectPromptData project;

  // Fills the lists in each record with one or two copies of the sample entity, so ranges over
  // them run their bodies at least once.
  PromptSamples() {
    const records::EntityData e = sampleEntity();
    entity.Context.Target = e;
    entity.Context.Callees = {e, e};
    entity.Context.Callers = {e};
    entity.Context.LintIssues = {records::LintIssue{1, "pkg/cache.go", 4, 2, "warning", "unused",
                                                    "unused", "golangci-lint"}};
    entity.Context.FileSummaries = {llm::File{"pkg/cache.go", "A cache.", 87.5}};
    entity.CurrentSummary = "Current.";
    file.Path = "pkg/cache.go";
    file.Entities = {e, e};
    file.Language = "go";
    file.EntityCount = 2;
    file.FileAmbient = "import \"sync\"\n";
    folder.Path = "pkg";
    folder.Files = {e};
    folder.Depth = 1;
    project.RootDir = ".";
    project.FileSummaries = entity.Context.FileSummaries;
    project.Languages = {{"go", 3}, {"c", 1}};
    project.Folders = {llm::FolderWithContext{"pkg", "Caching."}};
    project.RootFiles = {e};
  }
};

// Nested ranges multiply the output by the data's list lengths; beyond a few levels that
// measures the data, not the engine.
bool fewRanges(std::string_view text) {
  // Counts every occurrence of "range", including inside plain text, so a fifth occurrence rejects
  // the template.
  int count = 0;
  for (size_t at = text.find("range"); at != std::string_view::npos;
       at = text.find("range", at + 1)) {
    if (++count > 4) return false;
  }
  return true;
}

// Concatenates text arguments in order. The first non-text argument fails the call and names its
// type, so template function errors are exercised alongside the always-failing "fail".
Result<Value> joinFunction(std::span<const Value> args) {
  std::string out;
  for (const Value& v : args) {
    if (v.kind() != Value::Kind::Text) return Error("join: not a text: " + v.typeName());
    out += v.asText();
  }
  return Value::text(out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Function-local statics run once per process: logging is switched off, and the data and
  // function table persist across inputs.
  static const bool quiet = (base::installTextLogger(base::kLogLevelNone), true);
  (void)quiet;
  static const Value owned = ownedData();
  static const PromptSamples samples;
  static const templating::FunctionTable funcs = {
      {"join", joinFunction},
      {"fail", [](std::span<const Value>) -> Result<Value> { return Error("failed"); }}};
  // The first byte is the selector, so an empty input has nothing to run, and a one-byte input
  // runs an empty template.
  if (size == 0) return 0;
  const std::string_view text = fuzz::asText(data + 1, size - 1);
  // Templates with too many ranges are only parsed. This keeps parser coverage without letting
  // execution time grow with the lengths of nested lists.
  if (!fewRanges(text)) {
    (void)templating::Template::parse("p", text, funcs);
    return 0;
  }
  // The selector modulo 5 chooses the data: 0 runs against the owned record, and 1 to 4 run
  // against the entity, file, folder and project samples. For example, byte 7 picks the file
  // sample.
  switch (data[0] % 5) {
  case 0: {
    auto tmpl = templating::Template::parse("p", text, funcs);
    // Execution runs only after a successful parse; its errors are expected and discarded.
    if (tmpl.ok()) (void)tmpl->execute(owned);
    break;
  }
  case 1:
    (void)llm::ExecTemplate(text, samples.entity);
    break;
  case 2:
    (void)llm::ExecTemplate(text, samples.file);
    break;
  case 3:
    (void)llm::ExecTemplate(text, samples.folder);
    break;
  default:
    (void)llm::ExecTemplate(text, samples.project);
    break;
  }
  return 0;
}
