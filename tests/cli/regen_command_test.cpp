// Drives "kestrum regen" as a user would: its flags and messages, and regenerations against
// the local stand-in server that are read back from the store file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "records/records.h"
#include "signalled_process.h"
#include "standin_process.h"
#include "store/manager.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrum {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::ProcessResult;
using testing::ScopedTempDir;

// The exact listing the command writes to stderr after its error message; RegenUsageTest matches
// it byte for byte with StartsWith, so any change in a flag's name, type, help text or default
// must be made here as well.
const char* const kUsage = "Usage of regen:\n"
                           "  -api-key string\n"
                           "    \tOpenAI /v1/ Compatible API key (or OPENAI_API_KEY env)\n"
                           "  -database string\n"
                           "    \tPath to the binary store file (default \"kestrum.bin\")\n"
                           "  -id int\n"
                           "    \tEntity ID to regenerate\n"
                           "  -model string\n"
                           "    \tModel name\n"
                           "  -parallel int\n"
                           "    \tParallel requests (default 4)\n"
                           "  -stage int\n"
                           "    \tStage to regenerate (2=kestrum, 3=refine) (default 2)\n"
                           "  -url string\n"
                           "    \tOpenAI /v1/ Compatible API base URL (required)\n";

// A port where nothing listens: requests to it fail at once.
const char* const kDeadURL = "http://127.0.0.1:9/v1";

// Runs the built binary as "regen" plus `args` in `cwd` and waits up to 120 seconds.
// OPENAI_API_KEY and KESTRUM_MODEL_NAME are unset so the test runner's own environment cannot
// supply a key or model. A variable given in `env` is set instead, and removed from the unset
// list. For example, env {{"OPENAI_API_KEY","secret"}} leaves only KESTRUM_MODEL_NAME to unset.
ProcessResult regen(const std::vector<std::string>& args, const std::string& cwd,
                    const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> argv{testing::kestrumBinary(), "regen"};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::ProcessOptions options;
  options.workingDir = cwd;
  options.unsetEnv = {"OPENAI_API_KEY", "KESTRUM_MODEL_NAME"};
  options.timeout = std::chrono::seconds(120);
  for (const auto& [k, v] : env) {
    options.setEnv[k] = v;
    // Keeps a variable the caller supplies off the unset list, so no variable appears in both
    // setEnv and unsetEnv.
    std::erase(options.unsetEnv, k);
  }
  return testing::runProcess(argv, options);
}

// Builds a Go function entity whose fields follow from `id` and `name`. For example, entity(7,
// "Cache.Get") gets StartLine 7 and BodyHash "hash-7". A refined summary and one warning are
// filled in so tests can tell whether regen replaced them or kept them.
records::EntityPtr entity(int64_t id, const std::string& name) {
  auto e = std::make_shared<records::EntityData>();
  e->ID = id;
  e->Name = name;
  e->EntityType = "function";
  e->Signature = "func " + name + "(key string) (string, bool)";
  e->Body = e->Signature + " {\n\treturn lookup(key)\n}";
  e->BodyHash = "hash-" + std::to_string(id);
  e->Metadata.Filepath = "pkg/cache.go";
  e->Metadata.StartLine = id;
  e->Metadata.Language = "go";
  e->Phase1Summary = "phase one of " + name;
  e->RefinedSummary = "stored refined summary of " + name;
  e->RefinedWarnings = {records::Warning{"BUG", "misses the lock", "medium", 2}};
  return e;
}

// A store file with the entities 7 and 8.
records::ProjectStore writeStore(const std::string& path) {
  // Failures are EXPECTs rather than ASSERTs, so they are recorded and the in-memory store is
  // still returned for later comparisons.
  records::ProjectStore s = records::NewProjectStore(".");
  (*s.Entities)[7] = entity(7, "Cache.Get");
  (*s.Entities)[8] = entity(8, "Cache.Put");
  auto m = store::Manager::NewManager(path);
  EXPECT_TRUE(m.ok());
  EXPECT_TRUE(m->Save(s).ok());
  return s;
}

// On a failed load the failure is recorded and an empty ProjectStore is returned. Callers then
// stop at their own checks on Entities instead of dereferencing an error result.
records::ProjectStore readStore(const std::string& path) {
  auto m = store::Manager::NewManager(path);
  EXPECT_TRUE(m.ok());
  auto s = m->Load();
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? *s : records::ProjectStore{};
}

