#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "analysis/languages/registry.h"
#include "analysis/lint.h"
#include "analysis/lint_cpp_cache.h"
#include "analysis/lint_cpp_output.h"
#include "analysis/lint_path.h"
#include "analysis/lint_process.h"
#include "base/log.h"
#include "base/path.h"
#include "base/system_error.h"

namespace kestrum::analysis {
namespace {

// A file of a language that cppcheck lints (C and C++).
bool isCFamily(const std::string& path) {
  const Language* language = languageOfPath(path);
  return language != nullptr && language->linter == Linter::kCppcheck;
}

// The listed C and C++ files below `root`, relative to it.
std::vector<std::string> filesBelow(const std::string& root,
                                    const std::vector<std::string>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    if (!isCFamily(f) || !base::isWithinPath(root, f)) continue;
    auto rel = base::relPath(root, f);
    if (rel.ok() && *rel != ".") out.push_back(*rel);
  }
  return out;
}

// A file list in a private temporary file, removed when this goes out of scope.
class FileList {
public:
  explicit FileList(const std::vector<std::string>& paths) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/kestrum-cppcheck-files-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return;
    ::close(fd);
    std::ofstream out(pattern, std::ios::trunc);
    for (const auto& p : paths)
      out << p << '\n';
    out.close();
    if (!out) {
      std::remove(pattern.c_str());
      return;
    }
    path_ = pattern;
  }
  ~FileList() {
    if (!path_.empty()) std::remove(path_.c_str());
  }
  FileList(const FileList&) = delete;
  FileList& operator=(const FileList&) = delete;
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

void addFindings(std::vector<records::LintIssue>& issues, std::vector<records::LintIssue> found) {
  issues.insert(issues.end(), std::make_move_iterator(found.begin()),
                std::make_move_iterator(found.end()));
}

// cppcheck writes its files into the build directory by fixed names, following links: a link
// or another user's directory planted at that name would have it overwrite files elsewhere.
// The directory is made without following a link, or must already be a directory of ours.
Status prepareBuildDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0755) == 0) return {};
  if (errno != EEXIST) return base::sysError("mkdir", dir, errno);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::sysError("lstat", dir, errno);
  if (S_ISLNK(st.st_mode)) return Error(dir + ": a symbolic link, not a directory");
  if (!S_ISDIR(st.st_mode)) return Error(dir + ": not a directory");
  if (st.st_uid != ::geteuid()) return Error(dir + ": owned by another user");
  return {};
}

// The root's own build directory below the shared one, or "" (none used) when that cannot be
// had.
std::string rootBuildDir(const std::string& buildDir, const std::string& root) {
  std::error_code absolute;
  const std::string dir = cppcheckRootDir(
      buildDir, std::filesystem::absolute(root, absolute).lexically_normal().string());
  Status usable = absolute ? Status(Error(absolute.message())) : prepareBuildDir(dir);
  if (usable.ok()) return dir;
  base::logWarn("cppcheck build directory not usable, analysing every file",
                {{"dir", dir}, {"err", usable.error()}});
  return "";
}

// Adds the findings of cppcheck over `root` to `report`, and what it went over when it ran.
void lintRoot(const std::string& root, const CppLintOptions& options, const std::string& workingDir,
              LintReport& report) {
  std::optional<FileList> list;
  std::vector<std::string> files;
  if (options.files) {
    files = filesBelow(root, *options.files);
    if (files.empty()) return;
    list.emplace(files);
    if (list->path().empty()) {
      base::logWarn("cppcheck file list could not be written, skipping C/C++ linting",
                    {{"root", root}});
      return;
    }
  }
  CppLintOptions run = options;
  run.buildDir = list && !options.buildDir.empty() ? rootBuildDir(options.buildDir, root) : "";
  std::optional<CppcheckCache> cache;
  if (!run.buildDir.empty()) cache.emplace(run.buildDir, root, files);
  const ChildRun child =
      runChild(cppcheckCommand(run, list ? list->path() : ""), root, lintLimits());
  if (!usableRun("cppcheck", root, child)) return;
  if (child.failed() && child.out.empty() && child.err.empty()) {
    base::logWarn("cppcheck failed to execute, skipping C/C++ linting", {{"root", root}});
    return;
  }
  if (cache) cache->commit();
  addFindings(report.issues, readCppcheckOutput(root, workingDir, child.err, child.out));
  if (!list) report.covered.push_back({"cppcheck", lintFilePath(root, ".", workingDir), true});
  for (const std::string& f : files)
    report.covered.push_back({"cppcheck", lintFilePath(root, f, workingDir)});
  return;
}

} // namespace

std::vector<std::string> cppcheckCommand(const CppLintOptions& options,
                                         const std::string& fileList) {
  std::vector<std::string> argv = {"cppcheck", "--template={file}:{line}:[{severity}]:{message}",
                                   "--enable=warning,style,performance,portability", "--quiet"};
  if (options.jobs > 1) argv.push_back("-j" + std::to_string(options.jobs));
  if (!options.buildDir.empty()) argv.push_back("--cppcheck-build-dir=" + options.buildDir);
  argv.push_back(fileList.empty() ? "." : "--file-list=" + fileList);
  return argv;
}

std::vector<records::LintIssue> runCppLinterWith(const std::vector<std::string>& roots,
                                                 const CppLintOptions& options) {
  return lintCppRoots(roots, options).issues;
}

LintReport lintCppRoots(const std::vector<std::string>& roots, const CppLintOptions& options) {
  const std::string workingDir = currentWorkingDir();
  CppLintOptions resolved = options;
  if (!resolved.buildDir.empty()) {
    Status usable = prepareBuildDir(resolved.buildDir);
    std::error_code absolute;
    // cppcheck runs in each root: a relative build directory would land in every root.
    if (usable.ok()) {
      resolved.buildDir = std::filesystem::absolute(resolved.buildDir, absolute).string();
      if (absolute) usable = Error(absolute.message());
    }
    if (!usable.ok()) {
      base::logWarn("cppcheck build directory not usable, analysing every file",
                    {{"dir", options.buildDir}, {"err", usable.error()}});
      resolved.buildDir.clear();
    }
  }
  LintReport report;
  for (const std::string& root : roots)
    lintRoot(root, resolved, workingDir, report);
  return report;
}

std::vector<records::LintIssue> runCppLinter(const std::vector<std::string>& roots) {
  return runCppLinterWith(roots, CppLintOptions{});
}

} // namespace kestrum::analysis
