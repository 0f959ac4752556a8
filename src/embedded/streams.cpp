#include "embedded/streams.h"

#include <charconv>

#include "embedded/database.h"
#include "server/broker/command.h"
#include "types/saturating.h"

namespace qv::embedded {

using types::Error;
using types::ErrorCode;
namespace bk = server::broker;

namespace {

EmbeddedError database_error(ErrorCode code, std::string_view message) {
  return EmbeddedError::database(Error(code, std::string(message)));
}

// A guard that ends the operation whichever way the call returns is the
// Operation itself; the dispatch check reads its token and deadline.
EmbeddedResult<void> dispatch_check(const Operation& op) { return check_dispatch(op.token(), op.deadline()); }

// The time left until the deadline in whole milliseconds, at least 1 and at
// most the largest 32-bit value.
std::uint32_t remaining_ms(Clock::time_point deadline) {
  const auto now = Clock::now();
  std::uint64_t ms = 0;
  if (deadline > now) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
    ms = static_cast<std::uint64_t>(left) / 1'000'000;
  }
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(ms, 1, UINT32_MAX));
}

void put_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
void put_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void put_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void put_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(',');
    put_uint(out, bytes[i]);
  }
  out.push_back(']');
}

void put_byte_map(std::string& out, const bk::ByteMap& m) {
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : m) {
    if (!first) out.push_back(',');
    first = false;
    put_string(out, name);
    out.push_back(':');
    put_bytes(out, value);
  }
  out.push_back('}');
}

}  // namespace

std::uint64_t stream_append_estimate(const std::vector<StreamRecord>& records) noexcept {
  std::uint64_t total = 0;
  for (const StreamRecord& r : records) {
    total = types::sat_add(total, 64);
    if (r.key) total = types::sat_add(total, r.key->size());
    if (r.value) total = types::sat_add(total, r.value->size());
    for (const auto& [name, value] : r.headers) {
      total = types::sat_add(total, types::sat_add(16, types::sat_add(name.size(), value.size())));
    }
  }
  return total;
}

void render_stream_record(std::uint64_t offset, const bk::PayloadRecord& record, std::string& out) {
  out.push_back('[');
  put_uint(out, offset);
  out += ",{\"id\":";
  put_uint(out, record.id.value);
  out += ",\"resolved_time_ms\":";
  put_int(out, record.resolved_time_ms);
  out += ",\"ingress\":{";
  if (const auto* k = std::get_if<bk::KafkaIngress>(&record.ingress)) {
    out += "\"kind\":\"kafka\",\"create_time_ms\":";
    if (k->create_time_ms) {
      put_int(out, *k->create_time_ms);
    } else {
      out += "null";
    }
    out += ",\"key\":";
    if (k->key) {
      put_bytes(out, *k->key);
    } else {
      out += "null";
    }
    out += ",\"headers\":";
    put_byte_map(out, k->headers);
    out += ",\"value_is_null\":";
    out += k->value_is_null ? "true" : "false";
  } else {
    const auto& a = std::get<bk::AmqpIngress>(record.ingress);
    out += "\"kind\":\"amqp\",\"exchange\":";
    put_string(out, a.exchange);
    out += ",\"routing_key\":";
    put_string(out, a.routing_key);
    out += ",\"properties\":";
    put_byte_map(out, a.properties);
    out += ",\"headers\":";
    put_byte_map(out, a.headers);
    out += ",\"death_count\":";
    put_uint(out, a.death_count);
  }
  out += "},\"payload\":";
  put_bytes(out, record.payload.span());
  out += ",\"checksum\":";
  put_bytes(out, record.checksum);
  out += "}]";
}

