#include "server/server/compact_broker_forms.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "server/broker/publish.h"
#include "types/cbor.h"

namespace qv::server {

using types::ErrorCode;
using types::Result;
using broker::BrokerCommand;
using broker::ByteMap;
using broker::KafkaBatchRecord;

namespace {

constexpr std::string_view kKafkaMagic = "QVBK";
constexpr std::string_view kAmqpMagic = "QVBU";
constexpr std::uint8_t kVersion1 = 0x31;
constexpr std::uint8_t kVersion2 = 0x32;

constexpr std::string_view kUniformKafkaForm = "compact uniform-value Kafka mutation";
constexpr std::string_view kKafkaForm = "compact Kafka batch mutation";
constexpr std::string_view kAmqpForm = "compact uniform AMQP mutation";

// A declared count reserves at most this much before its elements arrive.
constexpr std::size_t kMaxListReserve = 1 << 20;

std::size_t sat_add(std::size_t a, std::size_t b) noexcept {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}
std::size_t sat_mul(std::size_t a, std::size_t b) noexcept {
  return b != 0 && a > std::numeric_limits<std::size_t>::max() / b ? std::numeric_limits<std::size_t>::max() : a * b;
}

// ---- writing ---------------------------------------------------------------

class Writer {
 public:
  explicit Writer(std::size_t reserve) { out_.reserve(std::min<std::size_t>(reserve, std::size_t{1} << 30)); }

  void magic(std::string_view magic, std::uint8_t version) {
    out_.insert(out_.end(), magic.begin(), magic.end());
    out_.push_back(version);
  }
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void i32(std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    varint((u << 1) ^ static_cast<std::uint32_t>(v >> 31));
  }
  void i64(std::int64_t v) {
    const auto u = static_cast<std::uint64_t>(v);
    varint((u << 1) ^ static_cast<std::uint64_t>(v >> 63));
  }
  void bytes(std::span<const std::uint8_t> b) {
    varint(b.size());
    out_.insert(out_.end(), b.begin(), b.end());
  }
  // Text the reader would refuse is refused here, so nothing unreadable is
  // ever logged.
  bool text(std::string_view s) {
    if (!types::cbor::valid_utf8(s)) return false;
    varint(s.size());
    out_.insert(out_.end(), s.begin(), s.end());
    return true;
  }
  void uuid(const types::ProjectId& id) {
    out_.push_back(16);
    const auto& b = id.uuid.bytes();
    out_.insert(out_.end(), b.begin(), b.end());
  }
  void flag(bool b) { out_.push_back(b ? 1 : 0); }
  bool byte_map(const ByteMap& m) {
    varint(m.size());
    for (const auto& [k, v] : m) {  // std::map iterates in ascending key order
      if (!text(k)) return false;
      bytes(v);
    }
    return true;
  }

  Bytes take() && { return std::move(out_); }

