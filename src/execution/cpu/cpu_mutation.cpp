#include "execution/cpu/cpu_mutation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <variant>

#include "execution/backend/execution_backend.h"
#include "execution/backend/resident_merge_keys.h"
#include "execution/backend/resident_mutation_stages.h"
#include "execution/backend/resident_row_create_values.h"
#include "execution/backend/resident_segmented_values.h"
#include "execution/result/arithmetic.h"
#include "execution/cpu/cpu_keyed_nodes.h"
#include "execution/cpu/cpu_mutation_continuation.h"
#include "execution/cpu/cpu_quantifier.h"
#include "execution/backend/resident_quantifier_eval.h"
#include "execution/cpu/cpu_segmented.h"
#include "execution/cpu/cpu_write_entry.h"
#include "execution/result/value.h"
#include "graph/persistent/id_rows.h"
#include "types/float_bits.h"
#include "types/inline_table.h"

namespace qv::execution {
namespace {

using types::ErrorCode;
using types::Result;
using types::ScalarValue;

constexpr std::uint64_t kPollRows = 4096;
constexpr std::size_t kReadAhead = 8;  // rows a pass over far-apart nodes asks for ahead

std::unexpected<types::Error> error(ErrorCode code, const char* message) { return types::fail(code, message); }

// Whether a work row's entity slot is bound: every bound entity has an
// identity, and none is 0.
bool bound(const ResidentRowCreateEntity& e) noexcept { return e.identity != 0; }

// Image label ids of label slots; none when a slot has no id yet, so that
// nothing can match.
std::optional<std::vector<types::LabelId>> label_tokens(const std::vector<std::optional<types::LabelId>>& ids,
                                                        const std::vector<std::uint16_t>& labels) {
  std::vector<types::LabelId> out;
  out.reserve(labels.size());
  for (std::uint16_t l : labels) {
    if (l >= ids.size() || !ids[l]) return std::nullopt;
    out.push_back(*ids[l]);
  }
  return out;
}

// Appends the entries of one created entity to `out`.
Result<void> row_properties(const ResidentRowMutationRequest& q, std::uint64_t source,
                            const std::vector<ResidentRowCreateProperty>& list,
                            std::vector<ResidentMutationIntentEntry>& out) {
  for (const auto& p : list) {
    types::ScalarValue value = QV_TRY(resident_row_create_property_value(q.inputs(), *q.create.program, source, p));
    out.push_back({std::move(value), p.property});
  }
  return {};
}

// A MATCH's keys fail in its own words; stored floats compare as the
// host compares numbers.
constexpr KeyedNodeTexts kMatchKeyTexts{"CPU row CREATE MATCH key meets a stored float",
                                        "CPU row CREATE resident node row exceeds u32", true, true};

// A value as a MATCH key; none for a null or a NaN (which match nothing).
// A float keys as the number the host compares it as; a Boolean as
// itself, which equals only the same Boolean (never 1 or 0).
Result<std::optional<NodeKey>> match_key(const ScalarValue& v) {
  if (!resident_match_key_kind(v.kind()))
    return error(ErrorCode::GpuAdmissionFailure, "CPU row CREATE MATCH key is not a number, a string or a Boolean");
  return resident_match_key(v);
}

using Candidate = std::pair<std::uint32_t, std::uint64_t>;  // dense row, identity

// The key values input row `source` asks of a MATCH, into `want`; false
// where one is null, which matches nothing.
Result<bool> wanted_keys(const ResidentRowMutationInputs& inputs, const ResidentRowCreateProgram& program,
                         std::uint64_t source, const ResidentRowCreateMatch& m, std::span<NodeKey> want) {
  for (std::size_t j = 0; j < m.keys.size(); ++j) {
    auto v = QV_TRY(match_key(QV_TRY(resident_row_create_property_value(inputs, program, source, m.keys[j]))));
    if (!v) return false;
    want[j] = std::move(*v);
  }
  return true;
}

// The nodes a MATCH with keys binds on each input row: the visible nodes
// with its labels whose keys equal the row's, ascending. The rows asking the
// same keys share one lookup: the image's equality index on the first key
// narrows the candidates where there is one (with the rows the image's
// pending changes hold beside it); else one scan of the labelled nodes finds
// the first keys the rows ask. Every candidate's keys are then read from the
// node as it stands, in row order, so that the reads of near rows share
// their lines of the node arrays.
class KeyedMatch {
 public:
  Result<void> build(const ResidentReference& image, const ResidentRowCreateProgram& program,
                     const ResidentRowCreateMatch& m, const ResidentRowMutationInputs& inputs, std::uint64_t sources,
                     std::uint8_t read_layers, const types::CancellationToken& cancel) {
    of_.assign(sources, kNoList);
    lists_.clear();
    starts_.assign(1, 0);
    most_ = 0;
    const auto labels = label_tokens(program.label_ids, m.labels);
    if (!labels) return {};
    std::vector<types::PropertyId> key_ids;
    for (const auto& key : m.keys) {
      const auto id = key.property < program.property_ids.size() ? program.property_ids[key.property] : std::nullopt;
      if (!id) return {};
      key_ids.push_back(*id);
    }
    const std::size_t n = key_ids.size();
    // Every row's keys, and the rows asking any in the order of their keys:
    // equal tuples side by side, first keys ascending.
    std::vector<NodeKey> keys(sources * n);
    const auto tuple = [&](std::uint64_t source) { return std::span<const NodeKey>(keys).subspan(source * n, n); };
    std::vector<std::uint64_t> asking;
    asking.reserve(sources);
    for (std::uint64_t source = 0; source < sources; ++source) {
      if (source % kPollRows == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
      if (QV_TRY(wanted_keys(inputs, program, source, m, std::span<NodeKey>(keys).subspan(source * n, n))))
        asking.push_back(source);
    }
    if (asking.empty()) return {};
    std::sort(asking.begin(), asking.end(), [&](std::uint64_t a, std::uint64_t b) {
      const auto x = tuple(a), y = tuple(b);
      return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
    });
    // The distinct tuples, each by the first row asking it.
    std::vector<std::uint64_t> asked;
    std::vector<NodeKey> firsts;
    for (const std::uint64_t source : asking) {
      if (asked.empty() || !std::ranges::equal(tuple(asked.back()), tuple(source))) {
        asked.push_back(source);
        firsts.push_back(keys[source * n]);
      }
      of_[source] = static_cast<std::uint32_t>(asked.size() - 1);
    }

    KeyedNodeIndex index;
    QV_CHECK(index.resolve(image, *labels, key_ids[0], firsts, read_layers, kMatchKeyTexts, cancel));
    // The first keys no index answered: one scan of the labelled nodes.
    NodeRowsByKey scanned;
    for (std::size_t t = 0; t < asked.size(); ++t)
      if (!index.answered(t)) scanned.try_emplace(firsts[t]);
    if (!scanned.empty())
      QV_CHECK(nodes_by_key(image, *labels, key_ids[0], read_layers, false, true, kMatchKeyTexts, cancel, scanned));

    // Each candidate as it stands: visible, and every key equal.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> flat;  // (row, tuple)
    std::vector<std::uint32_t> rows;
    for (std::uint32_t t = 0; t < asked.size(); ++t) {
      if (t + 2 * kReadAhead < asked.size()) index.prefetch(image, t + 2 * kReadAhead, false);
      if (t + kReadAhead < asked.size()) index.prefetch(image, t + kReadAhead, true);
      const std::vector<std::uint32_t>* list = &rows;
      if (index.answered(t)) QV_CHECK(index.rows(image, t, rows));
      else list = &scanned.find(firsts[t])->second;  // tuples may share a first key
      for (const std::uint32_t row : *list) flat.emplace_back(row, t);
    }
    std::sort(flat.begin(), flat.end());
    std::vector<std::optional<std::uint32_t>> text_ids(asked.size() * n);
    // The key columns holding texts, whose reads go through the dictionary.
    const graph::PropertyColumns& columns = image.base().node_properties;
    std::vector<const graph::TypedColumn*> texts;
    for (const types::PropertyId p : key_ids)
      if (const graph::TypedColumn* c = columns.column(p); c && c->kind() == graph::ColumnKind::String)
        texts.push_back(c);
    std::vector<std::pair<std::uint32_t, Candidate>> kept;  // (tuple, candidate), by row
    for (std::size_t i = 0; i < flat.size(); ++i) {
      if (i % kPollRows == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
      if (i + kReadAhead < flat.size()) prefetch_node_row(image, flat[i + kReadAhead].first);
      if (i + kReadAhead / 2 < flat.size()) prefetch_node_labels(image, flat[i + kReadAhead / 2].first);
      for (const graph::TypedColumn* c : texts) {
        for (int step = 0; step < 3; ++step) {
          const std::size_t ahead = kReadAhead * (3 - step) / 2;
          if (i + ahead < flat.size()) prefetch_text(columns, c, flat[i + ahead].first, step);
        }
      }
      const auto [row, t] = flat[i];
      if (row >= image.node_count || !image.node_is_visible(row, *labels, read_layers)) continue;
      if (!QV_TRY(node_holds_keys(image, row, key_ids, tuple(asked[t]), index.held(t) ? 1 : 0,
                                  std::span(text_ids).subspan(t * n, n), kMatchKeyTexts)))
        continue;
      const auto id = QV_TRY(image.mutation_target_id(0, row));
      if (!id) return error(ErrorCode::Internal, "visible CPU row CREATE node lost its identity");
      kept.emplace_back(t, Candidate{row, id->second});
    }
    // By tuple, each tuple's nodes still ascending.
    starts_.assign(asked.size() + 1, 0);
    for (const auto& [t, c] : kept) ++starts_[t + 1];
    for (std::size_t t = 0; t < asked.size(); ++t) {
      most_ = std::max<std::uint64_t>(most_, starts_[t + 1]);
      starts_[t + 1] += starts_[t];
    }
    lists_.resize(kept.size());
    std::vector<std::uint64_t> next(starts_.begin(), starts_.end() - 1);
    for (const auto& [t, c] : kept) lists_[next[t]++] = c;
    return {};
  }

  // The nodes input row `source` binds.
  std::span<const Candidate> of(std::uint64_t source) const {
    if (source >= of_.size() || of_[source] == kNoList) return {};
    const std::uint32_t t = of_[source];
    return std::span<const Candidate>(lists_).subspan(starts_[t], starts_[t + 1] - starts_[t]);
  }

  // The most nodes one input row binds.
  std::uint64_t most() const { return most_; }

 private:
  static constexpr std::uint32_t kNoList = UINT32_MAX;
  std::vector<std::uint32_t> of_;         // per input row: its tuple, or kNoList
  std::vector<Candidate> lists_;          // tuple after tuple
  std::vector<std::uint64_t> starts_{0};  // per tuple: where its nodes start in lists_, and the end
  std::uint64_t most_ = 0;
};

ResidentExecutionReceipt receipt(const ResidentRowMutationRequest& q, const ResidentExecutionObligation& o,
                                 std::uint64_t in, std::uint64_t out) {
  return {q.execution, o, in, out, ResidentDeviceCompletion::CpuReference};
}

}  // namespace

struct ResidentKeyedMatches {
  std::vector<KeyedMatch> matches;  // one per MATCH, empty for one without keys
};

Result<ResidentRowCreateLookups> make_cpu_row_create_lookups(const ResidentReference& image,
                                                             const ResidentRowCreateProgram& program,
                                                             const ResidentRowMutationInputs& inputs,
                                                             std::uint8_t read_layers,
                                                             const types::CancellationToken& cancel) {
  // A program without a MATCH looks nothing up.
  if (std::none_of(program.commands.begin(), program.commands.end(),
                   [](const auto& command) { return std::holds_alternative<ResidentRowCreateMatch>(command); }))
    return ResidentRowCreateLookups(&image, nullptr, {});
  std::vector<std::uint64_t> fanout;
  auto matches = std::make_shared<ResidentKeyedMatches>();
  bool keyed_match = false;
  for (const auto& command : program.commands) {
    const auto* m = std::get_if<ResidentRowCreateMatch>(&command);
    if (!m) continue;
    KeyedMatch& keyed = matches->matches.emplace_back();
    if (m->keys.empty()) {
      fanout.push_back(image.node_count);
      continue;
    }
    keyed_match = true;
    QV_CHECK(keyed.build(image, program, *m, inputs, std::max<std::uint64_t>(1, inputs.size()), read_layers, cancel));
    fanout.push_back(std::min<std::uint64_t>(std::max<std::uint64_t>(keyed.most(), 1), image.node_count));
  }
  if (!keyed_match) fanout.clear();
  return ResidentRowCreateLookups(&image, std::move(matches), std::move(fanout));
}

namespace {

// One CPU row CREATE run, step by step: the MATCHes, which multiply the work
// rows; the writing commands' identity bases and labels; each work row's
// intents; the reads; the scalar outputs; the continuation; the work rows'
// lineage. The result is built in place.
class CpuRowCreateRun {
 public:
  CpuRowCreateRun(const ResidentRowMutationRequest& q, const ResidentReference& image,
                  const types::CancellationToken& cancel, const ResidentKeyedMatches* prepared)
      : q(q),
        image(image),
        cancel(cancel),
        prepared(prepared),
        program(*q.create.program),
        result(ResidentRowMutationResult::for_request(q, ResidentDeviceCompletion::CpuReference)),
        out(result.create.emplace()),
        initial(std::max<std::uint64_t>(1, q.inputs().size())),
        work_rows(initial),
        width_of_row(program.entity_slots),
        slots(initial * width_of_row),
        base(program.commands.size(), 0),
        fresh(program.commands.size(), 0),
        slot_write(width_of_row, kNoWrite) {}

