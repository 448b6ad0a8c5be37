#include <algorithm>
#include <utility>

#include "core/result.hpp"
#include "qschema/schema.hpp"

namespace qschema {

namespace {

bool is_literal(TokenKind kind) {
  return kind == TokenKind::StringLiteral || kind == TokenKind::IntegerLiteral || kind == TokenKind::FloatLiteral ||
         kind == TokenKind::True || kind == TokenKind::False;
}

// The value of a token for which is_literal holds.
LiteralValue literal_of(const Token& token) {
  switch (token.kind) {
    case TokenKind::IntegerLiteral: return std::get<std::int64_t>(token.value);
    case TokenKind::FloatLiteral: return std::get<double>(token.value);
    case TokenKind::True: return true;
    case TokenKind::False: return false;
    default: return token.text();
  }
}

bool is_root_object(const TypeDef& def) {
  const bool marked = std::ranges::any_of(
      def.docs, [](const Comment& c) { return !c.trailing && c.text.find("[rootobject]") != std::string::npos; });
  if (marked) return true;
  const auto* alias = std::get_if<TypeExpr>(&def.body);
  if (!alias) return false;
  if (const auto* object = std::get_if<ObjectType>(&alias->node)) {
    return std::ranges::any_of(object->fields, [](const Field& f) { return f.name == "sid"; });
  }
  // `{ sid: T }` alone reads as a map keyed by the sid primitive; it is
  // written exactly like a record whose one field is sid.
  const auto* map = std::get_if<MapType>(&alias->node);
  return map && map->key == PrimitiveType::Sid;
}

// Deepest nesting of lists, tuples, maps and objects in one type.
constexpr std::uint32_t kMaxTypeDepth = 256;

// Recursive descent over one token list, with one token of look-ahead.
// Comment tokens never reach the grammar: looking at the next token first
// moves them into the pending list, from which items take their docs.
class Parser {
 public:
  // `tokens` ends with EndOfInput and outlives the parser.
  explicit Parser(const std::vector<Token>& tokens) : tokens_(tokens) {}

  std::expected<Schema, SchemaError> run();

 private:
  struct Pending {
    Comment comment;
    std::size_t index;  // of the comment token
  };

  const Token& peek();
  const Token& raw(std::size_t ahead) const;
  const Token& advance();
  bool check(TokenKind kind) { return peek().kind == kind; }
  bool check_word(std::string_view word);
  std::expected<Token, SchemaError> expect(TokenKind kind);
  std::unexpected<SchemaError> fail(std::string_view expected);
  std::vector<Comment> take_docs();
  std::optional<Comment> take_trailing();

  std::expected<void, SchemaError> parse_service();
  std::expected<void, SchemaError> parse_service_entry(ServiceDef& service);
  std::expected<std::string, SchemaError> parse_service_text();
  std::expected<MethodDef, SchemaError> parse_method();
  std::expected<std::vector<Param>, SchemaError> parse_params();
  std::expected<Param, SchemaError> parse_param();
  std::expected<void, SchemaError> parse_type_def();
  std::expected<BasedUnion, SchemaError> parse_based_union();
  std::expected<TypeExpr, SchemaError> parse_type();
  std::expected<std::vector<TypeExpr>, SchemaError> parse_primaries();
  std::expected<TypeExpr, SchemaError> parse_primary();
  std::expected<TypeExpr, SchemaError> parse_nested();
  std::expected<TypeExpr, SchemaError> parse_list();
  std::expected<TypeExpr, SchemaError> parse_tuple();
  std::expected<TypeExpr, SchemaError> parse_brace();
  std::expected<TypeExpr, SchemaError> parse_map_or_object();
  std::expected<std::vector<Field>, SchemaError> parse_fields(std::vector<Field> fields);
  std::expected<Field, SchemaError> parse_field();
  std::expected<Field, SchemaError> finish_field(Field field);
  std::expected<LiteralValue, SchemaError> parse_default();
  std::expected<void, SchemaError> parse_index_marker();
  std::expected<void, SchemaError> insert_type(TypeDef def);
  std::expected<void, SchemaError> insert_service(ServiceDef service);

  const std::vector<Token>& tokens_;
  std::size_t pos_ = 0;              // next token not yet looked at
  std::optional<std::size_t> last_;  // index of the last non-comment token consumed
  std::vector<Pending> pending_;     // comments seen since the last item took its docs
  std::map<std::string, TypeDef> types_;
  std::map<std::string, ServiceDef> services_;
  std::uint32_t depth_ = 0;  // lists, tuples and braces open around the current type
};

// ── Token access ──

const Token& Parser::peek() {
  while (tokens_[pos_].kind == TokenKind::Comment) {
    pending_.push_back({{tokens_[pos_].text(), false}, pos_});
    ++pos_;
  }
  return tokens_[pos_];
}

const Token& Parser::raw(std::size_t ahead) const { return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)]; }

