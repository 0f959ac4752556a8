#pragma once
// TLS material on local disk and the mutual-TLS client context built from it.
// Material is read only from bounded regular files: a symbolic link, a
// device, a directory, an empty file or one above 16 MiB is refused, so a
// path can never make the client read something other than a key file.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "query/error.h"

namespace qv::client {

// The caller's TLS material, in the order the Python constructors take it.
struct TlsFiles {
  std::string certificate;            // client certificate chain, PEM
  std::string private_key;            // client private key, PEM
  std::string certificate_authority;  // CAs that may sign the server's certificate, PEM
};

inline constexpr std::uint64_t kMaxTlsFileBytes = 16u * 1024u * 1024u;

// The file's bytes, read without following a symbolic link. Failures are
// InvalidConfiguration: "cannot inspect TLS file {path}: {os error}",
// "TLS material is not a bounded regular file: {path}",
// "cannot read TLS file {path}: {os error}".
query::ClientResult<std::string> read_tls_file(const std::string& path);

// A TLS 1.3-only client context that trusts only the given CA bundle (never
// the system store) and presents the client's certificate chain and key.
// Copies share one OpenSSL context.
class TlsClientConfig {
 public:
  // The shared context; make one SSL per connection from it.
  SSL_CTX* context() const noexcept { return ctx_.get(); }

  // Prepares one connection's SSL before the handshake: the server name
  // indication for a DNS host, and verification of the server's certificate
  // against `host` (a DNS name, or an IP address, with or without brackets).
  query::ClientResult<void> prepare_session(SSL* ssl, std::string_view host) const;

 private:
  friend query::ClientResult<TlsClientConfig> bolt_tls_config(const TlsFiles& files);
  explicit TlsClientConfig(std::shared_ptr<SSL_CTX> ctx) : ctx_(std::move(ctx)) {}
  std::shared_ptr<SSL_CTX> ctx_;
};

// Reads the CA bundle, then the certificate chain, then the key, and builds
// the context. Failures are InvalidConfiguration with the messages:
// "invalid server CA: …", "server CA file contains no certificates",
// "invalid client certificate: …", "client certificate file contains no
// certificates", "invalid client private key: …", "client private-key file
// contains no key", "cannot enable TLS 1.3: …", "invalid client identity: …",
// and those of read_tls_file.
query::ClientResult<TlsClientConfig> bolt_tls_config(const TlsFiles& files);

}  // namespace qv::client
