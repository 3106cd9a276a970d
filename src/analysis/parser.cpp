/*
 * Reads a batch of source files of one language, drops unreadable, oversized and non-text ones,
 * and, for languages that mask macros, learns the batch's own #defines into one ProjectMacros
 * before parsing. ParseContents builds one tree-sitter parser per call and passes each file
 * through parseOne to extract. Extract parses the masked copy, while the walk and the entity
 * bodies read the original bytes. This works because masking keeps every offset, so the byte
 * ranges the walk reports index both texts. Each entity is stamped with its path, language, body,
 * line count and body hash, then appended to the shared ParsedBatch.
 */
#include "analysis/parser.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>

#include "analysis/entity_walk.h"
#include "analysis/languages/registry.h"
#include "analysis/macro_mask.h"
#include "analysis/source_file.h"
#include "base/log.h"
#include "base/sha256.h"

namespace kestrum::analysis {
namespace {

constexpr int kDefaultDepthLimit = 256;

struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

void extract(TSParser* parser, const Language& lang, const std::string& path,
             std::string_view content, const ProjectMacros* macros, ParsedBatch& out) {
  // Only languages with masksMacros get a masked copy; for the others `masked` stays empty and the
  // raw content is parsed. The walk rules' scopedNames decides whether namespace macros are
  // rewritten or only blanked.
  const std::string masked =
      lang.masksMacros ? maskPreprocessorNoise(content, macros, lang.walkRules->scopedNames)
                       : std::string();
  const std::string_view parsed = lang.masksMacros ? std::string_view(masked) : content;
  std::unique_ptr<TSTree, TreeDeleter> tree(
      ts_parser_parse_string(parser, nullptr, parsed.data(), uint32_t(parsed.size())));
  if (!tree) {
    // Resetting clears the parser's state so the next file of the batch starts a fresh parse.
    ts_parser_reset(parser);
    base::logWarn("Tree-sitter parsing failed, skipping file", {{"path", path}});
    return;
  }
  WalkResult walk =
      lang.walk(lang, WalkInput{content, parsed, ts_tree_root_node(tree.get()), astDepthLimit()});
  const bool debug = base::logEnabled(base::LogLevel::kDebug);
  if (debug) {
    base::logDebug("Entities discovered in file",
                   {{"path", path}, {"count", walk.entities.size()}});
  }
  for (records::EntityData& e : walk.entities) {
    e.Metadata.Filepath = path;
    e.Metadata.Language = std::string(lang.id);
    // The body is cut from the original content, not the masked text, so masked macros still
    // appear in Body and BodyHash.
    const std::string_view body = content.substr(size_t(e.Metadata.StartByte),
                                                 size_t(e.Metadata.EndByte - e.Metadata.StartByte));
    e.Body = std::string(body);
    // Lines are inclusive: StartLine 10 and EndLine 12 give 3.
    e.Metadata.LineCount = e.Metadata.EndLine - e.Metadata.StartLine + 1;
    e.BodyHash = base::sha256Hex(body);
    if (debug) {
      base::logDebug("Entity found", {{"path", path}, {"name", e.Name}, {"type", e.EntityType}});
    }
    out.entities.push_back(std::move(e));
  }
  // A file with no ambient text gets no map entry at all.
  if (!walk.ambient.empty()) {
    out.ambient[path] = std::move(walk.ambient);
  }
}

void parseOne(TSParser* parser, const Language& lang, const std::string& path,
              std::string_view content, const ProjectMacros* macros, ParsedBatch& out) {
  // Empty content is the one check ParseContents callers rely on here; it never reaches
  // tree-sitter.
  if (content.empty()) {
    base::logWarn("Skipping empty file", {{"path", path}});
    return;
  }
  extract(parser, lang, path, content, macros, out);
}

// One tree-sitter parser serves a whole batch; each tree is released after its walk.
struct BatchParser {
  const Language* language = nullptr;
  std::unique_ptr<TSParser, ParserDeleter> parser;
  TSParser* get() const { return parser.get(); }
};

Result<BatchParser> batchParser(std::string_view lang) {
  const Language* language = languageNamed(lang);
  if (language == nullptr) return Error("unsupported language: " + std::string(lang));
  BatchParser batch{language, std::unique_ptr<TSParser, ParserDeleter>(ts_parser_new())};
  ts_parser_set_language(batch.get(), language->grammar());
  return batch;
}

void logParsing(const std::string& path) {
  if (base::logEnabled(base::LogLevel::kDebug)) base::logDebug("Parsing file", {{"path", path}});
}

} // namespace

int astDepthLimit() {
  // Accepts only an optional sign followed by digits, so "12abc", "+" and "" fall back to 256.
  // "-5" and "0" pass the digit scan but are below 1, so they also give 256. "99999999999" is
  // clamped to INT_MAX, while a value beyond long long sets ERANGE and gives 256.
  const char* value = std::getenv("KESTRUM_AST_DEPTH");
  if (value == nullptr || *value == '\0') {
    return kDefaultDepthLimit;
  }
  const char* p = value;
  if (*p == '+' || *p == '-') {
    ++p;
  }
  if (*p == '\0') {
    return kDefaultDepthLimit;
  }
  for (const char* q = p; *q != '\0'; ++q) {
    if (*q < '0' || *q > '9') {
      return kDefaultDepthLimit;
    }
  }
  errno = 0;
  char* end = nullptr;
  long long parsed = std::strtoll(value, &end, 10);
  if (errno == ERANGE || parsed < 1) {
    return kDefaultDepthLimit;
  }
  if (parsed > std::numeric_limits<int>::max()) {
    return std::numeric_limits<int>::max();
  }
  return int(parsed);
}

Result<ParsedBatch> Parser::ParseFiles(std::string_view lang,
                                       const std::vector<std::string>& paths) const {
  const Language* language = languageNamed(lang);
  if (language == nullptr) return Error("unsupported language: " + std::string(lang));
  const uint64_t limit = maxFileBytes();
  std::vector<std::string> contents; // reserved: the views below point into these strings
  contents.reserve(paths.size());
  std::vector<SourceText> files;
  for (const std::string& path : paths) {
    Result<SourceRead> read = readSource(path, limit);
    if (!read.ok()) {
      base::logError("Failed to read file", {{"path", path}, {"err", read.error()}});
      continue;
    }
    // The text check runs only on files not already skipped and not empty; empty files go on to be
    // warned about in parseOne.
    if (read->skip == SkipReason::kNone && !read->content.empty()) {
      read->why = notTextBecause(read->content);
      if (!read->why.empty()) {
        read->skip = SkipReason::kNotText;
      }
    }
    if (read->skip != SkipReason::kNone) {
      warnSkipped(path, *read, limit);
      continue;
    }
    contents.push_back(std::move(read->content));
    files.push_back({path, contents.back()});
  }
  if (!language->masksMacros) return ParseContents(lang, files);
  // Definitions come only from files that survived reading, so a header skipped for size or as
  // non-text contributes no macros.
  std::vector<MacroDefinitions> definitions;
  for (const SourceText& file : files)
    definitions.push_back(macroDefinitions(file.content));
  const ProjectMacros macros(definitions);
  return ParseContents(lang, files, &macros);
}

Result<ParsedBatch> Parser::ParseContents(std::string_view lang,
                                          const std::vector<SourceText>& files,
                                          const ProjectMacros* macros) const {
  auto parser = batchParser(lang);
  if (!parser.ok()) return parser.error();
  ParsedBatch out;
  for (const SourceText& file : files) {
    logParsing(file.path);
    parseOne(parser->get(), *parser->language, file.path, file.content, macros, out);
  }
  return out;
}

} // namespace kestrum::analysis
