#include "client/http_client.h"

#include <mutex>
#include <optional>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "client/endpoint.h"
#include "client/tls_pem.h"
#include "types/mutex.h"

namespace qv::client {

using query::ClientError;
using query::ClientResult;
using query::EventFold;
using query::Query;
using query::QueryLimits;
using query::QueryResult;

// ---- event lines ----

ClientResult<void> EventLineReader::take_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return {};
  auto event = server::QueryStreamEvent::deserialize(line);
  if (!event) return fail(ClientError::decode(event.error().display()));
  if (sink_) return sink_(std::move(*event));
  events_.push_back(std::move(*event));
  return {};
}

ClientResult<void> EventLineReader::feed(std::string_view chunk) {
  auto too_long = [] { return fail(ClientError::malformed("one query event exceeds 64 MiB")); };
  while (!chunk.empty()) {
    const std::size_t newline = chunk.find('\n');
    if (newline == std::string_view::npos) {
      if (chunk.size() > max_line_bytes_ - line_.size()) return too_long();
      line_.append(chunk);
      return {};
    }
    // The line feed counts towards the bound.
    if (newline + 1 > max_line_bytes_ - line_.size()) return too_long();
    ClientResult<void> taken;
    if (line_.empty()) {
      taken = take_line(chunk.substr(0, newline));
    } else {
      line_.append(chunk.substr(0, newline));
      taken = take_line(line_);
      line_.clear();
    }
    if (!taken) return taken;
    chunk.remove_prefix(newline + 1);
  }
  return {};
}

ClientResult<std::vector<server::QueryStreamEvent>> EventLineReader::finish() && {
  if (!line_.empty()) {
    if (auto taken = take_line(line_); !taken) return fail(std::move(taken).error());
    line_.clear();
  }
  return std::move(events_);
}

std::string http_request_body(const server::QueryRequest& request) {
  // The wire writer puts every limit; the endpoint reads a left-out limit as
  // none, so only the limits that are set travel. The limits object is the
  // last member, so its opening is the last occurrence of this text.
  std::string body = request.to_json();
  const std::size_t at = body.rfind(R"(,"limits":{)");
  body.resize(at);
  body += R"(,"limits":{)";
  bool first = true;
  auto put = [&](std::string_view name, std::uint64_t value) {
    if (value == server::kNoLimit) return;
    body += fmt::format(R"({}"{}":{})", first ? "" : ",", name, value);
    first = false;
  };
  put("rows", request.limits.rows);
  put("bytes", request.limits.bytes);
  put("nodes", request.limits.nodes);
  put("edges", request.limits.edges);
  body += "}}";
  return body;
}

// ---- the client ----

namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

// Folds an answer's events as they arrive, under the caller's limits counted
// as the server counts them (every event before the summary), so that an
// answer past them stops the exchange at once. A failed fold (an error
// event, a malformed batch) is kept until the body ends, because a failure
// to read or decode the rest of the body is reported before it.
class AnswerFold {
 public:
  explicit AnswerFold(const QueryLimits& limits) : budget_(limits) {}

  ClientResult<void> add(server::QueryStreamEvent event) {
    if (failure_) return {};
    if (!event.get_if<server::ErrorEvent>() && !event.get_if<server::SummaryEvent>()) {
      if (auto within = budget_.observe(event); !within) {
        const types::Error& e = within.error();
        return fail(ClientError::database(std::string(types::wire_name(e.code())), e.message(), e.retryable(),
                                          e.retry_after_ms()));
      }
    }
    if (auto folded = fold_.add(std::move(event)); !folded) {
      failure_ = std::move(folded).error();
      fold_ = EventFold();  // nothing of it is returned
    }
    return {};
  }

  ClientResult<QueryResult> finish() && {
    if (failure_) return fail(std::move(*failure_));
    return std::move(fold_).take();
  }

 private:
  server::QueryResultBudget budget_;
  EventFold fold_;
  std::optional<ClientError> failure_;
};

// What one transfer collects; the callbacks see it through their pointer.
struct Transfer {
  explicit Transfer(const QueryLimits& limits)
      : fold(limits), reader([this](server::QueryStreamEvent e) { return fold.add(std::move(e)); }) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* handle = nullptr;
  const std::string* shown_endpoint = nullptr;
  AnswerFold fold;
  EventLineReader reader;
  std::optional<ClientError> failure;
  bool status_checked = false;
  // The final response's head ended: failures from here on are in reading
  // the body.
  bool head_complete = false;
};

bool is_success_status(long status) { return status >= 200 && status < 300; }

std::string status_error(long status, const std::string& url) {
  return fmt::format("HTTP status {} for url ({})", status, url);
}

}  // namespace

struct ApiClient::Shared {
  std::string endpoint;
  std::string shown_endpoint;  // without user information, for messages
  bool mtls = false;
  std::chrono::milliseconds timeout{};
  // Mutual TLS: the trust anchors and the identity every connection gets.
  std::vector<X509Ptr> anchors;
  std::vector<X509Ptr> identity_chain;
  EvpPkeyPtr identity_key;

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  types::Mutex mutex;
  std::vector<CurlPtr> idle QV_GUARDED_BY(mutex);  // handles keep their connections between queries

