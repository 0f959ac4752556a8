#pragma once
// The events of a query's answer: catalog, schema, batches of typed columns,
// summary, or error; one compact JSON object per event (one NDJSON line).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "server/protocol/typed_value.h"
#include "types/error.h"
#include "types/ids.h"

namespace qv::server {

inline constexpr std::string_view kQueryStreamMediaType = "application/x-ndjson";

struct CatalogEvent {
  std::optional<types::ProjectId> project_id;
  std::uint64_t schema_revision = 0;
  std::vector<std::string> labels;
  std::vector<std::string> relationship_types;
  std::vector<std::string> properties;
  std::vector<std::string> functions;
  std::vector<std::string> indexes;
  friend bool operator==(const CatalogEvent&, const CatalogEvent&) = default;
};

struct QueryColumn {
  std::string name;
  std::string value_type;
  bool nullable = true;
  friend bool operator==(const QueryColumn&, const QueryColumn&) = default;
};

struct BatchColumn {
  std::string name;
  std::string value_type;
  std::vector<TypedValue> values;  // one per row
  friend bool operator==(const BatchColumn&, const BatchColumn&) = default;
};

struct QueryStatistics {
  std::uint64_t elapsed_ms = 0;
  std::uint64_t elapsed_us = 0;
  std::uint64_t rows = 0;
  std::uint64_t nodes = 0;
  std::uint64_t edges = 0;
  std::uint64_t updates = 0;
  friend bool operator==(const QueryStatistics&, const QueryStatistics&) = default;
};

struct SchemaEvent {
  types::Uuid request_id;
  std::vector<QueryColumn> columns;
  friend bool operator==(const SchemaEvent&, const SchemaEvent&) = default;
};

struct BatchEvent {
  types::Uuid request_id;
  std::uint64_t sequence = 0;
  std::uint64_t row_count = 0;
  std::vector<BatchColumn> columns;
  friend bool operator==(const BatchEvent&, const BatchEvent&) = default;
};

struct SummaryEvent {
  types::Uuid request_id;
  types::Bookmark bookmark;
  QueryStatistics statistics;
  bool truncated = false;
  std::optional<std::string> truncation_reason;
  friend bool operator==(const SummaryEvent&, const SummaryEvent&) = default;
};

struct ErrorEvent {
  types::Uuid request_id;
  types::ErrorCode code = types::ErrorCode::Internal;
  std::string message;
  bool retryable = false;
  std::optional<std::uint64_t> retry_after_ms;
  friend bool operator==(const ErrorEvent&, const ErrorEvent&) = default;
};

// A reader failure: the message and where the parser stood.
struct EventReadError {
  std::string message;
  std::size_t line = 1;
  std::size_t column = 0;
  // message + " at line L column C"
  std::string display() const;
};

class QueryStreamEvent {
 public:
  // Kinds in tag order: index() is the kind's index.
  using Storage = std::variant<CatalogEvent, SchemaEvent, BatchEvent, SummaryEvent, ErrorEvent>;

  QueryStreamEvent() = default;
  template <typename T>
    requires std::is_constructible_v<Storage, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, QueryStreamEvent>)
  QueryStreamEvent(T&& v) : storage_(std::forward<T>(v)) {}  // NOLINT: events convert implicitly

  const Storage& storage() const noexcept { return storage_; }
  Storage& storage() noexcept { return storage_; }
  template <typename T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&storage_);
  }
  template <typename T>
  T* get_if() noexcept {
    return std::get_if<T>(&storage_);
  }
  std::string_view tag() const noexcept;

  // Appends the compact JSON text of the event (no line terminator).
  void serialize_into(std::string& out) const;
  // The length of that text, computed without writing it.
  std::uint64_t serialized_size() const;
  std::string serialize() const {
    std::string s;
    serialize_into(s);
    return s;
  }
  // One line of the stream without its terminator.
  static std::expected<QueryStreamEvent, EventReadError> deserialize(std::string_view text);

  friend bool operator==(const QueryStreamEvent&, const QueryStreamEvent&) = default;

 private:
  Storage storage_;
};

}  // namespace qv::server