// Reads the whole file unchanged; a file that cannot be opened yields an empty string. The tests
// compare these bytes before and after a run to prove the store was not rewritten.
std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The fatal line form: date and time, then the text, on a line of its own.
std::string fatalLine(const std::string& text) {
  // The text is inserted into the regex unescaped, so callers may pass patterns such as ".*". The
  // prefix matches a four-digit year, a slash-separated date and a colon-separated time, at the
  // start of the output or right after a newline.
  return "(^|\n)[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + text + "\n";
}

// One invalid invocation of regen, with the stderr it must produce.
struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  std::string errStart; // what comes before the usage listing
  bool parseRecord;     // followed by the "Failed to parse arguments" record
};

class RegenUsageTest : public ::testing::TestWithParam<UsageCase> {};

// Every usage failure exits 1 and prints nothing on stdout. Stderr must start with errStart
// followed by the full listing. For the "noId" case, the remainder after the listing must be
// empty.
TEST_P(RegenUsageTest, WritesMessageAndUsageAndExitsOne) {
  const UsageCase& c = GetParam();
  ScopedTempDir dir;
  ProcessResult r = regen(c.args, dir.path());
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  ASSERT_THAT(r.err, ::testing::StartsWith(c.errStart + kUsage));
  // The text after the message and the listing. For the help cases errStart is empty, so this
  // begins right after kUsage.
  const std::string after = r.err.substr(c.errStart.size() + std::string(kUsage).size());
  if (c.parseRecord) {
    EXPECT_THAT(after, MatchesRegex("[0-9/]+ [0-9:]+ ERROR Failed to parse arguments error=.*\n"));
  } else {
    EXPECT_EQ(after, "");
  }
  // A rejected command line must not create the default store file in the working directory.
  EXPECT_FALSE(std::filesystem::exists(dir.file("kestrum.bin")));
}

// Each case is named by its `name` field. "idZeroBeforeUrl" shows that -id 0 counts as missing
// even when a URL is given. "helpAfterFlags" shows that -help still wins after an accepted --id=7.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegenUsageTest,
    ::testing::Values(
        UsageCase{"noId", {}, "Error: -id is required\n", false},
        UsageCase{
            "idZeroBeforeUrl", {"-id", "0", "-url", kDeadURL}, "Error: -id is required\n", false},
        UsageCase{"noUrl",
                  {"-id", "7"},
                  "Error: -url is required (OpenAI /v1/ compatible endpoint)\n",
                  false},
        UsageCase{"help", {"-h"}, "", true},
        UsageCase{"helpAfterFlags", {"--id=7", "-help"}, "", true},
        UsageCase{"unknownFlag", {"-db", "x"}, "flag provided but not defined: -db\n", true},
        UsageCase{"badInteger",
                  {"-id", "seven"},
                  "invalid value \"seven\" for flag -id: parse error\n",
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

// Asking for help is reported as a parse failure whose error text is "flag: help requested".
TEST(RegenCommand, HelpRecordSaysHelpWasRequested) {
  ScopedTempDir dir;
  ProcessResult r = regen({"-h"}, dir.path());
  EXPECT_THAT(r.err, HasSubstr("Failed to parse arguments error=\"flag: help requested\""));
}

// The stage is checked only after the "Regenerating" line is printed. An unknown stage must still
// leave the store byte for byte as it was.
TEST(RegenCommand, UnknownStageFailsAfterTheRegeneratingLine) {
  ScopedTempDir dir;
  writeStore(dir.file("kestrum.bin"));
  const std::string before = fileBytes(dir.file("kestrum.bin"));
  ProcessResult r = regen({"-id", "7", "-stage", "4", "-url", kDeadURL}, dir.path());
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "Regenerating entity 7 stage 4...\n");
  EXPECT_THAT(r.err, ContainsRegex(fatalLine("Regeneration failed: invalid stage: 4")));
  EXPECT_EQ(fileBytes(dir.file("kestrum.bin")), before);
}

// With no -database, the store is kestrum.bin in the working directory. The file under outputs/ is
// not found, entity 7 is reported missing, and no new store file appears.
TEST(RegenCommand, DefaultStorePathIsInTheWorkingDirectory) {
  ScopedTempDir dir;
  std::filesystem::create_directory(dir.file("outputs"));
  writeStore(dir.file("outputs/kestrum.bin"));
  ProcessResult r = regen({"-id", "7", "-url", kDeadURL}, dir.path());
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "Regenerating entity 7 stage 2...\n");
  EXPECT_THAT(r.err, ContainsRegex(fatalLine("Regeneration failed: entity not found: 7")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("kestrum.bin")));
}

