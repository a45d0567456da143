#include "../unicode_case.hpp"

#include <locale.h>
#include <wctype.h>

namespace zephalt::permissions::platform {

char32_t simple_lowercase(char32_t cp) noexcept {
  // A process-wide locale object built once; the global locale is never touched.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (cp < 0x80 || utf8 == static_cast<locale_t>(nullptr)) {
    return (cp >= 'A' && cp <= 'Z') ? cp - 'A' + 'a' : cp;
  }
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
}

}  // namespace zephalt::permissions::platform
