#include "gpu/metal/merge_final_rows.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <type_traits>
#include <variant>

#include "execution/backend/resident_bound_merge_payload.h"
#include "execution/backend/resident_merge.h"
#include "execution/backend/resident_read_stamps.h"
#include "execution/backend/resident_reference.h"
#include "gpu/metal/merge_effects.h"
#include "gpu/metal/merge_lineage.h"

namespace qv::gpu {

using execution::ResidentRowCreateEntity;
using execution::ResidentRowCreateEntityOrigin;
using execution::ResidentRowCreateWorkRow;
using types::EntityKind;
using types::ErrorCode;
using types::fail;
using types::Result;

namespace {

bool mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) noexcept { return !__builtin_mul_overflow(a, b, &out); }
bool add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) noexcept { return !__builtin_add_overflow(a, b, &out); }

std::unexpected<types::Error> corrupt(const char* message) { return fail(ErrorCode::CorruptStorage, message); }

}  // namespace

void put_merge_lane(std::vector<std::uint32_t>& out, const ResidentRowCreateEntity& e) {
  put_merge_wide(out, e.identity);
  out.push_back(static_cast<std::uint32_t>(e.kind));
  out.push_back(e.resident_row.value_or(kMergeFinalNone));
  out.push_back(e.origin ? e.origin->command : kMergeFinalNone);
  put_merge_wide(out, e.origin ? e.origin->sequence : 0);
}

Result<ResidentRowCreateEntity> decode_merge_lane(const MergeFinalRowsShape& shape, const std::uint32_t* w) {
  ResidentRowCreateEntity e;
  e.identity = merge_wide(w[0], w[1]);
  if (e.identity == 0) return corrupt("Metal bound final entity slot remained unbound");
  if (w[2] > static_cast<std::uint32_t>(EntityKind::Relationship))
    return corrupt("Metal bound final entity lane names no entity kind");
  e.kind = static_cast<EntityKind>(w[2]);
  const bool stored = w[3] != kMergeFinalNone;
  const bool local = w[4] != kMergeFinalNone;
  const std::uint64_t sequence = merge_wide(w[5], w[6]);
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
    put_merge_wide(out, row.source);
    out.insert(out.end(), rows.candidates.begin() + static_cast<std::ptrdiff_t>(r * shape.reads),
               rows.candidates.begin() + static_cast<std::ptrdiff_t>((r + 1) * shape.reads));
    for (std::uint64_t s = 0; s < shape.slots; ++s) put_merge_lane(out, rows.entities[r * shape.slots + s]);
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
    const std::uint64_t source = merge_wide(w[0], w[1]);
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
      out.entities.push_back(QV_TRY(decode_merge_lane(shape, w)));
  }
  return out;
}

// --- the output columns ------------------------------------------------------

namespace {

namespace bm = execution::bound_merge;
using types::ScalarValue;
using types::ValueKind;

constexpr std::uint64_t kOutputLimit = std::uint64_t{std::numeric_limits<std::uint16_t>::max()} + 1;

std::uint64_t value_outputs(std::span<const MergeOutputShape> outputs) {
  return static_cast<std::uint64_t>(std::count_if(outputs.begin(), outputs.end(), [](const MergeOutputShape& o) {
    return o.kind == MergeOutputShape::Kind::Values;
  }));
}

// One value's words, or the first rule they break (`text` the running
// offset into the texts).
Result<ScalarValue> value_of(const std::uint32_t* w, std::span<const std::uint8_t> texts, std::uint64_t& text) {
  const auto malformed = [] { return corrupt("Metal bound property output value is malformed"); };
  switch (static_cast<MergeValueTag>(w[1])) {
    case MergeValueTag::Null:
      if (w[2] != 0 || w[3] != 0) return malformed();
      return ScalarValue::null();
    case MergeValueTag::Boolean:
      if (w[2] > 1 || w[3] != 0) return malformed();
      return ScalarValue::boolean(w[2] == 1);
    case MergeValueTag::Integer: return ScalarValue::integer(static_cast<std::int64_t>(merge_wide(w[2], w[3])));
    case MergeValueTag::Float: return ScalarValue::float_(std::bit_cast<double>(merge_wide(w[2], w[3])));
    case MergeValueTag::String:
      // Texts follow one another, so the words name each text one way.
      if (w[2] != text || w[3] > texts.size() - text)
        return corrupt("Metal bound property output text lies outside its bytes");
      text += w[3];
      return ScalarValue::string(std::string_view(reinterpret_cast<const char*>(texts.data()) + w[2], w[3]));
  }
  return corrupt("Metal bound property output value names no scalar kind");
}

}  // namespace