  ClientResult<CurlPtr> make_handle();
  CurlPtr take_handle();
  void give_back(CurlPtr handle);
};

namespace {

// Sets up every TLS connection's context: the given CA as the only trust
// store (whatever the library loaded by default is replaced), TLS 1.3 only,
// and the client identity.
CURLcode configure_ssl_context(CURL*, void* ssl_ctx, void* user) {
  auto* shared = static_cast<ApiClient::Shared*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return CURLE_SSL_CERTPROBLEM;
  for (const X509Ptr& anchor : shared->anchors) {
    if (X509_STORE_add_cert(store, anchor.get()) != 1) {
      X509_STORE_free(store);
      return CURLE_SSL_CACERT_BADFILE;
    }
  }
  SSL_CTX_set_cert_store(ctx, store);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1) return CURLE_SSL_CIPHER;
  if (SSL_CTX_use_certificate(ctx, shared->identity_chain.front().get()) != 1) return CURLE_SSL_CERTPROBLEM;
  for (std::size_t i = 1; i < shared->identity_chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, shared->identity_chain[i].get()) != 1) return CURLE_SSL_CERTPROBLEM;
  }
  if (SSL_CTX_use_PrivateKey(ctx, shared->identity_key.get()) != 1) return CURLE_SSL_CERTPROBLEM;
  return CURLE_OK;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  const std::string_view line(data, bytes);
  if (line == "\r\n" || line == "\n") {
    // Interim (1xx) heads are followed by the real one.
    long status = 0;
    curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) transfer->head_complete = true;
  }
  return bytes;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) try {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (!transfer->status_checked) {
    // An error status ends the exchange before its body is read.
    long status = 0;
    curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
    transfer->status_checked = true;
    if (!is_success_status(status)) {
      transfer->failure = ClientError::http(status_error(status, *transfer->shown_endpoint));
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (auto fed = transfer->reader.feed(std::string_view(data, bytes)); !fed) {
    transfer->failure = std::move(fed).error();
    return CURL_WRITEFUNC_ERROR;
  }
  return bytes;
} catch (const std::bad_alloc&) {
  // Nothing may unwind through the HTTP library.
  static_cast<Transfer*>(user)->failure = ClientError::io("out of memory");
  return CURL_WRITEFUNC_ERROR;
}

}  // namespace

ClientResult<CurlPtr> ApiClient::Shared::make_handle() {
  CurlPtr handle(curl_easy_init());
  if (!handle) return fail(ClientError::http("cannot create an HTTP handle"));
  CURL* h = handle.get();
  bool ok = true;
  auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(h, option, value) == CURLE_OK; };
  set(CURLOPT_URL, endpoint.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  if (mtls) {
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SSL_CTX_FUNCTION, &configure_ssl_context);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(this));
  } else {
    // A local query must never be carried off the host: no redirect, no
    // proxy (an empty proxy and "*" override the environment's).
    set(CURLOPT_PROTOCOLS_STR, "http");
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
  }
  if (!ok) return fail(ClientError::http("cannot configure the HTTP handle"));
  return handle;
}

CurlPtr ApiClient::Shared::take_handle() {
  types::LockGuard lock(mutex);
  if (idle.empty()) return nullptr;
  CurlPtr handle = std::move(idle.back());
  idle.pop_back();
  return handle;
}

void ApiClient::Shared::give_back(CurlPtr handle) {
  types::LockGuard lock(mutex);
  idle.push_back(std::move(handle));
}

namespace {

ClientResult<std::shared_ptr<ApiClient::Shared>> make_shared_state(Url url, bool mtls,
                                                                   std::chrono::milliseconds timeout) {
  init_curl_once();
  auto shared = std::make_shared<ApiClient::Shared>();
  url.path = "/api/query";
  url.query.reset();
  url.fragment.reset();
  shared->endpoint = url.serialize();
  // A password in the URL is sent, never shown.
  url.username.clear();
  url.password.clear();
  shared->shown_endpoint = url.serialize();
  shared->mtls = mtls;
  shared->timeout = timeout;
  curl_slist* list = curl_slist_append(nullptr, "Accept: application/x-ndjson");
  if (list != nullptr) list = curl_slist_append(list, "Content-Type: application/json");
  // No "Expect: 100-continue" round trip before large bodies.
  if (list != nullptr) list = curl_slist_append(list, "Expect:");
  if (list == nullptr) return fail(ClientError::http("cannot build the request headers"));
  shared->headers.reset(list);
  return shared;
}

}  // namespace

ClientResult<ApiClient> ApiClient::new_(std::string_view base_url, std::chrono::milliseconds timeout) {
  auto url = parse_local_endpoint(base_url, "http");
  if (!url) return fail(std::move(url).error());
  auto shared = make_shared_state(std::move(*url), false, timeout);
  if (!shared) return fail(std::move(shared).error());
  // Build one handle now so that a configuration failure shows here.
  auto handle = (*shared)->make_handle();
  if (!handle) return fail(std::move(handle).error());
  (*shared)->give_back(std::move(*handle));
  return ApiClient(std::move(*shared));
}

