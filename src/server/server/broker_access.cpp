// The database's side of the message broker: broker commands submitted as
// writes, the administration statements and listings, and the bounded read
// of one stream partition.

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

#include "server/broker/command.h"
#include "server/broker/payload_segments.h"
#include "server/broker/reply_codec.h"
#include "server/server/database.h"
#include "types/fresh_ids.h"
#include "types/saturating.h"

namespace qv::server {

using types::Bookmark;
using types::Error;
using types::ErrorCode;
using types::fail;
using types::ProjectId;
using types::Result;
namespace bk = broker;
using Cmd = broker::BrokerCommand;

namespace {

constexpr std::uint64_t kDayMs = 86'400'000;

Result<bk::RetentionPolicy> retention_days(std::optional<std::uint32_t> days) {
  bk::RetentionPolicy r;
  if (!days) return r;
  if (*days == 0) return fail(ErrorCode::InvalidData, "retention days must be positive");
  r.max_age_ms = std::uint64_t{*days} * kDayMs;
  return r;
}

Result<bk::AmqpExchangeKind> exchange_kind(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "direct") return bk::AmqpExchangeKind::Direct;
  if (lower == "fanout") return bk::AmqpExchangeKind::Fanout;
  if (lower == "topic") return bk::AmqpExchangeKind::Topic;
  return fail(ErrorCode::InvalidData, "exchange type must be DIRECT, FANOUT, or TOPIC");
}

// The broker command of administration statements 9 to 20.
Result<Cmd> admin_command(const ProjectId& project, const cypher::Statement& statement) {
  namespace st = cypher::stmt;
  return std::visit(
      [&](const auto& s) -> Result<Cmd> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, st::CreateTopic>) {
          auto retention = QV_TRY(retention_days(s.retention_days));
          return Cmd::CreateTopic{project, s.name, s.partitions, std::move(retention)};
        } else if constexpr (std::is_same_v<T, st::AlterTopicRetention>) {
          auto retention = QV_TRY(retention_days(s.retention_days));
          return Cmd::SetTopicRetention{project, s.name, std::move(retention)};
        } else if constexpr (std::is_same_v<T, st::DropTopic>) {
          return Cmd::DeleteTopic{project, s.name};
        } else if constexpr (std::is_same_v<T, st::ClearTopic>) {
          return Cmd::ClearTopic{project, s.name};
        } else if constexpr (std::is_same_v<T, st::CreateQueue>) {
          Cmd::CreateQueue c;
          c.project = project;
          c.name = s.name;
          c.kind = s.stream ? bk::QueueKind::Stream : bk::QueueKind::Classic;
          c.retention = QV_TRY(retention_days(s.retention_days));
          return c;
        } else if constexpr (std::is_same_v<T, st::AlterQueueRetention>) {
          auto retention = QV_TRY(retention_days(s.retention_days));
          return Cmd::SetQueueRetention{project, s.name, std::move(retention)};
        } else if constexpr (std::is_same_v<T, st::DropQueue>) {
          return Cmd::DeleteQueue{project, s.name, false, false};
        } else if constexpr (std::is_same_v<T, st::PurgeQueue>) {
          return Cmd::PurgeQueue{project, s.name};
        } else if constexpr (std::is_same_v<T, st::CreateExchange>) {
          auto kind = QV_TRY(exchange_kind(s.exchange_type));
          return Cmd::CreateExchange{project, s.name, kind, true, false};
        } else if constexpr (std::is_same_v<T, st::DropExchange>) {
          return Cmd::DeleteExchange{project, s.name, false};
        } else if constexpr (std::is_same_v<T, st::BindQueue>) {
          return Cmd::BindQueue{project, s.exchange, s.queue, s.key};
        } else if constexpr (std::is_same_v<T, st::UnbindQueue>) {
          return Cmd::UnbindQueue{project, s.exchange, s.queue, s.key};
        } else {
          return fail(ErrorCode::QueryType, "statement is not available in this database");
        }
      },
      statement);
}

