#include "gpu/metal/merge_programs.h"

#include <algorithm>
#include <bit>
#include <array>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <tuple>
#include <unordered_map>

#include "execution/backend/execution_backend.h"
#include "execution/backend/memory_governor.h"
#include "execution/backend/resident_bound_merge_payload.h"
#include "execution/backend/resident_merge.h"
#include "execution/backend/resident_merge_answer.h"
#include "execution/backend/resident_merge_keys.h"
#include "execution/backend/resident_merge_values.h"
#include "execution/backend/resident_read_stamps.h"
#include "execution/backend/resident_image.h"
#include "execution/backend/resident_match_key.h"
#include "execution/backend/resident_reference.h"
#include "execution/backend/resident_merge_maps.h"
#include "graph/columns/property_columns.h"
#include "graph/index/device_image.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/node_key_lookup.h"
#include "gpu/metal/node_selection.h"
#include "gpu/metal/nullable_relation.h"
#include "gpu/metal/merge_final_rows.h"
#include "gpu/metal/merge_lineage.h"
#include "gpu/metal/pair_edge_lookup.h"
#include "types/parallel_first_fault.h"

namespace qv::gpu {

using execution::ResidentExecutionReceipt;
using execution::ResidentMergeOutcome;
using execution::ResidentMergeRequest;
using execution::ResidentMergeResult;
using execution::ResidentMutationReadDependency;
using execution::ResidentRowBoundMergeBranch;
using execution::ResidentRowBoundRelationshipCommand;
using types::ErrorCode;
using types::fail;
using types::Result;
using CommandKind = execution::ResidentRowBoundRelationshipCommand::Kind;
using Walk = execution::ResidentRowBoundRelationshipCommand::Walk;

namespace merge_programs {

constexpr auto kMetal = execution::ResidentDeviceCompletion::Metal;
constexpr std::uint64_t kPollRows = 4096;
// Asked keys a block of the host's check of index answers takes side by
// side: each is a few cache misses.
constexpr std::uint64_t kAnswerGrain = 256;
// The most work rows the matches of a statement's rows may make, as the
// reference bounds them; more is the host's.
constexpr std::uint64_t kMostWorkRows = std::uint64_t{1} << 22;
constexpr const char* kNodeConflict = "CPU bound node MERGE identity already exists";
constexpr const char* kNodeOverflow = "Metal bound node MERGE identity overflows u64";
constexpr const char* kRelationshipOverflow = "Metal bound relationship identity range overflows u64";
// A stored entity the image names by row but not by identity: the image is
// damaged, and no road can answer over it.
constexpr const char* kMatchNodeLost = "Metal bound-relationship non-empty graph lost node IDs";
constexpr const char* kMergeNodeLost = "Metal bound node MERGE non-empty graph lost node IDs";
constexpr const char* kEdgeLost = "Metal bound-relationship non-empty graph lost edge IDs";

// The reads ascending by kind, then row, each once. They are sorted as
// packed words (kind above the row, 33 bits) by three passes of 11 bits,
// which costs a fraction of sorting the records: every read here holds
// only its kind and row (the stamp comes after), so a row's copies are
// alike.
// Where the rows read are few beside their copies (a walk meeting a
// source's relationships again on every row naming it), a bitmap a kind
// over the rows read gives the same list for a pass over far fewer words
// than the copies.
void sort_unique_reads(std::vector<ResidentMutationReadDependency>& reads) {
  std::array<std::uint64_t, 2> most{};
  bool any[2] = {false, false};
  for (const ResidentMutationReadDependency& r : reads) {
    const unsigned k = static_cast<std::uint8_t>(r.kind) & 1u;
    most[k] = std::max<std::uint64_t>(most[k], r.row);
    any[k] = true;
  }
  const auto words = [&](unsigned k) -> std::uint64_t { return any[k] ? most[k] / 64 + 1 : 0; };
  if (words(0) + words(1) <= reads.size()) {
    std::array<std::vector<std::uint64_t>, 2> seen{std::vector<std::uint64_t>(words(0)),
                                                   std::vector<std::uint64_t>(words(1))};
    for (const ResidentMutationReadDependency& r : reads)
      seen[static_cast<std::uint8_t>(r.kind) & 1u][r.row / 64] |= std::uint64_t{1} << (r.row % 64);
    std::size_t n = 0;
    for (unsigned k = 0; k < 2; ++k)
      for (std::size_t w = 0; w < seen[k].size(); ++w)
        for (std::uint64_t bits = seen[k][w]; bits != 0; bits &= bits - 1)
          reads[n++] = {static_cast<types::EntityKind>(k), static_cast<std::uint32_t>(w * 64 + std::countr_zero(bits))};
    reads.resize(n);
    return;
  }
  constexpr unsigned kDigit = 11;
  constexpr std::uint64_t kMask = (std::uint64_t{1} << kDigit) - 1;
  std::vector<std::uint64_t> keys(reads.size()), other(reads.size());
  for (std::size_t i = 0; i < reads.size(); ++i)
    keys[i] = (std::uint64_t{static_cast<std::uint8_t>(reads[i].kind) & 1u} << 32) | reads[i].row;
  std::array<std::uint32_t, kMask + 2> count{};
  for (unsigned shift = 0; shift < 33; shift += kDigit) {
    count.fill(0);
    for (const std::uint64_t k : keys) ++count[((k >> shift) & kMask) + 1];
    // A pass whose digit is one value throughout keeps the order.
    if (std::find(count.begin(), count.end(), static_cast<std::uint32_t>(keys.size())) != count.end()) continue;
    for (std::size_t d = 1; d < count.size(); ++d) count[d] += count[d - 1];
    for (const std::uint64_t k : keys) other[count[(k >> shift) & kMask]++] = k;
    keys.swap(other);
  }
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  reads.resize(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i)
    reads[i] = {static_cast<types::EntityKind>(keys[i] >> 32), static_cast<std::uint32_t>(keys[i])};
}

// Clause `c`'s receipts, in the reference's rule and order.
void clause_receipts(ResidentMergeResult& out, const ResidentMergeRequest& q, std::size_t c, std::uint64_t met,
                     std::uint64_t matched, std::uint64_t made) {
  const auto receipt = [&](const execution::ResidentExecutionObligation& o, std::uint64_t in, std::uint64_t n) {
    out.receipts.push_back({q.execution, o, in, n, kMetal});
  };
  execution::for_each_merge_clause_receipt(q, c, met, matched, made, receipt);
}

bool creates(const ResidentRowBoundRelationshipCommand& k) {
  return k.kind == CommandKind::CreateNode || k.kind == CommandKind::CreateRelationship;
}

// The last clause that matches or merges: the CREATE patterns after it are
// met by no later clause.
std::size_t last_matching(const ResidentMergeRequest& q) {
  std::size_t last = q.commands.size() - 1;
  while (last > 0 && creates(q.commands[last])) --last;
  return last;
}

// The clause after CREATE pattern `first`'s last one.
std::size_t pattern_end(const ResidentMergeRequest& q, std::size_t first) {
  std::size_t end = first + 1;
  while (end < q.commands.size() && q.commands[end].continues) ++end;
  return end;
}

// The first clause of the last relationship MERGE's pattern: the MERGE
// itself, or the first step of a path of several relationship steps.
std::size_t chain_first(const ResidentMergeRequest& q, std::size_t last) {
  std::size_t first = last;
  while (first > 0 && q.commands[first].continues && q.commands[first - 1].kind == CommandKind::MergeRelationship)
    --first;
  return first;
}

// Label items (`ON CREATE SET n:Seen`): the publication writes them, and
// the receipts count them; a later node clause or path's node meets the
// nodes by the labels they gave, as the reference does.
Result<void> admit_label_items(const ResidentMergeRequest&) { return {}; }

// Returned columns the publication reads from the outcomes (entities, their
// properties, labels, types, endpoints, a count), or computes from them
// (checked row by row first, as the reference checks them); a path is the
// host's.
Result<void> admit_outputs(const ResidentMergeRequest& q) {
  for (const auto& o : q.outputs)
    if (o.path) return fail(ErrorCode::GpuAdmissionFailure, "Metal MERGE does not carry returned paths");
  return {};
}

std::unexpected<types::Error> refused(const char* what) {
  return fail(ErrorCode::GpuAdmissionFailure, "Metal MERGE does not carry {}", what);
}

// The next identity a clause creates from `origin`, as the reference hands
// them out: past the space (`overflow`) the host answers, and one the image
// already holds means the image moved on (`conflict`, the CPU reference's
// text).
template <typename Rows>
Result<std::uint64_t> fresh_identity(std::uint64_t origin, std::uint64_t& next, const Rows& rows, const char* overflow,
                                     const char* conflict) {
  const std::uint64_t identity = origin + next++;
  if (identity < origin || identity == UINT64_MAX) return fail(ErrorCode::ResultBudgetExceeded, "{}", overflow);
  if (rows.row(identity)) return fail(ErrorCode::TransactionConflict, "{}", conflict);
  return identity;
}

// Whether a stored key holds `want`: an absent or null one holds nothing; a
// stored key of another kind than a number, a text or a Boolean is the
// host's.
Result<bool> stored_key_holds(const std::optional<types::ScalarValue>& stored,
                              const execution::ResidentMatchKey& want) {
  if (!stored || stored->kind() == types::ValueKind::Null) return false;
  if (!std::holds_alternative<std::string>(want) && stored->kind() != types::ValueKind::Integer &&
      stored->kind() != types::ValueKind::Float && stored->kind() != types::ValueKind::String &&
      stored->kind() != types::ValueKind::Boolean)
    return refused("a stored key of another kind than a number, a text or a Boolean");
  return execution::resident_stored_holds_key(stored, want);
}

// Whether stored node row `d`, found by clause `k`'s first key, holds all of
// `want` (the clause's keys for one row) in the host's image. The first key
// must hold, or the device found a node it should not have. Numbers compare
// by exact value, a whole float as its integer; a text equals only a text,
// a Boolean only a Boolean; a stored key of another kind is the host's.
Result<bool> holds_clause_keys(const execution::ResidentReference& reference, const ResidentMergeRequest& q,
                               const ResidentRowBoundRelationshipCommand& k, types::PropertyId first, std::uint32_t d,
                               std::span<const execution::ResidentMatchKey> want, bool first_held = false) {
  if (!first_held) {
    const auto held = QV_TRY(reference.property_value(d, first));
    if (!execution::resident_stored_holds_key(held, want[0]))
      return refused("a node found whose key the host's image does not hold");
  }
  for (std::size_t j = 1; j < want.size(); ++j) {
    const auto stored = QV_TRY(reference.property_value(d, *q.property_ids[k.keys[j].property]));
    if (!QV_TRY(stored_key_holds(stored, want[j]))) return false;
  }
  return true;
}

// A value as a clause's key: an integer, a text, a Boolean or a float by
// the host's rules (a whole float as its integer); none for a null. A NaN
// or another kind is the host's.
Result<std::optional<execution::ResidentMatchKey>> clause_key(const types::ScalarValue& value) {
  switch (value.kind()) {
    case types::ValueKind::Null: return std::nullopt;
    case types::ValueKind::Integer: return value.as_integer();
    case types::ValueKind::String: return std::string(value.as_string().view());
    case types::ValueKind::Boolean: return value.as_boolean();
    case types::ValueKind::Float:
      if (auto key = execution::exact_float_key(value.as_float())) return std::move(*key);
      // A NaN equals no node, not even the one its own row creates.
      return refused("a NaN key");
    default: return refused("a key that is not a number, a text or a Boolean");
  }
}

// The rows' keys of clause `k`, row-major: key j of row i at i * keys + j.
// With `nulls`, a row with a null key is marked there (a MATCH finds
// nothing on it) in place of a refusal.
Result<std::vector<execution::ResidentMatchKey>> row_keys(const ResidentMergeRequest& q,
                                                          const execution::ResidentRowBoundRelationshipCommand& k,
                                                          std::vector<bool>* nulls = nullptr) {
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
      auto key = QV_TRY(clause_key(value));
      if (!key && nulls != nullptr) {
        (*nulls)[i] = true;
        continue;
      }
      if (!key) return refused("a null key");
      out[i * keys + j] = std::move(*key);
    }
  }
  return out;
}

// The postings of a captured equality or range index on one of `labels`
// and `property` alone, as the reference finds them; null when none
// applies.
const graph::ScalarPostingImage* node_postings(const execution::ResidentReference& r,
                                               std::span<const types::LabelId> labels, types::PropertyId property) {
  if (r.image == nullptr) return nullptr;
  for (const graph::DerivedIndexDeviceImage& d : r.image->indexes.indexes) {
    if (d.kind != graph::GraphIndexKind::Equality && d.kind != graph::GraphIndexKind::Range) continue;
    if (d.properties.size() != 1 || d.properties[0] != property) continue;
    if (std::find(labels.begin(), labels.end(), d.label) != labels.end()) return &d.postings;
  }
  return nullptr;
}

// The stored candidates of `queries` (a clause's first keys) through the
// captured equality or range index of one of the scope's labels on its
// property, where the reference's index lookup answers them: texts, and
// the other keys where the captured column holds integers alone. The
// device finds each integer and text among the index's sorted keys; the host checks each answer and keeps the posted rows, and the rows
// the image's pending changes hold by their current key, that are visible
// and hold the key, ascending, as the reference's lookup keeps them. None
// where no index applies: the caller passes over the node rows.
Result<std::optional<NodeKeyAnswers>> indexed_node_keys(const tensor::MetalDevice& device,
                                                        const execution::DeviceMemoryGovernor& governor,
                                                        const execution::ResidentReference& reference,
                                                        const NodeKeyScope& scope,
                                                        std::span<const execution::ResidentMatchKey> queries,
                                                        const types::CancellationToken& cancel) {
  const graph::ScalarPostingImage* postings = node_postings(reference, scope.labels, scope.property);
  if (postings == nullptr) return std::nullopt;
  const graph::PropertyColumns& columns = reference.base().node_properties;
  const graph::TypedColumn* column = columns.column(scope.property);
  const bool integers_alone =
      !columns.is_mixed(scope.property) && column != nullptr && column->kind() == graph::ColumnKind::Integer;
  // A text is answered by the index whatever the column holds (no other
  // kind equals it); an integer, or a key of another kind, where the
  // captured column holds integers alone (a key equals a captured value
  // only as the same integer). Else the clause is the pass's.
  std::vector<std::int64_t> asked;
  std::vector<std::string_view> texts;
  std::vector<std::uint32_t> asked_at(queries.size(), kNodeKeyNone), text_at(queries.size(), kNodeKeyNone);
  for (std::size_t i = 0; i < queries.size(); ++i) {
    if (const auto* t = std::get_if<std::string>(&queries[i])) {
      text_at[i] = static_cast<std::uint32_t>(texts.size());
      texts.push_back(*t);
      continue;
    }
    if (!integers_alone) return std::nullopt;
    if (const auto* v = std::get_if<std::int64_t>(&queries[i])) {
      asked_at[i] = static_cast<std::uint32_t>(asked.size());
      asked.push_back(*v);
    }
  }
  const graph::IntegerColumn* integers = integers_alone ? &std::get<graph::IntegerColumn>(column->storage()) : nullptr;
  // A captured column of texts alone: a posted row's text is compared as
  // the dictionary holds it, without building its value.
  const graph::StringColumn* strings =
      !columns.is_mixed(scope.property) && column != nullptr && column->kind() == graph::ColumnKind::String
          ? &std::get<graph::StringColumn>(column->storage())
          : nullptr;
  const std::uint64_t rows = integers  ? std::min<std::uint64_t>(reference.node_count, integers->validity.len())
                             : strings ? std::min<std::uint64_t>(reference.node_count, strings->validity.len())
                                       : std::uint64_t{0};
  const NodeKeyIndexImage index{postings->key_offsets, postings->key_bytes, postings->posting_offsets,
                                postings->posting_rows, reference.image};
  const std::vector<std::uint32_t> at = QV_TRY(search_node_key_index(device, governor, index, asked, cancel));
  const std::vector<std::uint32_t> at_text =
      QV_TRY(search_node_key_index_texts(device, governor, index, texts, cancel));
  // The postings know the captured values: the rows the image's pending
  // changes hold are met beside them by their current key, as the
  // reference meets them.
  const bool pending = !reference.node_overlay.empty();
  std::unordered_map<execution::ResidentMatchKey, std::vector<std::uint32_t>> changed;
  if (pending) {
    for (const auto& v : queries) changed.try_emplace(v);
    auto it = reference.node_overlay.iter();
    std::uint64_t n = 0;
    while (const auto* e = it.next()) {
      if (n++ % kPollRows == 0 && cancel.is_cancelled()) return fail(execution::backend_cancelled());
      const auto d = static_cast<std::uint32_t>(e->key >> 96);
      if (d >= reference.node_count || !reference.node_is_visible(d, scope.labels, scope.read_layers)) continue;
      const auto value = QV_TRY(reference.property_value(d, scope.property));
      if (!value) continue;
      const auto key = execution::resident_match_key(*value);
      if (!key) continue;
      if (const auto at_key = changed.find(*key); at_key != changed.end()) at_key->second.push_back(d);
    }
  }
  NodeKeyAnswers out;
  out.matches.assign(queries.size(), NodeKeyMatch{});
  out.begins.assign(queries.size(), std::numeric_limits<std::uint64_t>::max());
  // Posted row d of asked key i read straight from a column of texts or of
  // integers: kept, dropped, or left to the value the reference builds.
  enum class Posted : std::uint8_t { Keep, Drop, Value };
  const auto posted = [&](std::size_t i, std::uint32_t d) {
    if (strings != nullptr && text_at[i] != kNodeKeyNone) {
      if (d >= rows || !strings->validity.is_set(d)) return Posted::Drop;
      const std::uint32_t* id = strings->values.get(d);
      const auto text = id != nullptr ? columns.strings().resolve(*id) : std::nullopt;
      // A text the dictionary does not give is read as a pass reads it.
      if (text)
        return *text == texts[text_at[i]] && reference.node_is_visible(d, scope.labels, scope.read_layers)
                   ? Posted::Keep
                   : Posted::Drop;
    }
    if (integers == nullptr || asked_at[i] == kNodeKeyNone) return Posted::Value;
    if (d >= rows || !integers->validity.is_set(d)) return Posted::Drop;
    const std::int64_t* v = integers->values.get(d);
    return v != nullptr && *v == asked[asked_at[i]] && reference.node_is_visible(d, scope.labels, scope.read_layers)
               ? Posted::Keep
               : Posted::Drop;
  };
  const auto answer_of = [&](std::size_t i) {
    return asked_at[i] != kNodeKeyNone  ? at[asked_at[i]]
           : text_at[i] != kNodeKeyNone ? at_text[text_at[i]]
                                        : kNodeKeyNone;
  };
  constexpr const char* kInconsistent = "resident index image is inconsistent";
  std::vector<std::uint32_t> kept;
  // Asked key i's rows, in order: the posted ones and those the pending
  // changes hold, each checked against the column or its value.
  const auto answer = [&](std::size_t i) -> Result<void> {
    const std::uint32_t k = answer_of(i);
    // A key of another kind meets only what the pending changes hold.
    if (k == kNodeKeyNone && !pending) return {};
    kept.clear();
    if (k != kNodeKeyNone) {
      const std::uint32_t begin = postings->posting_offsets[k], end = postings->posting_offsets[k + 1];
      if (begin > end || end > postings->posting_rows.size())
        return fail(ErrorCode::CorruptStorage, "{}", kInconsistent);
      kept.assign(postings->posting_rows.begin() + begin, postings->posting_rows.begin() + end);
    }
    if (pending) {
      const auto& more = changed.at(queries[i]);
      kept.insert(kept.end(), more.begin(), more.end());
    }
    if (!std::is_sorted(kept.begin(), kept.end())) std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    // The column decides, as a pass does: the index only narrows the rows.
    // With pending changes each row's current value does.
    std::size_t n = 0;
    for (const std::uint32_t d : kept) {
      const Posted p = pending ? Posted::Value : posted(i, d);
      if (p == Posted::Value) {
        if (d >= reference.node_count || !reference.node_is_visible(d, scope.labels, scope.read_layers)) continue;
        if (!execution::resident_stored_holds_key(QV_TRY(reference.property_value(d, scope.property)), queries[i]))
          continue;
      } else if (p == Posted::Drop) {
        continue;
      }
      kept[n++] = d;
    }
    if (n == 0) return {};
    out.matches[i] = {kept[0], static_cast<std::uint32_t>(n)};
    if (n < 2) return {};
    out.begins[i] = out.rows.size();
    out.rows.insert(out.rows.end(), kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(n));
    return {};
  };
  if (pending) {
    for (std::size_t i = 0; i < queries.size(); ++i) {
      if (i % kPollRows == 0 && cancel.is_cancelled()) return fail(execution::backend_cancelled());
      QV_CHECK(answer(i));
    }
    return out;
  }
  // Without pending changes a key posted once (most) is answered from the
  // column side by side; the others, in order, as above. A fault of the
  // postings stands where a check in order would meet it: after the errors
  // of the keys before it.
  const auto inconsistent = [&](std::uint32_t k) {
    const std::uint32_t begin = postings->posting_offsets[k], end = postings->posting_offsets[k + 1];
    return begin > end || end > postings->posting_rows.size();
  };
  std::vector<std::uint8_t> in_order(queries.size(), 0);
  const char* fault = types::first_fault_of(queries.size(), kAnswerGrain, [&](std::uint64_t i) -> const char* {
    const std::uint32_t k = answer_of(i);
    if (k == kNodeKeyNone) return nullptr;
    if (inconsistent(k)) return kInconsistent;
    const std::uint32_t begin = postings->posting_offsets[k];
    if (postings->posting_offsets[k + 1] - begin != 1) {
      in_order[i] = 1;
      return nullptr;
    }
    const std::uint32_t d = postings->posting_rows[begin];
    switch (posted(i, d)) {
      case Posted::Keep: out.matches[i] = {d, 1}; break;
      case Posted::Drop: break;
      case Posted::Value: in_order[i] = 1; break;
    }
    return nullptr;
  });
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  std::size_t last = queries.size();
  if (fault != nullptr)
    for (last = 0; answer_of(last) == kNodeKeyNone || !inconsistent(answer_of(last));) ++last;
  for (std::size_t i = 0; i < last; ++i) {
    if (in_order[i] == 0) continue;
    if (i % kPollRows == 0 && cancel.is_cancelled()) return fail(execution::backend_cancelled());
    QV_CHECK(answer(i));
  }
  if (fault != nullptr) return fail(ErrorCode::CorruptStorage, "{}", fault);
  return out;
}