ClientResult<ApiClient> ApiClient::with_mtls(std::string_view base_url, const TlsFiles& files,
                                             std::chrono::milliseconds timeout) {
  auto url = parse_url(base_url);
  if (!url) return fail(ClientError::invalid_configuration(std::move(url).error()));
  if (url->scheme != "https") return fail(ClientError::invalid_configuration("mutual-TLS API URLs must use https"));
  auto shared = make_shared_state(std::move(*url), true, timeout);
  if (!shared) return fail(std::move(shared).error());
  ApiClient::Shared& state = **shared;

  // The identity: the certificate file followed directly by the key file,
  // read as one PEM text.
  auto certificate = read_tls_file(files.certificate);
  if (!certificate) return fail(std::move(certificate).error());
  auto key = read_tls_file(files.private_key);
  if (!key) return fail(std::move(key).error());
  std::string identity = std::move(*certificate);
  identity += *key;
  auto identity_blocks = read_pem_blocks(identity);
  if (!identity_blocks)
    return fail(ClientError::http(fmt::format("invalid client identity: {}", identity_blocks.error().text())));
  for (const PemBlock& block : *identity_blocks) {
    if (is_certificate_block(block)) {
      auto cert = decode_certificate(block);
      if (!cert) return fail(ClientError::http(fmt::format("invalid client identity: {}", cert.error().text())));
      state.identity_chain.push_back(std::move(*cert));
    } else if (is_private_key_block(block) && !state.identity_key) {
      auto k = decode_private_key(block);
      if (!k) return fail(ClientError::http(fmt::format("invalid client identity: {}", k.error().text())));
      state.identity_key = std::move(*k);
    }
  }
  if (state.identity_chain.empty()) return fail(ClientError::http("invalid client identity: no certificate found"));
  if (!state.identity_key) return fail(ClientError::http("invalid client identity: no private key found"));
  if (X509_check_private_key(state.identity_chain.front().get(), state.identity_key.get()) != 1) {
    return fail(ClientError::http(fmt::format(
        "invalid client identity: the private key does not match the certificate: {}", openssl_error_text())));
  }

  // Trust anchors: the bundle's certificates and nothing else.
  auto bundle = read_tls_file(files.certificate_authority);
  if (!bundle) return fail(std::move(bundle).error());
  auto bundle_blocks = read_pem_blocks(*bundle);
  if (!bundle_blocks)
    return fail(ClientError::http(fmt::format("invalid CA bundle: {}", bundle_blocks.error().text())));
  for (const PemBlock& block : *bundle_blocks) {
    if (!is_certificate_block(block)) continue;
    auto cert = decode_certificate(block);
    if (!cert) return fail(ClientError::http(fmt::format("invalid CA bundle: {}", cert.error().text())));
    state.anchors.push_back(std::move(*cert));
  }

  auto handle = state.make_handle();
  if (!handle) return fail(std::move(handle).error());
  state.give_back(std::move(*handle));
  return ApiClient(std::move(*shared));
}

const std::string& ApiClient::endpoint() const noexcept { return shared_->endpoint; }

ClientResult<QueryResult> ApiClient::query(Query query) const {
  if (auto valid = query.validate(); !valid) return fail(std::move(valid).error());
  const QueryLimits limits = query.limits;
  const std::string body = http_request_body(std::move(query).into_protocol());

  CurlPtr handle = shared_->take_handle();
  if (!handle) {
    auto made = shared_->make_handle();
    if (!made) return fail(std::move(made).error());
    handle = std::move(*made);
  }
  Transfer transfer(limits);
  transfer.handle = handle.get();
  transfer.shown_endpoint = &shared_->shown_endpoint;
  char error_text[CURL_ERROR_SIZE] = {0};
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  curl_easy_setopt(h, CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  const CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  shared_->give_back(std::move(handle));

  if (transfer.failure) return fail(std::move(*transfer.failure));
  if (code != CURLE_OK) {
    const std::string detail = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code));
    // Once the head of a success has arrived the failure is in reading the
    // body (cut short, stalled past the time-out); until then, a success
    // status line included, it is the exchange.
    if (transfer.head_complete && is_success_status(status)) return fail(ClientError::io(detail));
    return fail(ClientError::http(detail));
  }
  // A response without a body, or one that is not a success (a redirect is
  // never followed), is never read as an empty result.
  if (!is_success_status(status)) return fail(ClientError::http(status_error(status, shared_->shown_endpoint)));
  // The library takes a head cut off by the close for a whole one.
  if (!transfer.head_complete) return fail(ClientError::http("the response head ended before its blank line"));
  if (auto ended = std::move(transfer.reader).finish(); !ended) return fail(std::move(ended).error());
  return std::move(transfer.fold).finish();
}

}  // namespace qv::client