TypedValue count_value(std::uint64_t v) {
  return TypedValue::integer(static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX)));
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// One listing: schema, one batch of all rows, summary.
struct Listing {
  std::vector<QueryColumn> schema;
  std::vector<BatchColumn> columns;
  std::uint64_t rows = 0;
};

Result<void> emit_listing(const types::Uuid& request_id, Bookmark read, Listing listing, const QueryEventSink& sink) {
  QV_CHECK(sink(SchemaEvent{request_id, std::move(listing.schema)}));
  QV_CHECK(sink(BatchEvent{request_id, 0, listing.rows, std::move(listing.columns)}));
  SummaryEvent summary;
  summary.request_id = request_id;
  summary.bookmark = read;
  summary.statistics.rows = listing.rows;
  return sink(std::move(summary));
}

Listing make_listing(std::initializer_list<std::pair<std::string_view, std::pair<std::string_view, bool>>> cols) {
  Listing l;
  for (const auto& [name, type] : cols) {
    l.schema.push_back(QueryColumn{std::string(name), std::string(type.first), type.second});
    l.columns.push_back(BatchColumn{std::string(name), std::string(type.first), {}});
  }
  return l;
}

TypedValue optional_ms(const std::optional<std::uint64_t>& v) { return v ? count_value(*v) : TypedValue(); }

}  // namespace

// ---------------------------------------------------------------------------
// Submission

Result<BrokerSubmission> Database::submit_with_timeout(Cmd command, std::uint32_t timeout_ms) {
  return submit_with_timeout_from(types::fresh_connection_id(), std::move(command), timeout_ms);
}

Result<BrokerSubmission> Database::submit_with_timeout_from(std::uint64_t connection, Cmd command,
                                                            std::uint32_t timeout_ms) {
  const std::uint32_t ms = std::max<std::uint32_t>(timeout_ms, 1);
  const auto timeout = std::chrono::seconds(ms / 1000) + std::chrono::nanoseconds(std::uint64_t{ms % 1000} * 1'000'000);
  const ProjectId project = command.project();
  // No request ID: a retried append is a new append, and retaining a result
  // per append would fill the idempotency table for nothing.
  auto committed =
      QV_TRY(commit_scoped_with_timeout_from(DatabaseMutation{dbm::Broker{std::move(command)}}, WriteClass::Broker,
                                             project, std::nullopt, kAdmitBroker, timeout, connection));
  auto reply = QV_TRY(bk::decode_broker_reply(committed.response()));
  if (!reply) return fail(ErrorCode::Internal, "broker mutation returned no reply");
  return BrokerSubmission{committed.bookmark, std::move(*reply)};
}

Result<void> Database::execute_broker_admin(const QueryRequest& request, Cmd command, const QueryEventSink& sink) {
  const auto ns = options_.request_timeout.count() < 0 ? 0 : options_.request_timeout.count();
  const std::uint64_t ms = static_cast<std::uint64_t>(ns) / 1'000'000;
  const auto limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, UINT32_MAX));
  auto submitted = QV_TRY(submit_with_timeout_from(request.connection, std::move(command), limit));
  QV_CHECK(sink(SchemaEvent{request.request_id, {}}));
  SummaryEvent summary;
  summary.request_id = request.request_id;
  summary.bookmark = submitted.bookmark;
  summary.statistics.updates = 1;
  return sink(std::move(summary));
}

Result<void> Database::dispatch_broker(const QueryRequest& request, const cypher::Statement& statement,
                                       const QueryEventSink& sink) {
  const ProjectId project = QV_TRY(resolve_statement_project(request.project_id, request.query));
  namespace st = cypher::stmt;
  if (std::holds_alternative<st::ShowTopics>(statement)) return show_topics(project, request.request_id, sink);
  if (std::holds_alternative<st::ShowQueues>(statement)) return show_queues(project, request.request_id, sink);
  if (std::holds_alternative<st::ShowExchanges>(statement)) {
    return show_exchanges(project, request.request_id, sink);
  }
  if (std::holds_alternative<st::ShowConsumerLag>(statement)) {
    return show_consumer_lag(project, request.request_id, sink);
  }
  Cmd command = QV_TRY(admin_command(project, statement));
  return execute_broker_admin(request, std::move(command), sink);
}

