/*
 * Decodes golangci-lint's JSON report into GolangciIssue values. decodeGolangciReport parses the
 * text, then eachMember finds the matching top-level member and readIssues, readIssue and readPos
 * go down through the issue array, each issue object and its Pos object, matching member names
 * against fixed lists with ASCII case folded. Leaf values go through readText and readInt, which
 * leave the target as it was on null and fail on any other wrong type. The first failing Status
 * stops the walk and becomes the decode error.
 */
#include "analysis/lint_go_output.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace kestrum::analysis {
namespace {

// Member order is kept, so when several names match one member the last one wins.
using Json = nlohmann::ordered_json;

// Only A to Z are folded; lengths must match and every other byte must be equal, so "issues"
// matches "Issues".
bool sameNameFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Names the JSON type found, e.g. "cannot read string as member Line of the golangci-lint report".
Status typeError(std::string_view member, const Json& value) {
  return Error("cannot read " + std::string(value.type_name()) + " as member " +
               std::string(member) + " of the golangci-lint report");
}

Status readText(std::string_view member, const Json& value, std::string& into) {
  if (value.is_null()) return {};
  if (!value.is_string()) return typeError(member, value);
  into = value.get<std::string>();
  return {};
}

Status readInt(std::string_view member, const Json& value, int64_t& into) {
  if (value.is_null()) return {};
  // The library stores non-negative integers as unsigned, so both kinds are taken; an unsigned
  // value above the int64 maximum, or a number written as 3.0, is a type error.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    into = value.get<int64_t>();
    return {};
  }
  if (value.is_number_unsigned() &&
      value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    into = static_cast<int64_t>(value.get<uint64_t>());
    return {};
  }
  return typeError(member, value);
}

// Calls visit(name, value) for every member of `object` whose name is one of `names`
// (case folded), handing the canonical name.
template <typename Visit>
Status eachMember(const Json& object, std::initializer_list<std::string_view> names, Visit visit) {
  // Every key is tried against every name, so keys differing only in case ("Line", then "line")
  // are both visited and the later one overwrites the earlier.
  for (const auto& [key, value] : object.items()) {
    for (std::string_view name : names) {
      if (!sameNameFolded(key, name)) continue;
      if (Status s = visit(name, value); !s.ok()) return s;
    }
  }
  return {};
}

Status readPos(const Json& pos, GolangciIssue& issue) {
  if (pos.is_null()) return {};
  if (!pos.is_object()) return typeError("Pos", pos);
  return eachMember(pos, {"Filename", "Line", "Column"},
                    [&](std::string_view name, const Json& v) -> Status {
                      if (name == "Filename") return readText(name, v, issue.Filename);
                      // Only the three listed names reach here, so any name but Filename is Line
                      // or Column.
                      return readInt(name, v, name == "Line" ? issue.Line : issue.Column);
                    });
}

Status readIssue(const Json& value, GolangciIssue& issue) {
  if (value.is_null()) return {};
  if (!value.is_object()) return typeError("Issues", value);
  return eachMember(value, {"FromLinter", "Text", "Severity", "Pos"},
                    [&](std::string_view name, const Json& v) -> Status {
                      if (name == "FromLinter") return readText(name, v, issue.FromLinter);
                      if (name == "Text") return readText(name, v, issue.Text);
                      if (name == "Severity") return readText(name, v, issue.Severity);
                      // The only name left after the three above is Pos.
                      return readPos(v, issue);
                    });
}

Status readIssues(const Json& value, std::vector<GolangciIssue>& issues) {
  // Cleared first so that a later "Issues" member matching by case folding replaces an earlier one
  // instead of adding to it.
  issues.clear();
  if (value.is_null()) return {};
  if (!value.is_array()) return typeError("Issues", value);
  // Sized up front and decoded in place, so a null entry stays an issue with empty texts and 0 for
  // line and column.
  issues.resize(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (Status s = readIssue(value[i], issues[i]); !s.ok()) return s;
  }
  return {};
}

} // namespace

Result<std::vector<GolangciIssue>> decodeGolangciReport(std::string_view output) {
  Json report;
  try {
    // Parsing throws on text that is not exactly one JSON value; the message becomes the returned
    // error.
    report = Json::parse(output);
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
  std::vector<GolangciIssue> issues;
  // A report of null yields an empty list, not an error.
  if (report.is_null()) return issues;
  if (!report.is_object()) return Error(typeError("report", report).error());
  Status s = eachMember(report, {"Issues"},
                        [&](std::string_view, const Json& v) { return readIssues(v, issues); });
  if (!s.ok()) return s.error();
  return issues;
}

} // namespace kestrum::analysis
