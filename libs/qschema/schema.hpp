#pragma once
// The schema model and its parser. A Schema is a plain value: copyable,
// movable and safe to read from any number of threads.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qschema/error.hpp"
#include "qschema/lexer.hpp"

namespace qschema {

enum class PrimitiveType : std::uint8_t {
  Bool,
  U8,
  U16,
  U32,
  U64,
  I8,
  I16,
  I32,
  I64,
  F32,
  F64,
  Str,
  QTime,
  QCur,
  QLocation,
  QAddress,
  Sid,
  Any,
};

// "bool", "u8", …, "sid", "any".
std::string_view primitive_name(PrimitiveType type);
// The primitive spelled exactly `name`, if any.
std::optional<PrimitiveType> primitive_from_name(std::string_view name);

using LiteralValue = std::variant<std::string, std::int64_t, double, bool>;

// A comment as the lexer trimmed it. `trailing` marks one written at the end
// of its item's last line rather than on a line of its own before the item.
struct Comment {
  std::string text;
  bool trailing = false;
  bool operator==(const Comment&) const = default;
};

// A heap-held value with value semantics: copies are deep, comparison is by
// value. Lets the recursive TypeExpr stay a plain copyable value.
template <class T>
class Box {
 public:
  Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) { return *this = Box(other); }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  const T& operator*() const { return *ptr_; }
  const T* operator->() const { return ptr_.get(); }
  friend bool operator==(const Box& a, const Box& b) { return *a == *b; }

 private:
  std::unique_ptr<T> ptr_;  // never null, except in a moved-from Box (which may only be assigned, copied or destroyed)
};

struct TypeExpr;
struct Field;

struct Reference {
  std::string name;  // not resolved: any name is accepted
  bool operator==(const Reference&) const = default;
};
struct Literal {
  LiteralValue value;
  bool operator==(const Literal&) const = default;
};
struct ListType {
  Box<TypeExpr> element;
  bool operator==(const ListType&) const = default;
};
struct MapType {
  PrimitiveType key;
  Box<TypeExpr> value;
  bool operator==(const MapType&) const = default;
};
struct ObjectType {
  std::vector<Field> fields;  // empty for {}
  bool operator==(const ObjectType&) const;
};
struct TupleElement {
  std::optional<std::string> name;
  Box<TypeExpr> type;
  bool operator==(const TupleElement&) const = default;
};
struct TupleType {
  std::vector<TupleElement> elements;
  bool operator==(const TupleType&) const = default;
};
struct UnionType {
  std::vector<TypeExpr> members;  // two or more, in source order
  bool operator==(const UnionType&) const;
};

struct TypeExpr {
  std::variant<PrimitiveType, Reference, Literal, ListType, MapType, ObjectType, TupleType, UnionType> node;
  bool operator==(const TypeExpr&) const = default;
};

struct Field {
  std::string name;
  bool optional = false;  // written `name?: T`
  TypeExpr type;
  std::optional<LiteralValue> default_value;  // written `= value` after the type
  bool indexed = false;                       // written `@index`
  std::vector<Comment> docs;
  bool operator==(const Field&) const = default;
};

inline bool ObjectType::operator==(const ObjectType& other) const { return fields == other.fields; }
inline bool UnionType::operator==(const UnionType& other) const { return members == other.members; }

// `Name: P = A | B | …`: members over the primitive P.
struct BasedUnion {
  PrimitiveType base;
  std::vector<TypeExpr> members;
  bool operator==(const BasedUnion&) const = default;
};

struct TypeDef {
  std::string name;
  std::vector<Comment> docs;
  std::variant<TypeExpr, BasedUnion> body;  // TypeExpr for `Name = T`
  // Set when a leading comment contains "[rootobject]" or the body is an
  // object with a field named "sid" (or `{ sid: T }`, which reads as a map).
  bool is_root = false;
  bool operator==(const TypeDef&) const = default;
};

struct Param {
  std::string name;
  bool optional = false;
  TypeExpr type;
  std::vector<Comment> docs;
  bool operator==(const Param&) const = default;
};

struct MethodDef {
  std::string name;
  std::vector<Param> params;        // source order
  std::optional<TypeExpr> returns;  // written `-> T`
  std::vector<TypeExpr> errors;     // written `error: A | B`
  std::vector<Comment> docs;
  bool operator==(const MethodDef&) const = default;
};

struct ServiceDef {
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> description;
  std::vector<MethodDef> methods;  // source order; equal names are all kept
  std::vector<Comment> docs;
  bool operator==(const ServiceDef&) const = default;
};

struct Schema {
  // The text before the "# ===SCHEMA===" marker line, white space removed at
  // its end; absent when the source has no marker.
  std::optional<std::string> description;
  std::map<std::string, TypeDef> types;        // by name, byte order
  std::map<std::string, ServiceDef> services;  // by name, byte order
  std::vector<Comment> comments;               // those after the last definition
  bool operator==(const Schema&) const = default;
};

// The line that separates a source's free-text description from its body.
inline constexpr std::string_view kSchemaMarker = "# ===SCHEMA===";

// A source split at its first marker: the description is the text before the
// marker with white space removed at its end; the body starts after the first
// line feed that follows the marker (empty without one). Without a marker the
// whole source is the body. Both views point into the source.
struct SourceParts {
  std::optional<std::string_view> description;
  std::string_view body;
};
SourceParts split_source(std::string_view source);

// Splits the source at the marker, lexes and parses the body, and sets the
// description. Positions in errors count from the first line of the body.
std::expected<Schema, SchemaError> parse_schema(std::string_view source);

// Parses a token list that ends with EndOfInput; the result has no description.
std::expected<Schema, SchemaError> parse_tokens(const std::vector<Token>& tokens);

}  // namespace qschema
