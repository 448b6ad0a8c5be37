#pragma once
// Fixtures of the store's tests: a small record type with its
// object-text mapping. Test code only.

#include <cstdint>
#include <string>
#include <string_view>

#include "qtoml/qtoml.hpp"
#include "quarn/sid.hpp"

namespace quarn::testing {

// A record kept under "topic" (Kind 0) or "folder" (Kind 1).
template <int Kind>
struct TestRecord {
  static constexpr std::string_view kStorageName = Kind == 0 ? "topic" : "folder";
  Sid sid;
  std::string title;
  std::uint64_t size = 0;
  bool operator==(const TestRecord&) const = default;
};

using Note = TestRecord<0>;
using Box = TestRecord<1>;

}  // namespace quarn::testing

template <int Kind>
struct qtoml::Codec<quarn::testing::TestRecord<Kind>> {
  using Record = quarn::testing::TestRecord<Kind>;

  static std::expected<Table, QtomlError> encode(const Record& record) {
    Table table;
    table.set("sid", quarn::to_text(record.sid));
    table.set("title", record.title);
    table.set("size", TRY(u64_value(record.size)));
    return table;
  }

  static std::expected<Record, QtomlError> decode(const Table& table) {
    Record record;
    const std::string sid = TRY(required_string(table, "sid"));
    auto parsed = quarn::parse_sid(sid);
    if (!parsed) return std::unexpected(QtomlError::parse(parsed.error().message()));
    record.sid = *parsed;
    record.title = TRY(required_string(table, "title"));
    record.size = TRY(optional_u64(table, "size"));
    return record;
  }
};
