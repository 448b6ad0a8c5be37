// The canonical reader against the general reader: wherever the canonical
// reader gives a table, the general reader must give the identical table
// for the same text. Checked on a table of tricky documents, on random
// tables in their written form (which the canonical reader must read), and
// on random mutations of those forms.

#include "qtoml/internal/fast_reader.hpp"
#include "qtoml/internal/identical.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qtoml/internal/toml_reader.hpp"
#include "qtoml/qtoml.hpp"

namespace qtoml::internal {
namespace {

// Keeps failure messages on one line and unambiguous. The backslash is escaped too, so a line feed
// shows as \x0A while a backslash followed by n shows as \x5Cn.
std::string visible(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '\\') {
      out.push_back(c);
    } else {
      // Four characters and the terminator fit, since byte is unsigned and prints as two digits. A
      // negative plain char would be widened to int and print as eight.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", byte);
      out.append(escape);
    }
  }
  return out;
}

enum class Outcome { Read, Declined };

// Lets the test framework print the outcome by name in a failed comparison.
std::ostream& operator<<(std::ostream& out, Outcome outcome) {
  return out << (outcome == Outcome::Read ? "Read" : "Declined");
}

// What the canonical reader does with the document; a table it gives that
// the general reader does not give identically is a test failure.
Outcome differential(std::string_view document) {
  const std::optional<Table> fast = read_canonical(document);
  // Declining is allowed for any text as far as agreement goes, so the general reader is not
  // consulted; callers that expect a read check the outcome themselves.
  if (!fast) return Outcome::Declined;
  const std::expected<Table, QtomlError> general = parse_toml(document, 1);
  if (!general) {
    // ADD_FAILURE records the failure and carries on. A fatal assertion could not be used here,
    // because it returns without a value.
    ADD_FAILURE() << "read a document the general reader rejects with \"" << general.error().message()
                  << "\": " << visible(document);
  } else if (!identical(*fast, *general)) {
    ADD_FAILURE() << "tables differ for " << visible(document) << "\ncanonical reader:\n"
                  << write_document(*fast) << "general reader:\n"
                  << write_document(*general);
  }
  // Also returned after a recorded mismatch, so the outcome speaks of the canonical reader alone.
  return Outcome::Read;
}

struct DocumentCase {
  std::string document;
  Outcome expected;
};