// A store that is not there (a mistyped path, an empty one) leaves the working directory as
// it was: no lock file, no store.
TEST(RegenCommand, AMissingStoreLeavesNothingBehind) {
  struct Case {
    std::string database;
    std::string fatal;
  };
  // A missing file is reported as a missing entity, not as a missing store. An empty path is
  // rejected as an invalid path.
  const Case cases[] = {{"missing.bin", "Regeneration failed: entity not found: 7"},
                        {"", "Invalid store path: store path is empty"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.database);
    ScopedTempDir dir;
    ProcessResult r = regen({"-id", "7", "-url", kDeadURL, "-database", c.database}, dir.path());
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_THAT(r.err, ContainsRegex(fatalLine(c.fatal))) << r.err;
    // The streamed message is evaluated only when the expectation fails. It then names the first
    // leftover entry; dereferencing the iterator of an empty directory would not be allowed.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()))
        << std::filesystem::directory_iterator(dir.path())->path();
  }
}

// A store whose directory does not exist is rejected before the "Regenerating" line, so stdout
// stays empty.
TEST(RegenCommand, StorePathInMissingDirectoryIsInvalid) {
  ScopedTempDir dir;
  ProcessResult r = regen({"-id", "7", "-url", kDeadURL, "-database", "nowhere/k.bin"}, dir.path());
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, ContainsRegex(fatalLine("Invalid store path: .*nowhere.*")));
}

// Nothing listens on the URL's port, so the request fails and the store must keep its exact bytes.
TEST(RegenCommand, UnreachableServerFailsAndLeavesTheStoreFile) {
  ScopedTempDir dir;
  writeStore(dir.file("kestrum.bin"));
  const std::string before = fileBytes(dir.file("kestrum.bin"));
  ProcessResult r = regen({"-id", "7", "-url", kDeadURL}, dir.path());
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_THAT(r.err, ContainsRegex(fatalLine("Regeneration failed: .*")));
  EXPECT_EQ(fileBytes(dir.file("kestrum.bin")), before);
}

// Runs stage 2 and then stage 3 on entity 7 against a working server, and checks that entity 8 is
// never touched.
TEST(RegenCommand, RegeneratesExactlyOneEntityAndRefinesItAgain) {
  ScopedTempDir dir;
  testing::StandinProcess standin(dir, "standin", {});
  ASSERT_TRUE(standin.running()) << "kestrum-standin did not start (built?)";
  std::filesystem::create_directory(dir.file("outputs"));
  const std::string path = dir.file("outputs/kestrum.bin");
  const records::ProjectStore original = writeStore(path);

  // Only the first of several endpoints is asked.
  ProcessResult first = regen(
      {"-id", "7", "-database", "outputs/kestrum.bin", "-url", standin.url() + " , " + kDeadURL},
      dir.path());
  // Success here means only the first of the two comma-separated URLs was used. The second points
  // at a dead port and would fail.
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  EXPECT_EQ(first.out, "Regenerating entity 7 stage 2...\nRegeneration complete.\n");

  records::ProjectStore once = readStore(path);
  ASSERT_TRUE(once.Entities.has_value());
  ASSERT_EQ(once.Entities->size(), 2u);
  EXPECT_EQ(*once.Entities->at(8), *original.Entities->at(8));
  const records::EntityData& e1 = *once.Entities->at(7);
  ASSERT_TRUE(e1.RefinedSummary.has_value());
  EXPECT_NE(*e1.RefinedSummary, "stored refined summary of Cache.Get");
  EXPECT_FALSE(e1.RefinedSummary->empty());
  ASSERT_EQ(e1.Interactions.size(), 1u);
  EXPECT_EQ(e1.Interactions[0].Stage, "Kestrumation Regen");
  EXPECT_EQ(e1.Interactions[0].Response, *e1.RefinedSummary);
  EXPECT_TRUE(e1.Performance.has_value());
  // Restores the three fields regen is expected to change, then requires the rest to equal the
  // original. Any other field altered by regen fails this check.
  records::EntityData unchanged = e1;
  unchanged.RefinedSummary = original.Entities->at(7)->RefinedSummary;
  unchanged.Interactions.clear();
  unchanged.Performance.reset();
  EXPECT_EQ(unchanged, *original.Entities->at(7));

  // The double-dash forms --id=7 and --database are accepted like the single-dash ones.
  ProcessResult second =
      regen({"--id=7", "-stage", "3", "--database", "outputs/kestrum.bin", "-url", standin.url()},
            dir.path());
  ASSERT_EQ(second.exitStatus, 0) << second.err;
  EXPECT_EQ(second.out, "Regenerating entity 7 stage 3...\nRegeneration complete.\n");
  records::ProjectStore twice = readStore(path);
  const records::EntityData& e2 = *twice.Entities->at(7);
  // Interactions accumulate: the stage-2 record is kept unchanged and the stage-3 record is
  // appended after it.
  ASSERT_EQ(e2.Interactions.size(), 2u);
  EXPECT_EQ(e2.Interactions[0], e1.Interactions[0]);
  EXPECT_EQ(e2.Interactions[1].Stage, "Refinement Regen");
  // The refinement prompt carries the summary written by the first run, after "Earlier summary:".
  EXPECT_THAT(e2.Interactions[1].Prompt, HasSubstr("Earlier summary:\n" + *e1.RefinedSummary));
  EXPECT_EQ(e2.RefinedSummary, e2.Interactions[1].Response);
  EXPECT_EQ(*twice.Entities->at(8), *original.Entities->at(8));
}

