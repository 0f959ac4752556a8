#include "embedding/model_download.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace qv::embedding {

using types::Error;
using types::Result;

namespace {

constexpr int kMaxRedirects = 8;
constexpr int kTimeoutSeconds = 60;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct UrlHandle {
  CURLU* u = curl_url();
  ~UrlHandle() { curl_url_cleanup(u); }
  std::optional<std::string> get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

Result<void> require_https(const UrlHandle& url) {
  const auto scheme = url.get(CURLUPART_SCHEME);
  const auto user = url.get(CURLUPART_USER);
  const auto password = url.get(CURLUPART_PASSWORD);
  if (!scheme || lower(*scheme) != "https" || (user && !user->empty()) || password)
    return std::unexpected(
        embedding_unavailable("model acquisition permits HTTPS URLs without embedded credentials only"));
  if (!url.get(CURLUPART_HOST)) return std::unexpected(embedding_unavailable("model URL has no host"));
  return {};
}

// One TCP connection and its TLS client session; closed on destruction.
class HttpsConnection {
 public:
  HttpsConnection() = default;
  HttpsConnection(const HttpsConnection&) = delete;
  HttpsConnection& operator=(const HttpsConnection&) = delete;
  ~HttpsConnection() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  Result<void> open(const UrlHandle& url, const DownloadOptions& options);
  Result<void> send(const std::string& request);
  std::expected<std::size_t, int> read(std::span<std::uint8_t> out);

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

std::string openssl_text() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Connects within 60 s; false when it did not.
bool connect_within(int fd, const sockaddr* addr, socklen_t len) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  int rc = ::connect(fd, addr, len);
  if (rc != 0 && errno != EINPROGRESS) return false;
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kTimeoutSeconds);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return false;
      break;
    }
    int err = 0;
    socklen_t elen = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0 || err != 0) return false;
  }
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

Result<void> HttpsConnection::open(const UrlHandle& url, const DownloadOptions& options) {
  const auto host = url.get(CURLUPART_HOST);
  if (!host || host->empty()) return std::unexpected(embedding_unavailable("model URL has no host"));
  const std::string port = url.get(CURLUPART_PORT).value_or("443");
  // An IPv6 literal comes bracketed from the parser.
  std::string name = *host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(name.c_str(), port.c_str(), &hints, &found); rc != 0) {
    const int err = rc == EAI_SYSTEM ? errno : 0;
    if (found) ::freeaddrinfo(found);
    if (err != 0) return std::unexpected(embedding_io("resolving the model host", err));
    return std::unexpected(
        embedding_unavailable(fmt::format("resolving the model host failed: {}", ::gai_strerror(rc))));
  }
  for (addrinfo* a = found; a && fd_ < 0; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (connect_within(fd, a->ai_addr, a->ai_addrlen)) {
      fd_ = fd;
    } else {
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  if (fd_ < 0) return std::unexpected(embedding_unavailable("the model host is unavailable"));
  const timeval tv{kTimeoutSeconds, 0};
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return std::unexpected(embedding_io("setting model transfer timeouts", errno));

  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) return std::unexpected(embedding_unavailable("creating model TLS session failed: " + openssl_text()));
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx_, TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  // Anchors that do not load leave the store empty, so that no server is
  // trusted and the handshake fails.
  if (options.trust_anchors.empty()) {
    SSL_CTX_set_default_verify_paths(ctx_);
  } else {
    SSL_CTX_load_verify_locations(ctx_, options.trust_anchors.c_str(), nullptr);
  }
  ERR_clear_error();
  in6_addr ip6{};
  in_addr ip4{};
  const bool is_ip = ::inet_pton(AF_INET, name.c_str(), &ip4) == 1 || ::inet_pton(AF_INET6, name.c_str(), &ip6) == 1;
  const bool dns_name = !name.empty() && name.size() <= 253 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  if (!is_ip && !dns_name)
    return std::unexpected(embedding_unavailable("model URL host is not a valid TLS server name"));
  ssl_ = SSL_new(ctx_);
  if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1)
    return std::unexpected(embedding_unavailable("creating model TLS session failed: " + openssl_text()));
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  const int named = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) : SSL_set1_host(ssl_, name.c_str());
  if (named != 1 || (!is_ip && SSL_set_tlsext_host_name(ssl_, name.c_str()) != 1))
    return std::unexpected(embedding_unavailable("creating model TLS session failed: " + openssl_text()));
  return {};
}