// Stored candidates of `queries` in `scope`: through an index where one
// answers them (`held`: the host has read each candidate's first key
// already), else by the device's pass over the node rows.
Result<NodeKeyAnswers> clause_candidates(const tensor::MetalDevice& device,
                                         const execution::DeviceMemoryGovernor& governor, const GpuResident& image,
                                         const execution::ResidentReference& reference, const NodeKeyScope& scope,
                                         std::span<const execution::ResidentMatchKey> queries,
                                         const types::CancellationToken& cancel, bool& held) {
  held = false;
  if (auto indexed = QV_TRY(indexed_node_keys(device, governor, reference, scope, queries, cancel))) {
    held = true;
    return std::move(*indexed);
  }
  return lookup_node_keys(device, governor, image, scope, queries, cancel);
}

// A clause's keys read from entities (directly or in a key program) read
// only nodes a MATCH among the clauses before `before` bound.
Result<void> admit_key_reads(const ResidentMergeRequest& q, const ResidentRowBoundRelationshipCommand& k,
                             std::size_t before) {
  const auto from_match = [&](std::size_t slot) {
    return slot < before && q.commands[slot].kind == CommandKind::NodeMatch;
  };
  for (const auto& e : k.key_entities)
    if (e && !from_match(e->slot)) return refused("keys read from a node no earlier MATCH binds");
  for (const auto& program : k.key_programs)
    if (program)
      for (const auto& read : program->reads)
        if (read.entity && !from_match(read.entity->slot))
          return refused("keys read from a node no earlier MATCH binds");
  return {};
}

// The relationship steps of the MATCH path of clauses [first, end).
std::size_t match_steps(const ResidentMergeRequest& q, std::size_t first, std::size_t end) {
  return static_cast<std::size_t>(std::count_if(
      q.commands.begin() + static_cast<std::ptrdiff_t>(first), q.commands.begin() + static_cast<std::ptrdiff_t>(end),
      [](const auto& k) { return k.kind == CommandKind::MergeRelationship; }));
}

// A MATCH path of several steps (`MATCH (a)-[:T]->(b)-[:U]->(c)`): the
// walk leaves from a node an earlier clause bound and each step from the
// node the one before it reached (or a bound one), to a bound node or to
// the path's own node written right before it; keys from the rows or
// literals.
Result<void> admit_match_path(const ResidentMergeRequest& q, std::size_t first, std::size_t end) {
  std::vector<bool> reached(end - first, false);
  const auto bound = [&](std::uint16_t slot) { return slot < first || (slot < end && reached[slot - first]); };
  for (std::size_t d = first; d < end; ++d) {
    const auto& k = q.commands[d];
    if (!k.matches_only || k.continues != (d > first))
      return refused("a MATCH path of clauses other than its nodes and steps");
    if (!k.key_entities.empty() || !k.key_programs.empty()) return refused("MATCH keys read from entities or computed");
    if (k.kind == CommandKind::PathNode) {
      if (d + 1 >= end || q.commands[d + 1].kind != CommandKind::MergeRelationship)
        return refused("a MATCH path's node no step reaches");
      continue;
    }
    if (k.kind != CommandKind::MergeRelationship)
      return refused("a MATCH path of clauses other than its nodes and steps");
    const std::uint16_t from = k.walk == Walk::Incoming ? k.end : k.start;
    const std::uint16_t to = k.walk == Walk::Incoming ? k.start : k.end;
    if (!bound(from)) return refused("a MATCH path from a node of its own");
    const bool own = d > first && to == d - 1 && q.commands[d - 1].kind == CommandKind::PathNode;
    if (!own && to >= first) return refused("a MATCH step to a node no earlier clause binds");
    if (own) reached[to - first] = true;
  }
  return {};
}

// The first clause of the last pattern when it is a MERGE path of its own
// nodes beyond the ones `path_step` and `chain_step` walk: several steps
// with a node of its own, or a step between two nodes of its own.
std::optional<std::size_t> general_first(const ResidentMergeRequest& q) {
  const std::size_t last = last_matching(q);
  if (q.commands[last].kind != CommandKind::MergeRelationship || q.commands[last].matches_only) return std::nullopt;
  std::size_t first = last;
  while (first > 0 && q.commands[first].continues) --first;
  std::size_t steps = 0, own = 0;
  for (std::size_t c = first; c <= last; ++c) {
    if (q.commands[c].matches_only) return std::nullopt;
    steps += q.commands[c].kind == CommandKind::MergeRelationship;
    own += q.commands[c].kind == CommandKind::PathNode;
  }
  if (own == 0 || (own == 1 && steps == 1)) return std::nullopt;
  return first;
}

// A MERGE path of clauses [first, last]: its nodes and steps, each step
// from a node an earlier clause bound, the path's first node or one an
// earlier step reached, to a bound node or a node of its own no step
// reached yet; keys from the rows, literals or MATCHed nodes. Its walk
// meets what earlier rows of the path made; a relationship an earlier
// clause wrote of one of its types is the host's.
Result<void> admit_general_path(const ResidentMergeRequest& q, std::size_t first, std::size_t last) {
  std::vector<bool> reached(last + 1 - first, false);
  std::vector<std::uint16_t> types;
  bool stepped = false;
  for (std::size_t c = first; c <= last; ++c) {
    const auto& k = q.commands[c];
    if (k.continues != (c > first) || (k.kind != CommandKind::PathNode && k.kind != CommandKind::MergeRelationship))
      return refused("a path of clauses other than its nodes and steps");
    if (k.scans_labelled) return refused("a path's node of a MATCH");
    QV_CHECK(admit_key_reads(q, k, first));
    if (k.kind == CommandKind::PathNode) continue;
    types.push_back(k.relationship_type);
    const std::uint16_t from = k.walk == Walk::Incoming ? k.end : k.start;
    const std::uint16_t to = k.walk == Walk::Incoming ? k.start : k.end;
    // The walk starts at the path's own first node's candidates.
    if (!stepped && from == first && q.commands[first].kind == CommandKind::PathNode) reached[0] = true;
    stepped = true;
    if (from > last || (from >= first && !reached[from - first]))
      return refused("a path step from a node the walk has not reached");
    if (to < first) continue;
    if (to > last || reached[to - first] || q.commands[to].kind != CommandKind::PathNode)
      return refused("a path step to a node of its own the walk reached already");
    reached[to - first] = true;
  }
  for (std::size_t c = first; c <= last; ++c)
    if (q.commands[c].kind == CommandKind::PathNode && !reached[c - first])
      return refused("a path's node no step reaches");
  for (std::size_t c = 0; c < first; ++c) {
    const auto& k = q.commands[c];
    const bool writes =
        k.kind == CommandKind::CreateRelationship || (k.kind == CommandKind::MergeRelationship && !k.matches_only);
    if (writes && std::find(types.begin(), types.end(), k.relationship_type) != types.end())
      return refused("a path after a relationship write of one of its types");
  }
  return {};
}

// The relationship MERGE between nodes earlier clauses bound (`MATCH (a:L
// {k: r.a}), (b:L {k: r.b}) MERGE (a)-[:T]->(b)`, `MERGE (a:L {k: r.a})
// MERGE (b:L {k: r.b}) MERGE (a)-[:T]->(b)`): node MATCH and node MERGE
// clauses of labels and row or constant keys, then one relationship MERGE
// of one type, its keys from the rows or literals.
Result<void> admit_pair(const ResidentMergeRequest& q) {
  QV_CHECK(admit_label_items(q));
  // An item copying one property of a bound entity, or a whole map, or
  // computing, is written by the publication as the host writes it (a
  // computed one is checked on every row first, a map copy by the
  // reference's checks as each clause runs).
  QV_CHECK(admit_outputs(q));
  // The node clauses, then at most one relationship MERGE, which may end at
  // a node of its own (`MERGE (a)-[:T]->(c:L {k: r.k})`, one step). CREATE
  // patterns may come between them and after them: later clauses meet what
  // they made.
  const std::size_t last = last_matching(q);
  if (creates(q.commands[last])) return refused("a statement without a MERGE");
  const std::optional<std::size_t> general = general_first(q);
  const bool path = !general && last >= 1 && q.commands[last - 1].kind == CommandKind::PathNode;
  const std::size_t nodes = general                                                   ? *general
                            : path                                                    ? last - 1
                            : q.commands[last].kind == CommandKind::MergeRelationship ? chain_first(q, last)
                                                                                      : last + 1;
  for (std::size_t c = 0; c < nodes; ++c) {
    const auto& k = q.commands[c];
    // A path's step would have to meet the relationships of its type a
    // CREATE made beside its stored ones.
    if (k.kind == CommandKind::CreateRelationship && path && k.relationship_type == q.commands[last].relationship_type)
      return refused("a CREATE of a path MERGE's type before it");
    if (creates(k)) continue;
    if (k.matches_only) {
      // A MATCH's one step, to a node of its own or between bound nodes:
      // keys from the rows or literals.
      const std::size_t end = pattern_end(q, c);
      const auto& s = q.commands[end - 1];
      const bool own = end - c == 2;
      if (end > nodes) return refused("a MATCH path after a relationship MERGE");
      if (match_steps(q, c, end) > 1) {
        QV_CHECK(admit_match_path(q, c, end));
        c = end - 1;
        continue;
      }
      if (end - c > 2 || s.kind != CommandKind::MergeRelationship || !s.matches_only ||
          (own && (k.kind != CommandKind::PathNode || k.continues)) || (!own && s.continues))
        return refused("a MATCH path of more than one step");
      const std::uint16_t from = s.walk == Walk::Incoming ? s.end : s.start;
      const std::uint16_t to = s.walk == Walk::Incoming ? s.start : s.end;
      if (from >= c || (own ? to != c : to >= c)) return refused("a MATCH step from a node no earlier clause binds");
      for (std::size_t d = c; d < end; ++d)
        if (!q.commands[d].key_entities.empty() || !q.commands[d].key_programs.empty())
          return refused("MATCH keys read from entities or computed");
      c = end - 1;
      continue;
    }
    // A path before later clauses, which meet what it made: none walks or
    // writes a relationship of one of its types, and no item of it copies
    // a map.
    if ((k.kind == CommandKind::PathNode ||
         (k.kind == CommandKind::MergeRelationship && q.commands[c + 1].continues)) &&
        !k.continues) {
      const std::size_t end = pattern_end(q, c);
      if (end > nodes) return refused("a path MERGE of the clauses that close the statement");
      QV_CHECK(admit_general_path(q, c, end - 1));
      for (std::size_t d = end; d < q.commands.size(); ++d) {
        const auto& later = q.commands[d];
        if (later.kind != CommandKind::MergeRelationship && later.kind != CommandKind::CreateRelationship) continue;
        for (std::size_t e = c; e < end; ++e)
          if (q.commands[e].kind == CommandKind::MergeRelationship &&
              q.commands[e].relationship_type == later.relationship_type)
            return refused("a relationship clause of a path's type after the path");
      }
      for (const auto& set : q.property_sets)
        if (set.trigger >= c && set.trigger < end &&
            (set.map_entity || set.mode != execution::ResidentRowBoundMergePropertyMode::Assign))
          return refused("a path before later clauses copying a map");
      c = end - 1;
      continue;
    }
    // A relationship MERGE between nodes earlier clauses bound, before
    // later clauses (which meet what it made).
    if (k.kind == CommandKind::MergeRelationship && !k.continues && k.start < c && k.end < c &&
        !q.commands[c + 1].continues) {
      QV_CHECK(admit_key_reads(q, k, c));
      continue;
    }
    if (k.kind != CommandKind::NodeMatch && k.kind != CommandKind::MergeNode)
      return refused("clauses other than node MATCHes and MERGEs before a relationship MERGE");
    if (k.continues || k.matches_only) return refused("a node clause of a path");
    // A clause without keys meets every visible node of its labels (a MATCH
    // binds them; a MERGE binds them or creates one).
    // Keys read from a node a MATCH bound, or computed: such a clause looks
    // its keys up once the clauses before it ran.
    if (k.kind == CommandKind::NodeMatch && (!k.key_entities.empty() || !k.key_programs.empty()))
      return refused("MATCH keys read from entities or computed");
    QV_CHECK(admit_key_reads(q, k, c));
    // A clause without labels looks its key up among every visible node.
  }
  if (general) return admit_general_path(q, *general, last);
  if (nodes == last + 1) {
    if (q.commands[last].kind != CommandKind::MergeNode) return refused("a statement that does not end in a MERGE");
    return {};
  }
  const auto& r = q.commands[last];
  if (nodes < last && !path) {
    // A path of relationship steps between bound nodes, each of one
    // direction, without keys.
    if (q.commands[nodes].continues) return refused("a path of relationship steps after another clause of its own");
    for (std::size_t c = nodes; c <= last; ++c) {
      const auto& k = q.commands[c];
      if (k.kind != CommandKind::MergeRelationship || k.matches_only || k.walk == Walk::Undirected || !k.keys.empty() ||
          !k.key_entities.empty() || !k.key_programs.empty() || k.start >= nodes || k.end >= nodes)
        return refused("a path of steps without a direction, with keys or with nodes of its own");
    }
    return {};
  }
  if (r.kind != CommandKind::MergeRelationship || r.matches_only || r.continues != path)
    return refused("a statement that does not end in one relationship MERGE");
  // Relationship keys computed or read from a MATCHed node are known per
  // row once the node clauses ran.
  QV_CHECK(admit_key_reads(q, r, last));
  if (path) {
    // The path's node: its keys from the rows or literals; the walk leaves
    // from a node an earlier clause bound, one way.
    const auto& n = q.commands[last - 1];
    const std::size_t at = last - 1;
    if (n.continues || n.matches_only || n.scans_labelled) return refused("a path's node of a MATCH");
    QV_CHECK(admit_key_reads(q, n, at));
    const std::uint16_t from = r.walk == Walk::Incoming ? r.end : r.start;
    const std::uint16_t to = r.walk == Walk::Incoming ? r.start : r.end;
    // Written from its own node, the path walks from that node's
    // candidates, which it looks up by its first key.
    const bool opening = from == at && to < at;
    if (!opening && (from >= at || to != at))
      return refused("a path that does not step between a bound node and its own");
    if (opening && r.walk == Walk::Undirected) return refused("a path from its own node without a direction");
    // Its walk would have to meet the relationships of its type earlier
    // relationship MERGEs made.
    for (std::size_t c = 0; c < at; ++c)
      if (q.commands[c].kind == CommandKind::MergeRelationship && !q.commands[c].matches_only &&
          q.commands[c].relationship_type == r.relationship_type)
        return refused("a path after a relationship MERGE of its type");
    return {};
  }
  if (r.start >= last)
    return fail(ErrorCode::GpuAdmissionFailure, "Metal bound relationship source endpoint is not bound");
  if (r.end >= last)
    return fail(ErrorCode::GpuAdmissionFailure, "Metal bound relationship target endpoint is not bound");
  return {};
}

}  // namespace merge_programs

namespace merge_programs {

// A node a node MERGE clause of the statement created: its label slots and
// its keys by property slot.
struct LocalNode {
  std::vector<std::uint16_t> labels;
  std::vector<std::pair<std::uint16_t, execution::ResidentMatchKey>> keys;
  std::uint64_t identity = 0;
};

// A relationship the statement created (by a MERGE or a CREATE) between two
// nodes, as a later relationship MERGE meets it: its type slot and the keys
// it was created with, by property slot.
struct LocalEdge {
  std::uint64_t identity = 0;
  std::uint16_t type = 0;
  std::vector<std::pair<std::uint16_t, execution::ResidentMatchKey>> keys;
};

struct PairHash {
  std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& p) const noexcept {
    return std::hash<std::uint64_t>()(p.first * 0x9E3779B97F4A7C15ull ^ p.second);
  }
};

bool subset(const std::vector<std::uint16_t>& small, const std::vector<std::uint16_t>& large) {
  return std::all_of(small.begin(), small.end(),
                     [&](std::uint16_t s) { return std::find(large.begin(), large.end(), s) != large.end(); });
}

// The node clauses clause by clause and then the relationship clause, each
// over every row before the next, as the reference runs them: a clause's
// stored candidates come from the device's key lookup and the pairs'
// relationships from its walk of the adjacency; the host meets what the
// statement created and hands out identities in the reference's order. A
// row meeting more than one node or relationship is the host's.
Result<void> check_item_programs(const execution::ResidentReference& reference, const ResidentMergeRequest& q,
                                 std::span<const ResidentMergeOutcome> outcomes, std::span<const std::uint64_t> lineage,
                                 const types::CancellationToken& cancel);

// A node clause's keys and scope. A clause whose keys read a node an
// earlier MATCH bound, or are computed, is `late`: its keys are known once
// the clauses before it ran, over the work rows they left, and it looks
// them up alone then.
struct NodeStage {
  std::vector<execution::ResidentMatchKey> wanted;
  std::vector<bool> nulls;
  bool impossible = false;
  bool late = false;
  bool keyless = false;  // a clause meeting every visible node of its labels
  bool unknown_label = false;
  NodeKeyScope scope;
  std::size_t answers = 0;
  std::uint64_t offset = 0;
};

// A node or relationship a path's walk binds: its image row, if stored.
struct PathHop {
  std::optional<std::uint32_t> row;
  std::uint64_t identity = 0;
};

// The stored relationships of a type at a node, one way, in adjacency
// order with their other ends.
using PathAdjacent = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
using ClauseRef = const ResidentRowBoundRelationshipCommand&;
using KeySpan = std::span<const execution::ResidentMatchKey>;
using HeldKeys = std::vector<std::pair<std::uint16_t, execution::ResidentMatchKey>>;

