/*
 * Pins down the exact bytes the writer produces, what the reader accepts, and the wording of the
 * errors. Most tests build a Table with table_of, write it with write_object_text or
 * write_document, and compare the text; many then read that text back and compare again. Inputs
 * that no writer would produce go straight to read_object_text. The last tests call the field
 * helpers directly on a Table, with error_of turning each result into a comparable string.
 */
#include "qtoml/qtoml.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qtoml {
namespace {

// The entries are copied into the table, since the elements of an initializer list are const and
// cannot be moved from.
Table table_of(std::initializer_list<std::pair<std::string, Value>> entries) {
  Table table;
  for (const auto& [key, value] : entries) table.set(key, value);
  return table;
}

// A text that reads without error gives "(read)", so an unexpected success shows up as a plain
// string mismatch instead of an access to an error that is not there.
std::string read_error(std::string_view text) {
  auto table = read_object_text(text);
  return table ? "(read)" : table.error().message();
}

// The keys are given out of order on purpose. Sorting is by byte value, not alphabetical: "Zed"
// comes before "_u" because 'Z' is 0x5A and '_' is 0x5F, and "a_b" comes before "ab" because '_'
// is below 'b' (0x62).
TEST(Layout, PlainKeysSortedThenSectionsEachAfterOneBlankLine) {
  Table entry = table_of({{"size", 1}, {"name", "a"}});
  Table nested = table_of({{"x", 1}, {"deep", Array{table_of({{"y", 2}})}}});
  Table root = table_of({
      {"zeta", true},
      {"ab", "s"},
      {"a_b", 2},
      {"a", 1},
      {"_u", 3},
      {"Zed", 4},
      {"list", Array{Value(1), Value(2)}},
      {"empty", Array{}},
      {"inline", table_of({{"b", "x"}, {"a", 1}})},
      {"nothing", Table{}},
      {"files", Array{entry, entry}},
      {"boxes", Array{nested, Value(7)}},
  });
  // An empty array and a plain table stay among the `key = value` lines, the table in braces; only
  // "boxes" and "files" become sections. A nested array of tables gets the dotted name
  // `[[boxes.deep]]` and follows the plain keys of the section it belongs to, before the next
  // `[[boxes]]`.
  EXPECT_EQ(write_object_text(root),
            "Q:\n"
            "Zed = 4\n"
            "_u = 3\n"
            "a = 1\n"
            "a_b = 2\n"
            "ab = \"s\"\n"
            "empty = []\n"
            "inline = { a = 1, b = \"x\" }\n"
            "list = [1, 2]\n"
            "nothing = {  }\n"
            "zeta = true\n"
            "\n"
            "[[boxes]]\n"
            "x = 1\n"
            "\n"
            "[[boxes.deep]]\n"
            "y = 2\n"
            "\n"
            "[[boxes]]\n"
            "\n"
            "[[files]]\n"
            "name = \"a\"\n"
            "size = 1\n"
            "\n"
            "[[files]]\n"
            "name = \"a\"\n"
            "size = 1\n");
}

// The inner section follows its parent's header directly, because the parent has no plain key to
// separate it from. An empty table writes nothing at all.
TEST(Layout, SectionFirstInItsBodyHasNoBlankLineBeforeIt) {
  Table inner = table_of({{"deep", Array{table_of({{"y", 2}})}}});
  Table root = table_of({{"boxes", Array{inner}}});
  EXPECT_EQ(write_document(root), "[[boxes]]\n[[boxes.deep]]\ny = 2\n");
  EXPECT_EQ(write_document(Table{}), "");
}

// The elements of "grid" are arrays, not tables, so it stays a plain key and the table inside it
// is written in braces.
TEST(Layout, ArraysOfTablesInsideArraysAreInline) {
  Table root = table_of({{"grid", Array{Value(Array{table_of({{"a", 1}})}), Value(Array{})}}});
  EXPECT_EQ(write_document(root), "grid = [[{ a = 1 }], []]\n");
}

// The written form is the whole TOML string token with its quotes, but without the key or the line
// end.
struct StringCase {
  std::string text;
  std::string written;
};

// A string without a line feed is written on one line in single quotes marks of the basic form,
// and one with a line feed goes between triple quotes with its line feeds kept raw. TOML drops a
// line feed that directly follows the opening triple quotes, so a text starting with one is
// written with an extra one: "\n" becomes two line feeds between the quotes. A carriage return is
// escaped in both forms.
TEST(Strings, AreWrittenWithTheirEscapesAndReadBackUnchanged) {
  // The NUL case passes an explicit length, as a plain C string would end at the NUL. The two-byte
  // cases mark the edge of the escaped range: U+0080 and U+009F are control characters and are
  // escaped, while U+00A0 just above them is kept as its own bytes.
  const std::vector<StringCase> cases = {
      {"", R"("")"},
      {"Shopping list", R"("Shopping list")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\rcr", R"("tab\there\rcr")"},
      {"esc\x1b[0m", R"("esc\u001B[0m")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f\x7f", R"("\u0001\u001F\u007F")"},
      {"c1 \xC2\x80 \xC2\x9F end", R"("c1 \u0080 \u009F end")"},
      {"kept \xC2\xA0\xC2\xA9 \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA4",
       "\"kept \xC2\xA0\xC2\xA9 \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA4\""},
      {"trailing \xC2", "\"trailing \xC2\""},  // not valid text, but never split
      {"Milk\nEggs", "\"\"\"Milk\nEggs\"\"\""},
      {"\nstarts with a line feed", "\"\"\"\n\nstarts with a line feed\"\"\""},
      {"\n", "\"\"\"\n\n\"\"\""},
      {"ends with a line feed\n", "\"\"\"ends with a line feed\n\"\"\""},
      {"quotes \"\"\" and \"\"\"\"\"\n\"", "\"\"\"quotes \\\"\\\"\\\" and \\\"\\\"\\\"\\\"\\\"\n\\\"\"\"\""},
      {"back\\slash\nend\\", "\"\"\"back\\\\slash\nend\\\\\"\"\""},
      {"crlf\r\nline\ttab\x1b", "\"\"\"crlf\\r\nline\\ttab\\u001B\"\"\""},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(c.written);
    const std::string text = write_object_text(table_of({{"s", c.text}}));
    EXPECT_EQ(text, "Q:\ns = " + c.written + "\n");
    // A lone 0xC2 is the start of an unfinished UTF-8 sequence, and TOML must be valid UTF-8, so
    // this case checks the written bytes only.
    if (c.text.ends_with("\xC2")) continue;
    auto read = read_object_text(text);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, table_of({{"s", c.text}}));
  }
}

struct FloatCase {
  double number;
  std::string written;
};

// Floats are written without an exponent, however long that gets: 1e20 takes 21 digits and a ".0".
// The ".0" on whole numbers matters, because a bare `3` would be read back as an integer.
TEST(Numbers, FloatsArePositionalAndReadBackToTheSameValue) {
  const std::vector<FloatCase> cases = {
      {3.0, "3.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e20, "100000000000000000000.0"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {-2.5, "-2.5"},
      {123456.789, "123456.789"},
      {1.0 / 3.0, "0.3333333333333333"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const FloatCase& c : cases) {
    SCOPED_TRACE(c.written);
    const std::string text = write_object_text(table_of({{"f", c.number}}));
    EXPECT_EQ(text, "Q:\nf = " + c.written + "\n");
    auto read = read_object_text(text);
    ASSERT_TRUE(read) << read.error().message();
    const double* back = read->find("f")->get<double>();
    // Fails if the value came back as another kind, and stops the test before the pointer is used.
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(*back, c.number);
    // -0.0 == 0.0 holds, so the comparison above cannot tell a lost sign; the sign bit can.
    EXPECT_EQ(std::signbit(*back), std::signbit(c.number));
  }
  // NaN stands outside the loop because it never equals itself, so the comparison after reading
  // back would fail even on a correct result.
  EXPECT_EQ(write_document(table_of({{"f", std::nan("")}})), "f = nan\n");
}

// The smallest integer has a magnitude one above the largest, so it reads back only if the sign is
// taken into account while its digits are converted.
TEST(Numbers, IntegersAndBooleans) {
  Table root = table_of({{"max", std::numeric_limits<std::int64_t>::max()},
                         {"min", std::numeric_limits<std::int64_t>::min()},
                         {"neg", -5},
                         {"no", false},
                         {"zero", 0}});
  const std::string text = write_object_text(root);
  EXPECT_EQ(text, "Q:\nmax = 9223372036854775807\nmin = -9223372036854775808\nneg = -5\nno = false\nzero = 0\n");
  // Comparing the result with a Table also covers failure: an error never equals a value.
  EXPECT_EQ(read_object_text(text), root);
}

// The input is TOML source in one test and the text of a DateTime in the other.
struct DateCase {
  std::string toml;
  std::string written;
};

// The output is a quoted string, with a space for the 'T' and no 'Z', so a date written once reads
// back as a string and no longer as a DateTime. A date or a time standing alone keeps its form.
TEST(DateTimes, AreReadFromTomlAndWrittenAsTimestampStrings) {
  const std::vector<DateCase> cases = {
      {"1979-05-27T07:32:00Z", "1979-05-27 07:32:00"},
      {"1979-05-27 07:32:00z", "1979-05-27 07:32:00"},
      {"1979-05-27T00:32:00.999999-07:00", "1979-05-27 00:32:00"},
      {"1979-05-27T07:32:00+01:30", "1979-05-27 07:32:00+01"},
      {"1979-05-27T07:32:59", "1979-05-27 07:32:59"},
      {"1979-05-27", "1979-05-27"},
      {"07:32:00.5", "07:32:00.5"},
  };
  for (const DateCase& c : cases) {
    SCOPED_TRACE(c.toml);
    auto read = read_object_text("Q:\nd = " + c.toml + "\n");
    ASSERT_TRUE(read) << read.error().message();
    // Checked before writing, since the quoted output would look the same if the reader had given
    // a string.
    ASSERT_NE(read->find("d")->get<DateTime>(), nullptr);
    EXPECT_EQ(write_document(*read), "d = \"" + c.written + "\"\n");
  }
}

// These values are built directly, so the writer is tested on text that did not pass through a
// reader. Missing seconds become "00", surrounding blanks and repeated 'Z's are dropped, and a
// fourth time field is ignored.
TEST(DateTimes, ShortTimeFieldsArePadded) {
  const std::vector<DateCase> cases = {
      {"1979-05-27T07:32", "1979-05-27 07:32:00"},
      {"1979-05-27T07", "1979-05-27 00:00:00"},
      {"  1979-05-27T07:32:00ZZ \n", "1979-05-27 07:32:00"},
      {"1979-05-27T07:32:00:11", "1979-05-27 07:32:00"},
  };
  for (const DateCase& c : cases) {
    EXPECT_EQ(write_document(table_of({{"d", DateTime{c.toml}}})), "d = \"" + c.written + "\"\n") << c.toml;
  }
}

// The first text is in the writer's own layout; the others differ in comments, key order, quoting,
// spacing and number notation, and use either inline tables or sections. `0x1` and `+2` must come
// out as the plain integers 1 and 2.
TEST(Reading, AnyValidTomlLayoutGivesTheSameTable) {
  const Table expected = table_of({{"name", "x"}, {"items", Array{table_of({{"a", 1}}), table_of({{"a", 2}})}}});
  const std::vector<std::string> texts = {
      "Q:\nname = \"x\"\n\n[[items]]\na = 1\n\n[[items]]\na = 2\n",
      "Q:\n# comment\nitems = [ { a = 1 }, {a=2} ]\nname = 'x'\n",
      "Q:\nname = \"\"\"x\"\"\"\n[[items]]\na = 0x1\n[[items]]\na = +2\n",
  };
  for (const std::string& text : texts) {
    auto read = read_object_text(text);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, expected);
  }
}

// Comparing bytes instead of tables also catches a change of layout that leaves the values equal.
// The table mixes a multi-line string ending in a backslash, an array of several kinds, and a
// section holding both a braced table and an empty nested section.
TEST(Reading, WriteReadWriteGivesTheSameBytes) {
  Table root = table_of({{"text", "line one\n\"two\"\\"},
                         {"f", 0.25},
                         {"mixed", Array{Value(1), Value("a"), Value(Array{})}},
                         {"s", Array{table_of({{"k", table_of({{"z", 1}})}, {"l", Array{table_of({})}}})}}});
  const std::string first = write_object_text(root);
  auto read = read_object_text(first);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(write_object_text(*read), first);
}

// The three header bytes are matched exactly: a carriage return, a byte order mark, a lower-case
// letter or a leading space each fail. The header with nothing after it is valid and reads as an
// empty document.
TEST(Reading, HeaderMustBeExactlyQColonLineFeed) {
  const std::string expected = "Invalid QTOML format: QTOML data must start with 'Q:' prefix";
  for (const std::string text : {"", "Q", "Q:", "Q:\r\n", "\xEF\xBB\xBFQ:\n", "q:\n", " Q:\n", "name = 1\n"}) {
    auto read = read_object_text(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().kind, QtomlError::Kind::InvalidFormat);
    EXPECT_EQ(read.error().message(), expected);
  }
  EXPECT_TRUE(read_object_text("Q:\n"));
}

// The messages after the fixed prefix are toml++'s own and are compared word for word, so a change
// in its wording shows up here.
TEST(Reading, SyntaxErrorsCarryTheReaderMessageAndFilePosition) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Q:\nname = \"x\"\nname = \"y\"\n",
       "TOML parse error: Error while parsing key-value pair: cannot redefine existing string 'name' at line 3, "
       "column 8"},
      {"Q:\nsize = 9223372036854775808\n",
       "TOML parse error: Error while parsing decimal integer: '9223372036854775808' is not representable in 64 "
       "bits at line 2, column 27"},
      {"Q:\nname = \n",
       "TOML parse error: Error while parsing key-value pair: expected value, saw '\\n' at line 2, column 8"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(read_error(text), message);
}

// The detail follows a fixed prefix, except for InvalidDatetime, where it is set in quotes at the
// end of a sentence.
TEST(Errors, MessagesCarryTheFixedPrefixOfTheirKind) {
  using K = QtomlError::Kind;
  const std::vector<std::pair<QtomlError, std::string>> cases = {
      {{K::ParseError, "d"}, "TOML parse error: d"},
      {{K::SerializeError, "d"}, "TOML serialization error: d"},
      {{K::InvalidFormat, "d"}, "Invalid QTOML format: d"},
      {{K::InvalidDatetime, "d"}, "Invalid datetime format: expected 'YYYY-MM-DD HH:MM:SS', got 'd'"},
      {{K::InvalidTime, "d"}, "Invalid time: d"},
      {{K::InvalidCurrency, "d"}, "Invalid currency: d"},
      {{K::InvalidLocation, "d"}, "Invalid location: d"},
      {{K::InvalidAddress, "d"}, "Invalid address: d"},
      {{K::BinarySerialize, "d"}, "Binary serialization error: d"},
      {{K::BinaryDeserialize, "d"}, "Binary deserialization error: d"},
      {{K::JsonSerialize, "d"}, "JSON serialization error: d"},
      {{K::JsonDeserialize, "d"}, "JSON deserialization error: d"},
  };
  for (const auto& [error, message] : cases) EXPECT_EQ(error.message(), message);
}

// TOML integers are read here as signed 64-bit values, so 2^63 - 1 is the last one that fits and
// 2^63 fails.
TEST(Fields, U64AboveTheSignedRangeCannotBeWritten) {
  EXPECT_EQ(u64_value(9223372036854775807ULL), Value(std::numeric_limits<std::int64_t>::max()));
  auto too_large = u64_value(9223372036854775808ULL);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), "TOML serialization error: u64 value was too large");
}

