// Python extraction on a small module: qualified names, decorated spans, local definitions,
// signatures, callees through imports and the own class, annotations and ambient text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/parser.h"

namespace kestrum::analysis {
namespace {

using ::testing::ElementsAre;

std::string fixture(const std::string& name) {
  return std::string(KESTRUM_SOURCE_DIR) + "/tests/fixtures/analysis/" + name;
}

class PythonFixture : public ::testing::Test {
protected:
  void SetUp() override {
    Result<ParsedBatch> r = Parser().ParseFiles("python", {fixture("codec.py")});
    ASSERT_TRUE(r.ok()) << r.error().message();
    batch = std::move(r).value();
  }
  const records::EntityData& entity(const std::string& name) const {
    for (const auto& e : batch.entities) {
      if (e.Name == name) return e;
    }
    ADD_FAILURE() << "no entity " << name;
    static const records::EntityData none;
    return none;
  }
  ParsedBatch batch;
};

TEST_F(PythonFixture, NamesAreQualifiedAndLocalDefinitionsAreNoEntities) {
  std::vector<std::string> names;
  for (const auto& e : batch.entities)
    names.push_back(e.Name + " " + e.EntityType + " " + std::to_string(e.Metadata.StartLine));
  EXPECT_THAT(names, ElementsAre("top function 10", "Codec class 22", "Codec.Options class 25",
                                 "Codec.Options.get function 26", "Codec.Options.find function 29",
                                 "Codec.make function 32", "Codec.encode function 36",
                                 "Codec.reset function 40", "helper function 45"));
  for (const auto& e : batch.entities)
    EXPECT_EQ(e.Metadata.Language, "python") << e.Name;
}

TEST_F(PythonFixture, DecoratedDefinitionSpansItsDecorators) {
  const auto& top = entity("top");
  EXPECT_TRUE(top.Body.str().starts_with("@decorate(1)\ndef top(")) << top.Body.str();
  EXPECT_EQ(top.Metadata.EndLine, 19);
  EXPECT_EQ(top.Signature, "def top(a: int, b=LIMIT)");
  EXPECT_EQ(entity("Codec.encode").Signature, "async def encode(self, value)");
  EXPECT_EQ(entity("Codec").Signature, "");
  EXPECT_TRUE(entity("Codec.make").Body.str().starts_with("@staticmethod\n"))
      << entity("Codec.make").Body.str();
}

TEST_F(PythonFixture, CalleesNameTheirTargetsThroughImportsAndTheOwnClass) {
  struct Case {
    std::string entity;
    std::vector<std::string> callees;
  };
  const Case cases[] = {
      // A local function's calls are its enclosing function's.
      {"top", {"decorate", "helper", "json.dumps", "inner", "helpers.load", "helpers.save"}},
      {"Codec.Options.get", {"Codec.Options.find"}},
      // A static method has no receiver; a class of the module is named as such.
      {"Codec.make", {"Codec.parse"}},
      {"Codec.encode", {"Codec.reset", "ElementTree.tostring", "path.join", ".thing"}},
      // A function-local import counts, and so does a later one.
      {"Codec.reset", {"re.compile", "top"}},
      // A call of the function itself is not listed.
      {"helper", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(entity(c.entity).Callees, c.callees) << c.entity;
}

TEST_F(PythonFixture, AnnotationsAreTypeRefsAndImportsAreAmbient) {
  EXPECT_THAT(entity("top").TypeRefs, ElementsAre("int", "str"));
  EXPECT_THAT(entity("Codec.make").TypeRefs, ElementsAre("Options"));
  ASSERT_EQ(batch.ambient.count(fixture("codec.py")), 1u);
  EXPECT_EQ(batch.ambient.at(fixture("codec.py")).str(),
            "import json\nimport xml.etree.ElementTree as ET\nfrom os import path as osp\n"
            "from .helpers import load, save as store\nLIMIT = 10\nimport re\n");
}

} // namespace
} // namespace kestrum::analysis
