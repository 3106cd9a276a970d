/*
 * Tests how a page's Callers or Callees list is written. partitionRefs splits names into those
 * with a page in a LinkTable and external ones, addRefsSection writes the linked names as
 * wiki-link bullets and then an "External" subsection, and refsSection does the same from entity
 * IDs resolved through a VaultPlan. The first tests use fixed tables; the last builds a store and
 * plans a vault from it.
 */
#include "vault/refs_section.h"

#include <gtest/gtest.h>

#include "vault/sample_store.h"
#include "vault/vault_plan.h"

namespace kestrum::vault {
namespace {

// The operator[] page path holds its brackets percent-encoded, while the label written for it uses
// fullwidth brackets instead.
const LinkTable kLinks = {{"Run", "Entities/cmd/main.go/Run.md"},
                          {"Cache", "Entities/c.go/Cache.md"},
                          {"operator[]", "Entities/v.h/operator%5B%5D.md"}};
// Kinds decide the label: a "function" gets "()" after its name and a "type" does not, as the
// expected Run() and Cache show.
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
  // With no linked names the output starts with the blank line before the External heading.
  // External names get the same bracket replacement as labels but no wiki link.
  EXPECT_EQ(addRefsSection("Callees", {}, {"std::sqrt", "operator[]x"}, kLinks, kTypes),
            "\n### External Callees\n- std::sqrt\n- operator［］x\n");
}

// A call links the page of the entity its ID names, labelled by that entity's kind; a name
// without an edge is external, even when some entity of the store bears it.
TEST(RefsSection, LinksTheEntitiesOfTheIDsAndNoNamesake) {
  records::ProjectStore s = records::NewProjectStore("/p");
  testing::addEntity(s, {1, "helper", "struct", "/p/a.go", "", {}, {}, {}, {}});
  testing::addEntity(s, {2, "helper", "function", "/p/b.go", "", {}, {}, {}, {}});
  testing::addEntity(s, {3, "helper", "function", "/p/b.go", "", {}, {}, {}, {}});
  (*s.Entities)[2]->Metadata.StartLine = 20;
  (*s.Entities)[3]->Metadata.StartLine = 10;
  const VaultPlan plan = planVault(s);
  EXPECT_EQ(plan.entityPages.at(3), "Entities/b.go/helper.md");
  EXPECT_EQ(plan.entityPages.at(2), "Entities/b.go/helper (2).md");
  struct Case {
    std::vector<std::string> names;
    std::vector<int64_t> ids;
    std::string want;
  };
  // The first row links nothing despite three helper entities, a repeated ID is written once in
  // first-seen order, entity 1's "struct" kind gets no "()", and the unknown ID 99 leaves only the
  // heading.
  const Case cases[] = {
      {{"helper", "x"}, {}, "## Callees\n\n### External Callees\n- helper\n- x\n"},
      {{"helper", "x"},
       {3},
       "## Callees\n- [[Entities/b.go/helper.md|helper()]]\n\n### External Callees\n- x\n"},
      {{"helper"},
       {2, 3, 2},
       "## Callees\n- [[Entities/b.go/helper (2).md|helper()]]\n"
       "- [[Entities/b.go/helper.md|helper()]]\n"},
      {{"helper"}, {1}, "## Callees\n- [[Entities/a.go/helper.md|helper]]\n"},
      {{}, {99}, "## Callees\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refsSection("Callees", c.names, c.ids, plan), c.want)
        << ::testing::PrintToString(c.ids);
  }
}

} // namespace
} // namespace kestrum::vault
