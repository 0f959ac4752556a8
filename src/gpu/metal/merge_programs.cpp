#include "gpu/metal/merge_programs.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "execution/backend/execution_backend.h"
#include "execution/backend/memory_governor.h"
#include "execution/backend/resident_merge.h"
#include "execution/backend/resident_read_stamps.h"
#include "execution/backend/resident_image.h"
#include "execution/backend/resident_match_key.h"
#include "execution/backend/resident_reference.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/node_key_lookup.h"

namespace qv::gpu {

using execution::ResidentExecutionReceipt;
using execution::ResidentMergeOutcome;
using execution::ResidentMergeRequest;
using execution::ResidentMergeResult;
using execution::ResidentMutationReadDependency;
using execution::ResidentRowBoundMergeBranch;
using types::ErrorCode;
using types::fail;
using types::Result;
using CommandKind = execution::ResidentRowBoundRelationshipCommand::Kind;

namespace merge_programs {

constexpr auto kMetal = execution::ResidentDeviceCompletion::Metal;
constexpr std::uint64_t kPollRows = 4096;
// The most work rows the matches of a statement's rows may make, as the
// reference bounds them; more is the host's.
constexpr std::uint64_t kMostWorkRows = std::uint64_t{1} << 22;

std::unexpected<types::Error> refused(const char* what) {
  return fail(ErrorCode::GpuAdmissionFailure, "Metal MERGE does not carry {}", what);
}

// The rows' keys, row-major: key j of row i at i * keys + j.
Result<std::vector<execution::ResidentMatchKey>> row_keys(const ResidentMergeRequest& q) {
  const auto& k = q.commands.front();
  const std::size_t keys = k.keys.size();
  const std::uint64_t rows = q.inputs.size();
  std::vector<execution::ResidentMatchKey> out(rows * keys);
  for (std::uint64_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < keys; ++j) {
      const auto& v = k.keys[j].value;
      const types::ScalarValue value =
          v.kind == execution::ResidentRowCreateValueInput::Kind::Literal
              ? v.literal
              : QV_TRY(execution::resident_row_create_input_value(q.inputs, i, v.input, q.input_keys));
      // A null fails the host's MERGE; another kind compares by the host's
      // rules (a whole float equals its integer or float).
      if (value.kind() == types::ValueKind::Null) return refused("a null key");
      if (value.kind() == types::ValueKind::Integer) out[i * keys + j] = value.as_integer();
      else if (value.kind() == types::ValueKind::String) out[i * keys + j] = std::string(value.as_string().view());
      else if (value.kind() != types::ValueKind::Float) return refused("a key that is not a number or a text");
      else if (auto key = execution::exact_float_key(value.as_float())) out[i * keys + j] = std::move(*key);
      // A NaN equals no node, not even the one its own row creates.
      else return refused("a NaN key");
    }
  }
  return out;
}

// Whether the captured image holds an equality or range index of one of
// the labels over `property`: the host then answers each key from it, which
// costs less than the device's pass over every node row.
bool indexed(const execution::ResidentReference& r, std::span<const types::LabelId> labels,
             types::PropertyId property) {
  if (r.image == nullptr) return false;
  for (const graph::DerivedIndexDeviceImage& d : r.image->indexes.indexes) {
    if (d.kind != graph::GraphIndexKind::Equality && d.kind != graph::GraphIndexKind::Range) continue;
    if (d.properties.size() == 1 && d.properties[0] == property &&
        std::find(labels.begin(), labels.end(), d.label) != labels.end())
      return true;
  }
  return false;
}

}  // namespace merge_programs

namespace mp = merge_programs;

Result<void> admit_metal_merge(const ResidentMergeRequest& q) {
  if (q.commands.size() != 1 || q.commands.front().kind != CommandKind::MergeNode)
    return mp::refused("a statement other than one node MERGE");
  const auto& k = q.commands.front();
  if (q.once_clauses != 0) return mp::refused("a pattern before the UNWIND");
  if (k.keys.empty()) return mp::refused("a node without keys");
  if (!k.key_entities.empty() || !k.key_programs.empty()) return mp::refused("keys read from entities or computed");
  if (k.labels.empty()) return mp::refused("a node without labels");
  if (!q.label_sets.empty()) return mp::refused("label items");
  for (const auto& s : q.property_sets)
    if (s.entity || s.program || s.map_entity) return mp::refused("SET items that compute or read entities");
  if (!q.outputs.empty()) return mp::refused("returned columns");
  return {};
}

