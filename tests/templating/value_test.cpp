// The adaptors that expose C++ structs to templates.
#include "templating/value.h"

#include <gtest/gtest.h>

namespace kestrum::templating {
namespace {

// A record with one text field, used both as a nested record and as an optional one.
struct Owner {
  std::string Name;
};

// One member of each kind the adaptors handle: scalars, optional text, lists, a nested record, an
// optional record, recursive children and a table.
struct Node {
  std::string Name;
  std::int64_t Count = 0;
  double Ratio = 0;
  bool Flag = false;
  std::optional<std::string> Note;
  std::vector<std::string> Tags;
  Owner Boss;
  std::optional<Owner> Deputy;
  std::vector<Node> Children;
  std::map<std::string, std::int64_t> Table;
  std::string label() const { return Name + "!"; }
};

// Built once on first call. The returned reference lives as long as the program.
const RecordType<Owner>& ownerType() {
  static const auto type = RecordType<Owner>("Owner").field("Name", &Owner::Name);
  return type;
}

// Children is given the nodeType function, not its result, because calling nodeType() here would
// re-enter this static's initialization before it finishes. Doubled derives its value from Count,
// and Label is a method rather than a stored field.
const RecordType<Node>& nodeType() {
  static const auto type =
      RecordType<Node>("Node")
          .field("Name", &Node::Name)
          .field("Count", &Node::Count)
          .field("Ratio", &Node::Ratio)
          .field("Flag", &Node::Flag)
          .field("Note", &Node::Note)
          .field("Tags", &Node::Tags)
          .field("Boss", &Node::Boss, ownerType())
          .field("Deputy", &Node::Deputy, ownerType())
          .field("Children", &Node::Children, nodeType)
          .field("Table", &Node::Table)
          .field("Doubled", &Node::Count, [](std::int64_t c) { return Value::integer(2 * c); })
          .method("Label", [](const Node& n) { return toValue(n.label()); });
  return type;
}

struct Outer {
  Node Inner;
  std::string Name;
};

// Inner's fields are promoted into Outer, and Outer's own Name shadows Inner's Name.
const RecordType<Outer>& outerType() {
  static const auto type = RecordType<Outer>("Outer")
                               .embed("Inner", &Outer::Inner, nodeType())
                               .field("Name", &Outer::Name);
  return type;
}

// Note is set to empty text, so it is a present reference. Deputy is unset, so it is absent but
// still typed *Owner. fieldNames follows registration order and leaves out methods such as Label.
TEST(RecordTypeTest, ExposesMembersByName) {
  Node child;
  child.Name = "kid";
  Node n;
  n.Name = "n";
  n.Count = 3;
  n.Ratio = 0.5;
  n.Flag = true;
  n.Note = "";
  n.Tags = {"a", "b"};
  n.Boss.Name = "boss";
  n.Children = {child};
  n.Table = {{"go", 2}};
  const Value v = nodeType().bind(n);
  const Record& r = v.asRecord();
  EXPECT_EQ(v.typeName(), "Node");
  EXPECT_EQ(r.lookup("Name")->asText(), "n");
  EXPECT_EQ(r.lookup("Count")->asInt(), 3);
  EXPECT_EQ(r.lookup("Ratio")->asFloat(), 0.5);
  EXPECT_TRUE(r.lookup("Flag")->asBool());
  EXPECT_TRUE(r.lookup("Note")->isReference());
  EXPECT_EQ(r.lookup("Note")->typeName(), "*string");
  EXPECT_EQ(r.lookup("Tags")->asList().at(1).asText(), "b");
  EXPECT_EQ(r.lookup("Boss")->asRecord().lookup("Name")->asText(), "boss");
  EXPECT_TRUE(r.lookup("Deputy")->isAbsent());
  EXPECT_EQ(r.lookup("Deputy")->typeName(), "*Owner");
  EXPECT_EQ(r.lookup("Children")->typeName(), "[]Node");
  EXPECT_EQ(r.lookup("Children")->asList().at(0).asRecord().lookup("Name")->asText(), "kid");
  EXPECT_EQ(r.lookup("Table")->asTable().size(), 1u);
  EXPECT_EQ(r.lookup("Doubled")->asInt(), 6);
  EXPECT_EQ(r.lookup("Label")->asText(), "n!");
  EXPECT_FALSE(r.lookup("Nope").has_value());
  // Methods are reachable but not printed with the record.
  const auto names = r.fieldNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "Label"), 0);
  EXPECT_EQ(names.front(), "Name");
}

// Name resolves to Outer's own field and Count is promoted from Inner, while Inner stays reachable
// as a field.
TEST(RecordTypeTest, EmbeddedFieldsArePromotedAndShadowed) {
  Outer o;
  o.Inner.Name = "inner";
  o.Inner.Count = 7;
  o.Name = "outer";
  const Value v = outerType().bind(o);
  EXPECT_EQ(v.asRecord().lookup("Name")->asText(), "outer");
  EXPECT_EQ(v.asRecord().lookup("Count")->asInt(), 7);
  EXPECT_EQ(v.asRecord().lookup("Inner")->asRecord().lookup("Name")->asText(), "inner");
}

// An absent optional table reads as an empty table, with no error.
TEST(ValueTest, AbsentTableReadsAsEmpty) {
  std::optional<std::map<std::string, std::int64_t>> none;
  EXPECT_EQ(toValue(none).asTable().size(), 0u);
}

} // namespace
} // namespace kestrum::templating
