// Size and shape bounds of the publishing commands; they read only the command.

#include "server/broker/publish.h"

namespace qv::server::broker {

namespace {

// total += n; false on overflow.
bool add_to(std::uint64_t& total, std::uint64_t n) noexcept { return !__builtin_add_overflow(total, n, &total); }

bool add_map(std::uint64_t& total, const ByteMap& map) noexcept {
  for (const auto& [k, v] : map)
    if (!add_to(total, k.size()) || !add_to(total, v.size())) return false;
  return true;
}

}  // namespace

Result<void> validate_kafka_batch(std::span<const KafkaBatchRecord> records) {
  if (records.empty() || records.size() > kMaxBatchRecords)
    return broker_error(ErrorCode::InvalidData, "Kafka partition batch must contain 1..=1000000 records");
  std::uint64_t total = 0;
  for (const KafkaBatchRecord& r : records) {
    if (r.payload.size() > kMaxPayloadBytes)
      return broker_error(ErrorCode::Backpressure, "broker payload exceeds 256 MiB");
    for (const auto& [name, value] : r.headers)
      if (name.empty() || name.size() > kMaxKafkaHeaderName || value.size() > kMaxBatchBytes)
        return broker_error(ErrorCode::InvalidData, "Kafka record header is invalid");
    if (!add_to(total, r.payload.size()) || !add_to(total, r.key ? r.key->size() : 0) || !add_map(total, r.headers))
      return broker_error(ErrorCode::Backpressure, "Kafka batch is too large");
    if (total > kMaxBatchBytes)
      return broker_error(ErrorCode::Backpressure, "Kafka partition batch exceeds the request frame bound");
  }
  return {};
}

Result<void> validate_amqp_batch(std::span<const AmqpBatchRecord> records) {
  if (records.empty() || records.size() > kMaxBatchRecords)
    return broker_error(ErrorCode::InvalidData, "AMQP publish batch must contain 1..=1000000 records");
  std::uint64_t total = 0;
  for (const AmqpBatchRecord& r : records) {
    if (r.payload.size() > kMaxPayloadBytes)
      return broker_error(ErrorCode::Backpressure, "broker payload exceeds 256 MiB");
    if (!add_to(total, r.payload.size()) || !add_map(total, r.properties) || !add_map(total, r.headers))
      return broker_error(ErrorCode::Backpressure, "AMQP batch is too large");
    if (total > kMaxBatchBytes)
      return broker_error(ErrorCode::Backpressure, "AMQP publish batch exceeds the request frame bound");
  }
  return {};
}

Result<void> validate_amqp_uniform_batch(const ByteMap& properties, const ByteMap& headers,
                                         std::span<const Bytes> payloads) {
  if (payloads.empty() || payloads.size() > kMaxBatchRecords)
    return broker_error(ErrorCode::InvalidData, "AMQP publish batch must contain 1..=1000000 records");
  std::uint64_t total = 0;
  if (!add_map(total, properties) || !add_map(total, headers))
    return broker_error(ErrorCode::Backpressure, "AMQP batch is too large");
  for (const Bytes& p : payloads) {
    if (p.size() > kMaxPayloadBytes) return broker_error(ErrorCode::Backpressure, "broker payload exceeds 256 MiB");
    if (!add_to(total, p.size())) return broker_error(ErrorCode::Backpressure, "AMQP batch is too large");
    if (total > kMaxBatchBytes)
      return broker_error(ErrorCode::Backpressure, "AMQP publish batch exceeds the request frame bound");
  }
  return {};
}

}  // namespace qv::server::broker