// What `general_path` prepared for the rows of its path: the clauses, the
// device's walks so far, the first node's candidates, and its tests.
struct PathCtx {
  std::size_t first, close, n;
  const std::vector<std::size_t>& steps;
  bool opening, undirected;
  std::unordered_map<std::uint64_t, PathAdjacent>& walked;
  const std::vector<std::vector<PathHop>>& starts;
  std::function<std::uint16_t(ClauseRef)> from_of, to_of;
  std::function<std::uint64_t(std::uint32_t, std::uint64_t, bool)> walk_key;
  std::function<KeySpan(std::size_t, std::uint64_t)> wanted;
  std::function<Result<bool>(std::size_t, std::uint32_t, std::uint64_t)> fits;
  std::function<bool(const HeldKeys&, ClauseRef, KeySpan)> has_keys;
  std::function<bool(std::size_t, const LocalNode&, std::uint64_t)> local_fits;
  std::function<Result<bool>(std::size_t, std::uint32_t, std::uint64_t)> rel_holds;
  std::function<Result<void>(std::size_t, std::vector<std::uint32_t>)> walk_nodes;
};

// A run of the clauses' program, its state shared by its phases in turn:
// the node clauses' lookups (`stage_nodes`), each node clause over the
// work rows (`node_clause`), then a path's step (`path_step`) or the
// relationship clause (`relationship_clause`), and the result (`finish`).
class PairRun {
 public:
  PairRun(const tensor::MetalDevice& device, const execution::DeviceMemoryGovernor& governor, const GpuResident& image,
          const execution::ResidentReference& reference, const ResidentMergeRequest& q,
          const types::CancellationToken& cancel, bool relationships)
      : device(device),
        governor(governor),
        image(image),
        reference(reference),
        q(q),
        cancel(cancel),
        relationships(relationships),
        inputs(q.inputs.size()),
        rows(inputs),
        last(last_matching(q)),
        general(general_first(q).has_value()),
        path(!general && last >= 1 && q.commands[last - 1].kind == CommandKind::PathNode),
        nodes(general                                                   ? *general_first(q)
              : path                                                    ? last - 1
              : q.commands[last].kind == CommandKind::MergeRelationship ? chain_first(q, last)
                                                                        : last + 1),
        sees_created(((q.read_layers >> static_cast<std::uint8_t>(q.write_layer)) & 1) != 0),
        outcomes(q.commands.size() * rows),
        dropped(rows, false),
        local_by(q.property_names.size()),
        matched_by(q.property_names.size(), false) {
    for (std::size_t c = 0; c <= last; ++c)
      if (!creates(q.commands[c]))
        for (const auto& key : q.commands[c].keys) matched_by[key.property] = true;
  }

  Result<void> stage_nodes();
  Result<void> node_clause(std::size_t c);
  Result<void> create_pattern(std::size_t first, std::size_t end);
  Result<void> match_step(std::size_t first, std::size_t end);
  Result<void> match_path(std::size_t first, std::size_t end);
  Result<void> label_items(std::size_t c);
  Result<void> path_step();
  Result<void> relationship_clause(std::size_t c);
  Result<void> chain_step();
  Result<void> general_path(std::size_t first, std::size_t close);
  Result<void> path_rows(PathCtx& ctx);
  Result<ResidentMergeResult> finish();

  const tensor::MetalDevice& device;
  const execution::DeviceMemoryGovernor& governor;
  const GpuResident& image;
  const execution::ResidentReference& reference;
  const ResidentMergeRequest& q;
  const types::CancellationToken& cancel;
  // Whether the statement ends in a relationship clause (the image's
  // relationships were proved too).
  const bool relationships;
  const std::uint64_t inputs;
  // The work rows: the input rows, until a clause after node MATCHes alone
  // binds several matches of a row, each on a work row of its own (as the
  // reference does; no write runs twice). `lineage` then names each work
  // row's input row.
  std::uint64_t rows;
  std::vector<std::uint64_t> lineage;
  const std::size_t last;
  // Whether the last pattern is a path `general_path` walks.
  const bool general;
  // The node clauses (and CREATE patterns among them); a relationship MERGE,
  // when there is one, after them, with the node of its own path before it;
  // `last` is the last clause that matches or merges, CREATE patterns alone
  // after it.
  const bool path;
  const std::size_t nodes;
  const bool sees_created;
  std::vector<ResidentMergeOutcome> outcomes;
  std::vector<bool> dropped;
  std::vector<ResidentMutationReadDependency> reads;
  std::vector<LocalNode> locals;
  // Per property slot, the created nodes holding it, by its value.
  std::vector<std::unordered_map<execution::ResidentMatchKey, std::vector<std::size_t>>> local_by;
  // The relationships the statement created, by (start, end) as stored, in
  // the order made.
  std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, std::vector<LocalEdge>, PairHash> local_edges;
  // Per property slot: a key of a clause that matches or merges.
  std::vector<bool> matched_by;
  // The label slots label items of finished clauses gave each node (by
  // identity), the stored rows among those nodes (ascending), and the
  // created nodes' places in `locals`.
  std::unordered_map<std::uint64_t, std::vector<std::uint16_t>> item_labels;
  std::vector<std::uint32_t> labelled_rows;
  std::unordered_map<std::uint64_t, std::size_t> local_at;
  std::uint64_t next_node = 0, next_edge = 0;
  std::vector<NodeStage> stages;
  std::vector<NodeKeyAnswers> lookups;
  std::vector<bool> lookup_held;  // per lookup: its candidates' first keys read already
  std::vector<std::optional<execution::ResidentQuantifierValue>> program_values;
  // The relationship clause's keys per work row (row-major); per row the
  // stored relationships met and the first of them; per walk every row's,
  // row after row, row i's from begins[walk][i].
  std::vector<execution::ResidentMatchKey> rel_wanted;
  std::size_t rc = 0;  // the relationship clause running
  std::vector<std::uint32_t> reaching, first;
  std::vector<std::vector<std::uint32_t>> reached;
  std::vector<std::vector<std::uint64_t>> begins;
  // The checks of items copying maps, the reference's own, where any does.
  std::optional<execution::ResidentMergeEntityMaps> maps;

 private:
  Result<void> map_rows(std::size_t c, const std::vector<std::pair<std::uint64_t, ResidentMergeOutcome>>& more,
                        const std::function<std::span<const execution::ResidentMatchKey>(std::uint64_t)>& keys_of);
  std::uint64_t in(std::uint64_t i) const { return lineage.empty() ? i : lineage[i]; }
  Result<void> expand(std::size_t c, const std::vector<std::pair<std::uint64_t, ResidentMergeOutcome>>& more);
  Result<void> expand_group(std::size_t first, std::size_t end,
                            const std::vector<std::pair<std::uint64_t, std::vector<ResidentMergeOutcome>>>& more);
  Result<execution::ResidentMatchKey> late_key(const ResidentRowBoundRelationshipCommand& k, std::uint64_t w,
                                               std::size_t j);
  Result<void> relationship_keys();
  Result<void> walk_relationships();
  Result<void> bind_relationships();
  bool loop(std::uint64_t i) const;
  Result<bool> keys_hold(std::uint32_t rel, std::uint64_t i) const;
  bool holds_keys(const LocalEdge& e, std::uint64_t i) const;
  Result<bool> labelled_visible(std::size_t c, std::uint32_t d) const;
  Result<std::vector<std::pair<std::uint16_t, execution::ResidentMatchKey>>> created_keys(
      const ResidentRowBoundRelationshipCommand& k, std::uint64_t w) const;
};

// Clause c's further matches (work row, outcome, ascending by row) each
// follow their row, on a work row repeating what the earlier clauses
// bound there.
Result<void> PairRun::expand(std::size_t c, const std::vector<std::pair<std::uint64_t, ResidentMergeOutcome>>& more) {
  std::vector<std::pair<std::uint64_t, std::vector<ResidentMergeOutcome>>> each;
  each.reserve(more.size());
  for (const auto& [row, o] : more) each.emplace_back(row, std::vector<ResidentMergeOutcome>{o});
  return expand_group(c, c + 1, each);
}

// The further matches of clauses [first, end) (work row, an outcome per
// clause, ascending by row) each follow their row, on a work row repeating
// what the earlier clauses bound there.
Result<void> PairRun::expand_group(
    std::size_t first, std::size_t end,
    const std::vector<std::pair<std::uint64_t, std::vector<ResidentMergeOutcome>>>& more) {
  if (more.empty()) return {};
  const std::size_t c = first;
  const std::uint64_t work = rows + more.size();
  if (work > kMostWorkRows) {
    const auto kind = q.commands[c].kind;
    return fail(ErrorCode::ResultBudgetExceeded, kind == CommandKind::NodeMatch
                                                     ? "Metal bound node MATCH exceeded admitted row bytes"
                                                 : kind == CommandKind::MergeRelationship
                                                     ? "Metal bound relationship expansion exceeded admitted row bytes"
                                                     : "Metal bound node MERGE exceeded admitted row bytes");
  }
  std::vector<ResidentMergeOutcome> expanded(q.commands.size() * work);
  std::vector<std::uint64_t> descent(work);
  std::vector<bool> gone(work);
  std::uint64_t w = 0;
  std::size_t m = 0;
  for (std::uint64_t i = 0; i < rows; ++i) {
    for (std::size_t d = 0; d < end; ++d) expanded[d * work + w] = outcomes[d * rows + i];
    descent[w] = in(i);
    gone[w++] = dropped[i];
    for (; m < more.size() && more[m].first == i; ++m) {
      for (std::size_t d = 0; d < c; ++d) expanded[d * work + w] = outcomes[d * rows + i];
      for (std::size_t d = c; d < end; ++d) expanded[d * work + w] = more[m].second[d - c];
      descent[w] = in(i);
      gone[w++] = dropped[i];
    }
  }
  outcomes = std::move(expanded);
  lineage = std::move(descent);
  dropped = std::move(gone);
  rows = work;
  return {};
}

// Each node clause's keys and scope; clauses of one scope (labels,
// property, layers) share one device lookup of all their first keys, as
// the image they read is the same.
Result<void> PairRun::stage_nodes() {
  stages.resize(nodes);
  for (std::size_t c = 0; c < nodes; ++c) {
    const auto& k = q.commands[c];
    NodeStage& st = stages[c];
    // A CREATE looks nothing up; a MATCH's step tests its node where it
    // walks, as a path's walk does.
    if (creates(k) || k.matches_only || k.kind == CommandKind::PathNode || k.kind == CommandKind::MergeRelationship) {
      st.impossible = true;
      continue;
    }
    st.late = !k.key_entities.empty() || !k.key_programs.empty();
    st.nulls.assign(inputs, false);
    if (!st.late) st.wanted = QV_TRY(row_keys(q, k, k.kind == CommandKind::NodeMatch ? &st.nulls : nullptr));
    for (std::uint16_t s : k.labels) {
      if (q.label_ids[s]) st.scope.labels.push_back(*q.label_ids[s]);
      else st.impossible = st.unknown_label = true;
    }
    std::sort(st.scope.labels.begin(), st.scope.labels.end());
    st.keyless = k.keys.empty();
    for (const auto& key : k.keys) st.impossible = st.impossible || !q.property_ids[key.property];
    if (st.impossible || st.keyless) continue;
    st.scope.property = *q.property_ids[k.keys[0].property];
    st.scope.read_layers = q.read_layers;
    // Stored keys of several kinds compare on the device as the reference
    // compares them.
    st.scope.mixed_kinds = true;
  }
  std::vector<bool> looked(nodes, false);
  for (std::size_t c = 0; c < nodes; ++c) {
    if (stages[c].impossible || stages[c].late || stages[c].keyless || looked[c]) continue;
    std::vector<execution::ResidentMatchKey> firsts;
    for (std::size_t d = c; d < nodes; ++d) {
      NodeStage& st = stages[d];
      if (st.impossible || st.late || st.keyless || looked[d] || st.scope.labels != stages[c].scope.labels ||
          st.scope.property != stages[c].scope.property)
        continue;
      looked[d] = true;
      st.answers = lookups.size();
      st.offset = firsts.size();
      const std::size_t keys = q.commands[d].keys.size();
      for (std::uint64_t i = 0; i < inputs; ++i) firsts.push_back(st.wanted[i * keys]);
    }
    bool held = false;
    lookups.push_back(
        QV_TRY(clause_candidates(device, governor, image, reference, stages[c].scope, firsts, cancel, held)));
    lookup_held.push_back(held);
  }
  return {};
}

// Key j of late clause c on work row w: the row's value, the property of
// the node a MATCH bound on the row, or the program's value over those,
// each as the reference reads it. A null is the host's (its MERGE fails).
Result<execution::ResidentMatchKey> PairRun::late_key(const ResidentRowBoundRelationshipCommand& k, std::uint64_t w,
                                                      std::size_t j) {
  const auto entity_value = [&](const execution::ResidentMergeEntitySource& e) -> Result<types::ScalarValue> {
    const ResidentMergeOutcome& o = outcomes[e.slot * rows + w];
    if (o.absent || !o.resident_row) return refused("a key read from a node the image does not hold");
    const auto p = q.property_ids[e.property];
    if (!p) return types::ScalarValue::null();
    const auto value = QV_TRY(reference.property_value(*o.resident_row, *p));
    return value ? *value : types::ScalarValue::null();
  };
  types::ScalarValue value;
  if (j < k.key_programs.size() && k.key_programs[j]) {
    const execution::ResidentMergeKeyProgram& program = *k.key_programs[j];
    program_values.resize(program.reads.size());
    for (std::size_t s = 0; s < program.reads.size(); ++s) {
      const execution::ResidentMergeKeyRead& read = program.reads[s];
      const types::ScalarValue v =
          read.entity ? QV_TRY(entity_value(*read.entity))
                      : QV_TRY(execution::resident_row_create_input_value(q.inputs, in(w), read.input, q.input_keys));
      program_values[s] = execution::resident_merge_key_operand(v);
      if (!program_values[s]) return refused("a computed key reading a value that is not a plain scalar");
    }
    auto computed = execution::resident_merge_evaluate_key(program, program_values);
    if (!computed) return refused("a computed key failing on a row");
    value = QV_TRY(execution::resident_merge_value_to_scalar(*computed));
  } else if (j < k.key_entities.size() && k.key_entities[j]) {
    value = QV_TRY(entity_value(*k.key_entities[j]));
  } else {
    const auto& v = k.keys[j].value;
    value = v.kind == execution::ResidentRowCreateValueInput::Kind::Literal
                ? v.literal
                : QV_TRY(execution::resident_row_create_input_value(q.inputs, in(w), v.input, q.input_keys));
  }
  auto key = QV_TRY(clause_key(value));
  if (!key) return refused("a null key");
  return std::move(*key);
}

// Node clause `c` over every work row the clauses before it left.
Result<void> PairRun::node_clause(std::size_t c) {
  const auto& k = q.commands[c];
  const bool match = k.kind == CommandKind::NodeMatch;
  const std::size_t keys = k.keys.size();
  NodeStage& st = stages[c];
  if (st.late) {
    // Over the work rows the clauses before it left; a row they dropped
    // asks nothing.
    st.wanted.assign(rows * keys, execution::ResidentMatchKey{});
    st.nulls.assign(rows, false);
    for (std::uint64_t w = 0; w < rows; ++w) {
      if (w % kPollRows == 0 && cancel.is_cancelled()) return fail(execution::backend_cancelled());
      if (dropped[w]) continue;
      for (std::size_t j = 0; j < keys; ++j) st.wanted[w * keys + j] = QV_TRY(late_key(k, w, j));
    }
    if (!st.impossible) {
      std::vector<execution::ResidentMatchKey> firsts(rows);
      for (std::uint64_t w = 0; w < rows; ++w) firsts[w] = st.wanted[w * keys];
      bool held = false;
      st.answers = lookups.size();
      st.offset = 0;
      lookups.push_back(QV_TRY(clause_candidates(device, governor, image, reference, st.scope, firsts, cancel, held)));
      lookup_held.push_back(held);
    }
  }
  // A clause without keys binds, and a MATCH whose keys filter a scan of
  // its labelled nodes reads, every visible node of its labels (none for a
  // label the catalog does not know), as the reference's scan does, once
  // a row meets it.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> scanned;
  if ((st.keyless || k.scans_labelled) && !st.unknown_label &&
      std::find(dropped.begin(), dropped.end(), false) != dropped.end()) {
    scanned = QV_TRY(scanned_node_identities(device, governor, image, reference, st.scope.labels, q.read_layers, cancel,
                                             !relationships));
    // A row with a null key meets the clause too.
    if (k.scans_labelled && !st.keyless)
      for (const auto& [d, id] : scanned) reads.push_back({types::EntityKind::Node, d});
  }
  // The stored nodes earlier clauses' label items labelled that carry the
  // clause's labels now: by their first key, or, without keys, beside
  // every node of the labels (once each, ascending).
  const bool unknown_key =
      std::any_of(k.keys.begin(), k.keys.end(), [&](const auto& key) { return !q.property_ids[key.property]; });
  std::unordered_map<execution::ResidentMatchKey, std::vector<std::uint32_t>> labelled_by;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> labelled_all;
  std::vector<std::uint32_t> merged;
  for (const std::uint32_t d : labelled_rows) {
    if (unknown_key || !QV_TRY(labelled_visible(c, d))) continue;
    if (st.keyless) {
      if (std::any_of(scanned.begin(), scanned.end(), [&](const auto& e) { return e.first == d; })) continue;
      const auto id = QV_TRY(reference.mutation_target_id(0, d));
      if (!id) return fail(ErrorCode::CorruptStorage, kMergeNodeLost);
      labelled_all.emplace_back(d, id->second);
      continue;
    }
    const auto stored = QV_TRY(reference.property_value(d, *q.property_ids[k.keys[0].property]));
    if (!stored) continue;
    if (stored->kind() == types::ValueKind::Float && !execution::exact_float_key(stored->as_float()))
      return refused("a stored float key the host compares");
    if (auto key = execution::resident_match_key(*stored)) labelled_by[std::move(*key)].push_back(d);
  }
  if (!labelled_all.empty() && !scanned.empty()) {
    // One list ascending by row, as the reference merges them.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> all;
    std::merge(scanned.begin(), scanned.end(), labelled_all.begin(), labelled_all.end(), std::back_inserter(all),
               [](const auto& x, const auto& y) { return x.first < y.first; });
    scanned = std::move(all);
    labelled_all.clear();
  }
  const std::vector<execution::ResidentMatchKey>& wanted = st.wanted;
  const std::vector<bool>& nulls = st.nulls;
  const bool impossible = st.impossible;
  // After node MATCHes alone every match of a row binds a work row.
  const bool several = std::all_of(q.commands.begin(), q.commands.begin() + static_cast<std::ptrdiff_t>(c),
                                   [](const auto& d) { return d.kind == CommandKind::NodeMatch || d.matches_only; });
  std::vector<std::pair<std::uint64_t, ResidentMergeOutcome>> more;
  for (std::uint64_t w = 0; w < rows; ++w) {
    if (w % kPollRows == 0 && cancel.is_cancelled()) return fail(execution::backend_cancelled());
    // Where the row's keys are: by input row, or by work row when late.
    const std::uint64_t i = st.late ? w : in(w);
    ResidentMergeOutcome& o = outcomes[c * rows + w];
    if (dropped[w] || nulls[i]) {
      o.absent = dropped[w] = true;
      continue;
    }
    std::optional<ResidentMergeOutcome> bound;
    std::uint32_t met = 0;
    const auto take = [&](const ResidentMergeOutcome& found) -> Result<void> {
      if (met++ == 0) bound = found;
      else if (several) more.emplace_back(w, found);
      else return refused("a row matching several nodes beside other clauses");
      return {};
    };
    if (st.keyless) {
      for (const auto& [d, id] : scanned) {
        QV_CHECK(take(ResidentMergeOutcome{false, false, d, id}));
        reads.push_back({types::EntityKind::Node, d});
      }
      for (const auto& [d, id] : labelled_all) {
        QV_CHECK(take(ResidentMergeOutcome{false, false, d, id}));
        reads.push_back({types::EntityKind::Node, d});
      }
    } else if (!impossible || (!unknown_key && !labelled_rows.empty())) {
      // The device's candidates, and the stored nodes of the first key that
      // an earlier clause's label item gave the clause's labels: both
      // ascend, so their union does too.
      merged.clear();
      if (!impossible) {
        const auto rows_of = lookups[st.answers].rows_of(st.offset + i);
        merged.assign(rows_of.begin(), rows_of.end());
      }
      const std::size_t device_rows = merged.size();
      if (const auto it = labelled_by.find(wanted[i * keys]); it != labelled_by.end()) {
        std::vector<std::uint32_t> both;
        std::set_union(merged.begin(), merged.end(), it->second.begin(), it->second.end(), std::back_inserter(both));
        merged = std::move(both);
      }
      // A labelled row's first key is read as the others are.
      const bool first_held = merged.size() == device_rows && !impossible && lookup_held[st.answers];
      for (const std::uint32_t d : merged) {
        const bool holds = QV_TRY(holds_clause_keys(reference, q, k, *q.property_ids[k.keys[0].property], d,
                                                    std::span(wanted).subspan(i * keys, keys), first_held));
        if (!holds) continue;
        const auto id = QV_TRY(reference.mutation_target_id(0, d));
        if (!id) return fail(ErrorCode::CorruptStorage, match ? kMatchNodeLost : kMergeNodeLost);
        QV_CHECK(take(ResidentMergeOutcome{false, false, d, id->second}));
        reads.push_back({types::EntityKind::Node, d});
      }
    }
    // A node MERGE meets the nodes the statement created with its labels
    // and keys, on earlier rows or by earlier clauses, in the order made
    // (without keys every one with its labels); a MATCH does not.
    if (!match && sees_created && st.keyless) {
      for (const LocalNode& node : locals)
        if (subset(k.labels, node.labels))
          QV_CHECK(take(ResidentMergeOutcome{false, false, std::nullopt, node.identity}));
    } else if (!match && sees_created) {
      const auto& by = local_by[k.keys[0].property];
      if (const auto it = by.find(wanted[i * keys]); it != by.end()) {
        for (const std::size_t n : it->second) {
          const LocalNode& node = locals[n];
          if (!subset(k.labels, node.labels)) continue;
          bool holds = true;
          for (std::size_t j = 0; j < keys && holds; ++j) {
            const auto at = std::find_if(node.keys.begin(), node.keys.end(),
                                         [&](const auto& e) { return e.first == k.keys[j].property; });
            holds = at != node.keys.end() && at->second == wanted[i * keys + j];
          }
          if (!holds) continue;
          QV_CHECK(take(ResidentMergeOutcome{false, false, std::nullopt, node.identity}));
        }
      }
    }
    if (bound) {
      o = *bound;
      continue;
    }
    if (match) {
      o.absent = dropped[w] = true;
      continue;
    }
    const std::uint64_t identity =
        QV_TRY(fresh_identity(q.node_id_origin, next_node, reference.node_rows, kNodeOverflow, kNodeConflict));
    o = ResidentMergeOutcome{false, true, std::nullopt, identity};
    if (!sees_created) continue;
    LocalNode node{k.labels, {}, identity};
    for (std::size_t j = 0; j < keys; ++j) node.keys.emplace_back(k.keys[j].property, wanted[i * keys + j]);
    for (const auto& [property, value] : node.keys) local_by[property][value].push_back(locals.size());
    local_at[identity] = locals.size();
    locals.push_back(std::move(node));
  }
  QV_CHECK(map_rows(c, more,
                    [&](std::uint64_t w) { return std::span(wanted).subspan((st.late ? w : in(w)) * keys, keys); }));
  QV_CHECK(expand(c, more));
  return {};
}