  Result<ResidentRowMutationResult> run();

 private:
  static constexpr std::size_t kNoWrite = SIZE_MAX;

  Result<void> run_matches();
  Result<void> run_match(const ResidentRowCreateMatch& m);
  Result<void> count_writes();
  Result<void> list_labels();
  Result<void> write_rows();
  Result<void> write_node(std::uint64_t w, std::size_t i, const ResidentRowCreateNode& n,
                          ResidentRowMutationWorkIntent& intent);
  Result<void> write_relationship(std::uint64_t w, std::size_t i, const ResidentRowCreateRelationship& r,
                                  ResidentRowMutationWorkIntent& intent);
  Result<void> read_dependencies();
  void place_slots();
  Result<void> scalar_outputs();
  Result<void> run_continuation(const ResidentRowCreateContinuation& c);
  Result<void> final_relation(const ResidentRowCreateContinuation& c, std::vector<std::uint64_t>& rows, bool aggregated,
                              std::int64_t aggregate);

  std::uint64_t source_of(std::uint64_t w) const { return sources.empty() ? w : sources[w]; }
  ResidentRowCreateEntity& slot_of(std::uint64_t w, std::uint16_t s) { return slots[w * width_of_row + s]; }
  // The value the entity in `slot` on work row `w` was given for
  // `property`; none where it was given none (or was MATCHed).
  const ScalarValue* property_at(std::uint64_t w, std::uint16_t slot, std::uint16_t property) const {
    if (slot_write[slot] == kNoWrite) return nullptr;
    const ResidentRowMutationWorkIntent& intent = out.work_intents[w * intents_per_row + slot_write[slot]];
    const auto props = out.property_entries.begin() + static_cast<std::ptrdiff_t>(intent.first_property);
    const auto props_end = props + static_cast<std::ptrdiff_t>(intent.property_count);
    auto it = std::lower_bound(props, props_end, property,
                               [](const ResidentMutationIntentEntry& e, std::uint16_t p) { return e.property < p; });
    return it != props_end && it->property == property ? &it->value : nullptr;
  }
  // The property of the entity in `slot` on work row `w`, NULL where it
  // wrote none.
  Result<const ScalarValue*> value_at(std::uint16_t slot, std::uint16_t property, std::uint64_t w) {
    static const ScalarValue kNull = ScalarValue::null();
    if (w >= width || slot >= width_of_row || !bound(slot_of(w, slot)))
      return error(ErrorCode::Internal, "CPU row CREATE continuation entity disappeared");
    const ScalarValue* v = property_at(w, slot, property);
    return v ? v : &kNull;
  }
  // The integer property of the entity in `slot` on work row `w`.
  Result<std::optional<std::int64_t>> integer_at(std::uint16_t slot, std::uint16_t property, std::uint64_t w) {
    const ScalarValue& v = *QV_TRY(value_at(slot, property, w));
    if (v.is_null()) return std::optional<std::int64_t>{};
    if (v.kind() != types::ValueKind::Integer)
      return error(ErrorCode::CorruptStorage, "CPU row CREATE continuation received a non-integer admitted property");
    return std::optional<std::int64_t>{v.as_integer()};
  }

  const ResidentRowMutationRequest& q;
  const ResidentReference& image;
  const types::CancellationToken& cancel;
  const ResidentKeyedMatches* prepared;
  const ResidentRowCreateProgram& program;
  ResidentRowMutationResult result;
  // Built in its place in the result.
  ResidentRowCreateResult& out;

  const std::uint64_t initial;
  // Each work row's input row; its candidates (one per MATCH so far) and
  // its entity slots, row after row.
  // Work row w is input row w until a MATCH multiplies the rows: `sources`
  // is filled then.
  std::vector<std::uint64_t> sources;
  std::uint64_t work_rows;
  std::vector<std::uint32_t> candidates_of_rows;
  std::size_t matched = 0;
  const std::size_t width_of_row;
  // The entity slots row after row, in the layout the result keeps them.
  std::vector<ResidentRowCreateEntity> slots;
  // The MATCHes' reads. Each scan yields its rows ascending, so one MATCH's
  // reads need no sorting.
  std::vector<ResidentMutationReadDependency> dependencies;
  std::uint64_t dependency_input = 0;
  bool sort_dependencies = false;  // a MATCH with keys reads rows again and out of order
  std::size_t first_write = 0;

