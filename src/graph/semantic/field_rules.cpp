#include "graph/semantic/field_rules.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace qv::graph {

namespace {

// Decodes the character at byte i and moves past it; an ill-formed sequence
// reads as a negative code point that has no property.
UChar32 semantic_next_char(std::string_view s, std::int32_t& i) noexcept {
  UChar32 c;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, static_cast<std::int32_t>(s.size()), c);
  return c;
}

bool semantic_white_space(UChar32 c) noexcept { return c >= 0 && u_isUWhiteSpace(c); }

void ascii_lower_in_place(std::string& s) noexcept {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

std::string lowered_readable(std::string_view name) {
  std::string s = readable_name(name);
  ascii_lower_in_place(s);
  return s;
}

// Words that mark bookkeeping rather than meaning, sorted for binary search.
constexpr std::array<std::string_view, 59> kExcludedWords = [] {
  std::array<std::string_view, 59> words = {
      "id",         "ids",         "url",          "uri",       "dsn",        "uuid",       "guid",       "meta",
      "sync",       "etag",        "hash",         "urls",      "href",       "path",       "mime",       "auth",
      "rank",       "token",       "oauth",        "cache",     "score",      "synced",     "passwd",     "secret",
      "tokens",     "apikey",      "cookie",       "vector",    "offset",     "cursor",     "system",     "created",
      "updated",    "deleted",     "version",      "secrets",   "session",    "vectors",    "latency",    "metadata",
      "modified",   "ingested",    "revision",     "checksum",  "filename",   "mimetype",   "encoding",   "password",
      "internal",   "timestamp",   "accesskey",    "embedding", "timestamps", "credential", "privatekey", "embeddings",
      "confidence", "credentials", "authorization"};
  std::sort(words.begin(), words.end());
  return words;
}();

constexpr std::array<std::string_view, 7> kExcludedNames = {"layer",      "source",     "api key",    "access key",
                                                            "public key", "provenance", "private key"};

constexpr std::array<std::string_view, 8> kIdentityNames = {"name",      "title",     "label",      "subject",
                                                            "full name", "last name", "first name", "display name"};

bool excluded_word(std::string_view word) noexcept {
  return std::binary_search(kExcludedWords.begin(), kExcludedWords.end(), word);
}

bool hex_or_dash(char ch) noexcept {
  const auto c = static_cast<unsigned char>(ch);
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

}  // namespace

std::string readable_name(std::string_view name) {
  std::string out;
  out.reserve(name.size() + name.size() / 4);
  bool previous_lower = false;
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(name.size());
  while (i < n) {
    const std::int32_t start = i;
    const UChar32 c = semantic_next_char(name, i);
    if (c == '-' || c == '.' || c == '_') {
      out.push_back(' ');
      previous_lower = false;
      continue;
    }
    if (previous_lower && c >= 0 && u_isUUppercase(c)) out.push_back(' ');
    out.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    previous_lower = c >= 0 && u_isULowercase(c);
  }
  return out;
}

bool identity_field(std::string_view name) {
  const std::string key = lowered_readable(name);
  return std::find(kIdentityNames.begin(), kIdentityNames.end(), key) != kIdentityNames.end();
}

bool meaningful_field(std::string_view name) {
  if (!name.empty() && name.front() == '_') return false;
  const std::string lowered = lowered_readable(name);
  const std::string_view text = lowered;
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < n) {
    const std::int32_t start = i;
    if (semantic_white_space(semantic_next_char(text, i))) continue;
    std::int32_t end = i;
    while (end < n) {
      std::int32_t next = end;
      if (semantic_white_space(semantic_next_char(text, next))) break;
      end = next;
    }
    i = end;
    if (excluded_word(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)))) {
      return false;
    }
  }
  return std::find(kExcludedNames.begin(), kExcludedNames.end(), text) == kExcludedNames.end();
}

std::string_view trim_white_space(std::string_view value) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.data());
  const auto n = static_cast<std::int32_t>(value.size());
  std::int32_t begin = 0;
  while (begin < n) {
    std::int32_t next = begin;
    if (!semantic_white_space(semantic_next_char(value, next))) break;
    begin = next;
  }
  std::int32_t end = n;
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c;
    U8_PREV(bytes, begin, prev, c);
    if (!semantic_white_space(c)) break;
    end = prev;
  }
  return value.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string_view first_characters(std::string_view text, std::size_t limit) {
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  for (std::size_t count = 0; count < limit && i < n; ++count) semantic_next_char(text, i);
  return text.substr(0, static_cast<std::size_t>(i));
}

bool meaningful_string(std::string_view value) {
  const std::string_view t = trim_white_space(value);
  if (t.empty()) return false;
  bool has_space = false;
  const auto n = static_cast<std::int32_t>(t.size());
  for (std::int32_t i = 0; i < n && !has_space;) has_space = semantic_white_space(semantic_next_char(t, i));
  if (!has_space) {
    if (t.size() < 7) return true;
    if (t.starts_with("http://") || t.starts_with("https://") || t.starts_with("file://")) return false;
  }
  if (t.size() < 24) return true;
  return !std::all_of(t.begin(), t.end(), hex_or_dash);
}

}  // namespace qv::graph
