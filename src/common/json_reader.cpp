/*
 * Turns a whole JSON text into a flat list of tokens and lets callers walk that list with typed
 * reads. Reader::parse runs nlohmann's SAX parser, whose events TokenSink appends to the token
 * vector, each stamped with the offset where it ended. The reads then move next_ forward through
 * take(), and strings are moved out of their tokens, so a value can be read once. Callers follow
 * the shape of the text: begin_object, next_key, one read or skip_value for the value, and
 * next_key again until it comes back empty. Failures carry a message with the line and column of
 * the token last taken.
 */
#include "common/json_reader.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

namespace velquin::json_reader {

namespace {

// An input iterator that publishes how far the parser has read, so that each
// token can carry its place in the text.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* position, const char** cursor) : position_(position), cursor_(cursor) {}
  reference operator*() const { return *position_; }
  // Copies share one cursor, so the published position stays right even when the parser advances a
  // copy of the iterator it was given.
  CountingIterator& operator++() {
    *cursor_ = ++position_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return position_ == other.position_; }

 private:
  const char* position_;
  const char** cursor_;
};

// Returning true from an event tells the parser to go on. parse_error returns false, which ends
// the parse and makes sax_parse report failure.
class TokenSink : public nlohmann::json_sax<nlohmann::json> {
 public:
  TokenSink(std::vector<Token>& tokens, const char* begin, const char** cursor)
      : tokens_(tokens), begin_(begin), cursor_(cursor) {}

  bool null() override { return add(TokenKind::kNull); }
  bool boolean(bool value) override {
    add(TokenKind::kBool);
    tokens_.back().boolean = value;
    return true;
  }
  bool number_integer(number_integer_t value) override {
    add_number(TokenKind::kInteger);
    tokens_.back().integer = value;
    return true;
  }
  bool number_unsigned(number_unsigned_t value) override {
    add_number(TokenKind::kUnsigned);
    tokens_.back().unsigned_value = value;
    return true;
  }
  // Keeps the number as it was written and drops the double, so an error message quotes the source
  // text. Integers too large for 64 bits arrive here too.
  bool number_float(number_float_t, const string_t& text) override {
    add_number(TokenKind::kFloat);
    tokens_.back().text = text;
    return true;
  }
  bool string(string_t& value) override {
    add(TokenKind::kString);
    tokens_.back().text = std::move(value);
    return true;
  }
  // JSON text has no binary values; the override exists because the SAX interface requires it.
  bool binary(binary_t&) override { return add(TokenKind::kNull); }
  bool start_object(std::size_t) override { return add(TokenKind::kBeginObject); }
  bool key(string_t& value) override {
    add(TokenKind::kKey);
    tokens_.back().text = std::move(value);
    return true;
  }
  bool end_object() override { return add(TokenKind::kEndObject); }
  bool start_array(std::size_t) override { return add(TokenKind::kBeginArray); }
  bool end_array() override { return add(TokenKind::kEndArray); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    std::string_view text = error.what();
    if (text.starts_with("[json.exception.")) {
      const std::size_t close = text.find("] ");
      if (close != std::string_view::npos) text.remove_prefix(close + 2);
    }
    // Copied because the view points into the exception, which does not outlive the parse.
    message = std::string(text);
    return false;
  }

  std::string message;

 private:
  bool add(TokenKind kind) {
    Token& token = tokens_.emplace_back();
    token.kind = kind;
    // The end of the token, not its start: in {"a":1} the brace gets 1 and the key gets 4.
    token.offset = static_cast<std::size_t>(*cursor_ - begin_);
    return true;
  }

  // The parser reads one character past a number before it knows the number
  // has ended; a number always ends in a digit, so step back over that one.
  void add_number(TokenKind kind) {
    add(kind);
    Token& token = tokens_.back();
    // In {"a":1} the cursor stands at 7 after the number, past the brace, and is set back to 6. A
    // number that ends the text has no character after it, so its last byte is a digit and the
    // offset stays. The '0' fallback keeps an offset of 0 from wrapping.
    const char last = token.offset > 0 ? begin_[token.offset - 1] : '0';
    if (last < '0' || last > '9') --token.offset;
  }

