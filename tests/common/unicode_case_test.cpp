#include "common/unicode_case.h"

#include <gtest/gtest.h>

namespace velquin::unicode {
namespace {

TEST(UnicodeCase, LowersBeyondAscii) {
  // The plain "C" locale would leave every non-ASCII letter as it is.
  EXPECT_EQ(to_lower("MP3"), "mp3");
  EXPECT_EQ(to_lower("\xC3\x89"
                     "COLE \xC3\x80\xC3\x96"),
            "\xC3\xA9"
            "cole \xC3\xA0\xC3\xB6");  // ÉCOLE ÀÖ
  EXPECT_EQ(to_lower("\xCE\xA3\xCE\x9F"), "\xCF\x83\xCE\xBF");                                // ΣΟ
  EXPECT_EQ(to_lower("A\xFF"
                     "B"),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace velquin::unicode
