// Retention: trimming stream fronts by age, size and settlement, and the
// retain command around it.

#include <limits>

#include "server/broker/flow_commands.h"
#include "server/broker/paged_front.h"
#include "types/saturating.h"

namespace qv::server::broker {

namespace {

constexpr std::uint64_t kTrimReleaseSlots = kFrontReleasePages * StreamRecords::kPageCapacity;  // 37,376

struct Plan {
  StreamId stream;
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
};

std::int64_t age_of(std::int64_t now, std::int64_t then) noexcept {
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now, then, &age)) {
    return now < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return age;
}

// Drops the front reference; the list keeps live offset o at head + (o - base).
void trim_front(StreamRecords& records) {
  records.head += 1;
  if (records.head >= records.len()) {
    release_front(records.pages, records.len());
    records.head = 0;
  } else if (records.head >= kTrimReleaseSlots) {
    release_front(records.pages, kTrimReleaseSlots);
    records.head -= kTrimReleaseSlots;
  }
}

}  // namespace

Result<RetentionTrim> retain_streams(BrokerStateMachine& state, const ProjectId& project, std::int64_t now_ms) {
  std::vector<std::pair<StreamId, RetentionPolicy>> gathered;
  for (auto it = state.topics->lower_bound(ObjectKey{project, {}});
       it != state.topics->end() && it->first.project == project; ++it) {
    for (StreamId id : it->second.partitions) gathered.emplace_back(id, it->second.retention);
  }
  for (auto it = state.queues->lower_bound(ObjectKey{project, {}});
       it != state.queues->end() && it->first.project == project; ++it) {
    gathered.emplace_back(it->second.stream, it->second.retention);
  }

  std::vector<Plan> plans;
  for (const auto& [id, policy] : gathered) {
    const StreamState* s = state.streams.get(id);
    if (s == nullptr) return broker_error(ErrorCode::Internal, "retention stream is missing");
    std::uint64_t remaining = s->retained_bytes;
    std::uint64_t n = 0;
    const bool by_age = policy.max_age_ms && *policy.max_age_ms <= static_cast<std::uint64_t>(INT64_MAX);
    std::optional<Error> failure;
    s->records.for_each_live([&](const StreamReference& r) {
      if (r.delivery.is_unacked()) return false;
      const StoredPayloadRecord* message = state.payloads.get(r.message);
      if (message == nullptr) {
        failure = Error(ErrorCode::Internal, "retention payload is missing");
        return false;
      }
      const bool settled =
          r.delivery.kind == DeliveryState::Kind::Acknowledged || r.delivery.kind == DeliveryState::Kind::DeadLettered;
      const bool old =
          by_age && age_of(now_ms, message->resolved_time_ms) >= static_cast<std::int64_t>(*policy.max_age_ms);
      const bool over = policy.max_bytes && remaining > *policy.max_bytes;
      if (!settled && !old && !over) return false;
      auto a = BrokerStateMachine::accounted_payload_bytes(state.payload_segments, message->segment,
                                                           message->retained_bytes);
      if (!a) {
        failure = a.error();
        return false;
      }
      remaining = remaining > *a ? remaining - *a : 0;
      ++n;
      return true;
    });
    if (failure) return std::unexpected(*failure);
    if (n > 0) plans.push_back({id, n, s->retained_bytes - remaining});
  }

  RetentionTrim out;
  for (const Plan& plan : plans) {
    StreamState* s = state.streams.get_mut(plan.stream);
    if (s == nullptr) return broker_error(ErrorCode::Internal, "retention stream is missing");
    for (std::uint64_t k = 0; k < plan.count; ++k) {
      const StreamReference* front = s->records.head < s->records.len() ? s->records.get(s->records.head) : nullptr;
      if (front == nullptr) return broker_error(ErrorCode::Internal, "retention plan exceeds stream length");
      const std::uint64_t offset = front->offset;
      out.candidates.insert(front->message);
      trim_front(s->records);
      s->base_offset = types::sat_inc(offset);
      out.removed_references = types::sat_inc(out.removed_references);
    }
    s->retained_bytes = s->retained_bytes > plan.bytes ? s->retained_bytes - plan.bytes : 0;
  }
  return out;
}

Result<BrokerReply::Retained> apply_retain(BrokerStateMachine& state, const ProjectId& project,
                                           std::int64_t resolved_time_ms) {
  QV_CHECK(state.expire_group_members(project, resolved_time_ms));
  state.expire_delivery_leases(project, resolved_time_ms);
  RetentionTrim trim = QV_TRY(retain_streams(state, project, resolved_time_ms));
  const std::uint64_t before = state.payloads.count;
  QV_CHECK(state.reclaim_payload_candidates(project, trim.candidates));
  return BrokerReply::Retained{trim.removed_references, before - state.payloads.count};
}

}  // namespace qv::server::broker
