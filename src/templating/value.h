// How data reaches the template engine. The engine knows nothing of the caller's types: it
// sees a Value, which is a scalar (bool, integer, float, text), an absent reference, or a
// Record (named fields and argument-less methods), a List or a Table (text keys).
//
// A C++ struct is exposed by describing it once with a RecordType:
//
//   const RecordType<Point>& pointType() {
//     static const auto type =
//         RecordType<Point>("Point")
//             .field("X", &Point::X)                          // int64_t
//             .field("Tags", &Point::Tags)                    // vector<string>
//             .field("Owner", &Point::Owner, personType())    // nested struct or optional
//             .field("Children", &Point::Children, pointType) // vector<Point>, recursive
//             .method("Label", [](const Point& p) { return toValue(p.Label()); });
//     return type;
//   }
//   Value data = pointType().bind(point);
//
// Lifetimes: a Value made by bind(), listOf() or toValue() of a table borrows the object it
// was made from. REQUIRES: the object (and its RecordType) outlive every Value derived from
// it, i.e. keep the data alive and unchanged for the whole rendering.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace kestrum::templating {

class Value;

// A record: fields and argument-less methods looked up by name.
class Record {
public:
  virtual ~Record() = default;
  // The type's name as error messages show it ("EntityData").
  virtual std::string typeName() const = 0;
  // The field or method `name`, or nullopt when the record has no such name.
  virtual std::optional<Value> lookup(std::string_view name) const = 0;
  // The names of the fields (not methods) in declaration order; used to print a whole record.
  virtual std::vector<std::string> fieldNames() const = 0;
  // Whether `name` is a method rather than a field (only error messages differ).
  virtual bool isMethod(std::string_view /*name*/) const { return false; }
};

// What is known of a record type without an object: its name and the names it answers to.
// An absent reference to a record keeps its shape, so that a misspelt name reads as such
// rather than as a null reference.
class RecordShape {
public:
  virtual ~RecordShape() = default;
  virtual std::string shapeName() const = 0;
  // Whether records of this type have the field or method `name`.
  virtual bool has(std::string_view name) const = 0;
  // Whether `name` is a method of this type (or of a type embedded in it).
  virtual bool hasMethod(std::string_view name) const = 0;
};

// A list of values, in order.
class List {
public:
  virtual ~List() = default;
  virtual std::string typeName() const = 0; // "[]EntityData"
  virtual std::size_t size() const = 0;
  // REQUIRES: index < size()
  virtual Value at(std::size_t index) const = 0;
};

// A table from text to values.
class Table {
public:
  virtual ~Table() = default;
  virtual std::string typeName() const = 0; // "map[string]int64"
  virtual std::size_t size() const = 0;
  // Calls `visit` once per entry, in ascending key order (byte-wise).
  virtual void
  forEach(const std::function<void(const std::string& key, const Value& value)>& visit) const = 0;
};

class Value {
public:
  enum class Kind { Absent, Bool, Int, Uint, Float, Text, Record, List, Table };

  // An absent reference of unknown type.
  Value() = default;

  // An absent reference (a null pointer): prints "<nil>", is false. `typeName` names the
  // referenced type for error messages ("string" gives "*string").
  static Value absent(std::string typeName = "string");
  // An absent reference to a record of the given shape. REQUIRES: `shape` outlives the value.
  static Value absent(const RecordShape& shape);
  static Value boolean(bool b);
  static Value integer(std::int64_t i);
  static Value unsignedInteger(std::uint64_t u);
  static Value floating(double d);
  static Value text(std::string s);
  static Value record(std::shared_ptr<const Record> r);
  static Value list(std::shared_ptr<const List> l);
  static Value table(std::shared_ptr<const Table> t);
  // A present reference to `target` (a non-null pointer): prints and reads as the target but
  // is true even when the target is empty or zero.
  static Value reference(Value target);

