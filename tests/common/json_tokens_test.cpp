#include "common/json_tokens.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace velquin::json_tokens {
namespace {

// The reader tokenizes common documents itself and hands everything else to
// nlohmann. Either way its tokens and error texts must be nlohmann's, so each
// document is checked against nlohmann's own SAX events.
class EventList : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<std::string> events;
  std::string error;

  bool null() override { return add("null"); }
  bool boolean(bool value) override { return add(value ? "true" : "false"); }
  bool number_integer(number_integer_t value) override { return add("int " + std::to_string(value)); }
  bool number_unsigned(number_unsigned_t value) override { return add("uint " + std::to_string(value)); }
  bool number_float(number_float_t, const string_t& text) override { return add("float " + text); }
  bool string(string_t& value) override { return add("string " + value); }
  bool binary(binary_t&) override { return add("null"); }
  bool start_object(std::size_t) override { return add("{"); }
  bool key(string_t& value) override { return add("key " + value); }
  bool end_object() override { return add("}"); }
  bool start_array(std::size_t) override { return add("["); }
  bool end_array() override { return add("]"); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    error.erase(0, error.find("] ") + 2);
    return false;
  }

 private:
  bool add(std::string event) {
    events.push_back(std::move(event));
    return true;
  }
};

// Walks every token through the reader's public interface.
std::vector<std::string> walk(Reader& reader) {
  std::vector<std::string> events;
  while (!reader.at_end()) {
    const Token& token = reader.peek();
    switch (token.kind) {
      case TokenKind::kNull: events.emplace_back("null"); break;
      case TokenKind::kBool: events.emplace_back(token.boolean ? "true" : "false"); break;
      case TokenKind::kInteger: events.emplace_back("int " + std::to_string(token.integer)); break;
      case TokenKind::kUnsigned: events.emplace_back("uint " + std::to_string(token.unsigned_value)); break;
      case TokenKind::kFloat: events.emplace_back("float " + token.text); break;
      case TokenKind::kString: events.emplace_back("string " + token.text); break;
      case TokenKind::kKey: events.emplace_back("key " + token.text); break;
      case TokenKind::kBeginObject: events.emplace_back("{"); break;
      case TokenKind::kEndObject: events.emplace_back("}"); break;
      case TokenKind::kBeginArray: events.emplace_back("["); break;
      case TokenKind::kEndArray: events.emplace_back("]"); break;
    }
    switch (token.kind) {
      case TokenKind::kBeginObject: EXPECT_TRUE(reader.begin_object("map").has_value()); break;
      case TokenKind::kKey:
      case TokenKind::kEndObject: EXPECT_TRUE(reader.next_key().has_value()); break;
      case TokenKind::kBeginArray: EXPECT_TRUE(reader.begin_array("sequence").has_value()); break;
      case TokenKind::kEndArray: EXPECT_FALSE(reader.next_element()); break;
      default: reader.skip_value();
    }
  }
  return events;
}

std::vector<std::string> sample_documents() {
  const std::string documents[] = {
      // Within the reader's own tokenizer.
      R"({"a": 1, "b": [true, false, null], "c": {}, "d": [], "e": "x"})",
      " \t\r\n[ 0 , -0 , 7 , -7 , 999999999999999999 , -999999999999999999 ]\n",
      R"({"esc": "q\" b\\ s\/ \b\f\n\r\t", "utf8": "Café ♫ 🎵", "": ""})",
      R"([[[[{"deep": [[]]}]]]])",
      R"("just a string")",
      "42",
      "true",
      "null",
      R"({"dup": 1, "dup": 2})",
      // Handed to nlohmann: \u escapes, fractions, exponents, long integers.
      R"({"u": "\u00e9\ud83c\udfb5"})",
      "[1.5, -0.0, 1e3, 2E-2, 0.1]",
      "[1234567890123456789, 9223372036854775807, -9223372036854775808]",
      "[18446744073709551615, 18446744073709551616, -9223372036854775809]",
      // Faults.
      "",
      "   ",
      "{",
      "[1,]",
      "{,}",
      R"({"a" 1})",
      R"({"a":})",
      "[01]",
      "[-]",
      "[1.]",
      "[.5]",
      "[+1]",
      "tru",
      "nul",
      "truex",
      "[1] x",
      "{} {}",
      R"({"a":1,})",
      R"(["unterminated)",
      "[\"tab\there\"]",
      "[\"bad \\x escape\"]",
      "[\"\xC3\x28\"]",
      "[\"\xED\xA0\x80\"]",
      "[\"\xF4\x90\x80\x80\"]",
      R"(["\u12"])",
      "{\"a\":1}\n\n  ]",
      "[1 2]",
      "{\"a\":1 \"b\":2}",
      "[\"a\" : 1]",
      "{1: 2}",
      "[nan]",
      "[Infinity]",
      "// comment\n{}",
  };
  std::vector<std::string> all(std::begin(documents), std::end(documents));
  // Strings are scanned eight bytes at a time: put each kind of special byte
  // at every place in and around such a block.
  for (const std::string special : {"\\\"", "\\n", "\xC3\xA9", "\x7F", "\x1F", "\t", "\xFF", "\"]"}) {
    for (std::size_t at = 0; at <= 17; ++at) {
      all.push_back("[\"" + std::string(at, 'a') + special + std::string(9, 'b') + "\"]");
    }
  }
  return all;
}

