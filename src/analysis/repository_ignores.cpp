#include "analysis/repository_ignores.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "base/path.h"
#include "base/strings.h"

namespace kestrum::analysis {
namespace {

std::string realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : "";
}

bool exists(const std::string& path, bool directory) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) == directory;
}

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return std::string(base::trimSpace(line));
}

// The directory that holds the repository's info/exclude: ".git" itself, or for a linked
// work tree (a ".git" file naming its git directory) the common directory it shares.
std::string commonGitDir(const std::string& workTree) {
  const std::string dotGit = base::joinPath({workTree, ".git"});
  if (exists(dotGit, true)) return dotGit;
  std::string named = firstLine(dotGit);
  if (named.rfind("gitdir:", 0) != 0) return "";
  named = std::string(base::trimSpace(std::string_view(named).substr(7)));
  if (named.empty()) return "";
  if (named.front() != '/') named = base::joinPath({workTree, named});
  const std::string common = firstLine(base::joinPath({named, "commondir"}));
  if (common.empty()) return named;
  return common.front() == '/' ? common : base::joinPath({named, common});
}

void addFile(const std::string& path, const std::string& prefix,
             std::vector<GitignorePattern>& out) {
  if (!exists(path, false)) return;
  GitignoreLoad load = LoadGitignore(path);
  for (GitignorePattern& p : load.patterns) {
    p.prefix = prefix;
    out.push_back(std::move(p));
  }
}

} // namespace

std::vector<GitignorePattern> LoadEnclosingIgnores(const std::string& top) {
  const std::string start = realPath(top);
  if (start.empty()) return {};
  // The directories from `top` upwards, until one that holds ".git".
  std::vector<std::string> chain{start};
  while (!exists(base::joinPath({chain.back(), ".git"}), true) &&
         !exists(base::joinPath({chain.back(), ".git"}), false)) {
    if (chain.back() == "/") return {};
    chain.push_back(base::dirPart(chain.back()));
  }
  const std::string& workTree = chain.back();
  // `top` below a directory of the chain, as a relative path ("" for `top` itself).
  auto below = [&](const std::string& dir) {
    return start == dir ? std::string() : start.substr(dir == "/" ? 1 : dir.size() + 1);
  };
  std::vector<GitignorePattern> patterns;
  if (const std::string gitDir = commonGitDir(workTree); !gitDir.empty())
    addFile(base::joinPath({gitDir, "info", "exclude"}), below(workTree), patterns);
  // Outer files first: a deeper file's lines take precedence. `top`'s own file is not one of
  // these; the scan reads it as before.
  for (size_t i = chain.size(); i-- > 1;)
    addFile(base::joinPath({chain[i], ".gitignore"}), below(chain[i]), patterns);
  return patterns;
}

} // namespace kestrum::analysis
