#pragma once
// PEM and DER helpers shared by the clients' TLS set-ups (not part of the
// public client interface).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "query/error.h"

namespace qv::client {

struct PemBlock {
  std::string label;  // "CERTIFICATE", "PRIVATE KEY", …
  std::string der;
};
using PemBlocks = std::vector<PemBlock>;

struct X509Deleter {
  void operator()(X509* x) const noexcept;
};
struct EvpPkeyDeleter {
  void operator()(EVP_PKEY* k) const noexcept;
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

// Drains OpenSSL's error queue into one text.
std::string openssl_error_text();

// Every PEM block in file order; text outside blocks is skipped. A broken
// block (bad base64, no end line) fails with the library's text.
query::ClientResult<PemBlocks> read_pem_blocks(std::string_view pem);
bool is_certificate_block(const PemBlock& block);
// PKCS #1 (RSA), PKCS #8 and SEC 1 (elliptic curve) keys.
bool is_private_key_block(const PemBlock& block);
query::ClientResult<X509Ptr> decode_certificate(const PemBlock& block);
query::ClientResult<EvpPkeyPtr> decode_private_key(const PemBlock& block);

}  // namespace qv::client
