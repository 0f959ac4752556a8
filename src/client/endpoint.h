#pragma once
// URL parsing for the remote clients' endpoints and the policy that admits a
// plain (unencrypted, unauthenticated) endpoint only on the local machine.
//
// The parser follows the WHATWG URL rules for absolute URLs: "http", "https"
// and the other special schemes get domain hosts (lower-cased, IDNA), IPv4
// numbers in any of the accepted forms (printed dotted) and IPv6 (printed
// compressed, in brackets); other schemes such as "bolt" or "bolt+s" keep an
// opaque host as written (IPv6 in brackets still parsed). Its failures carry
// the usual parser messages ("relative URL without a base", "empty host",
// "invalid IPv4 address", …).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "query/error.h"

namespace qv::client {

struct Url {
  std::string scheme;  // lower case, without ':'
  std::string username;
  std::string password;
  // The serialised host: a domain or opaque host, dotted IPv4, or "[v6]".
  // Absent for URLs without an authority ("mailto:x"); may be empty for a
  // non-special scheme ("bolt:///path").
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;    // absent when none or the scheme's default
  std::string path;                     // serialised, with its leading '/'
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'

  // http, https, ws, wss, ftp, file.
  bool special() const noexcept;
  // The explicit port, else the special scheme's default; none otherwise.
  std::optional<std::uint16_t> port_or_known_default() const noexcept;
  // The host to resolve or connect to: IPv6 without its brackets.
  std::string connect_host() const;
  // The URL's text in WHATWG serialisation.
  std::string serialize() const;
};

// Parses an absolute URL; the error is the parser's message.
std::expected<Url, std::string> parse_url(std::string_view text);

// "localhost" (ASCII case-insensitive, nothing else), a dotted IPv4 address
// in 127.0.0.0/8, or "[::1]"; `host` is a parsed URL's serialised host.
bool is_local_host(std::string_view host);

// The endpoint policy of the plain clients: the URL parses, its scheme is
// exactly `required_scheme` ("http" or "bolt"), it has a host and the host is
// local. Every refusal is InvalidConfiguration:
//   the parser's message, "plain local endpoint must use <scheme>",
//   "endpoint has no host", "plain remote connections are forbidden; use
//   mutual TLS".
query::ClientResult<Url> parse_local_endpoint(std::string_view text, std::string_view required_scheme);

}  // namespace qv::client
