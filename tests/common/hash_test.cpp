/*
 * Checks the SHA-256 and MD5 hex digests against known values, including empty input, and that
 * byte and text input give the same digest.
 */
#include "common/hash.h"

#include <gtest/gtest.h>

#include <string>

namespace velquin::hash {
namespace {

TEST(Hash, KnownVectors) {
  EXPECT_EQ(sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(md5_hex(std::string_view("abc")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(md5_hex(std::string_view("")), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Hash, ByteAndTextFormsAgree) {
  // The explicit length keeps the bytes after the zero, which a plain C string would lose.
  std::string text("a\0b\xff", 4);
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  EXPECT_EQ(sha256_hex(bytes), sha256_hex(std::string_view(text)));
  EXPECT_EQ(md5_hex(bytes), md5_hex(std::string_view(text)));
}

}  // namespace
}  // namespace velquin::hash
