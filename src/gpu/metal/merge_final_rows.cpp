#include "gpu/metal/merge_final_rows.h"

#include <algorithm>
#include <limits>

#include "execution/backend/resident_bound_merge_payload.h"

namespace qv::gpu {

using execution::ResidentRowCreateEntity;
using execution::ResidentRowCreateEntityOrigin;
using execution::ResidentRowCreateWorkRow;
using types::EntityKind;
using types::ErrorCode;
using types::fail;
using types::Result;

namespace {

std::uint64_t wide(std::uint32_t lo, std::uint32_t hi) noexcept {
  return static_cast<std::uint64_t>(lo) | static_cast<std::uint64_t>(hi) << 32;
}
void put_wide(std::vector<std::uint32_t>& out, std::uint64_t v) {
  out.push_back(static_cast<std::uint32_t>(v));
  out.push_back(static_cast<std::uint32_t>(v >> 32));
}

bool mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) noexcept { return !__builtin_mul_overflow(a, b, &out); }
bool add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) noexcept { return !__builtin_add_overflow(a, b, &out); }

std::unexpected<types::Error> corrupt(const char* message) { return fail(ErrorCode::CorruptStorage, message); }

// One lane's entity, or the first rule it breaks.
Result<ResidentRowCreateEntity> lane_of(const MergeFinalRowsShape& shape, const std::uint32_t* w) {
  ResidentRowCreateEntity e;
  e.identity = wide(w[0], w[1]);
  if (e.identity == 0) return corrupt("Metal bound final entity slot remained unbound");
  if (w[2] > static_cast<std::uint32_t>(EntityKind::Relationship))
    return corrupt("Metal bound final entity lane names no entity kind");
  e.kind = static_cast<EntityKind>(w[2]);
  const bool stored = w[3] != kMergeFinalNone;
  const bool local = w[4] != kMergeFinalNone;
  const std::uint64_t sequence = wide(w[5], w[6]);
  // An origin names a command of the request (commands are u16); a lane
  // without one carries no sequence, so one entity has one spelling.
  if (stored == local || (local && (w[4] > std::numeric_limits<std::uint16_t>::max() || w[4] >= shape.commands)) ||
      (!local && sequence != 0))
    return corrupt("Metal bound final entity lane has invalid provenance");
  if (stored) {
    const std::uint64_t bound = e.kind == EntityKind::Node ? shape.node_rows : shape.relationship_rows;
    if (w[3] >= bound) return corrupt("Metal bound final entity lane names a row outside the image");
    e.resident_row = w[3];
  } else {
    e.origin = ResidentRowCreateEntityOrigin{sequence, static_cast<std::uint16_t>(w[4])};
  }
  return e;
}

}  // namespace

Result<std::uint64_t> merge_final_row_words(const MergeFinalRowsShape& shape) {
  std::uint64_t lanes = 0, row = 0, all = 0;
  if (!mul(shape.slots, kMergeFinalLaneWords, lanes) || !add(lanes, shape.reads, row) ||
      !add(row, kMergeFinalLineageWords, row) || !mul(row, shape.rows, all))
    return fail(ErrorCode::ResultBudgetExceeded, "Metal bound final rows packet overflows u64");
  return all;
}

