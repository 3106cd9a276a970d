/*
 * Works on path texts alone, built on cleanPath. The join and dirPart helpers clean through it,
 * relPath compares two cleaned paths element by element, and isWithinPath judges relPath's result
 * by whether it climbs out with "..".
 */
#include "base/path.h"

namespace kestrum::base {
namespace {

// The elements of a cleaned relative-or-absolute path, without its leading "/". The path "."
// and "" have none.
std::vector<std::string_view> elementsOf(std::string_view cleaned) {
  std::vector<std::string_view> out;
  if (cleaned == "." || cleaned.empty()) return out;
  // A cleaned path has no empty elements, so splitting after the leading slash gives "/" no
  // elements and "/a/b" two.
  size_t start = cleaned.front() == '/' ? 1 : 0;
  while (start < cleaned.size()) {
    size_t end = cleaned.find('/', start);
    if (end == std::string_view::npos) end = cleaned.size();
    out.push_back(cleaned.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

template <typename Range> std::string joinRange(const Range& elements) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  // joinPath({"a", "", "../b"}) joins to "a/../b" and cleans to "b".
  return any ? cleanPath(joined) : std::string();
}

} // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  // Number of leading ".." elements of a relative path: they cannot be cancelled.
  size_t fixedParents = 0;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view e = path.substr(i, end - i);
    i = end + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A ".." cancels the last kept name but never a fixed leading "..". So "../a/../.." keeps
      // "..", adds "a", pops "a", then adds a second "..", giving "../..". A rooted path drops a
      // ".." with nothing to cancel, so "/../a" gives "/a".
      if (kept.size() > fixedParents) {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(e);
        ++fixedParents;
      }
      continue;
    }
    kept.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out += '/';
    out += kept[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
  return joinRange(elements);
}

std::string joinPath(const std::vector<std::string>& elements) { return joinRange(elements); }

std::string dirPart(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so "/a" yields "/" rather than an empty text, which would clean to ".".
  return cleanPath(path.substr(0, slash + 1));
}

std::string basePart(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/')
    path.remove_suffix(1);
  if (path.empty()) return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string extPart(std::string_view path) {
  // Scans back and stops at the first "/": "x.tar.gz" gives ".gz", and "a.b/c" gives "".
  for (size_t i = path.size(); i > 0; --i) {
    if (path[i - 1] == '/') break;
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

bool isAbsPath(std::string_view path) { return !path.empty() && path.front() == '/'; }

Result<std::string> relPath(std::string_view base, std::string_view target) {
  const std::string b = cleanPath(base);
  const std::string t = cleanPath(target);
  if (b == t) return std::string(".");
  const Error cannot("Rel: can't make " + std::string(target) + " relative to " +
                     std::string(base));
  if (isAbsPath(b) != isAbsPath(t)) return cannot;
  const std::vector<std::string_view> be = elementsOf(b);
  // Unlike the base, a target of "." keeps its one element ".".
  const std::vector<std::string_view> te =
      t == "." ? std::vector<std::string_view>{"."} : elementsOf(t);
  size_t common = 0;
  while (common < be.size() && common < te.size() && be[common] == te[common])
    ++common;
  // Each base element past the common part turns into one ".." step, and a ".." there cannot be
  // undone. So base "../a" against target "b" fails.
  if (common < be.size() && be[common] == "..") return cannot;
  std::string out;
  // Base "a/b" and target "a/c/d" share one element, giving ".." and then "c/d": "../c/d".
  for (size_t k = common; k < be.size(); ++k)
    out += out.empty() ? ".." : "/..";
  for (size_t k = common; k < te.size(); ++k) {
    if (!out.empty()) out += '/';
    out += te[k];
  }
  return out;
}

bool isWithinPath(std::string_view dir, std::string_view path) {
  const Result<std::string> rel = relPath(dir, path);
  // A failed relPath, as when only one path is absolute, counts as outside.
  return rel.ok() && *rel != ".." && !rel->starts_with("../");
}

} // namespace kestrum::base