  Kind kind() const { return kind_; }
  bool isAbsent() const { return kind_ == Kind::Absent; }
  // True for a present reference made by reference().
  bool isReference() const { return reference_; }
  // The shape of an absent reference to a record, or null.
  const RecordShape* absentShape() const { return shape_; }

  // REQUIRES: the matching kind.
  bool asBool() const { return std::get<bool>(data_); }
  std::int64_t asInt() const { return std::get<std::int64_t>(data_); }
  std::uint64_t asUint() const { return std::get<std::uint64_t>(data_); }
  double asFloat() const { return std::get<double>(data_); }
  const std::string& asText() const { return std::get<std::string>(data_); }
  const Record& asRecord() const { return *std::get<std::shared_ptr<const Record>>(data_); }
  const List& asList() const { return *std::get<std::shared_ptr<const List>>(data_); }
  const Table& asTable() const { return *std::get<std::shared_ptr<const Table>>(data_); }

  // The type's name for error messages: "string", "int64", "*string", "[]EntityData"...
  std::string typeName() const;

private:
  using Data = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string,
                            std::shared_ptr<const Record>, std::shared_ptr<const List>,
                            std::shared_ptr<const Table>>;
  Kind kind_ = Kind::Absent;
  bool reference_ = false;
  std::string absentType_ = "nil";
  const RecordShape* shape_ = nullptr;
  Data data_;
};

// A function callable from a template ("deref X"). It gets the evaluated arguments and
// returns a value or an error; the engine reports the error as an execution error.
using Function = std::function<Result<Value>(std::span<const Value> args)>;
// Functions by name. std::less<> allows lookup by string_view.
using FunctionTable = std::map<std::string, Function, std::less<>>;

// ---- Conversions of common C++ types --------------------------------------------------

inline Value toValue(const std::string& s) { return Value::text(s); }
inline Value toValue(std::string_view s) { return Value::text(std::string(s)); }
inline Value toValue(const char* s) { return Value::text(s); }
inline Value toValue(bool b) { return Value::boolean(b); }
inline Value toValue(double d) { return Value::floating(d); }
inline Value toValue(float f) { return Value::floating(f); }
template <typename I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Value toValue(I i) {
  if constexpr (std::is_signed_v<I>) {
    return Value::integer(static_cast<std::int64_t>(i));
  } else {
    return Value::unsignedInteger(static_cast<std::uint64_t>(i));
  }
}
// An optional text is a reference: absent prints "<nil>", present is true even when empty.
Value toValue(const std::optional<std::string>& s);
// A table from text to integers, borrowed. An absent table is an empty one.
Value toValue(const std::map<std::string, std::int64_t>& table);
Value toValue(const std::optional<std::map<std::string, std::int64_t>>& table);
Value toValue(const std::vector<std::string>& texts);

// ---- Owned containers (data built at run time, e.g. from JSON) -------------------------

// A record that owns its fields, in insertion order.
class OwnedRecord : public Record {
public:
  explicit OwnedRecord(std::string typeName) : typeName_(std::move(typeName)) {}
  OwnedRecord& set(std::string name, Value value);

  std::string typeName() const override { return typeName_; }
  std::optional<Value> lookup(std::string_view name) const override;
  std::vector<std::string> fieldNames() const override;

private:
  std::string typeName_;
  std::vector<std::pair<std::string, Value>> fields_;
};

class OwnedList : public List {
public:
  OwnedList(std::string typeName, std::vector<Value> items)
      : typeName_(std::move(typeName)), items_(std::move(items)) {}
  std::string typeName() const override { return typeName_; }
  std::size_t size() const override { return items_.size(); }
  Value at(std::size_t index) const override { return items_.at(index); }

private:
  std::string typeName_;
  std::vector<Value> items_;
};

class OwnedTable : public Table {
public:
  OwnedTable(std::string typeName, std::map<std::string, Value> entries)
      : typeName_(std::move(typeName)), entries_(std::move(entries)) {}
  std::string typeName() const override { return typeName_; }
  std::size_t size() const override { return entries_.size(); }
  void forEach(const std::function<void(const std::string&, const Value&)>& visit) const override {
    for (const auto& [k, v] : entries_)
      visit(k, v);
  }

private:
  std::string typeName_;
  std::map<std::string, Value> entries_;
};