const Token& Parser::advance() {
  const Token& token = peek();
  last_ = pos_;
  if (token.kind != TokenKind::EndOfInput) ++pos_;
  return token;
}

bool Parser::check_word(std::string_view word) {
  const Token& token = peek();
  return token.kind == TokenKind::Identifier && token.text() == word;
}

std::expected<Token, SchemaError> Parser::expect(TokenKind kind) {
  if (!check(kind)) return fail(display_name(kind));
  return advance();
}

std::unexpected<SchemaError> Parser::fail(std::string_view expected) {
  const Token& found = peek();
  return std::unexpected(SchemaError::unexpected_token(found.line, found.column, std::string(expected),
                                                       std::string(display_name(found.kind))));
}

std::vector<Comment> Parser::take_docs() {
  peek();
  std::vector<Comment> docs;
  for (Pending& p : pending_) docs.push_back(std::move(p.comment));
  pending_.clear();
  return docs;
}

// The comment right after the last consumed token when it stands on that
// token's line; it may already sit in the pending list.
std::optional<Comment> Parser::take_trailing() {
  if (!last_ || *last_ + 1 >= tokens_.size()) return std::nullopt;
  const std::size_t index = *last_ + 1;
  const Token& token = tokens_[index];
  if (token.kind != TokenKind::Comment || token.line != tokens_[*last_].line) return std::nullopt;
  if (index == pos_) {
    ++pos_;
    return Comment{token.text(), true};
  }
  const auto it = std::ranges::find(pending_, index, &Pending::index);
  if (it == pending_.end()) return std::nullopt;
  pending_.erase(it);
  return Comment{token.text(), true};
}

// ── Items ──

std::expected<Schema, SchemaError> Parser::run() {
  while (!check(TokenKind::EndOfInput)) {
    if (!check(TokenKind::Identifier)) return fail("identifier");
    if (check_word("service")) {
      TRY(parse_service());
    } else {
      TRY(parse_type_def());
    }
  }
  Schema schema;
  schema.types = std::move(types_);
  schema.services = std::move(services_);
  schema.comments = take_docs();
  return schema;
}

std::expected<void, SchemaError> Parser::parse_service() {
  ServiceDef service;
  service.docs = take_docs();
  advance();
  service.name = TRY(expect(TokenKind::Identifier)).text();
  TRY(expect(TokenKind::LeftBrace));
  while (!check(TokenKind::RightBrace) && !check(TokenKind::EndOfInput)) TRY(parse_service_entry(service));
  TRY(expect(TokenKind::RightBrace));
  if (auto comment = take_trailing()) service.docs.push_back(std::move(*comment));
  return insert_service(std::move(service));
}

std::expected<void, SchemaError> Parser::parse_service_entry(ServiceDef& service) {
  if (check_word("version")) {
    service.version = TRY(parse_service_text());
  } else if (check_word("description")) {
    service.description = TRY(parse_service_text());
  } else {
    service.methods.push_back(TRY(parse_method()));
  }
  return {};
}

// `version: "…"` or `description: "…"`; a comment at the end of the line is dropped.
std::expected<std::string, SchemaError> Parser::parse_service_text() {
  advance();
  TRY(expect(TokenKind::Colon));
  if (!check(TokenKind::StringLiteral)) return fail("string literal");
  std::string text = advance().text();
  take_trailing();
  return text;
}

std::expected<MethodDef, SchemaError> Parser::parse_method() {
  MethodDef method;
  method.docs = take_docs();
  method.name = TRY(expect(TokenKind::Identifier)).text();
  TRY(expect(TokenKind::LeftParen));
  method.params = TRY(parse_params());
  if (check(TokenKind::Arrow)) {
    advance();
    method.returns = TRY(parse_type());
  }
  if (check_word("error")) {
    advance();
    TRY(expect(TokenKind::Colon));
    method.errors = TRY(parse_primaries());
  }
  if (auto comment = take_trailing()) method.docs.push_back(std::move(*comment));
  return method;
}

// After '(': parameters up to and including ')'.
std::expected<std::vector<Param>, SchemaError> Parser::parse_params() {
  std::vector<Param> params;
  while (!check(TokenKind::RightParen) && !check(TokenKind::EndOfInput)) {
    params.push_back(TRY(parse_param()));
    if (check(TokenKind::Comma)) {
      advance();
    } else if (!check(TokenKind::RightParen)) {
      return fail("',' or ')'");
    }
  }
  TRY(expect(TokenKind::RightParen));
  return params;
}

