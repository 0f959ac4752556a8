#include "client/endpoint.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <unicode/uidna.h>

namespace qv::client {

using query::ClientError;
using query::ClientResult;
namespace {

using ParseResult = std::expected<Url, std::string>;

constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
constexpr std::string_view kInvalidIdna = "invalid international domain name";

std::unexpected<std::string> parse_fail(std::string_view message) { return std::unexpected(std::string(message)); }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

// Percent-encode sets, as byte predicates.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7e; }
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

template <typename Pred>
void percent_encode_into(std::string& out, std::string_view in, Pred pred) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (pred(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// ---- IPv4 ----

// One part of an IPv4 host: decimal, 0x-hex or 0-octal; none when invalid.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    unsigned digit;
    if (radix == 16 && is_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (radix == 10 && is_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    // Anything above 2^32 is out of range for every part; saturate there.
    value = value * radix + digit;
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(sep, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

bool ends_in_a_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<std::uint32_t, std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return parse_fail(kInvalidIpv4);
  std::array<std::uint64_t, 4> numbers{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto n = parse_ipv4_number(parts[i]);
    if (!n) return parse_fail(kInvalidIpv4);
    numbers[i] = *n;
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (numbers[i] > 255) return parse_fail(kInvalidIpv4);
  }
  const std::uint64_t last = numbers[parts.size() - 1];
  if (last >= (std::uint64_t{1} << (8 * (5 - parts.size())))) return parse_fail(kInvalidIpv4);
  std::uint64_t address = last;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 255, (address >> 8) & 255, address & 255);
}

// ---- IPv6 ----

using Ipv6 = std::array<std::uint16_t, 8>;

std::expected<Ipv6, std::string> parse_ipv6(std::string_view in) {
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return parse_fail(kInvalidIpv6);
    p += 2;
    ++piece;
    compress = piece;
  }
  while (p < in.size()) {
    if (piece == 8) return parse_fail(kInvalidIpv6);
    if (at(p) == ':') {
      if (compress) return parse_fail(kInvalidIpv6);
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < in.size() && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last 32 bits.
      if (length == 0) return parse_fail(kInvalidIpv6);
      p -= length;
      if (piece > 6) return parse_fail(kInvalidIpv6);
      std::size_t numbers_seen = 0;
      while (p < in.size()) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return parse_fail(kInvalidIpv6);
          }
        }
        if (!is_digit(at(p))) return parse_fail(kInvalidIpv6);
        while (is_digit(at(p))) {
          const unsigned number = static_cast<unsigned>(at(p) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return parse_fail(kInvalidIpv6);
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return parse_fail(kInvalidIpv6);
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return parse_fail(kInvalidIpv6);
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (p >= in.size()) return parse_fail(kInvalidIpv6);
    } else if (p < in.size()) {
      return parse_fail(kInvalidIpv6);
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return parse_fail(kInvalidIpv6);
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // Compress the first longest run of two or more zero pieces.
  std::optional<std::size_t> best;
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (best && *best == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// ---- hosts ----

bool is_forbidden_host_code_point(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' || c == '<' ||
         c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || (c <= 0x1f) || c == '%' || c == 0x7f;
}

std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (U_FAILURE(status)) return parse_fail(kInvalidIdna);
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  std::int32_t length = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
                                    static_cast<std::int32_t>(out.size()), &info, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR) break;
    out.resize(static_cast<std::size_t>(length) + 1);
  }
  uidna_close(idna);
  // Length and hyphen rules are DNS's, not the URL's.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return parse_fail(kInvalidIdna);
  out.resize(static_cast<std::size_t>(length));
  if (out.empty()) return parse_fail(kEmptyHost);
  return out;
}

std::expected<std::string, std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return parse_fail(kInvalidIpv6);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(address.error());
    return serialize_ipv6(*address);
  }
  if (!special) {
    for (char c : input) {
      if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return parse_fail(kInvalidDomainCharacter);
    }
    std::string out;
    percent_encode_into(out, input, in_c0_control_set);
    return out;
  }
  if (input.empty()) return parse_fail(kEmptyHost);
  const std::string domain = percent_decode(input);
  std::string ascii;
  const bool plain_ascii = std::all_of(domain.begin(), domain.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x80 && !(u >= 'A' && u <= 'Z');
  });
  // Lower-case ASCII without an IDNA label passes UTS 46 unchanged.
  if (plain_ascii && domain.find("xn--") == std::string::npos) {
    ascii = domain;
  } else {
    auto converted = domain_to_ascii(domain);
    if (!converted) return std::unexpected(converted.error());
    ascii = std::move(*converted);
  }
  for (char c : ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return parse_fail(kInvalidDomainCharacter);
  }
  if (ends_in_a_number(ascii)) {
    auto address = parse_ipv4(ascii);
    if (!address) return std::unexpected(address.error());
    return serialize_ipv4(*address);
  }
  return ascii;
}

// ---- paths ----

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  if (s.size() == 4 || s.size() == 6) {
    std::string l;
    for (char c : s) l.push_back(lower(c));
    return l == ".%2e" || l == "%2e." || l == "%2e%2e";
  }
  return false;
}

// Path segments after the authority (or after the scheme for a path-only
// URL), with dot segments resolved, serialised with a leading '/'.
std::string parse_path(std::string_view in, bool special) {
  std::vector<std::string> segments;
  if (!in.empty() && (in.front() == '/' || (special && in.front() == '\\'))) in.remove_prefix(1);
  std::size_t start = 0;
  bool more = true;
  while (more) {
    std::size_t end = start;
    while (end < in.size() && !(in[end] == '/' || (special && in[end] == '\\'))) ++end;
    more = end < in.size();
    const std::string_view segment = in.substr(start, end - start);
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (!more) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (!more) segments.emplace_back();
    } else {
      std::string encoded;
      percent_encode_into(encoded, segment, in_path_set);
      segments.push_back(std::move(encoded));
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& s : segments) {
    out.push_back('/');
    out += s;
  }
  return out;
}

}  // namespace