// The expected outcome pins what the canonical reader does, not whether the text is valid TOML:
// `a=1` is valid and still declined for its spacing. Some rows sit on a limit. With 98 ones after
// "0." the float has 100 characters, which is kMaxFloatChars, and is read; with 99 it has 101 and
// is declined. The 40 nested brackets go past kMaxDepth, where the 33rd level declines.
TEST(CanonicalReader, AgreesWithTheGeneralReaderOnTrickyDocuments) {
  using enum Outcome;
  // The byte order mark and the `a` after it are separate literals because a \x escape takes in
  // every hex digit that follows, and `a` is one.
  const std::vector<DocumentCase> cases = {
      // What the writer produces.
      {"", Read},
      {"\n\n", Read},
      {"content = \"\"\"Milk\nEggs\"\"\"\ncreated_at = 1767225600\nname = \"Shopping list\"\n"
       "parent_path = \"Home/Errands\"\nsid = \"0001\"\ntransforms = []\nupdated_at = 1767225660\n\n"
       "[[audio_files]]\ncreated_at = 1767225600\nfilename = \"take1.wav\"\nformat = \"wav\"\nsize = 48000\n",
       Read},
      {"Zed-1 = 4\n_u = 3\na = 1\nempty = []\ninline = { a = 1, b = \"x\" }\nlist = [1, 2]\nnothing = {  }\n"
       "\n[[boxes]]\nx = 1\n\n[[boxes.deep]]\ny = 2\n\n[[boxes]]\n\n[[files]]\nname = \"a\"\n",
       Read},
      {"[[boxes]]\n[[boxes.deep]]\ny = 2\n", Read},
      {"a = 1", Read},
      {"grid = [[{ a = 1 }], [], [true, -2.5, \"s\"]]\n", Read},
      {"t = { a = { b = [{  }] }, c = \"\"\"x\ny\"\"\" }\n", Read},
      {"s = \"a\\\"b\\\\c\\t\\r\\u001B\\u0000\\u007F\\u0080\\u009f\"\n", Read},
      {"s = \"\\b\\f\\n\\u00E9\\uFFFF\\u0041\"\n", Read},
      {"s = \"kept \xC2\xA0 \xC3\xA9 \xE2\x82\xAC \xEF\xBF\xBF \xF0\x9F\x8E\xA4 \xF4\x8F\xBF\xBF\"\n", Read},
      {"s = \"\"\"\n\nstarts with a line feed\"\"\"\n", Read},
      {"s = \"\"\"\n\"\"\"\n", Read},
      {"s = \"\"\"quotes \\\"\\\"\\\" end\\\"\"\"\"\nt = \"\"\"back\\\\\nslash\\\\\"\"\"\n", Read},
      {"max = 9223372036854775807\nmin = -9223372036854775808\nzero = 0\n", Read},
      {"a = 3.0\nb = -0.0\nc = 0.0000001\nd = 100000000000000000000.0\ne = 0.3333333333333333\n", Read},
      {"f = inf\ng = -inf\nh = nan\n", Read},
      {"0 = 1\n1-2 = 2\ninf = 3\nnan = 4\ntrue = false\n", Read},
      // What the writer never produces.
      {"# comment\n", Declined},
      {"a = 1 # comment\n", Declined},
      {"a=1\n", Declined},
      {"a  = 1\n", Declined},
      {" a = 1\n", Declined},
      {"a = 1 \n", Declined},
      {"a = 1\r\n", Declined},
      {"\xEF\xBB\xBF"
       "a = 1\n",
       Declined},
      {"a = 'x'\n", Declined},
      {"a.b = 1\n", Declined},
      {"\"a\" = 1\n", Declined},
      {"b = 1\na = 2\n", Declined},
      {"a = 1\na = 2\n", Declined},
      {"a = 01\n", Declined},
      {"a = -0\n", Declined},
      {"a = +1\n", Declined},
      {"a = 1_000\n", Declined},
      {"a = 0x1F\n", Declined},
      {"a = 1e5\n", Declined},
      {"a = 1.5e5\n", Declined},
      {"a = 1.\n", Declined},
      {"a = .5\n", Declined},
      {"a = 00.5\n", Declined},
      {"a = 9223372036854775808\n", Declined},
      {"a = -9223372036854775809\n", Declined},
      {"a = 1979-05-27\n", Declined},
      {"a = 1979-05-27T07:32:00Z\n", Declined},
      {"a = 07:32:00\n", Declined},
      {"a = -nan\n", Declined},
      {"a = +inf\n", Declined},
      {"a = true1\n", Declined},
      {"a = True\n", Declined},
      {"a = \"tab\there\"\n", Declined},
      {"a = \"cr\rhere\"\n", Declined},
      {"a = \"line\nfeed\"\n", Declined},
      {"a = \"\"\"cr\r\nlf\"\"\"\n", Declined},
      {"a = \"\"\"x\\\n  y\"\"\"\n", Declined},
      {"a = \"\"\"four\"\"\"\"\n", Declined},
      {"a = \"\"\"one \" quote\"\"\"\n", Declined},
      {"a = \"\\e\"\n", Declined},
      {"a = \"\\x41\"\n", Declined},
      {"a = \"\\U0001F3A4\"\n", Declined},
      {"a = \"\\uD800\"\n", Declined},
      {"a = \"\\u00G0\"\n", Declined},
      {"a = \"\xC2\x80\"\n", Declined},
      {"a = \"\x7F\"\n", Declined},
      {"a = \"\xC3\"\n", Declined},
      {"a = \"\xC0\x80\"\n", Declined},
      {"a = \"\xED\xA0\x80\"\n", Declined},
      {"a = \"\xF4\x90\x80\x80\"\n", Declined},
      {"a = \"\xFF\"\n", Declined},
      {"a = \"unterminated\n", Declined},
      {"a = \"\"\"unterminated\n", Declined},
      {"a = [1,2]\n", Declined},
      {"a = [ 1 ]\n", Declined},
      {"a = [1, 2, ]\n", Declined},
      {"a = {a = 1}\n", Declined},
      {"a = {}\n", Declined},
      {"a = { b = 1, a = 2 }\n", Declined},
      {"a = { a = 1, a = 2 }\n", Declined},
      {"[a]\nx = 1\n", Declined},
      {"[[ a ]]\n", Declined},
      {"[[a]] \n", Declined},
      {"[[a.b]]\n", Declined},
      {"[[a]]\n[[a.b.c]]\n", Declined},
      {"a = 1\n[[a]]\n", Declined},
      {"a = []\n[[a]]\n", Declined},
      {"[[b]]\n[[a]]\n", Declined},
      {"[[a]]\n[[b]]\n[[a]]\n", Declined},
      {"[[a]]\nx = 1\n[[a.x]]\n", Declined},
      {"a = " + std::string(40, '[') + std::string(40, ']') + "\n", Declined},
      {"a = 0." + std::string(99, '1') + "\n", Declined},
      {"a = 0." + std::string(98, '1') + "\n", Read},
  };
  for (const DocumentCase& c : cases) {
    SCOPED_TRACE(visible(c.document));
    EXPECT_EQ(differential(c.document), c.expected);
  }
}

