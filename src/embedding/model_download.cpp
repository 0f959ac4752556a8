#include "embedding/model_download.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include <algorithm>

namespace qv::embedding {

using types::Error;
using types::Result;

namespace {

constexpr std::size_t kHeadBudget = 65536;
constexpr int kMaxRedirects = 8;
constexpr long kTimeoutSeconds = 60;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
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
    return std::unexpected(embedding_unavailable("model acquisition permits HTTPS URLs without embedded credentials only"));
  if (!url.get(CURLUPART_HOST)) return std::unexpected(embedding_unavailable("model URL has no host"));
  return {};
}

struct Transfer {
  // Fixed for the call.
  const PinnedArtifact* artifact;
  int fd;
  artifact_loader::Sha256* hash;
  std::atomic<std::uint64_t>* progress;
  std::uint64_t offset;
  // Per response.
  std::size_t head_bytes = 0;
  bool status_seen = false;
  bool head_done = false;
  long status = 0;
  std::map<std::string, std::string> headers;
  bool redirect = false;
  bool final_checked = false;
  std::uint64_t remaining = 0;
  std::uint64_t copied = 0;
  std::optional<Error> error;

  void reset_response() {
    head_bytes = 0;
    status_seen = head_done = redirect = final_checked = false;
    status = 0;
    headers.clear();
    copied = 0;
  }
  std::optional<std::string> header(const std::string& name) const {
    const auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
  bool fail(Error e) {
    if (!error) error = std::move(e);
    return false;
  }
  // The status and headers of a final response decide what the body is.
  bool on_head_complete();
};

bool Transfer::on_head_complete() {
  head_done = true;
  if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
    redirect = true;
    return true;
  }
  const std::uint64_t size = artifact->size;
  if (offset > 0 && status == 200) {
    // The server ignored the range: start the file over.
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
      return fail(embedding_io("restarting a non-range model response", errno));
    offset = 0;
    *hash = artifact_loader::Sha256();
    progress->store(0, std::memory_order_relaxed);
  } else if (status == 206) {
    if (auto r = validate_content_range(header("content-range"), offset, size); !r) return fail(r.error());
  } else if (status == 200 && offset == 0) {
  } else if (status == 416 && offset == size) {
    remaining = 0;
    final_checked = true;
    return true;
  } else {
    return fail(embedding_unavailable(fmt::format("model server returned HTTP status {}", status)));
  }
  if (const auto enc = header("content-encoding"); enc && lower(*enc) != "identity")
    return fail(embedding_unavailable("model server applied an unsupported content encoding"));
  if (size < offset) return fail(embedding_unavailable("model resume offset exceeds the pinned size"));
  remaining = size - offset;
  if (const auto cl = header("content-length")) {
    const auto n = parse_u64_decimal(*cl);
    if (!n) return fail(embedding_unavailable("model response has an invalid Content-Length"));
    if (*n > remaining) return fail(embedding_unavailable("model response exceeds the pinned remaining size"));
  }
  final_checked = true;
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) t.reset_response();  // a new response begins (after an interim one)
  t.head_bytes += len;
  if (t.head_bytes > kHeadBudget) {
    t.fail(embedding_unavailable("model response headers are truncated or oversized"));
    return 0;
  }
  if (!line.ends_with("\n")) {
    t.fail(embedding_unavailable("model response headers are truncated or oversized"));
    return 0;
  }
  line.remove_suffix(1);
  if (line.ends_with("\r")) line.remove_suffix(1);
  for (unsigned char c : line)
    if (c >= 0x80) {
      t.fail(embedding_unavailable("model response headers are not valid ASCII/UTF-8"));
      return 0;
    }
  if (!t.status_seen) {
    t.status_seen = true;
    const auto sp = line.find(' ');
    const std::string_view version = line.substr(0, sp);
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : trim(line.substr(sp + 1));
    const std::string_view code = rest.substr(0, rest.find(' '));
    const auto parsed = parse_u64_decimal(code);
    if (!parsed || *parsed > 65535) {
      t.fail(embedding_unavailable("model server returned an invalid HTTP status line"));
      return 0;
    }
    if (version != "HTTP/1.0" && version != "HTTP/1.1" && version != "HTTP/2" && version != "HTTP/2.0") {
      t.fail(embedding_unavailable("model server returned an unsupported HTTP version"));
      return 0;
    }
    t.status = static_cast<long>(*parsed);
    return len;
  }
  if (line.empty()) {
    if (t.status >= 100 && t.status < 200) {  // interim response: the real one follows
      t.reset_response();
      return len;
    }
    return t.on_head_complete() ? len : 0;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    t.fail(embedding_unavailable("folded HTTP headers are not accepted"));
    return 0;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) {
    t.fail(embedding_unavailable("model response contains a malformed header"));
    return 0;
  }
  const std::string_view name = line.substr(0, colon);
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      })) {
    t.fail(embedding_unavailable("model response header name is invalid"));
    return 0;
  }
  const std::string key = lower(name);
  const std::string value(trim(line.substr(colon + 1)));
  const auto it = t.headers.find(key);
  if (it != t.headers.end() && (key == "content-length" || key == "content-range") && it->second != value) {
    t.fail(embedding_unavailable("model response contains conflicting length headers"));
    return 0;
  }
  t.headers[key] = value;
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (t.redirect || !t.final_checked) return len;  // a redirect's body is dropped
  if (t.copied + len < t.copied || t.copied + len > t.remaining) {
    t.fail(embedding_unavailable("model response exceeds its pinned size"));
    return 0;
  }
  std::size_t put = 0;
  while (put < len) {
    const ssize_t w = ::write(t.fd, data + put, len - put);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      t.fail(embedding_io("writing the partial model", w < 0 ? errno : EIO));
      return 0;
    }
    put += static_cast<std::size_t>(w);
  }
  t.hash->update(std::span(reinterpret_cast<const std::uint8_t*>(data), len));
  t.copied += len;
  t.progress->fetch_add(len, std::memory_order_relaxed);
  return len;
}

void curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyHandle {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~EasyHandle() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  }
};

}  // namespace

std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) {
  if (text.starts_with("+")) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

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
  curl_global();
  UrlHandle url;
  if (const auto rc = curl_url_set(url.u, CURLUPART_URL, artifact.url.c_str(), 0); rc != CURLUE_OK)
    return std::unexpected(embedding_unavailable(std::string("pinned model URL is invalid: ") + curl_url_strerror(rc)));
  Transfer t;
  t.artifact = &artifact;
  t.fd = fd;
  t.hash = &hash;
  t.progress = &progress;
  t.offset = offset;
  for (int r = 0;; ++r) {
    QV_CHECK(require_https(url));
    const auto current = url.get(CURLUPART_URL);
    if (!current) return std::unexpected(embedding_unavailable("pinned model URL is invalid: unusable URL"));
    EasyHandle easy;
    if (!easy.h) return std::unexpected(embedding_unavailable("creating model TLS session failed: no transfer handle"));
    t.reset_response();
    easy.headers = curl_slist_append(easy.headers, "User-Agent: Quorvanta/0.1");
    easy.headers = curl_slist_append(easy.headers, "Accept: application/octet-stream");
    easy.headers = curl_slist_append(easy.headers, "Accept-Encoding: identity");
    easy.headers = curl_slist_append(easy.headers, fmt::format("Range: bytes={}-", t.offset).c_str());
    easy.headers = curl_slist_append(easy.headers, "Connection: close");
    CURL* h = easy.h;
    curl_easy_setopt(h, CURLOPT_URL, current->c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.trust_anchors.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.trust_anchors.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kTimeoutSeconds);
    // No byte for 60 s ends the transfer, as a socket time-out would.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    const CURLcode rc = curl_easy_perform(h);
    if (t.error) return std::unexpected(*t.error);
    if (rc != CURLE_OK) {
      switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
          return std::unexpected(embedding_unavailable(fmt::format("resolving the model host failed: {}", curl_easy_strerror(rc))));
        case CURLE_COULDNT_CONNECT:
          return std::unexpected(embedding_unavailable("the model host is unavailable"));
        case CURLE_PARTIAL_FILE:
          return std::unexpected(embedding_unavailable("model response body ended early"));
        default:
          break;
      }
      if (!t.head_done)
        return std::unexpected(
            embedding_unavailable(fmt::format("sending the model HTTPS request failed: {}", curl_easy_strerror(rc))));
      if (rc == CURLE_BAD_CONTENT_ENCODING || rc == CURLE_RECV_ERROR || rc == CURLE_OPERATION_TIMEDOUT ||
          rc == CURLE_GOT_NOTHING)
        return std::unexpected(
            embedding_unavailable(fmt::format("reading the model body failed: {}", curl_easy_strerror(rc))));
      return std::unexpected(embedding_unavailable(fmt::format("reading the model body failed: {}", curl_easy_strerror(rc))));
    }
    if (!t.head_done) return std::unexpected(embedding_unavailable("model response headers are truncated or oversized"));
    if (!t.redirect) break;
    const auto location = t.header("location");
    if (!location) return std::unexpected(embedding_unavailable("model redirect has no Location header"));
    if (const auto urc = curl_url_set(url.u, CURLUPART_URL, location->c_str(), CURLU_NON_SUPPORT_SCHEME);
        urc != CURLUE_OK)
      return std::unexpected(embedding_unavailable(std::string("model redirect URL is invalid: ") + curl_url_strerror(urc)));
    QV_CHECK(require_https(url));
    if (r == kMaxRedirects) return std::unexpected(embedding_unavailable("too many model redirects"));
  }
  if (t.copied != t.remaining)
    return std::unexpected(embedding_unavailable(
        fmt::format("model transfer ended after {} bytes with {} required", t.copied, t.remaining)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(embedding_io("checking partial model after transfer", errno));
  if (static_cast<std::uint64_t>(st.st_size) != artifact.size)
    return std::unexpected(embedding_unavailable("partial model length changed unexpectedly: " + partial_path.string()));
  return {};
}

}  // namespace qv::embedding
