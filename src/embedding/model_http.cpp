#include "embedding/model_http.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "embedding/pinned_contract.h"
#include "types/document.h"

namespace qv::embedding {

using types::Error;
using types::Result;

namespace {

Error unavailable(std::string message) { return embedding_unavailable(std::move(message)); }

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return low(x) == low(y);
         });
}

std::optional<std::uint64_t> parse_u64_hex(std::string_view text) {
  if (text.starts_with("+")) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    if (v > (UINT64_MAX >> 4)) return std::nullopt;
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}

// One block into the partial file, then into the digest and the counter.
Result<void> put_block(int fd, std::span<const std::uint8_t> block, artifact_loader::Sha256& hash,
                       std::atomic<std::uint64_t>& progress) {
  std::size_t put = 0;
  while (put < block.size()) {
    const ssize_t w = ::write(fd, block.data() + put, block.size() - put);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return std::unexpected(embedding_io("writing the partial model", w < 0 ? errno : EIO));
    put += static_cast<std::size_t>(w);
  }
  hash.update(block);
  progress.fetch_add(block.size(), std::memory_order_relaxed);
  return {};
}

Result<std::uint64_t> copy_exact(ModelReader& reader, int fd, artifact_loader::Sha256& hash, std::uint64_t n,
                                 std::atomic<std::uint64_t>& progress, std::vector<std::uint8_t>& block) {
  std::uint64_t copied = 0;
  while (copied < n) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n - copied, kModelBodyBlock));
    if (block.size() < want) block.resize(want);
    const auto got = reader.read(std::span(block.data(), want));
    if (!got) return std::unexpected(embedding_io("reading the model body", got.error()));
    if (*got == 0) return std::unexpected(unavailable("model response body ended early"));
    QV_CHECK(put_block(fd, std::span(block.data(), *got), hash, progress));
    if (copied + *got < copied) return std::unexpected(unavailable("model transfer length overflowed"));
    copied += *got;
  }
  return n;
}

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

std::expected<bool, int> ModelReader::fill() {
  if (begin_ > 0 && begin_ == end_) begin_ = end_ = 0;
  for (;;) {
    const auto got = source_(std::span(buffer_.data() + end_, buffer_.size() - end_));
    if (!got) {
      if (got.error() == EINTR) continue;
      return std::unexpected(got.error());
    }
    end_ += *got;
    return *got > 0;
  }
}

std::expected<std::size_t, int> ModelReader::read(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  if (begin_ == end_) {
    // A large read bypasses the buffer.
    if (out.size() >= buffer_.size()) {
      for (;;) {
        const auto got = source_(out);
        if (!got && got.error() == EINTR) continue;
        return got;
      }
    }
    begin_ = end_ = 0;
    const auto more = fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) return 0;
  }
  const std::size_t n = std::min(out.size(), end_ - begin_);
  std::memcpy(out.data(), buffer_.data() + begin_, n);
  begin_ += n;
  return n;
}

Result<std::string> ModelReader::read_header_line(std::uint64_t& counter) {
  std::string line;
  for (;;) {
    if (begin_ == end_) {
      begin_ = end_ = 0;
      const auto more = fill();
      if (!more) return std::unexpected(embedding_io("reading model response headers", more.error()));
      if (!*more) return std::unexpected(unavailable("model response headers are truncated or oversized"));
    }
    const std::uint8_t* start = buffer_.data() + begin_;
    const std::size_t avail = end_ - begin_;
    const auto* lf = static_cast<const std::uint8_t*>(std::memchr(start, '\n', avail));
    const std::size_t take = lf ? static_cast<std::size_t>(lf - start) + 1 : avail;
    counter = counter + take < counter ? UINT64_MAX : counter + take;
    if (counter > kModelHeadBudget)
      return std::unexpected(unavailable("model response headers are truncated or oversized"));
    line.append(reinterpret_cast<const char*>(start), take);
    begin_ += take;
    if (lf) break;
  }
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!types::document::is_valid_utf8(line))
    return std::unexpected(unavailable("model response headers are not valid ASCII/UTF-8"));
  return line;
}