// Random tables of the kinds of values the writer writes, biased towards
// the texts and numbers that are hard to read back.
class RandomTables {
 public:
  // The same seed repeats the same engine output, but the standard leaves the algorithm of the
  // distributions open, so another standard library may build other tables from it.
  explicit RandomTables(std::uint64_t seed) : random_(seed) {}

  // The root makes up to seven draws and a nested table up to three. A key can be drawn twice, so
  // count is the number of set calls, not of distinct keys. The key and the value are arguments of
  // one call, and the compiler chooses which is drawn first.
  Table table(int depth) {
    // Several keys look like values (`0`, `123`, `true`, `inf`) and must still be taken as bare
    // keys. The mix of digits, capitals, `_` and `-` exercises the bytewise key order, in which
    // `Zed` comes before `a`.
    static const std::vector<std::string> keys = {"a",   "b",   "name", "sid", "content", "audio_files", "x_1",
                                                  "Zed", "k-2", "0",    "123", "true",    "inf",         "z"};
    Table table;
    const int count = below(depth == 0 ? 8 : 4);
    for (int i = 0; i < count; ++i) table.set(pick(keys), value(depth + 1));
    return table;
  }

 private:
  Value value(int depth) {
    // Beyond depth 3 only the first four kinds, the scalars, can be drawn. This ends the recursion
    // and keeps the nesting far below kMaxDepth.
    switch (below(depth > 3 ? 4 : 7)) {
      case 0: return text();
      case 1: return integer();
      case 2: return floating();
      case 3: return Value(below(2) == 0);
      case 4: return list(depth);
      case 5: return table(depth);
      default: {
        Array sections;
        // One to three tables, so this array is not empty; the empty one comes from list(). The
        // count is drawn once, in the initializer, and counted down, since a draw in the condition
        // would be repeated on each pass.
        for (int i = below(3) + 1; i > 0; --i) sections.emplace_back(table(depth));
        return sections;
      }
    }
  }