 private:
  Bytes out_;
};

types::Error write_failed(std::string_view form, std::string_view detail) {
  return types::Error(ErrorCode::InvalidData, fmt::format("{} encoding failed: {}", form, detail));
}

constexpr std::string_view kBadText = "text is not valid UTF-8";

bool is_uniform(const broker::command_kinds::PublishKafkaBatch& b) {
  if (b.records.empty()) return false;
  const Bytes& first = b.records.front().payload;
  return std::all_of(b.records.begin(), b.records.end(), [&](const KafkaBatchRecord& r) {
    return r.create_time_ms.has_value() && !r.key.has_value() && r.headers.empty() && !r.value_is_null &&
           r.payload == first;
  });
}

Result<Bytes> write_uniform_kafka(const broker::command_kinds::PublishKafkaBatch& b) {
  const Bytes& value = b.records.front().payload;
  std::size_t reserve = sat_add(value.size(), sat_mul(8, b.records.size()));
  reserve = sat_add(sat_add(reserve, 5 + 64), b.topic.size());
  Writer w(reserve);
  w.magic(kKafkaMagic, kVersion2);
  w.uuid(b.project);
  if (!w.text(b.topic)) return std::unexpected(write_failed(kUniformKafkaForm, kBadText));
  w.i32(b.partition);
  w.i64(b.resolved_time_ms);
  w.bytes(value);
  w.varint(b.records.size());
  for (const auto& r : b.records) {
    if (!r.create_time_ms) {
      return types::fail(ErrorCode::Internal, "uniform Kafka record lost its validated create timestamp");
    }
    w.i64(*r.create_time_ms);
  }
  return std::move(w).take();
}

Result<Bytes> write_kafka(const broker::command_kinds::PublishKafkaBatch& b) {
  std::size_t reserve = 0;
  for (const auto& r : b.records) reserve = sat_add(reserve, r.payload.size());
  reserve = sat_add(reserve, sat_mul(16, b.records.size()));
  reserve = sat_add(sat_add(reserve, 5 + 64), b.topic.size());
  Writer w(reserve);
  w.magic(kKafkaMagic, kVersion1);
  w.uuid(b.project);
  if (!w.text(b.topic)) return std::unexpected(write_failed(kKafkaForm, kBadText));
  w.i32(b.partition);
  w.i64(b.resolved_time_ms);
  w.varint(b.records.size());
  for (const auto& r : b.records) {
    w.flag(r.create_time_ms.has_value());
    if (r.create_time_ms) w.i64(*r.create_time_ms);
    w.flag(r.key.has_value());
    if (r.key) w.bytes(*r.key);
    if (!w.byte_map(r.headers)) return std::unexpected(write_failed(kKafkaForm, kBadText));
    w.bytes(r.payload);
    w.flag(r.value_is_null);
  }
  return std::move(w).take();
}

Result<Bytes> write_amqp(const broker::command_kinds::PublishAmqpUniformBatch& b) {
  std::size_t reserve = 261;
  for (const auto& p : b.payloads) reserve = sat_add(reserve, p.size());
  Writer w(reserve);
  w.magic(kAmqpMagic, kVersion1);
  w.uuid(b.project);
  w.i64(b.resolved_time_ms);
  if (!w.text(b.exchange) || !w.text(b.routing_key)) return std::unexpected(write_failed(kAmqpForm, kBadText));
  w.flag(b.mandatory);
  if (!w.byte_map(b.properties) || !w.byte_map(b.headers)) {
    return std::unexpected(write_failed(kAmqpForm, kBadText));
  }
  w.varint(b.payloads.size());
  for (const auto& p : b.payloads) w.bytes(p);
  return std::move(w).take();
}

// ---- reading ---------------------------------------------------------------

// Failures carry the decoder's description; the caller prefixes the form.
template <typename T>
using Read = std::expected<T, std::string>;

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in), pos_(5) {}

  std::size_t remaining() const noexcept { return in_.size() - pos_; }

