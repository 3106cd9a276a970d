#include "analysis/parser.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "analysis/entity_walk.h"
#include "analysis/macro_mask.h"
#include "analysis/syntax_kinds.h"
#include "base/log.h"
#include "base/system_error.h"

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

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(size_t(length) * 2, '0');
  for (unsigned int i = 0; i < length; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return out;
}

struct FileCloser {
  void operator()(const int* fd) const { ::close(*fd); }
};

// The whole file; `tooLarge` is set instead of reading a file tree-sitter cannot take
// (its input length is 32 bits).
Result<std::string> readWholeFile(const std::string& path, bool& tooLarge) {
  tooLarge = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Error("open " + path + ": " + base::errnoText(errno));
  }
  std::unique_ptr<const int, FileCloser> closer(&fd);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      uint64_t(st.st_size) > std::numeric_limits<uint32_t>::max()) {
    tooLarge = true;
    return std::string();
  }
  std::string content;
  if (S_ISREG(st.st_mode)) {
    content.reserve(size_t(st.st_size));
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) {
      break;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Error("read " + path + ": " + base::errnoText(errno));
    }
    content.append(buf, size_t(n));
    if (content.size() > std::numeric_limits<uint32_t>::max()) {
      tooLarge = true;
      return std::string();
    }
  }
  return content;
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
    e.BodyHash = sha256Hex(body);
    if (debug) {
      base::logDebug("Entity found", {{"path", path}, {"name", e.Name}, {"type", e.EntityType}});
    }
    out.entities.push_back(std::move(e));
  }
  if (!walk.ambient.empty()) {
    out.ambient[path] = std::move(walk.ambient);
  }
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
  const TSLanguage* grammar = grammarFor(lang);
  if (grammar == nullptr) {
    return Error("unsupported language: " + std::string(lang));
  }
  ParsedBatch out;
  // One tree-sitter parser serves the whole batch; each tree is released after its walk.
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  ts_parser_set_language(parser.get(), grammar);
  for (const std::string& path : paths) {
    if (base::logEnabled(base::LogLevel::kDebug)) {
      base::logDebug("Parsing file", {{"path", path}});
    }
    bool tooLarge = false;
    Result<std::string> content = readWholeFile(path, tooLarge);
    if (!content.ok()) {
      base::logError("Failed to read file", {{"path", path}, {"err", content.error()}});
      continue;
    }
    if (tooLarge) {
      base::logWarn("Tree-sitter parsing failed, skipping file", {{"path", path}});
      continue;
    }
    if (content->empty()) {
      base::logWarn("Skipping empty file", {{"path", path}});
      continue;
    }
    extract(parser.get(), lang, path, *content, out);
  }
  return out;
}

} // namespace kestrum::analysis
