/*
 * Prints Values the way Go's %v does and decides their truth. print recurses through tables, lists
 * and records with a depth counter and throws TooDeep past kMaxPrintDepth. printValue catches that
 * and cuts the output back to where it started, so the caller sees either the whole value appended
 * or nothing of it.
 */
#include "templating/printing.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>
#include <vector>

#include "base/go_float.h"
#include "templating/template.h"

namespace kestrum::templating {

namespace {

struct TooDeep {};

// Inside lists and records a present reference prints as its target too (Go would print an
// address there, which no reader of a prompt can use).
void print(const Value& v, int depth, std::string& out) {
  // The top value is at depth 0. With kMaxPrintDepth at 64, a value nested 65 containers deep
  // fails.
  if (depth > kMaxPrintDepth) throw TooDeep{};
  switch (v.kind()) {
  case Value::Kind::Absent:
    out += "<nil>";
    return;
  case Value::Kind::Bool:
    out += v.asBool() ? "true" : "false";
    return;
  case Value::Kind::Int:
    out += fmt::format("{}", v.asInt());
    return;
  case Value::Kind::Uint:
    out += fmt::format("{}", v.asUint());
    return;
  case Value::Kind::Float:
    out += base::goFloat(v.asFloat());
    return;
  case Value::Kind::Text:
    out += v.asText();
    return;
  case Value::Kind::Table: {
    // Entries are gathered first so that no exception crosses the table's own code.
    std::vector<std::pair<std::string, Value>> entries;
    // forEach gives the table's own visiting order, and the entries are printed in that order.
    v.asTable().forEach(
        [&](const std::string& key, const Value& item) { entries.emplace_back(key, item); });
    out += "map[";
    std::string_view sep;
    for (const auto& [key, item] : entries) {
      out += sep;
      out += key;
      out += ':';
      print(item, depth + 1, out);
      sep = " ";
    }
    out += ']';
    return;
  }
  case Value::Kind::List: {
    const List& list = v.asList();
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += ' ';
      print(list.at(i), depth + 1, out);
    }
    out += ']';
    return;
  }
  case Value::Kind::Record: {
    const Record& record = v.asRecord();
    out += '{';
    std::string_view sep;
    for (const std::string& name : record.fieldNames()) {
      out += sep;
      // Only field values print, with no names. For example, a record with A=1 and B="x" prints
      // "{1 x}".
      if (auto field = record.lookup(name)) print(*field, depth + 1, out);
      sep = " ";
    }
    out += '}';
    return;
  }
  }
}

} // namespace

bool isTrue(const Value& v) {
  // A reference is tested first, so a present reference to an empty text or a zero is true.
  if (v.isReference()) return true;
  switch (v.kind()) {
  case Value::Kind::Absent:
    return false;
  case Value::Kind::Bool:
    return v.asBool();
  case Value::Kind::Int:
    return v.asInt() != 0;
  case Value::Kind::Uint:
    return v.asUint() != 0;
  case Value::Kind::Float:
    return v.asFloat() != 0;
  case Value::Kind::Text:
    return !v.asText().empty();
  case Value::Kind::List:
    return v.asList().size() > 0;
  case Value::Kind::Table:
    return v.asTable().size() > 0;
  case Value::Kind::Record:
    return true;
  }
  return false;
}

Status printValue(const Value& v, std::string& out) {
  // The output length before printing, restored if printing fails part way.
  const std::size_t mark = out.size();
  try {
    print(v, 0, out);
  } catch (const TooDeep&) {
    out.resize(mark);
    return Error(fmt::format("value nested deeper than {} levels", kMaxPrintDepth));
  }
  return {};
}

} // namespace kestrum::templating
