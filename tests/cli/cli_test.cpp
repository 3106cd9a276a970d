// Drives the built kestrum binary as a user would: help, version, usage errors, exit
// statuses and an analysis-only run on a small tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "support/go_interop.h"
#include "support/http_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrum {
namespace {

using testing::ProcessOptions;
using testing::ProcessResult;
using testing::ScopedTempDir;

// Fixture tree for the analysis runs; its path shows up in the log lines and in the store, so the
// tests match against it.
const std::string kSample = std::string(KESTRUM_SOURCE_DIR) + "/tests/fixtures/pipeline/sample";

// Runs the built binary with args in cwd. The two variables are removed so the caller's
// environment cannot supply an API key or a model name.
ProcessResult kestrum(const std::vector<std::string>& args, const std::string& cwd,
                      ProcessOptions options = {}) {
  std::vector<std::string> argv{testing::kestrumBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The working directory matters because the default store path, outputs/kestrum.bin, and other
  // relative paths resolve against it.
  options.workingDir = cwd;
  options.unsetEnv.push_back("OPENAI_API_KEY");
  options.unsetEnv.push_back("KESTRUM_MODEL_NAME");
  return testing::runProcess(argv, options);
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The exact expected help output; the Help test compares it byte for byte and also checks its
// column layout.
const char* const kHelp =
    "kestrum - AI-powered software documentation tool\n"
    "\n"
    "Usage:\n"
    "  kestrum [flags]\n"
    "  kestrum regen -id N [flags]   Regenerate one entity in an existing store\n"
    "\n"
    "Commands:\n"
    "  regen                         Regenerate an entity; requires -id (store entity ID)\n"
    "                                and the same -url/-api-key/-model backend as the run\n"
    "                                that produced the store\n"
    "  version                       Print version information (same as -v/--version)\n"
    "\n"
    "Flags:\n"
    "  --root, -r string            Comma-separated directories to scan (default \".\")\n"
    "  --exclude, -x string         Comma-separated directories to exclude\n"
    "  --exclude-gitignore, -xg     Also exclude paths listed in .gitignore\n"
    "  --database, -db string        Path to the binary store file (default "
    "\"outputs/kestrum.bin\")\n"
    "  --url, -u string              OpenAI /v1/ Compatible API base URL (required for LLM runs;\n"
    "                                omit only with --analysis-only, --export, or --dry-run)\n"
    "  --api-key, -k string          OpenAI /v1/ Compatible API key (or OPENAI_API_KEY env)\n"
    "  --model, -m string            Model name\n"
    "  --parallel, -p int            Parallel LLM requests (-1 = auto-detect, llama.cpp only)\n"
    "  --workers, -w int             Parallel discovery workers (default half of CPU count)\n"
    "  --export, -e string           Export existing store to Obsidian ZIP\n"
    "  --analysis-only, -ao          Run structural analysis without LLM calls\n"
    "  --log-level, -l string        Logging level: none, debug, info, warn, error\n"
    "  --dry-run, -dr                Validate prompts without calling LLM\n"
    "  --start-phase, -sp int        Start pipeline from phase N (0 = all)\n"
    "  --timeout, -to int            LLM request timeout in seconds (default 600)\n"
    "  --version, -v                 Print version information\n"
    "  --help, -h                    Show this help message\n";

TEST(Help, TheHelpTextByteForByteWithItsTwoDescriptionColumns) {
  ScopedTempDir dir;
  // All four spellings, including the single-dash long form and an explicit true value, must print
  // the same text with status 0.
  for (const char* flag : {"-h", "--help", "-help", "-h=true"}) {
    ProcessResult r = kestrum({flag}, dir.path());
    EXPECT_EQ(r.exitStatus, 0) << flag;
    EXPECT_EQ(r.out, kHelp) << flag;
  }
  // The layout rule the text must keep: lines 14-16 describe from position 31 (counting from 0),
  // the other indented lines from position 32.
  std::istringstream lines(kHelp);
  std::string line;
  for (int n = 1; std::getline(lines, line); ++n) {
    const bool described = n == 5 || (n >= 8 && n <= 11) || n >= 14;
    if (!described) continue;
    const size_t column = (n >= 14 && n <= 16) ? 31 : 32;
    // The description column holds a non-space and the column before it a space, so a description
    // that starts one column early or late fails.
    EXPECT_NE(line[column], ' ') << n;
    EXPECT_EQ(line[column - 1], ' ') << n;
  }
}

TEST(Version, TheVersionLineWinsOverEverythingAfterIt) {
  ScopedTempDir dir;
  // Once version is asked for, later arguments, even an unknown flag or -h, are ignored.
  const std::vector<std::vector<std::string>> cases = {
      {"version"}, {"version", "--no-such-flag"}, {"-v"}, {"--version"}, {"-v", "-h"}};
  for (const auto& args : cases) {
    ProcessResult r = kestrum(args, dir.path());
    EXPECT_EQ(r.exitStatus, 0) << args[0];
    EXPECT_EQ(r.out, "kestrum (v1.1)\n") << args[0];
  }
}

TEST(Errors, UsageErrorsAndTheirStatuses) {
  ScopedTempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errStart;
  };
  // Flag and usage errors exit with 2 and a bad log level with 1. Only the start of stderr is
  // compared because the usage text may follow.
  const Case cases[] = {
      {{},
       2,
       "error: -u, --url is required (OpenAI /v1/ compatible endpoint); omit it only with "
       "--analysis-only, --export, or --dry-run\nUsage of "},
      {{"--no-such-flag"}, 2, "flag provided but not defined: -no-such-flag\n"},
      {{"-p", "many"}, 2, "invalid value \"many\" for flag -p: parse error\n"},
      {{"-h", "-l", "LOUD"},
       1,
       "Invalid log level: LOUD (valid: none, debug, info, warn, error)\n"},
      {{"-ao", "-l", "Info"},
       1,
       "Invalid log level: Info (valid: none, debug, info, warn, error)\n"},
      // 0 is no time limit; below that nothing is meant.
      {{"-ao", "-to", "-1"},
       2,
       "error: -to, --timeout must be 0 (no limit) or a number of seconds, not -1\n"},
      {{"-u", "http://127.0.0.1:9/v1", "--timeout", "-600"},
       2,
       "error: -to, --timeout must be 0 (no limit) or a number of seconds, not -600\n"},
  };
  for (const auto& c : cases) {
    ProcessResult r = kestrum(c.args, dir.path());
    EXPECT_EQ(r.exitStatus, c.status) << r.err;
    EXPECT_EQ(r.err.substr(0, c.errStart.size()), c.errStart) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // No case may create the default outputs directory: each error is found before the store is
  // touched.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "outputs"));
}

TEST(Errors, ExportNeedsAnExistingStoreNamedAsUsed) {
  ScopedTempDir dir;
  ProcessResult r = kestrum({"-e", "vault.zip"}, dir.path());
  // Without -db the export looks for the default store path and fails with 1 when nothing is
  // there.
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_TRUE(has(r.err, "error: store \"outputs/kestrum.bin\" not found; run kestrum first or "
                         "pass -db to point at the store\n"))
      << r.err;
  // A store path containing quotes is echoed with the quotes backslash-escaped.
  r = kestrum({"-e", "vault.zip", "-db", "my \"store\".bin"}, dir.path());
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_TRUE(has(r.err, "error: store \"my \\\"store\\\".bin\" not found;")) << r.err;
  // A failed export prints no wall-time line.
  EXPECT_FALSE(has(r.out, "Total Process Wall Time"));
}

TEST(Errors, AStorePathInAMissingDirectoryIsInvalid) {
  ScopedTempDir dir;
  ProcessResult r = kestrum({"-ao", "-db", "nowhere/s.bin"}, dir.path());
  EXPECT_EQ(r.exitStatus, 1);
  // A store path whose directory does not exist is rejected as an invalid path with status 1.
  EXPECT_TRUE(has(r.err, "level=ERROR msg=\"Invalid store path\" error=")) << r.err;
}

// An empty store path is a usage error in every mode, found before anything is made: no lock
// file, no linter cache, no archive in the working directory.
TEST(Errors, AnEmptyStorePathIsAUsageErrorAndNothingIsMade) {
  // Three modes, plus the --database= form with an empty value.
  const std::vector<std::string> cases[] = {
      {"-ao", "-r", kSample, "-db", ""},
      {"-e", "vault.zip", "-db", ""},
      {"--database=", "-dr", "-r", kSample},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    ScopedTempDir dir;
    ProcessResult r = kestrum(args, dir.path());
    EXPECT_EQ(r.exitStatus, 2) << r.err;
    EXPECT_TRUE(has(r.err, "error: -db, --database must not be empty\nUsage of ")) << r.err;
    // If files were made, the message names the first entry found.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()))
        << std::filesystem::directory_iterator(dir.path())->path();
  }
}

TEST(Errors, AFailingModeEndsWithStatusOneAndNoWallTime) {
  ScopedTempDir dir;
  // An empty directory has no store entities, so resuming the dry run at phase 2 fails with status
  // 1.
  ProcessResult r = kestrum({"-dr", "-sp", "2", "-p", "1"}, dir.path());
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_TRUE(has(r.err, "msg=\"Documentation failed\" error=\"no entities found in store, "
                         "cannot resume from Phase 2 (run with -sp 0 or -sp 1)\""))
      << r.err;
  EXPECT_FALSE(has(r.out, "Total Process Wall Time"));
}

TEST(AnalysisOnly, StoresTheEntitiesOfAllThreeLanguagesUnderOutputs) {
  ScopedTempDir dir;
  ProcessResult r = kestrum({"-ao", "-r", kSample}, dir.path());
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  // Without -db the run announces the default store path it uses.
  EXPECT_TRUE(has(r.err, "msg=\"Using default store path\" path=outputs/kestrum.bin"));
  // An analysis asks no model, so it says nothing about parallel requests.
  EXPECT_FALSE(has(r.err, "Parallelism")) << r.err;
  EXPECT_TRUE(has(r.err, "msg=\"Starting analysis (LLM disabled)\" roots=[" + kSample + "]"));
  EXPECT_TRUE(has(r.err, "msg=\"Analysis complete\""));
  // The timing report goes to stdout and the log to stderr; the header row is matched with its
  // trailing padding.
  EXPECT_TRUE(has(r.out, "\nExecution Timing Report\nStage                     Duration       \n"));
  for (const char* stage :
       {"\nDiscovery ", "\nLinting ", "\nDependency Resolution ", "\nStore Save "}) {
    EXPECT_TRUE(has(r.out, stage)) << stage;
  }
  EXPECT_TRUE(has(r.out, "\n\nTotal Process Wall Time: ")) << r.out;
  const std::string store = dir.file("outputs/kestrum.bin");
  ASSERT_TRUE(std::filesystem::exists(store));

  // Read back by Go's encoding/gob.
  KESTRUM_GO_PROGRAM_OR_SKIP(peer, "store_peer");
  // The peer prints the decoded store as key=value lines, each string value written as s followed
  // by its bytes in hex, which the hex lambda reproduces.
  ProcessResult dump = testing::runProcess({peer, "dump", store});
  ASSERT_EQ(dump.exitStatus, 0) << dump.err;
  auto hex = [](const std::string& s) {
    std::string out = "s";
    for (unsigned char c : s)
      out += fmt::format("{:02x}", c);
    return out;
  };
  for (const char* name : {"Cache.Get", "normalize", "Cache", "twice", "sum_twice", "geo::Shape",
                           "geo::Shape::area"}) {
    EXPECT_TRUE(has(dump.out, ".Name=" + hex(name) + "\n")) << name;
  }
  EXPECT_TRUE(has(dump.out, ".Metadata.Filepath=" + hex(kSample + "/pkg/cache.go") + "\n"));
  EXPECT_TRUE(has(dump.out, "ProjectRoot=" + hex(kSample) + "\n"));
  // Map keys appear inside brackets without the s prefix, hence substr(1).
  EXPECT_TRUE(
      has(dump.out, "FileSummaries[" + hex(kSample + "/tools.py").substr(1) + "].Coverage"));
}

TEST(AnalysisOnly, AnExplicitStorePathIsUsedUnchanged) {
  ScopedTempDir dir;
  ProcessResult r =
      kestrum({"-ao", "-r", kSample, "--database=kestrum.bin", "-l", "warn"}, dir.path());
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "kestrum.bin"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "outputs"));
  // With -l warn, no INFO line may appear.
  EXPECT_FALSE(has(r.err, "level=INFO"));
}

TEST(AnalysisOnly, LevelNoneSilencesTheLogButNotTheReport) {
  ScopedTempDir dir;
  ProcessResult r =
      kestrum({"-ao", "-r", kSample, "-l", "none", "-p", "0", "-w", "-2"}, dir.path());
  ASSERT_EQ(r.exitStatus, 0);
  // Level none leaves stderr empty, even the warnings about parallel and workers below one that
  // the next test expects.
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(has(r.out, "Execution Timing Report"));
  EXPECT_TRUE(has(r.out, "Total Process Wall Time: "));
}

TEST(AnalysisOnly, ParallelAndWorkersBelowOneFallBackToOneWithAWarning) {
  ScopedTempDir dir;
  ProcessResult r = kestrum({"-ao", "-r", kSample, "-p", "0", "-w", "-2"}, dir.path());
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(has(r.err, "option=parallel value=0")) << r.err;
  EXPECT_TRUE(has(r.err, "option=workers value=-2")) << r.err;
  // Workers fall back to one and discovery still finds all nine entities of the fixture.
  EXPECT_TRUE(has(r.err, "msg=\"Discovery completed\" entities_found=9")) << r.err;
}

// A root that is a file or missing is a mistake to report, not a tree with nothing in it:
// documenting "nothing" would replace the stored project.
TEST(AnalysisOnly, ARootThatIsAFileOrMissingIsAnError) {
  ScopedTempDir dir;
  const std::string file = dir.write("main.c", "int main(void) { return 0; }\n");
  // The file is the first root, so only it is reported; the second run reports the missing root.
  // Neither run creates s.bin.
  ProcessResult r = kestrum({"-ao", "-r", file + ",missing", "-db", "s.bin"}, dir.path());
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(r.err, "error: root \"" + file + "\" is not a directory\n");
  r = kestrum({"-ao", "-r", kSample + ",missing", "-db", "s.bin"}, dir.path());
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(r.err, "error: root \"missing\" does not exist\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("s.bin")));
}

TEST(AnalysisOnly, TheProfileIsWrittenToCpuProf) {
  ScopedTempDir dir;
  ProcessResult r = kestrum({"-ao", "-r", kSample, "--profile"}, dir.path());
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "cpu.prof"));
  // A directory in the way of the profile file.
  ScopedTempDir blocked;
  // A directory named cpu.prof makes creating the profile fail, which ends the run with status 1
  // and a message logged at INFO level.
  std::filesystem::create_directory(blocked.path() / "cpu.prof");
  r = kestrum({"-ao", "-r", kSample, "--profile"}, blocked.path());
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_TRUE(has(r.err, "level=INFO msg=\"could not create CPU profile: ")) << r.err;
}

