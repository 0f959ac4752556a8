#pragma once
// The publishing arms of the broker and the size checks of their batches.

#include <span>
#include <vector>

#include "server/broker/command.h"
#include "server/broker/reply.h"
#include "server/broker/state.h"
#include "storage/segment_store.h"

namespace qv::server::broker {

inline constexpr std::size_t kMaxBatchRecords = 1'000'000;
inline constexpr std::uint64_t kMaxBatchBytes = 134'217'728;  // 128 MiB
inline constexpr std::size_t kMaxKafkaHeaderName = 32'767;

// Record count, payload sizes, Kafka header shapes and the batch byte total.
Result<void> validate_kafka_batch(std::span<const KafkaBatchRecord> records);
Result<void> validate_amqp_batch(std::span<const AmqpBatchRecord> records);
Result<void> validate_amqp_uniform_batch(const ByteMap& properties, const ByteMap& headers,
                                         std::span<const Bytes> payloads);

// Whether a Kafka batch goes into a raw segment: every record has a create
// time and no key, header or null value.
bool kafka_batch_is_raw(std::span<const KafkaBatchRecord> records) noexcept;

Result<BrokerReply> publish_kafka_batch(BrokerStateMachine& state, BrokerCommand::PublishKafkaBatch command,
                                        const storage::SegmentStore& segments);
Result<BrokerReply> publish_amqp(BrokerStateMachine& state, BrokerCommand::PublishAmqp command,
                                 const storage::SegmentStore& segments);
Result<BrokerReply> publish_amqp_batch(BrokerStateMachine& state, BrokerCommand::PublishAmqpBatch command,
                                       const storage::SegmentStore& segments);
Result<BrokerReply> publish_amqp_uniform_batch(BrokerStateMachine& state,
                                               BrokerCommand::PublishAmqpUniformBatch command,
                                               const storage::SegmentStore& segments);

}  // namespace qv::server::broker