  std::vector<Token>& tokens_;
  const char* begin_;
  const char** cursor_;
};

// Quotes token.text, so it has to run before a read moves that text out.
std::string describe(const Token& token) {
  switch (token.kind) {
    case TokenKind::kNull: return "null";
    case TokenKind::kBool: return std::string("boolean `") + (token.boolean ? "true" : "false") + "`";
    case TokenKind::kInteger: return "integer `" + std::to_string(token.integer) + "`";
    case TokenKind::kUnsigned: return "integer `" + std::to_string(token.unsigned_value) + "`";
    case TokenKind::kFloat: return "floating point `" + token.text + "`";
    case TokenKind::kString: return "string \"" + token.text + "\"";
    case TokenKind::kBeginObject: return "map";
    case TokenKind::kKey: return "key \"" + token.text + "\"";
    case TokenKind::kEndObject: return "end of map";
    case TokenKind::kBeginArray: return "sequence";
    case TokenKind::kEndArray: return "end of sequence";
  }
  return "value";
}

}  // namespace

Result<Reader> Reader::parse(std::string_view text) {
  Reader reader(text);
  // Roughly one token per 12 bytes in typical files; saves regrowth.
  reader.tokens_.reserve(text.size() / 12 + 8);
  const char* cursor = text.data();
  TokenSink sink(reader.tokens_, text.data(), &cursor);
  CountingIterator first(text.data(), &cursor);
  CountingIterator last(text.data() + text.size(), &cursor);
  // Strict mode makes anything but white space after the top value an error.
  const bool ok = nlohmann::json::sax_parse(first, last, &sink, nlohmann::json::input_format_t::json,
                                            /*strict=*/true);
  if (!ok) return Err(sink.message.empty() ? "invalid JSON" : sink.message);
  return reader;
}

