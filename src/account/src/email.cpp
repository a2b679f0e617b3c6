// The account e-mail as the service and state.json keep it.
#include <locale.h>
#include <wctype.h>

#include <string>
#include <vector>

#include "pexil/account/account.hpp"
#include "pexil/base/text.hpp"

namespace pexil::account {

namespace {

// glibc's C.UTF-8 carries the Unicode simple case mappings; it is built into the C
// library, so it exists whatever locales are installed.
locale_t utf8_locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

char32_t simple_lower(char32_t cp) {
  locale_t loc = utf8_locale();
  if (!loc) return cp < 0x80 && cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
}

bool is_cased(char32_t cp) {
  locale_t loc = utf8_locale();
  if (!loc) return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
  auto w = static_cast<wint_t>(cp);
  return iswupper_l(w, loc) || iswlower_l(w, loc) || towlower_l(w, loc) != w || towupper_l(w, loc) != w;
}

// The characters that do not break a word for the final-sigma rule: apostrophes, word
// joining punctuation, modifier letters, combining marks and format characters.
bool is_case_ignorable(char32_t cp) {
  switch (cp) {
    case 0x27: case 0x2E: case 0x3A: case 0x5E: case 0x60: case 0xA8: case 0xAD: case 0xAF:
    case 0xB4: case 0xB7: case 0xB8: case 0x2018: case 0x2019: case 0x2024: case 0x2027:
      return true;
    default:
      break;
  }
  return (cp >= 0x2B0 && cp <= 0x36F) || (cp >= 0x483 && cp <= 0x489) || (cp >= 0x591 && cp <= 0x5BD) ||
         (cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xFE20 && cp <= 0xFE2F);
}

// Capital sigma at the end of a word: a cased letter before it and none after it
// (case-ignorable characters skipped on both sides).
bool final_sigma(const std::vector<char32_t>& cps, std::size_t i) {
  bool before = false;
  for (std::size_t j = i; j-- > 0;) {
    if (is_case_ignorable(cps[j])) continue;
    before = is_cased(cps[j]);
    break;
  }
  if (!before) return false;
  for (std::size_t j = i + 1; j < cps.size(); ++j) {
    if (is_case_ignorable(cps[j])) continue;
    return !is_cased(cps[j]);
  }
  return true;
}

}  // namespace

std::string normalize_email(std::string_view email) {
  std::string_view s = text::trim_unicode(email);
  std::vector<char32_t> cps;
  std::vector<bool> raw;  // bytes that are not UTF-8 pass through unchanged
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = text::decode_utf8(s, i, cp);
    if (n == 0) {
      cps.push_back(static_cast<unsigned char>(s[i]));
      raw.push_back(true);
      ++i;
      continue;
    }
    cps.push_back(cp);
    raw.push_back(false);
    i += n;
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    char32_t cp = cps[i];
    if (raw[i]) {
      out += static_cast<char>(cp);
    } else if (cp == 0x130) {
      // Capital I with dot above keeps its dot as a combining mark.
      out = text::append_utf8(std::move(out), 'i');
      out = text::append_utf8(std::move(out), 0x307);
    } else if (cp == 0x3A3) {
      out = text::append_utf8(std::move(out), final_sigma(cps, i) ? 0x3C2 : 0x3C3);
    } else {
      out = text::append_utf8(std::move(out), simple_lower(cp));
    }
  }
  return out;
}

}  // namespace pexil::account
