#pragma once
// The response side of the model download's HTTP/1.1 client, over any byte
// stream: the response head read within its byte budget, and the body
// (chunked, length-delimited or up to the end of the stream) written, hashed
// and counted block by block into the partial file. Kept apart from the
// sockets and TLS so that the parsing can be fed bytes directly.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "artifact_loader/sha256.h"
#include "types/error.h"

namespace qv::embedding {

inline constexpr std::size_t kModelHeadBudget = 65536;
inline constexpr std::size_t kModelReaderBuffer = 8192;
inline constexpr std::size_t kModelBodyBlock = 1 << 20;

// Reads up to `out.size()` bytes; 0 is the end of the stream. A failure
// returns the operating-system error number (EIO when there is none).
using ModelByteSource = std::function<std::expected<std::size_t, int>(std::span<std::uint8_t> out)>;

// The 8192-byte buffered reader over the stream.
class ModelReader {
 public:
  explicit ModelReader(ModelByteSource source) : source_(std::move(source)), buffer_(kModelReaderBuffer) {}

  // One line without its line end, counted into `counter` (saturating)
  // against the head budget.
  types::Result<std::string> read_header_line(std::uint64_t& counter);
  // Up to `out.size()` bytes, from the buffer first; 0 at the end.
  std::expected<std::size_t, int> read(std::span<std::uint8_t> out);

 private:
  std::expected<bool, int> fill();

  ModelByteSource source_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

struct HttpsResponse {
  std::uint16_t status = 0;
  std::map<std::string, std::string> headers;  // names in lower case

  std::optional<std::string> header(const std::string& lower_name) const;
  // None without a content-length header.
  types::Result<std::optional<std::uint64_t>> content_length() const;
};

types::Result<HttpsResponse> read_response_head(ModelReader& reader);

// Writes every block to `fd` (writes retried when interrupted), then feeds it
// to `hash` and adds it to `progress`. Returns the number of body bytes.
types::Result<std::uint64_t> copy_body(const HttpsResponse& response, ModelReader& reader, int fd,
                                       artifact_loader::Sha256& hash, std::uint64_t bound,
                                       std::atomic<std::uint64_t>& progress);

// An unsigned decimal with an optional leading "+", nothing else.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);

}  // namespace qv::embedding