// A MATCH's one step [first, end) (its own node, when it binds one, then
// the step) over every work row, as the reference walks it: the device
// walks the bound node's stored relationships of each type the step names,
// the way it is written (both ways without a direction, a loop met once as
// it leaves); the host keeps those whose keys hold (each a read, with its
// other end) and whose other end is the bound node or fits the step's own
// node. A row no step matches is dropped; several matches, after MATCHes
// alone, bind a work row each in the reference's order, else they are the
// host's.
Result<void> PairRun::match_step(std::size_t first, std::size_t end) {
  const auto& s = q.commands[end - 1];
  const bool own = end - first == 2;
  const std::uint16_t from_slot = s.walk == Walk::Incoming ? s.end : s.start;
  const std::uint16_t to_slot = s.walk == Walk::Incoming ? s.start : s.end;
  const std::size_t rel_keys = s.keys.size();
  // A null key holds no path: the row is dropped.
  std::vector<bool> nulls(inputs, false);
  const std::vector<execution::ResidentMatchKey> step_want = QV_TRY(row_keys(q, s, &nulls));
  std::vector<execution::ResidentMatchKey> node_want;
  std::vector<types::LabelId> labels;
  bool none_stored = false;  // a label or key of the node the catalog does not know
  std::size_t node_keys = 0;
  if (own) {
    const auto& n = q.commands[first];
    node_keys = n.keys.size();
    node_want = QV_TRY(row_keys(q, n, &nulls));
    for (std::uint16_t l : n.labels) {
      if (q.label_ids[l]) labels.push_back(*q.label_ids[l]);
      else none_stored = true;
    }
    std::sort(labels.begin(), labels.end());
    for (const auto& key : n.keys) none_stored = none_stored || !q.property_ids[key.property];
  }
  const auto fits = [&](std::uint32_t d, std::uint64_t i) -> Result<bool> {
    if (none_stored || d >= reference.node_count || !reference.node_is_visible(d, labels, q.read_layers)) return false;
    const auto& n = q.commands[first];
    for (std::size_t j = 0; j < node_keys; ++j) {
      const auto stored = QV_TRY(reference.property_value(d, *q.property_ids[n.keys[j].property]));
      if (stored && stored->kind() == types::ValueKind::Float && !execution::exact_float_key(stored->as_float()))
        return refused("a stored float key the host compares");
      if (!QV_TRY(stored_key_holds(stored, node_want[i * node_keys + j]))) return false;
    }
    return true;
  };
  const auto rel_holds = [&](std::uint32_t rel, std::uint64_t i) -> Result<bool> {
    for (std::size_t j = 0; j < rel_keys; ++j) {
      const auto property = q.property_ids[s.keys[j].property];
      if (!property) return false;
      const auto stored = QV_TRY(reference.edge_property_value(rel, *property));
      // A stored float that keys no number the host compares itself.
      if (stored && stored->kind() == types::ValueKind::Float && !execution::exact_float_key(stored->as_float()))
        return refused("a stored float key the host compares");
      if (!QV_TRY(stored_key_holds(stored, step_want[i * rel_keys + j]))) return false;
    }
    return true;
  };
  // Per work row its matches: (other end's identity, relationship's
  // identity, relationship row, node row).
  struct Met {
    std::uint64_t node_identity, rel_identity;
    std::uint32_t rel, node;
    bool operator<(const Met& o) const {
      return std::tie(node_identity, rel_identity) < std::tie(o.node_identity, o.rel_identity);
    }
  };
  std::vector<std::vector<Met>> met(rows);
  std::vector<std::uint32_t> from(rows, kPairEdgeNone), none(rows, kPairEdgeNone);
  for (std::uint64_t w = 0; w < rows; ++w) {
    const ResidentMergeOutcome& a = outcomes[from_slot * rows + w];
    if (!dropped[w] && !nulls[in(w)] && a.resident_row) from[w] = *a.resident_row;
  }
  for (const std::uint16_t t : s.relationship_types) {
    const auto type = q.relationship_type_ids[t];
    if (!type) continue;
    for (const bool outgoing : {true, false}) {
      if (s.walk == (outgoing ? Walk::Incoming : Walk::Outgoing)) continue;
      const PairEdgeAnswers walked =
          QV_TRY(find_pair_edges(device, governor, image, outgoing, static_cast<std::int64_t>(type->value),
                                 q.read_layers, from, none, cancel));
      std::uint64_t e = 0;
      for (std::uint64_t w = 0; w < rows; ++w) {
        if (w % kPollRows == 0 && cancel.is_cancelled()) return fail(execution::backend_cancelled());
        for (const std::uint64_t stop = e + walked.visible[w]; e < stop; ++e) {
          const std::uint32_t rel = walked.read_edges[e], d = walked.read_nodes[e];
          if (!outgoing && s.walk == Walk::Undirected && d == from[w]) continue;
          if (!QV_TRY(rel_holds(rel, in(w)))) continue;
          reads.push_back({types::EntityKind::Relationship, rel});
          reads.push_back({types::EntityKind::Node, d});
          if (own ? !QV_TRY(fits(d, in(w))) : outcomes[to_slot * rows + w].resident_row != d) continue;
          const auto rel_id = QV_TRY(reference.mutation_target_id(execution::kRelationshipSide, rel));
          const auto node_id = QV_TRY(reference.mutation_target_id(0, d));
          if (!rel_id) return fail(ErrorCode::CorruptStorage, kEdgeLost);
          if (!node_id) return fail(ErrorCode::CorruptStorage, kMatchNodeLost);
          met[w].push_back({node_id->second, rel_id->second, rel, d});
        }
      }
    }
  }
  const bool several = std::all_of(q.commands.begin(), q.commands.begin() + static_cast<std::ptrdiff_t>(first),
                                   [](const auto& d) { return d.kind == CommandKind::NodeMatch || d.matches_only; });
  std::vector<std::pair<std::uint64_t, std::vector<ResidentMergeOutcome>>> more;
  const auto outcomes_of = [&](const Met& m) {
    std::vector<ResidentMergeOutcome> out;
    if (own) out.push_back({false, false, m.node, m.node_identity});
    out.push_back({false, false, m.rel, m.rel_identity});
    return out;
  };
  for (std::uint64_t w = 0; w < rows; ++w) {
    std::vector<Met>& mine = met[w];
    if (mine.empty()) {
      for (std::size_t c = first; c < end; ++c) outcomes[c * rows + w] = ResidentMergeOutcome{true, false, {}, 0};
      dropped[w] = true;
      continue;
    }
    if (mine.size() > 1 && !several) return refused("a row matching several paths");
    // A step to a node of its own meets its paths in path order; between
    // bound nodes, without a direction by identity, else as the adjacency
    // holds them.
    if (own) {
      std::sort(mine.begin(), mine.end());
    } else if (s.walk == Walk::Undirected) {
      std::sort(mine.begin(), mine.end(), [](const Met& x, const Met& y) { return x.rel_identity < y.rel_identity; });
    } else if (mine.size() > 1) {
      const auto listed =
          reference.adjacency(s.walk == Walk::Outgoing, *outcomes[from_slot * rows + w].resident_row).second;
      const auto place = [&](const Met& m) { return std::find(listed.begin(), listed.end(), m.rel) - listed.begin(); };
      std::stable_sort(mine.begin(), mine.end(), [&](const Met& x, const Met& y) { return place(x) < place(y); });
    }
    const auto bound = outcomes_of(mine.front());
    for (std::size_t c = first; c < end; ++c) outcomes[c * rows + w] = bound[c - first];
    for (std::size_t n = 1; n < mine.size(); ++n) more.emplace_back(w, outcomes_of(mine[n]));
  }
  return expand_group(first, end, more);
}

// The MATCH path of clauses [first, end), of several steps, step by step
// over every work row's partial paths at once: the device walks each
// partial path's last node's stored relationships of the step's types
// (its outgoing ones, its incoming ones, both in turn without a
// direction); the host keeps those the path has not taken, reads each
// whose keys hold with its other end, as the reference's walk reads them,
// and extends the path where that end is the bound node or fits the
// path's own. A row no path holds is dropped; one path binds it; several
// bind a work row each, in path order (the pattern's nodes' identities
// left to right, then its relationships'), after MATCHes alone, and are
// the host's otherwise or when a step has no direction.
Result<void> PairRun::match_path(std::size_t first, std::size_t end) {
  const std::size_t n = end - first;
  // A null key holds no path: the row is dropped (per clause, as the
  // reference meets them in written order).
  std::vector<std::vector<bool>> nulls(n, std::vector<bool>(inputs, false));
  std::vector<std::vector<execution::ResidentMatchKey>> want(n);
  std::vector<std::vector<types::LabelId>> labels(n);
  std::vector<bool> none_stored(n, false);  // a label or key of a node the catalog does not know
  std::vector<std::size_t> steps;
  for (std::size_t d = first; d < end; ++d) {
    const auto& k = q.commands[d];
    want[d - first] = QV_TRY(row_keys(q, k, &nulls[d - first]));
    if (k.kind == CommandKind::MergeRelationship) {
      steps.push_back(d);
      continue;
    }
    for (std::uint16_t l : k.labels) {
      if (q.label_ids[l]) labels[d - first].push_back(*q.label_ids[l]);
      else none_stored[d - first] = true;
    }
    std::sort(labels[d - first].begin(), labels[d - first].end());
    for (const auto& key : k.keys) none_stored[d - first] = none_stored[d - first] || !q.property_ids[key.property];
  }
  const auto stored_holds = [&](const std::optional<types::ScalarValue>& stored,
                                const execution::ResidentMatchKey& key) -> Result<bool> {
    // A stored float that keys no number the host compares itself.
    if (stored && stored->kind() == types::ValueKind::Float && !execution::exact_float_key(stored->as_float()))
      return refused("a stored float key the host compares");
    return stored_key_holds(stored, key);
  };
  // Whether stored node d is path node c's on input row i.
  const auto fits = [&](std::size_t c, std::uint32_t d, std::uint64_t i) -> Result<bool> {
    const std::size_t at = c - first;
    if (none_stored[at] || d >= reference.node_count || !reference.node_is_visible(d, labels[at], q.read_layers))
      return false;
    const auto& k = q.commands[c];
    for (std::size_t j = 0; j < k.keys.size(); ++j)
      if (!QV_TRY(stored_holds(QV_TRY(reference.property_value(d, *q.property_ids[k.keys[j].property])),
                               want[at][i * k.keys.size() + j])))
        return false;
    return true;
  };
  const auto rel_holds = [&](std::size_t c, std::uint32_t rel, std::uint64_t i) -> Result<bool> {
    const auto& k = q.commands[c];
    for (std::size_t j = 0; j < k.keys.size(); ++j) {
      const auto property = q.property_ids[k.keys[j].property];
      if (!property) return false;
      if (!QV_TRY(stored_holds(QV_TRY(reference.edge_property_value(rel, *property)),
                               want[c - first][i * k.keys.size() + j])))
        return false;
    }
    return true;
  };
  const bool undirected =
      std::any_of(steps.begin(), steps.end(), [&](std::size_t c) { return q.commands[c].walk == Walk::Undirected; });
  // A partial path: its work row and an outcome per clause of the path
  // (those its walk has not reached yet unset).
  struct Partial {
    std::uint64_t w;
    std::vector<ResidentMergeOutcome> at;
  };
  std::vector<Partial> paths;
  for (std::uint64_t w = 0; w < rows; ++w) {
    if (dropped[w]) continue;
    // Without a direction between one bound node and itself the reference
    // leaves the statement to the host, unless a null key before it held
    // no path.
    bool null = false;
    for (std::size_t c = first; c < end && !null; ++c) {
      const auto& k = q.commands[c];
      null = nulls[c - first][in(w)];
      if (!null && k.kind == CommandKind::MergeRelationship && k.walk == Walk::Undirected && k.start < first &&
          k.end < first && outcomes[k.start * rows + w].identity == outcomes[k.end * rows + w].identity)
        return refused("a MATCH step without a direction joining a node to itself");
    }
    if (!null) paths.push_back({w, std::vector<ResidentMergeOutcome>(n)});
  }
  const auto node_at = [&](const Partial& p, std::uint16_t slot) -> const ResidentMergeOutcome& {
    return slot < first ? outcomes[slot * rows + p.w] : p.at[slot - first];
  };
  for (const std::size_t c : steps) {
    const auto& k = q.commands[c];
    const std::uint16_t from_slot = k.walk == Walk::Incoming ? k.end : k.start;
    const std::uint16_t to_slot = k.walk == Walk::Incoming ? k.start : k.end;
    const bool own = to_slot >= first;
    std::vector<std::uint32_t> from(paths.size(), kPairEdgeNone), none(paths.size(), kPairEdgeNone);
    for (std::size_t p = 0; p < paths.size(); ++p)
      if (const auto row = node_at(paths[p], from_slot).resident_row) from[p] = *row;
    // Per partial path the relationships met: (relationship row, other
    // end's row), every type and direction in turn.
    std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> met(paths.size());
    for (const std::uint16_t t : k.relationship_types) {
      const auto type = q.relationship_type_ids[t];
      if (!type || paths.empty()) continue;
      for (const bool outgoing : {true, false}) {
        if (k.walk == (outgoing ? Walk::Incoming : Walk::Outgoing)) continue;
        const PairEdgeAnswers walked =
            QV_TRY(find_pair_edges(device, governor, image, outgoing, static_cast<std::int64_t>(type->value),
                                   q.read_layers, from, none, cancel));
        std::uint64_t e = 0;
        for (std::size_t p = 0; p < paths.size(); ++p)
          for (const std::uint64_t stop = e + walked.visible[p]; e < stop; ++e) {
            const std::uint32_t d = walked.read_nodes[e];
            // Without a direction a loop is met once, as it leaves.
            if (!outgoing && k.walk == Walk::Undirected && d == from[p]) continue;
            met[p].emplace_back(walked.read_edges[e], d);
          }
      }
    }
    std::vector<Partial> longer;
    for (std::size_t p = 0; p < paths.size(); ++p) {
      if (p % kPollRows == 0 && cancel.is_cancelled()) return fail(execution::backend_cancelled());
      const Partial& path = paths[p];
      const std::uint64_t i = in(path.w);
      for (const auto& [rel, d] : met[p]) {
        const auto rel_id = QV_TRY(reference.mutation_target_id(execution::kRelationshipSide, rel));
        if (!rel_id) return fail(ErrorCode::CorruptStorage, kEdgeLost);
        // A relationship the path holds already is not met again.
        if (std::any_of(steps.begin(), steps.end(),
                        [&](std::size_t s) { return s < c && path.at[s - first].identity == rel_id->second; }))
          continue;
        if (!QV_TRY(rel_holds(c, rel, i))) continue;
        reads.push_back({types::EntityKind::Relationship, rel});
        reads.push_back({types::EntityKind::Node, d});
        if (own ? !QV_TRY(fits(to_slot, d, i)) : node_at(path, to_slot).resident_row != d) continue;
        if (longer.size() >= kMostWorkRows) return refused("a MATCH path of more partial paths than work rows");
        Partial next = path;
        next.at[c - first] = ResidentMergeOutcome{false, false, rel, rel_id->second};
        if (own) {
          const auto node_id = QV_TRY(reference.mutation_target_id(0, d));
          if (!node_id) return fail(ErrorCode::CorruptStorage, kMatchNodeLost);
          next.at[to_slot - first] = ResidentMergeOutcome{false, false, d, node_id->second};
        }
        longer.push_back(std::move(next));
      }
    }
    paths = std::move(longer);
  }
  const bool several = std::all_of(q.commands.begin(), q.commands.begin() + static_cast<std::ptrdiff_t>(first),
                                   [](const auto& d) { return d.kind == CommandKind::NodeMatch || d.matches_only; });
  // A path's place in path order.
  const auto key_of = [&](const Partial& p) {
    std::vector<std::uint64_t> key;
    key.reserve(2 * steps.size() + 1);
    for (std::size_t s = 0; s < steps.size(); ++s) {
      const auto& k = q.commands[steps[s]];
      const bool incoming = k.walk == Walk::Incoming;
      if (s == 0) key.push_back(node_at(p, incoming ? k.end : k.start).identity);
      key.push_back(node_at(p, incoming ? k.start : k.end).identity);
    }
    for (const std::size_t c : steps) key.push_back(p.at[c - first].identity);
    return key;
  };
  std::vector<std::pair<std::uint64_t, std::vector<ResidentMergeOutcome>>> more;
  std::size_t p = 0;
  std::vector<std::pair<std::vector<std::uint64_t>, std::size_t>> order;
  for (std::uint64_t w = 0; w < rows; ++w) {
    order.clear();
    for (; p < paths.size() && paths[p].w == w; ++p) order.emplace_back(key_of(paths[p]), p);
    if (order.empty()) {
      for (std::size_t c = first; c < end; ++c) outcomes[c * rows + w] = ResidentMergeOutcome{true, false, {}, 0};
      dropped[w] = true;
      continue;
    }
    if (order.size() > 1 && (!several || undirected)) return refused("a row matching several paths");
    std::sort(order.begin(), order.end());
    for (std::size_t c = first; c < end; ++c) outcomes[c * rows + w] = paths[order[0].second].at[c - first];
    for (std::size_t m = 1; m < order.size(); ++m) more.emplace_back(w, std::move(paths[order[m].second].at));
  }
  return expand_group(first, end, more);
}