// The key comes from OPENAI_API_KEY unless -api-key is given; -model names the model.
TEST(RegenCommand, ApiKeyAndModelReachTheServer) {
  ScopedTempDir dir;
  const std::string log = dir.file("requests.jsonl");
  // The server accepts only the key "secret" and logs each request to `log`, marking its auth as
  // valid or invalid.
  testing::StandinProcess standin(dir, "standin", {"--api-key", "secret", "--request-log", log});
  ASSERT_TRUE(standin.running()) << "kestrum-standin did not start (built?)";
  writeStore(dir.file("kestrum.bin"));
  ProcessResult fromEnv = regen({"-id", "7", "-model", "tiny-model", "-url", standin.url()},
                                dir.path(), {{"OPENAI_API_KEY", "secret"}});
  EXPECT_EQ(fromEnv.exitStatus, 0) << fromEnv.err;
  // A wrong -api-key overrides the correct OPENAI_API_KEY, so this run must fail.
  ProcessResult flagWins = regen({"-id", "7", "-api-key", "wrong", "-url", standin.url()},
                                 dir.path(), {{"OPENAI_API_KEY", "secret"}});
  EXPECT_EQ(flagWins.exitStatus, 1);
  EXPECT_THAT(flagWins.err, ContainsRegex(fatalLine("Regeneration failed: .*")));
  const std::string requests = fileBytes(log);
  EXPECT_THAT(requests, HasSubstr(R"("auth":"valid")"));
  EXPECT_THAT(requests, HasSubstr(R"("auth":"invalid")"));
  // The request body is logged as a JSON string, so the model field's quotes appear escaped.
  EXPECT_THAT(requests, HasSubstr(R"(\"model\":\"tiny-model\")"));
}

// The new summary cannot be saved: the command must not report success.
TEST(RegenCommand, UnsavableStoreFailsTheCommand) {
  ScopedTempDir dir;
  testing::StandinProcess standin(dir, "standin", {});
  ASSERT_TRUE(standin.running()) << "kestrum-standin did not start (built?)";
  const std::string path = dir.file("kestrum.bin");
  writeStore(path);
  const std::string before = fileBytes(path);
  // The new store, one interaction longer, cannot be written under a file-size limit of the
  // old one's size.
  constexpr const char* kPrlimit = "/usr/bin/prlimit";
  if (!std::filesystem::exists(kPrlimit)) GTEST_SKIP() << kPrlimit << " is not installed";
  // These are the same options regen() uses, repeated because prlimit has to wrap the binary
  // itself.
  testing::ProcessOptions options;
  options.workingDir = dir.path();
  options.unsetEnv = {"OPENAI_API_KEY", "KESTRUM_MODEL_NAME"};
  options.timeout = std::chrono::seconds(120);
  // --fsize caps any file the process writes at the old store's size in bytes. The larger new
  // store cannot be written, and the old file must keep its exact bytes.
  ProcessResult r =
      testing::runProcess({kPrlimit, "--fsize=" + std::to_string(before.size()),
                           testing::kestrumBinary(), "regen", "-id", "8", "-url", standin.url()},
                          options);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "Regenerating entity 8 stage 2...\n");
  EXPECT_THAT(r.err, ContainsRegex("ERROR failed to commit store error="));
  EXPECT_EQ(fileBytes(path), before);
}