bool merge_value_has_words(const ScalarValue& v) noexcept {
  switch (v.kind()) {
    case ValueKind::Null:
    case ValueKind::Boolean:
    case ValueKind::Integer:
    case ValueKind::Float:
    case ValueKind::String: return true;
    default: return false;
  }
}

std::vector<MergeOutputShape> merge_output_shapes(std::span<const bm::ResidentRowBoundRelationshipOutput> outputs) {
  std::vector<MergeOutputShape> out;
  out.reserve(outputs.size());
  for (const auto& output : outputs)
    out.push_back(std::visit(
        [](const auto& o) {
          using T = std::decay_t<decltype(o)>;
          using Kind = MergeOutputShape::Kind;
          if constexpr (std::is_same_v<T, bm::ResidentRowBoundCountOutput> ||
                        std::is_same_v<T, bm::ResidentRowBoundEntityCountOutput> ||
                        std::is_same_v<T, bm::ResidentRowBoundOptionalRelationshipCountOutput>)
            return MergeOutputShape{Kind::Count, 0};
          else if constexpr (std::is_same_v<T, bm::ResidentRowBoundPathOutput>)
            return MergeOutputShape{Kind::Entities, o.relationship};
          else if constexpr (std::is_same_v<T, bm::ResidentRowBoundPropertyOutput>)
            return MergeOutputShape{Kind::Values, o.slot};
          else return MergeOutputShape{Kind::Entities, o.slot};
        },
        output));
  return out;
}

const char* put_merge_value(std::vector<std::uint32_t>& words, std::vector<std::uint8_t>& texts,
                            const ScalarValue& value) {
  std::uint64_t payload = 0;
  MergeValueTag tag = MergeValueTag::Null;
  switch (value.kind()) {
    case ValueKind::Null: break;
    case ValueKind::Boolean: tag = MergeValueTag::Boolean, payload = value.as_boolean() ? 1 : 0; break;
    case ValueKind::Integer:
      tag = MergeValueTag::Integer, payload = static_cast<std::uint64_t>(value.as_integer());
      break;
    case ValueKind::Float: tag = MergeValueTag::Float, payload = std::bit_cast<std::uint64_t>(value.as_float()); break;
    case ValueKind::String: {
      const auto text = value.as_string().span();
      if (text.size() > std::numeric_limits<std::uint32_t>::max() ||
          texts.size() > std::numeric_limits<std::uint32_t>::max() - text.size())
        return "the texts pass u32";
      tag = MergeValueTag::String;
      payload = texts.size() | static_cast<std::uint64_t>(text.size()) << 32;
      texts.insert(texts.end(), text.begin(), text.end());
      break;
    }
    default: return "a value of a kind no word says";
  }
  words.push_back(static_cast<std::uint32_t>(tag));
  put_merge_wide(words, payload);
  return nullptr;
}

Result<MergeValueWords> write_merge_values(std::span<const MergeOutputShape> outputs, std::uint64_t rows,
                                           std::span<const bm::ResidentRowBoundRelationshipColumn> columns) {
  const auto internal = [](const char* what) {
    return fail(ErrorCode::Internal, "Metal bound output values: {}", what);
  };
  if (columns.size() != outputs.size()) return internal("columns are not the outputs'");
  MergeValueWords out;
  out.words.reserve(value_outputs(outputs) * rows * kMergeValueWords);
  for (std::size_t o = 0; o < outputs.size(); ++o) {
    if (outputs[o].kind != MergeOutputShape::Kind::Values) continue;
    const auto* column = std::get_if<bm::ResidentRowBoundScalarsColumn>(&columns[o]);
    if (!column || column->values.size() != rows || column->said.size() != rows)
      return internal("a property column is not one value a row");
    for (std::uint64_t r = 0; r < rows; ++r) {
      const ScalarValue& v = column->values[r];
      const std::uint8_t said = column->said[r];
      if (said > 1 || (said == 0 && !v.is_null())) return internal("a value's mark is not its value's");
      out.words.push_back(said);
      if (const char* fault = put_merge_value(out.words, out.texts, v)) return internal(fault);
    }
  }
  return out;
}

