#include "query/error.h"

#include <fmt/format.h>

namespace qv::query {

std::string ClientError::display() const {
  switch (kind_) {
    case Kind::InvalidConfiguration: return fmt::format("invalid client configuration: {}", text_);
    case Kind::Http: return fmt::format("HTTP query failed: {}", text_);
    case Kind::Bolt: return fmt::format("Bolt query failed: {}", text_);
    case Kind::Decode: return fmt::format("query event decoding failed: {}", text_);
    case Kind::Io: return fmt::format("query stream I/O failed: {}", text_);
    case Kind::Database: return fmt::format("database query failed with {}: {}", code_, text_);
    case Kind::UnsupportedBoltValue: return fmt::format("unsupported Bolt value: {}", text_);
    case Kind::Malformed: return fmt::format("query result is malformed: {}", text_);
  }
  return text_;
}

}  // namespace qv::query
