/*
 * Checks, repairs, decodes and trims UTF-8 held in plain byte strings, without any locale.
 * Validation and decoding both rest on one sequence check that answers a length or 0, so they
 * agree on what is well formed. Runs of ASCII are skipped in blocks first, and the slower check
 * sees only what stops such a run. Trimming decodes code points and returns views into the
 * caller's text, while counting and cutting look only at lead bytes and so expect valid input.
 */
#include "common/utf8.h"

#include <cstdint>
#include <cstring>

namespace velquin::utf8 {
namespace {

// End of the run of ASCII bytes starting at pos, eight bytes at a time: text
// columns, tags and paths are nearly all ASCII.
std::size_t skip_ascii(std::string_view text, std::size_t pos) {
  const std::size_t size = text.size();
  // pos must not exceed size: the subtraction is unsigned and would wrap to a huge value, letting
  // the copy read past the end.
  while (size - pos >= 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, text.data() + pos, 8);
    // A byte of 0x80 or more has its top bit set, so one mask tests all eight, whatever the byte
    // order. The loop below then finds which byte it was.
    if ((chunk & 0x8080808080808080ULL) != 0) break;
    pos += 8;
  }
  while (pos < size && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
  return pos;
}

// Length of a valid sequence starting at text[pos], or 0 when the bytes there
// do not form one. Follows the table of well-formed byte sequences of the
// Unicode standard (Table 3-7), which rules out overlongs and surrogates.
std::size_t valid_sequence_length(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) -> unsigned { return static_cast<unsigned char>(text[i]); };
  const std::size_t left = text.size() - pos;
  const unsigned b0 = byte(pos);
  if (b0 < 0x80) return 1;
  auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  if (in(b0, 0xC2, 0xDF)) {
    return left >= 2 && in(byte(pos + 1), 0x80, 0xBF) ? 2 : 0;
  }
  if (in(b0, 0xE0, 0xEF)) {
    if (left < 3) return 0;
    // The second byte's range is narrower after some leads: E0 80 80 would be an overlong form of
    // U+0000, and ED A0 80 would be the surrogate U+D800.
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    return in(byte(pos + 1), lo, hi) && in(byte(pos + 2), 0x80, 0xBF) ? 3 : 0;
  }
  if (in(b0, 0xF0, 0xF4)) {
    if (left < 4) return 0;
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    // F4 8F BF BF is U+10FFFF, the last code point; F4 90 would start beyond it. F0 needs at least
    // 90, since lower values fit in three bytes.
    const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return in(byte(pos + 1), lo, hi) && in(byte(pos + 2), 0x80, 0xBF) && in(byte(pos + 3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// Length of the maximal prefix of an ill-formed sequence at pos (at least 1):
// the bytes that could still have started a valid sequence.
std::size_t invalid_prefix_length(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) -> unsigned { return static_cast<unsigned char>(text[i]); };
  const unsigned b0 = byte(pos);
  auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  std::size_t need = 0;
  unsigned lo = 0x80, hi = 0xBF;
  if (in(b0, 0xC2, 0xDF)) {
    need = 1;
  } else if (in(b0, 0xE0, 0xEF)) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (in(b0, 0xF0, 0xF4)) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t length = 1;
  // E2 82 followed by 'A' gives 2, so the pair becomes one replacement and the 'A' survives. E0 80
  // gives 1, because 80 is outside E0's second-byte range; that 80 is then judged by itself and
  // gets its own replacement.
  for (std::size_t i = 0; i < need && pos + length < text.size(); ++i) {
    const unsigned b = byte(pos + length);
    const bool ok = i == 0 ? in(b, lo, hi) : in(b, 0x80, 0xBF);
    if (!ok) break;
    ++length;
  }
  return length;
}

}  // namespace

bool is_valid(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    pos = skip_ascii(text, pos);
    if (pos == text.size()) break;
    const std::size_t length = valid_sequence_length(text, pos);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::string to_valid_lossy(std::string_view text) {
  // Valid text (the usual case) is copied whole.
  const std::size_t ascii_end = skip_ascii(text, 0);
  if (ascii_end == text.size() || is_valid(text.substr(ascii_end))) return std::string(text);
  std::string out;
  // Only a first guess: a replacement takes three bytes and may stand for a single bad one, so the
  // string can still grow beyond this.
  out.reserve(text.size() + 8);
  out.append(text.substr(0, ascii_end));
  std::size_t pos = ascii_end;
  while (pos < text.size()) {
    const std::size_t ascii = skip_ascii(text, pos);
    out.append(text.substr(pos, ascii - pos));
    pos = ascii;
    if (pos == text.size()) break;
    const std::size_t length = valid_sequence_length(text, pos);
    if (length > 0) {
      out.append(text.substr(pos, length));
      pos += length;
    } else {
      out.append(kReplacement);
      // Moves by at least one byte, which guarantees that the loop ends.
      pos += invalid_prefix_length(text, pos);
    }
  }
  return out;
}

// pos must be below text.size(), as the lead byte is read without a check. Bad input is stepped
// over byte by byte here, so a truncated E2 82 yields nullopt twice where to_valid_lossy writes
// one replacement.
std::optional<char32_t> decode_next(std::string_view text, std::size_t& pos) {
  const std::size_t length = valid_sequence_length(text, pos);
  if (length == 0) {
    ++pos;
    return std::nullopt;
  }
  const auto byte = [&](std::size_t i) -> char32_t { return static_cast<unsigned char>(text[pos + i]); };
  char32_t cp = 0;
  switch (length) {
    case 1: cp = byte(0); break;
    case 2: cp = ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F); break;
    // For E2 82 AC the parts are 0x2000, 0x80 and 0x2C, which together make U+20AC.
    case 3: cp = ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F); break;
    default: cp = ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
  pos += length;
  return cp;
}

// Picks the shortest form by range and does not check cp: surrogates and values above U+10FFFF
// must be kept out by the caller, or the output is not valid UTF-8.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    // Decodes through a copy of the position, so that pos still points at the first character to
    // keep when the loop breaks.
    const auto cp = decode_next(text, next);
    if (!cp || !is_white_space(*cp)) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  // Walk forward, remembering where the last non-white code point ended, so
  // that multi-byte white space at the end is found without decoding backwards.
  std::size_t pos = 0;
  std::size_t keep = 0;
  while (pos < text.size()) {
    const auto cp = decode_next(text, pos);
    // An invalid byte counts as text and is kept. If everything is white space, keep stays 0 and
    // the result is empty.
    if (!cp || !is_white_space(*cp)) keep = pos;
  }
  return text.substr(0, keep);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    // Continuation bytes have the form 10xxxxxx; every other byte starts a code point.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string_view take_code_points(std::string_view text, std::size_t max_code_points) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // The cut waits for the lead byte after the last wanted code point, so no sequence is split:
      // "aéb" with a limit of 2 stops at index 3, after both bytes of "é".
      if (count == max_code_points) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace velquin::utf8