  Read<std::uint8_t> byte(std::string_view what) {
    if (pos_ >= in_.size()) return std::unexpected(fmt::format("unexpected end of data in {}", what));
    return in_[pos_++];
  }
  // At most `max_bytes` bytes; the last may carry no more than `last_max`.
  Read<std::uint64_t> varint(std::string_view what, unsigned max_bytes = 10, std::uint8_t last_max = 0x01) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < max_bytes; ++i) {
      const std::uint8_t b = QV_TRY(byte(what));
      if (i + 1 == max_bytes) {
        if (b > last_max) return std::unexpected(fmt::format("varint too long in {}", what));
        return v | (std::uint64_t{b} << (7 * i));
      }
      v |= std::uint64_t{b & 0x7fu} << (7 * i);
      if ((b & 0x80) == 0) return v;
    }
    return v;  // unreachable: the loop returns at its last byte
  }
  Read<std::int32_t> i32(std::string_view what) {
    const auto u = static_cast<std::uint32_t>(QV_TRY(varint(what, 5, 0x0f)));
    return static_cast<std::int32_t>((u >> 1) ^ (~(u & 1) + 1));
  }
  Read<std::int64_t> i64(std::string_view what) {
    const std::uint64_t u = QV_TRY(varint(what));
    return static_cast<std::int64_t>((u >> 1) ^ (~(u & 1) + 1));
  }
  Read<std::span<const std::uint8_t>> raw(std::string_view what) {
    const std::uint64_t n = QV_TRY(varint(what));
    if (n > remaining()) return std::unexpected(fmt::format("unexpected end of data in {}", what));
    auto out = in_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }
  Read<Bytes> bytes(std::string_view what) {
    auto r = QV_TRY(raw(what));
    return Bytes(r.begin(), r.end());
  }
  Read<std::string> text(std::string_view what) {
    auto r = QV_TRY(raw(what));
    std::string s(reinterpret_cast<const char*>(r.data()), r.size());
    if (!types::cbor::valid_utf8(s)) return std::unexpected(fmt::format("invalid UTF-8 in {}", what));
    return s;
  }
  Read<bool> flag(std::string_view what) {
    const std::uint8_t b = QV_TRY(byte(what));
    if (b > 1) return std::unexpected(fmt::format("invalid marker byte 0x{:02x} in {}", b, what));
    return b == 1;
  }
  Read<types::ProjectId> uuid() {
    const std::uint8_t n = QV_TRY(byte("project"));
    if (n != 16) return std::unexpected(fmt::format("invalid UUID length {}, expected 16", n));
    if (remaining() < 16) return std::unexpected(std::string("unexpected end of data in project"));
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), in_.data() + pos_, 16);
    pos_ += 16;
    return types::ProjectId{types::Uuid(b)};
  }
  Read<ByteMap> byte_map(std::string_view what) {
    const std::uint64_t n = QV_TRY(varint(what));
    ByteMap m;
    for (std::uint64_t i = 0; i < n; ++i) {
      std::string k = QV_TRY(text(what));
      Bytes v = QV_TRY(bytes(what));
      m.insert_or_assign(std::move(k), std::move(v));
    }
    return m;
  }
  // A list's declared count reserves nothing it could not hold: never more
  // elements than bytes remain, never more than 1 MiB.
  template <typename T>
  Read<std::uint64_t> list_head(std::vector<T>& out, std::string_view what) {
    const std::uint64_t n = QV_TRY(varint(what));
    if (n <= remaining()) out.reserve(std::min<std::size_t>(static_cast<std::size_t>(n), kMaxListReserve / sizeof(T)));
    return n;
  }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_;
};

// Each record's optional fields, in order.
Read<KafkaBatchRecord> read_kafka_record(Reader& r) {
  KafkaBatchRecord rec;
  if (QV_TRY(r.flag("create_time_ms"))) rec.create_time_ms = QV_TRY(r.i64("create_time_ms"));
  if (QV_TRY(r.flag("key"))) rec.key = QV_TRY(r.bytes("key"));
  rec.headers = QV_TRY(r.byte_map("headers"));
  rec.payload = QV_TRY(r.bytes("payload"));
  rec.value_is_null = QV_TRY(r.flag("value_is_null"));
  return rec;
}

// The fields both Kafka forms open with.
Read<void> read_kafka_head(Reader& r, broker::command_kinds::PublishKafkaBatch& b) {
  b.project = QV_TRY(r.uuid());
  b.topic = QV_TRY(r.text("topic"));
  b.partition = QV_TRY(r.i32("partition"));
  b.resolved_time_ms = QV_TRY(r.i64("resolved_time_ms"));
  return {};
}

Read<BrokerCommand> read_kafka(Reader& r) {
  broker::command_kinds::PublishKafkaBatch b;
  QV_CHECK(read_kafka_head(r, b));
  const std::uint64_t n = QV_TRY(r.list_head(b.records, "records"));
  for (std::uint64_t i = 0; i < n; ++i) b.records.push_back(QV_TRY(read_kafka_record(r)));
  return BrokerCommand(std::move(b));
}

// The value and create times, or the empty-list fault (told apart by the
// caller's message).
struct UniformKafka {
  broker::command_kinds::PublishKafkaBatch batch;
  bool empty = false;
};

