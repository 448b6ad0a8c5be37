#pragma once
// The one description of a record's fields, from which every writer and
// reader of the record is made: the object-text codec, to_json and the
// sorted JSON writers. A record type R is described by specialising
// RecordFields<R> with
//   static constexpr auto fields = std::tuple{Field{"key", &R::member}, ...};
// listing every member once, in declaration order. What a field is follows
// from its member's type:
//   std::string     text: a TOML string, a JSON string
//   std::uint64_t   unsigned: a TOML integer (writing fails above the signed
//                   64-bit range), a JSON number
//   quarn::Sid      sid: its text; on reading, a text that is not a valid
//                   sid fails
//   std::vector<E>  entries: an array of tables, a JSON array of objects, in
//                   list order; E is described too
// Every field is always written. On reading, a Required key must be there,
// an Optional one gives the member's empty value ({0, 4} for a sid) when it
// is missing, and keys the record does not describe are ignored. Writers
// put the keys in declaration order (to_json) or sorted bytewise (object
// text, sorted JSON); reading goes in declaration order, so the first
// field in that order that cannot be read names the error.
//
// The templates check at compile time that a description lists as many
// fields as its record has members, and that its keys are distinct,
// non-empty and made of a-z, 0-9 and '_', so that they are written as
// they are in both TOML and JSON.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "quarn/sid.hpp"

namespace zorv_voice {

// Whether reading requires the key.
enum class Presence { Required, Optional };

template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  Presence presence = Presence::Required;
};

template <class R, class T>
Field(std::string_view, T R::*) -> Field<R, T>;
template <class R, class T>
Field(std::string_view, T R::*, Presence) -> Field<R, T>;

// Specialised once per record type, next to its declaration.
template <class R>
struct RecordFields;

enum class FieldKind { Text, Unsigned, Sid, Entries };

template <class T>
struct FieldKindOf;
template <>
struct FieldKindOf<std::string> : std::integral_constant<FieldKind, FieldKind::Text> {};
template <>
struct FieldKindOf<std::uint64_t> : std::integral_constant<FieldKind, FieldKind::Unsigned> {};
template <>
struct FieldKindOf<quarn::Sid> : std::integral_constant<FieldKind, FieldKind::Sid> {};
template <class E>
struct FieldKindOf<std::vector<E>> : std::integral_constant<FieldKind, FieldKind::Entries> {};

// The kind of a member type; other member types do not compile.
template <class T>
inline constexpr FieldKind kFieldKind = FieldKindOf<T>::value;

namespace field_count {

// Converts to any member type; only named in unevaluated operands.
struct AnyMember {
  template <class T>
  operator T() const;
};

template <std::size_t>
using Any = AnyMember;

template <class R, std::size_t... I>
constexpr bool brace_initialisable(std::index_sequence<I...>) {
  return requires { R{Any<I>{}...}; };
}

// The number of members of the aggregate R (without a base class): the most
// initialisers R{...} accepts.
template <class R, std::size_t N = 0>
constexpr std::size_t members() {
  if constexpr (brace_initialisable<R>(std::make_index_sequence<N + 1>{})) {
    return members<R, N + 1>();
  } else {
    return N;
  }
}

}  // namespace field_count

template <class R>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<std::remove_cvref_t<decltype(RecordFields<R>::fields)>>;

// The field at declaration index I.
template <class R, std::size_t I>
inline constexpr const auto& kField = std::get<I>(RecordFields<R>::fields);

namespace field_order {

constexpr bool is_key_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

template <class R>
constexpr std::array<std::string_view, kFieldCount<R>> keys() {
  return std::apply([](const auto&... field) { return std::array<std::string_view, kFieldCount<R>>{field.key...}; },
                    RecordFields<R>::fields);
}

template <class R>
constexpr bool keys_are_plain_and_distinct() {
  auto sorted = keys<R>();
  for (std::string_view key : sorted) {
    if (key.empty() || !std::all_of(key.begin(), key.end(), is_key_char)) return false;
  }
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

// Declaration indices in bytewise order of their keys.
template <class R>
constexpr std::array<std::size_t, kFieldCount<R>> sorted() {
  std::array<std::size_t, kFieldCount<R>> order{};
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto all = keys<R>();
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return all[a] < all[b]; });
  return order;
}

template <class R>
constexpr std::array<std::size_t, kFieldCount<R>> declared() {
  std::array<std::size_t, kFieldCount<R>> order{};
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  return order;
}

// Whether the fields at declaration indices I and J name the same member.
template <class R, std::size_t I, std::size_t J>
constexpr bool same_member() {
  using A = decltype(kField<R, I>.member);
  using B = decltype(kField<R, J>.member);
  if constexpr (std::is_same_v<A, B>) {
    return kField<R, I>.member == kField<R, J>.member;
  } else {
    return false;
  }
}

template <class R>
constexpr bool members_are_distinct() {
  constexpr std::size_t n = kFieldCount<R>;
  return []<std::size_t... I>(std::index_sequence<I...>) {
    auto distinct_from_later = []<std::size_t A, std::size_t... J>(std::index_sequence<J...>) {
      return ((J <= A || !same_member<R, A, J>()) && ...);
    };
    return (distinct_from_later.template operator()<I>(std::make_index_sequence<n>{}) && ...);
  }
  (std::make_index_sequence<n>{});
}

}  // namespace field_order

// Whether the description lists every member of R once, and whether its
// keys are distinct, non-empty and made of a-z, 0-9 and '_'.
template <class R>
inline constexpr bool kDescribesEveryMember =
    kFieldCount<R> == field_count::members<R>() && field_order::members_are_distinct<R>();
template <class R>
inline constexpr bool kKeysArePlain = field_order::keys_are_plain_and_distinct<R>();

enum class KeyOrder { Declared, Sorted };

namespace field_order {

template <class R, KeyOrder Order>
constexpr std::array<std::size_t, kFieldCount<R>> checked() {
  static_assert(kDescribesEveryMember<R>, "RecordFields<R>::fields must list every member of R once");
  static_assert(kKeysArePlain<R>, "the keys of RecordFields<R>::fields must be distinct and made of a-z, 0-9 and '_'");
  return Order == KeyOrder::Sorted ? sorted<R>() : declared<R>();
}

}  // namespace field_order

// The declaration indices of R's fields in the given order. Every writer
// and reader goes through it, so a description that is not whole does not
// compile.
template <class R, KeyOrder Order>
inline constexpr std::array<std::size_t, kFieldCount<R>> kFieldOrder = field_order::checked<R, Order>();

// Calls visit.template operator()<I>() for the declaration index I of each
// field in the given order, stopping after the first call that returns
// false; true when every call returned true.
template <class R, KeyOrder Order, class Visit>
constexpr bool visit_fields(Visit&& visit) {
  return [&]<std::size_t... P>(std::index_sequence<P...>) {
    return (visit.template operator()<kFieldOrder<R, Order>[P]>() && ...);
  }
  (std::make_index_sequence<kFieldCount<R>>{});
}

}  // namespace zorv_voice
