// A documentation run of the built program, against the bundled stand-in, over Go, C and C++
// whose identifiers, files and folders are not ASCII: the run succeeds, every entity is
// documented, and every name is stored byte for byte as the source spells it.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "hostile_support.h"

namespace kestrum {
namespace {

using testing::has;
using testing::ProcessResult;
using testing::ScopedTempDir;

const std::string kReplacement = "\xEF\xBF\xBD"; // U+FFFD, what a writer puts for a bad byte

struct Source {
  std::string path; // under the tree
  std::string text;
  std::vector<std::string> names; // the entities it defines, as the source spells them
};

// Functions whose first line runs past the 120 bytes the stand-in quotes of a line, inside
// parameters of three-byte characters. The names grow by a two-byte character each, so over
// the three the limit falls on each byte of a character.
void addLongFunctions(Source& s, const std::string& stem, const std::string& form) {
  std::string name1, name2;
  for (int i = 0; i < 20; ++i) {
    name1 += "名前";
    name2 += "東京";
  }
  for (int pad = 0; pad < 3; ++pad) {
    std::string name = stem;
    for (int i = 0; i < pad; ++i)
      name += "ß";
    std::string line = form;
    const std::pair<std::string, std::string> fills[] = {
        {"NAME", name}, {"P1", name1}, {"P2", name2}};
    for (const auto& [key, value] : fills)
      line.replace(line.find(key), key.size(), value);
    s.text += "\n" + line + "\n";
    s.names.push_back(name);
  }
}

std::vector<Source> sources() {
  Source go{"straße/grüße.go",
            "package straße\n\n"
            "// Größe is the extent of a rectangle.\n"
            "type Größe struct{ Breite, Höhe int }\n\n"
            "func (g *Größe) Fläche() int { return g.Breite * g.Höhe }\n\n"
            "func Grüße(straße string) string { return \"Grüße aus der \" + straße }\n\n"
            "func 東京(名前 string) string { return Grüße(名前) }\n",
            {"Größe", "Größe.Fläche", "Grüße", "東京"}};
  addLongFunctions(go, "Weit", "func NAME(P1 string, P2 string) int { return 0 }");
  // A universal character name is an identifier's spelling too (GCC reads maßstab).
  Source c{"größe.c",
           "int größe(void) { return 1; }\n\n"
           "int ma\\u00DFstab(int wert) { return wert * größe(); }\n",
           {"größe", "ma\\u00DFstab"}};
  addLongFunctions(c, "weit", "int NAME(int P1, int P2) { return 0; }");
  Source cpp{"räume/fläche.cpp",
             "namespace straße {\n"
             "class Fläche {\n"
             "public:\n"
             "  int höhe() const { return 2; }\n"
             "};\n"
             "} // namespace straße\n\n"
             "int 名前(const straße::Fläche& f) { return f.höhe(); }\n",
             {"straße", "straße::Fläche", "straße::Fläche::höhe", "名前"}};
  addLongFunctions(cpp, "fern", "int NAME(int P1, int P2) { return 0; }");
  return {go, c, cpp};
}

TEST(NonAscii, EveryEntityIsDocumentedUnderItsOwnName) {
  ScopedTempDir dir;
  const std::string root = dir.file("tree");
  std::map<std::string, std::set<std::string>> namesOfFile; // by full path
  for (const Source& s : sources()) {
    dir.write("tree/" + s.path, s.text);
    namesOfFile[root + "/" + s.path].insert(s.names.begin(), s.names.end());
  }
  testing::StandinProcess server(dir, "standin", {"--slots", "2"});
  ASSERT_TRUE(server.running());
  ProcessResult r = testing::runProcess(
      {testing::kestrumBinary(), "-r", root, "-db", "s.bin", "-u", server.url(), "-p", "2"},
      testing::runOptions(dir, 600));
  ASSERT_FALSE(r.timedOut) << testing::tailOf(r.err);
  ASSERT_EQ(r.exitStatus, 0) << testing::tailOf(r.err);
  EXPECT_TRUE(has(r.err, "msg=\"Documentation complete\"")) << testing::tailOf(r.err);

  auto s = testing::loadStore(dir.file("s.bin"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  std::map<std::string, std::set<std::string>> stored;
  std::set<std::string> namespaces; // documented through their members
  for (const auto& [id, e] : *s->Entities) {
    stored[e->Metadata.Filepath].insert(e->Name);
    if (e->EntityType == "namespace") {
      namespaces.insert(e->Name);
      continue;
    }
    // The stand-in's answers open with the name the prompt gave: it went out and came back
    // whole.
    EXPECT_EQ(e->Phase1Summary.value_or("").rfind(e->Name + " is a ", 0), 0u)
        << e->Name << ": " << e->Phase1Summary.value_or("(none)");
    EXPECT_EQ(e->RefinedSummary.value_or("").rfind(e->Name + " ", 0), 0u)
        << e->Name << ": " << e->RefinedSummary.value_or("(none)");
    EXPECT_FALSE(has(e->Phase1Summary.value_or("") + e->RefinedSummary.value_or(""), kReplacement))
        << e->Name;
  }
  EXPECT_EQ(stored, namesOfFile);

  for (const auto& [path, names] : namesOfFile) {
    ASSERT_EQ(s->FileSummaries->count(path), 1u) << path;
    const std::string& summary = s->FileSummaries->at(path)->Summary;
    EXPECT_FALSE(has(summary, kReplacement)) << summary;
    for (const std::string& name : names) {
      if (namespaces.count(name) > 0) continue;
      EXPECT_TRUE(has(summary, name)) << name << " in " << summary;
    }
  }
  for (const std::string& folder : {root, root + "/straße", root + "/räume"}) {
    ASSERT_EQ(s->FolderSummaries->count(folder), 1u) << folder;
    EXPECT_FALSE(s->FolderSummaries->at(folder)->Summary.empty()) << folder;
  }
  EXPECT_FALSE(s->Analysis.OverallSummary.empty());
}

} // namespace
} // namespace kestrum