Result<std::vector<bm::ResidentRowBoundRelationshipColumn>> decode_merge_columns(
    std::span<const MergeOutputShape> outputs, const MergeFinalRowsShape& shape, const MergeFinalRows& rows,
    std::span<const std::uint32_t> words, std::span<const std::uint8_t> texts) {
  if (outputs.size() > kOutputLimit)
    return fail(ErrorCode::ResultBudgetExceeded, "Metal bound output index exceeds u16");
  const std::uint64_t n = shape.rows;
  if (rows.work_rows.size() != n || rows.entities.size() != n * shape.slots)
    return fail(ErrorCode::Internal, "Metal bound output columns read rows that are not the packet's");
  std::uint64_t expected = 0;
  if (!mul(value_outputs(outputs), n, expected) || !mul(expected, kMergeValueWords, expected))
    return fail(ErrorCode::ResultBudgetExceeded, "Metal bound output values overflow u64");
  if (words.size() != expected)
    return fail(ErrorCode::CorruptStorage, "Metal bound output values hold {} words where the outputs hold {}",
                words.size(), expected);
  std::vector<std::uint64_t> positions(n);
  for (std::uint64_t r = 0; r < n; ++r) positions[r] = r;
  std::vector<bm::ResidentRowBoundRelationshipColumn> out;
  out.reserve(outputs.size());
  const std::uint32_t* w = words.data();
  std::uint64_t text = 0;
  for (std::size_t o = 0; o < outputs.size(); ++o) {
    const auto index = static_cast<std::uint16_t>(o);
    const MergeOutputShape& output = outputs[o];
    switch (output.kind) {
      case MergeOutputShape::Kind::Count: out.emplace_back(bm::ResidentRowBoundAggregateColumn{index, n}); break;
      case MergeOutputShape::Kind::Entities: {
        if (output.slot >= shape.slots) return corrupt("Metal bound entity output names a foreign slot");
        bm::ResidentRowBoundEntitiesColumn column{index, {}, positions};
        column.bindings.reserve(n);
        for (std::uint64_t r = 0; r < n; ++r) column.bindings.push_back(rows.entities[r * shape.slots + output.slot]);
        out.emplace_back(std::move(column));
        break;
      }
      case MergeOutputShape::Kind::Values: {
        if (output.slot >= shape.slots) return corrupt("Metal bound property output entity disappeared");
        bm::ResidentRowBoundScalarsColumn column{index, {}, positions, {}};
        column.values.reserve(n);
        column.said.reserve(n);
        for (std::uint64_t r = 0; r < n; ++r, w += kMergeValueWords) {
          if (w[0] > 1) return corrupt("Metal bound property output value has no said mark");
          ScalarValue v = QV_TRY(value_of(w, texts, text));
          // A value the run does not fix is null, not said.
          if (w[0] == 0 && (w[1] != 0 || w[2] != 0 || w[3] != 0))
            return corrupt("Metal bound property output carries a value it did not say");
          column.values.push_back(std::move(v));
          column.said.push_back(static_cast<std::uint8_t>(w[0]));
        }
        out.emplace_back(std::move(column));
        break;
      }
    }
  }
  if (text != texts.size())
    return fail(ErrorCode::CorruptStorage, "Metal bound property output texts hold bytes no value names ({})",
                texts.size() - text);
  return out;
}

// --- the read set ------------------------------------------------------------

Result<MergeReadWords> write_merge_reads(std::span<const execution::ResidentMutationReadDependency> reads) {
  MergeReadWords out;
  out.rows.reserve(reads.size());
  for (std::size_t i = 0; i < reads.size(); ++i) {
    const auto& d = reads[i];
    const bool node = d.kind == EntityKind::Node;
    if (i > 0 && (reads[i - 1].kind == d.kind ? reads[i - 1].row >= d.row : node))
      return fail(ErrorCode::Internal, "Metal bound reads are not ascending, nodes first");
    if (node) ++out.nodes;
    out.rows.push_back(d.row);
  }
  return out;
}