// ---------------------------------------------------------------------------
// Listings

Result<void> Database::show_queues(const ProjectId& project, const types::Uuid& request_id,
                                   const QueryEventSink& sink) {
  std::vector<bk::QueueMetrics> rows;
  Bookmark read;
  {
    types::SharedLock lock(state_mutex_);
    rows = state_.broker.queue_metrics(project);
    read = state_.applied;
  }
  Listing l = make_listing({{"name", {"STRING", false}},
                            {"kind", {"STRING", false}},
                            {"message_count", {"INTEGER", false}},
                            {"available_count", {"INTEGER", false}},
                            {"retained_bytes", {"INTEGER", false}},
                            {"retention_ms", {"INTEGER", true}}});
  for (auto& r : rows) {
    l.columns[0].values.emplace_back(std::move(r.name));
    l.columns[1].values.emplace_back(upper(bk::queue_kind_name(r.kind)));
    l.columns[2].values.push_back(count_value(r.message_count));
    l.columns[3].values.push_back(count_value(r.available_count));
    l.columns[4].values.push_back(count_value(r.retained_bytes));
    l.columns[5].values.push_back(optional_ms(r.retention_ms));
  }
  l.rows = rows.size();
  return emit_listing(request_id, read, std::move(l), sink);
}

Result<void> Database::show_topics(const ProjectId& project, const types::Uuid& request_id,
                                   const QueryEventSink& sink) {
  std::vector<bk::TopicMetrics> rows;
  Bookmark read;
  {
    types::SharedLock lock(state_mutex_);
    rows = state_.broker.topic_metrics(project);
    read = state_.applied;
  }
  Listing l = make_listing({{"name", {"STRING", false}},
                            {"partition", {"INTEGER", false}},
                            {"base_offset", {"INTEGER", false}},
                            {"next_offset", {"INTEGER", false}},
                            {"record_count", {"INTEGER", false}},
                            {"retained_bytes", {"INTEGER", false}},
                            {"retention_ms", {"INTEGER", true}}});
  for (auto& r : rows) {
    l.columns[0].values.emplace_back(std::move(r.name));
    l.columns[1].values.push_back(TypedValue::integer(r.partition));
    l.columns[2].values.push_back(count_value(r.base_offset));
    l.columns[3].values.push_back(count_value(r.next_offset));
    l.columns[4].values.push_back(count_value(r.record_count));
    l.columns[5].values.push_back(count_value(r.retained_bytes));
    l.columns[6].values.push_back(optional_ms(r.retention_ms));
  }
  l.rows = rows.size();
  return emit_listing(request_id, read, std::move(l), sink);
}

Result<void> Database::show_exchanges(const ProjectId& project, const types::Uuid& request_id,
                                      const QueryEventSink& sink) {
  std::vector<bk::ExchangeMetrics> rows;
  Bookmark read;
  {
    types::SharedLock lock(state_mutex_);
    rows = state_.broker.exchange_metrics(project);
    read = state_.applied;
  }
  Listing l = make_listing({{"name", {"STRING", false}},
                            {"kind", {"STRING", false}},
                            {"durable", {"BOOLEAN", false}},
                            {"binding_count", {"INTEGER", false}}});
  for (auto& r : rows) {
    l.columns[0].values.emplace_back(std::move(r.name));
    l.columns[1].values.emplace_back(upper(bk::exchange_kind_name(r.kind)));
    l.columns[2].values.emplace_back(r.durable);
    l.columns[3].values.push_back(count_value(r.binding_count));
  }
  l.rows = rows.size();
  return emit_listing(request_id, read, std::move(l), sink);
}

