#pragma once
// An HTTPS server on 127.0.0.1 for the model download tests: its CA and
// server certificate are made at start with OpenSSL, and each connection gets
// one response built by the test's handler from the request.

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::embedding::testing {

struct HttpRequest {
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string raw;
};

class HttpsTestServer {
 public:
  using Handler = std::function<std::string(const HttpRequest&)>;

  HttpsTestServer(const std::filesystem::path& dir, Handler handler) : handler_(std::move(handler)) {
    // A client that gives up mid-response must not kill the test process.
    ::signal(SIGPIPE, SIG_IGN);
    make_certificates(dir);
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpsTestServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }

  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& ca_file() const { return ca_file_; }
  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  void set_handler(Handler h) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(h);
  }

  // A handler serving `files` by path (query ignored), honouring Range.
  static Handler files(std::map<std::string, std::string> files) {
    return [files = std::move(files)](const HttpRequest& r) {
      const std::string path = r.target.substr(0, r.target.find('?'));
      const auto it = files.find(path);
      if (it == files.end()) return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      const std::string& body = it->second;
      std::uint64_t start = 0;
      if (auto range = r.headers.find("range"); range != r.headers.end())
        start = std::stoull(range->second.substr(6, range->second.find('-') - 6));
      if (start >= body.size() && !body.empty())
        return std::string("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n");
      const std::string part = body.substr(start);
      return "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(part.size()) +
             "\r\nContent-Range: bytes " + std::to_string(start) + "-" + std::to_string(body.size() - 1) + "/" +
             std::to_string(body.size()) + "\r\n\r\n" + part;
    };
  }

 private:
  void make_certificates(const std::filesystem::path& dir) {
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* ca = make_cert(ca_key, ca_key, nullptr, "quorvanta test CA", true);
    X509* cert = make_cert(key, ca_key, ca, "127.0.0.1", false);
    ca_file_ = dir / "test-ca.pem";
    FILE* f = std::fopen(ca_file_.c_str(), "w");
    PEM_write_X509(f, ca);
    std::fclose(f);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(ca_key);
  }

  static X509* make_cert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn, bool is_ca) {
    static long serial = 1;
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer ? issuer : x, x, nullptr, nullptr, 0);
    auto ext = [&](int nid, const char* value) {
      X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(x, e, -1);
      X509_EXTENSION_free(e);
    };
    if (is_ca) {
      ext(NID_basic_constraints, "critical,CA:TRUE");
      ext(NID_key_usage, "critical,keyCertSign,cRLSign");
      ext(NID_subject_key_identifier, "hash");
    } else {
      ext(NID_basic_constraints, "CA:FALSE");
      ext(NID_subject_alt_name, "IP:127.0.0.1");
      ext(NID_ext_key_usage, "serverAuth");
    }
    X509_sign(x, signer, EVP_sha256());
    return x;
  }

  void serve() {
    while (!stop_) {
      const int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) continue;
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<std::size_t>(n));
        }
        HttpRequest req;
        req.raw = head;
        const auto sp1 = head.find(' ');
        const auto sp2 = head.find(' ', sp1 + 1);
        if (sp1 != std::string::npos && sp2 != std::string::npos) req.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t at = head.find("\r\n");
        while (at != std::string::npos) {
          const auto next = head.find("\r\n", at + 2);
          if (next == std::string::npos || next == at + 2) break;
          const std::string line = head.substr(at + 2, next - at - 2);
          const auto colon = line.find(':');
          if (colon != std::string::npos) {
            std::string k = line.substr(0, colon);
            for (char& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            std::string v = line.substr(colon + 1);
            while (!v.empty() && v.front() == ' ') v.erase(0, 1);
            req.headers[k] = v;
          }
          at = next;
        }
        Handler h;
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(req);
          h = handler_;
        }
        const std::string response = h(req);
        std::size_t put = 0;
        while (put < response.size()) {
          const int n = SSL_write(ssl, response.data() + put,
                                  static_cast<int>(std::min<std::size_t>(response.size() - put, 1 << 16)));
          if (n <= 0) break;
          put += static_cast<std::size_t>(n);
        }
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    }
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::filesystem::path ca_file_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
};

}  // namespace qv::embedding::testing