Result<std::vector<execution::ResidentMutationReadDependency>> decode_merge_reads(const MergeReadWords& words,
                                                                                  std::uint64_t node_rows,
                                                                                  std::uint64_t relationship_rows,
                                                                                  std::uint64_t admitted) {
  if (words.nodes > words.rows.size()) return corrupt("Metal bound read set names more node rows than it holds");
  if (words.rows.size() > admitted)
    return fail(ErrorCode::ResultBudgetExceeded, "Metal bound dependency set exceeded admitted bytes");
  std::vector<execution::ResidentMutationReadDependency> out;
  out.reserve(words.rows.size());
  for (std::size_t i = 0; i < words.rows.size(); ++i) {
    const bool node = i < words.nodes;
    const std::uint32_t row = words.rows[i];
    if (i > 0 && (i == words.nodes ? false : words.rows[i - 1] >= row))
      return corrupt("Metal bound read set is not ascending and unique");
    if (row >= (node ? node_rows : relationship_rows))
      return corrupt("Metal bound read set names a row outside the image");
    execution::ResidentMutationReadDependency d;
    d.kind = node ? EntityKind::Node : EntityKind::Relationship;
    d.row = row;
    out.push_back(d);
  }
  return out;
}

// --- the lineage stages --------------------------------------------------------

