/*
 * Factories and helpers for the Value variant. Each factory sets kind_ and stores its payload in
 * data_. reference() sets a flag on an existing value instead of wrapping it, and typeName turns
 * that flag into a leading "*". IntegerTable presents a std::map as a Table through a pointer,
 * without copying. OwnedRecord keeps its fields in insertion order.
 */
#include "templating/value.h"

namespace kestrum::templating {

namespace {

// A borrowed std::map<std::string, std::int64_t>; a null map is empty.
class IntegerTable : public Table {
public:
  // The map is borrowed, so a Value made by toValue must not outlive the map it was given.
  explicit IntegerTable(const std::map<std::string, std::int64_t>* entries) : entries_(entries) {}
  std::string typeName() const override { return "map[string]int64"; }
  std::size_t size() const override { return entries_ ? entries_->size() : 0; }
  void forEach(const std::function<void(const std::string&, const Value&)>& visit) const override {
    if (!entries_) return;
    // Each entry is converted to an Int value on visit, in the map's key order.
    for (const auto& [k, v] : *entries_)
      visit(k, Value::integer(v));
  }

private:
  const std::map<std::string, std::int64_t>* entries_;
};

} // namespace

Value Value::absent(std::string typeName) {
  Value v;
  // An absent value has a pointer type. For example, absent("string") reports "*string".
  v.absentType_ = "*" + std::move(typeName);
  return v;
}

Value Value::absent(const RecordShape& shape) {
  Value v = absent(shape.shapeName());
  v.shape_ = &shape;
  return v;
}

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.data_ = b;
  return v;
}

Value Value::integer(std::int64_t i) {
  Value v;
  v.kind_ = Kind::Int;
  v.data_ = i;
  return v;
}

Value Value::unsignedInteger(std::uint64_t u) {
  Value v;
  v.kind_ = Kind::Uint;
  v.data_ = u;
  return v;
}

Value Value::floating(double d) {
  Value v;
  v.kind_ = Kind::Float;
  v.data_ = d;
  return v;
}

Value Value::text(std::string s) {
  Value v;
  v.kind_ = Kind::Text;
  v.data_ = std::move(s);
  return v;
}

Value Value::record(std::shared_ptr<const Record> r) {
  Value v;
  v.kind_ = Kind::Record;
  v.data_ = std::move(r);
  return v;
}

Value Value::list(std::shared_ptr<const List> l) {
  Value v;
  v.kind_ = Kind::List;
  v.data_ = std::move(l);
  return v;
}

Value Value::table(std::shared_ptr<const Table> t) {
  Value v;
  v.kind_ = Kind::Table;
  v.data_ = std::move(t);
  return v;
}

Value Value::reference(Value target) {
  // Referencing an absent value returns it unchanged, so it still prints "<nil>" and is false.
  if (target.isAbsent()) return target;
  target.reference_ = true;
  return target;
}

std::string Value::typeName() const {
  std::string name;
  switch (kind_) {
  case Kind::Absent:
    return absentType_;
  case Kind::Bool:
    name = "bool";
    break;
  case Kind::Int:
    name = "int64";
    break;
  case Kind::Uint:
    name = "uint64";
    break;
  case Kind::Float:
    name = "float64";
    break;
  case Kind::Text:
    name = "string";
    break;
  case Kind::Record:
    name = asRecord().typeName();
    break;
  case Kind::List:
    name = asList().typeName();
    break;
  case Kind::Table:
    name = asTable().typeName();
    break;
  }
  // For example, reference(text("x")) reports "*string", while text("x") reports "string".
  return reference_ ? "*" + name : name;
}

Value toValue(const std::optional<std::string>& s) {
  // A present optional becomes a reference, so even an empty string is true.
  return s ? Value::reference(Value::text(*s)) : Value::absent("string");
}

Value toValue(const std::map<std::string, std::int64_t>& table) {
  return Value::table(std::make_shared<IntegerTable>(&table));
}

Value toValue(const std::optional<std::map<std::string, std::int64_t>>& table) {
  // A missing map becomes an empty table rather than an absent value.
  return Value::table(std::make_shared<IntegerTable>(table ? &*table : nullptr));
}

Value toValue(const std::vector<std::string>& texts) {
  return listOf(
      texts, [](const std::string& s) { return Value::text(s); }, "[]string");
}

OwnedRecord& OwnedRecord::set(std::string name, Value value) {
  // Setting an existing name replaces its value in place and keeps its position, so names stay
  // unique.
  for (auto& [n, v] : fields_) {
    if (n == name) {
      v = std::move(value);
      return *this;
    }
  }
  fields_.emplace_back(std::move(name), std::move(value));
  return *this;
}

std::optional<Value> OwnedRecord::lookup(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    // The first field with a matching name is returned as a copy.
    if (n == name) return v;
  }
  return std::nullopt;
}

std::vector<std::string> OwnedRecord::fieldNames() const {
  std::vector<std::string> names;
  for (const auto& f : fields_)
    names.push_back(f.first);
  return names;
}

} // namespace kestrum::templating
