#include "graph/index/tokenizer.h"

#include <algorithm>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "types/error.h"

namespace qv::graph {

namespace {

bool ascii_only(std::string_view s) noexcept {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

bool ascii_alnum(char ch) noexcept {
  const auto c = static_cast<unsigned char>(ch);
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool term_char(UChar32 c) noexcept {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto t = static_cast<UCharCategory>(u_charType(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// ASCII is its own NFKC form, so only lower-casing and splitting remain.
std::vector<std::string> tokenize_ascii(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !ascii_alnum(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && ascii_alnum(text[i])) ++i;
    if (i > start) {
      std::string term(text.substr(start, i - start));
      for (char& c : term) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      out.push_back(std::move(term));
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  if (ascii_only(text)) return tokenize_ascii(text);

  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) types::panicf("NFKC normaliser is unavailable: {}", u_errorName(status));
  // Invalid sequences become U+FFFD, which is no term character.
  const icu::UnicodeString src =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  const icu::UnicodeString normal = nfkc->normalize(src, status);
  if (U_FAILURE(status)) types::panicf("NFKC normalisation failed: {}", u_errorName(status));

  std::vector<std::string> out;
  std::string term;
  const UChar* buf = normal.getBuffer();
  const std::int32_t len = normal.length();
  for (std::int32_t i = 0; i < len;) {
    UChar32 c;
    U16_NEXT(buf, i, len, c);
    // Full lower-case mapping of the character alone: with no neighbours no
    // context rule applies, so a capital sigma always becomes the small sigma.
    UChar one[2];
    std::int32_t one_len = 0;
    U16_APPEND_UNSAFE(one, one_len, c);
    UChar lower[8];
    UErrorCode st = U_ZERO_ERROR;
    std::int32_t lower_len = u_strToLower(lower, 8, one, one_len, "", &st);
    if (U_FAILURE(st)) {
      lower_len = one_len;
      std::copy(one, one + one_len, lower);
    }
    for (std::int32_t j = 0; j < lower_len;) {
      UChar32 m;
      U16_NEXT(lower, j, lower_len, m);
      if (term_char(m)) {
        char utf8[4];
        std::int32_t n = 0;
        UBool err = false;
        U8_APPEND(reinterpret_cast<std::uint8_t*>(utf8), n, 4, m, err);
        (void)err;
        term.append(utf8, static_cast<std::size_t>(n));
      } else if (!term.empty()) {
        out.push_back(std::move(term));
        term.clear();
      }
    }
  }
  if (!term.empty()) out.push_back(std::move(term));
  return out;
}

std::vector<std::string> term_set(std::string_view text) {
  std::vector<std::string> terms = tokenize(text);
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  return terms;
}

}  // namespace qv::graph