std::expected<Param, SchemaError> Parser::parse_param() {
  Param param;
  param.docs = take_docs();
  param.name = TRY(expect(TokenKind::Identifier)).text();
  if (check(TokenKind::QuestionMark)) {
    advance();
    param.optional = true;
  }
  TRY(expect(TokenKind::Colon));
  param.type = TRY(parse_type());
  return param;
}

std::expected<void, SchemaError> Parser::parse_type_def() {
  TypeDef def;
  def.docs = take_docs();
  def.name = advance().text();
  if (check(TokenKind::Equals)) {
    advance();
    def.body = TRY(parse_type());
  } else if (check(TokenKind::Colon)) {
    advance();
    def.body = TRY(parse_based_union());
  } else {
    return fail("'='");
  }
  if (auto comment = take_trailing()) def.docs.push_back(std::move(*comment));
  def.is_root = is_root_object(def);
  return insert_type(std::move(def));
}

// After ':': `P = A | B | …`.
std::expected<BasedUnion, SchemaError> Parser::parse_based_union() {
  const Token word = TRY(expect(TokenKind::Identifier));
  const auto base = primitive_from_name(word.text());
  if (!base) {
    return std::unexpected(
        SchemaError::invalid_type_name(word.line, word.column, "'" + word.text() + "' is not a valid primitive type"));
  }
  TRY(expect(TokenKind::Equals));
  return BasedUnion{*base, TRY(parse_primaries())};
}

// ── Types ──

std::expected<TypeExpr, SchemaError> Parser::parse_type() {
  std::vector<TypeExpr> members = TRY(parse_primaries());
  if (members.size() == 1) return std::move(members.front());
  return TypeExpr{UnionType{std::move(members)}};
}

std::expected<std::vector<TypeExpr>, SchemaError> Parser::parse_primaries() {
  std::vector<TypeExpr> members;
  members.push_back(TRY(parse_primary()));
  while (check(TokenKind::Pipe)) {
    advance();
    members.push_back(TRY(parse_primary()));
  }
  return members;
}

std::expected<TypeExpr, SchemaError> Parser::parse_primary() {
  const Token& token = peek();
  pending_.clear();
  if (is_literal(token.kind)) return TypeExpr{Literal{literal_of(advance())}};
  switch (token.kind) {
    case TokenKind::Identifier: {
      const std::string& name = advance().text();
      if (const auto primitive = primitive_from_name(name)) return TypeExpr{*primitive};
      return TypeExpr{Reference{name}};
    }
    case TokenKind::LeftBracket:
    case TokenKind::LeftParen:
    case TokenKind::LeftBrace: return parse_nested();
    default: return fail("type expression");
  }
}

// At '[', '(' or '{': the list, tuple, map or object it opens. The parser
// recurses once per level, so the nesting is bounded to keep it within the
// stack; the level past the bound is reported at its opening token.
std::expected<TypeExpr, SchemaError> Parser::parse_nested() {
  const Token& open = advance();
  if (depth_ == kMaxTypeDepth) {
    return std::unexpected(SchemaError::nesting_too_deep(open.line, open.column, kMaxTypeDepth));
  }
  ++depth_;
  auto type = open.kind == TokenKind::LeftBracket ? parse_list()
              : open.kind == TokenKind::LeftParen ? parse_tuple()
                                                  : parse_brace();
  --depth_;
  return type;
}

// After '[': the element type and ']'.
std::expected<TypeExpr, SchemaError> Parser::parse_list() {
  TypeExpr element = TRY(parse_type());
  TRY(expect(TokenKind::RightBracket));
  return TypeExpr{ListType{std::move(element)}};
}

// After '(': elements up to and including ')'. An element is named when an
// identifier is directly followed by ':'.
std::expected<TypeExpr, SchemaError> Parser::parse_tuple() {
  TupleType tuple;
  while (!check(TokenKind::RightParen) && !check(TokenKind::EndOfInput)) {
    std::optional<std::string> name;
    if (check(TokenKind::Identifier) && raw(1).kind == TokenKind::Colon) {
      name = advance().text();
      advance();
    }
    // Read before the element is built: leaving a half-built element from
    // inside TRY would skip the destructor of its name.
    TypeExpr type = TRY(parse_type());
    tuple.elements.push_back({std::move(name), std::move(type)});
    if (!check(TokenKind::Comma)) break;
    advance();
  }
  TRY(expect(TokenKind::RightParen));
  return TypeExpr{std::move(tuple)};
}

