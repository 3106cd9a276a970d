// The canonical dump of a ProjectStore, line for line the one tests/interop/store_peer prints
// for Go's view of a store file: tables in key order, texts in hex, reals as bit patterns,
// times as seconds since year 1, nanoseconds, offset and whether UTC.
#pragma once

#include <fmt/format.h>

#include <cstring>
#include <string>
#include <string_view>

#include "records/records.h"

namespace kestrum::store::testing {

// Dump lines accumulate in out_ across calls, so one instance should serve a single dump.
// dumpStore creates a fresh instance for each call.
class StoreDumper {
public:
  // Every field is written in a fixed order, one "path=value" line each.
  std::string dump(const records::ProjectStore& s) {
    str("ProjectRoot", s.ProjectRoot);
    // Entities has integer keys, which are printed in decimal. The other tables have string keys,
    // which are printed in hex through hexKey.
    table(
        "Entities", s.Entities,
        [&](const std::string& p, const records::EntityPtr& e) { entity(p, *e); },
        [](int64_t k) { return fmt::format("{}", k); });
    table(
        "EntityIndex", s.EntityIndex, [&](const std::string& p, int64_t v) { i(p, v); }, hexKey);
    // A sequence is written as a ".len" line followed by one line per indexed element.
    i("Dependencies.len", static_cast<int64_t>(s.Dependencies.size()));
    for (size_t n = 0; n < s.Dependencies.size(); ++n) {
      const records::SimilarityPair& x = s.Dependencies[n];
      std::string p = fmt::format("Dependencies[{}]", n);
      i(p + ".EntityA", x.EntityA);
      i(p + ".EntityB", x.EntityB);
      f(p + ".Similarity", x.Similarity);
      i(p + ".Distance", x.Distance);
      i(p + ".CloneType", x.CloneType);
      str(p + ".Relationship", x.Relationship);
      f(p + ".Confidence", x.Confidence);
    }
    table(
        "FileSummaries", s.FileSummaries,
        [&](const std::string& p, const records::FileSummaryPtr& x) {
          str(p + ".Summary", x->Summary);
          warnings(p + ".Warnings", x->Warnings);
          i(p + ".EntityCount", x->EntityCount);
          str(p + ".CombinedHash", x->CombinedHash);
          t(p + ".UpdatedAt", x->UpdatedAt);
          interactions(p + ".Interactions", x->Interactions);
          f(p + ".Coverage", x->Coverage);
        },
        hexKey);
    table(
        "FolderSummaries", s.FolderSummaries,
        [&](const std::string& p, const records::FolderSummaryPtr& x) {
          str(p + ".Summary", x->Summary);
          warnings(p + ".Warnings", x->Warnings);
          t(p + ".UpdatedAt", x->UpdatedAt);
          interactions(p + ".Interactions", x->Interactions);
        },
        hexKey);
    table(
        "FileAmbient", s.FileAmbient,
        [&](const std::string& p, const records::Text& v) { text(p, v); }, hexKey);
    const records::AnalysisReport& a = s.Analysis;
    i("Analysis.TotalFiles", a.TotalFiles);
    i("Analysis.TotalLOC", a.TotalLOC);
    i("Analysis.TotalEntities", a.TotalEntities);
    i("Analysis.DocumentedEntities", a.DocumentedEntities);
    i("Analysis.DuplicateCount", a.DuplicateCount);
    table(
        "Analysis.LanguageBreakdown", a.LanguageBreakdown,
        [&](const std::string& p, int64_t v) { i(p, v); }, hexKey);
    str("Analysis.OverallSummary", a.OverallSummary);
    table(
        "LintIssues", s.LintIssues,
        [&](const std::string& p, const std::vector<records::LintIssue>& v) {
          i(p + ".len", static_cast<int64_t>(v.size()));
          for (size_t n = 0; n < v.size(); ++n) {
            const records::LintIssue& x = v[n];
            std::string q = fmt::format("{}[{}]", p, n);
            i(q + ".ID", x.ID);
            str(q + ".File", x.File);
            i(q + ".Line", x.Line);
            i(q + ".Column", x.Column);
            str(q + ".Severity", x.Severity);
            str(q + ".Message", x.Message);
            str(q + ".Linter", x.Linter);
            str(q + ".Source", x.Source);
          }
        },
        hexKey);
    t("LastUpdated", s.LastUpdated);
    table(
        "InputHashes", s.InputHashes,
        [&](const std::string& p, const std::string& v) { str(p, v); }, hexKey);
    i("ContextTokens", s.ContextTokens);
    f("BytesPerToken", s.BytesPerToken);
    return out_;
  }

private:
  // Each byte becomes two lowercase hex digits. Going through unsigned char keeps bytes of 0x80
  // and above from turning negative. Example: "A" gives "41", and an empty input gives "".
  static std::string hex(std::string_view s) {
    std::string h;
    for (unsigned char c : s)
      h += fmt::format("{:02x}", c);
    return h;
  }
  static std::string hexKey(const std::string& k) { return hex(k); }