// CREATE pattern [first, end) over every work row, each row's entities in
// written order (a node before the relationship reaching it) before the
// next row's, as the reference makes them, with the identities it hands
// out. A clause after it that matches meets what it made.
Result<void> PairRun::create_pattern(std::size_t first, std::size_t end) {
  const bool met_later = sees_created && end <= last;
  // A pattern before the UNWIND ran once, on the statement's one row: every
  // later row binds what row 0 created.
  const bool once = first < q.once_clauses;
  for (std::uint64_t w = 0; w < rows; ++w) {
    if (w % kPollRows == 0 && cancel.is_cancelled()) return fail(execution::backend_cancelled());
    if (once && w > 0) {
      for (std::size_t c = first; c < end; ++c) outcomes[c * rows + w] = outcomes[c * rows];
      continue;
    }
    for (std::size_t c = first; c < end; ++c) {
      const auto& k = q.commands[c];
      ResidentMergeOutcome& o = outcomes[c * rows + w];
      if (dropped[w]) {
        o = ResidentMergeOutcome{true, false, std::nullopt, 0};
        continue;
      }
      const bool node = k.kind == CommandKind::CreateNode;
      const std::uint64_t origin = node ? q.node_id_origin : q.relationship_id_origin;
      const std::uint64_t identity = origin + (node ? next_node : next_edge)++;
      if (identity < origin || identity == UINT64_MAX)
        return fail(ErrorCode::ResultBudgetExceeded, node ? "Metal bound node CREATE identity overflows u64"
                                                          : "Metal bound relationship CREATE identity overflows u64");
      if (node ? reference.node_rows.row(identity).has_value() : reference.edge_rows.row(identity).has_value())
        return fail(ErrorCode::TransactionConflict, node ? "CPU bound node CREATE identity already exists"
                                                         : "CPU bound relationship CREATE identity already exists");
      o = ResidentMergeOutcome{false, true, std::nullopt, identity};
      if (!met_later) continue;
      auto keys = QV_TRY(created_keys(k, w));
      if (node) {
        for (const auto& [property, value] : keys) local_by[property][value].push_back(locals.size());
        local_at[identity] = locals.size();
        locals.push_back(LocalNode{k.labels, std::move(keys), identity});
      } else {
        local_edges[{outcomes[k.start * rows + w].identity, outcomes[k.end * rows + w].identity}].push_back(
            LocalEdge{identity, k.relationship_type, std::move(keys)});
      }
    }
  }
  return {};
}

// The properties CREATE clause `k` gives its entity on work row w, as later
// clauses compare them with their keys: a null, or a kind no key is, equals
// none and is left out; a float that keys no number (a NaN, a whole one
// past 2^53) is the host's where a clause matches by that property.
Result<std::vector<std::pair<std::uint16_t, execution::ResidentMatchKey>>> PairRun::created_keys(
    const ResidentRowBoundRelationshipCommand& k, std::uint64_t w) const {
  std::vector<std::pair<std::uint16_t, execution::ResidentMatchKey>> out;
  for (const auto& p : k.keys) {
    const auto& v = p.value;
    const types::ScalarValue value =
        v.kind == execution::ResidentRowCreateValueInput::Kind::Literal
            ? v.literal
            : QV_TRY(execution::resident_row_create_input_value(q.inputs, in(w), v.input, q.input_keys));
    switch (value.kind()) {
      case types::ValueKind::Integer: out.emplace_back(p.property, value.as_integer()); break;
      case types::ValueKind::String: out.emplace_back(p.property, std::string(value.as_string().view())); break;
      case types::ValueKind::Boolean: out.emplace_back(p.property, value.as_boolean()); break;
      case types::ValueKind::Float:
        if (auto key = execution::exact_float_key(value.as_float())) out.emplace_back(p.property, std::move(*key));
        else if (matched_by[p.property]) return refused("a created float a later clause matches by");
        break;
      default: break;
    }
  }
  return out;
}

// Whether stored row d is a visible node with clause c's labels now that
// an earlier clause's label item gave it some of them.
Result<bool> PairRun::labelled_visible(std::size_t c, std::uint32_t d) const {
  const auto id = QV_TRY(reference.mutation_target_id(0, d));
  const auto given = id ? item_labels.find(id->second) : item_labels.end();
  if (given == item_labels.end()) return false;
  std::vector<types::LabelId> stored;
  for (const std::uint16_t s : q.commands[c].labels) {
    if (std::find(given->second.begin(), given->second.end(), s) != given->second.end()) continue;
    if (!q.label_ids[s]) return false;
    stored.push_back(*q.label_ids[s]);
  }
  std::sort(stored.begin(), stored.end());
  return reference.node_is_visible(d, stored, q.read_layers);
}

// The label items of node clause c once it ran over every row, as later
// clauses meet them: each node its branch fired on carries their labels; a
// created one is met so among the statement's own, a stored one beside
// the device's candidates.
Result<void> PairRun::label_items(std::size_t c) {
  if (std::none_of(q.label_sets.begin(), q.label_sets.end(),
                   [&](const auto& s) { return s.trigger == c && !s.labels.empty(); }))
    return {};
  for (std::uint64_t w = 0; w < rows; ++w) {
    if (w % kPollRows == 0 && cancel.is_cancelled()) return fail(execution::backend_cancelled());
    const ResidentMergeOutcome& o = outcomes[c * rows + w];
    if (o.absent) continue;
    for (const auto& s : q.label_sets) {
      const bool fires = (s.branch == ResidentRowBoundMergeBranch::OnCreate) == o.created;
      if (s.trigger != c || !fires) continue;
      auto& own = item_labels[o.identity];
      for (const std::uint16_t l : s.labels)
        if (std::find(own.begin(), own.end(), l) == own.end()) own.push_back(l);
      if (o.resident_row) {
        labelled_rows.push_back(*o.resident_row);
        continue;
      }
      const auto at = local_at.find(o.identity);
      if (at == local_at.end()) continue;
      auto& labels = locals[at->second].labels;
      for (const std::uint16_t l : s.labels)
        if (std::find(labels.begin(), labels.end(), l) == labels.end()) labels.push_back(l);
    }
  }
  std::sort(labelled_rows.begin(), labelled_rows.end());
  labelled_rows.erase(std::unique(labelled_rows.begin(), labelled_rows.end()), labelled_rows.end());
  return {};
}

// Clause c's rows once it ran over them all, before its further matches
// bind rows of their own, held to the checks of items copying maps row by
// row as the reference holds its rows (a row binding several matches
// copies onto each); `keys_of` gives a work row's keys of the clause.
Result<void> PairRun::map_rows(
    std::size_t c, const std::vector<std::pair<std::uint64_t, ResidentMergeOutcome>>& more,
    const std::function<std::span<const execution::ResidentMatchKey>(std::uint64_t)>& keys_of) {
  if (!maps || !maps->copies(c)) return {};
  std::vector<execution::ResidentMergeEntityMaps::Target> targets;
  std::size_t m = 0;
  for (std::uint64_t w = 0; w < rows; ++w) {
    if (w % kPollRows == 0 && cancel.is_cancelled()) return fail(execution::backend_cancelled());
    const ResidentMergeOutcome& o = outcomes[c * rows + w];
    targets.clear();
    if (!o.absent) targets.push_back({o.resident_row, o.identity});
    for (; m < more.size() && more[m].first == w; ++m)
      targets.push_back({more[m].second.resident_row, more[m].second.identity});
    if (o.absent) continue;
    QV_CHECK(maps->row(c, keys_of(w), o, targets,
                       [&](std::uint16_t slot) -> const ResidentMergeOutcome& { return outcomes[slot * rows + w]; }));
  }
  return {};
}

// The one step of a path MERGE between a bound node and one of its own,
// row by row as the reference walks it: the device walks each row's bound
// node's stored relationships of the type (both ways without a direction),
// or, for a path written from its own node, each candidate's; every one
// holding the step's keys is a read, with its other end. The host keeps
// those whose other end is a visible node of the path node's labels and
// keys (or the bound node), beside the steps earlier rows created from the
// same node. One match binds its relationship and node; none creates the
// node, then the relationship; more bind a work row each after MATCHes
// alone, else they are the host's.
Result<void> PairRun::path_step() {
  const std::size_t at = last - 1;
  const auto& n = q.commands[at];
  const auto& k = q.commands[last];
  // Without a direction the walk leaves the start both ways in turn.
  const bool outgoing = k.walk != Walk::Incoming;
  const bool undirected = k.walk == Walk::Undirected;
  const std::uint16_t from_slot = outgoing ? k.start : k.end;
  const std::size_t keys = n.keys.size();
  // Keys computed or read from a MATCHed node are known per work row once
  // the node clauses ran; the rows' own per input row.
  const bool late = !n.key_entities.empty() || !n.key_programs.empty();
  std::vector<execution::ResidentMatchKey> want;
  if (late) {
    want.assign(rows * keys, execution::ResidentMatchKey{});
    for (std::uint64_t w = 0; w < rows; ++w) {
      if (w % kPollRows == 0 && cancel.is_cancelled()) return fail(execution::backend_cancelled());
      if (dropped[w]) continue;
      for (std::size_t j = 0; j < keys; ++j) want[w * keys + j] = QV_TRY(late_key(n, w, j));
    }
  } else {
    want = QV_TRY(row_keys(q, n));
  }
  // The step's keys per work row, as a relationship clause's.
  rc = last;
  rel_wanted.clear();
  QV_CHECK(relationship_keys());
  const std::size_t rel_keys = k.keys.size();
  std::vector<types::LabelId> labels;
  bool unknown_label = false, unknown_key = false;  // a label or key the catalog does not know
  for (std::uint16_t l : n.labels) {
    if (q.label_ids[l]) labels.push_back(*q.label_ids[l]);
    else unknown_label = true;
  }
  std::sort(labels.begin(), labels.end());
  for (const auto& key : n.keys) unknown_key = unknown_key || !q.property_ids[key.property];
  const auto type = q.relationship_type_ids[k.relationship_type];
  // A path written from its own node (`MERGE (t:L {k: r.k})-[:T]->(a)`)
  // walks, as the reference does, from each of that node's candidates
  // towards the bound one; else from the bound node to its other end.
  const bool opening = from_slot == at;
  const std::uint16_t bound_slot = opening ? (outgoing ? k.end : k.start) : from_slot;
  // Whether stored node d is one the path's node meets on input row i.
  const auto fits = [&](std::uint32_t d, std::uint64_t i) -> Result<bool> {
    // A node an earlier clause's label item gave labels of the path's node
    // carries them now, as the reference tests it.
    if (unknown_key || d >= reference.node_count) return false;
    if ((unknown_label || !reference.node_is_visible(d, labels, q.read_layers)) &&
        !(std::binary_search(labelled_rows.begin(), labelled_rows.end(), d) && QV_TRY(labelled_visible(at, d))))
      return false;
    for (std::size_t j = 0; j < keys; ++j) {
      const auto stored = QV_TRY(reference.property_value(d, *q.property_ids[n.keys[j].property]));
      if (!QV_TRY(stored_key_holds(stored, want[i * keys + j]))) return false;
    }
    return true;
  };
  // One walk a row, or one per candidate of the path's own node, each
  // candidate a read (the row that walks it in `walker`).
  std::vector<std::uint32_t> from, to, walker;
  if (opening) {
    std::optional<NodeKeyAnswers> found_rows;
    // Without keys: every visible node of its labels, as the reference's
    // scan lists them.
    std::vector<std::uint32_t> listed;
    if (keys == 0 && !unknown_label) {
      for (const auto& [d, id] : QV_TRY(scanned_node_identities(device, governor, image, reference, labels,
                                                                q.read_layers, cancel, !relationships)))
        listed.push_back(d);
    } else if (!unknown_label && !unknown_key) {
      NodeKeyScope scope;
      scope.labels = labels;
      scope.property = *q.property_ids[n.keys[0].property];
      scope.read_layers = q.read_layers;
      scope.mixed_kinds = true;
      std::vector<execution::ResidentMatchKey> firsts(rows);
      for (std::uint64_t w = 0; w < rows; ++w) firsts[w] = want[(late ? w : in(w)) * keys];
      bool held = false;
      found_rows = QV_TRY(clause_candidates(device, governor, image, reference, scope, firsts, cancel, held));
    }
    std::vector<std::uint32_t> merged;
    for (std::uint64_t w = 0; w < rows; ++w) {
      if (w % kPollRows == 0 && cancel.is_cancelled()) return fail(execution::backend_cancelled());
      if (dropped[w]) continue;
      // The device's candidates and the stored nodes label items labelled
      // (both ascending, so their union too).
      merged.clear();
      if (found_rows) {
        const auto rows_of = found_rows->rows_of(w);
        std::set_union(rows_of.begin(), rows_of.end(), labelled_rows.begin(), labelled_rows.end(),
                       std::back_inserter(merged));
      } else if (keys == 0) {
        std::set_union(listed.begin(), listed.end(), labelled_rows.begin(), labelled_rows.end(),
                       std::back_inserter(merged));
      } else {
        merged = labelled_rows;
      }
      for (const std::uint32_t d : merged) {
        if (!QV_TRY(fits(d, late ? w : in(w)))) continue;
        reads.push_back({types::EntityKind::Node, d});
        from.push_back(d);
        walker.push_back(static_cast<std::uint32_t>(w));
      }
    }
  } else {
    from.assign(rows, kPairEdgeNone);
    for (std::uint64_t w = 0; w < rows; ++w) {
      const ResidentMergeOutcome& a = outcomes[from_slot * rows + w];
      if (!dropped[w] && a.resident_row) from[w] = *a.resident_row;
    }
  }
  to.assign(from.size(), kPairEdgeNone);
  PairEdgeAnswers walked, back;
  if (type && !from.empty())
    walked = QV_TRY(find_pair_edges(device, governor, image, outgoing, static_cast<std::int64_t>(type->value),
                                    q.read_layers, from, to, cancel));
  if (type && !from.empty() && undirected)
    back = QV_TRY(find_pair_edges(device, governor, image, false, static_cast<std::int64_t>(type->value), q.read_layers,
                                  from, to, cancel));
  // The steps the statement created, by the node they leave from:
  // (relationship, node, creating input row).
  struct MadeStep {
    std::uint64_t relationship, node, row, work;
  };
  std::unordered_map<std::uint64_t, std::vector<MadeStep>> made;
  // After MATCHes alone every path a row meets binds a work row, in path
  // order (the path's node, then its relationship, by identity), as the
  // reference binds them; a walk without a direction meeting several is
  // the host's there.
  const bool several = !undirected && (!maps || (!maps->copies(at) && !maps->copies(last))) &&
                       std::all_of(q.commands.begin(), q.commands.begin() + static_cast<std::ptrdiff_t>(at),
                                   [](const auto& d) { return d.kind == CommandKind::NodeMatch || d.matches_only; });
  std::vector<std::pair<ResidentMergeOutcome, ResidentMergeOutcome>> met_paths;  // (node, step)
  std::vector<std::pair<std::uint64_t, std::vector<ResidentMergeOutcome>>> more;
  std::uint64_t e = 0, eb = 0;
  std::size_t walk = 0;  // the next walk, by its place in `from`
  for (std::uint64_t w = 0; w < rows; ++w) {
    if (w % kPollRows == 0 && cancel.is_cancelled()) return fail(execution::backend_cancelled());
    const std::uint64_t i = late ? w : in(w);  // where the row's keys are
    ResidentMergeOutcome& node = outcomes[at * rows + w];
    ResidentMergeOutcome& step = outcomes[last * rows + w];
    if (dropped[w]) {
      node.absent = step.absent = true;
      if (!opening) e += type ? walked.visible[walk] : 0;
      if (!opening && undirected) eb += type ? back.visible[walk] : 0;
      if (!opening) ++walk;
      continue;
    }
    const std::optional<std::uint32_t> bound_row = outcomes[bound_slot * rows + w].resident_row;
    met_paths.clear();
    // A walked relationship and its other end: each a read; from a
    // candidate the step must reach the bound node, from the bound node its
    // other end must fit the path's node.
    const auto meet = [&](std::uint32_t rel, std::uint32_t d, std::uint32_t own) -> Result<void> {
      // A relationship without the step's keys is not read.
      if (rel_keys > 0 && !QV_TRY(keys_hold(rel, w))) return {};
      reads.push_back({types::EntityKind::Relationship, rel});
      reads.push_back({types::EntityKind::Node, d});
      if (opening ? !bound_row || d != *bound_row : !QV_TRY(fits(d, i))) return {};
      if (!met_paths.empty() && !several) return refused("a row matching several paths");
      const auto rel_id = QV_TRY(reference.mutation_target_id(execution::kRelationshipSide, rel));
      const auto node_id = QV_TRY(reference.mutation_target_id(0, own));
      if (!rel_id) return fail(ErrorCode::CorruptStorage, kEdgeLost);
      if (!node_id) return fail(ErrorCode::CorruptStorage, kMatchNodeLost);
      met_paths.emplace_back(ResidentMergeOutcome{false, false, own, node_id->second},
                             ResidentMergeOutcome{false, false, rel, rel_id->second});
      return {};
    };
    for (; walk < from.size() && (!opening || walker[walk] == w); ++walk) {
      const std::uint64_t met = type ? walked.visible[walk] : 0;
      for (const std::uint64_t end = e + met; e < end; ++e)
        QV_CHECK(meet(walked.read_edges[e], walked.read_nodes[e], opening ? from[walk] : walked.read_nodes[e]));
      if (!opening) {
        // Then the incoming ones, a loop met once, as it left.
        const std::uint64_t back_met = type && undirected ? back.visible[walk] : 0;
        for (const std::uint64_t end = eb + back_met; eb < end; ++eb)
          if (back.read_nodes[eb] != from[walk])
            QV_CHECK(meet(back.read_edges[eb], back.read_nodes[eb], back.read_nodes[eb]));
        ++walk;
        break;
      }
    }
    const std::uint64_t source = outcomes[bound_slot * rows + w].identity;
    if (const auto it = made.find(source); it != made.end())
      for (const MadeStep& m : it->second) {
        if (!std::equal(want.begin() + static_cast<std::ptrdiff_t>(m.row * keys),
                        want.begin() + static_cast<std::ptrdiff_t>((m.row + 1) * keys),
                        want.begin() + static_cast<std::ptrdiff_t>(i * keys)) ||
            !std::equal(rel_wanted.begin() + static_cast<std::ptrdiff_t>(m.work * rel_keys),
                        rel_wanted.begin() + static_cast<std::ptrdiff_t>((m.work + 1) * rel_keys),
                        rel_wanted.begin() + static_cast<std::ptrdiff_t>(w * rel_keys)))
          continue;
        if (!met_paths.empty() && !several) return refused("a row matching several paths");
        met_paths.emplace_back(ResidentMergeOutcome{false, false, std::nullopt, m.node},
                               ResidentMergeOutcome{false, false, std::nullopt, m.relationship});
      }
    if (!met_paths.empty()) {
      std::sort(met_paths.begin(), met_paths.end(), [](const auto& x, const auto& y) {
        return std::pair(x.first.identity, x.second.identity) < std::pair(y.first.identity, y.second.identity);
      });
      node = met_paths[0].first;
      step = met_paths[0].second;
      for (std::size_t p = 1; p < met_paths.size(); ++p)
        more.emplace_back(w, std::vector<ResidentMergeOutcome>{met_paths[p].first, met_paths[p].second});
      continue;
    }
    // None: the node, then the relationship ending at it.
    const std::uint64_t node_identity =
        QV_TRY(fresh_identity(q.node_id_origin, next_node, reference.node_rows, kNodeOverflow, kNodeConflict));
    const std::uint64_t rel_identity =
        QV_TRY(fresh_identity(q.relationship_id_origin, next_edge, reference.edge_rows, kRelationshipOverflow,
                              "CPU bound relationship identity already exists"));
    node = ResidentMergeOutcome{false, true, std::nullopt, node_identity};
    step = ResidentMergeOutcome{false, true, std::nullopt, rel_identity};
    if (sees_created) made[source].push_back({rel_identity, node_identity, i, w});
  }
  return expand_group(at, last + 1, more);
}

