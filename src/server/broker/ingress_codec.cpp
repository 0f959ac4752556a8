#include "server/broker/ingress_codec.h"

#include "server/broker/command.h"
#include "server/broker/item_fields.h"

namespace qv::server::broker {

namespace cbor = types::cbor;
using cbor::DecodeResult;
using cbor::Decoder;
using cbor::fail_decode;
using cbor::Header;
using cbor::Item;
using types::Result;
using namespace item_fields;

namespace {

Result<void> write_optional_bytes(cbor::Encoder& enc, const std::optional<Bytes>& b) {
  return b ? enc.write_byte_array(*b) : enc.write_null();
}

constexpr std::array<std::string_view, 2> kVariantNames = {"kafka", "amqp"};
constexpr std::size_t kMaxNameBytes = cbor::kScratchBytes;

const RecordSpec<KafkaIngress, 4> kKafka{
    "struct variant IngressMetadata::Kafka",
    "struct variant IngressMetadata::Kafka with 4 elements",
    {{
        QV_FIELD(KafkaIngress, create_time_ms,
                 ([](const Item& i) { return read_optional<std::int64_t>(i, read_i64); })),
        QV_FIELD(KafkaIngress, key, ([](const Item& i) { return read_optional<Bytes>(i, read_bytes); })),
        QV_FIELD(KafkaIngress, headers, read_byte_map),
        QV_FIELD(KafkaIngress, value_is_null, read_bool),
    }},
    0b1011,
    true,
};

const RecordSpec<AmqpIngress, 5> kAmqp{
    "struct variant IngressMetadata::Amqp",
    "struct variant IngressMetadata::Amqp with 5 elements",
    {{
        QV_FIELD(AmqpIngress, exchange, read_text),
        QV_FIELD(AmqpIngress, routing_key, read_text),
        QV_FIELD(AmqpIngress, properties, read_byte_map),
        QV_FIELD(AmqpIngress, headers, read_byte_map),
        QV_FIELD(AmqpIngress, death_count, read_u32),
    }},
};

// The variant name: tags in front skipped, a definite text or byte string.
DecodeResult<std::size_t> read_variant_name(Decoder& d) {
  const Header h = QV_TRY(d.pull_untagged());
  if ((h.kind != Header::Kind::Text && h.kind != Header::Kind::Bytes) || h.indefinite || h.arg > kMaxNameBytes) {
    return fail_decode(cbor::invalid_type(h.unexpected(), "str or bytes"));
  }
  const std::string_view name = QV_TRY(d.read_string_body(h));
  for (std::size_t i = 0; i < kVariantNames.size(); ++i) {
    if (kVariantNames[i] == name) return i;
  }
  return fail_decode(cbor::unknown_variant(name, kVariantNames));
}

// The fields of the named variant from the buffered entries (a map) or
// elements (an array).
DecodeResult<IngressMetadata> read_variant(std::size_t variant, const Item& content) {
  if (variant == 0) {
    KafkaIngress k = QV_TRY(read_record(Content{&content}, kKafka));
    return IngressMetadata(std::move(k));
  }
  AmqpIngress a = QV_TRY(read_record(Content{&content}, kAmqp));
  return IngressMetadata(std::move(a));
}

// The metadata whose head `h` was pulled; no tag is skipped, so a tagged
// metadata is refused.
DecodeResult<IngressMetadata> read_ingress_after(Decoder& d, const Header& h) {
  if (h.kind == Header::Kind::Map) {
    // "kind" may stand anywhere; the other entries are kept until it is known.
    Decoder::Seq seq = QV_TRY(d.begin_container(h));
    std::optional<std::size_t> variant;
    std::vector<Item> kept;
    while (QV_TRY(d.next(seq))) {
      Item key = QV_TRY(d.read_item());
      if ((key.is(Item::Kind::Text) || key.is(Item::Kind::Bytes)) && key.str() == "kind") {
        if (variant) return fail_decode(cbor::duplicate_field("kind"));
        variant = QV_TRY(read_variant_name(d));
        continue;
      }
      Item value = QV_TRY(d.read_item());
      kept.push_back(std::move(key));
      kept.push_back(std::move(value));
    }
    if (!variant) return fail_decode(cbor::missing_field("kind"));
    const Item fields = Item::map(std::move(kept));
    return read_variant(*variant, fields);
  }
  if (h.kind == Header::Kind::Array) {
    Decoder::Seq seq = QV_TRY(d.begin_container(h));
    if (!QV_TRY(d.next(seq))) return fail_decode(cbor::missing_field("kind"));
    const std::size_t variant = QV_TRY(read_variant_name(d));
    std::vector<Item> elements;
    while (QV_TRY(d.next(seq))) elements.push_back(QV_TRY(d.read_item()));
    const Item fields = Item::array(std::move(elements));
    return read_variant(variant, fields);
  }
  return fail_decode(cbor::invalid_type(h.unexpected(), "internally tagged enum IngressMetadata"));
}

}  // namespace

Result<void> write_ingress(cbor::Encoder& enc, const IngressMetadata& ingress) {
  if (const auto* k = std::get_if<KafkaIngress>(&ingress)) {
    QV_CHECK(enc.write_map_head(5));
    QV_CHECK(enc.write_field("kind", "kafka"));
    QV_CHECK(enc.write_text("create_time_ms"));
    QV_CHECK(k->create_time_ms ? enc.write_int(*k->create_time_ms) : enc.write_null());
    QV_CHECK(enc.write_text("key"));
    QV_CHECK(write_optional_bytes(enc, k->key));
    QV_CHECK(enc.write_text("headers"));
    QV_CHECK(write_byte_map(enc, k->headers));
    QV_CHECK(enc.write_text("value_is_null"));
    return enc.write_bool(k->value_is_null);
  }
  const auto& a = std::get<AmqpIngress>(ingress);
  QV_CHECK(enc.write_map_head(6));
  QV_CHECK(enc.write_field("kind", "amqp"));
  QV_CHECK(enc.write_field("exchange", a.exchange));
  QV_CHECK(enc.write_field("routing_key", a.routing_key));
  QV_CHECK(enc.write_text("properties"));
  QV_CHECK(write_byte_map(enc, a.properties));
  QV_CHECK(enc.write_text("headers"));
  QV_CHECK(write_byte_map(enc, a.headers));
  QV_CHECK(enc.write_text("death_count"));
  return enc.write_uint(a.death_count);
}

Result<void> write_optional_ingress_field(cbor::Encoder& enc, std::string_view key,
                                          const std::optional<IngressMetadata>& ingress) {
  QV_CHECK(enc.write_text(key));
  return ingress ? write_ingress(enc, *ingress) : enc.write_null();
}

DecodeResult<std::optional<IngressMetadata>> read_optional_ingress(Decoder& d) {
  const Header h = QV_TRY(d.pull());
  if (h.kind == Header::Kind::Simple && (h.arg == cbor::kNull || h.arg == cbor::kUndefined)) {
    return std::optional<IngressMetadata>();
  }
  IngressMetadata m = QV_TRY(read_ingress_after(d, h));
  return std::optional<IngressMetadata>(std::move(m));
}

DecodeResult<IngressMetadata> read_ingress(Decoder& d) {
  const Header h = QV_TRY(d.pull());
  return read_ingress_after(d, h);
}

}  // namespace qv::server::broker
