#include "client/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "client/tls_pem.h"

namespace qv::client {

using query::ClientError;
using query::ClientResult;
namespace {

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

ClientError not_bounded(const std::string& path) {
  return ClientError::invalid_configuration(fmt::format("TLS material is not a bounded regular file: {}", path));
}

bool bounded_regular(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) <= kMaxTlsFileBytes;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string openssl_error_text() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? std::string("unknown TLS library error") : text;
}

ClientResult<PemBlocks> read_pem_blocks(std::string_view pem) {
  PemBlocks blocks;
  ERR_clear_error();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return fail(ClientError::invalid_configuration(openssl_error_text()));
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) {
      const unsigned long code = ERR_peek_last_error();
      const bool end = ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
      if (end) {
        ERR_clear_error();
        break;
      }
      BIO_free(bio);
      return fail(ClientError::invalid_configuration(openssl_error_text()));
    }
    blocks.push_back(
        PemBlock{name, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  return blocks;
}

bool is_certificate_block(const PemBlock& block) {
  return block.label == "CERTIFICATE" || block.label == "X509 CERTIFICATE";
}

bool is_private_key_block(const PemBlock& block) {
  return block.label == "RSA PRIVATE KEY" || block.label == "PRIVATE KEY" || block.label == "EC PRIVATE KEY";
}

ClientResult<X509Ptr> decode_certificate(const PemBlock& block) {
  const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(block.der.size()));
  if (cert == nullptr) return fail(ClientError::invalid_configuration(openssl_error_text()));
  return X509Ptr(cert);
}

ClientResult<EvpPkeyPtr> decode_private_key(const PemBlock& block) {
  const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
  const long length = static_cast<long>(block.der.size());
  EVP_PKEY* key = nullptr;
  if (block.label == "RSA PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, length);
  } else if (block.label == "EC PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, length);
  } else {
    key = d2i_AutoPrivateKey(nullptr, &p, length);
  }
  if (key == nullptr) return fail(ClientError::invalid_configuration(openssl_error_text()));
  return EvpPkeyPtr(key);
}

void X509Deleter::operator()(X509* x) const noexcept { X509_free(x); }
void EvpPkeyDeleter::operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }

ClientResult<std::string> read_tls_file(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return fail(
        ClientError::invalid_configuration(fmt::format("cannot inspect TLS file {}: {}", path, os_error(errno))));
  }
  if (!bounded_regular(st)) return fail(not_bounded(path));
  // O_NOFOLLOW and the second look through the open descriptor close the
  // window in which the entry could be swapped for a link or a device.
  Fd file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (file.fd < 0) {
    const int err = errno;
    if (err == ELOOP) return fail(not_bounded(path));
    return fail(ClientError::invalid_configuration(fmt::format("cannot read TLS file {}: {}", path, os_error(err))));
  }
  if (::fstat(file.fd, &st) != 0) {
    return fail(ClientError::invalid_configuration(fmt::format("cannot read TLS file {}: {}", path, os_error(errno))));
  }
  if (!bounded_regular(st)) return fail(not_bounded(path));
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(file.fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(
          ClientError::invalid_configuration(fmt::format("cannot read TLS file {}: {}", path, os_error(errno))));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // A file that shrank while being read is read as it now is; one that grew
  // is cut at its checked size.
  bytes.resize(filled);
  if (bytes.empty()) return fail(not_bounded(path));
  return bytes;
}

ClientResult<void> TlsClientConfig::prepare_session(SSL* ssl, std::string_view host) const {
  std::string name(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  unsigned char address[16];
  const bool is_ip =
      ::inet_pton(AF_INET, name.c_str(), address) == 1 || ::inet_pton(AF_INET6, name.c_str(), address) == 1;
  ERR_clear_error();
  if (is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) {
      return fail(ClientError::invalid_configuration(fmt::format("invalid server address: {}", openssl_error_text())));
    }
    return {};
  }
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 || SSL_set1_host(ssl, name.c_str()) != 1) {
    return fail(ClientError::invalid_configuration(fmt::format("invalid server name: {}", openssl_error_text())));
  }
  return {};
}