// A documentation run resumed past the last phase needs a store with entities and no model.
class SlotProbeRun : public ::testing::Test {
protected:
  void SetUp() override {
    // An analysis run fills s.bin so that each resumed run finds entities.
    ProcessResult r = kestrum({"-ao", "-r", kSample, "-db", "s.bin"}, dir.path());
    ASSERT_EQ(r.exitStatus, 0) << r.err;
  }
  ProcessResult resume(const std::vector<std::string>& extra) {
    // The dry run resumed at phase 6 asks no model, so the slot probe is the only request the
    // server sees; -to 5 bounds the wait.
    std::vector<std::string> args{"-dr", "-sp", "6", "-db", "s.bin", "-to", "5"};
    args.insert(args.end(), extra.begin(), extra.end());
    return kestrum(args, dir.path());
  }
  ScopedTempDir dir;
};

TEST_F(SlotProbeRun, TheServerSlotCountBecomesTheParallelValue) {
  // The number of array elements, not their ids, becomes the parallel value.
  testing::HttpServer server(testing::HttpServer::always(R"([{"id":0},{"id":1},{"id":2}])"));
  const std::string url = server.url("/v1/");
  ProcessResult r = resume({"-u", url});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(has(r.err, "msg=\"Auto-detected LLM slots\" url=" + url + " slots=3")) << r.err;
  // The probe goes to /slots at the server root, even though the base URL ends in /v1/.
  EXPECT_EQ(server.requests().at(0).rfind("GET /slots ", 0), 0u);
}