// After '{': `}` alone, a map `{P: T}`, or the fields of an object.
std::expected<TypeExpr, SchemaError> Parser::parse_brace() {
  if (check(TokenKind::RightBrace)) {
    advance();
    return TypeExpr{ObjectType{}};
  }
  if (check(TokenKind::Identifier)) {
    const Token& after = raw(1);
    if (after.kind != TokenKind::Colon && after.kind != TokenKind::QuestionMark) {
      return std::unexpected(
          SchemaError::unexpected_token(after.line, after.column, "':' or '?'", std::string(display_name(after.kind))));
    }
    if (after.kind == TokenKind::Colon && primitive_from_name(peek().text())) return parse_map_or_object();
  }
  return TypeExpr{ObjectType{TRY(parse_fields({}))}};
}

// At `P :` with P a primitive name: a map when one type and '}' follow,
// otherwise an object whose first field is P. The type is read once for
// both readings, so nested braces cost time in proportion to their length.
std::expected<TypeExpr, SchemaError> Parser::parse_map_or_object() {
  Field first;
  first.docs = take_docs();
  first.name = advance().text();
  advance();
  first.type = TRY(parse_type());
  if (check(TokenKind::RightBrace)) {
    advance();
    return TypeExpr{MapType{*primitive_from_name(first.name), std::move(first.type)}};
  }
  std::vector<Field> fields;
  fields.push_back(TRY(finish_field(std::move(first))));
  return TypeExpr{ObjectType{TRY(parse_fields(std::move(fields)))}};
}

// ── Fields ──

// Fields after `fields` up to and including '}'.
std::expected<std::vector<Field>, SchemaError> Parser::parse_fields(std::vector<Field> fields) {
  while (!check(TokenKind::RightBrace) && !check(TokenKind::EndOfInput)) fields.push_back(TRY(parse_field()));
  TRY(expect(TokenKind::RightBrace));
  return fields;
}

std::expected<Field, SchemaError> Parser::parse_field() {
  Field field;
  field.docs = take_docs();
  field.name = TRY(expect(TokenKind::Identifier)).text();
  if (check(TokenKind::QuestionMark)) {
    advance();
    field.optional = true;
  }
  TRY(expect(TokenKind::Colon));
  field.type = TRY(parse_type());
  return finish_field(std::move(field));
}

// After a field's type: its default, its index marker and a trailing comment.
std::expected<Field, SchemaError> Parser::finish_field(Field field) {
  if (check(TokenKind::Equals)) {
    advance();
    field.default_value = TRY(parse_default());
  }
  if (check(TokenKind::At)) {
    advance();
    TRY(parse_index_marker());
    field.indexed = true;
  }
  if (auto comment = take_trailing()) field.docs.push_back(std::move(*comment));
  return field;
}

std::expected<LiteralValue, SchemaError> Parser::parse_default() {
  if (!is_literal(peek().kind)) return fail("literal value (string, number, or boolean)");
  return literal_of(advance());
}

// After '@': the word "index".
std::expected<void, SchemaError> Parser::parse_index_marker() {
  const Token& word = peek();
  if (word.kind != TokenKind::Identifier) return fail("@index");
  if (word.text() != "index") {
    return std::unexpected(SchemaError::unexpected_token(word.line, word.column, "@index", "@" + word.text()));
  }
  advance();
  return {};
}

// ── Definitions ──

// Duplicates are reported at the token after the definition.
std::expected<void, SchemaError> Parser::insert_type(TypeDef def) {
  std::string name = def.name;
  if (!types_.try_emplace(name, std::move(def)).second) {
    const Token& next = peek();
    return std::unexpected(SchemaError::duplicate_definition(next.line, next.column, std::move(name)));
  }
  return {};
}

std::expected<void, SchemaError> Parser::insert_service(ServiceDef service) {
  std::string name = service.name;
  if (!services_.try_emplace(name, std::move(service)).second) {
    const Token& next = peek();
    return std::unexpected(SchemaError::duplicate_definition(next.line, next.column, std::move(name)));
  }
  return {};
}

}  // namespace

std::expected<Schema, SchemaError> parse_tokens(const std::vector<Token>& tokens) {
  if (tokens.empty() || tokens.back().kind != TokenKind::EndOfInput) {
    std::vector<Token> closed = tokens;
    const Token end = tokens.empty() ? Token{TokenKind::EndOfInput, {}, 1, 1}
                                     : Token{TokenKind::EndOfInput, {}, tokens.back().line, tokens.back().column};
    closed.push_back(end);
    return Parser(closed).run();
  }
  return Parser(tokens).run();
}

}  // namespace qschema
