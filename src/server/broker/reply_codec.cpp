#include "server/broker/reply_codec.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "server/broker/command.h"
#include "server/broker/ingress_codec.h"
#include "server/broker/stream_fields.h"
#include "types/bounded_encoding.h"

namespace qv::server::broker {

namespace cbor = types::cbor;
using cbor::DecodeResult;
using cbor::Decoder;
using cbor::fail_decode;
using cbor::Header;
using types::Result;
using R = BrokerReply;
using namespace stream_fields;

namespace {

constexpr std::array<std::string_view, 14> kReplyNames = {
    "Declared",
    "TopicAlreadyExists",
    "Deleted",
    "Unbound",
    "MessagesDiscarded",
    "Published",
    "KafkaBatchPublished",
    "AmqpBatchPublished",
    "AmqpUniformBatchPublished",
    "Group",
    "OffsetCommitted",
    "Acknowledged",
    "Deliveries",
    "Retained",
};
static_assert(std::variant_size_v<R::Variant> == kReplyNames.size());

// Room reserved ahead of reading for lists whose heads a corrupt input may forge.
constexpr std::uint64_t kMaxReservedPairs = 65536;
constexpr std::uint64_t kMaxReservedPairLists = 43690;
constexpr std::uint64_t kMaxReservedDeliveries = (1u << 20) / sizeof(Delivery);

// ---------------------------------------------------------------------------
// Writing

Result<void> write_pairs(cbor::Encoder& enc, const std::vector<StreamOffsetPair>& pairs) {
  QV_CHECK(enc.write_array_head(pairs.size()));
  for (const auto& [stream, offset] : pairs) {
    QV_CHECK(enc.write_array_head(2));
    QV_CHECK(enc.write_uint(stream.value));
    QV_CHECK(enc.write_uint(offset));
  }
  return {};
}

Result<void> write_payload_record(cbor::Encoder& enc, const PayloadRecord& p) {
  QV_CHECK(enc.write_map_head(5));
  QV_CHECK(enc.write_field("id", p.id.value));
  QV_CHECK(enc.write_field("resolved_time_ms", p.resolved_time_ms));
  QV_CHECK(enc.write_text("ingress"));
  QV_CHECK(write_ingress(enc, p.ingress));
  QV_CHECK(enc.write_text("payload"));
  QV_CHECK(enc.write_byte_array(p.payload.span()));
  QV_CHECK(enc.write_text("checksum"));
  return enc.write_byte_array(p.checksum);
}

Result<void> write_delivery(cbor::Encoder& enc, const Delivery& d) {
  QV_CHECK(enc.write_map_head(8));
  QV_CHECK(enc.write_field("queue", d.queue));
  QV_CHECK(enc.write_field("offset", d.offset));
  QV_CHECK(enc.write_field("delivery_tag", d.delivery_tag));
  QV_CHECK(enc.write_field("redelivered", d.redelivered));
  QV_CHECK(enc.write_field("death_count", d.death_count));
  QV_CHECK(enc.write_field("exchange", d.exchange));
  QV_CHECK(enc.write_field("routing_key", d.routing_key));
  QV_CHECK(enc.write_text("payload"));
  if (!d.payload) types::panic("a delivery without its payload record");
  return write_payload_record(enc, *d.payload);
}

Result<void> write_struct_head(cbor::Encoder& enc, std::string_view name, std::uint64_t fields) {
  QV_CHECK(enc.write_map_head(1));
  QV_CHECK(enc.write_text(name));
  return enc.write_map_head(fields);
}

// ---------------------------------------------------------------------------
// Reading

// (StreamId, offset) pairs: an array (a byte string reads as its bytes, so
// only an empty one passes), each pair an array of two unsigned integers.
DecodeResult<std::vector<StreamOffsetPair>> read_pairs(Decoder& d) {
  const Header h = QV_TRY(d.pull_untagged());
  std::vector<StreamOffsetPair> out;
  if (h.kind == Header::Kind::Bytes) {
    const std::string_view b = QV_TRY(d.read_string_body(h));
    if (b.empty()) return out;
    return fail_decode(
        cbor::invalid_type(cbor::Unexpected::unsigned_(static_cast<std::uint8_t>(b[0])), "a tuple of size 2"));
  }
  if (h.kind != Header::Kind::Array) return fail_decode(cbor::invalid_type(h.unexpected(), "a sequence"));
  Decoder::Seq seq = QV_TRY(d.begin_container(h));
  if (!seq.indefinite) out.reserve(static_cast<std::size_t>(std::min(seq.remaining, kMaxReservedPairs)));
  while (QV_TRY(d.next(seq))) {
    const Header p = QV_TRY(d.pull_untagged());
    if (p.kind != Header::Kind::Array) return fail_decode(cbor::invalid_type(p.unexpected(), "a tuple of size 2"));
    Decoder::Seq pair = QV_TRY(d.begin_container(p));
    std::uint64_t got = 0;
    std::uint64_t values[2] = {0, 0};
    while (QV_TRY(d.next(pair))) {
      if (got == 2) return fail_decode(cbor::invalid_length(3, "a tuple of size 2"));
      values[got++] = QV_TRY(d.read_u64());
    }
    if (got < 2) return fail_decode(cbor::invalid_length(got, "a tuple of size 2"));
    out.emplace_back(StreamId{values[0]}, values[1]);
  }
  return out;
}

DecodeResult<std::vector<std::vector<StreamOffsetPair>>> read_pair_lists(Decoder& d) {
  Decoder::Seq seq = QV_TRY(d.begin_array());
  std::vector<std::vector<StreamOffsetPair>> out;
  if (!seq.indefinite) out.reserve(static_cast<std::size_t>(std::min(seq.remaining, kMaxReservedPairLists)));
  while (QV_TRY(d.next(seq))) out.push_back(QV_TRY(read_pairs(d)));
  return out;
}

DecodeResult<std::string> read_text(Decoder& d) { return std::string(QV_TRY(d.read_text())); }

constexpr std::array<std::string_view, 5> kPayloadRecordNames = {"id", "resolved_time_ms", "ingress", "payload",
                                                                 "checksum"};
constexpr std::array<std::string_view, 8> kDeliveryNames = {"queue",       "offset",   "delivery_tag", "redelivered",
                                                            "death_count", "exchange", "routing_key",  "payload"};

DecodeResult<PayloadRecord> read_payload_record(Decoder& d) {
  PayloadRecord p;
  const cbor::FieldMask seen =
      QV_TRY(read_record_map(d, kPayloadRecordNames, true, [&](std::size_t f) -> DecodeResult<void> {
        switch (f) {
          case 0: p.id.value = QV_TRY(d.read_u64()); break;
          case 1: p.resolved_time_ms = QV_TRY(d.read_i64()); break;
          case 2: p.ingress = QV_TRY(read_ingress(d)); break;
          case 3: {
            const std::vector<std::uint8_t> b = QV_TRY(cbor::read_byte_array(d));
            p.payload = types::SharedBytes::copy_of(std::span<const std::uint8_t>(b));
            break;
          }
          default: p.checksum = QV_TRY(read_digest(d)); break;
        }
        return {};
      }));
  QV_CHECK(require_all(seen, kPayloadRecordNames));
  return p;
}

DecodeResult<Delivery> read_delivery(Decoder& d) {
  Delivery out;
  const cbor::FieldMask seen =
      QV_TRY(read_record_map(d, kDeliveryNames, false, [&](std::size_t f) -> DecodeResult<void> {
        switch (f) {
          case 0: out.queue = QV_TRY(read_text(d)); break;
          case 1: out.offset = QV_TRY(d.read_u64()); break;
          case 2: out.delivery_tag = QV_TRY(d.read_u64()); break;
          case 3: out.redelivered = QV_TRY(d.read_bool()); break;
          case 4: out.death_count = QV_TRY(d.read_u32()); break;
          case 5: out.exchange = QV_TRY(read_text(d)); break;
          case 6: out.routing_key = QV_TRY(read_text(d)); break;
          default: {
            PayloadRecord p = QV_TRY(read_payload_record(d));
            out.payload = std::make_shared<const PayloadRecord>(std::move(p));
            break;
          }
        }
        return {};
      }));
  QV_CHECK(require_all(seen, kDeliveryNames));
  return out;
}

DecodeResult<std::vector<std::string>> read_text_list(Decoder& d) {
  Decoder::Seq seq = QV_TRY(d.begin_array());
  std::vector<std::string> out;
  while (QV_TRY(d.next(seq))) out.push_back(QV_TRY(read_text(d)));
  return out;
}

DecodeResult<ByteMap> read_metadata(Decoder& d) {
  Decoder::Seq seq = QV_TRY(d.begin_map());
  ByteMap out;
  while (QV_TRY(d.next(seq))) {
    std::string key = QV_TRY(read_text(d));
    out.insert_or_assign(std::move(key), QV_TRY(cbor::read_byte_array(d)));
  }
  return out;
}

// The body of a struct variant: a map by name (unknown keys skipped) or an
// array by position; tags are not skipped here.
template <std::size_t N, typename F>
DecodeResult<void> read_struct_body(Decoder& d, std::string_view variant, const std::array<std::string_view, N>& names,
                                    F&& on_field) {
  const Header h = QV_TRY(d.pull());
  if (h.kind == Header::Kind::Map) {
    Decoder::Seq seq = QV_TRY(d.begin_container(h));
    cbor::FieldMask seen = 0;
    while (QV_TRY(d.next(seq))) {
      const Header kh = QV_TRY(d.pull_untagged());
      if ((kh.kind != Header::Kind::Text && kh.kind != Header::Kind::Bytes) || kh.indefinite ||
          kh.arg > cbor::kScratchBytes) {
        return fail_decode(cbor::invalid_type(kh.unexpected(), "str or bytes"));
      }
      const std::size_t f = index_of(QV_TRY(d.read_string_body(kh)), names);
      if (f == SIZE_MAX) {
        QV_CHECK(d.skip());
        continue;
      }
      if (seen & (cbor::FieldMask{1} << f)) return fail_decode(cbor::duplicate_field(names[f]));
      seen |= cbor::FieldMask{1} << f;
      QV_CHECK(on_field(f));
    }
    return require_all(seen, names);
  }
  if (h.kind == Header::Kind::Array) {
    Decoder::Seq seq = QV_TRY(d.begin_container(h));
    for (std::size_t f = 0; f < N; ++f) {
      if (!QV_TRY(d.next(seq))) {
        return fail_decode(cbor::invalid_length(
            f, fmt::format("struct variant BrokerReply::{} with {} element{}", variant, N, N == 1 ? "" : "s")));
      }
      QV_CHECK(on_field(f));
    }
    // Elements past the last field are left unread.
    return {};
  }
  return fail_decode(cbor::invalid_type(h.unexpected(), fmt::format("struct variant BrokerReply::{}", variant)));
}

DecodeResult<R> read_variant_body(Decoder& d, std::size_t v) {
  switch (v) {
    case 4: {
      R::MessagesDiscarded r;
      static constexpr std::array<std::string_view, 1> kNames = {"message_count"};
      QV_CHECK(read_struct_body(d, kReplyNames[v], kNames, [&](std::size_t) -> DecodeResult<void> {
        r.message_count = QV_TRY(d.read_u32());
        return {};
      }));
      return R(r);
    }
    case 5: {
      R::Published r;
      static constexpr std::array<std::string_view, 2> kNames = {"message", "offsets"};
      QV_CHECK(read_struct_body(d, kReplyNames[v], kNames, [&](std::size_t f) -> DecodeResult<void> {
        if (f == 0) {
          r.message.value = QV_TRY(d.read_u64());
        } else {
          r.offsets = QV_TRY(read_pairs(d));
        }
        return {};
      }));
      return R(std::move(r));
    }
    case 6: {
      R::KafkaBatchPublished r;
      static constexpr std::array<std::string_view, 2> kNames = {"first_offset", "record_count"};
      QV_CHECK(read_struct_body(d, kReplyNames[v], kNames, [&](std::size_t f) -> DecodeResult<void> {
        if (f == 0) {
          r.first_offset = QV_TRY(d.read_u64());
        } else {
          r.record_count = QV_TRY(d.read_u32());
        }
        return {};
      }));
      return R(r);
    }
    case 7: {
      R::AmqpBatchPublished r;
      static constexpr std::array<std::string_view, 1> kNames = {"offsets"};
      QV_CHECK(read_struct_body(d, kReplyNames[v], kNames, [&](std::size_t) -> DecodeResult<void> {
        r.offsets = QV_TRY(read_pair_lists(d));
        return {};
      }));
      return R(std::move(r));
    }
    case 8: {
      R::AmqpUniformBatchPublished r;
      static constexpr std::array<std::string_view, 2> kNames = {"record_count", "routed"};
      QV_CHECK(read_struct_body(d, kReplyNames[v], kNames, [&](std::size_t f) -> DecodeResult<void> {
        if (f == 0) {
          r.record_count = QV_TRY(d.read_u32());
        } else {
          r.routed = QV_TRY(d.read_bool());
        }
        return {};
      }));
      return R(r);
    }
    case 9: {
      R::Group r;
      static constexpr std::array<std::string_view, 5> kNames = {"generation", "leader", "members", "protocol",
                                                                 "metadata"};
      QV_CHECK(read_struct_body(d, kReplyNames[v], kNames, [&](std::size_t f) -> DecodeResult<void> {
        switch (f) {
          case 0: r.generation = QV_TRY(d.read_i32()); break;
          case 1: r.leader = QV_TRY(read_text(d)); break;
          case 2: r.members = QV_TRY(read_text_list(d)); break;
          case 3: r.protocol = QV_TRY(read_text(d)); break;
          default: r.metadata = QV_TRY(read_metadata(d)); break;
        }
        return {};
      }));
      return R(std::move(r));
    }
    case 12: {
      std::vector<Delivery> list = QV_TRY(read_deliveries(d));
      return R(R::Deliveries{std::move(list)});
    }
    case 13: {
      R::Retained r;
      static constexpr std::array<std::string_view, 2> kNames = {"removed_references", "removed_payloads"};
      QV_CHECK(read_struct_body(d, kReplyNames[v], kNames, [&](std::size_t f) -> DecodeResult<void> {
        (f == 0 ? r.removed_references : r.removed_payloads) = QV_TRY(d.read_u64());
        return {};
      }));
      return R(r);
    }
    default: break;
  }
  types::panic("broker reply variant without a body");
}

bool is_unit(std::size_t v) { return v <= 3 || v == 10 || v == 11; }

R unit_reply(std::size_t v) {
  switch (v) {
    case 0: return R::Declared{};
    case 1: return R::TopicAlreadyExists{};
    case 2: return R::Deleted{};
    case 3: return R::Unbound{};
    case 10: return R::OffsetCommitted{};
    default: return R::Acknowledged{};
  }
}

}  // namespace

Result<void> write_deliveries(cbor::Encoder& enc, const std::vector<Delivery>& deliveries) {
  QV_CHECK(enc.write_array_head(deliveries.size()));
  for (const Delivery& d : deliveries) QV_CHECK(write_delivery(enc, d));
  return {};
}

Result<void> write_broker_reply(cbor::Encoder& enc, const BrokerReply& reply) {
  const std::string_view name = kReplyNames[reply.value.index()];
  return std::visit(
      [&](const auto& r) -> Result<void> {
        using V = std::remove_cvref_t<decltype(r)>;
        if constexpr (std::is_same_v<V, R::MessagesDiscarded>) {
          QV_CHECK(write_struct_head(enc, name, 1));
          return enc.write_field("message_count", r.message_count);
        } else if constexpr (std::is_same_v<V, R::Published>) {
          QV_CHECK(write_struct_head(enc, name, 2));
          QV_CHECK(enc.write_field("message", r.message.value));
          QV_CHECK(enc.write_text("offsets"));
          return write_pairs(enc, r.offsets);
        } else if constexpr (std::is_same_v<V, R::KafkaBatchPublished>) {
          QV_CHECK(write_struct_head(enc, name, 2));
          QV_CHECK(enc.write_field("first_offset", r.first_offset));
          return enc.write_field("record_count", r.record_count);
        } else if constexpr (std::is_same_v<V, R::AmqpBatchPublished>) {
          QV_CHECK(write_struct_head(enc, name, 1));
          QV_CHECK(enc.write_text("offsets"));
          QV_CHECK(enc.write_array_head(r.offsets.size()));
          for (const auto& pairs : r.offsets) QV_CHECK(write_pairs(enc, pairs));
          return {};
        } else if constexpr (std::is_same_v<V, R::AmqpUniformBatchPublished>) {
          QV_CHECK(write_struct_head(enc, name, 2));
          QV_CHECK(enc.write_field("record_count", r.record_count));
          return enc.write_field("routed", r.routed);
        } else if constexpr (std::is_same_v<V, R::Group>) {
          QV_CHECK(write_struct_head(enc, name, 5));
          QV_CHECK(enc.write_field("generation", r.generation));
          QV_CHECK(enc.write_field("leader", r.leader));
          QV_CHECK(enc.write_text("members"));
          QV_CHECK(enc.write_array_head(r.members.size()));
          for (const std::string& m : r.members) QV_CHECK(enc.write_text(m));
          QV_CHECK(enc.write_field("protocol", r.protocol));
          QV_CHECK(enc.write_text("metadata"));
          return write_byte_map(enc, r.metadata);
        } else if constexpr (std::is_same_v<V, R::Deliveries>) {
          QV_CHECK(enc.write_map_head(1));
          QV_CHECK(enc.write_text(name));
          return write_deliveries(enc, r.deliveries);
        } else if constexpr (std::is_same_v<V, R::Retained>) {
          QV_CHECK(write_struct_head(enc, name, 2));
          QV_CHECK(enc.write_field("removed_references", r.removed_references));
          return enc.write_field("removed_payloads", r.removed_payloads);
        } else {
          return enc.write_text(name);
        }
      },
      reply.value);
}

std::vector<std::uint8_t> encode_broker_reply(const std::optional<BrokerReply>& reply) {
  std::vector<std::uint8_t> out;
  cbor::Encoder enc(out);
  // A growable vector refuses nothing.
  (void)(reply ? write_broker_reply(enc, *reply) : enc.write_null());
  return out;
}

DecodeResult<std::vector<Delivery>> read_deliveries(Decoder& d) {
  const Header h = QV_TRY(d.pull_untagged());
  std::vector<Delivery> out;
  if (h.kind == Header::Kind::Bytes) {
    const std::string_view b = QV_TRY(d.read_string_body(h));
    if (b.empty()) return out;
    return fail_decode(
        cbor::invalid_type(cbor::Unexpected::unsigned_(static_cast<std::uint8_t>(b[0])), "struct Delivery"));
  }
  if (h.kind != Header::Kind::Array) return fail_decode(cbor::invalid_type(h.unexpected(), "a sequence"));
  Decoder::Seq seq = QV_TRY(d.begin_container(h));
  // The head's count is not trusted for more than about 1 MiB of records.
  if (!seq.indefinite) out.reserve(static_cast<std::size_t>(std::min(seq.remaining, kMaxReservedDeliveries)));
  while (QV_TRY(d.next(seq))) out.push_back(QV_TRY(read_delivery(d)));
  return out;
}

DecodeResult<BrokerReply> read_broker_reply(Decoder& d) {
  const Header h = QV_TRY(d.pull_untagged());
  if (h.kind == Header::Kind::Text) {
    if (h.indefinite || h.arg > cbor::kScratchBytes)
      return fail_decode(cbor::invalid_type(h.unexpected(), "str or bytes"));
    const std::string_view name = QV_TRY(d.read_string_body(h));
    const std::size_t v = index_of(name, kReplyNames);
    if (v == SIZE_MAX) return fail_decode(cbor::unknown_variant(name, kReplyNames));
    if (is_unit(v)) return unit_reply(v);
    // A variant with content given by its name alone.
    return fail_decode(cbor::invalid_type(cbor::Unexpected::simple(cbor::Unexpected::Kind::UnitVariant),
                                          v == 12 ? "newtype variant" : "struct variant"));
  }
  if (h.kind == Header::Kind::Map && !h.indefinite && h.arg == 1) {
    // The map takes a nesting level while its body is read.
    QV_CHECK(d.enter());
    const std::string_view name = QV_TRY(read_name(d));
    const std::size_t v = index_of(name, kReplyNames);
    if (v == SIZE_MAX) return fail_decode(cbor::unknown_variant(name, kReplyNames));
    // The value of a unit variant's entry is left unread: nothing follows
    // the reply that it could shift.
    if (is_unit(v)) {
      d.leave();
      return unit_reply(v);
    }
    BrokerReply r = QV_TRY(read_variant_body(d, v));
    d.leave();
    return r;
  }
  return fail_decode(cbor::invalid_type(h.unexpected(), "enum"));
}

Result<std::optional<BrokerReply>> decode_broker_reply(std::span<const std::uint8_t> bytes) {
  Decoder d(bytes, cbor::kDefaultNesting);
  auto res = [&]() -> DecodeResult<std::optional<BrokerReply>> {
    // Only an untagged null or undefined is an absent reply.
    const Header h = QV_TRY(d.pull());
    if (h.kind == Header::Kind::Simple && (h.arg == cbor::kNull || h.arg == cbor::kUndefined)) {
      return std::optional<BrokerReply>();
    }
    d.push_back(h);
    BrokerReply r = QV_TRY(read_broker_reply(d));
    return std::optional<BrokerReply>(std::move(r));
  }();
  if (!res) return std::unexpected(types::detail::reply_invalid(res.error()));
  return std::move(*res);
}

}  // namespace qv::server::broker