// The handshake runs here, before the request's first byte.
Result<void> HttpsConnection::send(const std::string& request) {
  auto failed = [&](int rc) {
    const int kind = SSL_get_error(ssl_, rc);
    const int err = errno;
    std::string text;
    if (kind == SSL_ERROR_SYSCALL && err != 0) {
      text = std::strerror(err);
    } else if (const long verify = SSL_get_verify_result(ssl_); verify != X509_V_OK) {
      text = X509_verify_cert_error_string(verify);
    } else {
      text = openssl_text();
    }
    return std::unexpected(embedding_unavailable("sending the model HTTPS request failed: " + text));
  };
  ERR_clear_error();
  if (const int rc = SSL_connect(ssl_); rc != 1) return failed(rc);
  std::size_t put = 0;
  while (put < request.size()) {
    std::size_t n = 0;
    const int rc = SSL_write_ex(ssl_, request.data() + put, request.size() - put, &n);
    if (rc != 1) return failed(rc);
    put += n;
  }
  return {};
}

std::expected<std::size_t, int> HttpsConnection::read(std::span<std::uint8_t> out) {
  std::size_t n = 0;
  ERR_clear_error();
  const int rc = SSL_read_ex(ssl_, out.data(), out.size(), &n);
  if (rc == 1) return n;
  const int kind = SSL_get_error(ssl_, rc);
  // A close without close_notify is the end of the stream, as servers that
  // answer "Connection: close" often do; the pinned size and digest decide.
  if (kind == SSL_ERROR_ZERO_RETURN) return 0;
  if (kind == SSL_ERROR_SYSCALL && errno == 0) return 0;
  if (kind == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ERR_clear_error();
    return 0;
  }
  if (kind == SSL_ERROR_SYSCALL) return std::unexpected(errno);
  if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) return std::unexpected(EAGAIN);
  return std::unexpected(EIO);
}

std::string request_head(const UrlHandle& url, std::uint64_t offset) {
  std::string target = url.get(CURLUPART_PATH).value_or("/");
  if (target.empty()) target = "/";
  if (const auto query = url.get(CURLUPART_QUERY)) target += "?" + *query;
  std::string host = url.get(CURLUPART_HOST).value_or("");
  if (const auto port = url.get(CURLUPART_PORT); port && *port != "443") host += ":" + *port;
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: Quorvanta/0.1\r\nAccept: application/octet-stream\r\n"
      "Accept-Encoding: identity\r\nRange: bytes={}-\r\nConnection: close\r\n\r\n",
      target, host, offset);
}

bool redirect_status(std::uint16_t s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

}  // namespace

Result<void> validate_content_range(const std::optional<std::string>& value, std::uint64_t expected_start,
                                    std::uint64_t size) {
  if (!value) return std::unexpected(embedding_unavailable("range response has no Content-Range"));
  std::string_view v = *value;
  if (!v.starts_with("bytes ")) return std::unexpected(embedding_unavailable("model Content-Range unit is invalid"));
  v.remove_prefix(6);
  const auto slash = v.find('/');
  const auto dash = slash == std::string_view::npos ? std::string_view::npos : v.substr(0, slash).find('-');
  if (slash == std::string_view::npos || dash == std::string_view::npos)
    return std::unexpected(embedding_unavailable("model Content-Range is invalid"));
  const auto start = parse_u64_decimal(v.substr(0, dash));
  if (!start) return std::unexpected(embedding_unavailable("model Content-Range start is invalid"));
  const auto end = parse_u64_decimal(v.substr(dash + 1, slash - dash - 1));
  if (!end) return std::unexpected(embedding_unavailable("model Content-Range end is invalid"));
  const auto total = parse_u64_decimal(v.substr(slash + 1));
  if (!total) return std::unexpected(embedding_unavailable("model Content-Range total is invalid"));
  if (*total != size || size == 0 || *end + 1 != size || *start != expected_start)
    return std::unexpected(embedding_unavailable("model Content-Range differs from the pinned object"));
  return {};
}