std::string Reader::position_of(const Token& token) const {
  const std::size_t offset = std::min(token.offset, text_.size());
  const std::string_view before = text_.substr(0, offset);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column = line_start == std::string_view::npos ? offset : offset - line_start - 1;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::string Reader::error(std::string_view message) const {
  if (tokens_.empty()) return std::string(message);
  // next_ is already past the token being complained about, so step back one; before the first
  // take, point at the first token.
  const std::size_t index = next_ == 0 ? 0 : std::min(next_, tokens_.size()) - 1;
  return std::string(message) + " at " + position_of(tokens_[index]);
}

std::string Reader::missing_field(std::string_view name) const {
  return error("missing field `" + std::string(name) + "`");
}

std::string Reader::duplicate_field(std::string_view name) const {
  return error("duplicate field `" + std::string(name) + "`");
}

std::string Reader::invalid_type(const Token& token, std::string_view expected) const {
  return error("invalid type: " + describe(token) + ", expected " + std::string(expected));
}

const Token& Reader::peek() const {
  static const Token kEnd;
  return next_ < tokens_.size() ? tokens_[next_] : kEnd;
}

// The reference is mutable so that string reads can move the text out. It stays valid because
// tokens_ does not grow after the parse.
Token& Reader::take() {
  // A successful parse is balanced, so readers never run past the end; stay
  // safe if one does.
  if (next_ >= tokens_.size()) {
    static thread_local Token end;
    // Reset on each overrun, since an earlier caller may have changed it.
    end = Token();
    return end;
  }
  return tokens_[next_++];
}

// The token is consumed even on a mismatch, which is what makes the error point at it.
Status Reader::begin_object(std::string_view expected) {
  const Token& token = take();
  if (token.kind != TokenKind::kBeginObject) return Err(invalid_type(token, expected));
  return Ok();
}

// An empty optional means the closing brace was consumed; a key "" is still a present value. The
// caller must consume the value before asking for the next key. Repeated keys are handed out as
// they come, and the caller can report them with duplicate_field.
Result<std::optional<std::string>> Reader::next_key() {
  Token& token = take();
  if (token.kind == TokenKind::kEndObject) return std::optional<std::string>();
  if (token.kind != TokenKind::kKey) return Err(invalid_type(token, "a key"));
  return std::optional<std::string>(std::move(token.text));
}

Status Reader::begin_array(std::string_view expected) {
  const Token& token = take();
  if (token.kind != TokenKind::kBeginArray) return Err(invalid_type(token, expected));
  return Ok();
}

// On true the element is still unread, so the caller must consume it before calling again. On
// false the closing bracket has been consumed.
bool Reader::next_element() {
  if (peek().kind == TokenKind::kEndArray) {
    take();
    return false;
  }
  return !at_end();
}

// Call it where a value starts. A scalar ends the loop after one token; for [1,{"a":2}] depth goes
// 1, 1, 2, 2, 2, 1, 0. One counter serves both container kinds because parsed text is balanced.
void Reader::skip_value() {
  std::size_t depth = 0;
  do {
    const Token& token = take();
    switch (token.kind) {
      case TokenKind::kBeginObject:
      case TokenKind::kBeginArray: ++depth; break;
      case TokenKind::kEndObject:
      case TokenKind::kEndArray: --depth; break;
      default: break;
    }
  } while (depth > 0 && !at_end());
}

Result<std::string> Reader::read_string() {
  Token& token = take();
  if (token.kind != TokenKind::kString) return Err(invalid_type(token, "a string"));
  return std::move(token.text);
}

// Peeks first, because taking the token would leave read_string without it.
Result<std::optional<std::string>> Reader::read_optional_string() {
  if (peek().kind == TokenKind::kNull) {
    take();
    return std::optional<std::string>();
  }
  auto text = read_string();
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

Result<std::int64_t> Reader::read_int64() {
  const Token& token = take();
  if (token.kind == TokenKind::kInteger) return token.integer;
  // Numbers without a minus sign arrive as unsigned, so this is the usual path for positive
  // values. 9223372036854775807 passes and 9223372036854775808 is refused.
  if (token.kind == TokenKind::kUnsigned) {
    if (token.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Err(error("invalid value: " + describe(token) + ", expected a 64-bit signed integer"));
    }
    return static_cast<std::int64_t>(token.unsigned_value);
  }
  return Err(invalid_type(token, "a 64-bit signed integer"));
}

Result<std::uint64_t> Reader::read_uint64() {
  const Token& token = take();
  if (token.kind == TokenKind::kUnsigned) return token.unsigned_value;
  // A signed token was written with a minus sign: right type, wrong range, hence "invalid value".
  // A float such as 1.0 falls through to "invalid type".
  if (token.kind == TokenKind::kInteger) {
    return Err(error("invalid value: " + describe(token) + ", expected a 64-bit unsigned integer"));
  }
  return Err(invalid_type(token, "a 64-bit unsigned integer"));
}

Result<std::uint32_t> Reader::read_uint32() {
  const Token& token = take();
  if (token.kind == TokenKind::kUnsigned && token.unsigned_value <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(token.unsigned_value);
  }
  // Reached by 4294967296 and above, and by numbers with a minus sign.
  if (token.kind == TokenKind::kUnsigned || token.kind == TokenKind::kInteger) {
    return Err(error("invalid value: " + describe(token) + ", expected a 32-bit unsigned integer"));
  }
  return Err(invalid_type(token, "a 32-bit unsigned integer"));
}

// Stops at the first element that is not a string and drops those already collected; [] gives an
// empty vector.
Result<std::vector<std::string>> Reader::read_string_array() {
  if (auto begun = begin_array("a sequence of strings"); !begun) return std::unexpected(std::move(begun.error()));
  std::vector<std::string> values;
  while (next_element()) {
    auto value = read_string();
    if (!value) return std::unexpected(std::move(value.error()));
    values.push_back(std::move(*value));
  }
  return values;
}

}  // namespace velquin::json_reader