std::optional<std::string> HttpsResponse::header(const std::string& lower_name) const {
  const auto it = headers.find(lower_name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

Result<std::optional<std::uint64_t>> HttpsResponse::content_length() const {
  const auto value = header("content-length");
  if (!value) return std::optional<std::uint64_t>();
  const auto n = parse_u64_decimal(*value);
  if (!n) return std::unexpected(unavailable("model response has an invalid Content-Length"));
  return std::optional<std::uint64_t>(*n);
}

Result<HttpsResponse> read_response_head(ModelReader& reader) {
  std::uint64_t counter = 0;
  HttpsResponse response;
  const std::string status_line = QV_TRY(reader.read_header_line(counter));
  std::vector<std::string_view> fields;
  {
    std::string_view rest = status_line;
    while (!rest.empty()) {
      while (!rest.empty() && ascii_space(rest.front())) rest.remove_prefix(1);
      if (rest.empty()) break;
      std::size_t n = 0;
      while (n < rest.size() && !ascii_space(rest[n])) ++n;
      fields.push_back(rest.substr(0, n));
      rest.remove_prefix(n);
      if (fields.size() == 2) break;  // the reason phrase is ignored
    }
  }
  const auto code = fields.size() >= 2 ? parse_u64_decimal(fields[1]) : std::nullopt;
  if (!code || *code > 65535) return std::unexpected(unavailable("model server returned an invalid HTTP status line"));
  if (fields[0] != "HTTP/1.0" && fields[0] != "HTTP/1.1")
    return std::unexpected(unavailable("model server returned an unsupported HTTP version"));
  response.status = static_cast<std::uint16_t>(*code);
  for (;;) {
    const std::string line = QV_TRY(reader.read_header_line(counter));
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t')
      return std::unexpected(unavailable("folded HTTP headers are not accepted"));
    const auto colon = line.find(':');
    if (colon == std::string::npos) return std::unexpected(unavailable("model response contains a malformed header"));
    std::string name = line.substr(0, colon);
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        }))
      return std::unexpected(unavailable("model response header name is invalid"));
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::string value(trim(std::string_view(line).substr(colon + 1)));
    auto [it, inserted] = response.headers.try_emplace(name, value);
    if (!inserted) {
      if ((name == "content-length" || name == "content-range") && it->second != value)
        return std::unexpected(unavailable("model response contains conflicting length headers"));
      it->second = std::move(value);
    }
  }
  return response;
}

Result<std::uint64_t> copy_body(const HttpsResponse& response, ModelReader& reader, int fd,
                                artifact_loader::Sha256& hash, std::uint64_t bound,
                                std::atomic<std::uint64_t>& progress) {
  std::vector<std::uint8_t> block;
  const auto te = response.header("transfer-encoding");
  if (te && iequals(*te, "chunked")) {
    std::uint64_t total = 0;
    std::uint64_t counter = 0;
    for (;;) {
      const std::string line = QV_TRY(reader.read_header_line(counter));
      std::string_view size_text = std::string_view(line).substr(0, line.find(';'));
      const auto size = parse_u64_hex(trim(size_text));
      if (!size) return std::unexpected(unavailable("model response has an invalid chunk size"));
      if (*size == 0) {
        // Trailers share the last size line's budget and are ignored.
        for (;;) {
          const std::string trailer = QV_TRY(reader.read_header_line(counter));
          if (trailer.empty()) return total;
        }
      }
      if (total + *size < total || total + *size > bound)
        return std::unexpected(unavailable("chunked model body exceeds its pinned size"));
      total += QV_TRY(copy_exact(reader, fd, hash, *size, progress, block));
      std::uint8_t crlf[2];
      std::size_t have = 0;
      while (have < 2) {
        const auto got = reader.read(std::span(crlf + have, 2 - have));
        if (!got) return std::unexpected(embedding_io("reading model chunk terminator", got.error()));
        if (*got == 0)
          return std::unexpected(unavailable("reading model chunk terminator failed: the stream ended early"));
        have += *got;
      }
      if (crlf[0] != '\r' || crlf[1] != '\n')
        return std::unexpected(unavailable("model response has an invalid chunk terminator"));
      counter = 0;
    }
  }
  if (const auto n = QV_TRY(response.content_length())) {
    if (*n > bound) return std::unexpected(unavailable("model body exceeds its pinned bound"));
    return copy_exact(reader, fd, hash, *n, progress, block);
  }
  std::uint64_t total = 0;
  block.resize(kModelBodyBlock);
  for (;;) {
    const auto got = reader.read(std::span(block.data(), block.size()));
    if (!got) return std::unexpected(embedding_io("reading the model body", got.error()));
    if (*got == 0) return total;
    if (total + *got < total || total + *got > bound)
      return std::unexpected(unavailable("model response exceeds its pinned size"));
    QV_CHECK(put_block(fd, std::span(block.data(), *got), hash, progress));
    total += *got;
  }
}

}  // namespace qv::embedding