// An answer that holds no summary (failed, blank, or reasoning without content) leaves the
// stored summary as it was, and the command says it failed.
TEST(RegenCommand, AnswerWithoutSummaryKeepsTheStoredOneAndFails) {
  struct Case {
    const char* fault;
    const char* reason;
  };
  // "context" and "status 404" accept any failure reason; the two empty-answer faults must name
  // the empty response.
  const Case cases[] = {{"blank", "LLM returned empty response"},
                        {"reasoning-only", "LLM returned empty response"},
                        {"context", ".*"},
                        {"status 404", ".*"}};
  for (const Case& c : cases) {
    ScopedTempDir dir;
    // Twenty consecutive chat requests get the fault, enough for both stages of this case.
    dir.write("faults", std::string("20x ") + c.fault + "\n");
    testing::StandinProcess standin(dir, "standin", {"--faults", dir.file("faults")});
    ASSERT_TRUE(standin.running()) << "kestrum-standin did not start (built?)";
    const std::string path = dir.file("kestrum.bin");
    writeStore(path);
    const std::string before = fileBytes(path);
    // Both stages run against the same file; since it must stay unchanged after each, stage 3 also
    // starts from the original store.
    for (const char* stage : {"2", "3"}) {
      ProcessResult r = regen({"-id", "7", "-stage", stage, "-url", standin.url()}, dir.path());
      EXPECT_EQ(r.exitStatus, 1) << c.fault << " stage " << stage << ": " << r.err;
      EXPECT_THAT(r.out, Not(HasSubstr("Regeneration complete.")));
      EXPECT_THAT(r.err, ContainsRegex(fatalLine(std::string("Regeneration failed: ") + c.reason)))
          << c.fault;
      EXPECT_EQ(fileBytes(path), before) << c.fault << " stage " << stage;
    }
  }
}

// An interrupt while the request is in flight: the command lets it finish (within its bound)
// and saves the answer, ending as it always does, or says that it abandoned the request and
// leaves the store file as it was. A request that outlasts anything the test waits for is
// abandoned.
TEST(RegenCommand, AnInterruptFinishesTheRequestInFlightOrSaysItAbandonedIt) {
  struct Case {
    const char* latencyMs;
    bool outlastsTheBound;
  };
  // A one-second answer may finish within the command's bound. A ten-minute answer never does, so
  // that case must be abandoned.
  for (const Case& c : {Case{"1000", false}, Case{"600000", true}}) {
    SCOPED_TRACE(c.latencyMs);
    ScopedTempDir dir;
    const std::string log = dir.file("requests.jsonl");
    testing::StandinProcess standin(dir, "standin",
                                    {"--latency-ms", c.latencyMs, "--request-log", log});
    ASSERT_TRUE(standin.running()) << "kestrum-standin did not start (built?)";
    const std::string path = dir.file("kestrum.bin");
    writeStore(path);
    const std::string before = fileBytes(path);
    const pid_t pid =
        testing::spawnLogged({testing::kestrumBinary(), "regen", "-id", "7", "-url", standin.url()},
                             dir.path().string(), dir.file("regen.out"));
    ASSERT_GT(pid, 0);
    // Waiting until the server has logged the chat request makes the SIGINT arrive while that
    // request is in flight.
    ASSERT_TRUE(testing::eventually(
        [&] { return fileBytes(log).find("/chat/completions") != std::string::npos; }));
    ::kill(pid, SIGINT);
    const int status = testing::waitStatus(pid);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    const std::string out = testing::readAll(dir.file("regen.out"));
    EXPECT_THAT(out, HasSubstr(" WARN Interrupted; starting no new requests, finishing those in "
                               "flight signal=SIGINT\n"));
    // For the one-second case both outcomes are accepted; only the ten-minute case is required to
    // be abandoned.
    const bool finished = WEXITSTATUS(status) == 0;
    if (c.outlastsTheBound) {
      EXPECT_FALSE(finished) << out;
    }
    if (finished) {
      EXPECT_THAT(out, HasSubstr("Regeneration complete.\n"));
      const records::ProjectStore s = readStore(path);
      ASSERT_TRUE(s.Entities.has_value());
      EXPECT_NE(s.Entities->at(7)->RefinedSummary.value_or(""),
                "stored refined summary of Cache.Get");
      EXPECT_EQ(s.Entities->at(7)->Interactions.size(), 1u);
    } else {
      // 130 is 128 plus SIGINT's number, 2.
      EXPECT_EQ(WEXITSTATUS(status), 130) << out;
      EXPECT_THAT(out, HasSubstr(" WARN Interrupted; the requests in flight did not finish in "
                                 "time and are abandoned, the store is as last committed "
                                 "signal=SIGINT abandoned_requests=1\n"));
      EXPECT_THAT(out, Not(HasSubstr("Regeneration complete.")));
      // An abandoned request must leave the store file exactly as it was before the run.
      EXPECT_EQ(fileBytes(path), before);
    }
  }
}

} // namespace
} // namespace kestrum
