#include "common/json_tokens.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/utf8.h"

namespace velquin::json_tokens {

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

// Keeps the text of a parse error without nlohmann's exception prefix.
std::string parse_error_text(const nlohmann::detail::exception& error) {
  // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
  std::string_view text = error.what();
  if (text.starts_with("[json.exception.")) {
    const std::size_t close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

// Turns the SAX events into tokens. The parser reads straight from the
// buffer; where each token ends is worked out only when an error needs it
// (see OffsetSink).
class TokenSink : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TokenSink(std::vector<Token>& tokens) : tokens_(tokens) {}

  bool null() override {
    add(TokenKind::kNull);
    return true;
  }
  bool boolean(bool value) override {
    add(TokenKind::kBool).boolean = value;
    return true;
  }
  bool number_integer(number_integer_t value) override {
    add(TokenKind::kInteger).integer = value;
    return true;
  }
  bool number_unsigned(number_unsigned_t value) override {
    add(TokenKind::kUnsigned).unsigned_value = value;
    return true;
  }
  bool number_float(number_float_t, const string_t& text) override {
    add(TokenKind::kFloat).text = text;
    return true;
  }
  bool string(string_t& value) override {
    add(TokenKind::kString).text = std::move(value);
    return true;
  }
  bool binary(binary_t&) override {
    add(TokenKind::kNull);
    return true;
  }
  bool start_object(std::size_t) override {
    add(TokenKind::kBeginObject);
    return true;
  }
  bool key(string_t& value) override {
    add(TokenKind::kKey).text = std::move(value);
    return true;
  }
  bool end_object() override {
    add(TokenKind::kEndObject);
    return true;
  }
  bool start_array(std::size_t) override {
    add(TokenKind::kBeginArray);
    return true;
  }
  bool end_array() override {
    add(TokenKind::kEndArray);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    message = parse_error_text(error);
    return false;
  }

  std::string message;

 private:
  Token& add(TokenKind kind) {
    Token& token = tokens_.emplace_back();
    token.kind = kind;
    return token;
  }

  std::vector<Token>& tokens_;
};

// A second pass over text that parsed, through the counting iterator,
// recording how many bytes were consumed when each token ended: the same
// events in the same order as TokenSink saw them.
class OffsetSink : public nlohmann::json_sax<nlohmann::json> {
 public:
  OffsetSink(std::vector<std::size_t>& offsets, const char* begin, const char** cursor)
      : offsets_(offsets), begin_(begin), cursor_(cursor) {}

  bool null() override { return add(); }
  bool boolean(bool) override { return add(); }
  bool number_integer(number_integer_t) override { return add_number(); }
  bool number_unsigned(number_unsigned_t) override { return add_number(); }
  bool number_float(number_float_t, const string_t&) override { return add_number(); }
  bool string(string_t&) override { return add(); }
  bool binary(binary_t&) override { return add(); }
  bool start_object(std::size_t) override { return add(); }
  bool key(string_t&) override { return add(); }
  bool end_object() override { return add(); }
  bool start_array(std::size_t) override { return add(); }
  bool end_array() override { return add(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool add() {
    offsets_.push_back(static_cast<std::size_t>(*cursor_ - begin_));
    return true;
  }

  // The parser reads one character past a number before it knows the number
  // has ended; a number always ends in a digit, so step back over that one.
  bool add_number() {
    add();
    std::size_t& offset = offsets_.back();
    const char last = offset > 0 ? begin_[offset - 1] : '0';
    if (last < '0' || last > '9') --offset;
    return true;
  }

  std::vector<std::size_t>& offsets_;
  const char* begin_;
  const char** cursor_;
};

// Tokenizes the common case straight from the buffer: well-formed JSON whose
// strings have no \u escape and whose numbers are integers of at most 18
// digits. It gives up (answers false) at the first thing outside that case,
// well-formed or not; the caller then parses with nlohmann, whose tokens and
// error texts are the reference. When it answers true, the tokens are exactly
// those nlohmann's events would have made.
class FastTokenizer {
 public:
  FastTokenizer(std::string_view text, std::vector<Token>& tokens) : text_(text), tokens_(tokens) {}

  // Tokenizes the whole text.
  bool run() {
    while (!done()) {
      if (!step()) return false;
    }
    return true;
  }

  // Adds the next token or two (a key comes with the brace before it).
  // False when it gives up; true without a token once the text is done.
  bool step() {
    const std::size_t before = tokens_.size();
    while (tokens_.size() == before && state_ != State::kDone) {
      if (!(state_ == State::kValue ? value() : after_value())) return false;
    }
    return true;
  }

  // Whether the top value was read and only white space followed it.
  bool done() const { return state_ == State::kDone; }

  // For a text read in pieces: where the next token starts, and the text
  // again after what came before that was dropped and more was appended.
  std::size_t position() const { return pos_; }
  void move_to(std::string_view text, std::size_t pos) {
    text_ = text;
    pos_ = pos;
  }

 private:
  enum class State : std::uint8_t { kValue, kAfterValue, kDone };

  // A value is expected here.
  bool value() {
    if (!started_) {
      started_ = true;
      skip_white_space();
    }
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    if (c == '{' || c == '[') {
      ++pos_;
      add(c == '{' ? TokenKind::kBeginObject : TokenKind::kBeginArray);
      skip_white_space();
      if (pos_ < text_.size() && text_[pos_] == (c == '{' ? '}' : ']')) {
        ++pos_;
        add(c == '{' ? TokenKind::kEndObject : TokenKind::kEndArray);
        state_ = State::kAfterValue;
        return true;
      }
      open_.push_back(c);
      return c == '[' || key();
    }
    state_ = State::kAfterValue;
    return scalar();
  }

  // After a value: a separator, the end of a container, or the end of text.
  bool after_value() {
    skip_white_space();
    if (open_.empty()) {
      state_ = State::kDone;
      return pos_ == text_.size();
    }
    if (pos_ >= text_.size()) return false;
    const char next = text_[pos_++];
    if (next == ',') {
      skip_white_space();
      state_ = State::kValue;
      return open_.back() != '{' || key();
    }
    if (next != (open_.back() == '{' ? '}' : ']')) return false;
    add(open_.back() == '{' ? TokenKind::kEndObject : TokenKind::kEndArray);
    open_.pop_back();
    return true;
  }

  Token& add(TokenKind kind) {
    Token& token = tokens_.emplace_back();
    token.kind = kind;
    return token;
  }

  void skip_white_space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++pos_;
    }
  }

  // A key, white space and the colon after it.
  bool key() {
    if (pos_ >= text_.size() || text_[pos_] != '"') return false;
    std::string text;
    if (!string(text)) return false;
    add(TokenKind::kKey).text = std::move(text);
    skip_white_space();
    if (pos_ >= text_.size() || text_[pos_] != ':') return false;
    ++pos_;
    skip_white_space();
    return true;
  }

  bool scalar() {
    const char c = text_[pos_];
    if (c == '"') {
      std::string text;
      if (!string(text)) return false;
      add(TokenKind::kString).text = std::move(text);
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    if (literal("true")) {
      add(TokenKind::kBool).boolean = true;
    } else if (literal("false")) {
      add(TokenKind::kBool).boolean = false;
    } else if (literal("null")) {
      add(TokenKind::kNull);
    } else {
      return false;
    }
    return true;
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // End of the run of bytes from pos that a string holds as they stand:
  // everything but '"', a backslash, a control byte or a non-ASCII byte.
  // Eight bytes at a time while none of them is special; the tests may flag
  // a plain byte after a special one, which the byte loop then settles.
  std::size_t plain_run_end(std::size_t pos) const {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const auto has_byte_below = [](std::uint64_t x, std::uint64_t n) { return (x - kOnes * n) & ~x; };
    while (text_.size() - pos >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, text_.data() + pos, 8);
      const std::uint64_t quote = chunk ^ (kOnes * '"');
      const std::uint64_t backslash = chunk ^ (kOnes * '\\');
      const std::uint64_t special = has_byte_below(quote, 1) | has_byte_below(backslash, 1) |
                                    has_byte_below(chunk, 0x20) | chunk;
      if ((special & kHighs) != 0) break;
      pos += 8;
    }
    while (pos < text_.size()) {
      const auto byte = static_cast<unsigned char>(text_[pos]);
      if (byte == '"' || byte == '\\' || byte < 0x20 || byte >= 0x80) break;
      ++pos;
    }
    return pos;
  }

  // At the opening quote. Valid UTF-8 is kept as it stands.
  bool string(std::string& out) {
    ++pos_;
    for (;;) {
      const std::size_t start = pos_;
      pos_ = plain_run_end(pos_);
      out.append(text_.substr(start, pos_ - start));
      if (pos_ >= text_.size()) return false;
      const auto byte = static_cast<unsigned char>(text_[pos_]);
      if (byte == '"') {
        ++pos_;
        return true;
      }
      if (byte < 0x20) return false;
      if (byte >= 0x80) {
        const std::size_t sequence = pos_;
        if (!utf8::decode_next(text_, pos_)) return false;
        out.append(text_.substr(sequence, pos_ - sequence));
        continue;
      }
      // A backslash.
      if (pos_ + 1 >= text_.size()) return false;
      const char escaped = text_[pos_ + 1];
      pos_ += 2;
      switch (escaped) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        default: return false;  // \u and faults
      }
    }
  }

  bool number() {
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    const std::size_t first = pos_;
    std::uint64_t value = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(text_[pos_] - '0');
      ++pos_;
      if (pos_ - first > 18) return false;
    }
    const std::size_t digits = pos_ - first;
    if (digits == 0 || (digits > 1 && text_[first] == '0')) return false;
    if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) return false;
    if (negative) {
      add(TokenKind::kInteger).integer = -static_cast<std::int64_t>(value);
    } else {
      add(TokenKind::kUnsigned).unsigned_value = value;
    }
    return true;
  }

