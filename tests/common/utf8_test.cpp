/*
 * Checks UTF-8 validation, lossy repair, white space trimming and code point counting on literal
 * byte strings. Validation and repair are tested together over many positions, because they must
 * agree on where a fault lies: valid text comes back unchanged, and invalid parts become U+FFFD,
 * the bytes EF BF BD. The remaining tests cover operations that must cut only between whole code
 * points.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

namespace velquin::utf8 {
namespace {

struct ValidityCase {
  const char* name;
  std::string bytes;
  bool valid;
};

TEST(Utf8, StrictValidation) {
  // The refused sequences include some that look well formed: C0 AF and E0 80 AF are longer
  // spellings of U+002F, ED A0 80 would be U+D800, and F4 90 80 80 would be U+110000, one past the
  // largest code point.
  const ValidityCase cases[] = {
      {"ascii", "abc", true},
      {"two-byte", "\xC3\xA9", true},
      {"max code point", "\xF4\x8F\xBF\xBF", true},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"truncated", "\xE2\x82", false},
      {"lone continuation", "\x80", false},
      {"0xFF", "\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid(c.bytes), c.valid) << c.name;
}

TEST(Utf8, LossyReplacesMaximalSubparts) {
  EXPECT_EQ(to_valid_lossy("a\xFF"
                           "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A truncated three-byte sequence is one replacement, not two.
  EXPECT_EQ(to_valid_lossy("\xE2\x82"
                           "x"),
            "\xEF\xBF\xBD"
            "x");
  // C0 cannot begin any valid sequence, so it is replaced alone and AF after it is a second fault;
  // E2 82 above is a valid beginning and counts as one.
  EXPECT_EQ(to_valid_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Validation skips ASCII eight bytes at a time: a fault (or a valid
// multi-byte sequence) must be found wherever it falls relative to those
// blocks, and wherever the text starts in memory.
TEST(Utf8, AsciiBlocksAtEveryPositionAndAlignment) {
  struct Insert {
    const char* name;
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  // The surrogate gives three replacements because ED allows only 80 to 9F as its second byte: A0
  // already breaks the sequence, and each byte then stands alone.
  const Insert inserts[] = {
      {"0xFF", "\xFF", false, "\xEF\xBF\xBD"},
      {"lone continuation", "\x80", false, "\xEF\xBF\xBD"},
      {"truncated three-byte", "\xE2\x82", false, "\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"two-byte", "\xC3\xA9", true, "\xC3\xA9"},
      {"four-byte", "\xF0\x9F\x8E\xB5", true, "\xF0\x9F\x8E\xB5"},
  };
  const std::string ascii = "0123456789abcdefghijklmnopqrstuv";
  for (const auto& insert : inserts) {
    // Positions 0 to 20 put the insert at every offset of two eight-byte blocks and into a third.
    for (std::size_t at = 0; at <= 20; ++at) {
      // A tail of 0 ends the text right at the insert, 7 and 8 lie either side of a full block,
      // and 11 is a block and three bytes more.
      for (const std::size_t tail : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{11}}) {
        const std::string text = ascii.substr(0, at) + insert.bytes + ascii.substr(0, tail);
        const std::string lossy = ascii.substr(0, at) + insert.lossy + ascii.substr(0, tail);
        for (std::size_t shift = 0; shift < 8; ++shift) {
          const std::string buffer = std::string(shift, 'x') + text;
          // Taking substr of the view moves its start inside the buffer; substr of the string
          // would make a copy and lose the shifted address.
          const std::string_view view = std::string_view(buffer).substr(shift);
          SCOPED_TRACE(std::string(insert.name) + " at " + std::to_string(at) + ", tail " + std::to_string(tail) +
                       ", shift " + std::to_string(shift));
          EXPECT_EQ(is_valid(view), insert.valid);
          EXPECT_EQ(to_valid_lossy(view), lossy);
        }
      }
    }
  }
  // Pure ASCII of every length up to three blocks, and a fault after valid
  // multi-byte text that follows a long ASCII run.
  for (std::size_t length = 0; length <= 24; ++length) {
    EXPECT_TRUE(is_valid(ascii.substr(0, length)));
    EXPECT_EQ(to_valid_lossy(ascii.substr(0, length)), ascii.substr(0, length));
  }
  // The two-byte letter ends at offset 34, so the second ASCII run starts off a multiple of eight,
  // and the fault after it is at offset 66.
  EXPECT_EQ(to_valid_lossy(ascii + "\xC3\xA9" + ascii + "\xFF" + ascii),
            ascii + "\xC3\xA9" + ascii + "\xEF\xBF\xBD" + ascii);
}

TEST(Utf8, WhiteSpaceTableAndTrim) {
  for (char32_t cp : std::initializer_list<char32_t>{0x09, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2007, 0x200A,
                                                     0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(is_white_space(cp)) << std::hex << static_cast<uint32_t>(cp);
  }
  // U+200B, U+FEFF and U+180E are invisible or space-like but lack Unicode's White_Space property.
  for (char32_t cp : {U'\0', U'\u200B', U'\uFEFF', U'\u180E', U'a'}) {
    EXPECT_FALSE(is_white_space(cp)) << std::hex << static_cast<uint32_t>(cp);
  }
  // The ends are U+3000 and U+00A0, three and two bytes long, which must go as whole characters
  // while the inner space stays.
  EXPECT_EQ(trim("\xE3\x80\x80 Road Trip\xC2\xA0"), "Road Trip");
  EXPECT_EQ(trim_end("a \xE2\x80\xAF"), "a");
  EXPECT_EQ(trim_start("\t\nx "), "x ");
  EXPECT_EQ(trim("   "), "");
}

TEST(Utf8, CodePointCounting) {
  EXPECT_EQ(code_point_count("\xC3\xA9\xC3\xA9"), 2u);
  // Three code points are five bytes here: 2 + 2 + 1.
  EXPECT_EQ(take_code_points("\xC3\xA9\xC3\xA9"
                             "abc",
                             3),
            "\xC3\xA9\xC3\xA9"
            "a");
  EXPECT_EQ(take_code_points("ab", 5), "ab");
  EXPECT_EQ(ascii_lower("AbC\xC3\x89"), "abc\xC3\x89");
}

}  // namespace
}  // namespace velquin::utf8