// A path of relationship steps between bound nodes (`MERGE
// (a)-[:T]->(b)-[:U]->(c)`), row by row as the reference walks it: the
// device walks each step's first node's stored relationships of its type
// (each a read, once a walk reaches the step), the host keeps those
// reaching the step's other node, beside those the statement created
// between the two, and meets every path taking no relationship twice.
// One path binds its relationships; none creates them all in written
// order; several are the host's, or after MATCHes alone a work row each,
// in path order (their relationships' identities).
Result<void> PairRun::chain_step() {
  const std::size_t first_step = nodes, steps = last + 1 - nodes;
  struct Step {
    std::optional<types::RelationshipTypeId> type;
    PairEdgeAnswers walked;
    std::vector<std::uint64_t> begins;  // per work row, into the walk's edges
  };
  std::vector<Step> walks(steps);
  for (std::size_t s = 0; s < steps; ++s) {
    const auto& k = q.commands[first_step + s];
    const bool outgoing = k.walk == Walk::Outgoing;
    const std::uint16_t from_slot = outgoing ? k.start : k.end;
    Step& step = walks[s];
    step.type = q.relationship_type_ids[k.relationship_type];
    std::vector<std::uint32_t> from(rows, kPairEdgeNone), to(rows, kPairEdgeNone);
    for (std::uint64_t w = 0; w < rows; ++w) {
      const ResidentMergeOutcome& a = outcomes[from_slot * rows + w];
      if (!dropped[w] && a.resident_row) from[w] = *a.resident_row;
    }
    step.begins.assign(rows + 1, 0);
    if (!step.type) continue;
    step.walked = QV_TRY(find_pair_edges(device, governor, image, outgoing, static_cast<std::int64_t>(step.type->value),
                                         q.read_layers, from, to, cancel));
    for (std::uint64_t w = 0; w < rows; ++w) step.begins[w + 1] = step.begins[w] + step.walked.visible[w];
  }
  const bool several =
      std::all_of(q.commands.begin(), q.commands.begin() + static_cast<std::ptrdiff_t>(first_step),
                  [](const auto& d) { return d.kind == CommandKind::NodeMatch || d.matches_only; }) &&
      (!maps || std::none_of(q.commands.begin() + static_cast<std::ptrdiff_t>(first_step),
                             q.commands.begin() + static_cast<std::ptrdiff_t>(last + 1), [&](const auto& d) {
                               return maps->copies(static_cast<std::size_t>(&d - q.commands.data()));
                             }));
  std::vector<std::pair<std::uint64_t, std::vector<ResidentMergeOutcome>>> more;
  std::vector<std::vector<ResidentMergeOutcome>> candidates(steps), paths;
  std::vector<ResidentMergeOutcome> path_now;
  std::vector<bool> reached(steps);
  for (std::uint64_t w = 0; w < rows; ++w) {
    if (w % kPollRows == 0 && cancel.is_cancelled()) return fail(execution::backend_cancelled());
    if (dropped[w]) {
      for (std::size_t c = first_step; c <= last; ++c) outcomes[c * rows + w].absent = true;
      continue;
    }
    // Each step's relationships from its first node to its other one:
    // the stored ones as walked, then the statement's own.
    for (std::size_t s = 0; s < steps; ++s) {
      const auto& k = q.commands[first_step + s];
      const bool outgoing = k.walk == Walk::Outgoing;
      const std::optional<std::uint32_t> to_row = outcomes[(outgoing ? k.end : k.start) * rows + w].resident_row;
      candidates[s].clear();
      const Step& step = walks[s];
      if (step.type)
        for (std::uint64_t e = step.begins[w]; e < step.begins[w + 1]; ++e) {
          if (!to_row || step.walked.read_nodes[e] != *to_row) continue;
          const std::uint32_t rel = step.walked.read_edges[e];
          const auto id = QV_TRY(reference.mutation_target_id(execution::kRelationshipSide, rel));
          if (!id) return fail(ErrorCode::CorruptStorage, kEdgeLost);
          candidates[s].push_back({false, false, rel, id->second});
        }
      const std::uint64_t start = outcomes[k.start * rows + w].identity, end = outcomes[k.end * rows + w].identity;
      if (const auto it = local_edges.find({start, end}); it != local_edges.end())
        for (const LocalEdge& e : it->second)
          if (e.type == k.relationship_type) candidates[s].push_back({false, false, std::nullopt, e.identity});
    }
    // Every path, no relationship twice; a step is walked (and read) once
    // a path reaches it.
    paths.clear();
    path_now.clear();
    std::fill(reached.begin(), reached.end(), false);
    std::function<Result<void>(std::size_t)> walk = [&](std::size_t s) -> Result<void> {
      if (s == steps) {
        if (!paths.empty() && !several) return refused("a row matching several paths");
        paths.push_back(path_now);
        return {};
      }
      reached[s] = true;
      for (const ResidentMergeOutcome& o : candidates[s]) {
        if (std::any_of(path_now.begin(), path_now.end(), [&](const auto& t) { return t.identity == o.identity; }))
          continue;
        path_now.push_back(o);
        QV_CHECK(walk(s + 1));
        path_now.pop_back();
      }
      return {};
    };
    QV_CHECK(walk(0));
    for (std::size_t s = 0; s < steps; ++s) {
      if (!reached[s] || !walks[s].type) continue;
      for (std::uint64_t e = walks[s].begins[w]; e < walks[s].begins[w + 1]; ++e) {
        reads.push_back({types::EntityKind::Relationship, walks[s].walked.read_edges[e]});
        reads.push_back({types::EntityKind::Node, walks[s].walked.read_nodes[e]});
      }
    }
    if (!paths.empty()) {
      std::sort(paths.begin(), paths.end(), [](const auto& x, const auto& y) {
        return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(),
                                            [](const auto& a, const auto& b) { return a.identity < b.identity; });
      });
      for (std::size_t s = 0; s < steps; ++s) outcomes[(first_step + s) * rows + w] = paths[0][s];
      for (std::size_t p = 1; p < paths.size(); ++p) more.emplace_back(w, std::move(paths[p]));
      continue;
    }
    // None: every relationship, in written order.
    for (std::size_t s = 0; s < steps; ++s) {
      const auto& k = q.commands[first_step + s];
      const std::uint64_t identity =
          QV_TRY(fresh_identity(q.relationship_id_origin, next_edge, reference.edge_rows, kRelationshipOverflow,
                                "CPU bound relationship identity already exists"));
      outcomes[(first_step + s) * rows + w] = ResidentMergeOutcome{false, true, std::nullopt, identity};
      if (sees_created)
        local_edges[{outcomes[k.start * rows + w].identity, outcomes[k.end * rows + w].identity}].push_back(
            LocalEdge{identity, k.relationship_type, {}});
    }
  }
  return expand_group(first_step, last + 1, more);
}

// The last pattern's MERGE path of its own nodes (`MERGE (a)-[:T]->(b)
// -[:U]->(c:L {k: r.k})`, `MERGE (c:L {…})-[:T]->(s:M {…})`), row by row
// as the reference walks it: depth first from the pattern's first node
// (bound, or each candidate of its own), step by step in written order,
// never taking a relationship twice, meeting the stored relationships of
// the step's type at each node (the device walks them, a batch of nodes
// at a time, each a read with its other end once its keys hold) and those
// earlier rows of the path made, testing the path's own nodes where it
// reaches them. One path binds every clause of it; none creates them all
// in written order; several are the host's, or after MATCHes alone a work
// row each in path order (a step without a direction: the host's).
Result<void> PairRun::general_path(std::size_t first, std::size_t close) {
  const std::size_t n = close + 1 - first;
  std::vector<std::size_t> steps;
  for (std::size_t c = first; c <= close; ++c)
    if (q.commands[c].kind == CommandKind::MergeRelationship) steps.push_back(c);
  const auto from_of = [&](const ResidentRowBoundRelationshipCommand& k) {
    return k.walk == Walk::Incoming ? k.end : k.start;
  };
  const auto to_of = [&](const ResidentRowBoundRelationshipCommand& k) {
    return k.walk == Walk::Incoming ? k.start : k.end;
  };
  const bool opening = q.commands[first].kind == CommandKind::PathNode && from_of(q.commands[steps[0]]) == first;
  const bool undirected =
      std::any_of(steps.begin(), steps.end(), [&](std::size_t c) { return q.commands[c].walk == Walk::Undirected; });
  // Every clause's keys per work row, as the reference reads them.
  std::vector<std::vector<execution::ResidentMatchKey>> want(n);
  for (std::size_t c = first; c <= close; ++c) {
    const auto& k = q.commands[c];
    want[c - first].assign(rows * k.keys.size(), execution::ResidentMatchKey{});
    for (std::uint64_t w = 0; w < rows; ++w) {
      if (w % kPollRows == 0 && cancel.is_cancelled()) return fail(execution::backend_cancelled());
      if (dropped[w]) continue;
      for (std::size_t j = 0; j < k.keys.size(); ++j)
        want[c - first][w * k.keys.size() + j] = QV_TRY(late_key(k, w, j));
    }
  }
  const auto wanted = [&](std::size_t c, std::uint64_t w) {
    const std::size_t keys = q.commands[c].keys.size();
    return std::span<const execution::ResidentMatchKey>(want[c - first]).subspan(w * keys, keys);
  };
  std::vector<std::vector<types::LabelId>> labels(n);
  std::vector<bool> unknown_label(n, false), unknown_key(n, false);
  for (std::size_t c = first; c <= close; ++c) {
    for (std::uint16_t l : q.commands[c].labels) {
      if (q.label_ids[l]) labels[c - first].push_back(*q.label_ids[l]);
      else unknown_label[c - first] = true;
    }
    std::sort(labels[c - first].begin(), labels[c - first].end());
    for (const auto& key : q.commands[c].keys)
      unknown_key[c - first] = unknown_key[c - first] || !q.property_ids[key.property];
  }
  // Whether stored node d is own node c's on work row w: its labels
  // (stored, or given by an earlier clause's label item) and keys.
  const auto fits = [&](std::size_t c, std::uint32_t d, std::uint64_t w) -> Result<bool> {
    const std::size_t at = c - first;
    if (unknown_key[at] || d >= reference.node_count) return false;
    if ((unknown_label[at] || !reference.node_is_visible(d, labels[at], q.read_layers)) &&
        !(std::binary_search(labelled_rows.begin(), labelled_rows.end(), d) && QV_TRY(labelled_visible(c, d))))
      return false;
    const auto& k = q.commands[c];
    const auto keys = wanted(c, w);
    for (std::size_t j = 0; j < keys.size(); ++j)
      if (!QV_TRY(stored_key_holds(QV_TRY(reference.property_value(d, *q.property_ids[k.keys[j].property])), keys[j])))
        return false;
    return true;
  };
  const auto has_keys = [](const std::vector<std::pair<std::uint16_t, execution::ResidentMatchKey>>& held,
                           const ResidentRowBoundRelationshipCommand& k,
                           std::span<const execution::ResidentMatchKey> keys) {
    for (std::size_t j = 0; j < keys.size(); ++j) {
      const auto at =
          std::find_if(held.begin(), held.end(), [&](const auto& p) { return p.first == k.keys[j].property; });
      if (at == held.end() || !(at->second == keys[j])) return false;
    }
    return true;
  };
  // A node the statement created is own node c's by its labels and keys.
  const auto local_fits = [&](std::size_t c, const LocalNode& node, std::uint64_t w) {
    return subset(q.commands[c].labels, node.labels) && has_keys(node.keys, q.commands[c], wanted(c, w));
  };
  const auto rel_holds = [&](std::size_t c, std::uint32_t rel, std::uint64_t w) -> Result<bool> {
    const auto& k = q.commands[c];
    const auto keys = wanted(c, w);
    for (std::size_t j = 0; j < keys.size(); ++j) {
      const auto property = q.property_ids[k.keys[j].property];
      if (!property) return false;
      if (!QV_TRY(stored_key_holds(QV_TRY(reference.edge_property_value(rel, *property)), keys[j]))) return false;
    }
    return true;
  };
  // The stored relationships of a type at a node, one way, in adjacency
  // order with their other ends, as the device walked them.
  using Adjacent = PathAdjacent;
  std::unordered_map<std::uint64_t, Adjacent> walked;
  const auto walk_key = [](std::uint32_t d, std::uint64_t type, bool outgoing) {
    return (std::uint64_t{d} << 32) | (type << 1) | (outgoing ? 1u : 0u);
  };
  // The device walks every node of `asked` not walked yet, a walk per
  // step type and direction.
  const auto walk_nodes = [&](std::size_t c, std::vector<std::uint32_t> asked) -> Result<void> {
    const auto& k = q.commands[c];
    const auto type = q.relationship_type_ids[k.relationship_type];
    if (!type) return {};
    for (const bool outgoing : {true, false}) {
      if (k.walk == (outgoing ? Walk::Incoming : Walk::Outgoing)) continue;
      std::vector<std::uint32_t> from;
      for (const std::uint32_t d : asked)
        if (walked.find(walk_key(d, type->value, outgoing)) == walked.end()) from.push_back(d);
      std::sort(from.begin(), from.end());
      from.erase(std::unique(from.begin(), from.end()), from.end());
      if (from.empty()) continue;
      const std::vector<std::uint32_t> none(from.size(), kPairEdgeNone);
      const PairEdgeAnswers answers =
          QV_TRY(find_pair_edges(device, governor, image, outgoing, static_cast<std::int64_t>(type->value),
                                 q.read_layers, from, none, cancel));
      std::uint64_t e = 0;
      for (std::size_t r = 0; r < from.size(); ++r) {
        Adjacent& list = walked[walk_key(from[r], type->value, outgoing)];
        for (const std::uint64_t stop = e + answers.visible[r]; e < stop; ++e)
          list.emplace_back(answers.read_edges[e], answers.read_nodes[e]);
      }
    }
    return {};
  };
  using Hop = PathHop;
  // The first node's candidates per work row, when it is the path's own:
  // the device's lookup of its first key (every visible node of its
  // labels without keys) and the stored nodes label items labelled, then
  // the nodes the statement created.
  std::vector<std::vector<Hop>> starts(opening ? rows : 0);
  if (opening) {
    const std::size_t keys = q.commands[first].keys.size();
    std::optional<NodeKeyAnswers> found_rows;
    std::vector<std::uint32_t> listed;
    if (!unknown_label[0] && keys == 0) {
      for (const auto& [d, id] : QV_TRY(scanned_node_identities(device, governor, image, reference, labels[0],
                                                                q.read_layers, cancel, !relationships)))
        listed.push_back(d);
    } else if (!unknown_label[0] && !unknown_key[0]) {
      NodeKeyScope scope;
      scope.labels = labels[0];
      scope.property = *q.property_ids[q.commands[first].keys[0].property];
      scope.read_layers = q.read_layers;
      scope.mixed_kinds = true;
      std::vector<execution::ResidentMatchKey> firsts(rows);
      for (std::uint64_t w = 0; w < rows; ++w)
        if (!dropped[w]) firsts[w] = wanted(first, w)[0];
      bool held = false;
      found_rows = QV_TRY(clause_candidates(device, governor, image, reference, scope, firsts, cancel, held));
    }
    std::vector<std::uint32_t> merged, asked;
    for (std::uint64_t w = 0; w < rows; ++w) {
      if (w % kPollRows == 0 && cancel.is_cancelled()) return fail(execution::backend_cancelled());
      if (dropped[w]) continue;
      merged.clear();
      const auto& from = found_rows
                             ? std::vector<std::uint32_t>(found_rows->rows_of(w).begin(), found_rows->rows_of(w).end())
                             : listed;
      std::set_union(from.begin(), from.end(), labelled_rows.begin(), labelled_rows.end(), std::back_inserter(merged));
      for (const std::uint32_t d : merged) {
        if (!QV_TRY(fits(first, d, w))) continue;
        reads.push_back({types::EntityKind::Node, d});
        const auto id = QV_TRY(reference.mutation_target_id(0, d));
        if (!id) return fail(ErrorCode::CorruptStorage, kMatchNodeLost);
        starts[w].push_back({d, id->second});
        asked.push_back(d);
      }
    }
    QV_CHECK(walk_nodes(steps[0], std::move(asked)));
  }
  // The device walks ahead, step by step, every stored node a path of
  // stored relationships may reach there (the first step's from the bound
  // node); a node a created relationship reaches is walked when met.
  {
    std::vector<std::vector<std::uint32_t>> at_slot(n);  // per own node, the stored rows reached, over all rows
    for (const auto& candidates : starts)
      for (const Hop& h : candidates) at_slot[0].push_back(*h.row);
    std::sort(at_slot[0].begin(), at_slot[0].end());
    at_slot[0].erase(std::unique(at_slot[0].begin(), at_slot[0].end()), at_slot[0].end());
    for (const std::size_t c : steps) {
      const auto& k = q.commands[c];
      const std::uint16_t from_slot = from_of(k), to_slot = to_of(k);
      std::vector<std::uint32_t> asked;
      if (from_slot < first) {
        for (std::uint64_t w = 0; w < rows; ++w)
          if (!dropped[w] && outcomes[from_slot * rows + w].resident_row)
            asked.push_back(*outcomes[from_slot * rows + w].resident_row);
      } else {
        asked = at_slot[from_slot - first];
      }
      QV_CHECK(walk_nodes(c, asked));
      if (to_slot < first) continue;
      const auto type = q.relationship_type_ids[k.relationship_type];
      if (!type) continue;
      std::vector<std::uint32_t>& next = at_slot[to_slot - first];
      for (const std::uint32_t d : asked)
        for (const bool outgoing : {true, false}) {
          const auto it = walked.find(walk_key(d, type->value, outgoing));
          if (it == walked.end()) continue;
          for (const auto& [rel, other] : it->second) next.push_back(other);
        }
      std::sort(next.begin(), next.end());
      next.erase(std::unique(next.begin(), next.end()), next.end());
    }
  }
  PathCtx ctx{first, close,    n,      steps, opening,  undirected, walked,    starts,    from_of,
              to_of, walk_key, wanted, fits,  has_keys, local_fits, rel_holds, walk_nodes};
  return path_rows(ctx);
}