Result<void> download_from(const PinnedArtifact& artifact, std::uint64_t offset, int fd, artifact_loader::Sha256& hash,
                           const std::filesystem::path& partial_path, std::atomic<std::uint64_t>& progress,
                           const DownloadOptions& options) {
  UrlHandle url;
  if (const auto rc = curl_url_set(url.u, CURLUPART_URL, artifact.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK)
    return std::unexpected(embedding_unavailable(std::string("pinned model URL is invalid: ") + curl_url_strerror(rc)));
  std::unique_ptr<HttpsConnection> connection;
  std::unique_ptr<ModelReader> reader;
  HttpsResponse response;
  for (int r = 0;; ++r) {
    QV_CHECK(require_https(url));
    connection = std::make_unique<HttpsConnection>();
    QV_CHECK(connection->open(url, options));
    QV_CHECK(connection->send(request_head(url, offset)));
    HttpsConnection* c = connection.get();
    reader = std::make_unique<ModelReader>([c](std::span<std::uint8_t> out) { return c->read(out); });
    response = QV_TRY(read_response_head(*reader));
    if (!redirect_status(response.status)) break;
    const auto location = response.header("location");
    if (!location) return std::unexpected(embedding_unavailable("model redirect has no Location header"));
    if (const auto urc = curl_url_set(url.u, CURLUPART_URL, location->c_str(), CURLU_NON_SUPPORT_SCHEME);
        urc != CURLUE_OK)
      return std::unexpected(
          embedding_unavailable(std::string("model redirect URL is invalid: ") + curl_url_strerror(urc)));
    QV_CHECK(require_https(url));
    if (r == kMaxRedirects) return std::unexpected(embedding_unavailable("too many model redirects"));
  }
  QV_CHECK(require_https(url));
  const std::uint64_t size = artifact.size;
  if (offset > 0 && response.status == 200) {
    // The server ignored the range: start the file over.
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
      return std::unexpected(embedding_io("restarting a non-range model response", errno));
    offset = 0;
    hash = artifact_loader::Sha256();
    progress.store(0, std::memory_order_relaxed);
  } else if (response.status == 206) {
    QV_CHECK(validate_content_range(response.header("content-range"), offset, size));
  } else if (response.status == 200 && offset == 0) {
  } else if (response.status == 416 && offset == size) {
    return {};
  } else {
    return std::unexpected(embedding_unavailable(fmt::format("model server returned HTTP status {}", response.status)));
  }
  if (const auto enc = response.header("content-encoding"); enc && lower(*enc) != "identity")
    return std::unexpected(embedding_unavailable("model server applied an unsupported content encoding"));
  if (size < offset) return std::unexpected(embedding_unavailable("model resume offset exceeds the pinned size"));
  const std::uint64_t remaining = size - offset;
  if (const auto length = QV_TRY(response.content_length()); length && *length > remaining)
    return std::unexpected(embedding_unavailable("model response exceeds the pinned remaining size"));
  const std::uint64_t copied = QV_TRY(copy_body(response, *reader, fd, hash, remaining, progress));
  if (copied != remaining)
    return std::unexpected(
        embedding_unavailable(fmt::format("model transfer ended after {} bytes with {} required", copied, remaining)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(embedding_io("checking partial model after transfer", errno));
  if (static_cast<std::uint64_t>(st.st_size) != artifact.size)
    return std::unexpected(
        embedding_unavailable("partial model length changed unexpectedly: " + partial_path.string()));
  return {};
}

}  // namespace qv::embedding
