/*
 * Runs schema source text through parse_schema and compares the outcome with an expected string.
 * Mutually recursive render overloads turn the model into compact text, and parse returns either
 * that text or the error message, so good and bad input share one kind of table. The tables feed a
 * single parameterized test. Separate tests cover generated deep nesting, parsing from a token
 * list, copying and comparing a Schema, and the order of primitive names.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <string>

#include "qschema/schema.hpp"

namespace qschema {
namespace {

// A compact notation of the model, so that cases compare whole schemas:
// references and primitives by name, unions in <…>, maps as map{K: V},
// objects as {field, …}, root types marked with '*', leading docs as
// "# text" and trailing ones as "#> text" on the lines below their item.
std::string render(const TypeExpr& type);

// The form shows which alternative is held: the integer 1, the double 1.0 and the string 1 print
// as 1, 1f and "1". Quotes inside a string are not escaped.
std::string render(const LiteralValue& value) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return "\"" + s + "\""; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      // The shortest form of a double takes at most 24 characters, so 64 are enough. to_chars
      // writes no terminating zero, hence the string is built from a start and an end.
      char buffer[64];
      return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, d).ptr) + "f";
    }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
  };
  return std::visit(Visitor{}, value);
}

// The line feed goes before each comment, not after it, so an empty list adds nothing and the
// caller decides what follows the last comment.
std::string render_docs(const std::vector<Comment>& docs, const std::string& indent) {
  std::string out;
  for (const Comment& c : docs) out += "\n" + indent + (c.trailing ? "#> " : "# ") + c.text;
  return out;
}

std::string join(const std::vector<TypeExpr>& types, std::string_view separator) {
  std::string out;
  for (const TypeExpr& t : types) out += (out.empty() ? "" : std::string(separator)) + render(t);
  return out;
}

std::string render(const Field& f) {
  std::string out = f.name + (f.optional ? "?: " : ": ") + render(f.type);
  if (f.default_value) out += " = " + render(*f.default_value);
  if (f.indexed) out += " @index";
  for (const Comment& c : f.docs) out += (c.trailing ? " #> " : " # ") + c.text;
  return out;
}

// Recurses through the Box members, join and the Field overload, so it is declared ahead of them.
// The visitor must accept each alternative of the node, so a new kind of type fails to compile
// until it has a form here.
std::string render(const TypeExpr& type) {
  struct Visitor {
    std::string operator()(PrimitiveType p) const { return std::string(primitive_name(p)); }
    std::string operator()(const Reference& r) const { return r.name; }
    std::string operator()(const Literal& l) const { return render(l.value); }
    std::string operator()(const ListType& l) const { return "[" + render(*l.element) + "]"; }
    // The prefix keeps maps apart from objects: {str: u64} prints as map{str: u64}, whereas the
    // object {str?: u64} stays {str?: u64}.
    std::string operator()(const MapType& m) const {
      return "map{" + std::string(primitive_name(m.key)) + ": " + render(*m.value) + "}";
    }
    std::string operator()(const ObjectType& o) const {
      std::string out;
      for (const Field& f : o.fields) out += (out.empty() ? "" : ", ") + render(f);
      return "{" + out + "}";
    }
    std::string operator()(const TupleType& t) const {
      std::string out;
      for (const TupleElement& e : t.elements) {
        out += (out.empty() ? "" : ", ") + (e.name ? *e.name + ": " : "") + render(*e.type);
      }
      return "(" + out + ")";
    }
    std::string operator()(const UnionType& u) const { return "<" + join(u.members, " | ") + ">"; }
  };
  return std::visit(Visitor{}, type.node);
}

std::string render(const TypeDef& def) {
  std::string out = "type " + def.name + (def.is_root ? "*" : "");
  // A based union holds its members directly in the body, so they print without the angle brackets
  // of a UnionType. The else branch may use std::get because the body has just two alternatives.
  if (const auto* based = std::get_if<BasedUnion>(&def.body)) {
    out += ": " + std::string(primitive_name(based->base)) + " = " + join(based->members, " | ");
  } else {
    out += " = " + render(std::get<TypeExpr>(def.body));
  }
  return out + render_docs(def.docs, "  ");
}

std::string render(const MethodDef& m) {
  std::string out = "  " + m.name + "(";
  for (std::size_t i = 0; i < m.params.size(); ++i) {
    const Param& p = m.params[i];
    // A documented parameter moves to a new line: its comments come first, one per line, then a
    // further break and indent before the name. The separator is written earlier, so the line
    // above ends in a comma and a space.
    out += (i ? ", " : "") + render_docs(p.docs, "    ") + (p.docs.empty() ? "" : "\n    ");
    out += p.name + (p.optional ? "?: " : ": ") + render(p.type);
  }
  out += ")";
  if (m.returns) out += " -> " + render(*m.returns);
  if (!m.errors.empty()) out += " error: " + join(m.errors, " | ");
  return out + render_docs(m.docs, "    ");
}

// Types come before services, each in the byte order of their map, so the source order of
// definitions doesn't show. The brackets around the description make an empty one, or white space
// left in it, visible.
std::string render(const Schema& schema) {
  std::string out;
  if (schema.description) out += "description [" + *schema.description + "]\n";
  for (const auto& [name, def] : schema.types) out += render(def) + "\n";
  for (const auto& [name, service] : schema.services) {
    out += "service " + name;
    if (service.version) out += " version=" + *service.version;
    if (service.description) out += " description=" + *service.description;
    out += render_docs(service.docs, "  ") + "\n";
    for (const MethodDef& m : service.methods) out += render(m) + "\n";
  }
  for (const Comment& c : schema.comments) out += "end # " + c.text + "\n";
  return out;
}

std::string parse(std::string_view source) {
  const auto schema = parse_schema(source);
  return schema ? render(*schema) : "error: " + schema.error().message();
}

// The views refer to string literals, which last for the whole program; text built at run time
// could be gone before the tests run.
struct Case {
  std::string_view name;
  std::string_view source;
  std::string_view expected;
};

// gtest makes this part of the test name, so it must be unique within its instantiation and hold
// only letters, digits and underscores.
std::string case_name(const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); }

class ParseModel : public ::testing::TestWithParam<Case> {};

TEST_P(ParseModel, BuildsTheModel) { EXPECT_EQ(parse(GetParam().source), GetParam().expected); }

// Several cases settle how a brace is read. {str: u64} is a map, but a second field, a default or
// a '?' after the name makes it an object. The sid cases check that { sid: str } marks a root
// although it reads as a map, and only at the top level. In TypesInByteOrder 'B' (0x42) sorts
// before 'a' (0x61).
INSTANTIATE_TEST_SUITE_P(
    Types, ParseModel,
    ::testing::Values(
        Case{"Empty", "", ""}, Case{"Alias", "A = str", "type A = str\n"},
        Case{"UnresolvedReference", "A = B", "type A = B\n"},
        Case{"PrimitiveNamesAreExact", "A = Str | sid | any | qaddress", "type A = <Str | sid | any | qaddress>\n"},
        Case{"LiteralUnion", R"(S = "x" | "y")", "type S = <\"x\" | \"y\">\n"},
        Case{"Literals", "L = 1 | -2 | 1.5 | true | false", "type L = <1 | -2 | 1.5f | true | false>\n"},
        Case{"EmptyTuple", "P = ()", "type P = ()\n"},
        Case{"Tuple", "P = (a: str, [u8], B | C,)", "type P = (a: str, [u8], <B | C>)\n"},
        Case{"Map", "M = {str: u64}", "type M = map{str: u64}\n"},
        Case{"MapOfUnion", "M = {u8: str | [i8]}", "type M = map{u8: <str | [i8]>}\n"},
        Case{"ObjectStartingWithPrimitiveName", "O = {str: u64 count: u32}", "type O = {str: u64, count: u32}\n"},
        Case{"ObjectWithDefaultOnPrimitiveName", "O = {str: u64 = 5}", "type O = {str: u64 = 5}\n"},
        Case{"ObjectWithOptionalPrimitiveName", "O = {str?: u64}", "type O = {str?: u64}\n"},
        Case{"EmptyObject", "E = {}", "type E = {}\n"},
        Case{"Fields", "X = { a?: [str] = \"d\" @index b: {str: (x: u8, bool)} c: i64 = -3 d: bool = true }",
             "type X = {a?: [str] = \"d\" @index, b: map{str: (x: u8, bool)}, c: i64 = -3, d: bool = true}\n"},
        Case{"NestedList", "L = [[Foo] | {}]", "type L = [<[Foo] | {}>]\n"},
        Case{"SidFieldMakesRoot", "T = { sid: str name: str }", "type T* = {sid: str, name: str}\n"},
        // `sid` is a primitive name, so `{ sid: str }` alone reads as a map; written so, it is still a root.
        Case{"LoneSidEntryMakesRoot", "T = { sid: str }", "type T* = map{sid: str}\n"},
        Case{"NestedSidDoesNotMakeRoot", "T = { inner: { sid: str } }", "type T = {inner: map{sid: str}}\n"},
        Case{"OptionalSidMakesRoot", "T = { sid?: str }", "type T* = {sid?: str}\n"},
        Case{"CommentMakesRoot", "# F [rootobject]\nF = { name: str }", "type F* = {name: str}\n  # F [rootobject]\n"},
        Case{"TrailingCommentDoesNotMakeRoot", "F = { name: str } # [rootobject]",
             "type F = {name: str}\n  #> [rootobject]\n"},
        Case{"BasedUnion", "N: u8 = 1 | 2", "type N: u8 = 1 | 2\n"},
        Case{"TypesInByteOrder", "b = u8\nB = u8\na = u8", "type B = u8\ntype a = u8\ntype b = u8\n"},
        Case{"TypeAndServiceShareAName", "S = str\nservice S {}", "type S = str\nservice S\n"}),
    case_name);

// Methods with equal names are all kept, while a repeated version replaces the earlier one and
// leaves the description alone. An error list doesn't need a return type before it.
INSTANTIATE_TEST_SUITE_P(
    Services, ParseModel,
    ::testing::Values(Case{"TrailingCommaAndRepeatedMethods", "service S { m(a: str,) -> bool\n m() }",
                           "service S\n  m(a: str) -> bool\n  m()\n"},
                      Case{"MethodParts", "service S { m(a?: [u8], b: X | Y) -> {str: X} error: NotFound | 3 }",
                           "service S\n  m(a?: [u8], b: <X | Y>) -> map{str: X} error: NotFound | 3\n"},
                      Case{"ErrorsWithoutReturn", "service S { m() error: E }", "service S\n  m() error: E\n"},
                      Case{"LaterVersionWins", "service S { version: \"1\" description: \"d\" version: \"2\" }",
                           "service S version=2 description=d\n"},
                      Case{"ServicesInByteOrder", "service b {}\nservice a {}", "service a\nservice b\n"}),
    case_name);

// Comments survive only at the edges of an item. In ServiceAndMethodDocs "# first" waits past
// version and description, whose own comments are dropped, and joins "# m doc" on method m. "# not
// trailing" stands after a: str but before the comma, so it goes to b. In
// TrailingBeforeUnionOnNextLine the type continues after "# c", which therefore lies inside the
// expression and is dropped.
INSTANTIATE_TEST_SUITE_P(
    Comments, ParseModel,
    ::testing::Values(
        Case{"LeadingAndTrailingOnTypeAndFields",
             "# one\n# two\nA = { # dropped? no: docs of x\n  x: str # tx\n  # before y\n  y: u8\n} # ta\n",
             "type A = {x: str # dropped? no: docs of x #> tx, y: u8 # before y}\n  # one\n  # two\n  #> ta\n"},
        Case{"DroppedInsideTypeExpressions", "A = # c1\n [ # c2\n str ] | # c3\n u8 # t\n",
             "type A = <[str] | u8>\n  #> t\n"},
        Case{"TupleElementCommentsDropped", "P = ( # c\n a: str, # d\n u8 )", "type P = (a: str, u8)\n"},
        Case{"TrailingBeforeUnionOnNextLine", "A = str # c\n | u8", "type A = <str | u8>\n"},
        Case{"BasedUnionTrailing", "# d\nN: i8 = 1 | # gone\n 2 # t", "type N: i8 = 1 | 2\n  # d\n  #> t\n"},
        Case{"FinalComments", "A = u8\n\n# end one\n# end two\n", "type A = u8\nend # end one\nend # end two\n"},
        Case{"OnlyComments", "# a\n# b", "end # a\nend # b\n"},
        Case{"ServiceAndMethodDocs",
             "# svc\nservice S { # first\n version: \"1\" # dropped\n description: \"d\" # dropped too\n"
             " # m doc\n m( # p doc\n a: str # not trailing\n , b: u8) -> bool # mt\n # n doc\n n() error: E # nt\n"
             "} # st",
             "service S version=1 description=d\n  # svc\n  #> st\n"
             "  m(\n    # p doc\n    a: str, \n    # not trailing\n    b: u8) -> bool\n    # first\n    # m doc\n"
             "    #> mt\n"
             "  n() error: E\n    # n doc\n    #> nt\n"},
        Case{"MapBacktrackKeepsFieldDocs", "O = { # doc\n str: u64 = 1 # t\n}",
             "type O = {str: u64 = 1 # doc #> t}\n"}),
    case_name);

// The marker counts anywhere in a line: "text # ===SCHEMA===" gives the description "text" and an
// empty body. The two spaces before "# Title" stay, since only the end is trimmed. A second marker
// is an ordinary comment and here documents A.
INSTANTIATE_TEST_SUITE_P(
    Split, ParseModel,
    ::testing::Values(Case{"NoMarkerNoDescription", "A = u8", "type A = u8\n"},
                      Case{"DescriptionTrimmedAtEndOnly", "  # Title\n\n# ===SCHEMA=== rest dropped\nA = u8",
                           "description [  # Title]\ntype A = u8\n"},
                      Case{"EmptyDescription", "# ===SCHEMA===\nA = u8", "description []\ntype A = u8\n"},
                      Case{"MarkerWithoutNewline", "text # ===SCHEMA===", "description [text]\n"},
                      Case{"FirstMarkerSplits", "d\n# ===SCHEMA===\n# ===SCHEMA===\nA = u8",
                           "description [d]\ntype A = u8\n  # ===SCHEMA===\n"}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    Errors, ParseModel,
    ::testing::Values(
        Case{"MissingBody", "A", "error: 1:2: expected '=', found end of input"},
        Case{"ItemNotIdentifier", "A = u8\n5", "error: 2:1: expected identifier, found integer literal"},
        Case{"ItemIsPunctuation", "@", "error: 1:1: expected identifier, found '@'"},
        Case{"MissingType", "A = ", "error: 1:5: expected type expression, found end of input"},
        Case{"BadTypeStart", "A = ,", "error: 1:5: expected type expression, found ','"},
        Case{"InvalidBase", "N: Foo = 1", "error: 1:4: invalid type name ''Foo' is not a valid primitive type'"},
        Case{"BaseNotIdentifier", "N: = 1", "error: 1:4: expected identifier, found '='"},
        Case{"BadIndexWord", "X = { a: str @key }", "error: 1:15: expected @index, found @key"},
        Case{"BadIndexToken", "X = { a: str @5 }", "error: 1:15: expected @index, found integer literal"},
        Case{"DuplicateType", "Topic = {}\nTopic = str\nnext = u8", "error: 3:1: duplicate definition of 'Topic'"},
        Case{"DuplicateTypeAfterTrailingComment", "Topic = str\n# a\nTopic = u8 # c\n# b\n",
             "error: 5:1: duplicate definition of 'Topic'"},
        Case{"DuplicateService", "service S {}\nservice S {}", "error: 2:13: duplicate definition of 'S'"},
        Case{"CommaBetweenFields", "X = { a: str, b: u8 }", "error: 1:13: expected identifier, found ','"},
        Case{"FieldWithoutColon", "X = { a = 1 }", "error: 1:9: expected ':' or '?', found '='"},
        Case{"FirstFieldNotIdentifier", "X = { 5 }", "error: 1:7: expected identifier, found integer literal"},
        Case{"SecondFieldWithoutColon", "X = { a: u8 b }", "error: 1:15: expected ':', found '}'"},
        Case{"BadDefault", "X = { a: str = A }",
             "error: 1:16: expected literal value (string, number, or boolean), found identifier"},
        Case{"ParamSeparator", "service S { m(a: str b: u8) }", "error: 1:22: expected ',' or ')', found identifier"},
        Case{"VersionNotString", "service S { version: 1 }",
             "error: 1:22: expected string literal, found integer literal"},
        Case{"UnclosedService", "service S { m()", "error: 1:16: expected '}', found end of input"},
        Case{"UnclosedObject", "X = { a: str", "error: 1:13: expected '}', found end of input"},
        Case{"UnclosedList", "X = [str", "error: 1:9: expected ']', found end of input"},
        Case{"TupleSeparator", "X = (a b)", "error: 1:8: expected ')', found identifier"},
        // The element's name lives on the heap; the failed element must free it.
        Case{"NamedTupleElementWithoutType", "X = (a_long_element_name_here: ]",
             "error: 1:32: expected type expression, found ']'"},
        Case{"ServiceWithoutName", "service { }", "error: 1:9: expected identifier, found '{'"},
        Case{"ErrorsWithoutColon", "service S { m() error E }", "error: 1:23: expected ':', found identifier"},
        Case{"PositionsCountFromTheBody",
             "desc\n# ===SCHEMA===\nA =", "error: 1:4: expected type expression, found end of input"},
        Case{"LexerErrorsPassThrough", "# ===SCHEMA===\nA = \"x", "error: 1:5: invalid literal: unterminated string"}),
    case_name);

std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Nesting is bounded so that the recursive parser stays within its stack,
// and nested braces are each read once whether they turn out to be maps or
// objects (reading them twice took time exponential in the depth).
TEST(ParseNesting, IsBoundedAndLinear) {
  // The sources are built at run time, so these entries own their text, which the views of Case
  // can't. "A = " takes 4 columns, so the 257th bracket stands at 261, and 100000 brackets must
  // stop there too. "(x: {a: " opens two levels in 8 characters, so 128 of them reach level 256
  // and the next parenthesis is at 4 + 1024 + 1 = 1029. Forty "{u8: " end at column 204, x is at
  // 205 and the missing brace at 206.
  const struct {
    std::string source;
    std::string expected;
  } cases[] = {
      {"A = " + repeat("[", 256) + "u8" + repeat("]", 256),
       "type A = " + repeat("[", 256) + "u8" + repeat("]", 256) + "\n"},
      {"A = " + repeat("[", 257) + "u8" + repeat("]", 257), "error: 1:261: type nesting deeper than 256 levels"},
      {"A = " + repeat("[", 100000), "error: 1:261: type nesting deeper than 256 levels"},
      {"A = " + repeat("(x: {a: ", 128) + "(", "error: 1:1029: type nesting deeper than 256 levels"},
      {"A = " + repeat("{u8: ", 40) + "x" + repeat("}", 40),
       "type A = " + repeat("map{u8: ", 40) + "x" + repeat("}", 40) + "\n"},
      {"A = " + repeat("{u8: ", 40) + "x", "error: 1:206: expected '}', found end of input"},
      {"A = {u8: {u8: x} b: u8}", "type A = {u8: map{u8: x}, b: u8}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.source), c.expected) << c.source.substr(0, 40);
  }
}

TEST(ParseTokens, HasNoDescriptionAndAcceptsAListWithoutEnd) {
  // Tokens of "A = u8" with their line and column but no EndOfInput: the parser has to take the
  // end of the vector as the end of the input.
  const std::vector<Token> tokens = {
      {TokenKind::Identifier, std::string("A"), 1, 1},
      {TokenKind::Equals, {}, 1, 3},
      {TokenKind::Identifier, std::string("u8"), 1, 5},
  };
  const auto schema = parse_tokens(tokens);
  ASSERT_TRUE(schema.has_value()) << schema.error().message();
  EXPECT_EQ(render(*schema), "type A = u8\n");
}

TEST(Schema, IsAValueType) {
  // Nests a list, a tuple, a map and an object, so copying has to pass through Box at more than
  // one level. The sid field makes T a root, which the last check depends on.
  const auto parsed = parse_schema("T = { sid: str list: [(u8, B)] } service S { m(a: {str: T}) -> T }");
  ASSERT_TRUE(parsed.has_value());
  Schema copy = *parsed;
  EXPECT_EQ(copy, *parsed);
  Schema moved = std::move(copy);
  EXPECT_EQ(moved, *parsed);
  // Assigning gives the moved-from copy a value again. Clearing is_root afterwards must make it
  // differ from parsed, so comparison has to reach into the types map.
  copy = moved;
  copy.types.at("T").is_root = false;
  EXPECT_NE(copy, *parsed);
}

TEST(Primitives, NamesRoundTripInOrder) {
  // An entry's index is the enumerator's value, so the list must follow the order of
  // PrimitiveType, and an added primitive needs its name at the same position.
  const std::vector<std::string_view> names = {"bool",  "u8",   "u16",       "u32",      "u64", "i8",
                                               "i16",   "i32",  "i64",       "f32",      "f64", "str",
                                               "qtime", "qcur", "qlocation", "qaddress", "sid", "any"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(primitive_name(static_cast<PrimitiveType>(i)), names[i]);
    EXPECT_EQ(primitive_from_name(names[i]), static_cast<PrimitiveType>(i));
  }
  EXPECT_EQ(primitive_from_name("U8"), std::nullopt);
}

}  // namespace
}  // namespace qschema
