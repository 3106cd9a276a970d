/*
 * Builds small project stores, plans a vault from them and checks the Mermaid call graph drawn for
 * one file, plus the escaping applied to node labels. The `fn` helper adds function entities whose
 * start line equals their ID, so ordering by line and ordering by ID agree. `testing::linkNames`
 * runs before `planVault` so that callee names become callee IDs. The tests then change those IDs
 * to show that edges follow the IDs and not the names. Expected graphs are compared as whole
 * strings, so node numbering and edge order are part of what is checked.
 */
#include "vault/call_graph.h"

#include <gtest/gtest.h>

#include <regex>

#include "vault/sample_store.h"

namespace kestrum::vault {
namespace {

using testing::addEntity;

// Adds a function entity and sets its start line to its ID, so `f1`…`f50` or `main`, `helper` sort
// in the order they were added.
void fn(records::ProjectStore& s, int64_t id, const std::string& name, const std::string& file,
        std::vector<std::string> callees = {}) {
  addEntity(s, {id, name, "function", file, "", {}, {}, {}, std::move(callees)});
  (*s.Entities)[id]->Metadata.StartLine = id;
}

TEST(CallGraph, CallsInsideTheFileAndToDirectCalleesElsewhere) {
  records::ProjectStore s = records::NewProjectStore("/p");
  fn(s, 1, "main", "/p/m.go", {"helper", "lib.Do", "fmt.Println", "helper"});
  fn(s, 2, "helper", "/p/m.go", {"helper"});
  fn(s, 3, "lib.Do", "/p/lib/lib.go", {"deeper"});
  fn(s, 4, "deeper", "/p/lib/lib.go");
  fn(s, 5, "helper", "/p/other/m.go"); // a namesake no call was resolved to
  // The ID list is edited only after `linkNames` has resolved the names. Main's first resolved ID
  // is dropped and ID 5 is appended, so the graph should show an edge to the other file's `helper`
  // and none to this file's `helper`, even though the callee names still say "helper".
  testing::linkNames(s);
  (*s.Entities)[1]->CalleeIDs.push_back(5);
  (*s.Entities)[1]->CalleeIDs.erase((*s.Entities)[1]->CalleeIDs.begin());
  const VaultPlan plan = planVault(s);
  // The file's own entities come first (n0, n1), then outside callees labelled with their path
  // relative to the root. `fmt.Println` has no entity and gets no node. `deeper` is a callee of a
  // callee, so it is not drawn.
  EXPECT_EQ(callGraph(plan.files.at("/p/m.go"), plan), "```mermaid\n"
                                                       "flowchart LR\n"
                                                       "  n0[\"main\"]\n"
                                                       "  n1[\"helper\"]\n"
                                                       "  n2[\"lib.Do · lib/lib.go\"]\n"
                                                       "  n3[\"helper · other/m.go\"]\n"
                                                       "  n0 --> n2\n"
                                                       "  n0 --> n3\n"
                                                       "  n1 --> n1\n"
                                                       "```\n");
}

TEST(CallGraph, StaysWithinTheNodeLimitAndCountsTheRest) {
  records::ProjectStore s = records::NewProjectStore("/p");
  std::vector<std::string> all;
  for (int i = 1; i <= 50; ++i)
    all.push_back("f" + std::to_string(i));
  // Every function calls all 50, so the graph would have 50 nodes without a limit.
  for (int i = 1; i <= 50; ++i)
    fn(s, i, "f" + std::to_string(i), "/p/big.c", all);
  testing::linkNames(s);
  const VaultPlan plan = planVault(s);
  const std::string g = callGraph(plan.files.at("/p/big.c"), plan);
  // This pattern matches only numbered node lines. The `more[...]` summary line has no digits
  // after its name, so it is not counted.
  const std::regex node(R"(\n  n\d+\[)");
  EXPECT_EQ(std::distance(std::sregex_iterator(g.begin(), g.end(), node), std::sregex_iterator()),
            static_cast<long>(kMaxGraphNodes));
  // With 50 entities and 10 reported as left over, the limit asserted here is 40, so nodes run n0
  // to n39 and `n40` must never appear.
  EXPECT_NE(g.find("  more[\"10 more entities not shown\"]\n"), std::string::npos) << g;
  EXPECT_EQ(g.find("n40"), std::string::npos);
}

// Each character that could end a quoted label, a tag or the surrounding code fence becomes
// `#code;`. A newline becomes a space, and non-ASCII letters pass through unchanged.
TEST(MermaidText, NamesCannotBreakTheLabelOrTheCodeBlock) {
  EXPECT_EQ(mermaidText("operator\"\"_m"), "operator#34;#34;_m");
  EXPECT_EQ(mermaidText("a<b>&c#d"), "a#60;b#62;#38;c#35;d");
  EXPECT_EQ(mermaidText("```x```"), "#96;#96;#96;x#96;#96;#96;");
  EXPECT_EQ(mermaidText("operator[]|;\\"), "operator#91;#93;#124;#59;#92;");
  EXPECT_EQ(mermaidText("line\nbreak"), "line break");
  EXPECT_EQ(mermaidText("Größe::area()"), "Größe::area()");
}

} // namespace
} // namespace kestrum::vault