// The rows of the path `general_path` prepared, in turn.
Result<void> PairRun::path_rows(PathCtx& ctx) {
  using Hop = PathHop;
  using Adjacent = PathAdjacent;
  const std::size_t first = ctx.first, close = ctx.close, n = ctx.n;
  const std::vector<std::size_t>& steps = ctx.steps;
  const bool opening = ctx.opening, undirected = ctx.undirected;
  auto& walked = ctx.walked;
  const auto& starts = ctx.starts;
  const auto& from_of = ctx.from_of;
  const auto& to_of = ctx.to_of;
  const auto& walk_key = ctx.walk_key;
  const auto& wanted = ctx.wanted;
  const auto& fits = ctx.fits;
  const auto& has_keys = ctx.has_keys;
  const auto& local_fits = ctx.local_fits;
  const auto& rel_holds = ctx.rel_holds;
  const auto& walk_nodes = ctx.walk_nodes;
  // The relationships earlier rows of the path made, by a node they join
  // and their type: (start, end, its place under that pair).
  std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, std::vector<std::pair<std::uint64_t, std::uint64_t>>,
                     PairHash>
      incident;
  const bool several =
      std::all_of(q.commands.begin(), q.commands.begin() + static_cast<std::ptrdiff_t>(first),
                  [](const auto& d) { return d.kind == CommandKind::NodeMatch || d.matches_only; }) &&
      (!maps || std::none_of(q.commands.begin() + static_cast<std::ptrdiff_t>(first),
                             q.commands.begin() + static_cast<std::ptrdiff_t>(close + 1), [&](const auto& d) {
                               return maps->copies(static_cast<std::size_t>(&d - q.commands.data()));
                             }));
  struct PathMet {
    std::vector<Hop> rels, nodes;
  };
  std::vector<Hop> path_rels(steps.size()), path_nodes(n);
  std::vector<PathMet> met;
  std::vector<std::pair<std::uint64_t, std::vector<ResidentMergeOutcome>>> more;
  for (std::uint64_t w = 0; w < rows; ++w) {
    if (w % kPollRows == 0 && cancel.is_cancelled()) return fail(execution::backend_cancelled());
    if (dropped[w]) {
      for (std::size_t c = first; c <= close; ++c) outcomes[c * rows + w].absent = true;
      continue;
    }
    const auto node_of = [&](std::uint16_t slot) {
      if (slot >= first) return path_nodes[slot - first];
      const ResidentMergeOutcome& o = outcomes[slot * rows + w];
      return Hop{o.resident_row, o.identity};
    };
    for (const std::size_t c : steps) {
      const auto& k = q.commands[c];
      if (k.walk == Walk::Undirected && k.start < first && k.end < first &&
          outcomes[k.start * rows + w].identity == outcomes[k.end * rows + w].identity)
        return refused("a path step without a direction joining a node to itself");
    }
    met.clear();
    std::function<Result<void>(std::size_t)> walk = [&](std::size_t s) -> Result<void> {
      if (s == steps.size()) {
        if (!met.empty() && !several) return refused("a row matching several paths");
        met.push_back({path_rels, path_nodes});
        return {};
      }
      const std::size_t c = steps[s];
      const auto& k = q.commands[c];
      const std::uint16_t to_slot = to_of(k);
      const Hop from = node_of(from_of(k));
      const bool open = to_slot >= first;
      const Hop to = open ? Hop{} : node_of(to_slot);
      const auto taken = [&](std::uint64_t identity) {
        return std::any_of(path_rels.begin(), path_rels.begin() + static_cast<std::ptrdiff_t>(s),
                           [&](const Hop& h) { return h.identity == identity; });
      };
      const auto take = [&](Hop relationship, Hop node) -> Result<void> {
        path_rels[s] = relationship;
        if (open) path_nodes[to_slot - first] = node;
        return walk(s + 1);
      };
      const auto type = q.relationship_type_ids[k.relationship_type];
      if (from.row && type) {
        QV_CHECK(walk_nodes(c, {*from.row}));
        for (const bool outgoing : {true, false}) {
          if (k.walk == (outgoing ? Walk::Incoming : Walk::Outgoing)) continue;
          // A copy: the walk below may walk more nodes.
          const Adjacent adjacent = walked.at(walk_key(*from.row, type->value, outgoing));
          for (const auto& [rel, d] : adjacent) {
            // Without a direction a loop is met once, as it leaves.
            if (!outgoing && k.walk == Walk::Undirected && d == *from.row) continue;
            const auto rel_id = QV_TRY(reference.mutation_target_id(execution::kRelationshipSide, rel));
            if (!rel_id) return fail(ErrorCode::CorruptStorage, kEdgeLost);
            if (taken(rel_id->second) || !QV_TRY(rel_holds(c, rel, w))) continue;
            reads.push_back({types::EntityKind::Relationship, rel});
            reads.push_back({types::EntityKind::Node, d});
            if (open) {
              if (!QV_TRY(fits(to_slot, d, w))) continue;
              const auto node_id = QV_TRY(reference.mutation_target_id(0, d));
              if (!node_id) return fail(ErrorCode::CorruptStorage, kMatchNodeLost);
              QV_CHECK(take(Hop{rel, rel_id->second}, Hop{d, node_id->second}));
              continue;
            }
            if (to.row && d == *to.row) QV_CHECK(take(Hop{rel, rel_id->second}, Hop{}));
          }
        }
      }
      const auto made = [&](std::uint64_t start, std::uint64_t end) -> const std::vector<LocalEdge>* {
        const auto it = local_edges.find({start, end});
        return it == local_edges.end() ? nullptr : &it->second;
      };
      if (open) {
        // The relationships earlier rows made at the node, either end as
        // the walk asks, each met once.
        const auto it = incident.find({from.identity, k.relationship_type});
        if (it == incident.end()) return {};
        for (const auto& [source, target] : it->second) {
          const bool leaves = source == from.identity, arrives = target == from.identity;
          const bool meets = k.walk == Walk::Outgoing ? leaves : k.walk == Walk::Incoming ? arrives : leaves || arrives;
          if (!meets) continue;
          const std::uint64_t other =
              k.walk == Walk::Incoming || (k.walk == Walk::Undirected && !leaves) ? source : target;
          for (const LocalEdge& e : *made(source, target)) {
            if (e.type != k.relationship_type || taken(e.identity) || !has_keys(e.keys, k, wanted(c, w))) continue;
            Hop node{std::nullopt, other};
            if (const auto local = local_at.find(other); local != local_at.end()) {
              if (!local_fits(to_slot, locals[local->second], w)) continue;
            } else {
              node.row = reference.node_rows.row(other);
              if (!node.row || !QV_TRY(fits(to_slot, *node.row, w))) continue;
            }
            QV_CHECK(take(Hop{std::nullopt, e.identity}, node));
          }
        }
        return {};
      }
      const std::uint64_t start = node_of(k.start).identity, end = node_of(k.end).identity;
      for (const bool back : {false, true}) {
        // A loop the statement created is met once.
        if (back && (k.walk != Walk::Undirected || start == end)) continue;
        const auto* edges = back ? made(end, start) : made(start, end);
        if (edges == nullptr) continue;
        for (const LocalEdge& e : *edges)
          if (e.type == k.relationship_type && !taken(e.identity) && has_keys(e.keys, k, wanted(c, w)))
            QV_CHECK(take(Hop{std::nullopt, e.identity}, Hop{}));
      }
      return {};
    };
    if (opening) {
      std::vector<Hop> candidates = starts[w];
      // The nodes the statement created, after the stored ones.
      for (const LocalNode& node : locals)
        if (local_fits(first, node, w)) candidates.push_back({std::nullopt, node.identity});
      for (const Hop& h : candidates) {
        path_nodes[0] = h;
        QV_CHECK(walk(0));
      }
    } else {
      QV_CHECK(walk(0));
    }
    if (met.size() > 1 && undirected) return refused("a row matching several paths without a direction");
    if (!met.empty()) {
      // Path order: the pattern's nodes left to right, then its
      // relationships, by identity.
      const auto key_of = [&](const PathMet& p) {
        std::vector<std::uint64_t> key;
        const auto identity_of = [&](std::uint16_t slot) {
          return slot >= first ? p.nodes[slot - first].identity : outcomes[slot * rows + w].identity;
        };
        for (std::size_t s = 0; s < steps.size(); ++s) {
          const auto& k = q.commands[steps[s]];
          if (s == 0) key.push_back(identity_of(from_of(k)));
          key.push_back(identity_of(to_of(k)));
        }
        for (const Hop& h : p.rels) key.push_back(h.identity);
        return key;
      };
      std::vector<std::pair<std::vector<std::uint64_t>, std::size_t>> order;
      for (std::size_t m = 0; m < met.size(); ++m) order.emplace_back(key_of(met[m]), m);
      std::sort(order.begin(), order.end());
      const auto outcomes_of = [&](const PathMet& p) {
        std::vector<ResidentMergeOutcome> out;
        std::size_t step = 0;
        for (std::size_t c = first; c <= close; ++c) {
          const Hop& h = q.commands[c].kind == CommandKind::MergeRelationship ? p.rels[step++] : p.nodes[c - first];
          out.push_back(ResidentMergeOutcome{false, false, h.row, h.identity});
        }
        return out;
      };
      for (std::size_t m = 0; m < order.size(); ++m) {
        auto own = outcomes_of(met[order[m].second]);
        if (m == 0) {
          for (std::size_t c = first; c <= close; ++c) outcomes[c * rows + w] = own[c - first];
        } else {
          more.emplace_back(w, std::move(own));
        }
      }
      continue;
    }
    // None: every node and relationship of the path, in written order (a
    // node before the relationship ending at it).
    for (std::size_t c = first; c <= close; ++c) {
      const auto& k = q.commands[c];
      ResidentMergeOutcome& o = outcomes[c * rows + w];
      if (k.kind == CommandKind::PathNode) {
        const std::uint64_t identity =
            QV_TRY(fresh_identity(q.node_id_origin, next_node, reference.node_rows, kNodeOverflow, kNodeConflict));
        o = ResidentMergeOutcome{false, true, std::nullopt, identity};
        path_nodes[c - first] = Hop{std::nullopt, identity};
        if (!sees_created) continue;
        LocalNode node{k.labels, {}, identity};
        const auto keys = wanted(c, w);
        for (std::size_t j = 0; j < keys.size(); ++j) node.keys.emplace_back(k.keys[j].property, keys[j]);
        for (const auto& [property, value] : node.keys) local_by[property][value].push_back(locals.size());
        local_at[identity] = locals.size();
        locals.push_back(std::move(node));
        continue;
      }
      const std::uint64_t identity =
          QV_TRY(fresh_identity(q.relationship_id_origin, next_edge, reference.edge_rows, kRelationshipOverflow,
                                "CPU bound relationship identity already exists"));
      o = ResidentMergeOutcome{false, true, std::nullopt, identity};
      if (!sees_created) continue;
      const std::uint64_t start = node_of(k.start).identity, end = node_of(k.end).identity;
      LocalEdge edge{identity, k.relationship_type, {}};
      const auto keys = wanted(c, w);
      for (std::size_t j = 0; j < keys.size(); ++j) edge.keys.emplace_back(k.keys[j].property, keys[j]);
      auto& pair = local_edges[{start, end}];
      // Each pair once under each node it joins.
      if (std::none_of(pair.begin(), pair.end(), [&](const LocalEdge& e) { return e.type == k.relationship_type; })) {
        incident[{start, k.relationship_type}].emplace_back(start, end);
        if (end != start) incident[{end, k.relationship_type}].emplace_back(start, end);
      }
      pair.push_back(std::move(edge));
    }
  }
  return expand_group(first, close + 1, more);
}

// The relationship clause: the device walks each row's first node's
// stored relationships of the type (its outgoing ones, its incoming ones
// for a pattern written right to left, both in turn without a direction);
// the host meets those the statement created between the same nodes, as
// stored (start to end, or either way without a direction).
Result<void> PairRun::relationship_clause(std::size_t c) {
  rc = c;
  rel_wanted.clear();
  reached.clear();
  begins.clear();
  QV_CHECK(relationship_keys());
  QV_CHECK(walk_relationships());
  return bind_relationships();
}

// The relationship's keys per work row (row-major), when the pattern has
// them: the rows' values, or computed or read from a MATCHed node on
// each row the node clauses kept. A null one fails the host's MERGE.
Result<void> PairRun::relationship_keys() {
  const auto& k = q.commands[rc];
  const bool keyed = !k.keys.empty();
  const std::size_t rel_keys = k.keys.size();
  if (keyed && (!k.key_entities.empty() || !k.key_programs.empty())) {
    rel_wanted.assign(rows * rel_keys, execution::ResidentMatchKey{});
    for (std::uint64_t i = 0; i < rows; ++i) {
      if (i % kPollRows == 0 && cancel.is_cancelled()) return fail(execution::backend_cancelled());
      if (dropped[i]) continue;
      for (std::size_t j = 0; j < rel_keys; ++j) rel_wanted[i * rel_keys + j] = QV_TRY(late_key(k, i, j));
    }
  } else if (keyed) {
    std::vector<bool> rel_nulls(inputs, false);
    const std::vector<execution::ResidentMatchKey> by_input = QV_TRY(row_keys(q, k, &rel_nulls));
    rel_wanted.resize(rows * rel_keys);
    for (std::uint64_t i = 0; i < rows; ++i) {
      if (dropped[i]) continue;
      if (rel_nulls[in(i)]) return refused("a null key");
      std::copy_n(by_input.begin() + static_cast<std::ptrdiff_t>(in(i)*rel_keys), rel_keys,
                  rel_wanted.begin() + static_cast<std::ptrdiff_t>(i * rel_keys));
    }
  }
  return {};
}

// Whether row i's nodes are one node, met without a direction.
bool PairRun::loop(std::uint64_t i) const {
  const auto& k = q.commands[rc];
  return k.walk == Walk::Undirected && outcomes[k.start * rows + i].identity == outcomes[k.end * rows + i].identity;
}

// Whether stored relationship `rel` holds row i's keys, compared as the
// node clauses compare them.
Result<bool> PairRun::keys_hold(std::uint32_t rel, std::uint64_t i) const {
  const auto& k = q.commands[rc];
  const std::size_t rel_keys = k.keys.size();
  for (std::size_t j = 0; j < rel_keys; ++j) {
    const auto property = q.property_ids[k.keys[j].property];
    if (!property) return false;
    const auto stored = QV_TRY(reference.edge_property_value(rel, *property));
    const auto& want = rel_wanted[i * rel_keys + j];
    if (!stored || stored->kind() == types::ValueKind::Null) return false;
    if (!std::holds_alternative<std::string>(want) && stored->kind() != types::ValueKind::Integer &&
        stored->kind() != types::ValueKind::Float && stored->kind() != types::ValueKind::String)
      return refused("a stored key of another kind than a number or a text");
    if (!execution::resident_stored_holds_key(stored, want)) return false;
  }
  return true;
}

// Whether a relationship the statement created holds work row i's keys of
// the relationship clause, each with the row's value.
bool PairRun::holds_keys(const LocalEdge& e, std::uint64_t i) const {
  const auto& k = q.commands[rc];
  const std::size_t rel_keys = k.keys.size();
  for (std::size_t j = 0; j < rel_keys; ++j) {
    const auto at =
        std::find_if(e.keys.begin(), e.keys.end(), [&](const auto& p) { return p.first == k.keys[j].property; });
    if (at == e.keys.end() || !(at->second == rel_wanted[i * rel_keys + j])) return false;
  }
  return true;
}

// Per row the stored relationships met, and the first of them; per walk
// every row's, row after row, row i's from begins[walk][i].
Result<void> PairRun::walk_relationships() {
  const auto& k = q.commands[rc];
  const auto type = q.relationship_type_ids[k.relationship_type];
  const std::uint16_t from_slot = k.walk == Walk::Incoming ? k.end : k.start;
  const std::uint16_t to_slot = k.walk == Walk::Incoming ? k.start : k.end;
  const bool keyed = !k.keys.empty();
  reaching.assign(rows, 0);
  first.assign(rows, kPairEdgeNone);
  for (const bool outgoing : {true, false}) {
    if (!type || k.walk == (outgoing ? Walk::Incoming : Walk::Outgoing)) continue;
    std::vector<std::uint32_t> from(rows, kPairEdgeNone), to(rows, kPairEdgeNone);
    for (std::uint64_t i = 0; i < rows; ++i) {
      if (dropped[i]) continue;
      const ResidentMergeOutcome& a = outcomes[from_slot * rows + i];
      const ResidentMergeOutcome& b = outcomes[to_slot * rows + i];
      if (a.resident_row) from[i] = *a.resident_row;
      // Without a direction a loop is met as it leaves, not again as it
      // arrives (what it reads arriving it read leaving).
      if (b.resident_row && (outgoing || !loop(i))) to[i] = *b.resident_row;
    }
    PairEdgeAnswers walked = QV_TRY(find_pair_edges(
        device, governor, image, outgoing, static_cast<std::int64_t>(type->value), q.read_layers, from, to, cancel));
    if (keyed) {
      // The relationship's keys filter what the walk met, on the host, as
      // the reference reads only those whose keys hold (with their other
      // ends); the matches are those of them that reach the other node.
      walked.reached.clear();
      std::uint64_t n = 0;
      for (std::uint64_t i = 0; i < rows; ++i) {
        walked.reaching[i] = 0;
        walked.first[i] = kPairEdgeNone;
        for (const std::uint64_t end_n = n + walked.visible[i]; n < end_n; ++n) {
          if (!QV_TRY(keys_hold(walked.read_edges[n], i))) continue;
          reads.push_back({types::EntityKind::Relationship, walked.read_edges[n]});
          reads.push_back({types::EntityKind::Node, walked.read_nodes[n]});
          if (to[i] == kPairEdgeNone || walked.read_nodes[n] != to[i]) continue;
          if (walked.reaching[i]++ == 0) walked.first[i] = walked.read_edges[n];
          walked.reached.push_back(walked.read_edges[n]);
        }
      }
    } else {
      reads.reserve(reads.size() + 2 * walked.read_edges.size());
      for (std::size_t n = 0; n < walked.read_edges.size(); ++n) {
        reads.push_back({types::EntityKind::Relationship, walked.read_edges[n]});
        reads.push_back({types::EntityKind::Node, walked.read_nodes[n]});
      }
    }
    std::vector<std::uint64_t>& at = begins.emplace_back(rows + 1, 0);
    for (std::uint64_t i = 0; i < rows; ++i) {
      if (walked.reaching[i] != 0 && reaching[i] == 0) first[i] = walked.first[i];
      reaching[i] += walked.reaching[i];
      at[i + 1] = at[i] + walked.reaching[i];
    }
    reached.push_back(std::move(walked.reached));
  }
  return {};
}

// Each row's relationship: the stored ones the walks met, then those the
// statement created between the same nodes, else a new one.
Result<void> PairRun::bind_relationships() {
  const auto& k = q.commands[rc];
  const bool keyed = !k.keys.empty();
  // After node MATCHes alone, a row meeting several relationships binds each
  // on a work row of its own, as the reference does (no write runs twice).
  const bool several = std::all_of(q.commands.begin(), q.commands.begin() + static_cast<std::ptrdiff_t>(rc),
                                   [](const auto& c) { return c.kind == CommandKind::NodeMatch || c.matches_only; });
  std::vector<std::pair<std::uint64_t, ResidentMergeOutcome>> more;  // a row's second and later matches
  std::vector<ResidentMergeOutcome> matches;
  const auto meets = [&](const LocalEdge& e, std::uint64_t i) {
    return e.type == k.relationship_type && (!keyed || holds_keys(e, i));
  };
  for (std::uint64_t i = 0; i < rows; ++i) {
    if (i % kPollRows == 0 && cancel.is_cancelled()) return fail(execution::backend_cancelled());
    ResidentMergeOutcome& o = outcomes[rc * rows + i];
    if (dropped[i]) {
      o.absent = true;
      continue;
    }
    const std::uint64_t start = outcomes[k.start * rows + i].identity, end = outcomes[k.end * rows + i].identity;
    std::uint64_t made_here = 0;
    std::optional<std::uint64_t> made_one;
    for (const auto& pair : {std::pair{start, end}, std::pair{end, start}}) {
      if (const auto it = local_edges.find(pair); it != local_edges.end())
        for (const LocalEdge& e : it->second) {
          if (!meets(e, i)) continue;
          ++made_here;
          made_one = e.identity;
        }
      if (k.walk != Walk::Undirected || loop(i)) break;
    }
    if (reaching[i] + made_here > 1 && !several) return refused("a row matching several relationships");
    if (reaching[i] + made_here > 1) {
      // The walks' matches in the order met (outgoing first), then the
      // statement's own; without a direction by identity, ascending.
      matches.clear();
      for (std::size_t w = 0; w < reached.size(); ++w)
        for (std::uint64_t n = begins[w][i]; n < begins[w][i + 1]; ++n) {
          const auto id = QV_TRY(reference.mutation_target_id(execution::kRelationshipSide, reached[w][n]));
          if (!id) return fail(ErrorCode::CorruptStorage, kEdgeLost);
          matches.push_back({false, false, reached[w][n], id->second});
        }
      for (const auto& pair : {std::pair{start, end}, std::pair{end, start}}) {
        if (const auto it = local_edges.find(pair); it != local_edges.end())
          for (const LocalEdge& e : it->second)
            if (meets(e, i)) matches.push_back({false, false, std::nullopt, e.identity});
        if (k.walk != Walk::Undirected || loop(i)) break;
      }
      if (k.walk == Walk::Undirected)
        std::stable_sort(matches.begin(), matches.end(),
                         [](const auto& x, const auto& y) { return x.identity < y.identity; });
      o = matches.front();
      for (std::size_t n = 1; n < matches.size(); ++n) more.emplace_back(i, matches[n]);
      continue;
    }
    if (reaching[i] == 1) {
      const auto id = QV_TRY(reference.mutation_target_id(execution::kRelationshipSide, first[i]));
      if (!id) return fail(ErrorCode::CorruptStorage, kEdgeLost);
      o = ResidentMergeOutcome{false, false, first[i], id->second};
      continue;
    }
    if (made_here == 1) {
      o = ResidentMergeOutcome{false, false, std::nullopt, *made_one};
      continue;
    }
    const std::uint64_t identity =
        QV_TRY(fresh_identity(q.relationship_id_origin, next_edge, reference.edge_rows, kRelationshipOverflow,
                              "CPU bound relationship identity already exists"));
    o = ResidentMergeOutcome{false, true, std::nullopt, identity};
    if (sees_created) {
      LocalEdge e{identity, k.relationship_type, {}};
      for (std::size_t j = 0; j < k.keys.size(); ++j)
        e.keys.emplace_back(k.keys[j].property, rel_wanted[i * k.keys.size() + j]);
      local_edges[{start, end}].push_back(std::move(e));
    }
  }
  const std::size_t rel_keys = k.keys.size();
  QV_CHECK(map_rows(rc, more, [&](std::uint64_t w) {
    return std::span<const execution::ResidentMatchKey>(rel_wanted).subspan(w * rel_keys, rel_keys);
  }));
  QV_CHECK(expand(rc, more));
  return {};
}

