// The data of the template differential tests: C++ twins of the Go structs in
// tests/interop/template_peer/main.go, filled from the same JSON, exposed to the engine under
// the Go type names so that error messages can be compared as they are.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "templating/value.h"

namespace kestrum::templating::peer {

// The optional text members stand for Go *string, with nullopt as nil. Child is the pointer to a
// nested Item and is null when absent.
struct Item {
  std::string Name;
  std::string Kind;
  std::int64_t Count = 0;
  double Score = 0;
  bool Flag = false;
  std::optional<std::string> Note;
  std::optional<std::string> Refined;
  std::optional<std::string> Phase1;
  std::vector<std::string> Tags;
  std::map<std::string, std::int64_t> Langs;
  std::vector<Item> Children;
  std::shared_ptr<Item> Child;

  // Refined wins when set and non-empty, else Phase1. With Refined "" and Phase1 "p" the result is
  // "p"; with both unset or empty it is nullopt.
  std::optional<std::string> GetSummary() const {
    if (Refined && !Refined->empty()) return Refined;
    if (Phase1 && !Phase1->empty()) return Phase1;
    return std::nullopt;
  }
};

struct Data {
  Item Embedded;
  std::string Title;
  std::vector<Item> Items;
  std::int64_t Total = 0;
  double Ratio = 0;
  bool Ok = false;
  std::optional<std::string> Summary;
  std::map<std::string, std::int64_t> Langs;
  std::uint64_t Big = 0;
};

// Built once, on the first call. Children and Child get itemType itself rather than its result,
// since calling it here would re-enter the initialisation of this same static.
inline const RecordType<Item>& itemType() {
  static const auto type =
      RecordType<Item>("main.Item")
          .field("Name", &Item::Name)
          .field("Kind", &Item::Kind)
          .field("Count", &Item::Count)
          .field("Score", &Item::Score)
          .field("Flag", &Item::Flag)
          .field("Note", &Item::Note)
          .field("Refined", &Item::Refined)
          .field("Phase1", &Item::Phase1)
          .field("Tags", &Item::Tags)
          .field("Langs", &Item::Langs)
          .field("Children", &Item::Children, itemType)
          .field("Child", &Item::Child, itemType)
          .method("GetSummary", [](const Item& i) { return toValue(i.GetSummary()); });
  return type;
}

// Item's fields appear directly on Data under the embedded name Item. Calling itemType() is fine
// here because it initialises a different static.
inline const RecordType<Data>& dataType() {
  static const auto type = RecordType<Data>("main.Data")
                               .embed("Item", &Data::Embedded, itemType())
                               .field("Title", &Data::Title)
                               .field("Items", &Data::Items, itemType())
                               .field("Total", &Data::Total)
                               .field("Ratio", &Data::Ratio)
                               .field("Ok", &Data::Ok)
                               .field("Summary", &Data::Summary)
                               .field("Langs", &Data::Langs)
                               .field("Big", &Data::Big);
  return type;
}

namespace detail {

// Copies the value only when the key is present and not null; a present value of the wrong JSON
// type makes nlohmann's get throw.
template <typename T> void read(const nlohmann::json& j, const char* key, T& out) {
  if (j.contains(key) && !j.at(key).is_null()) out = j.at(key).get<T>();
}

inline void readText(const nlohmann::json& j, const char* key, std::optional<std::string>& out) {
  if (j.contains(key) && !j.at(key).is_null()) out = j.at(key).get<std::string>();
}

} // namespace detail

// Members missing or null in the JSON keep their zero value, as Go's decoder leaves them.
inline Item itemFromJson(const nlohmann::json& j) {
  Item i;
  detail::read(j, "Name", i.Name);
  detail::read(j, "Kind", i.Kind);
  detail::read(j, "Count", i.Count);
  detail::read(j, "Score", i.Score);
  detail::read(j, "Flag", i.Flag);
  detail::readText(j, "Note", i.Note);
  detail::readText(j, "Refined", i.Refined);
  detail::readText(j, "Phase1", i.Phase1);
  detail::read(j, "Tags", i.Tags);
  detail::read(j, "Langs", i.Langs);
  // A missing, null or non-array Children leaves the vector empty; each element is decoded
  // recursively.
  if (j.contains("Children") && j.at("Children").is_array()) {
    for (const auto& c : j.at("Children"))
      i.Children.push_back(itemFromJson(c));
  }
  // Child is set only from a JSON object, so null leaves the pointer null, like Go's nil.
  if (j.contains("Child") && j.at("Child").is_object()) {
    i.Child = std::make_shared<Item>(itemFromJson(j.at("Child")));
  }
  return i;
}

inline Data dataFromJson(const nlohmann::json& j) {
  Data d;
  // The embedded Item's fields are read from the same top-level object, as Go decodes the fields
  // of an embedded struct.
  d.Embedded = itemFromJson(j);
  // The outer Langs shadows the embedded one, in Go's decoder as in templates.
  d.Embedded.Langs.clear();
  detail::read(j, "Title", d.Title);
  if (j.contains("Items") && j.at("Items").is_array()) {
    for (const auto& c : j.at("Items"))
      d.Items.push_back(itemFromJson(c));
  }
  detail::read(j, "Total", d.Total);
  detail::read(j, "Ratio", d.Ratio);
  detail::read(j, "Ok", d.Ok);
  detail::readText(j, "Summary", d.Summary);
  detail::read(j, "Langs", d.Langs);
  detail::read(j, "Big", d.Big);
  return d;
}

// The peer's one function: a *string to its text, nil to the empty text.
inline FunctionTable peerFunctions() {
  return {{"deref", [](std::span<const Value> args) -> Result<Value> {
             // Calling it with two arguments gives "wrong number of args for deref: want 1 got 2".
             if (args.size() != 1) {
               return Error("wrong number of args for deref: want 1 got " +
                            std::to_string(args.size()));
             }
             const Value& v = args[0];
             // An absent value counts as a nil pointer only when its type name is "*string"; other
             // absent values fall through to the type error.
             if (v.isAbsent() && v.typeName() == "*string") return Value::text("");
             // A reference to text gives a copy of that text.
             if (v.isReference() && v.kind() == Value::Kind::Text) return Value::text(v.asText());
             return Error("wrong type for value; expected *string; got " + v.typeName());
           }}};
}

} // namespace kestrum::templating::peer