  // The work rows after the MATCHes.
  std::uint64_t width = 0;
  // Command k's entity on work row w takes origin + base[k] + w.
  types::InlineTable<std::uint64_t, 8> base;
  // Command k's identities are none of the image's, so no row asks.
  types::InlineTable<std::uint8_t, 8> fresh;
  std::uint64_t intents_per_row = 0, entries_per_row = 0;
  // Each created slot's place among the writing commands: the entity in it
  // on work row w has intent w * intents_per_row + that place.
  types::InlineTable<std::size_t, 8> slot_write;
  std::uint64_t final_rows = 0;
};

// The MATCHes, which precede every write, multiply the rows.
Result<void> CpuRowCreateRun::run_matches() {
  for (; first_write < program.commands.size(); ++first_write) {
    if (cancel.is_cancelled()) return types::fail(backend_cancelled());
    if (first_write >= 65536) return error(ErrorCode::ResultBudgetExceeded, "CPU row CREATE command index exceeds u16");
    const auto* m = std::get_if<ResidentRowCreateMatch>(&program.commands[first_write]);
    if (!m) break;
    QV_CHECK(run_match(*m));
  }
  return {};
}

// One MATCH: each work row times its candidates, in parent-major order.
Result<void> CpuRowCreateRun::run_match(const ResidentRowCreateMatch& m) {
  const auto command = static_cast<std::uint16_t>(first_write);
  const std::uint64_t parents = work_rows;
  std::vector<Candidate> candidates;
  const auto labels = label_tokens(program.label_ids, m.labels);
  // With keys: the candidates by their key values; a work row takes the
  // list of its own values.
  KeyedMatch built;
  const KeyedMatch* found = &built;
  if (!m.keys.empty() && parents > 0) {
    if (prepared && matched < prepared->matches.size()) found = &prepared->matches[matched];
    else QV_CHECK(built.build(image, program, m, q.inputs(), initial, q.read_layers, cancel));
  } else if (m.keys.empty() && labels && parents > 0) {
    for (std::uint64_t r = 0; r < image.node_count; ++r) {
      if (r % kPollRows == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
      if (r > 0xFFFFFFFFu)
        return error(ErrorCode::ResultBudgetExceeded, "CPU row CREATE resident node row exceeds u32");
      const auto row = static_cast<std::uint32_t>(r);
      if (!image.node_is_visible(row, *labels, q.read_layers)) continue;
      const auto id = QV_TRY(image.mutation_target_id(0, row));
      if (!id) return error(ErrorCode::Internal, "visible CPU row CREATE node lost its identity");
      candidates.emplace_back(row, id->second);
      dependencies.push_back({types::EntityKind::Node, row});
    }
  }
  // Each work row's own candidates where the MATCH has keys.
  std::vector<std::span<const Candidate>> own;
  std::uint64_t next_width = 0;
  if (!m.keys.empty()) {
    own.reserve(parents);
    const auto& fanouts = q.create.capacities.match_fanout;
    if (!fanouts.empty() && matched >= fanouts.size())
      return error(ErrorCode::Internal, "CPU row CREATE MATCH has no admitted fanout");
    const std::uint64_t fanout = fanouts.empty() ? image.node_count : fanouts[matched];
    for (std::uint64_t parent = 0; parent < parents; ++parent) {
      own.push_back(found->of(source_of(parent)));
      if (own.back().size() > fanout)
        return error(ErrorCode::ResultBudgetExceeded, "CPU row CREATE keyed MATCH exceeded its admitted fanout");
      if (__builtin_add_overflow(next_width, own.back().size(), &next_width))
        return error(ErrorCode::ResultBudgetExceeded, "CPU row CREATE MATCH Cartesian cardinality overflows u64");
      for (const auto& [row, identity] : own.back()) dependencies.push_back({types::EntityKind::Node, row});
    }
    sort_dependencies = true;
  } else if (__builtin_mul_overflow(parents, candidates.size(), &next_width)) {
    return error(ErrorCode::ResultBudgetExceeded, "CPU row CREATE MATCH Cartesian cardinality overflows u64");
  }
  if (next_width > q.create.capacities.max_rows)
    return error(ErrorCode::ResultBudgetExceeded, "CPU row CREATE MATCH exceeded its actual-byte row admission");
  std::vector<std::uint64_t> next;
  next.reserve(next_width);
  std::vector<std::uint32_t> next_candidates;
  next_candidates.reserve(next_width * (matched + 1));
  std::vector<ResidentRowCreateEntity> next_slots;
  next_slots.reserve(next_width * width_of_row);
  ResidentRowCreateMatchLineageStage stage;
  stage.command = command;
  stage.entries.reserve(next_width);
  for (std::uint64_t parent = 0; parent < parents; ++parent) {
    if (bound(slot_of(parent, m.slot)))
      return error(ErrorCode::Internal, "CPU row CREATE MATCH rebound an entity slot");
    const auto parent_candidates = candidates_of_rows.begin() + static_cast<std::ptrdiff_t>(parent * matched);
    for (const auto& [row, identity] : m.keys.empty() ? std::span<const Candidate>(candidates) : own[parent]) {
      const std::size_t first = next_slots.size();
      next_slots.insert(next_slots.end(), slots.begin() + static_cast<std::ptrdiff_t>(parent * width_of_row),
                        slots.begin() + static_cast<std::ptrdiff_t>((parent + 1) * width_of_row));
      next_slots[first + m.slot] = {std::nullopt, row, identity, types::EntityKind::Node};
      next_candidates.insert(next_candidates.end(), parent_candidates,
                             parent_candidates + static_cast<std::ptrdiff_t>(matched));
      next_candidates.push_back(row);
      stage.entries.push_back({parent, source_of(parent), row});
      next.push_back(source_of(parent));
    }
  }
  if (__builtin_add_overflow(dependency_input, next_width, &dependency_input))
    return error(ErrorCode::ResultBudgetExceeded, "CPU row CREATE dependency input overflows u64");
  result.receipts.push_back(receipt(q, m.obligation, parents, next_width));
  sources = std::move(next);
  work_rows = sources.size();
  candidates_of_rows = std::move(next_candidates);
  slots = std::move(next_slots);
  ++matched;
  out.match_lineage.push_back(std::move(stage));
  return {};
}

// The writing commands, work row by work row and in command order within
// one: command k's entity on work row w takes origin + (work rows times
// the earlier commands of its kind) + w.
Result<void> CpuRowCreateRun::count_writes() {
  std::uint64_t node_offset = 0, relationship_offset = 0;
  for (std::size_t i = first_write; i < program.commands.size(); ++i) {
    if (i >= 65536) return error(ErrorCode::ResultBudgetExceeded, "CPU row CREATE command index exceeds u16");
    const auto& command = program.commands[i];
    if (std::holds_alternative<ResidentRowCreateMatch>(command))
      return error(ErrorCode::Internal, "CPU row CREATE MATCH follows a write");
    // A SET of matched nodes creates nothing: the publisher writes its
    // items on the work rows' nodes.
    if (const auto* set = std::get_if<ResidentRowCreateSetMatched>(&command)) {
      result.receipts.push_back(receipt(q, set->rhs_obligation, width, width));
      result.receipts.push_back(receipt(q, set->effect_obligation, width, width));
      continue;
    }
    const bool node = std::holds_alternative<ResidentRowCreateNode>(command);
    std::uint64_t& offset = node ? node_offset : relationship_offset;
    base[i] = offset;
    if (__builtin_add_overflow(offset, width, &offset))
      return error(ErrorCode::ResultBudgetExceeded, node ? "CPU row CREATE node ID offset overflows u64"
                                                         : "CPU row CREATE relationship ID offset overflows u64");
    ++intents_per_row;
    entries_per_row += node ? std::get<ResidentRowCreateNode>(command).properties.size()
                            : std::get<ResidentRowCreateRelationship>(command).properties.size();
    if (node) {
      const auto& n = std::get<ResidentRowCreateNode>(command);
      result.receipts.push_back(receipt(q, n.rhs_obligation, width, width));
      result.receipts.push_back(receipt(q, n.effect_obligation, width, width));
    } else {
      const auto& r = std::get<ResidentRowCreateRelationship>(command);
      result.receipts.push_back(receipt(q, r.rhs_obligation, width, width));
      result.receipts.push_back(receipt(q, r.effect_obligation, width, width));
    }
  }
  return {};
}

// Each command's labels: their count, then the labels.
Result<void> CpuRowCreateRun::list_labels() {
  std::size_t labels = program.commands.size();
  for (std::size_t i = first_write; i < program.commands.size(); ++i) {
    const auto* n = std::get_if<ResidentRowCreateNode>(&program.commands[i]);
    if (!n) continue;
    // A command's count is one u16 of the list.
    if (n->labels.size() > 0xffff)
      return error(ErrorCode::ResultBudgetExceeded, "CPU row CREATE node label count exceeds u16");
    labels += n->labels.size();
  }
  out.command_labels.reserve(labels);
  for (const auto& command : program.commands) {
    const auto* n = std::get_if<ResidentRowCreateNode>(&command);
    out.command_labels.push_back(n ? static_cast<std::uint16_t>(n->labels.size()) : 0);
    if (n) out.command_labels.insert(out.command_labels.end(), n->labels.begin(), n->labels.end());
  }
  return {};
}

// One intent per work row and writing command, with its property entries.
Result<void> CpuRowCreateRun::write_rows() {
  // The admitted capacities bound these products.
  out.work_intents.reserve(std::min<std::uint64_t>(width * intents_per_row, q.create.capacities.intents));
  out.property_entries.reserve(std::min<std::uint64_t>(width * entries_per_row, q.create.capacities.property_entries));
  // One range question a command instead of one lookup a row; where it
  // cannot say, each row asks as before, so a fault is the same.
  for (std::size_t i = first_write; i < program.commands.size(); ++i) {
    const bool node = std::holds_alternative<ResidentRowCreateNode>(program.commands[i]);
    if (!node && !std::holds_alternative<ResidentRowCreateRelationship>(program.commands[i])) continue;
    std::uint64_t first = 0, last = 0;
    if (width == 0 || (!node && !q.relationship_id_origin) ||
        __builtin_add_overflow(node ? q.node_id_origin : *q.relationship_id_origin, base[i], &first) ||
        __builtin_add_overflow(first, width - 1, &last))
      continue;
    fresh[i] = node ? image.node_rows.none_in(first, width) : image.edge_rows.none_in(first, width);
  }
  for (std::uint64_t w = 0; w < width; ++w) {
    if (w % kPollRows == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    const std::uint64_t source = source_of(w);
    for (std::size_t i = first_write; i < program.commands.size(); ++i) {
      const auto command = static_cast<std::uint16_t>(i);
      ResidentRowMutationWorkIntent intent;
      intent.sequence = w;
      intent.source_row = source;
      intent.command = command;
      intent.first_property = out.property_entries.size();
      if (std::holds_alternative<ResidentRowCreateSetMatched>(program.commands[i])) continue;
      if (const auto* n = std::get_if<ResidentRowCreateNode>(&program.commands[i])) {
        QV_CHECK(write_node(w, i, *n, intent));
      } else {
        QV_CHECK(write_relationship(w, i, std::get<ResidentRowCreateRelationship>(program.commands[i]), intent));
      }
      out.work_intents.push_back(intent);
    }
  }
  return {};
}

Result<void> CpuRowCreateRun::write_node(std::uint64_t w, std::size_t i, const ResidentRowCreateNode& n,
                                         ResidentRowMutationWorkIntent& intent) {
  std::uint64_t identity = 0;
  if (__builtin_add_overflow(q.node_id_origin, base[i], &identity) || __builtin_add_overflow(identity, w, &identity))
    return error(ErrorCode::ResultBudgetExceeded, "CPU row CREATE node ID overflows u64");
  if (fresh[i] == 0 && image.node_rows.row(identity))
    return error(ErrorCode::TransactionConflict, "CPU row CREATE node identity already exists");
  QV_CHECK(row_properties(q, intent.source_row, n.properties, out.property_entries));
  ResidentRowCreateEntity& slot = slot_of(w, n.slot);
  if (bound(slot)) return error(ErrorCode::Internal, "CPU row CREATE node rebound an entity slot");
  intent.identity = identity;
  intent.property_count = out.property_entries.size() - intent.first_property;
  slot = {ResidentRowCreateEntityOrigin{w, intent.command}, std::nullopt, identity, types::EntityKind::Node};
  return {};
}

Result<void> CpuRowCreateRun::write_relationship(std::uint64_t w, std::size_t i, const ResidentRowCreateRelationship& r,
                                                 ResidentRowMutationWorkIntent& intent) {
  const ResidentRowCreateEntity& start = slot_of(w, r.start);
  const ResidentRowCreateEntity& end = slot_of(w, r.end);
  if (!bound(start) || start.kind != types::EntityKind::Node)
    return error(ErrorCode::Internal, "CPU row CREATE relationship source node disappeared");
  if (!bound(end) || end.kind != types::EntityKind::Node)
    return error(ErrorCode::Internal, "CPU row CREATE relationship target node disappeared");
  std::uint64_t identity = 0;
  if (__builtin_add_overflow(*q.relationship_id_origin, base[i], &identity) ||
      __builtin_add_overflow(identity, w, &identity))
    return error(ErrorCode::ResultBudgetExceeded, "CPU row CREATE relationship ID overflows u64");
  // The image's id index answers what a scan of every relationship would.
  if (fresh[i] == 0 && image.edge_rows.row(identity))
    return error(ErrorCode::TransactionConflict, "CPU row CREATE relationship identity already exists");
  QV_CHECK(row_properties(q, intent.source_row, r.properties, out.property_entries));
  intent.relationship = true;
  intent.relationship_type = r.relationship_type;
  intent.source = start.identity;
  intent.target = end.identity;
  intent.identity = identity;
  intent.property_count = out.property_entries.size() - intent.first_property;
  ResidentRowCreateEntity& slot = slot_of(w, r.slot);
  if (bound(slot)) return error(ErrorCode::Internal, "CPU row CREATE relationship rebound an entity slot");
  slot = {ResidentRowCreateEntityOrigin{w, intent.command}, std::nullopt, identity, types::EntityKind::Relationship};
  return {};
}

// The MATCHes' reads, each row once and ascending, stamped with the image's
// revisions.
Result<void> CpuRowCreateRun::read_dependencies() {
  if (matched > 1 || sort_dependencies) {
    std::sort(dependencies.begin(), dependencies.end());
    dependencies.erase(std::unique(dependencies.begin(), dependencies.end(),
                                   [](const auto& a, const auto& b) { return a.row == b.row; }),
                       dependencies.end());
  }
  out.dependencies = std::move(dependencies);
  QV_CHECK(stamp_read_dependencies(image, out.dependencies));
  result.receipts.push_back(receipt(q, program.read_set_obligation, dependency_input, out.dependencies.size()));
  return {};
}

void CpuRowCreateRun::place_slots() {
  for (std::size_t i = first_write, write = 0; i < program.commands.size(); ++i) {
    const auto* n = std::get_if<ResidentRowCreateNode>(&program.commands[i]);
    const auto* r = std::get_if<ResidentRowCreateRelationship>(&program.commands[i]);
    if (!n && !r) continue;
    const std::uint16_t s = n ? n->slot : r->slot;
    if (s < width_of_row) slot_write[s] = write;
    ++write;
  }
}

// Each output's created property on every work row.
Result<void> CpuRowCreateRun::scalar_outputs() {
  for (std::size_t k = 0; k < program.outputs.size(); ++k) {
    if (k >= 65536) return error(ErrorCode::ResultBudgetExceeded, "CPU row CREATE output index exceeds u16");
    const auto& o = program.outputs[k];
    ResidentRowCreateScalarColumn column;
    column.output = static_cast<std::uint16_t>(k);
    column.values.reserve(width);
    column.rows.reserve(width);
    for (std::uint64_t w = 0; w < width; ++w) {
      if (o.slot >= width_of_row || !bound(slot_of(w, o.slot)))
        return error(ErrorCode::Internal, "CPU row CREATE output entity disappeared");
      const ScalarValue* v = property_at(w, o.slot, o.property);
      column.values.push_back(v ? *v : ScalarValue::null());
      column.rows.push_back(w);
    }
    out.scalar_columns.push_back(std::move(column));
  }
  return {};
}

// The continuation over the work rows: its stages, then its final relation.
Result<void> CpuRowCreateRun::run_continuation(const ResidentRowCreateContinuation& c) {
  std::vector<std::uint64_t> rows(width);
  for (std::uint64_t w = 0; w < width; ++w) rows[w] = w;
  bool aggregated = false;
  std::int64_t aggregate = 0;
  const std::size_t stages = std::min(c.stages.size(), c.stage_obligations.size());
  out.continuation_lineage.reserve(stages);
  for (std::size_t i = 0; i < stages; ++i) {
    if (cancel.is_cancelled()) return types::fail(backend_cancelled());
    if (i >= 65536) return error(ErrorCode::ResultBudgetExceeded, "CPU row CREATE continuation stage exceeds u16");
    const std::uint64_t before = final_rows;
    const auto& stage = c.stages[i];
    if (const auto* filter = std::get_if<ResidentRowCreateModuloFilter>(&stage)) {
      const auto divisor = static_cast<std::int64_t>(filter->divisor);
      const auto operand = static_cast<std::int64_t>(filter->operand);
      std::size_t kept = 0;
      for (std::size_t k = 0; k < rows.size(); ++k) {
        if (k % kPollRows == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
        const auto v = QV_TRY(integer_at(filter->entity, filter->property, rows[k]));
        // The one overflowing pair of truncating division has remainder 0.
        if (v && arithmetic::remainder(*v, divisor) == operand) rows[kept++] = rows[k];
      }
      rows.resize(kept);
    } else if (const auto* skip = std::get_if<ResidentRowCreateSkip>(&stage)) {
      rows.erase(rows.begin(),
                 rows.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(skip->rows, rows.size())));
    } else if (const auto* limit = std::get_if<ResidentRowCreateLimit>(&stage)) {
      rows.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit->rows, rows.size())));
    } else if (const auto* sum = std::get_if<ResidentRowCreateSumInteger>(&stage)) {
      for (std::size_t k = 0; k < rows.size(); ++k) {
        if (k % kPollRows == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
        const auto v = QV_TRY(integer_at(sum->entity, sum->property, rows[k]));
        // The host's error for the same sum.
        if (v && __builtin_add_overflow(aggregate, *v, &aggregate))
          return error(ErrorCode::QueryType, "integer aggregate sum overflow");
      }
      rows.clear();
      aggregated = true;
    }
    final_rows = aggregated ? 1 : rows.size();
    result.receipts.push_back(receipt(q, c.stage_obligations[i], before, final_rows));
    out.continuation_lineage.push_back({rows, static_cast<std::uint16_t>(i)});
  }
  return final_relation(c, rows, aggregated, aggregate);
}

// The continuation's final relation over the rows its stages kept.
Result<void> CpuRowCreateRun::final_relation(const ResidentRowCreateContinuation& c, std::vector<std::uint64_t>& rows,
                                             bool aggregated, std::int64_t aggregate) {
  ResidentRowCreateFinalRelation relation;
  relation.row_count = final_rows;
  relation.columns.reserve(c.outputs.size());
  using SourceKind = ResidentRowCreateProjectionSource::Kind;
  for (std::size_t l = 0; l < c.outputs.size(); ++l) {
    if (l >= 65536) return error(ErrorCode::ResultBudgetExceeded, "CPU row CREATE continuation output exceeds u16");
    const auto& source = c.outputs[l].source;
    ResidentRowCreateContinuationColumn column;
    column.output = static_cast<std::uint16_t>(l);
    if (source.kind == SourceKind::Entity) {
      column.kind = ResidentRowCreateContinuationColumn::Kind::Entity;
    } else if (source.kind == SourceKind::IntegerProperty) {
      column.kind = ResidentRowCreateContinuationColumn::Kind::Value;
      column.values.reserve(rows.size());
      column.validity.reserve(rows.size());
      for (std::size_t k = 0; k < rows.size(); ++k) {
        if (k % kPollRows == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
        const auto v = QV_TRY(integer_at(source.entity, source.property, rows[k]));
        column.values.push_back(v.value_or(0));
        column.validity.push_back(v ? 1 : 0);
      }
    } else if (source.kind == SourceKind::Property || source.kind == SourceKind::Computed) {
      const bool property = source.kind == SourceKind::Property;
      if (!property && source.property >= c.computed.size())
        return error(ErrorCode::Internal, "CPU row CREATE continuation computed value disappeared");
      const auto* computed = property ? nullptr : &c.computed[source.property];
      const std::uint16_t slot = property ? source.entity : computed->entity;
      const std::uint16_t name = property ? source.property : computed->property;
      column.kind = ResidentRowCreateContinuationColumn::Kind::Scalar;
      column.scalars.reserve(rows.size());
      for (std::size_t k = 0; k < rows.size(); ++k) {
        if (k % kPollRows == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
        const ScalarValue& v = *QV_TRY(value_at(slot, name, rows[k]));
        column.scalars.push_back(property ? v : QV_TRY(resident_row_create_computed_value(*computed, v)));
      }
    } else {
      if (!aggregated) return error(ErrorCode::Internal, "CPU row CREATE continuation aggregate disappeared");
      column.kind = ResidentRowCreateContinuationColumn::Kind::Value;
      column.aggregate = true;
      column.values = {aggregate};
      column.validity = {1};
    }
    relation.columns.push_back(std::move(column));
  }
  relation.lineage = std::move(rows);
  out.final_relation = std::move(relation);
  return {};
}

Result<ResidentRowMutationResult> CpuRowCreateRun::run() {
  if (!q.relationship_id_origin)
    return error(ErrorCode::GpuAdmissionFailure, "CPU row CREATE relationship-ID origin disappeared");
  // A receipt an obligation, made without growing the list on the way.
  result.receipts.reserve(2 * program.commands.size() + 3 +
                          (program.continuation ? program.continuation->stage_obligations.size() : 0));
  result.receipts.push_back(receipt(q, program.selection_obligation, 1, initial));
  QV_CHECK(run_matches());
  width = work_rows;
  QV_CHECK(count_writes());
  QV_CHECK(list_labels());
  QV_CHECK(write_rows());
  QV_CHECK(read_dependencies());
  place_slots();
  QV_CHECK(scalar_outputs());
  final_rows = width;
  if (const auto& c = program.continuation) QV_CHECK(run_continuation(*c));
  out.work_rows.reserve(width);
  for (std::uint64_t w = 0; w < width; ++w) out.work_rows.push_back({w, source_of(w)});
  if (!std::all_of(slots.begin(), slots.end(), bound))
    return error(ErrorCode::Internal, "CPU row CREATE final entity slot remained unbound");
  out.entities = std::move(slots);
  out.candidates = std::move(candidates_of_rows);
  result.receipts.push_back(receipt(q, program.output_obligation, final_rows, final_rows));
  if (cancel.is_cancelled()) return types::fail(backend_cancelled());
  return std::move(result);
}

}  // namespace

Result<ResidentRowMutationResult> execute_cpu_row_create(const ResidentRowMutationRequest& q,
                                                         const ResidentReference& image,
                                                         const types::CancellationToken& cancel,
                                                         const ResidentRowCreateLookups* lookups) {
  return CpuRowCreateRun(q, image, cancel, lookups ? lookups->over(image) : nullptr).run();
}

namespace {

// The run's scratch over `resident`, which must hold the node slots the
// request's capacities were derived for.
auto row_create_scratch(const ResidentRowMutationRequest& q) {
  return [&q](const ResidentReference& resident) -> Result<std::uint64_t> {
    if (q.create.capacities.node_domain != resident.node_count)
      return error(ErrorCode::GpuAdmissionFailure, "CPU row CREATE targets a stale resident node-slot domain");
    return q.create.capacities.scratch_bytes;
  };
}

// The backend's entry for a valid request.
Result<ResidentRowMutationResult> run_row_mutation(const CpuBackend& backend, const ResidentRowMutationRequest& q,
                                                   const types::CancellationToken& cancel,
                                                   const ResidentRowCreateLookups* lookups = nullptr) {
  const CpuWriteImage image =
      QV_TRY(cpu_write_image_at(backend, q.generation(), "row mutation", cancel, row_create_scratch(q)));
  return execute_cpu_row_create(q, *image.resident, cancel, lookups);
}

}  // namespace

Result<ResidentRowMutationResult> execute_cpu_row_mutation(const CpuBackend& backend,
                                                           const ResidentRowMutationRequest& q,
                                                           const types::CancellationToken& cancel) {
  QV_CHECK(q.validate());
  return run_row_mutation(backend, q, cancel);
}

Result<ResidentRowMutationResult> execute_cpu_row_mutation(const CpuBackend& backend,
                                                           const CheckedRowMutationRequest& q,
                                                           const types::CancellationToken& cancel,
                                                           const ResidentRowCreateLookups* lookups) {
  return run_row_mutation(backend, *q, cancel, lookups);
}

Result<ResidentRowMutationResult> execute_cpu_row_mutation(const CpuBackend& backend,
                                                           const CheckedRowMutationRequest& request,
                                                           const ResidentReference& image,
                                                           const types::CancellationToken& cancel,
                                                           const ResidentRowCreateLookups* lookups) {
  const ResidentRowMutationRequest& q = *request;
  const ScratchReservation reservation =
      QV_TRY(cpu_write_reserve_on(backend, image, q.generation(), "row mutation", cancel, row_create_scratch(q)));
  return execute_cpu_row_create(q, image, cancel, lookups);
}

}  // namespace qv::execution

namespace qv::execution {
namespace {

using VKind = node_mutation::ResidentMutationValueInstruction::Kind;
using Op = node_mutation::ResidentMutationOperation::Kind;

std::unexpected<types::Error> to_host(const char* message) {
  return types::fail(types::ErrorCode::GpuAdmissionFailure, message);
}

// Where a binding's entities are: its column and its place among the row's
// bindings (node columns first, then the relationship columns).
struct BoundColumn {
  bool relationship = false;
  std::span<const std::uint32_t> rows;
  std::size_t index = 0;
};

Result<BoundColumn> bound_column(const CpuMutationRows& rows, const ResidentEntityBinding& b) {
  if (b.kind == ResidentEntityBinding::Kind::Relationship) {
    if (b.hop >= rows.relationships.size())
      return error(ErrorCode::QueryType, "resident relationship binding is absent from the mutation row stream");
    return BoundColumn{true, rows.relationships[b.hop], rows.nodes.size() + b.hop};
  }
  std::size_t column = SIZE_MAX;
  switch (b.node.kind) {
    case ResidentNodeBinding::Kind::Start:
      if (!rows.nodes.empty()) column = 0;
      break;
    case ResidentNodeBinding::Kind::Intermediate:
      if (std::size_t{b.node.index} + 1 < rows.nodes.size()) column = b.node.index + 1;
      break;
    case ResidentNodeBinding::Kind::End:
      if (rows.nodes.size() >= 2) column = rows.nodes.size() - 1;
      break;
  }
  if (column == SIZE_MAX)
    return error(ErrorCode::QueryType, "resident node binding is absent from the path row stream");
  return BoundColumn{false, rows.nodes[column], column};
}

// `a op b` over numbers, texts and nulls as the host computes it: integers
// checked, a float with either side as doubles (NaN canonical), two texts
// joined by `+`, a null beside anything null, but for `+` only beside a
// number or text (the host adds it to a list). Anything else (lists,
// temporal values, an overflow, a zero divisor, the host's type errors
// such as a text plus a number) is the host's.
Result<ScalarValue> arithmetic_value(VKind op, const ScalarValue& a, const ScalarValue& b) {
  using K = types::ValueKind;
  const auto number = [](const ScalarValue& v) { return v.kind() == K::Integer || v.kind() == K::Float; };
  const auto plain = [&](const ScalarValue& v) { return number(v) || v.kind() == K::String; };
  if (op == VKind::Add ? (a.is_null() && (b.is_null() || plain(b))) || (b.is_null() && plain(a))
                       : a.is_null() || b.is_null())
    return ScalarValue::null();
  if (op == VKind::Add && a.kind() == K::String && b.kind() == K::String) {
    const std::string_view x = a.as_string().view(), y = b.as_string().view();
    return ScalarValue::string(types::SharedText::build(x.size() + y.size(), [&](std::uint8_t* out) {
      // An empty view may hold no pointer at all, which memcpy may not take.
      if (!x.empty()) std::memcpy(out, x.data(), x.size());
      if (!y.empty()) std::memcpy(out + x.size(), y.data(), y.size());
    }));
  }
  const arithmetic::Operator o = op == VKind::Add        ? arithmetic::Operator::Add
                                 : op == VKind::Subtract ? arithmetic::Operator::Subtract
                                 : op == VKind::Multiply ? arithmetic::Operator::Multiply
                                 : op == VKind::Divide   ? arithmetic::Operator::Divide
                                                         : arithmetic::Operator::Modulo;
  if (a.kind() == K::Integer && b.kind() == K::Integer) {
    std::int64_t out = 0;
    if (arithmetic::integer(o, a.as_integer(), b.as_integer(), out) != arithmetic::Failure::None)
      return to_host("CPU resident mutation leaves a failing integer operation to the host");
    return ScalarValue::integer(out);
  }
  // The compiler writes -x and +x as products by -1 and 1: the host flips
  // a NaN's sign or keeps its bits, which no product gives.
  if (op == VKind::Multiply &&
      ((a.kind() == K::Float && std::isnan(a.as_float())) || (b.kind() == K::Float && std::isnan(b.as_float()))))
    return to_host("CPU resident mutation leaves a product of a NaN to the host");
  if (number(a) && number(b)) {
    const auto as_double = [](const ScalarValue& v) {
      return v.kind() == K::Integer ? static_cast<double>(v.as_integer()) : v.as_float();
    };
    return ScalarValue::float_(types::canonicalize_nan(arithmetic::floating(o, as_double(a), as_double(b))));
  }
  return to_host("CPU resident mutation leaves this arithmetic to the host");
}

// One selected node as its earlier commands left it: the properties and
// labels they wrote, by name index.
struct RowState {
  // After a map replacement, what the overlay does not name is gone.
  bool cleared = false;
  std::vector<std::pair<std::uint16_t, std::optional<types::ScalarValue>>> properties;
  std::vector<std::pair<std::uint16_t, bool>> labels;