bool Url::special() const noexcept { return is_special_scheme(scheme); }

std::optional<std::uint16_t> Url::port_or_known_default() const noexcept {
  if (port) return port;
  return default_port(scheme);
}

std::string Url::connect_host() const {
  if (!host) return {};
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') return host->substr(1, host->size() - 2);
  return *host;
}

std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += fmt::format(":{}", *port);
  } else if (path.size() >= 2 && path[0] == '/' && path[1] == '/') {
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

ParseResult parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go
  // wherever they are.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text;
  text.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }
  std::string_view in = text;

  Url url;
  if (in.empty() || !is_alpha(in.front())) return parse_fail(kRelativeWithoutBase);
  std::size_t colon = 0;
  while (colon < in.size() &&
         (is_alpha(in[colon]) || is_digit(in[colon]) || in[colon] == '+' || in[colon] == '-' || in[colon] == '.')) {
    ++colon;
  }
  if (colon >= in.size() || in[colon] != ':') return parse_fail(kRelativeWithoutBase);
  for (std::size_t i = 0; i < colon; ++i) url.scheme.push_back(lower(in[i]));
  in.remove_prefix(colon + 1);
  const bool special = url.special();
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  // Fragment and query split off first: they end nothing else.
  if (const std::size_t hash = in.find('#'); hash != std::string_view::npos) {
    std::string fragment;
    percent_encode_into(fragment, in.substr(hash + 1), in_fragment_set);
    url.fragment = std::move(fragment);
    in = in.substr(0, hash);
  }
  std::optional<std::string_view> raw_query;
  if (const std::size_t question = in.find('?'); question != std::string_view::npos) {
    raw_query = in.substr(question + 1);
    in = in.substr(0, question);
  }

  bool has_authority = false;
  if (special && url.scheme != "file") {
    // Special schemes take an authority with or without the slashes.
    while (!in.empty() && is_slash(in.front())) in.remove_prefix(1);
    has_authority = true;
  } else if (in.size() >= 2 && is_slash(in[0]) && is_slash(in[1])) {
    in.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    std::size_t end = 0;
    while (end < in.size() && !is_slash(in[end])) ++end;
    std::string_view authority = in.substr(0, end);
    in.remove_prefix(end);
    if (url.scheme != "file") {
      if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        if (authority.empty()) return parse_fail(kEmptyHost);
        const std::size_t sep = userinfo.find(':');
        percent_encode_into(url.username, userinfo.substr(0, sep), in_userinfo_set);
        if (sep != std::string_view::npos) percent_encode_into(url.password, userinfo.substr(sep + 1), in_userinfo_set);
      }
    }
    // The port starts at the first colon outside brackets.
    std::size_t port_colon = std::string_view::npos;
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
      if (authority[i] == '[') in_brackets = true;
      if (authority[i] == ']') in_brackets = false;
      if (authority[i] == ':' && !in_brackets) {
        port_colon = i;
        break;
      }
    }
    const std::string_view host_text = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) {
      if (url.scheme == "file") return parse_fail(kInvalidPort);
      if (host_text.empty()) return parse_fail(kEmptyHost);
      const std::string_view port_text = authority.substr(port_colon + 1);
      std::uint32_t port = 0;
      for (char c : port_text) {
        if (!is_digit(c)) return parse_fail(kInvalidPort);
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) return parse_fail(kInvalidPort);
      }
      if (!port_text.empty() && default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
    }
    if (host_text.empty() && special && url.scheme != "file") return parse_fail(kEmptyHost);
    if (host_text.empty()) {
      url.host = std::string();
    } else {
      auto host = parse_host(host_text, special);
      if (!host) return std::unexpected(host.error());
      url.host = url.scheme == "file" && *host == "localhost" ? std::string() : std::move(*host);
    }
    url.path = in.empty() && !special ? std::string() : parse_path(in, special);
  } else if (!in.empty() && is_slash(in.front())) {
    url.path = parse_path(in, special);
    if (url.scheme == "file") url.host = std::string();
  } else if (url.scheme == "file") {
    url.host = std::string();
    url.path = parse_path(in, special);
  } else {
    // An opaque path, as in "mailto:someone".
    percent_encode_into(url.path, in, in_c0_control_set);
  }
  if (raw_query) {
    std::string query;
    percent_encode_into(query, *raw_query, special ? in_special_query_set : in_query_set);
    url.query = std::move(query);
  }
  return url;
}