TEST(JsonReaderTokens, MatchNlohmannOnValidAndBrokenDocuments) {
  for (const auto& document : sample_documents()) {
    SCOPED_TRACE(document);
    EventList expected;
    const bool ok = nlohmann::json::sax_parse(document, &expected, nlohmann::json::input_format_t::json, true);
    auto parsed = Reader::parse(document);
    ASSERT_EQ(parsed.has_value(), ok) << (parsed ? "" : parsed.error());
    if (ok) {
      EXPECT_EQ(walk(*parsed), expected.events);
    } else {
      EXPECT_EQ(parsed.error(), expected.error);
    }
  }
}

// Hands a text over in pieces of `piece` bytes.
Reader::MoreText pieces_of(std::string text, std::size_t piece) {
  return [text = std::move(text), piece, at = std::size_t{0}](std::string& out) mutable -> std::optional<std::size_t> {
    const std::size_t n = std::min(piece, text.size() - at);
    out.append(text, at, n);
    at += n;
    return n;
  };
}

// A streaming reader either gets through a document with exactly nlohmann's
// events or gives up, whether the text is whole or arrives in pieces. It
// must not give up on what its own tokenizer takes (the first documents, and
// a text many times its window long), and must give up on a \u escape far
// into such a text.
TEST(JsonReaderTokens, StreamingMatchesTheTokenListOrGivesUp) {
  std::vector<std::string> documents = sample_documents();
  const std::size_t own_range = 9;  // the documents before the first \u escape
  std::string big = "{\"items\": [";
  for (int i = 0; i < 20000; ++i) big += (i ? ", " : "") + std::string("{\"path\": \"/M/") + std::to_string(i) + "\"}";
  big += "]}";
  std::string escaped_far_in = big;
  escaped_far_in.insert(escaped_far_in.size() - 10, "\\u00e9");
  documents.push_back("[\"" + std::string(70000, 'x') + "\"]");  // a token longer than the lookahead

  const auto check = [](const std::string& document, bool must_complete, bool must_give_up) {
    SCOPED_TRACE(document.substr(0, 60));
    EventList expected;
    const bool ok = nlohmann::json::sax_parse(document, &expected, nlohmann::json::input_format_t::json, true);
    Reader whole = Reader::stream(document);
    Reader in_pieces = Reader::stream(pieces_of(document, 7));
    Reader in_large_pieces = Reader::stream(pieces_of(document, 40000));
    for (Reader* reader : {&whole, &in_pieces, &in_large_pieces}) {
      const std::vector<std::string> events = walk(*reader);
      const bool complete = reader->complete();
      if (complete) {
        EXPECT_EQ(events, expected.events);
      }
      EXPECT_FALSE(complete && !ok);
      EXPECT_FALSE(must_complete && !complete);
      EXPECT_FALSE(must_give_up && complete);
    }
  };
  for (std::size_t i = 0; i < documents.size(); ++i) check(documents[i], i < own_range, false);
  check(big, true, false);
  check(escaped_far_in, false, true);
}

// Token positions are found only when an error needs one; they must point
// where the token ends, numbers included.
TEST(JsonReaderTokens, ErrorPositionsAfterAFastParse) {
  auto parsed = Reader::parse("{\n  \"a\": 12,\n  \"b\": \"x\"\n}");
  ASSERT_TRUE(parsed.has_value());
  Reader& reader = *parsed;
  ASSERT_TRUE(reader.begin_object("map").has_value());
  ASSERT_TRUE(reader.next_key().has_value());
  EXPECT_EQ(reader.read_string().error(), "invalid type: integer `12`, expected a string at line 2, column 9");
  ASSERT_TRUE(reader.next_key().has_value());
  EXPECT_EQ(reader.read_int64().error(),
            "invalid type: string \"x\", expected a 64-bit signed integer at line 3, column 10");
  EXPECT_EQ(reader.missing_field("c"), "missing field `c` at line 3, column 10");
}

}  // namespace
}  // namespace velquin::json_tokens