// ---- Exposing C++ structs ---------------------------------------------------------------

template <typename T> class RecordType;

namespace detail {

template <typename T> struct IsRecordType : std::false_type {};
template <typename T> struct IsRecordType<RecordType<T>> : std::true_type {};

// std::optional and std::shared_ptr: a reference that may be absent.
template <typename T> struct IsNullable : std::false_type {};
template <typename T> struct IsNullable<std::optional<T>> : std::true_type {};
template <typename T> struct IsNullable<std::shared_ptr<T>> : std::true_type {};

template <typename T> struct IsVector : std::false_type {};
template <typename E, typename A> struct IsVector<std::vector<E, A>> : std::true_type {};

// A borrowed vector whose elements are converted on access.
template <typename E, typename Convert> class VectorList : public List {
public:
  VectorList(std::string typeName, const std::vector<E>* items, Convert convert)
      : typeName_(std::move(typeName)), items_(items), convert_(std::move(convert)) {}
  std::string typeName() const override { return typeName_; }
  std::size_t size() const override { return items_->size(); }
  Value at(std::size_t index) const override { return convert_((*items_)[index]); }

private:
  std::string typeName_;
  const std::vector<E>* items_;
  Convert convert_;
};

} // namespace detail

// A borrowed list: each element is converted with `convert` (a callable taking const E&,
// or a RecordType<E>) when the template reaches it.
template <typename E, typename Convert>
Value listOf(const std::vector<E>& items, const Convert& convert, std::string typeName = "") {
  if constexpr (detail::IsRecordType<Convert>::value) {
    const Convert* type = &convert;
    auto bindOne = [type](const E& e) { return type->bind(e); };
    if (typeName.empty()) typeName = "[]" + convert.name();
    return Value::list(std::make_shared<detail::VectorList<E, decltype(bindOne)>>(
        std::move(typeName), &items, bindOne));
  } else {
    if (typeName.empty()) typeName = "[]value";
    return Value::list(
        std::make_shared<detail::VectorList<E, Convert>>(std::move(typeName), &items, convert));
  }
}