bool is_local_host(std::string_view host) {
  if (host.size() == 9) {
    constexpr std::string_view kLocalhost = "localhost";
    bool same = true;
    for (std::size_t i = 0; i < 9; ++i) same = same && lower(host[i]) == kLocalhost[i];
    if (same) return true;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto address = parse_ipv6(host.substr(1, host.size() - 2));
    return address && *address == Ipv6{0, 0, 0, 0, 0, 0, 0, 1};
  }
  // Strict dotted quad: four decimal octets without leading zeros, as the
  // parser prints them; an opaque host such as "127.1" is not an address.
  const auto parts = split(host, '.');
  if (parts.size() != 4) return false;
  std::array<unsigned, 4> octets{};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string_view part = parts[i];
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    unsigned value = 0;
    for (char c : part) {
      if (!is_digit(c)) return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return false;
    octets[i] = value;
  }
  return octets[0] == 127;
}

ClientResult<Url> parse_local_endpoint(std::string_view text, std::string_view required_scheme) {
  auto url = parse_url(text);
  if (!url) return fail(ClientError::invalid_configuration(std::move(url).error()));
  if (url->scheme != required_scheme) {
    return fail(ClientError::invalid_configuration(fmt::format("plain local endpoint must use {}", required_scheme)));
  }
  if (!url->host || url->host->empty()) return fail(ClientError::invalid_configuration("endpoint has no host"));
  if (!is_local_host(*url->host)) {
    return fail(ClientError::invalid_configuration("plain remote connections are forbidden; use mutual TLS"));
  }
  return std::move(*url);
}

}  // namespace qv::client
