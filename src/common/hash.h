#pragma once
// Message digests as lower-case hexadecimal text (OpenSSL EVP).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velquin::hash {

// SHA-256 of the bytes: 64 lower-case hex digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// MD5 of the bytes: 32 lower-case hex digits (for services that key on it,
// never for anything that must resist tampering).
std::string md5_hex(std::span<const std::uint8_t> bytes);
std::string md5_hex(std::string_view bytes);

}  // namespace velquin::hash
