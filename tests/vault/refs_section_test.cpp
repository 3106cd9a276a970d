#include "vault/refs_section.h"

#include <gtest/gtest.h>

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
      "- [[Entities/v.h/operator%5B%5D.md|operator%5B%5D()]]\n"
      "\n"
      "### External Callers\n"
      "- main.init\n");
}

TEST(AddRefsSection, NoExternalBlockWithoutExternalNames) {
  EXPECT_EQ(addRefsSection("Callees", {"Run"}, {}, kLinks, kTypes),
            "- [[Entities/cmd/main.go/Run.md|Run()]]\n");
  EXPECT_EQ(addRefsSection("Callees", {}, {"std::sqrt", "operator[]x"}, kLinks, kTypes),
            "\n### External Callees\n- std::sqrt\n- operator[]x\n");
}

} // namespace
} // namespace kestrum::vault