Result<void> Database::show_consumer_lag(const ProjectId& project, const types::Uuid& request_id,
                                         const QueryEventSink& sink) {
  std::vector<bk::ConsumerLagMetrics> rows;
  Bookmark read;
  {
    types::SharedLock lock(state_mutex_);
    rows = state_.broker.consumer_lag_metrics(project);
    read = state_.applied;
  }
  Listing l = make_listing({{"group", {"STRING", false}},
                            {"topic", {"STRING", false}},
                            {"partition", {"INTEGER", false}},
                            {"committed_offset", {"INTEGER", false}},
                            {"next_offset", {"INTEGER", false}},
                            {"lag", {"INTEGER", false}}});
  for (auto& r : rows) {
    l.columns[0].values.emplace_back(std::move(r.group));
    l.columns[1].values.emplace_back(std::move(r.topic));
    l.columns[2].values.push_back(TypedValue::integer(r.partition));
    l.columns[3].values.push_back(count_value(r.committed_offset));
    l.columns[4].values.push_back(count_value(r.next_offset));
    l.columns[5].values.push_back(count_value(r.lag));
  }
  l.rows = rows.size();
  return emit_listing(request_id, read, std::move(l), sink);
}

// ---------------------------------------------------------------------------
// Bounded partition read

Result<PartitionReadResult> Database::fetch_partition_bounded(const PartitionReadRequest& request) {
  // One state for the selection and the payloads: the writer waits meanwhile.
  types::SharedLock lock(state_mutex_);
  const DatabaseState& state = locked_state();
  if (!state.projects.contains(request.project)) return fail(ErrorCode::ProjectNotFound, "project does not exist");
  const bk::BrokerStateMachine& b = state.broker;
  const auto stream_id = QV_TRY(b.partition_stream(request.project, request.topic, request.partition));
  const bk::StreamState* stream = b.streams.get(stream_id);
  if (!stream) return fail(ErrorCode::Internal, "partition stream is absent");
  PartitionReadResult out;
  out.next_offset = stream->next_offset;
  if (request.start_offset < stream->base_offset) {
    return fail(ErrorCode::RetentionExpired, "requested offset was retained");
  }
  if (request.max_records == 0) return out;

  struct Selected {
    std::uint64_t offset;
    types::MessageId message;
  };
  std::vector<Selected> selected;
  std::vector<bk::StoredPayloadRecord> wanted;
  std::uint64_t total = 0;
  std::optional<Error> failure;
  stream->records.for_each_live([&](const bk::StreamReference& r) -> bool {
    if (r.offset < request.start_offset) return true;
    if (r.delivery.kind == bk::DeliveryState::Kind::Acknowledged ||
        r.delivery.kind == bk::DeliveryState::Kind::DeadLettered) {
      return true;
    }
    const bk::StoredPayloadRecord* message = b.payloads.get(r.message);
    if (!message) {
      failure = Error(ErrorCode::Internal, "broker payload is missing");
      return false;
    }
    // The broker's own accounting: the payload's retained bytes plus its
    // share of the segment's ingress metadata.
    auto accounted =
        bk::BrokerStateMachine::accounted_payload_bytes(b.payload_segments, message->segment, message->retained_bytes);
    if (!accounted) {
      failure = accounted.error();
      return false;
    }
    const std::uint64_t size = *accounted;
    const std::uint64_t next = types::sat_add(total, size);
    if (next > request.max_bytes) {
      if (selected.empty()) {
        failure = Error(ErrorCode::ResultBudgetExceeded, "first stream record exceeds the explicit byte bound");
      }
      return false;
    }
    total = next;
    selected.push_back(Selected{r.offset, r.message});
    wanted.push_back(*message);
    return selected.size() < request.max_records;
  });
  if (failure) return fail(std::move(*failure));
  if (selected.empty()) return out;
  if (!options_.segments) return fail(ErrorCode::Internal, "broker payload segment store is not configured");
  bk::LoadedPayloads loaded = QV_TRY(bk::load_payloads(b.payload_segments, *options_.segments, wanted));
  out.records.reserve(selected.size());
  for (const Selected& s : selected) {
    auto it = loaded.find(s.message);
    if (it == loaded.end() || !it->second) {
      return fail(ErrorCode::Internal, "broker payload batch omitted a requested ID");
    }
    out.records.push_back(PartitionReadRecord{s.offset, it->second});
  }
  return out;
}

}  // namespace qv::server
