#include "common/json.h"

#include "common/utf8.h"

namespace velquin::json {

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

namespace {

// The escape dump() writes for a byte below 0x20, '"' or '\\'; null when
// the byte is written as it is.
const char* named_escape(unsigned char byte) {
  switch (byte) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return nullptr;
  }
}

bool needs_escape(unsigned char byte) { return byte < 0x20 || byte == '"' || byte == '\\'; }

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  // Invalid UTF-8 takes the library's own replacement path, so that both
  // writers agree on every byte; valid text (all of it, in practice) is
  // copied in runs between the bytes that need escaping.
  bool ascii = true;
  for (unsigned char byte : text) ascii = ascii && byte < 0x80;
  if (!ascii && !utf8::is_valid(text)) {
    out += dump(Json(std::string(text)));
    return;
  }
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (!needs_escape(byte)) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    if (const char* escape = named_escape(byte)) {
      out += escape;
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

}  // namespace velquin::json