Read<UniformKafka> read_uniform_kafka(Reader& r) {
  UniformKafka u;
  auto& b = u.batch;
  QV_CHECK(read_kafka_head(r, b));
  const Bytes value = QV_TRY(r.bytes("value"));
  const std::uint64_t n = QV_TRY(r.varint("create times"));
  // Each record gets its own copy of the value: a few bytes of input could
  // otherwise ask for terabytes. The broker never admits a batch past these
  // bounds, so a stored one that passes them is damaged.
  if (n > broker::kMaxBatchRecords || (n != 0 && value.size() > broker::kMaxBatchBytes / n)) {
    return std::unexpected(std::string("expanded batch exceeds the broker's batch bounds"));
  }
  if (n <= r.remaining()) {
    b.records.reserve(std::min<std::size_t>(static_cast<std::size_t>(n), kMaxListReserve / sizeof(KafkaBatchRecord)));
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    KafkaBatchRecord rec;
    rec.create_time_ms = QV_TRY(r.i64("create times"));
    rec.payload = value;
    b.records.push_back(std::move(rec));
  }
  u.empty = n == 0;
  return u;
}

Read<BrokerCommand> read_amqp(Reader& r) {
  broker::command_kinds::PublishAmqpUniformBatch b;
  b.project = QV_TRY(r.uuid());
  b.resolved_time_ms = QV_TRY(r.i64("resolved_time_ms"));
  b.exchange = QV_TRY(r.text("exchange"));
  b.routing_key = QV_TRY(r.text("routing_key"));
  b.mandatory = QV_TRY(r.flag("mandatory"));
  b.properties = QV_TRY(r.byte_map("properties"));
  b.headers = QV_TRY(r.byte_map("headers"));
  const std::uint64_t n = QV_TRY(r.list_head(b.payloads, "payloads"));
  for (std::uint64_t i = 0; i < n; ++i) b.payloads.push_back(QV_TRY(r.bytes("payloads")));
  return BrokerCommand(std::move(b));
}

bool starts_with(std::span<const std::uint8_t> p, std::string_view magic, std::uint8_t version) noexcept {
  return p.size() >= 5 && std::memcmp(p.data(), magic.data(), 4) == 0 && p[4] == version;
}

types::Error invalid(std::string_view form, const std::string& detail) {
  return types::Error(ErrorCode::CorruptStorage, fmt::format("{} is invalid: {}", form, detail));
}

}  // namespace

std::optional<Result<Bytes>> encode_compact_broker_command(const BrokerCommand& command) {
  if (const auto* k = command.get_if<BrokerCommand::PublishKafkaBatch>()) {
    return is_uniform(*k) ? write_uniform_kafka(*k) : write_kafka(*k);
  }
  if (const auto* a = command.get_if<BrokerCommand::PublishAmqpUniformBatch>()) return write_amqp(*a);
  return std::nullopt;
}

bool is_compact_broker_payload(std::span<const std::uint8_t> payload) noexcept {
  return starts_with(payload, kKafkaMagic, kVersion1) || starts_with(payload, kKafkaMagic, kVersion2) ||
         starts_with(payload, kAmqpMagic, kVersion1);
}

Result<BrokerCommand> decode_compact_broker_command(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  if (starts_with(payload, kKafkaMagic, kVersion2)) {
    auto u = read_uniform_kafka(r);
    if (!u) return std::unexpected(invalid(kUniformKafkaForm, u.error()));
    if (u->empty) return types::fail(ErrorCode::CorruptStorage, "compact uniform-value Kafka mutation has no records");
    return BrokerCommand(std::move(u->batch));
  }
  if (starts_with(payload, kKafkaMagic, kVersion1)) {
    auto c = read_kafka(r);
    if (!c) return std::unexpected(invalid(kKafkaForm, c.error()));
    return std::move(*c);
  }
  if (starts_with(payload, kAmqpMagic, kVersion1)) {
    auto c = read_amqp(r);
    if (!c) return std::unexpected(invalid(kAmqpForm, c.error()));
    return std::move(*c);
  }
  return types::fail(ErrorCode::Internal, "payload has no compact broker form");
}

}  // namespace qv::server
