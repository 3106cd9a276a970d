// Drives the built program against the stand-in server and checks that a run tells the truth
// about what it did: a dry run changes no summary, a failed answer never replaces a good one,
// the exit status says whether items failed, a mistyped root is refused, and a file reached
// through overlapping roots is asked about once.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "records/records.h"
#include "standin_process.h"
#include "store/manager.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrum {
namespace {

using testing::ProcessResult;
using testing::ScopedTempDir;

const std::string kSample = std::string(KESTRUM_SOURCE_DIR) + "/tests/fixtures/pipeline/sample";

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// kestrum with `args`, in `dir`, without the model environment.
ProcessResult runKestrum(const ScopedTempDir& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{testing::kestrumBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::ProcessOptions options;
  options.workingDir = dir.path().string();
  options.unsetEnv = {"OPENAI_API_KEY", "KESTRUM_MODEL_NAME"};
  options.timeout = std::chrono::seconds(240);
  return testing::runProcess(argv, options);
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The phase a logged chat request belongs to, from the first line of its prompt.
std::string phaseOf(const std::string& firstLine) {
  const std::pair<const char*, const char*> kinds[] = {
      {"Write a one-paragraph description", "1 entity"},
      {"Refine the summary of", "2 refine"},
      {"Write a detailed summary of the file", "3 file"},
      {"Summarise the folder", "4 folder"},
      {"Audit this project", "5 project"}};
  for (const auto& [prefix, phase] : kinds) {
    if (firstLine.rfind(prefix, 0) == 0) return phase;
  }
  return "other";
}

// Chat requests of a stand-in request log, counted per phase.
std::map<std::string, int> requestsPerPhase(const std::string& logPath) {
  std::map<std::string, int> counts;
  std::ifstream in(logPath);
  for (std::string line; std::getline(in, line);) {
    const auto entry = nlohmann::json::parse(line);
    if (!has(entry.at("target").get<std::string>(), "/chat/completions")) continue;
    const auto body = nlohmann::json::parse(entry.at("body").get<std::string>());
    const std::string text = body.at("messages").back().at("content").get<std::string>();
    ++counts[phaseOf(text.substr(0, text.find('\n')))];
  }
  return counts;
}

std::string describe(const std::map<std::string, int>& counts) {
  std::string out;
  for (const auto& [phase, n] : counts)
    out += phase + "=" + std::to_string(n) + " ";
  return out;
}

records::ProjectStore loadStore(const std::string& path) {
  auto m = store::Manager::NewManager(path);
  EXPECT_TRUE(m.ok());
  auto s = m->Load();
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? *s : records::ProjectStore{};
}

// Every summary the store holds, keyed by what it summarises.
std::map<std::string, std::string> summaries(const records::ProjectStore& s) {
  std::map<std::string, std::string> out;
  if (s.Entities) {
    for (const auto& [id, e] : *s.Entities) {
      if (e->Phase1Summary) out["entity " + e->Name + " phase1"] = *e->Phase1Summary;
      if (e->RefinedSummary) out["entity " + e->Name + " refined"] = *e->RefinedSummary;
    }
  }
  if (s.FileSummaries) {
    for (const auto& [path, f] : *s.FileSummaries) {
      if (f && !f->Summary.empty()) out["file " + path] = f->Summary;
    }
  }
  if (s.FolderSummaries) {
    for (const auto& [path, f] : *s.FolderSummaries) {
      if (f && !f->Summary.empty()) out["folder " + path] = f->Summary;
    }
  }
  if (!s.Analysis.OverallSummary.empty()) out["audit"] = s.Analysis.OverallSummary;
  return out;
}

// The key=value fields of one part of the "Run outcome:" line: "phase N" or "store".
std::map<std::string, std::string> outcomeFields(const std::string& out, const std::string& part) {
  std::map<std::string, std::string> fields;
  const size_t line = out.find("Run outcome:");
  if (line == std::string::npos) return fields;
  const std::string text = out.substr(line, out.find('\n', line) - line);
  const size_t at = text.find(" " + part + " ");
  if (at == std::string::npos) return fields;
  const size_t from = at + part.size() + 2;
  const size_t end = text.find(';', from);
  std::istringstream words(text.substr(from, end == std::string::npos ? end : end - from));
  for (std::string word; words >> word;) {
    const size_t eq = word.find('=');
    if (eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return fields;
}

// A field's number; -1 when it is missing or not a number.
int64_t numberIn(const std::map<std::string, std::string>& fields, const std::string& key) {
  auto it = fields.find(key);
  int64_t n = -1;
  if (it == fields.end()) return n;
  const std::string& text = it->second;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() ? n : -1;
}

std::vector<std::string> runArgs(const std::string& root, const std::string& url) {
  std::vector<std::string> args{"-r", root, "-db", "s.bin", "-p", "2"};
  if (!url.empty()) {
    args.push_back("-u");
    args.push_back(url);
  }
  return args;
}

// A fully documented store of the sample in dir/s.bin; its request counts per phase.
std::map<std::string, int> documentSample(const ScopedTempDir& dir, const std::string& name) {
  testing::StandinProcess server(dir, name, {"--request-log", dir.file(name + ".log")});
  EXPECT_TRUE(server.running());
  ProcessResult r = runKestrum(dir, runArgs(kSample, server.url()));
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(has(r.err, "msg=\"Documentation complete\"")) << r.err;
  // Standard error is no terminal here: no progress line at all.
  EXPECT_EQ(r.err.find('\r'), std::string::npos);
  return requestsPerPhase(dir.file(name + ".log"));
}

TEST(DryRun, ChangesNoSummaryAndTheNextRealRunAsksEverything) {
  ScopedTempDir reference;
  const std::map<std::string, int> everything = documentSample(reference, "reference");
  ASSERT_GT(everything.at("1 entity"), 0);

  ScopedTempDir dir;
  ProcessResult dry = runKestrum(dir, {"-r", kSample, "-db", "s.bin", "--dry-run"});
  ASSERT_EQ(dry.exitStatus, 0) << dry.err;
  EXPECT_TRUE(has(dry.out, "Run outcome: phase 1 validated=" +
                               std::to_string(everything.at("1 entity")) + " reused=0 failed=0"))
      << dry.out;
  const records::ProjectStore afterDry = loadStore(dir.file("s.bin"));
  ASSERT_TRUE(afterDry.Entities.has_value());
  EXPECT_FALSE(afterDry.Entities->empty()); // discovery results are kept
  EXPECT_TRUE(summaries(afterDry).empty()) << summaries(afterDry).begin()->first;
  for (const auto& [id, e] : *afterDry.Entities)
    EXPECT_TRUE(e->Interactions.empty()) << e->Name;

  const std::map<std::string, int> real = documentSample(dir, "real");
  EXPECT_EQ(real, everything) << "after a dry run: " << describe(real)
                              << "; on a fresh store: " << describe(everything);
  const std::map<std::string, std::string> documented = summaries(loadStore(dir.file("s.bin")));
  ASSERT_FALSE(documented.empty());
  ASSERT_EQ(documented.count("audit"), 1u);

  // A dry run after a real one replaces nothing, folders and audit included.
  dry = runKestrum(dir, {"-r", kSample, "-db", "s.bin", "--dry-run"});
  ASSERT_EQ(dry.exitStatus, 0) << dry.err;
  EXPECT_EQ(summaries(loadStore(dir.file("s.bin"))), documented);
  std::printf("requests per phase: fresh store %s; real run after a dry run %s\n",
              describe(everything).c_str(), describe(real).c_str());
}

// The fault every request of the failing run gets, and what the run prints for it.
struct FailingRun {
  const char* name;
  std::vector<std::string> extraArgs; // e.g. a start phase
  const char* faults;                 // fault script; empty: no server at all
};

void forgetFolderAndAuditInputs(const std::string& path) {
  auto manager = store::Manager::NewManager(path);
  ASSERT_TRUE(manager.ok());
  auto s = manager->Load();
  ASSERT_TRUE(s.ok() && s->InputHashes.has_value());
  std::erase_if(*s->InputHashes, [](const auto& entry) {
    return entry.first == "project" || entry.first.starts_with("folder:");
  });
  ASSERT_TRUE(manager->Save(*s).ok());
}

TEST(FailedRun, KeepsEveryResultAndExitsThree) {
  ScopedTempDir dir;
  documentSample(dir, "good");
  const std::map<std::string, std::string> documented = summaries(loadStore(dir.file("s.bin")));
  ASSERT_EQ(documented.count("audit"), 1u);

  const FailingRun runs[] = {
      {"context", {}, "500x context\n"},
      {"not found", {}, "500x status 404\n"},
      {"blank", {}, "500x blank\n"},
      {"reasoning only", {}, "500x reasoning-only\n"},
      // Refused connections are retried with pauses: one item (the audit) is enough.
      {"refused", {"-sp", "5"}, ""},
  };
  for (const FailingRun& run : runs) {
    // Unchanged folders and audits are not asked again; forgetting what they were made from
    // makes the run ask them.
    forgetFolderAndAuditInputs(dir.file("s.bin"));
    std::string url = "http://127.0.0.1:9/v1";
    std::unique_ptr<testing::StandinProcess> server;
    if (*run.faults != '\0') {
      dir.write("faults", run.faults);
      server = std::make_unique<testing::StandinProcess>(
          dir, "faulty", std::vector<std::string>{"--faults", dir.file("faults")});
      ASSERT_TRUE(server->running());
      url = server->url();
    }
    std::vector<std::string> args = runArgs(kSample, url);
    args.insert(args.end(), run.extraArgs.begin(), run.extraArgs.end());
    ProcessResult r = runKestrum(dir, args);
    EXPECT_EQ(r.exitStatus, 3) << run.name << ": " << r.err;
    EXPECT_FALSE(has(r.err, "msg=\"Documentation complete\"")) << run.name;
    EXPECT_TRUE(has(r.err, "msg=\"Documentation incomplete; the same command asks the failed "
                           "items again\""))
        << run.name << ": " << r.err;
    // Entities and files kept their answers; folders and the audit were asked and failed.
    EXPECT_TRUE(has(r.out, "phase 5 answered=0 reused=0 failed=1")) << run.name << r.out;
    if (run.extraArgs.empty()) {
      EXPECT_TRUE(has(r.err, "msg=\"Folder summary failed\"")) << run.name;
    }
    EXPECT_FALSE(has(r.err, "msg=\"Completed folder summary\"")) << run.name;
    EXPECT_EQ(summaries(loadStore(dir.file("s.bin"))), documented) << run.name;
  }
  // Each failing run added one failed folder interaction; only the latest three are kept,
  // while the summary the good run stored stays (checked above).
  const records::ProjectStore s = loadStore(dir.file("s.bin"));
  ASSERT_TRUE(s.FolderSummaries.has_value());
  for (const auto& [path, f] : *s.FolderSummaries) {
    size_t failed = 0;
    for (const auto& i : f->Interactions)
      failed += i.Response.empty() ? 1 : 0;
    EXPECT_EQ(failed, 3u) << path;
    EXPECT_EQ(f->Interactions.size(), 3u) << path;
  }
}

// The server takes the probe but refuses the key for every chat request: the run ends after the
// phase in which the refusal came, with exit status 1 and one error naming the endpoint; no item
// is asked twice, nothing after the refusal is sent, and the store keeps every earlier result.
TEST(FailedRun, ARefusedKeyEndsTheRunAtOnceAndExitsOne) {
  ScopedTempDir dir;
  documentSample(dir, "good");
  const std::map<std::string, std::string> documented = summaries(loadStore(dir.file("s.bin")));
  forgetFolderAndAuditInputs(dir.file("s.bin"));
  dir.write("faults", "500x status 401\n");
  testing::StandinProcess server(
      dir, "refusing", {"--faults", dir.file("faults"), "--request-log", dir.file("refusing.log")});
  ASSERT_TRUE(server.running());
  ProcessResult r = runKestrum(dir, runArgs(kSample, server.url()));
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  const std::string refused =
      "level=ERROR msg=\"LLM endpoint refused the credentials (check -k/--api-key or "
      "OPENAI_API_KEY); no further request is made\" url=" +
      server.url() + " error=\"status 401: ";
  EXPECT_TRUE(has(r.err, refused)) << r.err;
  EXPECT_EQ(r.err.find(refused), r.err.rfind(refused)) << r.err;
  EXPECT_TRUE(has(r.err, "level=ERROR msg=\"Documentation failed\" error=\"LLM endpoint " +
                             server.url() + " refused the credentials"))
      << r.err;
  EXPECT_FALSE(has(r.err, "LLM query failed after maximum retries")) << r.err;
  EXPECT_FALSE(has(r.err, "retrying")) << r.err;
  EXPECT_FALSE(has(r.err, "Documentation incomplete")) << r.err;
  // Entities and files are unchanged and reused; the folders were asked, at most one request
  // per slot (two), and the audit never.
  const std::map<std::string, int> asked = requestsPerPhase(dir.file("refusing.log"));
  ASSERT_EQ(asked.size(), 1u) << describe(asked);
  EXPECT_GE(asked.begin()->second, 1) << describe(asked);
  EXPECT_LE(asked.begin()->second, 2) << describe(asked);
  EXPECT_EQ(asked.begin()->first, "4 folder") << describe(asked);
  EXPECT_TRUE(has(r.out, "phase 5 answered=0 reused=0 failed=0 abandoned=0 not_reached=1;"))
      << r.out;
  EXPECT_TRUE(has(r.out, " last_save=ok")) << r.out;
  EXPECT_EQ(summaries(loadStore(dir.file("s.bin"))), documented);
}

// No server listens: the entities asked of it failed, and the rest of phase 1 and every item of
// the later phases, which were never asked, are reported as not reached rather than as
// nothing to do.
TEST(FailedRun, ItemsNeverAskedAreReportedAsNotReached) {
  ScopedTempDir reference;
  const std::map<std::string, int> everything = documentSample(reference, "reference");
  ScopedTempDir dir;
  ProcessResult r = runKestrum(dir, runArgs(kSample, "http://127.0.0.1:9/v1"));
  EXPECT_EQ(r.exitStatus, 3) << r.err;
  const auto first = outcomeFields(r.out, "phase 1");
  ASSERT_FALSE(first.empty()) << r.out;
  EXPECT_EQ(numberIn(first, "answered"), 0) << r.out;
  EXPECT_GT(numberIn(first, "failed"), 0) << r.out;
  EXPECT_GE(numberIn(first, "not_reached"), 0) << r.out;
  EXPECT_EQ(numberIn(first, "failed") + numberIn(first, "not_reached"), everything.at("1 entity"))
      << r.out;
  const std::pair<const char*, const char*> later[] = {{"phase 2", "2 refine"},
                                                       {"phase 3", "3 file"},
                                                       {"phase 4", "4 folder"},
                                                       {"phase 5", "5 project"}};
  for (const auto& [part, phase] : later) {
    const std::map<std::string, std::string> expected{
        {"answered", "0"},
        {"reused", "0"},
        {"failed", "0"},
        {"abandoned", "0"},
        {"not_reached", std::to_string(everything.at(phase))}};
    EXPECT_EQ(outcomeFields(r.out, part), expected) << part << ": " << r.out;
  }
  // The analysis was saved, with no summary.
  const std::map<std::string, std::string> store{
      {"entities", std::to_string(everything.at("1 entity"))},
      {"summarized", "0"},
      {"refined", "0"},
      {"files", "0"},
      {"folders", "0"},
      {"project", "0"},
      {"last_save", "ok"}};
  EXPECT_EQ(outcomeFields(r.out, "store"), store) << r.out;
}

// An entity refused on every run keeps only its latest failed requests.
TEST(FailedRun, FailedRequestsKeptPerEntityAndPhaseAreBounded) {
  ScopedTempDir dir;
  dir.write("faults", "5000x status 404\n");
  testing::StandinProcess server(dir, "refusing", {"--faults", dir.file("faults")});
  ASSERT_TRUE(server.running());
  for (int run = 1; run <= 4; ++run) {
    ProcessResult r = runKestrum(dir, runArgs(kSample, server.url()));
    ASSERT_EQ(r.exitStatus, 3) << "run " << run << ": " << r.err;
    EXPECT_TRUE(has(r.out, "phase 1 answered=0 reused=0 failed=")) << r.out;
  }
  const records::ProjectStore s = loadStore(dir.file("s.bin"));
  ASSERT_TRUE(s.Entities.has_value());
  ASSERT_FALSE(s.Entities->empty());
  for (const auto& [id, e] : *s.Entities) {
    if (e->EntityType == "namespace") continue; // documented through its members
    // Each run added a failed request of each phase; the latest three are kept.
    std::vector<std::string> stages;
    for (const auto& i : e->Interactions) {
      EXPECT_TRUE(i.Response.empty());
      stages.push_back(i.Stage);
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"Phase 2: Refinement", "Phase 1: Summary",
                                                "Phase 2: Refinement"}))
        << e->Name;
    EXPECT_FALSE(e->Phase1Summary.has_value()) << e->Name;
  }
  ASSERT_TRUE(s.FileSummaries.has_value());
  for (const auto& [path, f] : *s.FileSummaries) {
    EXPECT_LE(f->Interactions.size(), 3u) << path;
    EXPECT_TRUE(f->Summary.empty()) << path;
  }
}

// The store grows past the file size limit after the analysis (the limit stands in for a
// full disk): every commit of the phases fails, and the run, having finished its work, cannot
// keep its answers. It must not exit 0 or 3.
TEST(FailedRun, StoreThatCannotBeSavedAtTheEndExitsOne) {
  ScopedTempDir dir;
  testing::StandinProcess server(dir, "healthy", {});
  ASSERT_TRUE(server.running());
  // 8 KiB: the analysed store of the sample fits (about 5 KiB), the documented one does not.
  std::string command = "trap '' XFSZ; ulimit -f 8; exec";
  for (const std::string& a : std::vector<std::string>{testing::kestrumBinary(), "-r", kSample,
                                                       "-db", "s.bin", "-u", server.url()}) {
    command += " '" + a + "'";
  }
  testing::ProcessOptions options;
  options.workingDir = dir.path().string();
  options.unsetEnv = {"OPENAI_API_KEY", "KESTRUM_MODEL_NAME"};
  options.timeout = std::chrono::seconds(240);
  ProcessResult r = testing::runProcess({"bash", "-c", command}, options);
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  EXPECT_TRUE(has(r.out, "Run outcome: phase 1 answered=")) << r.out;
  EXPECT_TRUE(has(r.err, "level=ERROR msg=\"Store could not be saved\" path=s.bin error="))
      << r.err;
  EXPECT_FALSE(has(r.err, "msg=\"Documentation complete\""));
  // The line says what the file holds, not what the run was answered.
  const records::ProjectStore s = loadStore(dir.file("s.bin"));
  ASSERT_TRUE(s.Entities.has_value());
  size_t summarized = 0;
  for (const auto& [id, e] : *s.Entities)
    summarized += e->Phase1Summary ? 1 : 0;
  const auto store = outcomeFields(r.out, "store");
  ASSERT_FALSE(store.empty()) << r.out;
  EXPECT_EQ(store.count("last_save") ? store.at("last_save") : "", "failed") << r.out;
  EXPECT_EQ(numberIn(store, "summarized"), static_cast<int64_t>(summarized)) << r.out;
  EXPECT_LT(static_cast<int64_t>(summarized), numberIn(outcomeFields(r.out, "phase 1"), "answered"))
      << r.out;
}

TEST(Roots, AMistypedRootIsAnErrorAndTheStoreStaysAsItWas) {
  ScopedTempDir dir;
  std::filesystem::copy(kSample, dir.file("c"), std::filesystem::copy_options::recursive);
  testing::StandinProcess server(dir, "server", {"--request-log", dir.file("requests.log")});
  ASSERT_TRUE(server.running());
  ProcessResult first = runKestrum(dir, runArgs("c", server.url()));
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  const std::string before = fileBytes(dir.file("s.bin"));
  const std::string asked = fileBytes(dir.file("requests.log"));
  struct Case {
    std::string roots;
    std::string message;
  };
  const Case cases[] = {
      {"cc", "error: root \"cc\" does not exist\n"},
      {"c,cc", "error: root \"cc\" does not exist\n"},
      {"c/pkg/cache.go", "error: root \"c/pkg/cache.go\" is not a directory\n"},
  };
  for (const Case& c : cases) {
    for (const bool analysisOnly : {false, true}) {
      std::vector<std::string> args = runArgs(c.roots, server.url());
      if (analysisOnly) args = {"-r", c.roots, "-db", "s.bin", "--analysis-only"};
      ProcessResult r = runKestrum(dir, args);
      EXPECT_EQ(r.exitStatus, 2) << c.roots;
      EXPECT_EQ(r.err, c.message) << c.roots;
      EXPECT_EQ(fileBytes(dir.file("s.bin")), before) << c.roots;
    }
  }
  EXPECT_EQ(fileBytes(dir.file("requests.log")), asked);
}

// Roots that exist but hold no source file (a wrong directory typed for the right one) leave
// a documented store as it was: no question asked, no new project root, no audit of nothing.
TEST(Roots, RootsWithoutSourceFilesChangeNothing) {
  ScopedTempDir dir;
  documentSample(dir, "first");
  const std::string before = fileBytes(dir.file("s.bin"));
  std::filesystem::create_directory(dir.file("empty"));
  dir.write("notes/README.md", "# notes\n");
  testing::StandinProcess server(dir, "server", {"--request-log", dir.file("requests.log")});
  ASSERT_TRUE(server.running());
  for (const std::string root : {"empty", "notes", "empty,notes"}) {
    for (const bool analysisOnly : {false, true}) {
      SCOPED_TRACE(root + (analysisOnly ? " analysis" : " documentation"));
      std::vector<std::string> args = runArgs(root, server.url());
      if (analysisOnly) args = {"-r", root, "-db", "s.bin", "--analysis-only"};
      ProcessResult r = runKestrum(dir, args);
      EXPECT_EQ(r.exitStatus, 1) << r.err;
      EXPECT_TRUE(has(r.err, "no source file found under ")) << r.err;
      EXPECT_EQ(fileBytes(dir.file("s.bin")), before);
    }
  }
  // No question: the slot probes were the only requests.
  EXPECT_EQ(describe(requestsPerPhase(dir.file("requests.log"))), "");
}

// A root named twice, once through a link, is one root: its files get one record each and
// the vault holds no pages under the link's name.
TEST(Roots, ARootAlsoNamedThroughALinkIsDocumentedOnce) {
  ScopedTempDir dir;
  std::filesystem::copy(kSample, dir.file("tree"), std::filesystem::copy_options::recursive);
  std::filesystem::create_directory_symlink("tree", dir.file("tlink"));
  testing::StandinProcess server(dir, "server", {"--request-log", dir.file("requests.log")});
  ASSERT_TRUE(server.running());
  auto recordsOf = [&](const std::string& roots) {
    std::filesystem::remove(dir.file("s.bin"));
    ProcessResult r = runKestrum(dir, runArgs(roots, server.url()));
    EXPECT_EQ(r.exitStatus, 0) << roots << ": " << r.err;
    const records::ProjectStore s = loadStore(dir.file("s.bin"));
    std::vector<std::string> keys;
    if (s.FileSummaries) {
      for (const auto& [path, f] : *s.FileSummaries)
        keys.push_back("file " + path);
    }
    if (s.FolderSummaries) {
      for (const auto& [path, f] : *s.FolderSummaries)
        keys.push_back("folder " + path);
    }
    return keys;
  };
  // The names in the vault of the store as it is now.
  auto vaultNames = [&] {
    ProcessResult exported = runKestrum(dir, {"-e", "vault.zip", "-db", "s.bin"});
    EXPECT_EQ(exported.exitStatus, 0) << exported.err;
    ProcessResult names = testing::runProcess(
        {"python3", "-c",
         "import sys, zipfile; print('\\n'.join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))",
         dir.file("vault.zip")});
    EXPECT_EQ(names.exitStatus, 0) << names.err;
    return names.out;
  };
  const std::vector<std::string> single = recordsOf("tree");
  ASSERT_FALSE(single.empty());
  const std::string singleVault = vaultNames();
  EXPECT_TRUE(has(singleVault, "Files/tree/")) << singleVault;
  EXPECT_EQ(recordsOf("tree,tlink"), single);
  EXPECT_EQ(vaultNames(), singleVault);
}

TEST(Roots, OverlappingRootsAskAboutEachFileOnce) {
  ScopedTempDir dir;
  std::filesystem::copy(kSample, dir.file("c"), std::filesystem::copy_options::recursive);
  const std::string absolute = dir.file("c");
  int index = 0;
  std::map<std::string, int> single;
  size_t entities = 0;
  for (const std::string& roots :
       std::vector<std::string>{"c", ".,c", "c,c", "c,./c", "c," + absolute}) {
    const std::string name = "run" + std::to_string(index++);
    std::filesystem::remove(dir.file("s.bin"));
    testing::StandinProcess server(dir, name, {"--request-log", dir.file(name + ".log")});
    ASSERT_TRUE(server.running());
    ProcessResult r = runKestrum(dir, runArgs(roots, server.url()));
    ASSERT_EQ(r.exitStatus, 0) << roots << ": " << r.err;
    const std::map<std::string, int> counts = requestsPerPhase(dir.file(name + ".log"));
    const records::ProjectStore s = loadStore(dir.file("s.bin"));
    ASSERT_TRUE(s.Entities.has_value());
    if (single.empty()) {
      single = counts;
      entities = s.Entities->size();
      ASSERT_GT(entities, 0u);
      continue;
    }
    EXPECT_EQ(counts.at("1 entity"), single.at("1 entity")) << roots << ": " << describe(counts);
    EXPECT_EQ(counts.at("3 file"), single.at("3 file")) << roots;
    EXPECT_EQ(s.Entities->size(), entities) << roots;
  }
}

} // namespace
} // namespace kestrum