EmbeddedResult<StreamAppendOutcome> EmbeddedDatabase::stream_append(StreamAppend request,
                                                                    const OperationOptions& options) const {
  auto op = operations_.begin(options);
  if (!op) return std::unexpected(std::move(op).error());
  if (auto c = dispatch_check(*op); !c) return std::unexpected(std::move(c).error());
  if (request.records.empty()) {
    return fail(database_error(ErrorCode::InvalidData, "stream append requires at least one record"));
  }
  if (stream_append_estimate(request.records) > options_.max_write_bytes) {
    return fail(
        database_error(ErrorCode::Backpressure, "stream append exceeds the configured write budget before dispatch"));
  }
  if (!core_) return fail(database_error(ErrorCode::InvalidData, "database is closed"));
  bk::BrokerCommand::PublishKafkaBatch batch;
  batch.project = request.project_id;
  batch.topic = std::move(request.topic);
  batch.partition = request.partition;
  batch.records.reserve(request.records.size());
  for (StreamRecord& r : request.records) {
    bk::KafkaBatchRecord k;
    k.create_time_ms = r.create_time_ms;
    k.value_is_null = !r.value.has_value();
    if (r.value) k.payload = std::move(*r.value);
    k.key = std::move(r.key);
    k.headers = std::move(r.headers);
    batch.records.push_back(std::move(k));
  }
  if (auto c = dispatch_check(*op); !c) return std::unexpected(std::move(c).error());
  auto submitted =
      core_->database()->submit_broker_command(bk::BrokerCommand(std::move(batch)), remaining_ms(op->deadline()));
  if (!submitted) return fail(EmbeddedError::database(std::move(submitted).error()));
  const auto* published = std::get_if<bk::BrokerReply::KafkaBatchPublished>(&submitted->reply.value);
  if (!published) {
    return fail(database_error(ErrorCode::Internal,
                               "stream append committed but returned an unexpected reply; outcome is uncertain; do "
                               "not retry automatically"));
  }
  return StreamAppendOutcome{submitted->bookmark, published->first_offset, published->record_count};
}

EmbeddedResult<StreamPage> EmbeddedDatabase::stream_fetch(StreamFetch request, const OperationOptions& options) const {
  auto op = operations_.begin(options);
  if (!op) return std::unexpected(std::move(op).error());
  if (auto c = dispatch_check(*op); !c) return std::unexpected(std::move(c).error());
  if (request.max_records == 0 || request.max_bytes == 0 || request.max_bytes > options_.max_write_bytes) {
    return fail(database_error(ErrorCode::InvalidData,
                               "stream fetch requires positive bounds and max_bytes no greater than max_write_bytes"));
  }
  if (!core_) return fail(database_error(ErrorCode::InvalidData, "database is closed"));
  server::PartitionReadRequest read;
  read.topic = std::move(request.topic);
  read.project = request.project_id;
  read.start_offset = request.offset;
  read.max_bytes = request.max_bytes;
  read.max_records = request.max_records;
  read.partition = request.partition;
  auto result = core_->database()->fetch_partition_bounded(read);
  if (!result) return fail(EmbeddedError::database(std::move(result).error()));

  StreamPage page;
  page.high_watermark = result->next_offset;
  page.next_offset = request.offset;
  std::uint64_t total = 0;
  bool stopped = false;
  std::string rendering;
  rendering.reserve(128);
  for (auto& r : result->records) {
    if (auto c = dispatch_check(*op); !c) return std::unexpected(std::move(c).error());
    if (r.offset >= page.high_watermark) break;
    rendering.clear();
    render_stream_record(r.offset, *r.payload, rendering);
    const std::uint64_t measure = rendering.size();
    if (page.records.size() >= request.max_records || types::sat_add(total, measure) > request.max_bytes) {
      if (page.records.empty()) {
        return fail(database_error(ErrorCode::ResultBudgetExceeded,
                                   "first stream record exceeds max_bytes; increase the explicit fetch bound"));
      }
      stopped = true;
      break;
    }
    total = types::sat_add(total, measure);
    page.next_offset = r.offset == UINT64_MAX ? r.offset : r.offset + 1;
    page.records.emplace_back(r.offset, std::move(r.payload));
  }
  if (auto c = op->check(); !c) return std::unexpected(std::move(c).error());
  page.truncated = page.next_offset < page.high_watermark || stopped;
  return page;
}

}  // namespace qv::embedded
