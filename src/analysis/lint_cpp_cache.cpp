#include "analysis/lint_cpp_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <numeric>
#include <utility>

#include "base/log.h"
#include "base/path.h"
#include "base/sha256.h"

namespace kestrum::analysis {
namespace {

// Beside cppcheck's files: "hash<TAB>entry<TAB>path" per line.
constexpr const char* kRecordName = "kestrum-entries.txt";

// The file name without its directory and last extension, as cppcheck names entries.
std::string stemOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: "src/a.b.c" gives "a.b" and "d.x/a" gives
  // "a".
  if (dot == std::string::npos || dot < start) return path.substr(start);
  return path.substr(start, dot - start);
}

// The hash of the file's bytes, or "" when it cannot be read or is no regular file: opened
// without waiting, so a FIFO in the tree does not hold the run up.
std::string hashOfFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st {};
  std::string bytes;
  // A file that is not regular leaves whole false, so the loop is skipped and "" is returned.
  bool whole = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buf[64 * 1024];
  while (whole) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read of zero is the end of the file, which keeps the hash; an error discards it.
    if (n <= 0) {
      whole = n == 0;
      break;
    }
    bytes.append(buf, size_t(n));
  }
  ::close(fd);
  return whole ? base::sha256Hex(bytes) : "";
}

// The record is split on tabs and newlines, so a field holding one of them could not be read back;
// commit leaves such entries out.
bool recordable(const std::string& text) {
  return text.find_first_of("\t\n\r") == std::string::npos;
}

// The (entry, path) pairs of cppcheck's files.txt ("a.a1:<cfg>:a.c" per line).
std::vector<std::pair<std::string, std::string>> readFilesTxt(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  std::ifstream in(base::joinPath({dir, "files.txt"}));
  std::string line;
  while (std::getline(in, line)) {
    // The entry is the text before the first colon and the path the text after the second, so a
    // path may itself hold colons: "a.a1:cfg:src/a.c" gives ("a.a1", "src/a.c").
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    out.emplace_back(line.substr(0, first), line.substr(second + 1));
  }
  return out;
}

void writeRecord(const std::string& dir, const CppcheckCache::Record& record) {
  const std::string path = base::joinPath({dir, kRecordName});
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    for (const auto& [name, made] : record)
      out << made.hash << '\t' << name << '\t' << made.path << '\n';
    out.close();
    if (!out) {
      std::remove(tmp.c_str());
      // On failure the old record goes too, so no stale entry stays vouched for.
      std::remove(path.c_str());
      return;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    std::remove(path.c_str());
  }
}

} // namespace

std::vector<std::string> cppcheckEntryNames(const std::vector<std::string>& files) {
  // cppcheck numbers the files in the byte order of their paths, not in the listed order.
  std::vector<size_t> order(files.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Equal paths keep their listed order. With {"b/x.c", "a/x.c", "y.cpp"}, a/x.c becomes x.a1,
  // b/x.c x.a2 and y.cpp y.a1, stored by listed position.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return files[a] < files[b]; });
  std::map<std::string, int> seen;
  std::vector<std::string> names(files.size());
  for (size_t i : order) {
    const std::string stem = stemOf(files[i]);
    names[i] = stem + ".a" + std::to_string(++seen[stem]);
  }
  return names;
}

CppcheckCache::Record CppcheckCache::readRecord(const std::string& dir) {
  Record record;
  std::ifstream in(base::joinPath({dir, kRecordName}));
  std::string line;
  while (std::getline(in, line)) {
    const size_t first = line.find('\t');
    const size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
    // Each line is hash, entry, path; a later line for the same entry overwrites an earlier one.
    if (second == std::string::npos) continue;
    record[line.substr(first + 1, second - first - 1)] =
        Made{line.substr(second + 1), line.substr(0, first)};
  }
  return record;
}

CppcheckCache::CppcheckCache(std::string dir, const std::string& root,
                             const std::vector<std::string>& files)
    : dir_(std::move(dir)), files_(files), names_(cppcheckEntryNames(files)) {
  // A missing record reads as empty, so every entry is treated as stale.
  kept_ = readRecord(dir_);
  hashes_.reserve(files_.size());
  for (size_t i = 0; i < files_.size(); ++i) {
    hashes_.push_back(hashOfFile(base::joinPath({root, files_[i]})));
    const std::string& name = names_[i];
    auto it = kept_.find(name);
    // An entry is kept only when the file could be hashed and both its path and hash match; an
    // unreadable file is never trusted.
    if (it != kept_.end() && !hashes_[i].empty() && it->second == Made{files_[i], hashes_[i]})
      continue;
    if (it != kept_.end()) kept_.erase(it);
    std::remove(base::joinPath({dir_, name}).c_str());
  }
  // Written before the run: an entry the run rewrites is no longer vouched for should the
  // run not finish.
  writeRecord(dir_, kept_);
}

void CppcheckCache::commit() const {
  std::vector<std::pair<std::string, std::string>> expected;
  for (size_t i = 0; i < files_.size(); ++i)
    expected.emplace_back(names_[i], files_[i]);
  std::vector<std::pair<std::string, std::string>> written = readFilesTxt(dir_);
  std::sort(expected.begin(), expected.end());
  std::sort(written.begin(), written.end());
  // Both lists are sorted first, so the order of files.txt does not matter.
  if (written != expected) {
    base::logWarn("cppcheck named its build directory entries unexpectedly; they will not be "
                  "reused",
                  {{"dir", dir_}});
    writeRecord(dir_, {});
    return;
  }
  // Entries of files not listed in this run are carried over unchanged.
  Record record = kept_;
  for (size_t i = 0; i < files_.size(); ++i) {
    if (hashes_[i].empty() || !recordable(files_[i]) || !recordable(names_[i])) {
      record.erase(names_[i]);
      continue;
    }
    record[names_[i]] = Made{files_[i], hashes_[i]};
  }
  writeRecord(dir_, record);
}

std::string cppcheckRootDir(const std::string& buildDir, const std::string& root) {
  // The first 16 hex digits of the SHA-256 of the root path as given.
  return base::joinPath({buildDir, base::sha256Hex(root).substr(0, 16)});
}

} // namespace kestrum::analysis
