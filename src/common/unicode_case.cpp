#include "common/unicode_case.h"

#include <locale.h>
#include <wctype.h>
#if defined(__APPLE__)
#include <xlocale.h>
#endif

#include "common/utf8.h"

namespace velquin::unicode {
namespace {

// Made once and kept for the life of the process: locale objects are
// read-only after creation and safe to share between threads.
locale_t utf8_ctype_locale() {
  static const locale_t locale = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", "UTF-8"}) {
      if (locale_t made = ::newlocale(LC_CTYPE_MASK, name, nullptr)) return made;
    }
    return static_cast<locale_t>(nullptr);
  }();
  return locale;
}

char32_t lower_code_point(char32_t code_point, locale_t locale) {
  if (code_point < 0x80) return code_point >= 'A' && code_point <= 'Z' ? code_point + 32 : code_point;
  if (locale == nullptr) return code_point;
  const wint_t lowered = ::towlower_l(static_cast<wint_t>(code_point), locale);
  // Never hand out a surrogate or an out-of-range value.
  if (lowered > 0x10FFFF || (lowered >= 0xD800 && lowered <= 0xDFFF)) return code_point;
  return static_cast<char32_t>(lowered);
}

}  // namespace

std::string to_lower(std::string_view text) {
  const std::string valid = utf8::to_valid_lossy(text);
  const locale_t locale = utf8_ctype_locale();
  std::string out;
  out.reserve(valid.size());
  std::size_t pos = 0;
  while (pos < valid.size()) {
    auto code_point = utf8::decode_next(valid, pos);
    utf8::append(out, lower_code_point(code_point.value_or(0xFFFD), locale));
  }
  return out;
}

}  // namespace velquin::unicode