  // Every value line ends with a newline, so the dump can be compared line for line.
  void line(const std::string& path, const std::string& value) {
    out_ += path + "=" + value + "\n";
  }
  // The "s" prefix marks a string. An empty string prints as "s" alone, which differs from "nil".
  void str(const std::string& p, std::string_view s) { line(p, "s" + hex(s)); }
  void text(const std::string& p, const records::Text& s) { str(p, s.str()); }
  void i(const std::string& p, int64_t v) { line(p, fmt::format("{}", v)); }
  // memcpy copies the raw bits, so -0.0 and 0.0 print differently. Example: 1.0 prints as
  // f3ff0000000000000.
  void f(const std::string& p, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    line(p, fmt::format("f{:016x}", bits));
  }
  // An absent value prints "nil", while a present empty one prints "s".
  void opt(const std::string& p, const std::optional<std::string>& s) {
    if (s)
      str(p, *s);
    else
      line(p, "nil");
  }
  void t(const std::string& p, const base::Time& x) {
    // Nanoseconds are padded to nine digits. Example: seconds 5, nanos 42, offset 3600, not UTC
    // gives "t5.000000042@3600/0".
    line(p, fmt::format("t{}.{:09d}@{}/{}", x.seconds, x.nanos, x.offsetSeconds, x.utc ? 1 : 0));
  }
  void strs(const std::string& p, const std::vector<std::string>& v) {
    i(p + ".len", static_cast<int64_t>(v.size()));
    for (size_t n = 0; n < v.size(); ++n)
      str(fmt::format("{}[{}]", p, n), v[n]);
  }
  void ints(const std::string& p, const std::vector<int64_t>& v) {
    i(p + ".len", static_cast<int64_t>(v.size()));
    for (size_t n = 0; n < v.size(); ++n)
      i(fmt::format("{}[{}]", p, n), v[n]);
  }
  void perf(const std::string& p, const std::optional<records::PerformanceMetrics>& x) {
    // An absent metrics value prints a single "nil" line and no sub-fields.
    if (!x) return line(p, "nil");
    f(p + ".PromptTPS", x->PromptTPS);
    f(p + ".NewTPS", x->NewTPS);
    i(p + ".PromptTokens", x->PromptTokens);
    i(p + ".NewTokens", x->NewTokens);
  }
  void warnings(const std::string& p, const std::vector<records::Warning>& v) {
    i(p + ".len", static_cast<int64_t>(v.size()));
    for (size_t n = 0; n < v.size(); ++n) {
      std::string q = fmt::format("{}[{}]", p, n);
      str(q + ".Type", v[n].Type);
      str(q + ".Message", v[n].Message);
      str(q + ".Confidence", v[n].Confidence);
      i(q + ".Line", v[n].Line);
    }
  }
  void interactions(const std::string& p, const std::vector<records::Interaction>& v) {
    i(p + ".len", static_cast<int64_t>(v.size()));
    for (size_t n = 0; n < v.size(); ++n) {
      std::string q = fmt::format("{}[{}]", p, n);
      str(q + ".Stage", v[n].Stage);
      text(q + ".Prompt", v[n].Prompt);
      text(q + ".Response", v[n].Response);
      text(q + ".Reasoning", v[n].Reasoning);
      perf(q + ".Performance", v[n].Performance);
      t(q + ".Timestamp", v[n].Timestamp);
    }
  }
  void entity(const std::string& p, const records::EntityData& e) {
    i(p + ".ID", e.ID);
    str(p + ".Name", e.Name);
    str(p + ".EntityType", e.EntityType);
    str(p + ".Signature", e.Signature);
    text(p + ".Body", e.Body);
    str(p + ".BodyHash", e.BodyHash);
    const records::EntityMetadata& m = e.Metadata;
    i(p + ".Metadata.StartLine", m.StartLine);
    i(p + ".Metadata.EndLine", m.EndLine);
    i(p + ".Metadata.StartByte", m.StartByte);
    i(p + ".Metadata.EndByte", m.EndByte);
    i(p + ".Metadata.LineCount", m.LineCount);
    str(p + ".Metadata.Filepath", m.Filepath);
    str(p + ".Metadata.Language", m.Language);
    strs(p + ".Callees", e.Callees);
    strs(p + ".Callers", e.Callers);
    strs(p + ".TypeRefs", e.TypeRefs);
    opt(p + ".Phase1Summary", e.Phase1Summary);
    warnings(p + ".Phase1Warnings", e.Phase1Warnings);
    opt(p + ".RefinedSummary", e.RefinedSummary);
    warnings(p + ".RefinedWarnings", e.RefinedWarnings);
    // SimHash is printed by fmt in plain decimal, with no type prefix.
    line(p + ".SimHash", fmt::format("{}", e.SimHash));
    interactions(p + ".Interactions", e.Interactions);
    opt(p + ".ModelName", e.ModelName);
    perf(p + ".Performance", e.Performance);
    ints(p + ".CalleeIDs", e.CalleeIDs);
    ints(p + ".CallerIDs", e.CallerIDs);
  }
  // An absent map prints "nil", while a present empty map prints ".len=0", so the two cases stay
  // distinct. Rows follow the map's own iteration order, each labelled with key applied to its
  // key.
  template <typename Map, typename Fn, typename KeyFn>
  void table(const std::string& name, const std::optional<Map>& m, Fn each, KeyFn key) {
    if (!m) return line(name, "nil");
    i(name + ".len", static_cast<int64_t>(m->size()));
    for (const auto& [k, v] : *m)
      each(fmt::format("{}[{}]", name, key(k)), v);
  }

  // This is the text built so far, which dump returns.
  std::string out_;
};

// A fresh dumper per call keeps one call's lines out of the next call's output.
inline std::string dumpStore(const records::ProjectStore& s) { return StoreDumper().dump(s); }

} // namespace kestrum::store::testing