Result<std::vector<std::uint32_t>> write_merge_final_rows(const MergeFinalRowsShape& shape,
                                                          const MergeFinalRows& rows) {
  const std::uint64_t words = QV_TRY(merge_final_row_words(shape));
  std::uint64_t candidates = 0, entities = 0;
  if (rows.work_rows.size() != shape.rows || !mul(shape.rows, shape.reads, candidates) ||
      rows.candidates.size() != candidates || !mul(shape.rows, shape.slots, entities) ||
      rows.entities.size() != entities)
    return fail(ErrorCode::Internal, "Metal bound final rows do not have the packet's shape");
  std::vector<std::uint32_t> out;
  out.reserve(words);
  for (std::uint64_t r = 0; r < shape.rows; ++r) {
    const ResidentRowCreateWorkRow& row = rows.work_rows[r];
    if (row.index != r || row.source > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail(ErrorCode::Internal, "Metal bound final row {} is not the packet's row", r);
    put_wide(out, row.source);
    out.insert(out.end(), rows.candidates.begin() + static_cast<std::ptrdiff_t>(r * shape.reads),
               rows.candidates.begin() + static_cast<std::ptrdiff_t>((r + 1) * shape.reads));
    for (std::uint64_t s = 0; s < shape.slots; ++s) {
      const ResidentRowCreateEntity& e = rows.entities[r * shape.slots + s];
      put_wide(out, e.identity);
      out.push_back(static_cast<std::uint32_t>(e.kind));
      out.push_back(e.resident_row.value_or(kMergeFinalNone));
      out.push_back(e.origin ? e.origin->command : kMergeFinalNone);
      put_wide(out, e.origin ? e.origin->sequence : 0);
    }
  }
  return out;
}

Result<MergeFinalRows> decode_merge_final_rows(const MergeFinalRowsShape& shape, std::span<const std::uint32_t> words) {
  const std::uint64_t expected = QV_TRY(merge_final_row_words(shape));
  if (words.size() != expected)
    return fail(ErrorCode::CorruptStorage, "Metal bound final rows packet holds {} words where its shape holds {}",
                words.size(), expected);
  MergeFinalRows out;
  out.work_rows.reserve(shape.rows);
  out.candidates.reserve(shape.rows * shape.reads);
  out.entities.reserve(shape.rows * shape.slots);
  const std::uint32_t* w = words.data();
  for (std::uint64_t r = 0; r < shape.rows; ++r) {
    const std::uint64_t source = wide(w[0], w[1]);
    if (source > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return corrupt("Metal bound final source lineage is negative");
    out.work_rows.push_back(ResidentRowCreateWorkRow{r, source});
    w += kMergeFinalLineageWords;
    for (std::uint64_t k = 0; k < shape.reads; ++k, ++w) {
      // A statement-local node's read names no row.
      if (*w != kMergeFinalNone && *w >= shape.node_rows)
        return corrupt("Metal bound final candidate row lies outside the image");
      out.candidates.push_back(*w);
    }
    for (std::uint64_t s = 0; s < shape.slots; ++s, w += kMergeFinalLaneWords)
      out.entities.push_back(QV_TRY(lane_of(shape, w)));
  }
  return out;
}

Result<MergeFinalRowsShape> merge_final_rows_shape(const execution::ResidentMergeRequest& q, std::uint64_t rows,
                                                   std::uint64_t node_rows, std::uint64_t relationship_rows) {
  namespace bm = execution::bound_merge;
  using Semantic = bm::ResidentRowBoundRelationshipCommand::Kind;
  const auto lifted = QV_TRY(bm::lift(q, bm::Sealing::Skip, bm::Rows::AsInputs));
  const auto& body = lifted.request.body;
  MergeFinalRowsShape shape{rows,
                            0,
                            std::max<std::uint64_t>(body.program.entity_slots, q.entity_slots),
                            q.commands.size(),
                            node_rows,
                            relationship_rows};
  for (const auto& c : q.commands) shape.slots = std::max<std::uint64_t>(shape.slots, c.slot + 1u);
  for (const auto& s : body.semantics)
    if (s.kind == Semantic::NodeMatch || s.kind == Semantic::OrderedNodeScan) ++shape.reads;
  return shape;
}

Result<MergeFinalRows> metal_merge_final_rows(const execution::ResidentMergeRequest& q,
                                              const execution::ResidentMergeResult& result, std::uint64_t node_rows,
                                              std::uint64_t relationship_rows) {
  namespace bm = execution::bound_merge;
  const auto lifted = QV_TRY(bm::lift(q, bm::Sealing::Skip, bm::Rows::AsInputs));
  auto payload = QV_TRY(bm::lift_merge_result(q, lifted, result));
  const MergeFinalRowsShape shape =
      QV_TRY(merge_final_rows_shape(q, payload.work_rows.size(), node_rows, relationship_rows));
  const MergeFinalRows said{std::move(payload.work_rows), std::move(payload.candidates), std::move(payload.entities)};
  const std::vector<std::uint32_t> words = QV_TRY(write_merge_final_rows(shape, said));
  return decode_merge_final_rows(shape, words);
}

}  // namespace qv::gpu