  template <typename T, typename V>
  static void put(std::vector<std::pair<std::uint16_t, T>>& list, std::uint16_t key, V value) {
    for (auto& [k, v] : list)
      if (k == key) {
        v = std::move(value);
        return;
      }
    list.emplace_back(key, std::move(value));
  }
};

using Source = node_mutation::ResidentMutationProjectionSource::Kind;
using Stage = node_mutation::ResidentMutationPostStage::Kind;

// A property a continuation reads: the binding and the name.
struct ContinuationRead {
  ResidentEntityBinding binding;
  std::uint16_t name = 0;
  friend bool operator==(const ContinuationRead&, const ContinuationRead&) = default;
};

// The properties a continuation reads, in first-use order.
std::vector<ContinuationRead> continuation_reads(const node_mutation::ResidentMutationContinuation& c) {
  std::vector<ContinuationRead> out;
  const auto add = [&](const node_mutation::ResidentMutationPropertySource& p) {
    const ContinuationRead read{p.binding, p.property_name};
    if (std::find(out.begin(), out.end(), read) == out.end()) out.push_back(read);
  };
  const auto source = [&](const node_mutation::ResidentMutationProjectionSource& s) {
    if (s.kind == Source::IntegerProperty || s.kind == Source::PropertyIsNotNull) add(s.property);
  };
  for (const auto& stage : c.stages) {
    for (const auto& col : stage.columns) source(col);
    if (stage.kind == Stage::FilterIntegerModuloEquals || stage.kind == Stage::SumInteger) add(stage.source);
  }
  for (const auto& o : c.outputs) source(o.source);
  for (const auto& v : c.row_values)
    for (const auto& read : v.reads) add(read);
  return out;
}

// A property value as the programs read it: the host's value read back,
// or none for one they do not carry (bytes, temporal values).
std::optional<ResidentQuantifierValue> program_value(const ScalarValue& v) {
  if (auto plain = resident_merge_key_operand(v)) return plain;  // the scalar kinds, read as a key's operand
  auto decoded = ResultValue::from_property(v);
  if (!decoded) return std::nullopt;
  return quantifier_value_of_item(*decoded);
}

// The bindings whose properties a continuation counts (`size(keys(x))`),
// each once.
std::vector<ResidentEntityBinding> counted_bindings(const node_mutation::ResidentMutationContinuation& c) {
  std::vector<ResidentEntityBinding> out;
  const auto add = [&](const ResidentEntityBinding& b) {
    if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(b);
  };
  for (const auto& stage : c.stages) {
    if (stage.kind == Stage::SumPropertyCount) add(stage.binding);
    for (const auto& col : stage.columns)
      if (col.kind == Source::PropertyCount) add(col.binding);
  }
  for (const auto& o : c.outputs)
    if (o.source.kind == Source::PropertyCount) add(o.source.binding);
  return out;
}

// Per counted binding, row k's count of its entity's properties.
using PropertyCounts = std::vector<std::pair<ResidentEntityBinding, std::vector<std::int64_t>>>;

// The continuation over the selected rows as their writes left them:
// `values[i][k]` is row k's value of the i-th read `continuation_reads`
// lists. Values the host reads in its own way (a property that is neither
// integer nor null, an overflowing sum) leave the statement to it.
Result<void> run_continuation(const node_mutation::ResidentMutationProgram& program, const ResidentReference& image,
                              const CpuMutationRows& columns, const std::vector<ContinuationRead>& names,
                              const std::vector<std::vector<ScalarValue>>& values, const PropertyCounts& counts,
                              const types::CancellationToken& cancel,
                              node_mutation::ResidentMutationProgramResult& out) {
  const auto& c = *program.continuation;
  const std::span<const std::uint32_t> rows =
      columns.nodes.empty() ? std::span<const std::uint32_t>() : columns.nodes[0];
  if (!(image.bookmark == c.expected_bookmark) || image.graph_revision != c.expected_graph_revision ||
      image.layout_version != c.expected_layout_version)
    return error(ErrorCode::GpuAdmissionFailure,
                 "CPU mutation continuation expected a different immutable resident generation");
  const auto receipt = [&](const ResidentExecutionObligation& o, std::uint64_t in, std::uint64_t n) {
    out.receipts.push_back({program.execution, o, in, n, ResidentDeviceCompletion::CpuReference});
  };
  const auto column_of = [&](const node_mutation::ResidentMutationPropertySource& s) -> Result<std::size_t> {
    const auto at = std::find(names.begin(), names.end(), ContinuationRead{s.binding, s.property_name});
    if (at == names.end()) return error(ErrorCode::Internal, "CPU mutation continuation read disappeared");
    return static_cast<std::size_t>(at - names.begin());
  };
  const auto count_of = [&](const ResidentEntityBinding& b) -> Result<const std::vector<std::int64_t>*> {
    for (const auto& [binding, values] : counts)
      if (binding == b) {
        if (values.size() != rows.size()) return error(ErrorCode::Internal, "resident mutation row disappeared");
        return &values;
      }
    return error(ErrorCode::Internal, "CPU mutation continuation count disappeared");
  };
  const auto integer = [&](std::size_t column, std::uint64_t k) -> Result<std::optional<std::int64_t>> {
    const ScalarValue& v = values[column][k];
    if (v.is_null()) return std::optional<std::int64_t>();
    if (v.kind() != types::ValueKind::Integer)
      return to_host("CPU resident mutation continuation leaves a non-integer property to the host");
    return std::optional<std::int64_t>(v.as_integer());
  };

  node_mutation::ResidentMutationPipelineCompletion done;
  done.bookmark = image.bookmark;
  done.graph_revision = image.graph_revision;
  done.layout_version = image.layout_version;
  done.completion = ResidentDeviceCompletion::CpuReference;
  done.read_set.reserve(rows.size());
  for (std::uint32_t row : rows) done.read_set.push_back({types::EntityKind::Node, row});
  // Along a path, every other entity a property, a count or a returned
  // column reads.
  std::vector<ResidentEntityBinding> read_bindings;
  for (const auto& r : names) read_bindings.push_back(r.binding);
  for (const auto& [binding, values] : counts) read_bindings.push_back(binding);
  for (const auto& o : c.outputs)
    if (o.source.kind == Source::Entity) read_bindings.push_back(o.source.binding);
  for (const auto& s : c.stages)
    if (s.kind == Stage::CountBound) read_bindings.push_back(s.binding);
  std::sort(read_bindings.begin(), read_bindings.end(), [](const auto& a, const auto& b) {
    return std::tuple(a.kind, a.node.kind, a.node.index, a.hop) < std::tuple(b.kind, b.node.kind, b.node.index, b.hop);
  });
  read_bindings.erase(std::unique(read_bindings.begin(), read_bindings.end()), read_bindings.end());
  for (const auto& b : read_bindings) {
    const BoundColumn column = QV_TRY(bound_column(columns, b));
    if (column.index == 0 && !column.relationship) continue;
    for (std::uint32_t row : column.rows)
      if (row != kNullRow)
        done.read_set.push_back({column.relationship ? types::EntityKind::Relationship : types::EntityKind::Node, row});
  }
  std::sort(done.read_set.begin(), done.read_set.end());
  done.read_set.erase(std::unique(done.read_set.begin(), done.read_set.end()), done.read_set.end());
  QV_CHECK(stamp_read_dependencies(image, done.read_set));
  receipt(c.read_dependency_obligation, done.read_set.size(), done.read_set.size());

  std::vector<std::uint64_t> list(rows.size());
  for (std::uint64_t k = 0; k < list.size(); ++k) list[k] = k;
  receipt(c.overlay_obligation, list.size(), list.size());
  std::optional<std::int64_t> aggregate;
  // Row value i of row k, computed where the host projects it: over every
  // row its projection sees, so that a row paging drops later still fails
  // as the host's would (any failure leaves the statement to the host).
  std::vector<std::vector<ResidentQuantifierValue>> row_values(c.row_values.size());
  std::vector<bool> row_computed(c.row_values.size(), false);
  const auto compute_row_value = [&](std::uint16_t index) -> Result<void> {
    if (index >= c.row_values.size()) return error(ErrorCode::Internal, "CPU mutation row value disappeared");
    if (row_computed[index]) return {};
    const auto& rv = c.row_values[index];
    std::vector<std::size_t> slots;
    for (const auto& read : rv.reads) slots.push_back(QV_TRY(column_of(read)));
    auto& out_values = row_values[index];
    out_values.assign(rows.size(), ResidentQuantifierValue::null());
    const bool bare = rv.expression.kind == ResidentQuantifierExpression::Kind::Slot && rv.expression.slot == 0 &&
                      rv.reads.size() == 1;
    ResidentQuantifierRow slot_row(rv.slot_count);
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i % kPollRows == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
      const std::uint64_t k = list[i];
      for (std::size_t s = 0; s < slots.size(); ++s) {
        auto v = program_value(values[slots[s]][k]);
        if (!v) return to_host("CPU resident mutation continuation leaves a value it cannot carry to the host");
        slot_row[s] = std::move(*v);
      }
      if (bare) {
        out_values[k] = std::move(*slot_row[0]);
        continue;
      }
      for (std::size_t s = slots.size(); s < slot_row.size(); ++s) slot_row[s].reset();
      auto v = resident_quantifier_evaluate(rv.expression, slot_row, rv.list_capacity, cancel);
      if (!v) {
        if (v.error().code() == ErrorCode::Cancelled) return std::unexpected(v.error());
        return to_host("CPU resident mutation continuation leaves a row value to the host");
      }
      out_values[k] = std::move(*v);
    }
    row_computed[index] = true;
    return {};
  };
  auto road = node_mutation::mutation_stage_road(
      /*cancelled*/ [&] { return cancel.is_cancelled(); },
      /*column_of*/ column_of,
      /*integer*/ integer,
      /*compute_row_value*/ compute_row_value,
      /*row_value_null*/
      [&](std::uint16_t index, std::uint64_t k) {
        return row_values[index][k].kind == ResidentQuantifierValue::Kind::Null;
      },
      /*overflowing_sum*/
      [&] { return to_host("CPU resident mutation continuation leaves an overflowing sum to the host"); },
      /*other*/
      [&](const node_mutation::ResidentMutationPostStage& stage, std::vector<std::uint64_t>& kept,
          std::optional<std::int64_t>& total) -> Result<void> {
        switch (stage.kind) {
          case Stage::SumPropertyCount: {
            const auto& counted = *QV_TRY(count_of(stage.binding));
            std::int64_t sum = 0;
            for (std::size_t i = 0; i < kept.size(); ++i) {
              if (i % kPollRows == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
              if (__builtin_add_overflow(sum, counted[kept[i]], &sum))
                return to_host("CPU resident mutation continuation leaves an overflowing sum to the host");
            }
            total = sum;
            kept.clear();
            return {};
          }
          case Stage::CountBound: {
            const BoundColumn column = QV_TRY(bound_column(columns, stage.binding));
            std::int64_t counted = 0;
            for (std::uint64_t k : kept) {
              if (k >= column.rows.size()) return error(ErrorCode::Internal, "resident mutation row disappeared");
              if (column.rows[k] != kNullRow) ++counted;
            }
            total = counted;
            kept.clear();
            return {};
          }
          default: return error(ErrorCode::Internal, "CPU mutation continuation stage disappeared");
        }
      },
      /*receipt*/ receipt);
  QV_CHECK(node_mutation::run_mutation_stages(c, list, aggregate, road));

  const std::uint64_t count = aggregate ? 1 : list.size();
  // The value program's one value, computed once and checked as its own
  // result before any row carries it.
  std::vector<ResidentQuantifierValue> computed;
  if (c.value_program) {
    auto ran = execute_cpu_quantifier_program(*c.value_program, cancel);
    if (!ran) {
      if (ran.error().code() == ErrorCode::Cancelled) return std::unexpected(ran.error());
      return to_host("CPU resident mutation value program leaves its value to the host");
    }
    const auto checked =
        QV_TRY(validate_quantifier_result(std::move(*ran), *c.value_program, ResidentDeviceCompletion::CpuReference));
    if (checked.result().rows.size() != 1 || checked.result().rows.width() != 1)
      return error(ErrorCode::CorruptStorage, "CPU mutation value program did not yield one value");
    computed.push_back(checked.result().rows[0][0]);
  }
  // The segmented program reads the pinned image, so its values are those
  // before any write; its one row supplies the next computed values.
  if (c.segmented_value_program) {
    const auto& request = *c.segmented_value_program;
    auto ran = execute_cpu_segmented_aggregation(image, request, cancel);
    if (!ran) {
      if (ran.error().code() == ErrorCode::Cancelled) return std::unexpected(ran.error());
      return to_host("CPU resident mutation segmented value program leaves its values to the host");
    }
    auto checked = QV_TRY(
        ResidentSegmentedAggregationResult::validate_for_publication(std::move(*ran), request, BackendKind::Cpu));
    for (auto& v : QV_TRY(resident_segmented_one_row_values(checked.output))) computed.push_back(std::move(v));
  }
  std::vector<std::size_t> row_uses(c.row_values.size(), 0);
  for (const auto& o : c.outputs)
    if (o.source.kind == Source::RowValue && o.source.computed < row_uses.size()) ++row_uses[o.source.computed];
  for (const auto& o : c.outputs) {
    node_mutation::ResidentMutationRelationColumn col;
    switch (o.source.kind) {
      case Source::Entity: {
        const BoundColumn from = QV_TRY(bound_column(columns, o.source.binding));
        col.kind = node_mutation::ResidentMutationRelationColumn::Kind::Entity;
        col.binding = o.source.binding;
        col.slots.reserve(list.size());
        for (std::uint64_t k : list) col.slots.push_back(from.rows[k]);
        break;
      }
      case Source::IntegerProperty:
      case Source::PropertyIsNotNull:
        QV_CHECK(node_mutation::fill_property_output(
            col, o.source, list, road,
            [&](std::size_t column, std::uint64_t k) { return values[column][k].is_null(); }));
        break;
      case Source::AggregateInteger:
        if (!aggregate) return error(ErrorCode::Internal, "CPU mutation continuation aggregate disappeared");
        col.kind = node_mutation::ResidentMutationRelationColumn::Kind::Integer;
        col.source = o.source;
        col.values.push_back(*aggregate);
        col.validity.push_back(1);
        break;
      case Source::ComputedValue:
        if (o.source.computed >= computed.size())
          return error(ErrorCode::Internal, "CPU mutation computed value program disappeared");
        col.kind = node_mutation::ResidentMutationRelationColumn::Kind::Computed;
        col.computed = o.source.computed;
        col.computed_values.assign(count, computed[o.source.computed]);
        break;
      case Source::RowValue:
        QV_CHECK(compute_row_value(o.source.computed));
        node_mutation::fill_row_value_output(col, o.source.computed, list, row_values[o.source.computed],
                                             --row_uses[o.source.computed] == 0);
        break;
      case Source::PropertyCount: {
        const auto& counted = *QV_TRY(count_of(o.source.binding));
        col.kind = node_mutation::ResidentMutationRelationColumn::Kind::Integer;
        col.source = o.source;
        col.values.reserve(list.size());
        for (std::uint64_t k : list) col.values.push_back(counted[k]);
        col.validity.assign(list.size(), 1);
        break;
      }
    }
    done.columns.push_back(std::move(col));
  }
  done.row_count = count;
  receipt(c.final_relation_obligation, count, count);
  out.completion = std::move(done);
  return {};
}

// One run of a node mutation program over the selected rows, step by step:
// the columns its commands write and read, the state each written entity
// keeps, the commands clause by clause over every row, the intents in row
// order, what a continuation reads once the writes ran, and the receipts.
class CpuMutationRun {
 public:
  CpuMutationRun(const node_mutation::ResidentMutationProgram& program, const ResidentReference& image,
                 const CpuMutationRows& columns, std::uint64_t selection_input,
                 std::span<const std::pair<std::uint64_t, std::uint64_t>> filter_cardinalities,
                 const types::CancellationToken& cancel)
      : program(program),
        image(image),
        columns(columns),
        selection_input(selection_input),
        filter_cardinalities(filter_cardinalities),
        cancel(cancel) {}

