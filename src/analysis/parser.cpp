#include "analysis/parser.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>

#include "analysis/entity_walk.h"
#include "analysis/macro_mask.h"
#include "analysis/source_file.h"
#include "analysis/syntax_kinds.h"
#include "base/log.h"
#include "base/sha256.h"

namespace kestrum::analysis {
namespace {

constexpr int kDefaultDepthLimit = 256;

const TSLanguage* grammarFor(std::string_view lang) {
  if (lang == "c") {
    return tree_sitter_c();
  }
  if (lang == "cpp") {
    return tree_sitter_cpp();
  }
  if (lang == "go") {
    return tree_sitter_go();
  }
  return nullptr;
}

struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

void extract(TSParser* parser, std::string_view lang, const std::string& path,
             std::string_view content, ParsedBatch& out) {
  // C and C++ are parsed with the macros the grammar cannot read masked; bodies and ambient
  // text still come from the file as it is.
  const std::string masked = lang == "go" ? std::string() : maskPreprocessorNoise(content);
  const std::string_view parsed = lang == "go" ? content : std::string_view(masked);
  std::unique_ptr<TSTree, TreeDeleter> tree(
      ts_parser_parse_string(parser, nullptr, parsed.data(), uint32_t(parsed.size())));
  if (!tree) {
    ts_parser_reset(parser);
    base::logWarn("Tree-sitter parsing failed, skipping file", {{"path", path}});
    return;
  }
  WalkResult walk = walkTree(content, parsed, lang, ts_tree_root_node(tree.get()), astDepthLimit());
  const bool debug = base::logEnabled(base::LogLevel::kDebug);
  if (debug) {
    base::logDebug("Entities discovered in file",
                   {{"path", path}, {"count", walk.entities.size()}});
  }
  for (records::EntityData& e : walk.entities) {
    e.Metadata.Filepath = path;
    const std::string_view body = content.substr(size_t(e.Metadata.StartByte),
                                                 size_t(e.Metadata.EndByte - e.Metadata.StartByte));
    e.Body = std::string(body);
    e.Metadata.LineCount = e.Metadata.EndLine - e.Metadata.StartLine + 1;
    e.BodyHash = base::sha256Hex(body);
    if (debug) {
      base::logDebug("Entity found", {{"path", path}, {"name", e.Name}, {"type", e.EntityType}});
    }
    out.entities.push_back(std::move(e));
  }
  if (!walk.ambient.empty()) {
    out.ambient[path] = std::move(walk.ambient);
  }
}

void parseOne(TSParser* parser, std::string_view lang, const std::string& path,
              std::string_view content, ParsedBatch& out) {
  if (content.empty()) {
    base::logWarn("Skipping empty file", {{"path", path}});
    return;
  }
  extract(parser, lang, path, content, out);
}

using BatchParser = std::unique_ptr<TSParser, ParserDeleter>;

// One tree-sitter parser serves a whole batch; each tree is released after its walk.
Result<BatchParser> batchParser(std::string_view lang) {
  const TSLanguage* grammar = grammarFor(lang);
  if (grammar == nullptr) return Error("unsupported language: " + std::string(lang));
  BatchParser parser(ts_parser_new());
  ts_parser_set_language(parser.get(), grammar);
  return parser;
}

void logParsing(const std::string& path) {
  if (base::logEnabled(base::LogLevel::kDebug)) base::logDebug("Parsing file", {{"path", path}});
}

} // namespace

int astDepthLimit() {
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
  auto parser = batchParser(lang);
  if (!parser.ok()) return parser.error();
  ParsedBatch out;
  const uint64_t limit = maxFileBytes();
  for (const std::string& path : paths) {
    logParsing(path);
    Result<SourceRead> read = readSource(path, limit);
    if (!read.ok()) {
      base::logError("Failed to read file", {{"path", path}, {"err", read.error()}});
      continue;
    }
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
    parseOne(parser->get(), lang, path, read->content, out);
  }
  return out;
}

Result<ParsedBatch> Parser::ParseContents(std::string_view lang,
                                          const std::vector<SourceText>& files) const {
  auto parser = batchParser(lang);
  if (!parser.ok()) return parser.error();
  ParsedBatch out;
  for (const SourceText& file : files) {
    logParsing(file.path);
    parseOne(parser->get(), lang, file.path, file.content, out);
  }
  return out;
}

} // namespace kestrum::analysis