Result<ResidentMergeResult> execute_metal_merge(const tensor::MetalDevice& device,
                                                const execution::DeviceMemoryGovernor& governor,
                                                const GpuResident& image, const execution::ResidentReference& reference,
                                                const ResidentMergeRequest& q, const types::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  QV_CHECK(q.validate());
  QV_CHECK(admit_metal_merge(q));
  if (!(image.project == q.project) || !(image.bookmark == q.expected_bookmark) ||
      image.graph_revision != q.expected_graph_revision || image.layout_version != q.expected_layout_version ||
      !(reference.bookmark == image.bookmark) || reference.graph_revision != image.graph_revision ||
      reference.node_count != image.node_count || reference.edge_count != image.edge_count)
    return fail(ErrorCode::GpuAdmissionFailure, "Metal MERGE targets a different immutable resident generation");
  const execution::ScratchReservation reservation =
      QV_TRY(governor.reserve_scratch(QV_TRY(q.scratch_bytes(reference.node_count, reference.edge_count))));

  const auto& k = q.commands.front();
  const std::size_t keys = k.keys.size();
  const std::uint64_t rows = q.inputs.size();
  const std::vector<execution::ResidentMatchKey> wanted = QV_TRY(mp::row_keys(q));
  // A label or key the catalog does not know is on no stored node: every
  // row meets only what earlier rows created.
  bool impossible = false;
  NodeKeyScope scope;
  for (std::uint16_t s : k.labels) {
    if (q.label_ids[s]) scope.labels.push_back(*q.label_ids[s]);
    else impossible = true;
  }
  for (const auto& key : k.keys) impossible = impossible || !q.property_ids[key.property];
  NodeKeyAnswers found;
  if (!impossible) {
    scope.property = *q.property_ids[k.keys[0].property];
    scope.read_layers = q.read_layers;
    if (mp::indexed(reference, scope.labels, scope.property)) return mp::refused("a key an index answers");
    std::vector<execution::ResidentMatchKey> firsts(rows);
    for (std::uint64_t i = 0; i < rows; ++i) firsts[i] = wanted[i * keys];
    found = QV_TRY(lookup_node_keys(device, governor, image, scope, firsts, cancel));
  }

  // Per row, in order: the stored nodes holding every key (each bound on a
  // work row of its own, ascending, as the host binds several matches of
  // the statement's first clause), else a node an earlier row created with
  // them (when the statement sees its own writes), else a new identity, as
  // the reference decides.
  const bool sees_created = ((q.read_layers >> static_cast<std::uint8_t>(q.write_layer)) & 1) != 0;
  std::unordered_map<execution::ResidentMatchKey, std::vector<std::uint64_t>> created_by_first;  // to creating rows
  std::vector<ResidentMergeOutcome> outcomes;
  outcomes.reserve(rows);
  std::vector<std::uint64_t> lineage;              // filled once a row binds several
  std::vector<std::uint64_t> identities(rows, 0);  // per input row, the node it created
  std::vector<ResidentMutationReadDependency> reads;
  std::uint64_t next = 0, made = 0;
  const auto same_keys = [&](std::uint64_t a, std::uint64_t b) {
    return std::equal(wanted.begin() + a * keys, wanted.begin() + (a + 1) * keys, wanted.begin() + b * keys);
  };
  const auto bind = [&](std::uint64_t i, const ResidentMergeOutcome& o) {
    if (!lineage.empty() || outcomes.size() != i) {
      if (lineage.empty())
        for (std::uint64_t w = 0; w < outcomes.size(); ++w) lineage.push_back(w < i ? w : i);
      lineage.push_back(i);
    }
    outcomes.push_back(o);
  };
  for (std::uint64_t i = 0; i < rows; ++i) {
    if (i % mp::kPollRows == 0 && cancel.is_cancelled()) return fail(execution::backend_cancelled());
    bool matched_stored = false;
    if (!impossible) {
      for (const std::uint32_t d : found.rows_of(i)) {
        // The node found holds the first key in the host's image too.
        const auto held = QV_TRY(reference.property_value(d, scope.property));
        if (!execution::resident_stored_holds_key(held, wanted[i * keys]))
          return mp::refused("a node found whose key the host's image does not hold");
        bool holds = true;
        for (std::size_t j = 1; j < keys && holds; ++j) {
          const auto stored = QV_TRY(reference.property_value(d, *q.property_ids[k.keys[j].property]));
          const auto& want = wanted[i * keys + j];
          // Numbers compare by exact value, a whole float as its integer;
          // a text equals only a text.
          if (!stored || stored->kind() == types::ValueKind::Null) holds = false;
          else if (std::holds_alternative<std::string>(want) || stored->kind() == types::ValueKind::Integer ||
                   stored->kind() == types::ValueKind::Float || stored->kind() == types::ValueKind::String)
            holds = execution::resident_stored_holds_key(stored, want);
          else return mp::refused("a stored key of another kind than a number or a text");
        }
        if (!holds) continue;
        const auto id = QV_TRY(reference.mutation_target_id(0, d));
        if (!id) return fail(ErrorCode::Internal, "resident MERGE candidate has no identity");
        bind(i, {false, false, d, id->second});
        reads.push_back({types::EntityKind::Node, d});
        matched_stored = true;
      }
    }
    if (matched_stored) continue;
    if (sees_created) {
      if (const auto it = created_by_first.find(wanted[i * keys]); it != created_by_first.end()) {
        const auto row =
            std::find_if(it->second.begin(), it->second.end(), [&](std::uint64_t r) { return same_keys(r, i); });
        if (row != it->second.end()) {
          bind(i, {false, false, std::nullopt, identities[*row]});
          continue;
        }
      }
    }
    const std::uint64_t identity = q.node_id_origin + next++;
    if (identity < q.node_id_origin || identity == UINT64_MAX)
      return fail(ErrorCode::ResultBudgetExceeded, "node ID space exhausted");
    if (reference.node_rows.row(identity))
      return fail(ErrorCode::TransactionConflict, "resident MERGE node identity already exists");
    bind(i, {false, true, std::nullopt, identity});
    identities[i] = identity;
    ++made;
    if (sees_created) created_by_first[wanted[i * keys]].push_back(i);
  }
  const std::uint64_t work = outcomes.size();
  if (!lineage.empty() && work > mp::kMostWorkRows)
    return fail(ErrorCode::ResultBudgetExceeded, "resident MERGE rows exceed their bound");

  std::sort(reads.begin(), reads.end(), [](const auto& a, const auto& b) { return a.row < b.row; });
  reads.erase(std::unique(reads.begin(), reads.end(), [](const auto& a, const auto& b) { return a.row == b.row; }),
              reads.end());
  QV_CHECK(execution::stamp_read_dependencies(reference, reads));

  // The receipts the reference counts: every row met the clause, which
  // matched or created on each; a SET item's branch fired where its
  // outcome is.
  ResidentMergeResult out = ResidentMergeResult::for_request(q, mp::kMetal);
  const std::uint64_t matched = work - made;
  const auto receipt = [&](const execution::ResidentExecutionObligation& o, std::uint64_t in, std::uint64_t n) {
    out.receipts.push_back({q.execution, o, in, n, mp::kMetal});
  };
  receipt(q.selection_obligation, rows, work);
  receipt(k.select_obligation, work, matched);
  receipt(k.effect_obligation, work, made);
  for (const auto& s : q.property_sets) {
    if (s.trigger != 0) continue;
    const std::uint64_t taken = s.branch == ResidentRowBoundMergeBranch::OnCreate ? made : matched;
    receipt(s.apply, work, taken);
    receipt(s.effect, taken, taken);
  }
  receipt(q.read_set_obligation, reads.size(), reads.size());
  receipt(q.output_obligation, work, work);
  out.outcomes = std::move(outcomes);
  out.lineage = std::move(lineage);
  out.read_dependencies = std::move(reads);
  return out;
}

}  // namespace qv::gpu
