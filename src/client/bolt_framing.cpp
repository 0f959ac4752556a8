// Bolt message framing: chunks, reassembly and the message structure.
#include <algorithm>

#include <fmt/format.h>

#include "client/bolt_client.h"

namespace qv::client {

using query::ClientError;
using query::ClientResult;

using packstream::Structure;

// ---------------------------------------------------------------------------
// Framing

std::string frame_message(std::string_view body) {
  std::string out;
  out.reserve(body.size() + 2 * (body.size() / bolt::kMaxChunk + 2));
  while (!body.empty()) {
    const std::size_t n = std::min(body.size(), bolt::kMaxChunk);
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
    out.append(body.substr(0, n));
    body.remove_prefix(n);
  }
  out.append(2, '\0');
  return out;
}

void MessageAssembler::feed(std::string_view bytes) {
  // Keep the buffer from growing with bytes already consumed.
  if (pos_ > 0 && pos_ >= buffer_.size() / 2) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  buffer_.append(bytes);
}

ClientResult<std::optional<std::string>> MessageAssembler::next() {
  while (buffer_.size() - pos_ >= 2) {
    const std::size_t n =
        (static_cast<std::uint8_t>(buffer_[pos_]) << 8) | static_cast<std::uint8_t>(buffer_[pos_ + 1]);
    if (n == 0) {
      pos_ += 2;
      if (!in_message_) continue;  // keep-alive between messages
      in_message_ = false;
      std::string out = std::move(body_);
      body_.clear();
      return out;
    }
    if (n > max_message_bytes_ - body_.size()) return fail(ClientError::bolt("one Bolt message exceeds 64 MiB"));
    if (buffer_.size() - pos_ - 2 < n) return std::nullopt;
    body_.append(buffer_, pos_ + 2, n);
    pos_ += 2 + n;
    in_message_ = true;
  }
  return std::nullopt;
}

bool MessageAssembler::mid_message() const noexcept { return in_message_ || buffer_.size() > pos_; }

ClientResult<BoltMessage> decode_message(std::string_view body) {
  auto v = packstream::decode(body);
  if (!v) return fail(ClientError::bolt(fmt::format("malformed Bolt message: {}", v.error())));
  Structure* s = v->get_if<Structure>();
  if (!s) {
    return fail(ClientError::bolt(
        fmt::format("malformed Bolt message: a {} instead of a message structure", packstream::kind_name(v->kind()))));
  }
  return BoltMessage{s->tag, std::move(s->fields)};
}

}  // namespace qv::client