ClientResult<TlsClientConfig> bolt_tls_config(const TlsFiles& files) {
  auto invalid = [](std::string_view what, const ClientError& e) {
    return fail(ClientError::invalid_configuration(fmt::format("{}: {}", what, e.text())));
  };
  ERR_clear_error();
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx)
    return fail(ClientError::invalid_configuration(fmt::format("cannot create TLS context: {}", openssl_error_text())));

  // Trust anchors: the given CA bundle only; the context starts with an
  // empty store and the system's paths are never loaded.
  auto ca_bytes = read_tls_file(files.certificate_authority);
  if (!ca_bytes) return std::unexpected(std::move(ca_bytes).error());
  auto ca_blocks = read_pem_blocks(*ca_bytes);
  if (!ca_blocks) return invalid("invalid server CA", ca_blocks.error());
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  std::size_t anchors = 0;
  for (const PemBlock& block : *ca_blocks) {
    if (!is_certificate_block(block)) continue;
    auto cert = decode_certificate(block);
    if (!cert) return invalid("invalid server CA", cert.error());
    if (X509_STORE_add_cert(store, cert->get()) != 1) {
      return fail(ClientError::invalid_configuration(fmt::format("invalid server CA: {}", openssl_error_text())));
    }
    ++anchors;
  }
  if (anchors == 0) return fail(ClientError::invalid_configuration("server CA file contains no certificates"));

  auto cert_bytes = read_tls_file(files.certificate);
  if (!cert_bytes) return std::unexpected(std::move(cert_bytes).error());
  auto cert_blocks = read_pem_blocks(*cert_bytes);
  if (!cert_blocks) return invalid("invalid client certificate", cert_blocks.error());
  std::vector<X509Ptr> chain;
  for (const PemBlock& block : *cert_blocks) {
    if (!is_certificate_block(block)) continue;
    auto cert = decode_certificate(block);
    if (!cert) return invalid("invalid client certificate", cert.error());
    chain.push_back(std::move(*cert));
  }
  if (chain.empty())
    return fail(ClientError::invalid_configuration("client certificate file contains no certificates"));

  auto key_bytes = read_tls_file(files.private_key);
  if (!key_bytes) return std::unexpected(std::move(key_bytes).error());
  auto key_blocks = read_pem_blocks(*key_bytes);
  if (!key_blocks) return invalid("invalid client private key", key_blocks.error());
  const PemBlock* key_block = nullptr;
  for (const PemBlock& block : *key_blocks) {
    if (is_private_key_block(block)) {
      key_block = &block;
      break;
    }
  }
  if (key_block == nullptr) return fail(ClientError::invalid_configuration("client private-key file contains no key"));

  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    return fail(ClientError::invalid_configuration(fmt::format("cannot enable TLS 1.3: {}", openssl_error_text())));
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  auto key = decode_private_key(*key_block);
  if (!key) return invalid("invalid client identity", key.error());
  ERR_clear_error();
  bool identity_ok = SSL_CTX_use_certificate(ctx.get(), chain.front().get()) == 1;
  for (std::size_t i = 1; identity_ok && i < chain.size(); ++i) {
    identity_ok = SSL_CTX_add1_chain_cert(ctx.get(), chain[i].get()) == 1;
  }
  identity_ok =
      identity_ok && SSL_CTX_use_PrivateKey(ctx.get(), key->get()) == 1 && SSL_CTX_check_private_key(ctx.get()) == 1;
  if (!identity_ok) {
    return fail(ClientError::invalid_configuration(fmt::format("invalid client identity: {}", openssl_error_text())));
  }
  return TlsClientConfig(std::move(ctx));
}

}  // namespace qv::client
