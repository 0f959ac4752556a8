#pragma once
// Certificates for tests that speak TLS, made fresh at run time with OpenSSL:
// a CA, a server certificate for localhost/127.0.0.1/::1, a client
// certificate, an expired client certificate, and a second, unrelated CA with
// its own client. Keys are P-256; files are PEM (keys in PKCS #8).

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qv::test_support {

struct TestPki {
  std::filesystem::path dir;
  std::filesystem::path ca_cert, ca_key;
  std::filesystem::path server_cert, server_key;
  std::filesystem::path client_cert, client_key;
  std::filesystem::path expired_client_cert, expired_client_key;
  std::filesystem::path other_ca_cert, other_ca_key;
  std::filesystem::path other_client_cert, other_client_key;
};

namespace pki_detail {

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

inline EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key generation");
  return key;
}

inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Signs `key`'s certificate with `issuer_key` (self-signed when issuer is
// null), valid from `from_days` to `to_days` relative to now.
inline X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca, const char* san,
                       long from_days, long to_days, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), from_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), to_days * 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* issuer_cert = issuer != nullptr ? issuer : cert;
  if (ca) {
    add_ext(cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, issuer_cert, NID_key_usage, "critical,digitalSignature");
  }
  add_ext(cert, issuer_cert, NID_subject_key_identifier, "hash");
  if (san != nullptr) add_ext(cert, issuer_cert, NID_subject_alt_name, san);
  check(X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "signature");
  return cert;
}

inline void write_cert(const std::filesystem::path& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr && PEM_write_X509(f, cert) == 1, "write certificate");
  std::fclose(f);
}

inline void write_key(const std::filesystem::path& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  std::fclose(f);
}

}  // namespace pki_detail

inline TestPki make_test_pki(const std::filesystem::path& dir) {
  using namespace pki_detail;
  std::filesystem::create_directories(dir);
  TestPki p;
  p.dir = dir;
  auto path = [&](const char* name) { return dir / name; };
  p.ca_cert = path("ca.pem");
  p.ca_key = path("ca.key");
  p.server_cert = path("server.pem");
  p.server_key = path("server.key");
  p.client_cert = path("client.pem");
  p.client_key = path("client.key");
  p.expired_client_cert = path("expired-client.pem");
  p.expired_client_key = path("expired-client.key");
  p.other_ca_cert = path("other-ca.pem");
  p.other_ca_key = path("other-ca.key");
  p.other_client_cert = path("other-client.pem");
  p.other_client_key = path("other-client.key");

  EVP_PKEY* ca_key = new_key();
  X509* ca = make_cert(ca_key, "test CA", nullptr, nullptr, true, nullptr, -1, 30, 1);
  EVP_PKEY* other_ca_key = new_key();
  X509* other_ca = make_cert(other_ca_key, "other test CA", nullptr, nullptr, true, nullptr, -1, 30, 2);
  EVP_PKEY* server_key = new_key();
  X509* server = make_cert(server_key, "localhost", ca, ca_key, false, "DNS:localhost,IP:127.0.0.1,IP:::1", -1, 30, 3);
  EVP_PKEY* client_key = new_key();
  X509* client = make_cert(client_key, "test client", ca, ca_key, false, nullptr, -1, 30, 4);
  EVP_PKEY* expired_key = new_key();
  X509* expired = make_cert(expired_key, "expired client", ca, ca_key, false, nullptr, -10, -1, 5);
  EVP_PKEY* other_client_key = new_key();
  X509* other_client = make_cert(other_client_key, "other client", other_ca, other_ca_key, false, nullptr, -1, 30, 6);

  write_cert(p.ca_cert, ca);
  write_key(p.ca_key, ca_key);
  write_cert(p.other_ca_cert, other_ca);
  write_key(p.other_ca_key, other_ca_key);
  write_cert(p.server_cert, server);
  write_key(p.server_key, server_key);
  write_cert(p.client_cert, client);
  write_key(p.client_key, client_key);
  write_cert(p.expired_client_cert, expired);
  write_key(p.expired_client_key, expired_key);
  write_cert(p.other_client_cert, other_client);
  write_key(p.other_client_key, other_client_key);

  for (X509* c : {ca, other_ca, server, client, expired, other_client}) X509_free(c);
  for (EVP_PKEY* k : {ca_key, other_ca_key, server_key, client_key, expired_key, other_client_key}) EVP_PKEY_free(k);
  return p;
}

}  // namespace qv::test_support
