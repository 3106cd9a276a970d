#include "vault/vault_paths.h"

#include "base/path.h"

namespace kestrum::vault {
namespace {

constexpr std::string_view kHex = "0123456789ABCDEF";

void appendEscaped(std::string& out, std::string_view text, std::string_view special) {
  for (char c : text) {
    if (special.find(c) == std::string_view::npos) {
      out += c;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
}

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
  if (absolute.starts_with(cleanRoot)) {
    std::string_view rest = std::string_view(absolute).substr(cleanRoot.size());
    if (rest.starts_with('/')) rest.remove_prefix(1);
    return std::string(rest);
  }
  return std::string(path);
}

std::string escapeName(std::string_view name) {
  if (name == ".") return "%2E";
  if (name == "..") return "%2E%2E";
  std::string out;
  appendEscaped(out, name, "/[]|#^%");
  return out;
}

std::string unescapeName(std::string_view escaped) {
  std::string out;
  for (size_t i = 0; i < escaped.size(); ++i) {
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

std::string escapePathElements(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    const std::string_view element = path.substr(start, slash - start);
    if (element == "." || element == "..") {
      out += element;
    } else {
      appendEscaped(out, element, "[]|#^%");
    }
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::string linkLabel(std::string_view text) {
  if (text.find_first_of("[]|") == std::string_view::npos) return std::string(text);
  return escapeName(text);
}

bool insideVault(std::string_view cleaned) {
  return cleaned != ".." && !cleaned.starts_with("../") && !base::isAbsPath(cleaned);
}

std::string VaultLayout::escapedRel(std::string_view path) const {
  return escapePathElements(vaultRelativePath(root_, path));
}

std::string VaultLayout::entityDir(std::string_view filepath) const {
  return base::cleanPath("Entities/" + escapedRel(filepath));
}

std::string VaultLayout::entityPage(const store::EntityData& entity) const {
  return base::joinPath({entityDir(entity.Metadata.Filepath), escapeName(entity.Name) + ".md"});
}

std::string VaultLayout::filePage(std::string_view filepath) const {
  return base::cleanPath("Files/" + escapedRel(filepath) + ".md");
}

std::string VaultLayout::folderPage(std::string_view folder) const {
  return base::cleanPath("Folders/" + escapedRel(folder) + ".md");
}

} // namespace kestrum::vault