  types::Result<node_mutation::ResidentMutationProgramResult> run();

 private:
  Result<void> check_columns();
  Result<void> bind_columns();
  void track_states();
  Result<void> run_clauses();
  Result<void> run_command(std::size_t c, std::uint64_t k);
  Result<void> evaluate_values(const node_mutation::ResidentMutationCommand& command, std::uint64_t k);
  Result<void> apply(const node_mutation::ResidentMutationOperation& op, std::uint32_t e, bool relationship,
                     std::uint32_t row, node_mutation::ResidentMutationIntent& intent);
  Result<void> merge_clauses();
  Result<void> read_path_values();
  Result<void> count_path_properties();
  void write_receipts();

  ResidentExecutionReceipt receipt_of(const ResidentExecutionObligation& o, std::uint64_t in,
                                      std::uint64_t count) const {
    return ResidentExecutionReceipt{program.execution, o, in, count, ResidentDeviceCompletion::CpuReference};
  }
  // The state of a written entity, made on its first write.
  Result<std::uint32_t> entity(bool relationship, std::uint32_t dense) {
    if (!path) return 0u;
    auto& slots = relationship ? edge_state : node_state;
    if (dense >= slots.size())
      return error(ErrorCode::CorruptStorage, "CPU resident mutation row is outside the image");
    if (!slots[dense]) {
      if (states.size() >= UINT32_MAX) return to_host("CPU resident mutation writes too many entities");
      states.emplace_back();
      slots[dense] = static_cast<std::uint32_t>(states.size());
    }
    return slots[dense] - 1;
  }
  // The state of an entity a row reads; none where no row wrote it yet.
  Result<const RowState*> state_of(bool relationship, std::uint32_t dense) const {
    if (!path) return &states[0];
    const auto& slots = relationship ? edge_state : node_state;
    if (dense >= slots.size())
      return error(ErrorCode::CorruptStorage, "CPU resident mutation row is outside the image");
    return slots[dense] ? &states[slots[dense] - 1] : &untouched;
  }
  // The property as the earlier commands left it; absent is null.
  types::Result<types::ScalarValue> value_in(const RowState& state, bool relationship, std::uint32_t dense,
                                             std::uint16_t name) const {
    for (const auto& [key, value] : state.properties)
      if (key == name) return value ? *value : ScalarValue::null();
    const auto& token = program.property_tokens[name];
    if (!token || state.cleared) return ScalarValue::null();
    return image.mutation_property_value(relationship ? kRelationshipSide : 0, dense, *token);
  }
  types::Result<types::ScalarValue> current(std::uint32_t e, bool relationship, std::uint32_t dense,
                                            std::uint16_t name) const {
    return value_in(states[e], relationship, dense, name);
  }
  bool has_label(std::uint32_t e, std::uint32_t dense, std::uint16_t name) const {
    for (const auto& [key, present] : states[e].labels)
      if (key == name) return present;
    const auto& token = program.label_tokens[name];
    return token && image.node_is_visible(dense, std::span(&*token, 1), 0xFF);
  }
  types::Result<std::int64_t> property_count(const RowState& state, bool relationship, std::uint32_t dense) const;