TEST_F(SlotProbeRun, AFailedProbeFallsBackToOneWithTheWarning) {
  // An empty slot list counts as a failed probe, so parallel falls back to one.
  testing::HttpServer server(testing::HttpServer::always("[]"));
  ProcessResult r = resume({"-u", server.url()});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(has(r.err, "level=WARN msg=\"Failed to detect LLM slots (only supported by "
                         "llama-server/llama.cpp). Defaulting to serial mode. Use -p N to set "
                         "manually.\" url=" +
                             server.url()))
      << r.err;
}

// An explicit parallel value is kept; the probe compares it with the slots the server reports
// and warns once when it is above them.
TEST_F(SlotProbeRun, AnExplicitParallelValueIsKeptAndComparedWithTheSlots) {
  testing::HttpServer two(testing::HttpServer::always("[{},{}]"));
  ProcessResult r = resume({"-u", two.url(), "-p", "4"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  // An explicit -p still triggers exactly one probe, used only for the comparison.
  EXPECT_EQ(two.requests().size(), 1u);
  const std::string warning = "level=WARN msg=\"More parallel requests than the LLM server has "
                              "slots; the extra requests wait in its queue\" url=" +
                              two.url() + " parallel=4 slots=2";
  EXPECT_TRUE(has(r.err, warning)) << r.err;
  // The first and last occurrences coincide, so the warning is logged once.
  EXPECT_EQ(r.err.find("More parallel requests"), r.err.rfind("More parallel requests"));
  // Neither the auto-detect message nor the failure warning appears when -p is given.
  EXPECT_FALSE(has(r.err, "LLM slots"));
  EXPECT_FALSE(has(r.err, "auto-detect skipped"));

  // With as many slots as parallel requests there is no warning.
  testing::HttpServer four(testing::HttpServer::always("[{},{},{},{}]"));
  r = resume({"-u", four.url(), "-p", "4"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_FALSE(has(r.err, "More parallel requests")) << r.err;
  EXPECT_FALSE(has(r.err, "LLM slots"));
}

TEST_F(SlotProbeRun, AServerThatNeverAnswersCostsOnlyTheTimeout) {
  testing::HttpServer server(testing::HttpServer::silent());
  // -to 1 bounds the probe against a server that accepts the connection but never answers; the run
  // still succeeds after the fallback warning.
  ProcessResult r = resume({"-u", server.url(), "-to", "1"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(has(r.err, "Failed to detect LLM slots")) << r.err;
}

} // namespace
} // namespace kestrum

namespace kestrum {
namespace {

TEST(Export, AStoredProjectBecomesAZipAndTheTemporaryVaultIsRemoved) {
  ScopedTempDir dir;
  // An analysis run first fills s.bin, which the export then reads.
  ProcessResult r = kestrum({"-ao", "-r", kSample, "-db", "s.bin"}, dir.path());
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  r = kestrum({"-e", "vault.zip", "-db", "s.bin"}, dir.path());
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(has(r.err, "msg=\"Exporting to Obsidian ZIP\" path=vault.zip"));
  EXPECT_TRUE(has(r.err, "msg=\"Obsidian ZIP export complete\" path=vault.zip"));
  // An export asks no model: no probe and nothing said about parallel requests.
  EXPECT_FALSE(has(r.err, "LLM slots"));
  EXPECT_FALSE(has(r.err, "Parallelism")) << r.err;
  EXPECT_TRUE(std::filesystem::file_size(dir.path() / "vault.zip") > 0);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "obsidian_vault_export_tmp"));
  // An export prints the wall time but no timing report.
  EXPECT_FALSE(has(r.out, "Execution Timing Report"));
  EXPECT_TRUE(has(r.out, "\nTotal Process Wall Time: "));
}

TEST(Export, AnUnreadableStoreFailsTheExportAndIsLeftInPlace) {
  ScopedTempDir dir;
  dir.write("s.bin", "garbage");
  ProcessResult r = kestrum({"-e", "vault.zip", "-db", "s.bin"}, dir.path());
  // A store that cannot be decoded fails the export with status 1 and produces no archive.
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_TRUE(
      has(r.err, "level=ERROR msg=\"Obsidian export failed\" error=\"failed to decode store: "))
      << r.err;
  EXPECT_FALSE(has(r.out, "Total Process Wall Time"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "vault.zip"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "obsidian_vault_export_tmp"));
  // The unreadable store is left byte for byte as it was and is not renamed with an .unreadable
  // suffix.
  EXPECT_EQ(testing::readFile(dir.path() / "s.bin"), "garbage");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "s.bin.unreadable"));
}

} // namespace
} // namespace kestrum
