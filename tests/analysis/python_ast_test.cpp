// Python definitions against Python's own ast (python_defs.py): over the json, email and
// asyncio packages of the machine's python3, every function and class that is not local to a
// function, with its qualified name, first line and kind, and nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/parser.h"
#include "base/strings.h"
#include "support/process.h"

namespace kestrum::analysis {
namespace {

namespace fs = std::filesystem;

// Collects every regular `.py` file below `dir`, recursing into subpackages. Sorting removes any
// dependence on directory iteration order, so both sides get the same list in the same order. A
// package directory that does not exist makes the iterator's constructor throw, which fails the
// test.
std::vector<std::string> pythonFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().extension() == ".py") {
      out.push_back(entry.path().string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// All files go to a single python3 run, and each stdout line becomes one definition. A nonzero
// exit fails the test and shows stderr, but whatever lines were printed are still returned.
// Putting them in a set drops order and duplicates, so only content is compared.
std::set<std::string> astDefinitions(const std::vector<std::string>& files) {
  std::vector<std::string> argv = {"python3", std::string(KESTRUM_SOURCE_DIR) +
                                                  "/tests/analysis/python_defs.py"};
  argv.insert(argv.end(), files.begin(), files.end());
  const testing::ProcessResult r = testing::runProcess(argv);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  std::set<std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    out.insert(line);
  return out;
}

std::set<std::string> ourDefinitions(const std::vector<std::string>& files) {
  Result<ParsedBatch> batch = Parser().ParseFiles("python", files);
  EXPECT_TRUE(batch.ok());
  std::set<std::string> out;
  if (!batch.ok()) return out;
  for (const auto& e : batch->entities) {
    out.insert(e.Metadata.Filepath + "\t" + e.Name + "\t" + std::to_string(e.Metadata.StartLine) +
               "\t" + e.EntityType);
  }
  return out;
}

// Lines of `a` missing from `b`, at most a few.
std::string missing(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::string out;
  size_t shown = 0;
  for (const std::string& line : a) {
    // Thanks to `&&` short-circuiting, `shown` only counts lines that are actually missing. After
    // 20 of them the rest are dropped, which caps each direction of the report at 20 lines.
    if (b.count(line) == 0 && shown++ < 20) out += "  " + line + "\n";
  }
  return out;
}

TEST(PythonDefinitions, MatchPythonsAst) {
  const testing::ProcessResult where = testing::runProcess(
      {"python3", "-c", "import json,os;print(os.path.dirname(json.__file__))"});
  if (where.exitStatus != 0) GTEST_SKIP() << "python3 is not available: " << where.err;
  // The first python3 run prints the json package's directory, and its parent is the standard
  // library directory; trimSpace removes print's trailing newline. If python3 is absent the test
  // is skipped rather than failed.
  const std::string stdlib = fs::path(std::string(base::trimSpace(where.out))).parent_path();
  std::vector<std::string> files;
  for (const char* package : {"json", "email", "asyncio"}) {
    std::vector<std::string> found = pythonFiles(stdlib + "/" + package);
    files.insert(files.end(), found.begin(), found.end());
  }
  ASSERT_GT(files.size(), 50u);
  const std::set<std::string> truth = astDefinitions(files);
  // These floors keep an empty or truncated file list or script output from passing on a trivially
  // equal pair of sets.
  ASSERT_GT(truth.size(), 1000u);
  const std::set<std::string> ours = ourDefinitions(files);
  std::printf("%zu files: ast lists %zu definitions, kestrum %zu\n", files.size(), truth.size(),
              ours.size());
  EXPECT_TRUE(ours == truth) << "only in ast:\n"
                             << missing(truth, ours) << "only in kestrum:\n"
                             << missing(ours, truth);
}

} // namespace
} // namespace kestrum::analysis