  std::string_view text_;
  std::vector<Token>& tokens_;
  std::size_t pos_ = 0;
  std::vector<char> open_;  // '{' or '[' of every container entered
  State state_ = State::kValue;
  bool started_ = false;
};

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

struct Reader::Stream {
  explicit Stream(std::string_view text) : tokenizer(text, buffer) {}
  explicit Stream(MoreText more_text) : tokenizer({}, buffer), more(std::move(more_text)), ended(false) {}

  // A text read in pieces keeps at least this much ahead of the tokenizer,
  // so that every token it reads lies whole in the window...
  static constexpr std::size_t kLookahead = std::size_t{64} << 10;
  // ... and reads this much at a time.
  static constexpr std::size_t kWindow = std::size_t{256} << 10;

  // Drops what was read and reads on when little is left ahead.
  void top_up() {
    if (ended || window.size() - tokenizer.position() >= kLookahead) return;
    window.erase(0, tokenizer.position());
    while (!ended && window.size() < kWindow) {
      const std::optional<std::size_t> got = more(window);
      if (!got) gave_up = true;
      ended = !got || *got == 0;
    }
    tokenizer.move_to(window, 0);
  }

  std::vector<Token> buffer;
  FastTokenizer tokenizer;
  MoreText more;
  std::string window;  // of a text read in pieces
  bool ended = true;   // no more text to read
  bool gave_up = false;
};