// The items' checks, the reads and the receipts.
Result<ResidentMergeResult> PairRun::finish() {
  const std::uint64_t work = rows;
  // Items that compute are checked row by row, as the reference checks
  // them.
  QV_CHECK(check_item_programs(reference, q, outcomes, lineage, cancel));

  sort_unique_reads(reads);
  QV_CHECK(execution::stamp_read_dependencies(reference, reads));

  // The receipts the reference counts: a clause met the rows no MATCH
  // before it dropped, and matched or created on those it kept.
  ResidentMergeResult out = ResidentMergeResult::for_request(q, kMetal);
  const auto receipt = [&](const execution::ResidentExecutionObligation& o, std::uint64_t in, std::uint64_t n) {
    out.receipts.push_back({q.execution, o, in, n, kMetal});
  };
  receipt(q.selection_obligation, inputs, work);
  // A clause alone or the clauses of one path meet the rows alive before
  // them; a pattern before the UNWIND met the statement's one row.
  std::vector<bool> gone(work, false);
  std::uint64_t alive = work;
  std::vector<std::uint64_t> made;
  for (std::size_t first = 0, end = 0; first < q.commands.size(); first = end) {
    end = pattern_end(q, first);
    const bool once = first < q.once_clauses;
    const std::uint64_t met = once ? 1 : alive;
    made.assign(end - first, 0);
    for (std::uint64_t i = 0; i < (once ? 1 : work); ++i)
      for (std::size_t c = first; c < end; ++c) {
        const ResidentMergeOutcome& o = outcomes[c * work + i];
        if (o.absent && !gone[i]) {
          gone[i] = true;
          --alive;
        }
        made[c - first] += o.created ? 1 : 0;
      }
    for (std::size_t c = first; c < end; ++c)
      clause_receipts(out, q, c, met, (once ? met : alive) - made[c - first], made[c - first]);
  }
  receipt(q.read_set_obligation, reads.size(), reads.size());
  receipt(q.output_obligation, work, alive);
  out.outcomes = std::move(outcomes);
  out.lineage = std::move(lineage);
  out.read_dependencies = std::move(reads);
  return out;
}

Result<ResidentMergeResult> execute_pair(const tensor::MetalDevice& device,
                                         const execution::DeviceMemoryGovernor& governor, const GpuResident& image,
                                         const execution::ResidentReference& reference, const ResidentMergeRequest& q,
                                         const types::CancellationToken& cancel) {
  if (!(image.project == q.project) || !(image.bookmark == q.expected_bookmark) ||
      image.graph_revision != q.expected_graph_revision || image.layout_version != q.expected_layout_version ||
      !(reference.bookmark == image.bookmark) || reference.graph_revision != image.graph_revision ||
      reference.node_count != image.node_count || reference.edge_count != image.edge_count)
    return fail(ErrorCode::GpuAdmissionFailure, "Metal MERGE targets a different immutable resident generation");
  // The kernels read the flags, layers and labels of the part of the image
  // the clauses read once it is proved (once a generation): the
  // relationships' too when the statement ends in a relationship clause.
  const bool relationships = std::any_of(q.commands.begin(), q.commands.end(),
                                         [](const auto& k) { return k.kind == CommandKind::MergeRelationship; });
  QV_CHECK(relationships ? prove_metal_image_generation(device, image) : prove_metal_image_nodes(device, image));
  const execution::ScratchReservation reservation =
      QV_TRY(governor.reserve_scratch(QV_TRY(q.scratch_bytes(reference.node_count, reference.edge_count))));
  PairRun run(device, governor, image, reference, q, cancel, relationships);
  run.maps.emplace(q, reference);
  if (!run.maps->any()) run.maps.reset();
  QV_CHECK(run.stage_nodes());
  for (std::size_t c = 0; c < run.nodes;) {
    if (q.commands[c].matches_only) {
      const std::size_t end = pattern_end(q, c);
      QV_CHECK(match_steps(q, c, end) > 1 ? run.match_path(c, end) : run.match_step(c, end));
      c = end;
      continue;
    }
    if (creates(q.commands[c])) {
      const std::size_t end = pattern_end(q, c);
      QV_CHECK(run.create_pattern(c, end));
      c = end;
      continue;
    }
    if (q.commands[c].kind == CommandKind::PathNode ||
        (q.commands[c].kind == CommandKind::MergeRelationship && q.commands[c + 1].continues)) {
      // A path before later clauses.
      const std::size_t end = pattern_end(q, c);
      QV_CHECK(run.general_path(c, end - 1));
      for (; c < end; ++c) QV_CHECK(run.label_items(c));
      continue;
    }
    if (q.commands[c].kind == CommandKind::MergeRelationship) {
      QV_CHECK(run.relationship_clause(c++));
    } else {
      QV_CHECK(run.node_clause(c));
      QV_CHECK(run.label_items(c++));
    }
  }
  if (run.general) QV_CHECK(run.general_path(run.nodes, run.last));
  if (run.path) QV_CHECK(run.path_step());
  // Then the relationship MERGE, when there is one, and the CREATE patterns
  // after the last clause that merges.
  if (!run.general && !run.path && run.nodes == run.last) QV_CHECK(run.relationship_clause(run.last));
  if (!run.general && !run.path && run.nodes < run.last) QV_CHECK(run.chain_step());
  for (std::size_t c = run.last + 1; c < q.commands.size();) {
    const std::size_t end = pattern_end(q, c);
    QV_CHECK(run.create_pattern(c, end));
    c = end;
  }
  return run.finish();
}

// The values items compute (`n.seen = n.w * 10`, `r.count = r.count + 1`)
// on every work row whose branch writes them, as the reference checks
// them: a row the host would fail on, or a value read that is not a plain
// scalar, is the host's, which gives its own error. The publisher computes
// the values again as it writes them. `outcomes` holds each clause's work
// rows in turn. An entity the statement created holds the keys its clause
// wrote on its creating row alone, no item writing what an item reads.
Result<void> check_item_programs(const execution::ResidentReference& reference, const ResidentMergeRequest& q,
                                 std::span<const ResidentMergeOutcome> outcomes, std::span<const std::uint64_t> lineage,
                                 const types::CancellationToken& cancel) {
  if (std::none_of(q.property_sets.begin(), q.property_sets.end(),
                   [](const auto& s) { return s.program.has_value(); }) &&
      std::none_of(q.outputs.begin(), q.outputs.end(), [](const auto& o) { return o.program.has_value(); }))
    return {};
  const std::size_t clauses = q.commands.size();
  const std::uint64_t work = outcomes.size() / clauses;
  const auto input_of = [&](std::uint64_t w) { return lineage.empty() ? w : lineage[w]; };
  const auto edge = [&](std::size_t c) {
    return q.commands[c].kind == CommandKind::MergeRelationship ||
           q.commands[c].kind == CommandKind::CreateRelationship;
  };
  // A created entity's identity to its clause and creating work row, the
  // first that names it (nodes and relationships apart).
  std::unordered_map<std::uint64_t, std::pair<std::size_t, std::uint64_t>> created_nodes, created_edges;
  for (std::size_t c = 0; c < clauses; ++c)
    for (std::uint64_t w = 0; w < work; ++w)
      if (const ResidentMergeOutcome& o = outcomes[c * work + w]; o.created)
        (edge(c) ? created_edges : created_nodes).try_emplace(o.identity, c, w);
  // Property slot `property` of the stored entity clause `slot` bound on
  // work row `w`.
  const auto stored_property = [&](std::size_t slot, std::uint64_t w,
                                   std::uint16_t property) -> Result<types::ScalarValue> {
    const ResidentMergeOutcome& o = outcomes[slot * work + w];
    if (o.absent || !o.resident_row) return refused("a computed key reading an entity the image does not hold");
    const auto p = q.property_ids[property];
    if (!p) return types::ScalarValue::null();
    auto held = QV_TRY(edge(slot) ? reference.edge_property_value(*o.resident_row, *p)
                                  : reference.property_value(*o.resident_row, *p));
    return held ? std::move(*held) : types::ScalarValue::null();
  };
  // Property slot `property` of what clause `slot` bound on work row `w`:
  // the image's, or the one its creating row gave it (a null for a
  // property it was not created with); a key keeps the value as the row
  // wrote it, a computed one (read from a MATCHed node, or computed over
  // those and the row) as the creating row computed it.
  const auto bound_property = [&](std::size_t slot, std::uint64_t w,
                                  std::uint16_t property) -> Result<types::ScalarValue> {
    const ResidentMergeOutcome& o = outcomes[slot * work + w];
    if (o.absent) return refused("an item program reading an unbound entity");
    if (o.resident_row) return stored_property(slot, w, property);
    const auto& creators = edge(slot) ? created_edges : created_nodes;
    const auto at = creators.find(o.identity);
    if (at == creators.end())
      return fail(ErrorCode::CorruptStorage, edge(slot) ? "Metal bound local relationship lost creation provenance"
                                                        : "Metal bound local node lost creation provenance");
    const auto& k = q.commands[at->second.first];
    const std::uint64_t made = at->second.second;
    for (std::size_t j = 0; j < k.keys.size(); ++j) {
      const auto& key = k.keys[j];
      if (key.property != property) continue;
      if (j < k.key_entities.size() && k.key_entities[j])
        return stored_property(k.key_entities[j]->slot, made, k.key_entities[j]->property);
      if (j < k.key_programs.size() && k.key_programs[j]) {
        const execution::ResidentMergeKeyProgram& program = *k.key_programs[j];
        std::vector<std::optional<execution::ResidentQuantifierValue>> operands(program.reads.size());
        for (std::size_t r = 0; r < program.reads.size(); ++r) {
          const execution::ResidentMergeKeyRead& read = program.reads[r];
          const types::ScalarValue v = read.entity
                                           ? QV_TRY(stored_property(read.entity->slot, made, read.entity->property))
                                           : QV_TRY(execution::resident_row_create_input_value(
                                                 q.inputs, input_of(made), read.input, q.input_keys));
          operands[r] = execution::resident_merge_key_operand(v);
          if (!operands[r]) return refused("a computed key reading a value that is not a plain scalar");
        }
        const auto computed = execution::resident_merge_evaluate_key(program, operands);
        if (!computed) return refused("a computed key failing on a row");
        return execution::resident_merge_value_to_scalar(*computed);
      }
      if (key.value.kind == execution::ResidentRowCreateValueInput::Kind::Literal) return key.value.literal;
      return execution::resident_row_create_input_value(q.inputs, input_of(made), key.value.input, q.input_keys);
    }
    return types::ScalarValue::null();
  };
  std::vector<std::optional<execution::ResidentQuantifierValue>> values;
  // Program `p` on work row w, which the host would not fail on.
  const auto check = [&](const execution::ResidentMergeKeyProgram& p, std::uint64_t w) -> Result<void> {
    values.assign(p.reads.size(), std::nullopt);
    for (std::size_t r = 0; r < p.reads.size(); ++r) {
      const execution::ResidentMergeKeyRead& read = p.reads[r];
      if (read.entity && read.entity->slot >= clauses) return refused("an item program reading no clause's entity");
      const types::ScalarValue v =
          read.entity
              ? QV_TRY(bound_property(read.entity->slot, w, read.entity->property))
              : QV_TRY(execution::resident_row_create_input_value(q.inputs, input_of(w), read.input, q.input_keys));
      values[r] = execution::resident_merge_key_operand(v);
      if (!values[r]) return refused("an item program reading a value that is not a plain scalar");
    }
    const auto out = execution::resident_merge_evaluate_key(p, values);
    if (!out || !execution::resident_merge_value_to_scalar(*out)) return refused("an item program failing on a row");
    return {};
  };
  for (const auto& s : q.property_sets) {
    if (!s.program) continue;
    for (std::uint64_t w = 0; w < work; ++w) {
      if (w % kPollRows == 0 && cancel.is_cancelled()) return fail(execution::backend_cancelled());
      const ResidentMergeOutcome& o = outcomes[s.trigger * work + w];
      if (o.absent || o.created != (s.branch == execution::ResidentRowBoundMergeBranch::OnCreate)) continue;
      QV_CHECK(check(*s.program, w));
    }
  }
  // A value returned computed, on every row the last clause kept, as the
  // reference checks it; the publisher computes it.
  for (const auto& o : q.outputs) {
    if (!o.program) continue;
    for (std::uint64_t w = 0; w < work; ++w) {
      if (w % kPollRows == 0 && cancel.is_cancelled()) return fail(execution::backend_cancelled());
      if (outcomes[(clauses - 1) * work + w].absent) continue;
      QV_CHECK(check(*o.program, w));
    }
  }
  return {};
}

}  // namespace merge_programs

namespace mp = merge_programs;

Result<void> admit_metal_merge(const ResidentMergeRequest& q) {
  if (q.commands.size() > 1) return mp::admit_pair(q);
  if (q.commands.size() != 1 || q.commands.front().kind != CommandKind::MergeNode)
    return mp::refused("a statement other than one node MERGE");
  const auto& k = q.commands.front();
  if (q.once_clauses != 0) return mp::refused("a pattern before the UNWIND");
  if (!k.key_entities.empty()) return mp::refused("keys read from entities");
  for (const auto& program : k.key_programs)
    if (program)
      for (const auto& read : program->reads)
        if (read.entity) return mp::refused("keys read from entities");
  // Items that compute are checked row by row once the clause ran (an
  // item copying a map needs an earlier MATCH: none is valid here).
  return mp::admit_outputs(q);
}

Result<ResidentMergeResult> execute_metal_merge(const tensor::MetalDevice& device,
                                                const execution::DeviceMemoryGovernor& governor,
                                                const GpuResident& image, const execution::ResidentReference& reference,
                                                const ResidentMergeRequest& q, const types::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  QV_CHECK(q.validate());
  // Where payloads are checked, the answer passes through the device's
  // packets as well, so every request run here holds the packets' rules.
  execution::ResidentMergeAsk ask;
  ask.payload = execution::bound_merge::checks_merge_payloads();
  auto answer = QV_TRY(execute_validated_metal_merge(device, governor, image, reference, q, ask, cancel));
  return std::move(answer.result);
}

namespace merge_programs {
namespace {

Result<ResidentMergeResult> run_validated(const tensor::MetalDevice& device,
                                          const execution::DeviceMemoryGovernor& governor, const GpuResident& image,
                                          const execution::ResidentReference& reference, const ResidentMergeRequest& q,
                                          const types::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  QV_CHECK(admit_metal_merge(q));
  // Computed keys are known row by row as the clauses run, as the clauses'
  // program runs them.
  // A node without keys meets every node of its labels, as the clauses'
  // program meets them.
  if (q.commands.size() > 1 || !q.commands.front().key_programs.empty() || q.commands.front().keys.empty())
    return mp::execute_pair(device, governor, image, reference, q, cancel);
  if (!(image.project == q.project) || !(image.bookmark == q.expected_bookmark) ||
      image.graph_revision != q.expected_graph_revision || image.layout_version != q.expected_layout_version ||
      !(reference.bookmark == image.bookmark) || reference.graph_revision != image.graph_revision ||
      reference.node_count != image.node_count || reference.edge_count != image.edge_count)
    return fail(ErrorCode::GpuAdmissionFailure, "Metal MERGE targets a different immutable resident generation");
  // The lookup reads the node flags, layers and labels once their part of
  // the image is proved (once a generation).
  QV_CHECK(prove_metal_image_nodes(device, image));
  const execution::ScratchReservation reservation =
      QV_TRY(governor.reserve_scratch(QV_TRY(q.scratch_bytes(reference.node_count, reference.edge_count))));

  const auto& k = q.commands.front();
  const std::size_t keys = k.keys.size();
  const std::uint64_t rows = q.inputs.size();
  const std::vector<execution::ResidentMatchKey> wanted = QV_TRY(mp::row_keys(q, k));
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
  bool found_held = false;
  if (!impossible) {
    scope.property = *q.property_ids[k.keys[0].property];
    scope.read_layers = q.read_layers;
    scope.mixed_kinds = true;
    std::vector<execution::ResidentMatchKey> firsts(rows);
    for (std::uint64_t i = 0; i < rows; ++i) firsts[i] = wanted[i * keys];
    found = QV_TRY(mp::clause_candidates(device, governor, image, reference, scope, firsts, cancel, found_held));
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
        const bool holds = QV_TRY(mp::holds_clause_keys(reference, q, k, scope.property, d,
                                                        std::span(wanted).subspan(i * keys, keys), found_held));
        if (!holds) continue;
        const auto id = QV_TRY(reference.mutation_target_id(0, d));
        if (!id) return fail(ErrorCode::CorruptStorage, mp::kMergeNodeLost);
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
    const std::uint64_t identity =
        QV_TRY(mp::fresh_identity(q.node_id_origin, next, reference.node_rows, mp::kNodeOverflow, mp::kNodeConflict));
    bind(i, {false, true, std::nullopt, identity});
    identities[i] = identity;
    ++made;
    if (sees_created) created_by_first[wanted[i * keys]].push_back(i);
  }
  const std::uint64_t work = outcomes.size();
  if (!lineage.empty() && work > mp::kMostWorkRows)
    return fail(ErrorCode::ResultBudgetExceeded, "Metal bound node MERGE exceeded admitted row bytes");
  QV_CHECK(mp::check_item_programs(reference, q, outcomes, lineage, cancel));

  mp::sort_unique_reads(reads);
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
  mp::clause_receipts(out, q, 0, work, matched, made);
  receipt(q.read_set_obligation, reads.size(), reads.size());
  receipt(q.output_obligation, work, work);
  out.outcomes = std::move(outcomes);
  out.lineage = std::move(lineage);
  out.read_dependencies = std::move(reads);
  return out;
}

}  // namespace
}  // namespace merge_programs

Result<execution::ResidentMergeAnswer> execute_validated_metal_merge(
    const tensor::MetalDevice& device, const execution::DeviceMemoryGovernor& governor, const GpuResident& image,
    const execution::ResidentReference& reference, const ResidentMergeRequest& q,
    const execution::ResidentMergeAsk& ask, const types::CancellationToken& cancel,
    std::shared_ptr<const execution::ResidentReference> form) {
  execution::ResidentMergeAnswer out;
  out.result = QV_TRY(mp::run_validated(device, governor, image, reference, q, cancel));
  if (!ask.payload) return out;
  // A DETACH reads the image's relationship flags and ends, proved once a
  // generation; an image of other dimensions than the reference's leaves
  // the relationships to the host's lift.
  const bool detaches = std::any_of(ask.deletes.begin(), ask.deletes.end(), [](const auto& d) { return d.detach; });
  std::optional<MergeDetachColumns> columns;
  if (detaches && image.node_count == reference.node_count && image.edge_count == reference.edge_count) {
    QV_CHECK(prove_metal_image_generation(device, image));
    columns = MergeDetachColumns{image.node_count,    image.edge_count,    &image.edge_active,
                                 &image.edge_sources, &image.edge_targets, &image.edge_ids};
  }
  out.lift = QV_TRY(execution::bound_merge::ResidentHeldLift::make(q, ask.deletes));
  // Where the kernels leave a DETACH to the host's lift, it walks the
  // reference, which the caller's check reads when it checks against the
  // same image; the kernels' own walk, of the device image, is what the
  // check holds to the reference, so it is never kept.
  if (detaches && form && form.get() == &reference) out.walks.emplace(std::move(form));
  out.payload =
      QV_TRY(metal_merge_payload(device, governor, q, out.result, reference, ask.later_writes, ask.deletes,
                                 columns ? &*columns : nullptr, &out.lift->lift(), out.walks ? &*out.walks : nullptr));
  return out;
}

}  // namespace qv::gpu
