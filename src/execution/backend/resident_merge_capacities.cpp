#include "execution/backend/resident_merge_capacities.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <vector>

#include "execution/backend/resident_merge.h"
#include "execution/backend/resident_merge_limits.h"
#include "types/document.h"

namespace qv::execution {
namespace {

using types::ErrorCode;
using types::Result;
using types::ScalarValue;
using types::ValueKind;
using CommandKind = ResidentRowBoundRelationshipCommand::Kind;
using Branch = ResidentRowBoundMergeBranch;

std::unexpected<types::Error> budget(const char* message) {
  return types::fail(ErrorCode::ResultBudgetExceeded, message);
}
std::unexpected<types::Error> admission(const char* message) {
  return types::fail(ErrorCode::GpuAdmissionFailure, message);
}

bool add_to(std::uint64_t& sum, std::uint64_t v) { return !__builtin_add_overflow(sum, v, &sum); }
bool mul_of(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

Result<std::uint64_t> times(std::uint64_t a, std::uint64_t b, const char* overflow) {
  std::uint64_t out = 0;
  if (!mul_of(a, b, out)) return budget(overflow);
  return out;
}
Result<void> add(std::uint64_t& sum, std::uint64_t v, const char* overflow) {
  if (!add_to(sum, v)) return budget(overflow);
  return {};
}

// What a clause is to the bounds: its semantic, and the overflow texts of
// the counters it adds to.
enum class Semantic : std::uint8_t {
  CreateRelationship,
  MatchRelationship,
  MergeRelationship,
  CreateNode,
  MergeNode,
  Match
};

Semantic semantic_of(const ResidentRowBoundRelationshipCommand& k) {
  switch (k.kind) {
    case CommandKind::CreateRelationship: return Semantic::CreateRelationship;
    case CommandKind::MergeRelationship:
      return k.matches_only ? Semantic::MatchRelationship : Semantic::MergeRelationship;
    case CommandKind::CreateNode: return Semantic::CreateNode;
    case CommandKind::NodeMatch: return Semantic::Match;
    case CommandKind::PathNode: return k.matches_only ? Semantic::Match : Semantic::MergeNode;
    case CommandKind::MergeNode: break;
  }
  return Semantic::MergeNode;
}

// Whether a node MERGE may create on every row it meets: a key the row
// gives (an input, a bound entity's property, a computed value), or a node
// of a path, which is created with its path whenever no path matches.
bool creates_per_row(const std::vector<ResidentRowBoundRelationshipCommand>& commands, std::size_t c) {
  const auto& k = commands[c];
  if (k.kind == CommandKind::PathNode || k.continues) return true;
  if (c + 1 < commands.size() && commands[c + 1].continues) return true;
  for (std::size_t i = 0; i < k.keys.size(); ++i) {
    if (k.keys[i].value.kind == ResidentRowCreateValueInput::Kind::Input) return true;
    if (i < k.key_entities.size() && k.key_entities[i]) return true;
    if (i < k.key_programs.size() && k.key_programs[i]) return true;
  }
  return false;
}

// A list's or map's canonical document, checked without building it: a
// document of the other root kind, or one that does not decode, is damaged.
Result<std::uint64_t> document_bytes(std::span<const std::uint8_t> bytes, types::RootKind root) {
  const bool list = root == types::RootKind::List;
  const std::uint8_t tag = list ? types::document::kListTag : types::document::kMapTag;
  if (bytes.size() >= 2 && bytes[0] == types::document::kFormatVersion && bytes[1] != tag)
    return types::fail(ErrorCode::CorruptStorage,
                       list ? "list document has a non-list root" : "map document has a non-map root");
  QV_CHECK(types::document::validate_canonical(bytes, root));
  return static_cast<std::uint64_t>(bytes.size());
}

}  // namespace

Result<std::uint64_t> resident_row_bound_scalar_payload_bytes(const ScalarValue& v) {
  switch (v.kind()) {
    case ValueKind::String: return static_cast<std::uint64_t>(v.as_string().size());
    case ValueKind::Bytes: return static_cast<std::uint64_t>(v.as_bytes().size());
    case ValueKind::ZonedDateTime: return static_cast<std::uint64_t>(v.as_zoned_date_time().timezone.size());
    case ValueKind::List: return document_bytes(v.as_list().bytes().span(), types::RootKind::List);
    case ValueKind::Map: return document_bytes(v.as_map().bytes().span(), types::RootKind::Map);
    default: return std::uint64_t{0};
  }
}

Result<ResidentRowBoundRelationshipCapacities> ResidentRowBoundRelationshipCapacities::derive(
    const ResidentMergeRequest& q) {
  ResidentRowBoundRelationshipCapacities out;
  out.node_domain = q.capacities.node_domain;
  out.relationship_domain = q.capacities.relationship_domain;
  if (q.candidate_limits.empty()) return out;
  const auto& commands = q.commands;
  if (q.candidate_limits.size() != commands.size()) return admission(kMergeStreamsUnaligned);

  // The input rows, and per input key the payload its values sum to over
  // every row.
  if (!q.inputs.well_formed(q.input_keys.size()) ||
      std::any_of(q.input_keys.begin(), q.input_keys.end(), [](const std::string& k) { return k.empty(); }))
    return admission("resident bound-relationship input map keys must be non-empty, sorted, and unique");
  std::vector<std::uint64_t> input_payload(q.input_keys.size(), 0);
  for (std::size_t i = 0; i < q.inputs.keys.size(); ++i)
    QV_CHECK(add(input_payload[q.inputs.keys[i]], QV_TRY(resident_row_bound_scalar_payload_bytes(q.inputs.values[i])),
                 "resident bound-relationship input payload overflows u64"));
  const std::uint64_t n0 = std::max<std::uint64_t>(q.inputs.size(), 1);

  // The rows entering and leaving each clause. A clause binds each of
  // several matches on a row of its own only while every clause before it
  // (before its path, for a path's) only matches; then it multiplies the
  // rows by its candidate limit (a path's clauses by each of theirs), and
  // later clauses meet the rows as they come. A row bound past u64 (a long
  // path of clauses that each may match several) is no bound: the request
  // then carries its domains alone and its result is held to none.
  std::vector<std::uint64_t> in(commands.size()), rows_out(commands.size());
  std::uint64_t total = n0;
  out.max_rows = n0;
  bool only_matches = true;  // before the current path
  for (std::size_t c = 0; c < commands.size(); ++c) {
    const auto& k = commands[c];
    if (!k.continues && c > 0) {
      const std::size_t first = c - 1;
      std::size_t start = first;
      while (start > 0 && commands[start].continues) --start;
      for (std::size_t d = start; d <= first; ++d)
        only_matches = only_matches && (commands[d].kind == CommandKind::NodeMatch || commands[d].matches_only);
    }
    in[c] = total;
    const bool splits = only_matches && k.kind != CommandKind::CreateNode && k.kind != CommandKind::CreateRelationship;
    if (splits && __builtin_mul_overflow(total, q.candidate_limits[c], &total)) {
      ResidentRowBoundRelationshipCapacities unbounded;
      unbounded.node_domain = out.node_domain;
      unbounded.relationship_domain = out.relationship_domain;
      return unbounded;
    }
    rows_out[c] = total;
    out.max_rows = std::max(out.max_rows, total);
  }

  // What a value written on x rows adds to the payload.
  const auto value_payload = [&](const ResidentRowCreateValueInput& v, std::uint64_t x) -> Result<std::uint64_t> {
    if (v.kind == ResidentRowCreateValueInput::Kind::Literal)
      return times(QV_TRY(resident_row_bound_scalar_payload_bytes(v.literal)), x,
                   "resident bound-relationship constant payload overflows u64");
    if (v.input >= input_payload.size())
      return admission("resident bound-relationship input-key slot is out of bounds");
    return times(input_payload[v.input], x / n0, "resident bound-relationship expanded input payload overflows u64");
  };

  // The property entries every clause writes, summed to find overflows;
  // the bound keeps the most one clause writes on the rows it yields.
  std::uint64_t written = 0, entries = 0;
  for (std::size_t c = 0; c < commands.size(); ++c) {
    const auto& k = commands[c];
    const std::uint64_t rows = in[c], x = rows_out[c];
    const std::uint64_t props = k.keys.size();
    switch (semantic_of(k)) {
      case Semantic::CreateRelationship:
        QV_CHECK(add(out.intents, rows, "resident bound relationship CREATE intent cardinality overflows u64"));
        QV_CHECK(add(
            written,
            QV_TRY(times(rows, props, "resident bound relationship CREATE property-entry cardinality overflows u64")),
            "resident bound relationship CREATE property-entry cardinality overflows u64"));
        QV_CHECK(add(out.local_relationships, rows, "resident bound relationship CREATE local domain overflows u64"));
        break;
      case Semantic::MatchRelationship:
        QV_CHECK(add(out.relationship_lineage, x, "resident bound-relationship lineage overflows u64"));
        break;
      case Semantic::MergeRelationship:
        QV_CHECK(add(out.intents, rows, "resident bound-relationship intent cardinality overflows u64"));
        QV_CHECK(add(written,
                     QV_TRY(times(rows, props, "resident bound-relationship property-entry cardinality overflows u64")),
                     "resident bound-relationship property-entry cardinality overflows u64"));
        QV_CHECK(add(out.relationship_lineage, x, "resident bound-relationship lineage overflows u64"));
        QV_CHECK(add(out.local_relationships, rows,
                     "resident bound-relationship statement-local relationship count overflows u64"));
        break;
      case Semantic::CreateNode:
        QV_CHECK(add(out.intents, rows, "resident bound-relationship node CREATE intent cardinality overflows u64"));
        QV_CHECK(
            add(written,
                QV_TRY(times(rows, props, "resident bound-relationship node property-entry cardinality overflows u64")),
                "resident bound-relationship node property-entry cardinality overflows u64"));
        break;
      case Semantic::MergeNode: {
        // A MERGE of one key whatever the row creates once at most.
        const std::uint64_t m = creates_per_row(commands, c) ? rows : std::min<std::uint64_t>(rows, 1);
        QV_CHECK(add(out.intents, m, "resident bound node MERGE intent cardinality overflows u64"));
        QV_CHECK(add(written,
                     QV_TRY(times(m, props, "resident bound node MERGE property-entry cardinality overflows u64")),
                     "resident bound node MERGE property-entry cardinality overflows u64"));
        QV_CHECK(add(out.node_lineage, x, "resident bound node MERGE lineage overflows u64"));
        break;
      }
      case Semantic::Match:
        QV_CHECK(add(out.node_lineage, x, "resident bound-relationship node lineage overflows u64"));
        break;
    }
    out.max_rows = std::max(out.max_rows, x);
    entries = std::max(entries,
                       QV_TRY(times(x, props, "resident bound-relationship evaluated property count overflows u64")));
    // A key read from a bound entity or computed on the row has no bound
    // of its own here: the image supplies it.
    for (std::size_t i = 0; i < k.keys.size(); ++i) {
      if ((i < k.key_entities.size() && k.key_entities[i]) || (i < k.key_programs.size() && k.key_programs[i]))
        continue;
      QV_CHECK(add(out.payload_bytes, QV_TRY(value_payload(k.keys[i].value, x)),
                   "resident bound-relationship payload bytes overflow u64"));
    }
  }
  out.property_entries = entries;

  const auto rows_of = [&](std::uint16_t trigger, Branch branch, const char* lost) -> Result<std::uint64_t> {
    if (trigger >= commands.size()) return admission(lost);
    return branch == Branch::OnCreate ? in[trigger] : rows_out[trigger];
  };
  for (const auto& s : q.property_sets) {
    const std::uint64_t rows =
        QV_TRY(rows_of(s.trigger, s.branch, "resident conditional MERGE SET trigger lost its capacity row"));
    QV_CHECK(add(out.property_entries, rows, "resident conditional MERGE SET property entries overflow u64"));
    if (s.entity || s.program || s.map_entity) continue;
    QV_CHECK(add(out.payload_bytes, QV_TRY(value_payload(s.source, rows)),
                 "resident conditional MERGE SET payload overflows u64"));
  }
  for (const auto& s : q.label_sets) {
    const std::uint64_t rows =
        QV_TRY(rows_of(s.trigger, s.branch, "resident conditional MERGE label SET trigger lost its capacity row"));
    QV_CHECK(add(out.label_entries,
                 QV_TRY(times(rows, s.labels.size(), "resident conditional MERGE label entries overflow u64")),
                 "resident conditional MERGE label entries overflow u64"));
  }

  const bool row_outputs = !q.outputs.empty() && !q.outputs.front().count;
  out.output_values =
      row_outputs ? QV_TRY(times(q.outputs.size(), total, "resident bound-relationship output values overflow u64"))
                  : q.outputs.size();
  out.dependencies = out.node_domain;
  QV_CHECK(add(out.dependencies, out.relationship_domain,
               "resident bound-relationship dependency cardinality overflows u64"));
  out.value_slot_entries = 0;

  // The scratch a run may take, term by term.
  const std::uint64_t stages = commands.size();
  const std::uint64_t obligations = q.obligations().size();
  // Every term checked before any is summed.
  std::array<std::uint64_t, 17> terms{};
  std::size_t n = 0;
  const auto term = [&](std::uint64_t a, std::uint64_t b, const char* overflow) -> Result<void> {
    terms[n++] = QV_TRY(times(a, b, overflow));
    return {};
  };
  const std::uint64_t row_bank = std::uint64_t{q.entity_slots} * 80 + 48;
  QV_CHECK(term(160, stages, "resident bound-relationship command bytes overflow u64"));
  QV_CHECK(term(64, obligations, "resident bound-relationship receipt bytes overflow u64"));
  QV_CHECK(term(out.max_rows, row_bank, "resident bound-relationship row-bank bytes overflow u64"));
  QV_CHECK(term(64, out.node_lineage, "resident bound-relationship node-lineage bytes overflow u64"));
  QV_CHECK(term(64, out.relationship_lineage, "resident bound-relationship relationship-lineage bytes overflow u64"));
  QV_CHECK(term(32, out.unwind_lineage, "resident bound-relationship UNWIND-lineage bytes overflow u64"));
  QV_CHECK(
      term(64, out.local_relationships, "resident bound-relationship statement-local relationship bytes overflow u64"));
  QV_CHECK(term(16, out.value_slot_entries, "resident bound-relationship double value-slot banks overflow u64"));
  QV_CHECK(term(64, out.value_cells, "resident bound-relationship double value-cell banks overflow u64"));
  QV_CHECK(term(16, out.value_items, "resident bound-relationship double value-item banks overflow u64"));
  QV_CHECK(term(2, out.value_bytes, "resident bound-relationship double value-byte arenas overflow u64"));
  QV_CHECK(term(64, out.intents, "resident bound-relationship intent bytes overflow u64"));
  QV_CHECK(term(32, out.property_entries, "resident bound-relationship property-entry bytes overflow u64"));
  QV_CHECK(term(64, out.label_entries, "resident bound-relationship label-action bytes overflow u64"));
  QV_CHECK(term(8, out.dependencies, "resident bound-relationship dependency bytes overflow u64"));
  QV_CHECK(term(48, out.output_values, "resident bound-relationship output bytes overflow u64"));
  terms[n++] = out.payload_bytes;
  out.scratch_bytes = 512;
  for (std::uint64_t t : terms)
    QV_CHECK(add(out.scratch_bytes, t, "resident bound-relationship scratch bytes overflow u64"));
  return out;
}

}  // namespace qv::execution