namespace {

struct LineageTexts {
  const char* parent;
  const char* source;
};
LineageTexts texts_of(MergeLineageKind kind) {
  switch (kind) {
    case MergeLineageKind::NodeMatch:
      return {"Metal bound node MATCH emitted negative parent lineage",
              "Metal bound node MATCH emitted negative source lineage"};
    case MergeLineageKind::NodeMerge:
      return {"Metal bound node MERGE emitted negative parent lineage",
              "Metal bound node MERGE emitted negative source lineage"};
    case MergeLineageKind::Relationship: break;
  }
  return {"Metal bound relationship emitted negative parent lineage",
          "Metal bound relationship emitted negative source lineage"};
}

bool negative(std::uint64_t v) noexcept {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

}  // namespace

Result<std::vector<std::uint32_t>> write_merge_lineage(const bm::ResidentRowBoundNodeLineageStage& stage) {
  std::vector<std::uint32_t> out;
  out.reserve(stage.entries.size() * kMergeLineageEntryWords);
  for (const auto& e : stage.entries) {
    if (negative(e.parent) || negative(e.source_row))
      return fail(ErrorCode::Internal, "Metal bound lineage of command {} passes i64", stage.stage);
    put_merge_wide(out, e.parent);
    put_merge_wide(out, e.source_row);
    put_merge_lane(out, e.binding);
  }
  return out;
}

Result<bm::ResidentRowBoundNodeLineageStage> decode_merge_lineage(const MergeLineageShape& shape,
                                                                  std::span<const std::uint32_t> words) {
  if (words.size() % kMergeLineageEntryWords != 0)
    return fail(ErrorCode::CorruptStorage, "Metal bound lineage of command {} holds {} words, not whole entries",
                shape.stage, words.size());
  const LineageTexts texts = texts_of(shape.kind);
  const MergeFinalRowsShape lanes{0, 0, 0, shape.commands, shape.node_rows, shape.relationship_rows};
  const EntityKind kind = shape.kind == MergeLineageKind::Relationship ? EntityKind::Relationship : EntityKind::Node;
  bm::ResidentRowBoundNodeLineageStage out;
  out.stage = shape.stage;
  out.entries.reserve(words.size() / kMergeLineageEntryWords);
  for (const std::uint32_t* w = words.data(); w != words.data() + words.size(); w += kMergeLineageEntryWords) {
    bm::ResidentRowBoundNodeLineageEntry e;
    e.parent = merge_wide(w[0], w[1]);
    e.source_row = merge_wide(w[2], w[3]);
    if (negative(e.parent)) return corrupt(texts.parent);
    if (negative(e.source_row)) return corrupt(texts.source);
    // Entries follow their parents' order, one stretch a parent row.
    if (e.parent >= shape.parents) return corrupt("Metal bound lineage entry names a foreign parent");
    if (!out.entries.empty() && e.parent < out.entries.back().parent)
      return corrupt("Metal bound lineage is not ordered by parent");
    e.binding = QV_TRY(decode_merge_lane(lanes, w + 4));
    if (e.binding.kind != kind) return corrupt("Metal bound lineage entry binds another entity kind");
    out.entries.push_back(std::move(e));
  }
  return out;
}

namespace {

MergeFinalRowsShape shape_of(const execution::ResidentMergeRequest& q,
                             const bm::ResidentRowBoundRelationshipMergeBody& body, std::uint64_t rows,
                             std::uint64_t node_rows, std::uint64_t relationship_rows) {
  using Semantic = bm::ResidentRowBoundRelationshipCommand::Kind;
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

}  // namespace

MergeEffectsShape merge_effects_shape(const execution::ResidentMergeRequest& q,
                                      const bm::ResidentRowBoundRelationshipMergeBody& body,
                                      std::uint64_t delete_intents, std::uint64_t final_rows,
                                      std::uint64_t relationship_rows) {
  const MergeFinalRowsShape rows = shape_of(q, body, 0, 0, 0);
  MergeEffectsShape shape{rows.commands,
                          rows.slots,
                          body.program.property_names.size(),
                          body.program.label_names.size(),
                          body.program.relationship_type_names.size(),
                          std::nullopt,
                          delete_intents,
                          std::nullopt};
  // A request built without bounds (no candidate limits) is held to none.
  if (q.capacities.scratch_bytes != 0) {
    shape.intents = q.capacities.intents;
    shape.label_entries = q.capacities.label_entries;
    for (const auto& stage : body.schedule.stages)
      if (const auto* d = std::get_if<bm::ResidentRowBoundDeleteStage>(&stage)) {
        // A DETACH also deletes stored relationships, and at most every
        // relationship the statement created (each an intent already).
        std::uint64_t attempts = 0;
        if (!mul(d->targets.size(), final_rows, attempts) || !add(*shape.intents, attempts, *shape.intents) ||
            (d->detach && (!add(*shape.intents, relationship_rows, *shape.intents) ||
                           !add(*shape.intents, q.capacities.intents, *shape.intents))))
          shape.intents = std::numeric_limits<std::uint64_t>::max();
      }
  }
  return shape;
}

Result<MergeFinalRowsShape> merge_final_rows_shape(const execution::ResidentMergeRequest& q, std::uint64_t rows,
                                                   std::uint64_t node_rows, std::uint64_t relationship_rows) {
  const auto lifted = QV_TRY(bm::lift(q, bm::Sealing::Skip, bm::Rows::AsInputs));
  return shape_of(q, lifted.request.body, rows, node_rows, relationship_rows);
}

namespace {

// The reads, lineage stages and final rows as the device's kernels wrote
// them from the run's outcomes, decoded; the columns of `payload` (the run
// said in the payload's words) written and decoded over those rows, or,
// without it, the property columns not said; the work intents' words left
// in `intents` for the effects' shape, and the actions' words in `actions`
// where `items` asked the kernels for them.
Result<MergeFinalAnswer> final_answer_of(const tensor::MetalDevice& device,
                                         const execution::DeviceMemoryGovernor& governor,
                                         const execution::ResidentMergeRequest& q, const bm::ResidentMergeLift& lifted,
                                         const bm::ResidentRowBoundRelationshipMergeResult* payload,
                                         const execution::ResidentMergeResult& result, std::uint64_t node_rows,
                                         std::uint64_t relationship_rows, std::vector<std::uint32_t>* intents,
                                         const MergeActionItems* items = nullptr, MergeDeviceWords* actions = nullptr,
                                         const MergeKnownColumns* known = nullptr, bool* left = nullptr,
                                         const MergeDetachColumns* detach = nullptr) {
  MergeDeviceWords written = QV_TRY(
      write_merge_lineage_on_device(device, governor, q, lifted, result, items, payload ? nullptr : known, detach));
  if (left) *left = written.values_left;
  const MergeFinalRowsShape shape = shape_of(q, lifted.request.body, written.rows, node_rows, relationship_rows);
  MergeFinalRows decoded = QV_TRY(decode_merge_final_rows(shape, written.final_rows));
  // A request without its bounds is held to the image, as the payload's
  // check holds it.
  const std::uint64_t admitted =
      q.capacities.dependencies != 0 ? q.capacities.dependencies : node_rows + relationship_rows;
  const MergeReadWords read_words = QV_TRY(write_merge_reads_on_device(device, governor, result.read_dependencies));
  auto reads = QV_TRY(decode_merge_reads(read_words, node_rows, relationship_rows, admitted));
  MergeFinalAnswer answer{std::move(reads),    {},           {},
                          std::move(decoded),  std::nullopt, std::move(written.delete_intents),
                          written.deletes_left};
  for (const MergeLineageWords& stage : written.stages) {
    const MergeLineageShape lineage{stage.kind,        stage.stage, stage.parents,
                                    q.commands.size(), node_rows,   relationship_rows};
    auto said = QV_TRY(decode_merge_lineage(lineage, stage.words));
    (stage.kind == MergeLineageKind::Relationship ? answer.relationship_lineage : answer.node_lineage)
        .push_back(std::move(said));
  }
  if (intents) *intents = std::move(written.intents);
  if (actions) {
    actions->actions = written.actions;
    actions->sets = std::move(written.sets);
    actions->labels = std::move(written.labels);
  }
  const std::vector<MergeOutputShape> outputs = merge_output_shapes(lifted.request.body.outputs);
  MergeValueWords values;
  if (payload) {
    for (const auto& column : payload->columns)
      if (const auto* c = std::get_if<bm::ResidentRowBoundScalarsColumn>(&column))
        if (!std::all_of(c->values.begin(), c->values.end(), merge_value_has_words)) return answer;
    values = QV_TRY(write_merge_values(outputs, shape.rows, payload->columns));
  } else if (written.values) {
    values = std::move(*written.values);
  } else {
    // Not said on any row: no mark, a null.
    values.words.assign(value_outputs(outputs) * shape.rows * kMergeValueWords, 0);
  }
  answer.columns = QV_TRY(decode_merge_columns(outputs, shape, answer.rows, values.words, values.texts));
  return answer;
}

// Whether the kernels write every part of the payload the host's lift
// would: the actions from their items, and the property columns' values
// the run fixes from their plan (a column whose property another clause's
// SET, or a copy, writes follows the statement's writes in stage order,
// which the host does). A request without property columns needs no plan.
bool kernels_say_all(const bm::ResidentMergeLift& lifted, const std::optional<MergeActionItems>& items,
                     const std::optional<MergeKnownColumns>& known, bool later_writes) {
  if (!items) return false;
  if (lifted.extension || later_writes || known) return true;
  return std::none_of(lifted.request.body.outputs.begin(), lifted.request.body.outputs.end(),
                      [](const auto& o) { return std::holds_alternative<bm::ResidentRowBoundPropertyOutput>(o); });
}

}  // namespace

Result<MergeFinalAnswer> metal_merge_final_answer(const tensor::MetalDevice& device,
                                                  const execution::DeviceMemoryGovernor& governor,
                                                  const execution::ResidentMergeRequest& q,
                                                  const execution::ResidentMergeResult& result, std::uint64_t node_rows,
                                                  std::uint64_t relationship_rows) {
  const auto lifted = QV_TRY(bm::lift(q, bm::Sealing::Skip, bm::Rows::AsInputs));
  auto payload = QV_TRY(bm::lift_merge_result(q, lifted, result));
  return final_answer_of(device, governor, q, lifted, &payload, result, node_rows, relationship_rows, nullptr);
}

Result<bm::ResidentRowBoundRelationshipMergeResult> metal_merge_payload(
    const tensor::MetalDevice& device, const execution::DeviceMemoryGovernor& governor,
    const execution::ResidentMergeRequest& q, const execution::ResidentMergeResult& result,
    const execution::ResidentReference& reference, bool later_writes, std::span<const bm::ResidentMergeDelete> deletes,
    const MergeDetachColumns* detach, const bm::ResidentMergeLift* given, bm::ResidentDetachWalks* walks) {
  std::optional<bm::ResidentMergeLift> own;
  if (!given) own = QV_TRY(bm::lift(q, bm::Sealing::Skip, bm::Rows::AsInputs, deletes));
  const bm::ResidentMergeLift& lifted = given ? *given : *own;
  const std::optional<MergeActionItems> items = merge_action_items(q, lifted);
  // The columns' values are said only without an extension or later writes.
  const std::optional<MergeKnownColumns> known =
      lifted.extension || later_writes ? std::nullopt : merge_known_columns(q, lifted);
  // The host's lift runs only for what the kernels do not write, or where a
  // row's value is one another row's bindings fix.
  const bool lift = !kernels_say_all(lifted, items, known, later_writes);
  bm::ResidentRowBoundRelationshipMergeResult payload;
  if (lift) payload = QV_TRY(bm::lift_merge_result(q, lifted, result, later_writes, &reference, walks));
  std::vector<std::uint32_t> intents;
  MergeDeviceWords actions;
  bool left = false;
  auto said = QV_TRY(final_answer_of(device, governor, q, lifted, lift ? &payload : nullptr, result,
                                     reference.node_count, reference.edge_count, &intents, items ? &*items : nullptr,
                                     &actions, known ? &*known : nullptr, &left, detach));
  // A copy a row's bindings could not settle leaves the actions to the
  // host's lift (the kernels wrote none).
  const bool actions_left = items && !actions.actions;
  // Intents the kernels do not number are the host's too.
  const bool deletes_left = said.deletes_left;
  if (!lift && (left || actions_left || deletes_left))
    payload = QV_TRY(bm::lift_merge_result(q, lifted, result, later_writes, &reference, walks));
  if (left)
    said = QV_TRY(final_answer_of(device, governor, q, lifted, &payload, result, reference.node_count,
                                  reference.edge_count, &intents, items ? &*items : nullptr, &actions, nullptr, nullptr,
                                  detach));
  const std::vector<std::uint32_t> delete_words =
      deletes_left ? QV_TRY(write_merge_delete_intents(payload.delete_intents)) : std::move(said.delete_intents);
  const MergeEffectsShape effects =
      merge_effects_shape(q, lifted.request.body, delete_words.size() / kMergeDeleteIntentWords,
                          said.rows.work_rows.size(), reference.edge_count);
  payload.work_intents = QV_TRY(decode_merge_intents(effects, intents));
  payload.delete_intents = QV_TRY(decode_merge_delete_intents(
      effects, merge_delete_shape(lifted.request.body, reference.node_count, reference.edge_count),
      payload.work_intents.size(), delete_words));
  if (actions.actions) {
    payload.property_actions = QV_TRY(decode_merge_property_actions(effects, actions.sets.words, actions.sets.texts));
    payload.label_actions = QV_TRY(decode_merge_label_actions(effects, actions.labels));
  } else {
    // A SET of a value no word says (temporal values, lists, maps, bytes)
    // keeps its actions as said, as such a value keeps a column.
    if (std::all_of(payload.property_actions.begin(), payload.property_actions.end(),
                    [](const auto& a) { return merge_value_has_words(a.value); })) {
      const MergeActionWords sets = QV_TRY(write_merge_property_actions(payload.property_actions));
      payload.property_actions = QV_TRY(decode_merge_property_actions(effects, sets.words, sets.texts));
    }
    const MergeLabelActionWords labels = QV_TRY(write_merge_label_actions(payload.label_actions));
    payload.label_actions = QV_TRY(decode_merge_label_actions(effects, labels));
  }
  QV_CHECK(execution::stamp_read_dependencies(reference, said.reads));
  payload.read_dependencies = std::move(said.reads);
  payload.node_lineage = std::move(said.node_lineage);
  payload.relationship_lineage = std::move(said.relationship_lineage);
  payload.work_rows = std::move(said.rows.work_rows);
  payload.candidates = std::move(said.rows.candidates);
  payload.entities = std::move(said.rows.entities);
  if (said.columns) payload.columns = std::move(*said.columns);
  payload.generation = result.generation();
  payload.request_fingerprint = result.request_fingerprint;
  payload.completion = result.completion;
  payload.receipts = result.receipts;
  return payload;
}

}  // namespace qv::gpu