  std::string text() {
    static const std::vector<std::string> pieces = {"",
                                                    "plain",
                                                    "Shopping list",
                                                    "\"",
                                                    "\\",
                                                    "\"\"\"",
                                                    "\n",
                                                    "\r",
                                                    "\t",
                                                    "\x1B",
                                                    std::string(1, '\0'),
                                                    "\x7F",
                                                    "\xC2\x80",
                                                    "\xC2\x9F",
                                                    "\xC2\xA0",
                                                    "\xC3\xA9",
                                                    "\xE2\x82\xAC",
                                                    "\xF0\x9F\x8E\xA4",
                                                    "\\u0041",
                                                    "'",
                                                    "#",
                                                    "=",
                                                    "[[a]]\n",
                                                    " ",
                                                    "\"\"",
                                                    "\\n",
                                                    "\r\n",
                                                    "\n\n",
                                                    "x = 1"};
    std::string out;
    for (int i = below(5); i > 0; --i) out += pick(pieces);
    return out;
  }

  Value integer() {
    // The minimum is the case where the digits alone do not fit: 9223372036854775808 is out of
    // range without its sign, so a reader must convert sign and digits together.
    static const std::vector<std::int64_t> edges = {
        0, 1, -1, 42, -5, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()};
    if (below(2) == 0) return Value(pick(edges));
    // The cast keeps all 64 random bits, so negative numbers come up as often as others.
    return Value(static_cast<std::int64_t>(random_()));
  }

  // Magnitudes within 2^-200..2^200 keep the positional form well under the
  // general reader's length limit.
  Value floating() {
    // NaN is unequal to itself and -0.0 equals 0.0, so a plain comparison of doubles could not
    // judge these entries.
    static const std::vector<double> edges = {0.0,
                                              -0.0,
                                              0.1,
                                              1e-7,
                                              1e20,
                                              -2.5,
                                              1.0 / 3.0,
                                              std::numeric_limits<double>::infinity(),
                                              -std::numeric_limits<double>::infinity(),
                                              std::numeric_limits<double>::quiet_NaN()};
    if (below(2) == 0) return Value(pick(edges));
    const double mantissa = std::uniform_real_distribution<double>(1.0, 2.0)(random_);
    // The exponent runs from -200 to 200, and scaling by a power of two keeps the mantissa's bits.
    // 2^-200 is about 6.2e-61, so 60 zeros follow the point; with 17 significant digits that makes
    // 79 characters, also within kMaxFloatChars.
    const double number = std::ldexp(mantissa, below(401) - 200);
    return Value(below(2) == 0 ? number : -number);
  }

  Value list(int depth) {
    Array items;
    for (int i = below(4); i > 0; --i) items.push_back(value(depth + 1));
    return items;
  }

  // Both ends of the distribution are inclusive, hence bound - 1. The bound must be at least 1, so
  // pick() needs a list that is not empty.
  int below(int bound) { return std::uniform_int_distribution<int>(0, bound - 1)(random_); }

  template <class T>
  const T& pick(const std::vector<T>& items) {
    return items[static_cast<std::size_t>(below(static_cast<int>(items.size())))];
  }

  // One engine serves all draws, so adding a key, a piece or a draw anywhere changes the tables
  // that follow for the same seed.
  std::mt19937_64 random_;
};

// Declining a written document would not give a wrong table, only send it to the slower general
// reader, so this test is what holds the canonical reader to the writer's whole output.
TEST(CanonicalReader, ReadsEveryWrittenDocument) {
  RandomTables tables(20260101);
  for (int round = 0; round < 400; ++round) {
    const Table table = tables.table(0);
    const std::string document = write_document(table);
    SCOPED_TRACE(visible(document));
    // Fatal, because the comparison below dereferences the canonical reader's result, which is
    // empty when it declines.
    ASSERT_EQ(differential(document), Outcome::Read);
    // Not always the same table: the writer gives an element of a section
    // array that is not a table the header only. But the same text again.
    EXPECT_EQ(write_document(*read_canonical(document)), document);
  }
}