Reader::Reader(std::string_view text) : text_(text) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

Reader Reader::stream(std::string_view text) {
  Reader reader(text);
  reader.stream_ = std::make_unique<Stream>(text);
  return reader;
}

Reader Reader::stream(MoreText more) {
  Reader reader(std::string_view{});
  reader.stream_ = std::make_unique<Stream>(std::move(more));
  return reader;
}

std::vector<Token>& Reader::tokens() { return stream_ ? stream_->buffer : tokens_; }

void Reader::fill() {
  if (!stream_ || next_ < stream_->buffer.size() || stream_->gave_up || stream_->tokenizer.done()) return;
  stream_->buffer.clear();
  next_ = 0;
  stream_->top_up();
  if (stream_->gave_up || !stream_->tokenizer.step()) stream_->gave_up = true;
}

bool Reader::complete() {
  if (!stream_) return true;
  fill();
  return !stream_->gave_up && stream_->tokenizer.done() && stream_->ended && next_ >= stream_->buffer.size();
}

bool Reader::at_end() {
  fill();
  return next_ >= tokens().size();
}

Result<Reader> Reader::parse(std::string_view text) {
  Reader reader(text);
  // Roughly one token per 12 bytes in typical files; saves regrowth.
  reader.tokens_.reserve(text.size() / 12 + 8);
  if (FastTokenizer(text, reader.tokens_).run()) return reader;
  reader.tokens_.clear();
  TokenSink sink(reader.tokens_);
  const char* begin = text.data();
  const bool ok = nlohmann::json::sax_parse(begin, begin + text.size(), &sink, nlohmann::json::input_format_t::json,
                                            /*strict=*/true);
  if (!ok) return Err(sink.message.empty() ? "invalid JSON" : sink.message);
  return reader;
}

