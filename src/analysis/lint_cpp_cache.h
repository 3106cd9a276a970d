// cppcheck's build directory, kept trustworthy across runs.
//
// cppcheck keeps there, per listed file, an entry holding the file's findings and a hash of
// its preprocessed tokens; when the hash still matches, the file is not analysed again and
// the stored findings are reported. That hash leaves out comments and where each token
// stands, so an edit that only moves code (lines added above it, a comment changed) would
// have the old findings reported at their old lines. Entries are named after the file
// ("a.c" -> "a.a1", a second listed "a.*" -> "a.a2"), so a file added to or dropped from the
// list can also hand one file's entry to another.
//
// So beside cppcheck's own files a record says which file, with which bytes, each entry was
// made from; before a run every entry cppcheck is about to read is removed unless the record
// says it was made from that very file with its current bytes.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kestrum::analysis {

// The entry names cppcheck gives the listed files, in order: the file name without its last
// extension, ".a" and how many listed files of that name came so far ("src/a.c" -> "a.a1").
std::vector<std::string> cppcheckEntryNames(const std::vector<std::string>& files);

// One root's build directory for one cppcheck run over `files` (relative to `root`).
class CppcheckCache {
public:
  // Removes from `dir` each entry of the listed files that is not known to be made from the
  // file's current bytes, and keeps a record of the entries that stay.
  CppcheckCache(std::string dir, const std::string& root, const std::vector<std::string>& files);

  // After a run whose findings were read: records the entries the run left, so that the
  // next run keeps those of unchanged files. When the names cppcheck wrote (files.txt) are
  // not the ones expected, nothing is recorded and the next run analyses every file again.
  void commit() const;

  // What the directory's record holds: entry name -> the file and its bytes' hash.
  struct Made {
    std::string path;
    std::string hash;
    friend bool operator==(const Made&, const Made&) = default;
  };
  using Record = std::map<std::string, Made>;
  static Record readRecord(const std::string& dir);

private:
  std::string dir_;
  std::vector<std::string> files_;
  std::vector<std::string> names_;
  std::vector<std::string> hashes_; // "" for a file that could not be read
  Record kept_;
};

// The build directory of `root` below the shared one: roots list files by paths relative to
// themselves, and cppcheck rewrites its file list per run.
std::string cppcheckRootDir(const std::string& buildDir, const std::string& root);

} // namespace kestrum::analysis
