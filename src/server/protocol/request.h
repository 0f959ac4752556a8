#pragma once
// A query in wire form, the caller's result limits, and the running account
// that holds an answer's events to those limits.

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "server/protocol/events.h"
#include "types/error.h"
#include "types/execution_context.h"
#include "types/ids.h"

namespace qv::server {

inline constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::size_t kMaxQueryBytes = 4u << 20;
inline constexpr std::size_t kMaxQueryParameters = 16384;
inline constexpr std::size_t kMaxParameterBytes = 16u << 20;
inline constexpr std::string_view kParameterBytesExceeded = "query parameters exceed 16 MiB";

// The length of j.dump(), mostly without writing it: a large parameter (a
// loader's batch of rows) is measured without building its text. Throws as
// dump() would.
std::uint64_t dumped_json_size(const nlohmann::json& j);

struct QueryLimits {
  std::uint64_t rows = kNoLimit;
  std::uint64_t bytes = kNoLimit;
  std::uint64_t nodes = kNoLimit;
  std::uint64_t edges = kNoLimit;

  // From the `limits` entry of query options: an object by name (left-out
  // limits unlimited, unknown members refused) or an array in field order.
  static std::expected<QueryLimits, std::string> deserialize(const JsonValue& json);
  friend bool operator==(const QueryLimits&, const QueryLimits&) = default;
};

// Parameters an in-process caller converted to query values itself
// (server/server/conversion.h); they have no wire form.
struct ResolvedParameters;

struct QueryRequest {
  types::Uuid request_id;
  std::optional<types::ProjectId> project_id;
  std::string query;
  std::map<std::string, nlohmann::json> parameters;  // ascending name bytes
  types::CommitAcknowledgement consistency = types::CommitAcknowledgement::PUBLISHED;
  std::optional<types::Bookmark> bookmark;
  QueryLimits limits;
  // In memory only, never serialised.
  std::optional<types::MonotonicInstant> deadline;
  types::CancellationToken cancellation;
  std::uint64_t connection = 0;  // the submitting connection; writes need one
  // Set instead of `parameters` by an in-process caller that has checked the
  // values against the bounds `validate` applies to `parameters`.
  std::shared_ptr<ResolvedParameters> resolved;

  // Out of line, so that the parameters' JSON stays a declaration here: a
  // request travels through headers most of whose users never read one.
  QueryRequest();
  QueryRequest(const QueryRequest&);
  QueryRequest(QueryRequest&&) noexcept;
  QueryRequest& operator=(const QueryRequest&);
  QueryRequest& operator=(QueryRequest&&) noexcept;
  ~QueryRequest();

  // Size bounds; changes nothing. All failures are InvalidData.
  types::Result<void> validate() const;
  // The compact JSON object in wire member order.
  std::string to_json() const;
};

// Nodes and relationships inside a value, counted per occurrence.
types::Result<std::pair<std::uint64_t, std::uint64_t>> typed_graph_counts(const TypedValue& value);

// What a batch event holds besides its JSON length, counted value by value in
// column order: the first failure of the counting ends it.
struct MeasuredBatch {
  std::uint64_t rows = 0;
  std::uint64_t nodes = 0;
  std::uint64_t relationships = 0;
  std::optional<types::Error> failure;

  // Adds one value's counts; false (and `failure` set) once they fail.
  bool count(const TypedValue& value);
  bool add_counts(std::uint64_t value_nodes, std::uint64_t value_relationships);
};

class QueryResultBudget {
 public:
  explicit QueryResultBudget(const QueryLimits& limits);

  // Accounts one outgoing event; on failure nothing changes and the event
  // must not be delivered.
  types::Result<void> observe(const QueryStreamEvent& event);
  // The same for a batch event measured without being built: its JSON
  // length and counts, with the same checks in the same order.
  types::Result<void> observe_batch(std::uint64_t event_bytes, const MeasuredBatch& batch);
  // Without a byte limit no refusal reads the byte total but its overflow:
  // a batch may then be accounted by an upper bound of its length, wherever
  // that bound cannot overflow the total (so the exact length could not
  // either). True when `observe_batch_bound` takes this bound.
  bool bound_decides(std::uint64_t event_bytes_bound) const noexcept;
  // `observe_batch` by such a bound; from then on `bytes_seen` is at least
  // the exact total rather than the total.
  types::Result<void> observe_batch_bound(std::uint64_t event_bytes_bound, const MeasuredBatch& batch);
  // After a summary passed `observe`: elapsed times and graph counts.
  void finish_summary(SummaryEvent& summary) const;

  const QueryLimits& limits() const noexcept { return limits_; }
  std::uint64_t rows_seen() const noexcept { return rows_seen_; }
  std::uint64_t bytes_seen() const noexcept { return bytes_seen_; }
  bool bytes_exact() const noexcept { return bytes_exact_; }
  std::uint64_t nodes_seen() const noexcept { return nodes_seen_; }
  std::uint64_t relationships_seen() const noexcept { return relationships_seen_; }
  types::MonotonicInstant started_at() const noexcept { return started_at_; }

 private:
  types::Result<void> admit(std::uint64_t event_bytes, const MeasuredBatch* batch);

  QueryLimits limits_;
  std::uint64_t rows_seen_ = 0;
  std::uint64_t bytes_seen_ = 0;
  std::uint64_t nodes_seen_ = 0;
  std::uint64_t relationships_seen_ = 0;
  bool bytes_exact_ = true;
  types::MonotonicInstant started_at_;
};

using QueryEventSink = std::function<types::Result<void>(QueryStreamEvent)>;

// How the facade runs requests; the database implements it.
class QueryExecutor {
 public:
  virtual ~QueryExecutor() = default;
  virtual types::Result<void> execute(QueryRequest request, const QueryEventSink& sink) = 0;
  virtual types::Result<types::ProjectId> resolve_project(std::string_view reference) = 0;
};

}  // namespace qv::server