// A template, as the field helpers return different value types; success gives "(ok)", which no
// expected message equals.
template <class T>
std::string error_of(const std::expected<T, QtomlError>& result) {
  return result ? "(ok)" : result.error().message();
}

// Optional only covers an absent key: a key that is present with the wrong kind fails in the
// optional helpers too. -1 passes the kind check as an integer and fails on its range, hence
// "invalid value" and the number itself in the message.
TEST(Fields, MissingAndWrongKindsFailWithParseErrors) {
  // "list" and "tables" are both arrays, so their errors name an entry. In "tables" the first
  // entry is a proper table, which shows that later entries are checked as well.
  const Table table = table_of({{"text", "t"},
                                {"count", 5},
                                {"negative", -1},
                                {"float", 1.5},
                                {"list", Array{Value(1)}},
                                {"tables", Array{table_of({}), Value("x")}}});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {error_of(required_string(table, "absent")), "TOML parse error: missing field `absent`"},
      {error_of(required_u64(table, "absent")), "TOML parse error: missing field `absent`"},
      {error_of(required_string(table, "count")),
       "TOML parse error: invalid type for `count`: expected a string, found an integer"},
      {error_of(optional_string(table, "list")),
       "TOML parse error: invalid type for `list`: expected a string, found an array"},
      {error_of(required_u64(table, "text")),
       "TOML parse error: invalid type for `text`: expected an unsigned integer, found a string"},
      {error_of(optional_u64(table, "float")),
       "TOML parse error: invalid type for `float`: expected an unsigned integer, found a float"},
      {error_of(required_u64(table, "negative")),
       "TOML parse error: invalid value for `negative`: expected an unsigned integer, found -1"},
      {error_of(optional_table_array_value(table, "text")),
       "TOML parse error: invalid type for `text`: expected an array of tables, found a string"},
      {error_of(optional_table_array_value(table, "list")),
       "TOML parse error: invalid type for an entry of `list`: expected a table, found an integer"},
      {error_of(optional_table_array_value(table, "tables")),
       "TOML parse error: invalid type for an entry of `tables`: expected a table, found a string"},
  };
  for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

// An absent array gives a null pointer, while one that is present but empty gives a pointer to an
// empty array, so a caller can tell the two apart.
TEST(Fields, OptionalKeysTakeTheirFallbacks) {
  const Table table = table_of({{"text", "t"}, {"count", 5}, {"empty", Array{}}});
  EXPECT_EQ(optional_string(table, "absent", "dflt"), "dflt");
  EXPECT_EQ(optional_string(table, "text"), "t");
  EXPECT_EQ(optional_u64(table, "absent", 9), 9u);
  EXPECT_EQ(optional_u64(table, "count"), 5u);
  EXPECT_EQ(optional_table_array_value(table, "absent"), nullptr);
  auto empty = optional_table_array_value(table, "empty");
  // Success is tested before the pointer is looked at, and the pointer before the array behind it
  // is used.
  ASSERT_TRUE(empty && *empty != nullptr);
  EXPECT_TRUE((*empty)->empty());
}

}  // namespace
}  // namespace qtoml