// The description of a C++ struct T as a Record: its fields and methods by name. Build it
// once (a function-local static) and bind objects to it.
template <typename T> class RecordType : public RecordShape {
public:
  using Getter = std::function<Value(const T&)>;

  explicit RecordType(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }

  std::string shapeName() const override { return name_; }
  bool has(std::string_view name) const override {
    for (const Entry& e : entries_) {
      if (e.name == name) return true;
    }
    for (const RecordShape* inner : embeddedShapes_) {
      if (inner->has(name)) return true;
    }
    return false;
  }
  bool hasMethod(std::string_view name) const override {
    for (const Entry& e : entries_) {
      if (e.name == name) return !e.printed;
    }
    for (const RecordShape* inner : embeddedShapes_) {
      if (inner->has(name)) return inner->hasMethod(name);
    }
    return false;
  }

  // A member converted with toValue (text, integers, float, bool, optional text, tables,
  // lists of texts).
  template <typename M> RecordType& field(std::string name, M T::*member) & {
    return add(
        std::move(name), [member](const T& o) { return toValue(o.*member); }, true);
  }
  // A member converted with `convert`, which is one of
  //  - a RecordType of M, of the element type when M is a vector, or of X when M is
  //    std::optional<X> or std::shared_ptr<X> (a reference: absent prints "<nil>"); the
  //    RecordType must outlive this one;
  //  - a function without arguments returning such a RecordType (for recursive types);
  //  - a callable taking const M& (or, for a vector member, const element&) returning a Value.
  template <typename M, typename Convert>
  RecordType& field(std::string name, M T::*member, const Convert& convert) & {
    if constexpr (detail::IsRecordType<Convert>::value) {
      const Convert* type = &convert;
      return add(
          std::move(name), [member, type](const T& o) { return with(o.*member, *type); }, true);
    } else if constexpr (std::is_invocable_v<const Convert&>) {
      return add(
          std::move(name), [member, convert](const T& o) { return with(o.*member, convert()); },
          true);
    } else {
      return add(
          std::move(name), [member, convert](const T& o) { return with(o.*member, convert); },
          true);
    }
  }
  // A computed field, printed with the record.
  RecordType& computed(std::string name, Getter get) & {
    return add(std::move(name), std::move(get), true);
  }
  // An argument-less method: reachable by name but not printed with the record.
  RecordType& method(std::string name, Getter get) & {
    return add(std::move(name), std::move(get), false);
  }
  // An embedded struct: its fields and methods are reachable directly by their names, after
  // this type's own (which shadow them); the member itself is reachable by `name`.
  template <typename M>
  RecordType& embed(std::string name, M T::*member, const RecordType<M>& type) & {
    const RecordType<M>* t = &type;
    Getter get = [member, t](const T& o) { return t->bind(o.*member); };
    embedded_.push_back(get);
    embeddedShapes_.push_back(t);
    return add(std::move(name), std::move(get), true);
  }

  // Rvalue forms, so that a static can be built in one expression.
  template <typename... A> RecordType&& field(A&&... a) && {
    field(std::forward<A>(a)...);
    return std::move(*this);
  }
  RecordType&& computed(std::string n, Getter g) && {
    computed(std::move(n), std::move(g));
    return std::move(*this);
  }
  RecordType&& method(std::string n, Getter g) && {
    method(std::move(n), std::move(g));
    return std::move(*this);
  }
  template <typename M> RecordType&& embed(std::string n, M T::*m, const RecordType<M>& t) && {
    embed(std::move(n), m, t);
    return std::move(*this);
  }

  // REQUIRES: `object` and this RecordType outlive the returned Value.
  Value bind(const T& object) const {
    return Value::record(std::make_shared<Bound>(this, &object));
  }

private:
  struct Entry {
    std::string name;
    Getter get;
    bool printed;
  };

  class Bound : public Record {
  public:
    Bound(const RecordType* type, const T* object) : type_(type), object_(object) {}
    std::string typeName() const override { return type_->name_; }
    std::optional<Value> lookup(std::string_view name) const override {
      for (const Entry& e : type_->entries_) {
        if (e.name == name) return e.get(*object_);
      }
      for (const Getter& inner : type_->embedded_) {
        if (auto found = inner(*object_).asRecord().lookup(name)) return found;
      }
      return std::nullopt;
    }
    std::vector<std::string> fieldNames() const override {
      std::vector<std::string> names;
      for (const Entry& e : type_->entries_) {
        if (e.printed) names.push_back(e.name);
      }
      return names;
    }
    bool isMethod(std::string_view name) const override { return type_->hasMethod(name); }

  private:
    const RecordType* type_;
    const T* object_;
  };

  RecordType& add(std::string name, Getter get, bool printed) {
    entries_.push_back({std::move(name), std::move(get), printed});
    return *this;
  }

  // Converts a member with a RecordType or a callable, as field() describes.
  template <typename M, typename C> static Value with(const M& m, const C& convert) {
    if constexpr (std::is_same_v<C, RecordType<M>>) {
      return convert.bind(m);
    } else if constexpr (detail::IsNullable<M>::value && detail::IsRecordType<C>::value) {
      return m ? Value::reference(convert.bind(*m)) : Value::absent(convert);
    } else if constexpr (detail::IsRecordType<C>::value ||
                         !std::is_invocable_v<const C&, const M&>) {
      static_assert(detail::IsVector<M>::value, "the converter does not fit the member");
      return listOf(m, convert);
    } else {
      return Value(convert(m));
    }
  }

  std::string name_;
  std::vector<Entry> entries_;
  std::vector<Getter> embedded_;
  std::vector<const RecordShape*> embeddedShapes_;
};

} // namespace kestrum::templating
