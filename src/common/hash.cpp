/*
 * Turns a byte range into lower-case digest text; the public overloads differ only in the
 * algorithm and view type they hand to digest_hex, which does the hashing and formatting.
 */
#include "common/hash.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace velquin::hash {
namespace {

std::string digest_hex(const EVP_MD* md, const void* data, std::size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP_Digest only fails on allocation failure inside OpenSSL; there is no
  // sensible digest to answer then.
  if (EVP_Digest(data, size, digest, &length, md, nullptr) != 1) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(length * 2, '0');
  for (unsigned int i = 0; i < length; ++i) {
    // The high nibble goes first, so byte 0xaf gives 'a' then 'f', and byte i owns positions 2*i
    // and 2*i+1.
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  return text;
}

}  // namespace

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  return digest_hex(EVP_sha256(), bytes.data(), bytes.size());
}

std::string sha256_hex(std::string_view bytes) { return digest_hex(EVP_sha256(), bytes.data(), bytes.size()); }

std::string md5_hex(std::span<const std::uint8_t> bytes) { return digest_hex(EVP_md5(), bytes.data(), bytes.size()); }

std::string md5_hex(std::string_view bytes) { return digest_hex(EVP_md5(), bytes.data(), bytes.size()); }

}  // namespace velquin::hash
