/*
 * Provides one shared character-type locale and upper-cases code points with it.
 */
#include "base/utf8.h"

#include <wctype.h>

namespace orrery {

locale_t Utf8Locale() {
  // Initialisation runs once even when threads race here, and the locale is never freed.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l != static_cast<locale_t>(0) ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}

char32_t UpperRune(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c;
  const wint_t u = towupper_l(static_cast<wint_t>(c), Utf8Locale());
  // A mapping outside the valid code points is discarded and c returned unchanged.
  if (u > 0x10ffff || (u >= 0xd800 && u <= 0xdfff)) return c;
  return static_cast<char32_t>(u);
}

}  // namespace orrery