  const node_mutation::ResidentMutationProgram& program;
  const ResidentReference& image;
  const CpuMutationRows& columns;
  const std::uint64_t selection_input;
  const std::span<const std::pair<std::uint64_t, std::uint64_t>> filter_cardinalities;
  const types::CancellationToken& cancel;
  node_mutation::ResidentMutationProgramResult out;

  std::span<const std::uint32_t> rows;
  std::uint64_t n = 0;
  // Without hops every row binds its own node: its state lives for the row.
  // Along a path one entity may be bound on several rows, and its state
  // lives for the run.
  bool path = false;
  std::vector<BoundColumn> targets;
  std::vector<BoundColumn> sources;
  std::vector<std::uint64_t> attempts;
  std::vector<std::uint64_t> effects;
  std::vector<types::ScalarValue> registers;
  // What a continuation reads of each row once its commands ran.
  std::vector<ContinuationRead> reads;
  std::vector<BoundColumn> read_columns;
  std::vector<std::vector<ScalarValue>> read_values;
  // What a continuation counts of each row once the writes ran: per counted
  // binding, its entity's properties.
  PropertyCounts counts;
  std::vector<BoundColumn> count_columns;
  // Path runs: per node and relationship row its state's index + 1
  // (track_states).
  std::vector<RowState> states;
  std::vector<std::uint32_t> node_state, edge_state;
  const RowState untouched;
  // The commands' ranges clause by clause, and where each clause's intents
  // start.
  std::vector<std::pair<std::size_t, std::size_t>> clauses;
  std::vector<std::size_t> clause_starts;
};

Result<void> CpuMutationRun::check_columns() {
  QV_CHECK(program.validate(program.filter_obligations.size()));
  if (filter_cardinalities.size() != program.filter_obligations.size())
    return error(ErrorCode::Internal, "CPU mutation filter cardinalities do not match compiled obligations");
  out.execution = program.execution;
  rows = columns.nodes.empty() ? std::span<const std::uint32_t>() : columns.nodes[0];
  n = rows.size();
  for (const auto& c : columns.nodes)
    if (c.size() != n) return error(ErrorCode::QueryType, "resident mutation row disappeared");
  for (const auto& c : columns.relationships)
    if (c.size() != n) return error(ErrorCode::QueryType, "resident mutation row disappeared");
  path = columns.nodes.size() > 1 || !columns.relationships.empty();
  if (path && columns.nodes.size() + columns.relationships.size() > 64)
    return to_host("CPU resident mutation tracks at most 64 bindings a row");
  return {};
}

// The columns each command writes and each value reads, and what a
// continuation reads and counts.
Result<void> CpuMutationRun::bind_columns() {
  targets.reserve(program.commands.size());
  for (const auto& command : program.commands)
    targets.push_back(QV_TRY(bound_column(columns, command.operation.target)));
  sources.resize(program.values.size());
  for (std::size_t j = 0; j < program.values.size(); ++j)
    if (program.values[j].kind == VKind::Property)
      sources[j] = QV_TRY(bound_column(columns, program.values[j].binding));

  attempts.assign(program.commands.size(), 0);
  effects.assign(program.commands.size(), 0);
  registers.resize(program.values.size());
  if (program.continuation) reads = continuation_reads(*program.continuation);
  for (const auto& r : reads) read_columns.push_back(QV_TRY(bound_column(columns, r.binding)));
  read_values.resize(reads.size());
  for (auto& column : read_values) column.reserve(n);
  if (program.continuation)
    for (const auto& b : counted_bindings(*program.continuation)) {
      count_columns.push_back(QV_TRY(bound_column(columns, b)));
      counts.emplace_back(b, std::vector<std::int64_t>());
      counts.back().second.reserve(n);
    }
  return {};
}

// Path runs: one entity may be bound on several rows, and the host's SET
// writes row after row in the pipeline's order, each row reading what the
// rows before it left. So every written entity's state lives for the run.
void CpuMutationRun::track_states() {
  if (path) {
    node_state.assign(image.node_count, 0);
    edge_state.assign(image.edge_count, 0);
    // One state per entity a row writes, grown once: at most one per
    // written binding a row, and never more than the image holds.
    std::uint64_t tracked = 0, nodes_tracked = 0;
    std::vector<std::size_t> seen;
    for (const auto& t : targets) {
      if (std::find(seen.begin(), seen.end(), t.index) != seen.end()) continue;
      seen.push_back(t.index);
      ++tracked;
      if (!t.relationship) ++nodes_tracked;
    }
    states.reserve(std::min<std::uint64_t>(n * nodes_tracked, image.node_count) +
                   std::min<std::uint64_t>(n * (tracked - nodes_tracked), image.edge_count));
  } else {
    states.resize(1);
  }
}

// How many properties an entity holds as `state` left it (null ones are
// none): after a replacement what the state holds, else what the image
// holds with each name the state wrote counted as written.
types::Result<std::int64_t> CpuMutationRun::property_count(const RowState& state, bool relationship,
                                                           std::uint32_t dense) const {
  std::int64_t held = 0;
  if (!state.cleared)
    held = relationship ? QV_TRY(cpu_relationship_property_count(image, dense))
                        : QV_TRY(cpu_node_property_count(image, dense));
  for (const auto& [name, value] : state.properties) {
    const auto& token = program.property_tokens[name];
    const bool had =
        !state.cleared && token &&
        !QV_TRY(image.mutation_property_value(relationship ? kRelationshipSide : 0, dense, *token)).is_null();
    held += (value ? 1 : 0) - (had ? 1 : 0);
  }
  return held;
}

// The commands clause by clause, each clause over every row, as the host
// runs them. Without hops a row's node is no other row's, so a row runs all
// its commands at once.
Result<void> CpuMutationRun::run_clauses() {
  for (std::size_t c = 0; c < program.commands.size(); ++c) {
    if (clauses.empty() || (path && program.commands[c].clause != program.commands[c - 1].clause))
      clauses.emplace_back(c, c);
    clauses.back().second = c + 1;
  }
  // Every row makes one intent a command (none for an unbound entity),
  // within the program's budget: the list is sized once.
  if (n > 0 && program.commands.size() <= program.max_intents / n) out.intents.reserve(n * program.commands.size());
  // Each clause's intents are in row order.
  for (const auto& [first, last] : clauses) {
    clause_starts.push_back(out.intents.size());
    for (std::uint64_t k = 0; k < n; ++k) {
      if (k % kPollRows == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
      // A fresh state a row, its lists' room kept.
      if (!path) {
        states[0].cleared = false;
        states[0].properties.clear();
        states[0].labels.clear();
      }
      for (std::size_t c = first; c < last; ++c) QV_CHECK(run_command(c, k));
      // A row's own node is final once its commands ran.
      if (!path)
        for (std::size_t i = 0; i < reads.size(); ++i)
          read_values[i].push_back(QV_TRY(current(0, false, rows[k], reads[i].name)));
      if (!path)
        for (auto& [binding, values] : counts) values.push_back(QV_TRY(property_count(states[0], false, rows[k])));
    }
  }
  return {};
}

// Command c on row k: its values, then its intent.
Result<void> CpuMutationRun::run_command(std::size_t c, std::uint64_t k) {
  const auto& command = program.commands[c];
  const BoundColumn& where = targets[c];
  const std::uint32_t row = where.rows[k];
  const auto id = QV_TRY(image.mutation_target_id(where.relationship ? kRelationshipSide : 0, row));
  // An unbound entity is no attempt.
  if (!id) return {};
  const std::uint32_t e = QV_TRY(entity(where.relationship, row));
  QV_CHECK(evaluate_values(command, k));
  node_mutation::ResidentMutationIntent intent;
  intent.row = static_cast<std::uint32_t>(k);
  intent.command = static_cast<std::uint16_t>(c);
  intent.relationship = where.relationship;
  intent.target = id->second;
  intent.action.kind = command.operation.kind;
  QV_CHECK(apply(command.operation, e, where.relationship, row, intent));
  if (out.intents.size() >= program.max_intents)
    return error(ErrorCode::ResultBudgetExceeded, "resident mutation intent budget exceeded");
  ++attempts[c];
  if (intent.effect) ++effects[c];
  out.intents.push_back(std::move(intent));
  return {};
}

// The command's value registers on row k.
Result<void> CpuMutationRun::evaluate_values(const node_mutation::ResidentMutationCommand& command, std::uint64_t k) {
  for (std::size_t j = command.value_start; j < std::size_t{command.value_start} + command.value_count; ++j) {
    const auto& v = program.values[j];
    switch (v.kind) {
      case VKind::Constant: registers[j] = v.constant; break;
      case VKind::Property: {
        const BoundColumn& from = sources[j];
        const std::uint32_t source = from.rows[k];
        if (source == kNullRow) {
          registers[j] = ScalarValue::null();
          break;
        }
        const RowState& read = *QV_TRY(state_of(from.relationship, source));
        registers[j] = QV_TRY(value_in(read, from.relationship, source, v.property_name));
        break;
      }
      case VKind::Add:
      case VKind::Subtract:
      case VKind::Multiply:
      case VKind::Divide:
      case VKind::Modulo: registers[j] = QV_TRY(arithmetic_value(v.kind, registers[v.left], registers[v.right])); break;
      case VKind::Coalesce: registers[j] = registers[v.left].is_null() ? registers[v.right] : registers[v.left]; break;
    }
  }
  return {};
}

// The operation on entity state `e` (the entity at `row`): its action and
// whether it changes anything, as the host's SET or REMOVE would.
Result<void> CpuMutationRun::apply(const node_mutation::ResidentMutationOperation& op, std::uint32_t e,
                                   bool relationship, std::uint32_t row,
                                   node_mutation::ResidentMutationIntent& intent) {
  RowState& state = states[e];
  switch (op.kind) {
    case Op::SetProperty: {
      intent.action.property_name = op.property_name;
      intent.action.property = program.property_tokens[op.property_name];
      const ScalarValue& value = registers[op.value];
      const ScalarValue now = QV_TRY(current(e, relationship, row, op.property_name));
      // A null over an absent value, or the value already there, writes
      // nothing, as on the host.
      intent.effect = now.is_null() ? !value.is_null() : !node_mutation::unchanged_property_value(now, value);
      intent.action.value = value;
      if (intent.effect)
        RowState::put(state.properties, op.property_name,
                      value.is_null() ? std::nullopt : std::optional<ScalarValue>(value));
      break;
    }
    case Op::MergeProperties:
    case Op::ReplaceProperties: {
      // Every entry is written and counted, as the host's map SET does.
      if (op.kind == Op::ReplaceProperties) {
        state.cleared = true;
        state.properties.clear();
      }
      for (const auto& entry : op.entries) {
        intent.action.entries.push_back({entry.property_name, registers[entry.value]});
        const ScalarValue& value = registers[entry.value];
        RowState::put(state.properties, entry.property_name,
                      value.is_null() ? std::nullopt : std::optional<ScalarValue>(value));
      }
      // An empty merge changes nothing; a replacement clears what is there.
      intent.effect = op.kind == Op::ReplaceProperties || !op.entries.empty();
      break;
    }
    case Op::RemoveProperty: {
      intent.action.property_name = op.property_name;
      intent.action.property = program.property_tokens[op.property_name];
      intent.effect = intent.action.property && !QV_TRY(current(e, relationship, row, op.property_name)).is_null();
      if (intent.effect) RowState::put(state.properties, op.property_name, std::optional<ScalarValue>());
      break;
    }
    case Op::AddLabels:
    case Op::RemoveLabels: {
      const bool add = op.kind == Op::AddLabels;
      for (std::uint16_t l : op.labels) {
        if (has_label(e, row, l) == add) continue;
        // A label the catalog does not know is on no node.
        if (!add && !program.label_tokens[l]) continue;
        if (std::find(intent.action.labels.begin(), intent.action.labels.end(), l) != intent.action.labels.end())
          continue;
        intent.action.labels.push_back(l);
        RowState::put(states[e].labels, l, add);
      }
      intent.effect = !intent.action.labels.empty();
      break;
    }
  }
  return {};
}

// Claims are answered row by row, a row's in command order: the clauses'
// row-ordered runs merged, each intent moved once.
Result<void> CpuMutationRun::merge_clauses() {
  clause_starts.push_back(out.intents.size());
  std::vector<std::size_t> at(clause_starts.begin(), clause_starts.end() - 1);
  std::vector<node_mutation::ResidentMutationIntent> merged;
  merged.reserve(out.intents.size());
  for (std::uint64_t k = 0; k < n; ++k) {
    if (k % kPollRows == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    for (std::size_t g = 0; g < at.size(); ++g)
      while (at[g] < clause_starts[g + 1] && out.intents[at[g]].row == k)
        merged.push_back(std::move(out.intents[at[g]++]));
  }
  if (merged.size() != out.intents.size())
    return error(ErrorCode::Internal, "CPU mutation intents disappeared in their clause order");
  out.intents = std::move(merged);
  return {};
}

// Along a path an entity may be written on a later row: the continuation
// reads what every row left, as the host's RETURN does.
Result<void> CpuMutationRun::read_path_values() {
  for (std::size_t i = 0; i < reads.size(); ++i) {
    const BoundColumn& from = read_columns[i];
    for (std::uint64_t k = 0; k < n; ++k) {
      if (k % kPollRows == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
      const std::uint32_t row = from.rows[k];
      if (row == kNullRow) {
        read_values[i].push_back(ScalarValue::null());
        continue;
      }
      const auto& slots = from.relationship ? edge_state : node_state;
      if (row >= slots.size())
        return error(ErrorCode::CorruptStorage, "CPU resident mutation row is outside the image");
      const auto& token = program.property_tokens[reads[i].name];
      if (slots[row]) {
        read_values[i].push_back(QV_TRY(current(slots[row] - 1, from.relationship, row, reads[i].name)));
      } else {
        read_values[i].push_back(
            token ? QV_TRY(image.mutation_property_value(from.relationship ? kRelationshipSide : 0, row, *token))
                  : ScalarValue::null());
      }
    }
  }
  return {};
}

// Along a path the counts too read what every row left.
Result<void> CpuMutationRun::count_path_properties() {
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const BoundColumn& from = count_columns[i];
    auto& values = counts[i].second;
    for (std::uint64_t k = 0; k < n; ++k) {
      if (k % kPollRows == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
      const std::uint32_t row = from.rows[k];
      if (row == kNullRow) return error(ErrorCode::Internal, "CPU mutation continuation counts an unbound entity");
      const auto& slots = from.relationship ? edge_state : node_state;
      if (row >= slots.size())
        return error(ErrorCode::CorruptStorage, "CPU resident mutation row is outside the image");
      values.push_back(QV_TRY(property_count(slots[row] ? states[slots[row] - 1] : untouched, from.relationship, row)));
    }
  }
  return {};
}

void CpuMutationRun::write_receipts() {
  out.receipts.push_back(receipt_of(program.selection_obligation, selection_input, n));
  for (std::size_t k = 0; k < program.filter_obligations.size(); ++k)
    out.receipts.push_back(
        receipt_of(program.filter_obligations[k], filter_cardinalities[k].first, filter_cardinalities[k].second));
  // Each of a command's expressions is evaluated once per attempt.
  std::size_t expression = 0;
  for (std::size_t c = 0; c < program.commands.size(); ++c) {
    const auto& command = program.commands[c];
    for (std::size_t j = command.value_start; j < std::size_t{command.value_start} + command.value_count; ++j)
      if (program.values[j].semantic())
        out.receipts.push_back(receipt_of(program.expression_obligations[expression++], attempts[c], attempts[c]));
  }
  for (std::size_t c = 0; c < program.commands.size(); ++c) {
    out.receipts.push_back(receipt_of(program.commands[c].rhs_obligation, n, attempts[c]));
    out.receipts.push_back(receipt_of(program.commands[c].effect_obligation, attempts[c], effects[c]));
  }
}

types::Result<node_mutation::ResidentMutationProgramResult> CpuMutationRun::run() {
  QV_CHECK(check_columns());
  QV_CHECK(bind_columns());
  track_states();
  QV_CHECK(run_clauses());
  if (clauses.size() > 1) QV_CHECK(merge_clauses());
  if (path) QV_CHECK(read_path_values());
  if (path) QV_CHECK(count_path_properties());
  write_receipts();
  if (program.continuation)
    QV_CHECK(run_continuation(program, image, columns, reads, read_values, counts, cancel, out));
  if (cancel.is_cancelled()) return types::fail(backend_cancelled());
  return std::move(out);
}

}  // namespace

types::Result<node_mutation::ResidentMutationProgramResult> execute_cpu_mutation_program(
    const node_mutation::ResidentMutationProgram& program, const ResidentReference& image,
    std::span<const std::uint32_t> rows, const types::CancellationToken& cancel) {
  // Without the pipeline's counts every stage passed every row.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> passed(program.filter_obligations.size(),
                                                                    {rows.size(), rows.size()});
  return execute_cpu_mutation_program(program, image, rows, rows.size(), passed, cancel);
}

types::Result<node_mutation::ResidentMutationProgramResult> execute_cpu_mutation_program(
    const node_mutation::ResidentMutationProgram& program, const ResidentReference& image,
    std::span<const std::uint32_t> rows, std::uint64_t selection_input,
    std::span<const std::pair<std::uint64_t, std::uint64_t>> filter_cardinalities,
    const types::CancellationToken& cancel) {
  CpuMutationRows columns;
  columns.nodes.push_back(rows);
  return execute_cpu_mutation_program(program, image, columns, selection_input, filter_cardinalities, cancel);
}

types::Result<node_mutation::ResidentMutationProgramResult> execute_cpu_mutation_program(
    const node_mutation::ResidentMutationProgram& program, const ResidentReference& image,
    const CpuMutationRows& columns, std::uint64_t selection_input,
    std::span<const std::pair<std::uint64_t, std::uint64_t>> filter_cardinalities,
    const types::CancellationToken& cancel) {
  return CpuMutationRun(program, image, columns, selection_input, filter_cardinalities, cancel).run();
}

}  // namespace qv::execution
