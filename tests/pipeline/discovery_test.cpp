/*
 * Tests for discovery: filtering out trivial entities, assigning IDs that last across scans,
 * computing coverage, and full Scan runs over temporary project trees. documenterFor puts the
 * store file in the temp directory, so a later Documenter over the same directory loads what an
 * earlier one committed with CommitToStore. The rescan tests depend on that sequence: scan, set
 * fields, commit, edit files, scan again. ScanTest lays down a small tree in several languages,
 * which single tests extend to cover ignore files, links, overlapping roots, reuse of unchanged
 * files, removal of vanished entities, and files skipped as binary or too large. Captured logs
 * check the exact structured messages Scan writes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>

#include "analysis/parser.h"
#include "pipeline/discovery.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kestrum::pipeline {
namespace {

using testing::LogCapture;
using testing::ScopedTempDir;

// Builds an entity that is not in any store. BodyHash is derived from the body, so equal bodies
// give equal hashes and a changed body gives a changed hash, which is the contrast the ID tests
// set up.
records::EntityPtr entity(std::string name, std::string body, std::string path = "a.go",
                          int64_t line = 1) {
  auto e = std::make_shared<records::EntityData>();
  e->Name = std::move(name);
  e->Body = std::move(body);
  e->BodyHash = "hash-of-" + e->Body.str();
  e->Metadata.Filepath = std::move(path);
  e->Metadata.StartLine = line;
  return e;
}

// A Documenter over `root` with a store that lives next to it.
std::unique_ptr<Documenter> documenterFor(const ScopedTempDir& dir, const std::string& root,
                                          int64_t workers = 2) {
  // The store file is named inside the temp directory, so every Documenter built over the same
  // directory shares it.
  auto m = store::Manager::NewManager(dir.file("kestrum.bin"));
  EXPECT_TRUE(m.ok());
  auto d = New({root}, std::make_shared<const store::Manager>(*m),
               std::make_shared<const analysis::Parser>(), {}, nullptr, 1);
  // Number of discovery workers. Tests pass 0 and 1 to cover the edge cases.
  d->DiscoveryThreads = workers;
  return d;
}

// Linear search that returns the first match, or null. Tests that expect duplicates count matches
// instead.
records::EntityPtr findByName(const Documenter& d, const std::string& name) {
  for (const auto& e : d.allEntities) {
    if (e->Name == name) return e;
  }
  return nullptr;
}

TEST(FilterTrivialEntities, DropsEmptyBodiesAndKeepsOrder) {
  auto kept = FilterTrivialEntities({entity("a", "int a() { return 1; }"), entity("b", "  \n "),
                                     entity("c", " {} "), entity("d", "{ }"), entity("e", "{  }"),
                                     entity("f", "struct S")});
  std::vector<std::string> names;
  for (const auto& e : kept)
    names.push_back(e->Name);
  // Bodies made only of whitespace, or of braces with at most one space between them, are dropped.
  // "{  }" with two spaces is kept, and so is a declaration without braces. The survivors keep
  // their input order.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "e", "f"}));
}

TEST(AssignEntityIDs, NewEntitiesTakeTheFreeNumbersInListOrder) {
  records::ProjectStore s = records::NewProjectStore("");
  // IDs 1, 2 and 4 are taken, leaving 3 as the lowest free number.
  for (int64_t id : {1, 2, 4})
    (*s.Entities)[id] = entity("old" + std::to_string(id), "x");
  auto a = entity("a", "1"), b = entity("b", "2"), c = entity("c", "3");
  assignEntityIDs(s, {a, b, c});
  // a fills the gap at 3; b and c then take 5 and 6, skipping the used 4.
  EXPECT_EQ(a->ID, 3);
  EXPECT_EQ(b->ID, 5);
  EXPECT_EQ(c->ID, 6);
  EXPECT_EQ(s.EntityIndex->at(identityKey(*b)), 5);
  EXPECT_EQ(s.Entities->at(6), c);
  // The identity key joins path, name and signature with '|', and the signature is empty here. The
  // optional number appends "#2" to tell apart entities that share those fields.
  EXPECT_EQ(identityKey(*a), "a.go|a|");
  EXPECT_EQ(identityKey(*a, 2), "a.go|a||#2");
}

TEST(AssignEntityIDs, TheSameIdentityKeyGivesTheSameIDAndTheLastRecordWins) {
  records::ProjectStore s = records::NewProjectStore("");
  // Two records with the same path, name and body produce one identity key.
  auto first = entity("S", "struct S", "x.c", 3), second = entity("S", "struct S", "x.c", 3);
  assignEntityIDs(s, {first, second});
  EXPECT_EQ(first->ID, second->ID);
  // The later record replaces the earlier one in the store, leaving a single entry.
  EXPECT_EQ(s.Entities->at(first->ID), second);
  EXPECT_EQ(s.Entities->size(), 1u);
}

TEST(AssignEntityIDs, AnUnchangedEntityKeepsItsModelResults) {
  records::ProjectStore s = records::NewProjectStore("");
  auto old = entity("Get", "func Get() {}");
  old->Phase1Summary = "gets";
  old->Phase1Warnings = {{.Type = "bug", .Message = "m"}};
  old->RefinedSummary = "gets, refined";
  old->RefinedWarnings = {{.Type = "perf"}};
  old->Interactions = {{.Stage = "1", .Prompt = "p"}};
  old->Performance = records::PerformanceMetrics{.PromptTokens = 9};
  old->ModelName = "qwen";
  // A structural field is set on the old record to show it is not carried over.
  old->Callers = {"stale"};
  assignEntityIDs(s, {old});

  auto again = entity("Get", "func Get() {}");
  again->Callees = {"fresh"};
  // Same path, name and body as the stored record, so the new entity is matched to it.
  assignEntityIDs(s, {again});
  EXPECT_EQ(again->ID, old->ID);
  EXPECT_EQ(again->Phase1Summary, old->Phase1Summary);
  EXPECT_EQ(again->Phase1Warnings, old->Phase1Warnings);
  EXPECT_EQ(again->RefinedSummary, old->RefinedSummary);
  EXPECT_EQ(again->RefinedWarnings, old->RefinedWarnings);
  EXPECT_EQ(again->Interactions, old->Interactions);
  EXPECT_EQ(again->Performance, old->Performance);
  EXPECT_EQ(again->ModelName, old->ModelName);
  // Structure comes from the new parse.
  EXPECT_EQ(again->Callees, std::vector<std::string>{"fresh"});
  EXPECT_TRUE(again->Callers.empty());
}

TEST(AssignEntityIDs, AChangedBodyDropsTheModelResults) {
  records::ProjectStore s = records::NewProjectStore("");
  auto old = entity("Get", "func Get() { a() }");
  old->Phase1Summary = "calls a";
  old->ModelName = "qwen";
  assignEntityIDs(s, {old});
  auto changed = entity("Get", "func Get() { b() }");
  assignEntityIDs(s, {changed});
  // The identity key ignores the body, so the ID is kept, the model results are cleared, and the
  // new record replaces the old one in the store.
  EXPECT_EQ(changed->ID, old->ID);
  EXPECT_FALSE(changed->Phase1Summary.has_value());
  EXPECT_FALSE(changed->ModelName.has_value());
  EXPECT_EQ(s.Entities->at(old->ID), changed);
}

TEST(CoveragePercent, CappedAndZeroForEmptyFiles) {
  EXPECT_DOUBLE_EQ(coveragePercent(500, 1000), 50);
  // Covered bytes beyond the file size are capped at 100 percent.
  EXPECT_DOUBLE_EQ(coveragePercent(1100, 800), 100);
  // A file size of zero gives 0 rather than a division, whatever the covered count.
  EXPECT_DOUBLE_EQ(coveragePercent(0, 0), 0);
  EXPECT_DOUBLE_EQ(coveragePercent(10, 0), 0);
}

TEST(RecordCoverage, CountsEntitiesAndAmbientTextAndKeepsOtherSummaryFields) {
  ScopedTempDir dir;
  // A 1000-byte source file. notes.txt sits in the same tree but is not source, so it gets no
  // summary.
  const std::string file = dir.write("src/a.c", std::string(1000, ' '));
  dir.write("src/notes.txt", "not source");
  auto d = documenterFor(dir, dir.file("src"));
  auto fn = entity("f", "body", file);
  // Bytes 100 to 500 of the entity plus 100 bytes of ambient text cover 500 of 1000 bytes, which
  // is 50 percent.
  fn->Metadata.StartByte = 100;
  fn->Metadata.EndByte = 500;
  d->allEntities = {fn};
  (*d->store->FileAmbient)[file] = std::string(100, 'x');
  // A summary that already exists is updated in place, and only its Coverage changes.
  auto existing = std::make_shared<records::FileSummary>();
  existing->Summary = "kept";
  (*d->store->FileSummaries)[file] = existing;
  recordCoverage(*d);
  EXPECT_DOUBLE_EQ(existing->Coverage, 50);
  EXPECT_EQ(existing->Summary, "kept");
  EXPECT_EQ(d->store->FileSummaries->count(dir.file("src/notes.txt")), 0u);
}

// Fixture tree: a Go file with a method, an import and an empty-bodied function; a C file; a
// header holding a class; a Python file; a Go file with an upper-case extension; a vendored Go
// file; and an empty C file.
class ScanTest : public ::testing::Test {
protected:
  void SetUp() override {
    root = dir.file("proj");
    dir.write("proj/cache.go",
              "package cache\n\nimport \"fmt\"\n\ntype Cache struct{ m map[string]string }\n\n"
              "func (c *Cache) Get(k string) string {\n\tfmt.Println(k)\n\treturn c.m[k]\n}\n\n"
              "func Empty() {}\n");
    dir.write("proj/util.c", "#include <stdio.h>\nint twice(int x) { return x * 2; }\n");
    dir.write("proj/inc/api.h", "class Api { public: int run() { return 1; } };\n");
    dir.write("proj/tool.py", "def f():\n    return 1\n");
    dir.write("proj/Main.GO", "package main\nfunc main() { println(1) }\n");
    dir.write("proj/vendor/dep.go", "package dep\nfunc Dep() int { return 1 }\n");
    dir.write("proj/empty.c", "");
  }
  ScopedTempDir dir;
  std::string root;
};

TEST_F(ScanTest, FindsEntitiesAmbientTextAndCoverage) {
  auto d = documenterFor(dir, root);
  // Excluding the vendor directory by path drops its entities from discovery.
  d->ExcludeDirs = {root + "/vendor"};
  LogCapture logs;
  ASSERT_TRUE(Scan(*d).ok());
  ASSERT_NE(findByName(*d, "Cache.Get"), nullptr);
  ASSERT_NE(findByName(*d, "twice"), nullptr);
  auto api = findByName(*d, "Api");
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Metadata.Language, "cpp");    // headers are C++
  EXPECT_NE(findByName(*d, "Empty"), nullptr); // the body holds the whole function
  EXPECT_EQ(findByName(*d, "main"), nullptr);  // Main.GO has no language
  EXPECT_EQ(findByName(*d, "Dep"), nullptr);   // excluded
  auto f = findByName(*d, "f");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Metadata.Language, "python");
  // total must match the number of entities kept.
  EXPECT_EQ(d->total, static_cast<int64_t>(d->allEntities.size()));
  // Every kept entity has a positive ID and is the same object the store holds under that ID.
  for (const auto& e : d->allEntities) {
    EXPECT_GT(e->ID, 0);
    EXPECT_EQ(d->store->Entities->at(e->ID), e);
  }
  // A file's ambient text keeps code that lies outside its entities, such as the import.
  EXPECT_NE(d->store->FileAmbient->at(root + "/cache.go").str().find("import \"fmt\""),
            std::string::npos);
  const auto& files = *d->store->FileSummaries;
  EXPECT_GT(files.at(root + "/tool.py")->Coverage, 50);
  // An empty file still gets a summary, with coverage 0.
  EXPECT_EQ(files.at(root + "/empty.c")->Coverage, 0);
  EXPECT_GT(files.at(root + "/cache.go")->Coverage, 50);
  EXPECT_EQ(files.count(root + "/vendor/dep.go"), 1u); // exclusions do not apply to coverage
  // main.GO, tool.py and the rest: six listed files (vendor excluded).
  EXPECT_TRUE(logs.contains("msg=\"Scan found files\" count=6")) << logs.text();
}

// Ignore files inside the tree apply below their own directory, and a line naming a
// directory without a slash drops all of it, as git reads them.
TEST_F(ScanTest, IgnoreFilesInsideTheTreeExcludeDirectoriesNamedWithoutSlash) {
  // The root ignore file names vendor without a slash, so it must also match the nested
  // lib/vendor.
  dir.write("proj/.gitignore", "vendor\n");
  // An ignore file inside inc applies only below inc, where it hides api.h.
  dir.write("proj/inc/.gitignore", "*.h\n");
  dir.write("proj/lib/vendor/deep/more.go", "package more\nfunc More() int { return 2 }\n");
  dir.write("proj/lib/keep.go", "package lib\nfunc Keep() int { return 3 }\n");
  // Each scan runs once honoring ignore files and once not, so the only cause of missing entities
  // is the ignores.
  for (const bool exclude : {true, false}) {
    auto d = documenterFor(dir, root);
    d->ExcludeGitignore = exclude;
    ASSERT_TRUE(Scan(*d).ok());
    EXPECT_NE(findByName(*d, "Cache.Get"), nullptr);
    // keep.go sits beside the ignored lib/vendor and must survive.
    EXPECT_NE(findByName(*d, "Keep"), nullptr);
    EXPECT_EQ(findByName(*d, "Dep") == nullptr, exclude);
    EXPECT_EQ(findByName(*d, "More") == nullptr, exclude);
    EXPECT_EQ(findByName(*d, "Api") == nullptr, exclude);
  }
}

// Overlapping and repeated roots reach a file once, under the path it was first found by.
TEST_F(ScanTest, OverlappingRootsYieldEachFileOnce) {
  // A file link to util.c would make twice appear twice if links were followed.
  std::filesystem::create_symlink(root + "/util.c", root + "/util_link.c");
  // Combinations tried: the same root twice, the root then a subdirectory, the subdirectory first,
  // and a second spelling of the root that uses . and ..
  for (const std::vector<std::string>& roots : {std::vector<std::string>{root, root},
                                                {root, root + "/inc"},
                                                {root + "/inc", root},
                                                {root, root + "/./inc/.."}}) {
    auto m = store::Manager::NewManager(dir.file("s.bin"));
    ASSERT_TRUE(m.ok());
    auto d = New(roots, std::make_shared<const store::Manager>(*m),
                 std::make_shared<const analysis::Parser>(), {}, nullptr, 1);
    ASSERT_TRUE(Scan(*d).ok());
    std::map<std::string, int> names;
    for (const auto& e : d->allEntities)
      ++names[e->Name];
    // roots[1] in the failure message tells which combination failed.
    EXPECT_EQ(names["Api"], 1) << roots[1];
    EXPECT_EQ(names["twice"], 1) << roots[1];
    EXPECT_EQ(names["Cache.Get"], 1) << roots[1];
    // In every combination, the path recorded for api.h begins with root/inc/.
    EXPECT_EQ(findByName(*d, "Api")->Metadata.Filepath.find(root + "/inc/"), 0u) << roots[1];
  }
}

TEST_F(ScanTest, NoWorkersStillRunsOneWorker) {
  // Zero workers are requested, and Scan still parses the tree.
  auto d = documenterFor(dir, root, 0);
  ASSERT_TRUE(Scan(*d).ok());
  EXPECT_NE(findByName(*d, "Cache.Get"), nullptr);
}

// Twenty-five files over a single worker check that one worker parses every file.
TEST_F(ScanTest, ManyFilesOverFewWorkersAreAllParsed) {
  for (int i = 0; i < 25; ++i) {
    dir.write("proj/many/f" + std::to_string(i) + ".go",
              "package many\nfunc F" + std::to_string(i) + "() int { return 1 }\n");
  }
  auto d = documenterFor(dir, root, 1);
  ASSERT_TRUE(Scan(*d).ok());
  for (int i = 0; i < 25; ++i)
    EXPECT_NE(findByName(*d, "F" + std::to_string(i)), nullptr) << i;
}

TEST_F(ScanTest, SymbolicLinksAreNeverFollowed) {
  // A directory link to its own directory would loop, a file link that points at itself cannot be
  // read, and a second path to inc would duplicate Api if followed.
  std::filesystem::create_directory_symlink(".", root + "/loop");
  std::filesystem::create_symlink("self.c", root + "/self.c");
  std::filesystem::create_directory_symlink(root + "/inc", root + "/inc_again");
  auto d = documenterFor(dir, root);
  LogCapture logs;
  ASSERT_TRUE(Scan(*d).ok());
  int apis = 0;
  for (const auto& e : d->allEntities)
    apis += e->Name == "Api";
  EXPECT_EQ(apis, 1);
  // The self-referencing link is still listed as a file. Reading it fails when coverage is
  // computed, and that failure is logged.
  EXPECT_TRUE(logs.contains("Failed to read file for coverage calculation")) << logs.text();
}

TEST_F(ScanTest, ARootGivenAsALinkToADirectoryIsWalked) {
  const std::string link = dir.file("link");
  std::filesystem::create_directory_symlink(root, link);
  std::filesystem::create_directory_symlink(root + "/inc", root + "/inc_again");
  // The root itself is a link, and it is walked as the starting point.
  auto d = documenterFor(dir, link);
  ASSERT_TRUE(Scan(*d).ok());
  auto api = findByName(*d, "Api");
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Metadata.Filepath, link + "/inc/api.h"); // paths as walked, under the link
  EXPECT_NE(findByName(*d, "Cache.Get"), nullptr);
  int apis = 0;
  for (const auto& e : d->allEntities)
    apis += e->Name == "Api";
  EXPECT_EQ(apis, 1); // links below the root are still not followed
}

TEST_F(ScanTest, ARescanKeepsIDsAndPaidResultsOfUnchangedEntitiesOnly) {
  auto d = documenterFor(dir, root);
  ASSERT_TRUE(Scan(*d).ok());
  const int64_t getID = findByName(*d, "Cache.Get")->ID;
  const int64_t twiceID = findByName(*d, "twice")->ID;
  // Summaries are set and committed, so the next scan can show which of them survive.
  findByName(*d, "Cache.Get")->Phase1Summary = "returns the value";
  findByName(*d, "twice")->Phase1Summary = "doubles";
  ASSERT_TRUE(CommitToStore(*d).ok());

  // Only the body of twice changes, from x * 2 to x + x.
  dir.write("proj/util.c", "#include <stdio.h>\nint twice(int x) { return x + x; }\n");
  auto again = documenterFor(dir, root);
  ASSERT_TRUE(Scan(*again).ok());
  auto get = findByName(*again, "Cache.Get");
  auto twice = findByName(*again, "twice");
  // Both entities keep their IDs, but only the unchanged method keeps its summary.
  EXPECT_EQ(get->ID, getID);
  EXPECT_EQ(get->Phase1Summary, "returns the value");
  EXPECT_EQ(twice->ID, twiceID);
  EXPECT_FALSE(twice->Phase1Summary.has_value());
}

// Scans `root` with a fresh Documenter over the store the last one committed.
std::unique_ptr<Documenter> rescan(const ScopedTempDir& dir, const std::string& root) {
  auto d = documenterFor(dir, root);
  EXPECT_TRUE(Scan(*d).ok());
  return d;
}

// Counts store records rather than discovered entities, to catch leftovers duplicated in the
// store.
size_t recordsNamed(const records::ProjectStore& s, const std::string& name) {
  size_t n = 0;
  for (const auto& [id, e] : *s.Entities)
    n += e->Name == name;
  return n;
}

TEST_F(ScanTest, LinesInsertedAboveAnEntityKeepItsIDAndSummariesInOneRecord) {
  auto d = rescan(dir, root);
  auto get = findByName(*d, "Cache.Get");
  const int64_t id = get->ID, line = get->Metadata.StartLine;
  get->Phase1Summary = "returns the value";
  get->RefinedSummary = "refined";
  ASSERT_TRUE(CommitToStore(*d).ok());

  // Two comment lines added above the package clause move every entity down two lines without
  // changing its body.
  dir.write("proj/cache.go",
            "// Package cache keeps values.\n// Second line.\npackage cache\n\nimport \"fmt\"\n\n"
            "type Cache struct{ m map[string]string }\n\n"
            "func (c *Cache) Get(k string) string {\n\tfmt.Println(k)\n\treturn c.m[k]\n}\n\n"
            "func Empty() {}\n");
  auto again = rescan(dir, root);
  auto moved = findByName(*again, "Cache.Get");
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->ID, id);
  EXPECT_EQ(moved->Metadata.StartLine, line + 2);
  EXPECT_EQ(moved->Phase1Summary, "returns the value");
  EXPECT_EQ(moved->RefinedSummary, "refined");
  // The move must not leave the old record behind, and the index must hold exactly one key for the
  // ID.
  EXPECT_EQ(recordsNamed(*again->store, "Cache.Get"), 1u);
  EXPECT_EQ(again->store->Entities->size(), again->allEntities.size());
  size_t keys = 0;
  for (const auto& [key, value] : *again->store->EntityIndex)
    keys += value == id;
  EXPECT_EQ(keys, 1u);
}

TEST_F(ScanTest, EntitiesAlikeInNameAndSignatureKeepTheirOwnIDs) {
  // Two functions in one file share a name and differ only in body, so their position in the file
  // is what tells them apart.
  const std::string twoInits = "package cache\nfunc init() { a() }\nfunc init() { b() }\n";
  dir.write("proj/cache.go", twoInits);
  auto d = rescan(dir, root);
  std::vector<records::EntityPtr> inits;
  for (const auto& e : d->allEntities) {
    if (e->Name == "init") inits.push_back(e);
  }
  ASSERT_EQ(inits.size(), 2u);
  ASSERT_NE(inits[0]->ID, inits[1]->ID);
  inits[0]->Phase1Summary = "calls a";
  inits[1]->Phase1Summary = "calls b";
  ASSERT_TRUE(CommitToStore(*d).ok());

  // The first one changes and both move down: the second keeps its summary.
  dir.write("proj/cache.go", "package cache\n\nfunc init() { c() }\nfunc init() { b() }\n");
  auto again = rescan(dir, root);
  std::map<int64_t, records::EntityPtr> byID;
  for (const auto& e : again->allEntities) {
    if (e->Name == "init") byID[e->ID] = e;
  }
  ASSERT_EQ(byID.size(), 2u);
  // The first init changed its body and loses its summary. The second only moved, and keeps its
  // own summary instead of inheriting the first one's.
  EXPECT_FALSE(byID.at(inits[0]->ID)->Phase1Summary.has_value());
  EXPECT_EQ(byID.at(inits[1]->ID)->Phase1Summary, "calls b");
  EXPECT_EQ(recordsNamed(*again->store, "init"), 2u);
}

TEST_F(ScanTest, AStoreKeyedByStartLineIsReadAndReKeyed) {
  auto d = rescan(dir, root);
  auto get = findByName(*d, "Cache.Get");
  const int64_t id = get->ID;
  get->Phase1Summary = "kept";
  // The index as older versions wrote it: with the start line.
  d->store->EntityIndex->clear();
  (*d->store->EntityIndex)[root + "/cache.go|Cache.Get|" + get->Signature + "|" +
                           std::to_string(get->Metadata.StartLine)] = id;
  ASSERT_TRUE(CommitToStore(*d).ok());
  // Blank lines added at the top move Cache.Get, so its line-suffixed key no longer matches its
  // start line.
  dir.write("proj/cache.go",
            "\n\npackage cache\n\nimport \"fmt\"\n\ntype Cache struct{ m map[string]string }\n\n"
            "func (c *Cache) Get(k string) string {\n\tfmt.Println(k)\n\treturn c.m[k]\n}\n");
  auto again = rescan(dir, root);
  auto moved = findByName(*again, "Cache.Get");
  // The line-suffixed key is still read, the entity keeps its ID and summary, and the index is
  // rewritten under the current key with the old key dropped.
  EXPECT_EQ(moved->ID, id);
  EXPECT_EQ(moved->Phase1Summary, "kept");
  EXPECT_EQ(recordsNamed(*again->store, "Cache.Get"), 1u);
  EXPECT_EQ(again->store->EntityIndex->at(identityKey(*moved)), id);
  EXPECT_EQ(again->store->EntityIndex->count(root + "/cache.go|Cache.Get|" + moved->Signature +
                                             "|" + std::to_string(get->Metadata.StartLine)),
            0u);
}

TEST_F(ScanTest, RemovedFilesAndEntitiesLeaveNothingBehind) {
  // keep.go leaves an entity in the root folder after the other sources are gone.
  dir.write("proj/keep.go", "package cache\n\nfunc Keep() int { return 2 }\n");
  auto d = rescan(dir, root);
  const int64_t twiceID = findByName(*d, "twice")->ID;
  const int64_t emptyID = findByName(*d, "Empty")->ID;
  const int64_t apiID = findByName(*d, "Api")->ID;
  const std::string util = root + "/util.c", cache = root + "/cache.go", inc = root + "/inc";
  auto& s = *d->store;
  (*s.FileSummaries)[util]->Summary = "doubles";
  (*s.FileSummaries)[cache]->Summary = "a cache";
  (*s.LintIssues)[util] = {{.File = util, .Line = 2, .Message = "style"}};
  (*s.FolderSummaries)[inc] = std::make_shared<records::FolderSummary>();
  (*s.FolderSummaries)[root] = std::make_shared<records::FolderSummary>();
  (*s.FolderSummaries)["elsewhere"] = std::make_shared<records::FolderSummary>();
  (*s.Entities)[999] = entity("outside", "x", "elsewhere/o.go");
  // One dependency links two entities that will vanish; the other links the outside record 999 to
  // itself.
  s.Dependencies = {{.EntityA = twiceID, .EntityB = emptyID}, {.EntityA = 999, .EntityB = 999}};
  ASSERT_TRUE(CommitToStore(*d).ok());

  // util.c and all of inc are removed, and cache.go loses both of its functions.
  std::filesystem::remove(util);
  std::filesystem::remove_all(inc);
  dir.write("proj/cache.go", "package cache\n\nvar X = 1\n");
  auto again = rescan(dir, root);
  const auto& t = *again->store;
  for (int64_t gone : {twiceID, emptyID, apiID})
    EXPECT_EQ(t.Entities->count(gone), 0u) << gone;
  EXPECT_EQ(recordsNamed(t, "Cache.Get"), 0u);
  EXPECT_EQ(t.Entities->count(999), 1u); // not below a scanned root
  // The store holds the rescanned entities plus the one outside record.
  EXPECT_EQ(t.Entities->size(), again->allEntities.size() + 1);
  // No index key may point at a removed ID.
  for (const auto& [key, id] : *t.EntityIndex)
    EXPECT_NE(t.Entities->count(id), 0u) << key;
  EXPECT_EQ(t.FileSummaries->count(util), 0u);
  EXPECT_EQ(t.FileSummaries->at(cache)->Summary, ""); // made from entities that are gone
  EXPECT_NE(findByName(*again, "Keep"), nullptr);
  EXPECT_EQ(t.LintIssues->count(util), 0u);
  EXPECT_EQ(t.FileAmbient->count(util), 0u);
  EXPECT_EQ(t.FolderSummaries->count(inc), 0u);
  EXPECT_EQ(t.FolderSummaries->count(root), 1u); // still holds keep.go
  EXPECT_EQ(t.FolderSummaries->count("elsewhere"), 1u);
  // Only the dependency between surviving records remains.
  ASSERT_EQ(t.Dependencies.size(), 1u);
  EXPECT_EQ(t.Dependencies[0].EntityA, 999);
  // Input hashes of removed files are dropped as well, whatever their key prefix.
  for (const auto& [key, hash] : *t.InputHashes) {
    EXPECT_EQ(key.find(util), std::string::npos) << key;
    EXPECT_EQ(key.find(inc), std::string::npos) << key;
  }
}

TEST_F(ScanTest, NothingIsRemovedForARootThatCouldNotBeRead) {
  auto d = rescan(dir, root);
  const size_t before = d->store->Entities->size();
  (*d->store->FolderSummaries)[root] = std::make_shared<records::FolderSummary>();
  ASSERT_TRUE(CommitToStore(*d).ok());
  // Renaming the root after the Documenter is built makes the walk fail during Scan.
  auto again = documenterFor(dir, root); // the root was there when the run began
  std::filesystem::rename(root, dir.file("moved"));
  LogCapture logs;
  ASSERT_TRUE(Scan(*again).ok());
  EXPECT_TRUE(logs.contains("Walk error")) << logs.text();
  // A failed walk must not be read as every file being gone, so the store keeps its entities and
  // the folder summary.
  EXPECT_EQ(again->store->Entities->size(), before);
  EXPECT_EQ(again->store->FolderSummaries->count(root), 1u);
}

TEST_F(ScanTest, UnchangedFilesAreNotParsedAgain) {
  auto d = rescan(dir, root);
  // A mark that a new parse would not reproduce.
  findByName(*d, "Cache.Get")->TypeRefs = {"stored record"};
  // TypeRefs set here would be replaced by any fresh parse, so values that survive show the file
  // was reused.
  findByName(*d, "twice")->TypeRefs = {"stored record"};
  ASSERT_TRUE(CommitToStore(*d).ok());
  dir.write("proj/util.c", "#include <stdio.h>\nint twice(int x) { return x + x; }\n");
  LogCapture logs;
  auto again = rescan(dir, root);
  EXPECT_EQ(findByName(*again, "Cache.Get")->TypeRefs, std::vector<std::string>{"stored record"});
  // util.c changed, so it is parsed again and its mark disappears.
  EXPECT_NE(findByName(*again, "twice")->TypeRefs, std::vector<std::string>{"stored record"});
  // cache.go, inc/api.h, tool.py, vendor/dep.go and empty.c (no entities, unchanged) reused;
  // util.c changed.
  EXPECT_TRUE(logs.contains("msg=\"Reused unchanged files\" count=5")) << logs.text();
  // Reused files keep their ambient text as well.
  EXPECT_NE(again->store->FileAmbient->at(root + "/cache.go").str().find("fmt"), std::string::npos);
  EXPECT_EQ(again->store->Entities->size(), again->allEntities.size());
}

// Bodies and ambient texts wait in the spill file beside the store, and the store file holds
// them whole; a later analysis moves the loaded texts out again.
TEST(Scan, LongTextsWaitInTheSpillFileAndTheStoreHoldsThemWhole) {
  ScopedTempDir dir;
  // About twenty long lines of body and a 200-character constant make texts long enough to be
  // spilled.
  std::string body = "func Long() int {\n";
  for (int i = 0; i < 20; ++i)
    body += "\tx := " + std::to_string(i) + " // a line that makes the body long\n";
  body += "\treturn 0\n}";
  const std::string banner = "const banner = \"" + std::string(200, 'c') + "\"\n";
  dir.write("proj/p.go", "package p\n\n" + banner + "\n" + body + "\n\nfunc Short() {}\n");
  auto d = documenterFor(dir, dir.file("proj"));
  // The Documenter opens a spill file beside the store.
  ASSERT_NE(d->spill, nullptr);
  ASSERT_TRUE(Scan(*d).ok());
  const auto longOne = findByName(*d, "Long");
  ASSERT_NE(longOne, nullptr);
  // Spilled text still compares equal to its content.
  EXPECT_TRUE(longOne->Body.isSpilled());
  EXPECT_EQ(longOne->Body, body);
  ASSERT_EQ(d->store->FileAmbient->count(dir.file("proj/p.go")), 1u);
  const records::Text& stored = d->store->FileAmbient->at(dir.file("proj/p.go"));
  EXPECT_TRUE(stored.isSpilled());
  EXPECT_NE(stored.str().find(std::string(200, 'c')), std::string::npos);
  ASSERT_TRUE(CommitToStore(*d).ok());

  // A separate manager loads the store from the committed file.
  auto loaded = store::Manager::NewManager(dir.file("kestrum.bin"))->Load();
  ASSERT_EQ(loaded->Entities->count(longOne->ID), 1u);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->Entities->at(longOne->ID)->Body, body);
  // Loaded text is held in memory, not spilled.
  EXPECT_FALSE(loaded->Entities->at(longOne->ID)->Body.isSpilled());
  EXPECT_EQ(loaded->FileAmbient->at(dir.file("proj/p.go")), stored.str());

  // The file is unchanged, so the second analysis keeps the loaded record.
  auto again = documenterFor(dir, dir.file("proj"));
  // The linting stage is cleared, so the analysis runs without it.
  again->stages.OrchestrateLinting = nullptr;
  ASSERT_TRUE(AnalyzeProject(*again).ok());
  const auto& reloaded = again->store->Entities->at(longOne->ID)->Body;
  // The loaded record is reused, and the analysis spills its body again.
  EXPECT_TRUE(reloaded.isSpilled());
  EXPECT_EQ(reloaded, body);
}

TEST(Scan, NoFilesLeavesTheStoreAlone) {
  ScopedTempDir dir;
  std::filesystem::create_directory(dir.path() / "empty");
  auto d = documenterFor(dir, dir.file("empty"));
  (*d->store->Entities)[9] = entity("kept", "x");
  LogCapture logs;
  // An empty root yields no files. The record that was already there must survive, and no file
  // summaries appear.
  ASSERT_TRUE(Scan(*d).ok());
  EXPECT_EQ(d->total, 0);
  EXPECT_EQ(d->store->Entities->size(), 1u);
  EXPECT_TRUE(d->store->FileSummaries->empty());
  EXPECT_TRUE(logs.contains("msg=\"Scan found files\" count=0"));
  // Later discovery messages must be absent or report zero.
  EXPECT_FALSE(logs.contains("Files discovered"));
  EXPECT_TRUE(logs.contains("msg=\"Discovery completed\" entities_found=0"));
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
  // Remembers any existing value so the destructor can restore it, or can unset the variable if it
  // was unset before.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Copying is deleted so the variable is restored only once.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  const char* name_;
  // Empty when the variable was unset before construction.
  std::optional<std::string> old_;
};

// Go source of at least `size` bytes: one function, then comment lines up to the size.
std::string goOfSize(const std::string& name, size_t size) {
  std::string text = "package p\n\nfunc " + name + "() int { return 1 }\n";
  while (text.size() < size)
    text += "// filler line of a large generated file\n";
  // The filler can overshoot the size. Trimming to size - 1 and adding a newline gives exactly
  // size bytes: 20001 becomes 20000 characters plus "\n".
  text.resize(size - 1);
  return text + "\n";
}

// Files that are not parsed (too large, not text) are logged with the reason and get no
// entities, no ambient text, no content hash and coverage 0; the others beside them are parsed.
TEST(Scan, FilesThatAreNotTextOrTooLargeAreSkippedWithAWarning) {
  // The limit is set through the environment for this test only. With 20000, over.go has 20001
  // bytes and at_limit.go exactly 20000.
  constexpr size_t kLimit = 20000;
  ScopedEnv limit("KESTRUM_MAX_FILE_BYTES", std::to_string(kLimit));
  // A fixed seed keeps the random bytes the same on every run.
  std::mt19937 rng(7);
  std::string random(16384, '\0');
  for (char& c : random)
    c = static_cast<char>(rng() & 0xFF);
  // 31 bytes of source followed by 200 bytes that are not UTF-8 make 231 bytes, matching the
  // expected reason.
  std::string latin1 = "package p\n\nfunc Latin1() {}\n// ";
  latin1 += std::string(200, '\xE9');
  std::string nul = "package p\n\nfunc WithNul() int { return 1 }\n";
  // A NUL at offset 9 marks the file as not text, even though the source would otherwise parse.
  nul[9] = '\0';
  // few_invalid.go holds one byte that is not UTF-8 and is still parsed, so the text check
  // tolerates a small share of invalid bytes.
  struct Case {
    const char* file;
    std::string content;
    const char* entity;  // found when parsed
    const char* warning; // the warning's message and first keys when skipped, else null
  } cases[] = {
      {"nul.go", nul, "WithNul",
       "msg=\"Skipping file that is not text\" path=%s "
       "reason=\"NUL byte at offset 9\""},
      {"random.c", random, nullptr, "msg=\"Skipping file that is not text\" path=%s"},
      {"latin1.go", latin1, "Latin1",
       "msg=\"Skipping file that is not text\" path=%s reason=\"200 of 231 bytes are not UTF-8\""},
      {"few_invalid.go", "package p\n\n// caf\xE9 au lait\nfunc FewInvalid() int { return 1 }\n",
       "FewInvalid", nullptr},
      {"over.go", goOfSize("Over", kLimit + 1), "Over",
       "msg=\"Skipping file larger than the size limit\" path=%s size=20001 limit=20000"},
      {"at_limit.go", goOfSize("AtLimit", kLimit), "AtLimit", nullptr},
  };
  ScopedTempDir dir;
  for (const Case& c : cases)
    dir.write(std::string("proj/") + c.file, c.content);
  auto d = documenterFor(dir, dir.file("proj"));
  LogCapture logs(static_cast<int>(base::LogLevel::kInfo));
  ASSERT_TRUE(Scan(*d).ok());
  const std::string log = logs.text();
  const auto& s = *d->store;
  for (const Case& c : cases) {
    const std::string path = dir.file(std::string("proj/") + c.file);
    // A case counts as parsed exactly when it expects no warning.
    const bool parsed = c.warning == nullptr;
    if (c.entity) EXPECT_EQ(findByName(*d, c.entity) != nullptr, parsed) << c.file;
    // Only parsed files get a content hash, so a skipped file is examined again on the next scan.
    EXPECT_EQ(s.InputHashes->count("content:" + path), parsed ? 1u : 0u) << c.file;
    // Every file gets a summary, whether it was skipped or parsed.
    EXPECT_EQ(s.FileSummaries->count(path), 1u) << c.file;
    if (parsed) {
      // A parsed file must not appear in any captured log line.
      EXPECT_EQ(log.find("path=" + path), std::string::npos) << c.file << "\n" << log;
      continue;
    }
    std::string expected = c.warning;
    expected.replace(expected.find("%s"), 2, path);
    // The warning is matched with its level and leading keys, and further keys may follow.
    EXPECT_NE(log.find("level=WARN " + expected), std::string::npos) << expected << "\n" << log;
    EXPECT_EQ(s.FileSummaries->at(path)->Coverage, 0) << c.file;
    EXPECT_EQ(s.FileAmbient->count(path), 0u) << c.file;
    // Skipped files are not among the admitted files.
    EXPECT_EQ(std::count(d->admittedFiles->begin(), d->admittedFiles->end(), path), 0) << c.file;
  }
  EXPECT_EQ(s.Entities->size(), 2u); // FewInvalid and AtLimit
}

// A file that turns into one that is not parsed loses what its earlier parse (and linting)
// stored, and is looked at again (and reported again) by every later scan: nothing of it is
// reused.
TEST(Scan, AFileThatBecomesBinaryLosesItsEntitiesAndIsReportedOnEveryScan) {
  ScopedTempDir dir;
  dir.write("proj/a.go", "package p\n\nimport \"fmt\"\n\nfunc A() { fmt.Println(1) }\n");
  dir.write("proj/b.go", "package p\n\nfunc B() int { return 2 }\n");
  auto first = documenterFor(dir, dir.file("proj"));
  ASSERT_TRUE(Scan(*first).ok());
  ASSERT_NE(findByName(*first, "A"), nullptr);
  // b.go's lint issues must survive, while a.go's are dropped once a.go stops being text.
  const std::string b = dir.file("proj/b.go");
  (*first->store->LintIssues)[dir.file("proj/a.go")] = {
      {.File = dir.file("proj/a.go"), .Line = 5, .Message = "old", .Source = "golangci-lint"}};
  (*first->store->LintIssues)[b] = {
      {.File = b, .Line = 3, .Message = "kept", .Source = "golangci-lint"}};
  ASSERT_TRUE(CommitToStore(*first).ok());

  // a.go is rewritten to begin with binary bytes, so it is no longer text.
  dir.write("proj/a.go", std::string("\x7f"
                                     "ELF\x02\x01\x01\0\0\0\0",
                                     11) +
                             "func A() {}\n");
  const std::string a = dir.file("proj/a.go");
  // Two scans, each committed, show that nothing is reused: the file is examined and reported
  // every time.
  for (int scan = 0; scan < 2; ++scan) {
    auto d = documenterFor(dir, dir.file("proj"));
    LogCapture logs(static_cast<int>(base::LogLevel::kInfo));
    ASSERT_TRUE(Scan(*d).ok());
    ASSERT_TRUE(CommitToStore(*d).ok());
    EXPECT_TRUE(logs.contains("level=WARN msg=\"Skipping file that is not text\" path=" + a +
                              " reason=\"NUL byte at offset 7\""))
        << "scan " << scan << "\n"
        << logs.text();
    const auto& s = *d->store;
    EXPECT_EQ(findByName(*d, "A"), nullptr);
    EXPECT_NE(findByName(*d, "B"), nullptr);
    for (const auto& [id, e] : *s.Entities)
      EXPECT_NE(e->Metadata.Filepath, a) << e->Name;
    // No index key may begin with a.go's path.
    for (const auto& [key, id] : *s.EntityIndex)
      EXPECT_NE(key.rfind(a + "|", 0), 0u) << key;
    EXPECT_EQ(s.FileAmbient->count(a), 0u);
    // Without a content hash, the next scan cannot treat the file as unchanged.
    EXPECT_EQ(s.InputHashes->count("content:" + a), 0u);
    EXPECT_EQ(s.FileSummaries->at(a)->Coverage, 0);
    EXPECT_EQ(s.LintIssues->count(a), 0u);
    EXPECT_EQ(s.LintIssues->count(b), 1u);
  }
}

} // namespace
} // namespace kestrum::pipeline
