#pragma once
// Broker payload segments: message bodies live in content-addressed segment
// files, never in the broker state.
//
// Writer interface (what a publishing arm does, in this order):
//   1. Build one PendingPayloadRecord per message it creates (borrowed id,
//      ingress and payload bytes) and call one writer:
//        write_payload_segment_batch        record kind 1, "QVP2" + envelope
//        write_raw_amqp_payload_segment_batch kind 2, shared AMQP envelope
//        write_raw_kafka_payload_segment_batch kind 3, one record per
//                                             distinct payload value
//      Each returns the new file's descriptor, one location per input record
//      (input order) and one BLAKE3-256 payload checksum per input record.
//      The file is a pure function of its input: a rerun (staging, log
//      replay) finds the same name and reuses the file.
//   2. allocate_payload_segment_with_shared_ingress(state, descriptor,
//      live_records = number of messages, shared amqp / kafka ingress)
//      returns the segment id.
//   3. allocate_message_in_segment(state, id, resolved_time_ms, ingress,
//      payload, checksum from step 1, segment id, location) per message, in
//      file order.
//   4. Append the stream references.
// Nothing is recorded in the state before step 1 succeeded.
//
// Reading: load_payloads reads, decodes and checks a batch of message-table
// entries (every payload against its table entry and its BLAKE3 hash).
//
// The broker's state operations of this family are free functions over the
// state; BrokerStateMachine may forward its members to them.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "storage/segment_store.h"
#include "types/error.h"
#include "types/ids.h"

namespace qv::server {

// Defined by the broker state (records.h, state.h, reply.h) and the command
// records (command.h).
struct IngressMetadata;
struct StoredPayloadRecord;
struct BrokerPayloadSegment;
struct PayloadRecord;
struct KafkaBatchRecord;
class PayloadSegmentTable;
class BrokerStateMachine;

inline constexpr std::uint64_t kMaxBrokerPayloadBytes = 268'435'456;  // 256 MiB
inline constexpr std::uint16_t kPayloadRecordEncoded = 1;
inline constexpr std::uint16_t kPayloadRecordRawAmqp = 2;
inline constexpr std::uint16_t kPayloadRecordRawKafka = 3;
inline constexpr std::size_t kPayloadAppendRecords = 8192;
inline constexpr std::size_t kPayloadAppendBytes = 1'048'576;

using PayloadChecksum = storage::ContentHash;

// One message to write; everything is borrowed from the command.
struct PendingPayloadRecord {
  types::MessageId id;
  const IngressMetadata* ingress = nullptr;
  std::span<const std::uint8_t> payload;
};

struct WrittenPayloadSegment {
  storage::SegmentDescriptor descriptor;
  std::vector<storage::SegmentRecordLocation> locations;  // one per input record
  std::vector<PayloadChecksum> checksums;                 // BLAKE3-256 of each input payload
};

// A payload as decoded from a segment record, before it is checked against
// the message table.
struct PayloadSegmentRecord;

// --- writers ---------------------------------------------------------------

types::Result<WrittenPayloadSegment> write_payload_segment_batch(types::ProjectId project,
                                                                 std::int64_t resolved_time_ms,
                                                                 std::span<const PendingPayloadRecord> records,
                                                                 const storage::SegmentStore& store);
// Every record's ingress must be the amqp variant.
types::Result<WrittenPayloadSegment> write_raw_amqp_payload_segment_batch(
    types::ProjectId project, std::span<const PendingPayloadRecord> records, const storage::SegmentStore& store);
// Every record must carry a create time and no key, header or null value.
// Records with equal payloads share one record and location.
types::Result<WrittenPayloadSegment> write_raw_kafka_payload_segment_batch(
    types::ProjectId project, std::span<const KafkaBatchRecord> records, const storage::SegmentStore& store);

// --- state entries ---------------------------------------------------------

types::Result<std::uint64_t> allocate_payload_segment_with_shared_ingress(
    BrokerStateMachine& state, storage::SegmentDescriptor descriptor, std::uint32_t live_records,
    std::optional<IngressMetadata> shared_amqp_ingress, std::optional<IngressMetadata> shared_kafka_ingress);
// `checksum` is the writer's hash of `payload` (saves hashing it twice).
types::Result<types::MessageId> allocate_message_in_segment(BrokerStateMachine& state, types::MessageId id,
                                                            std::int64_t resolved_time_ms,
                                                            const IngressMetadata& ingress,
                                                            std::span<const std::uint8_t> payload,
                                                            const PayloadChecksum& checksum, std::uint64_t segment,
                                                            storage::SegmentRecordLocation location);

// --- reading ---------------------------------------------------------------

using LoadedPayloads = std::map<types::MessageId, std::shared_ptr<const PayloadRecord>>;

// Reads every entry (any order, each id once) and checks it; the map holds
// exactly the requested ids.
types::Result<LoadedPayloads> load_payloads(const PayloadSegmentTable& segments, const storage::SegmentStore& store,
                                            std::span<const StoredPayloadRecord> records);

// --- audit and snapshot hooks ----------------------------------------------

types::Result<void> validate_payload_segments(const BrokerStateMachine& state, const storage::SegmentStore& store);
// Sorted, each descriptor once.
std::vector<storage::SegmentDescriptor> payload_segments(const BrokerStateMachine& state);
std::optional<storage::SegmentDescriptor> newest_payload_segment_after(const BrokerStateMachine& state,
                                                                       types::MessageId after);

// --- release and accounting -------------------------------------------------

// Releases one message; unknown or released ids are no error.
types::Result<void> remove_payload(BrokerStateMachine& state, types::MessageId id);
// Releases every candidate no live stream of the project still refers to.
types::Result<void> reclaim_payload_candidates(BrokerStateMachine& state, types::ProjectId project,
                                               const std::set<types::MessageId>& candidates);
// retained_bytes plus the segment's shared-ingress share.
types::Result<std::uint64_t> accounted_payload_bytes(const PayloadSegmentTable& segments, std::uint64_t segment,
                                                     std::uint64_t retained_bytes);
// Saturating; 0 for none.
std::uint64_t ingress_accounted_bytes(const IngressMetadata* ingress) noexcept;

}  // namespace qv::server
