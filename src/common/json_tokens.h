#pragma once
// A strict, pull-style JSON reader for files whose records must be checked
// key by key: a known key given twice, a missing key, a number with a fraction
// where an integer belongs, or an integer out of its type's range all fail
// with a message that names the fault and its line and column.
//
// nlohmann's DOM keeps only one of two equal keys, and its ordered_json looks
// keys up linearly, so the text goes through nlohmann's SAX interface into a
// flat token list that typed readers walk.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velquin::json_tokens {

enum class TokenKind : std::uint8_t {
  kNull,
  kBool,
  kInteger,   // negative integer (value in `integer`)
  kUnsigned,  // non-negative integer (value in `unsigned_value`)
  kFloat,     // a number with a fraction or exponent, or too large (text in `text`)
  kString,
  kBeginObject,
  kKey,
  kEndObject,
  kBeginArray,
  kEndArray,
};

struct Token {
  TokenKind kind = TokenKind::kNull;
  union {
    bool boolean;
    std::int64_t integer;
    std::uint64_t unsigned_value;
  };
  std::string text;        // string, key or float text
  Token() : unsigned_value(0) {}
};

class Reader {
 public:
  // Reads the whole text: one JSON value followed by white space only.
  static Result<Reader> parse(std::string_view text);

  // Reads the text a token at a time as the typed readers ask, keeping only
  // the token at hand: for big texts that are nearly always well-formed.
  // It gives up at anything its own tokenizer does not take (a \u escape, a
  // fraction, a fault); then complete() is false and the answers read so far
  // mean nothing: read the text again with parse(), whose answers and error
  // texts are the reference. Errors carry no position.
  static Reader stream(std::string_view text);
  // The same over a text that arrives in pieces: `more` appends the next
  // piece and answers its size, 0 at the end, or nullopt when the text
  // cannot be read further (the reader then gives up). Only a few hundred
  // kilobytes of it are held at a time; a token longer than 64 KiB makes
  // the reader give up.
  using MoreText = std::function<std::optional<std::size_t>(std::string& text)>;
  static Reader stream(MoreText more);
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  // After a streaming reader read the value: whether it got through the
  // whole text (only white space after the value) without giving up.
  bool complete();

  // "message at line L, column C" for the most recently taken token (or the
  // next one when none was taken yet).
  std::string error(std::string_view message) const;

  bool at_end();
  const Token& peek();

  // '{' ... then keys until '}'. next_key answers the key, or nullopt after
  // the closing brace.
  Status begin_object(std::string_view expected);
  Result<std::optional<std::string>> next_key();
  // '[' ... then next_element is true while an element follows, false after ']'.
  Status begin_array(std::string_view expected);
  bool next_element();

  // Skips one whole value (an unknown key's value).
  void skip_value();

  Result<std::string> read_string();
  // null gives nullopt.
  Result<std::optional<std::string>> read_optional_string();
  Result<std::int64_t> read_int64();
  Result<std::uint64_t> read_uint64();
  Result<std::uint32_t> read_uint32();
  Result<std::vector<std::string>> read_string_array();

  // Errors for record readers.
  std::string missing_field(std::string_view name) const;
  std::string duplicate_field(std::string_view name) const;

 private:
  struct Stream;

  explicit Reader(std::string_view text);
  Token& take();
  // The buffered tokens: all of them, or a streaming reader's latest few.
  std::vector<Token>& tokens();
  // A streaming reader: reads more tokens once the buffered ones are taken.
  void fill();
  std::string invalid_type(const Token& token, std::string_view expected) const;
  std::string position_of(std::size_t token_index) const;
  // Fills offsets_ (bytes of the text consumed when each token ended) by
  // parsing the text again: only error texts need them.
  void find_offsets() const;

  std::string_view text_;  // only used to turn offsets into line and column
  std::vector<Token> tokens_;
  mutable std::vector<std::size_t> offsets_;
  std::size_t next_ = 0;
  std::unique_ptr<Stream> stream_;  // set for a streaming reader
};

}  // namespace velquin::json_tokens
