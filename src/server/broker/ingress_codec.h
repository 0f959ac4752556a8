#pragma once
// The one CBOR form of `IngressMetadata` (docs/formats/broker-ingress.md): a
// map tagged by "kind" ("kafka" or "amqp") first, then the variant's fields
// in declaration order. Written into snapshots (the shared ingress of a
// payload segment) and into retained delivery replies.

#include <optional>
#include <string_view>

#include "server/broker/records.h"
#include "types/cbor.h"
#include "types/error.h"

namespace qv::server::broker {

types::Result<void> write_ingress(types::cbor::Encoder& enc, const IngressMetadata& ingress);
// The key as text, then null for an absent metadata or the metadata's map.
types::Result<void> write_optional_ingress_field(types::cbor::Encoder& enc, std::string_view key,
                                                 const std::optional<IngressMetadata>& ingress);

// The snapshot reader: null or undefined gives an absent metadata.
types::cbor::DecodeResult<std::optional<IngressMetadata>> read_optional_ingress(types::cbor::Decoder& d);
// The reader of a required metadata (delivery replies, older payload
// records): null and undefined are refused like any other non-record item.
types::cbor::DecodeResult<IngressMetadata> read_ingress(types::cbor::Decoder& d);

}  // namespace qv::server::broker