void Reader::find_offsets() const {
  if (offsets_.size() == tokens_.size()) return;
  offsets_.clear();
  offsets_.reserve(tokens_.size());
  const char* cursor = text_.data();
  // Both read the text up to `last`, its end; it need not end in a NUL.
  // NOLINTBEGIN(bugprone-suspicious-stringview-data-usage)
  OffsetSink sink(offsets_, text_.data(), &cursor);
  CountingIterator first(text_.data(), &cursor);
  // NOLINTEND(bugprone-suspicious-stringview-data-usage)
  CountingIterator last(text_.data() + text_.size(), &cursor);
  nlohmann::json::sax_parse(first, last, &sink, nlohmann::json::input_format_t::json, /*strict=*/true);
  // The text parsed once already, so the events match one for one; stay safe
  // if they ever do not.
  offsets_.resize(tokens_.size(), text_.size());
}

std::string Reader::position_of(std::size_t index) const {
  find_offsets();
  const std::size_t offset = std::min(offsets_[index], text_.size());
  const std::string_view before = text_.substr(0, offset);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column = line_start == std::string_view::npos ? offset : offset - line_start - 1;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::string Reader::error(std::string_view message) const {
  if (stream_ || tokens_.empty()) return std::string(message);
  const std::size_t index = next_ == 0 ? 0 : std::min(next_, tokens_.size()) - 1;
  return std::string(message) + " at " + position_of(index);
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

const Token& Reader::peek() {
  static const Token kEnd;
  fill();
  return next_ < tokens().size() ? tokens()[next_] : kEnd;
}

Token& Reader::take() {
  fill();
  // A successful parse is balanced, so readers never run past the end; stay
  // safe if one does (a streaming reader that gave up does).
  if (next_ >= tokens().size()) {
    static thread_local Token end;
    end = Token();
    return end;
  }
  return tokens()[next_++];
}

Status Reader::begin_object(std::string_view expected) {
  const Token& token = take();
  if (token.kind != TokenKind::kBeginObject) return Err(invalid_type(token, expected));
  return Ok();
}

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

bool Reader::next_element() {
  if (peek().kind == TokenKind::kEndArray) {
    take();
    return false;
  }
  return !at_end();
}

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
  if (token.kind == TokenKind::kUnsigned || token.kind == TokenKind::kInteger) {
    return Err(error("invalid value: " + describe(token) + ", expected a 32-bit unsigned integer"));
  }
  return Err(invalid_type(token, "a 32-bit unsigned integer"));
}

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

}  // namespace velquin::json_tokens