// One random edit of the kinds that turn a canonical text into a
// near-canonical one: a byte removed, inserted or replaced, the text cut
// short, a line repeated or two lines swapped.
std::string mutated(std::string text, std::mt19937_64& random) {
  // Mostly characters with a meaning in TOML, plus three bytes that break UTF-8: a lone
  // continuation byte, a lead byte without its successor, and FF, which is not valid anywhere.
  static const std::string bytes = " \n\r\t#\"'\\[]{},.=01-_eaZ\x80\xC3\xFF";
  const auto below = [&](std::size_t bound) { return bound == 0 ? 0 : random() % bound; };
  // The position may equal the text's length. Insertion then appends, while erasing, replacing and
  // cutting leave the text as it was, so a mutation can return its input unchanged.
  const std::size_t at = below(text.size() + 1);
  const char byte = bytes[below(bytes.size())];
  std::vector<std::string> lines;
  // Values 4 and 5 go on to the line edits below, which thus get a third of the draws.
  switch (below(6)) {
    case 0: return text.erase(std::min(at, text.size()), 1);
    case 1: return text.insert(at, 1, byte);
    case 2: return at < text.size() ? (text[at] = byte, text) : text;
    case 3: return text.substr(0, at);
    default: break;
  }
  for (std::size_t from = 0; from < text.size();) {
    // Each line keeps its line feed. For a last line without one, find gives npos and the minimum
    // falls back to the last byte: in "a\nb" the second line runs from 2 to 3.
    const std::size_t end = std::min(text.find('\n', from), text.size() - 1) + 1;
    lines.push_back(text.substr(from, end - from));
    from = end;
  }
  if (lines.size() < 2) return text;
  // The last line is left out of the draw so that line + 1 exists for the swap.
  const std::size_t line = below(lines.size() - 1);
  if (random() % 2 == 0) {
    // Repeating a `key = value` line defines a key twice, while repeating a section header can
    // leave a canonical text with one more element.
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(line), lines[line]);
  } else {
    std::swap(lines[line], lines[line + 1]);
  }
  std::string out;
  for (const std::string& each : lines) out += each;
  return out;
}

// No outcome is expected of a single text, as an edit inside a string may well leave it canonical.
// Each of the 9000 texts is only checked for agreement between the readers.
TEST(CanonicalReader, AgreesWithTheGeneralReaderOnMutatedDocuments) {
  RandomTables tables(7);
  // The edits have their own engine, so changing them does not alter which tables are drawn.
  std::mt19937_64 random(11);
  int read = 0;
  int declined = 0;
  for (int round = 0; round < 300; ++round) {
    const std::string document = write_document(tables.table(0));
    for (int edit = 0; edit < 30; ++edit) {
      std::string text = mutated(document, random);
      // Ten of the thirty edits are applied twice, to reach texts that are two steps away from the
      // written form.
      if (edit % 3 == 0) text = mutated(text, random);
      (differential(text) == Outcome::Read ? read : declined) += 1;
    }
  }
  // Both sides of the comparison must actually be exercised.
  EXPECT_GT(read, 1000);
  EXPECT_GT(declined, 1000);
}

// read_object_text takes the text with its header, while both readers below take only what follows
// it, hence the substr by kHeader.size().
TEST(CanonicalReader, ObjectTextReadsTheSameThroughEitherReader) {
  const std::string text =
      "Q:\ncontent = \"\"\"Milk\nEggs\"\"\"\nname = \"Shopping list\"\n\n[[audio_files]]\nsize = 48000\n";
  auto read = read_object_text(text);
  ASSERT_TRUE(read) << read.error().message();
  // Makes sure that this text is one the canonical reader accepts; otherwise the comparison below
  // could pass without it having read anything.
  ASSERT_TRUE(read_canonical(std::string_view(text).substr(kHeader.size())));
  EXPECT_EQ(*read, *parse_toml(std::string_view(text).substr(kHeader.size()), 1));
}

}  // namespace
}  // namespace qtoml::internal
