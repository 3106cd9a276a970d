#include "vault/refs_section.h"

#include <gtest/gtest.h>

#include "vault/sample_store.h"
#include "vault/vault_plan.h"

namespace kestrum::vault {
namespace {

const LinkTable kLinks = {{"Run", "Entities/cmd/main.go/Run.md"},
                          {"Cache", "Entities/c.go/Cache.md"},
                          {"operator[]", "Entities/v.h/operator%5B%5D.md"}};
const TypeTable kTypes = {{"Run", "function"}, {"Cache", "type"}, {"operator[]", "function"}};

TEST(PartitionRefs, DropsRepeatsAndKeepsFirstOccurrenceOrder) {
  const RefNames parts =
      partitionRefs({"main.init", "Run", "Cache", "Run", "os.Exit", "main.init"}, kLinks);
  EXPECT_EQ(parts.linked, (std::vector<std::string>{"Run", "Cache"}));
  EXPECT_EQ(parts.external, (std::vector<std::string>{"main.init", "os.Exit"}));
}

TEST(AddRefsSection, LinksThenExternalNames) {
  EXPECT_EQ(
      addRefsSection("Callers", {"Run", "Cache", "operator[]"}, {"main.init"}, kLinks, kTypes),
      "- [[Entities/cmd/main.go/Run.md|Run()]]\n"
      "- [[Entities/c.go/Cache.md|Cache]]\n"
      "- [[Entities/v.h/operator%5B%5D.md|operator［］()]]\n"
      "\n"
      "### External Callers\n"
      "- main.init\n");
}

TEST(AddRefsSection, NoExternalBlockWithoutExternalNames) {
  EXPECT_EQ(addRefsSection("Callees", {"Run"}, {}, kLinks, kTypes),
            "- [[Entities/cmd/main.go/Run.md|Run()]]\n");
  EXPECT_EQ(addRefsSection("Callees", {}, {"std::sqrt", "operator[]x"}, kLinks, kTypes),
            "\n### External Callees\n- std::sqrt\n- operator［］x\n");
}

// An overloaded or repeated name stands for the entity in the referring entity's own file when
// there is one, else for the first by file, line and ID; the label follows that entity's kind.
TEST(RefsSection, ResolvesRepeatedNamesFromTheReferringFile) {
  records::ProjectStore s = records::NewProjectStore("/p");
  testing::addEntity(s, {1, "helper", "struct", "/p/a.go", "", {}, {}, {}, {}});
  testing::addEntity(s, {2, "helper", "function", "/p/b.go", "", {}, {}, {}, {}});
  testing::addEntity(s, {3, "helper", "function", "/p/b.go", "", {}, {}, {}, {}});
  testing::addEntity(s, {4, "fromB", "function", "/p/b.go", "", {}, {}, {}, {"helper", "x"}});
  testing::addEntity(s, {5, "fromC", "function", "/p/c.go", "", {}, {}, {}, {"helper"}});
  (*s.Entities)[2]->Metadata.StartLine = 20;
  (*s.Entities)[3]->Metadata.StartLine = 10;
  const VaultPlan plan = planVault(s);
  EXPECT_EQ(refsSection("Callees", (*s.Entities)[4]->Callees, *(*s.Entities)[4], plan),
            "## Callees\n- [[Entities/b.go/helper.md|helper()]]\n\n### External Callees\n- x\n");
  EXPECT_EQ(plan.entityPages.at(3), "Entities/b.go/helper.md");
  EXPECT_EQ(plan.entityPages.at(2), "Entities/b.go/helper (2).md");
  EXPECT_EQ(refsSection("Callees", (*s.Entities)[5]->Callees, *(*s.Entities)[5], plan),
            "## Callees\n- [[Entities/a.go/helper.md|helper]]\n");
}

} // namespace
} // namespace kestrum::vault
