/*
 * Turns stored source paths into paths relative to the project root, and cleans text byte by byte
 * for wiki-link labels and page bodies.
 */
#include "vault/vault_paths.h"

#include "base/path.h"

namespace kestrum::vault {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

} // namespace

std::string vaultRelativePath(std::string_view root, std::string_view path) {
  if (path.empty()) return "unknown";
  const std::string cleanRoot = base::cleanPath(root); // "" becomes "."
  const std::string absolute =
      base::isAbsPath(path) ? base::cleanPath(path) : base::joinPath({cleanRoot, path});
  if (auto rel = base::relPath(cleanRoot, absolute); rel.ok()) return *rel;
  // When relPath fails, the root is cut off as text together with one following "/".
  if (absolute.starts_with(cleanRoot)) {
    std::string_view rest = std::string_view(absolute).substr(cleanRoot.size());
    if (rest.starts_with('/')) rest.remove_prefix(1);
    return std::string(rest);
  }
  return std::string(path);
}

std::string unescapeName(std::string_view escaped) {
  std::string out;
  for (size_t i = 0; i < escaped.size(); ++i) {
    // Only a "%" followed by two hex digits of either case decodes, so "a%2fb" gives "a/b" and
    // "100%" stays as it is.
    if (escaped[i] == '%' && i + 2 < escaped.size() && hexValue(escaped[i + 1]) >= 0 &&
        hexValue(escaped[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(escaped[i + 1]) * 16 + hexValue(escaped[i + 2]));
      i += 2;
    } else {
      out += escaped[i];
    }
  }
  return out;
}

std::string linkLabel(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Bytes at or above 0x80 pass unchanged, so UTF-8 sequences survive; their continuation bytes
    // can never match these ASCII tests.
    if (c == '[')
      out += "\uFF3B";
    else if (c == ']')
      out += "\uFF3D";
    else if (c == '|')
      out += "\uFF5C";
    else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      out += ' ';
    else
      out += c;
  }
  return out;
}

std::string pageText(std::string_view text) {
  std::string out;
  // The output never grows, because bytes are only ever dropped.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // For example, a carriage return before a newline is dropped and the newline is kept.
    if ((byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7F) continue;
    // U+0080 to U+009F, encoded as C2 80 to C2 9F.
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

bool insideVault(std::string_view cleaned) {
  // "a/b" and "..x" pass, while "..", "../a" and "/a" do not.
  return cleaned != ".." && !cleaned.starts_with("../") && !base::isAbsPath(cleaned);
}

} // namespace kestrum::vault
