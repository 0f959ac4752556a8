#include "execution/backend/resident_merge.h"

#include <algorithm>
#include <bit>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <tuple>
#include <string_view>

#include "execution/backend/resident_fingerprint_feed.h"
#include "execution/backend/resident_merge_keys.h"
#include "execution/backend/resident_merge_limits.h"
#include "execution/backend/resident_merge_values.h"

namespace qv::execution {
namespace {

using types::ErrorCode;
using types::Result;
using types::ScalarValue;
using types::ValueKind;
using Kind = ResidentObligationKind;
using ScopeKind = ResidentObligationScope::Kind;
using CommandKind = ResidentRowBoundRelationshipCommand::Kind;

std::unexpected<types::Error> admission(const char* message) {
  return types::fail(ErrorCode::GpuAdmissionFailure, message);
}
std::unexpected<types::Error> corrupt(const char* message) { return types::fail(ErrorCode::CorruptStorage, message); }

bool plain(const ScalarValue& v) {
  return static_cast<std::uint8_t>(v.kind()) <= static_cast<std::uint8_t>(ValueKind::String);
}

void feed_value(ResidentFingerprintFeed& m, const ResidentRowCreateValueInput& v) {
  m.u8(static_cast<std::uint8_t>(v.kind));
  if (v.kind == ResidentRowCreateValueInput::Kind::Literal) {
    m.scalar(v.literal);
  } else {
    m.u16(v.input);
  }
}

// Whether the request uses what a request of single property items between
// outgoing walks does not: those fields then join the fingerprint, which
// stays the one such requests always had.
bool beyond_single_items(const ResidentMergeRequest& q) {
  if (!q.label_sets.empty() || !q.outputs.empty()) return true;
  for (const auto& c : q.commands)
    if (c.walk != ResidentRowBoundRelationshipCommand::Walk::Outgoing) return true;
  std::uint16_t expected = 0;
  for (std::size_t i = 0; i < q.property_sets.size(); ++i) {
    const auto& s = q.property_sets[i];
    const bool fresh_group =
        i == 0 || q.property_sets[i - 1].trigger != s.trigger || q.property_sets[i - 1].branch != s.branch;
    if (fresh_group) expected = 0;
    if (s.mode != ResidentRowBoundMergePropertyMode::Assign || s.item != expected) return true;
    ++expected;
  }
  return false;
}

// Whether a map's entry writes its own clause's key back with the very
// value the clause matched by: every clause still matches what it matched.
bool writes_back(const ResidentRowBoundRelationshipCommand& k, const ResidentRowBoundMergePropertySet& s) {
  return !s.entity && std::any_of(k.keys.begin(), k.keys.end(),
                                  [&](const auto& p) { return p.property == s.property && p.value == s.source; });
}

// (trigger, branch, item), the order both lists of SET items keep.
template <typename Set>
std::tuple<std::uint16_t, std::uint8_t, std::uint16_t> item_order(const Set& s) {
  return {s.trigger, static_cast<std::uint8_t>(s.branch), s.item};
}

// The node a relationship clause's walk leaves from (the pattern's node on
// its left) and the one it reaches.
std::uint16_t path_from(const ResidentRowBoundRelationshipCommand& k) {
  return k.walk == ResidentRowBoundRelationshipCommand::Walk::Incoming ? k.end : k.start;
}
std::uint16_t path_to(const ResidentRowBoundRelationshipCommand& k) {
  return k.walk == ResidentRowBoundRelationshipCommand::Walk::Incoming ? k.start : k.end;
}

// Whether clause c is the first node of its path's pattern, one no
// earlier clause binds (`MERGE (b:L {k: v})-[:T]->(a)`): a path node that
// opens its path, whose first relationship, right after it or after the
// path's own node that relationship ends at, leaves from it.
bool opens_path(const std::vector<ResidentRowBoundRelationshipCommand>& commands, std::size_t c) {
  if (commands[c].kind != CommandKind::PathNode || commands[c].continues) return false;
  std::size_t r = c + 1;
  if (r < commands.size() && commands[r].kind == CommandKind::PathNode && commands[r].continues) ++r;
  return r < commands.size() && commands[r].kind == CommandKind::MergeRelationship && commands[r].continues &&
         path_from(commands[r]) == c;
}

bool creates(CommandKind kind) { return kind == CommandKind::CreateNode || kind == CommandKind::CreateRelationship; }
bool joins(CommandKind kind) {
  return kind == CommandKind::MergeRelationship || kind == CommandKind::CreateRelationship;
}
// A clause that only matches: a node MATCH, or a MATCH's step.
bool matches(const ResidentRowBoundRelationshipCommand& k) {
  return k.kind == CommandKind::NodeMatch || k.matches_only;
}

// Only MATCHes run before a clause that binds several matches of a row, so
// no write runs twice.
Result<void> merge_only_matches_before(const ResidentMergeRequest& q, std::size_t clause) {
  for (std::size_t e = 0; e < clause; ++e)
    if (!matches(q.commands[e])) return corrupt("resident MERGE binds several matches after a clause that writes");
  return {};
}

// A node clause that only matches: a node MATCH, or a node a MATCH's step
// binds.
bool node_match(const ResidentRowBoundRelationshipCommand& k) {
  return k.kind == CommandKind::NodeMatch || (k.kind == CommandKind::PathNode && k.matches_only);
}

// What a clause's refused outcome is reported as: a creation under
// another identity than the one implied, or past the last one; a match of
// a row outside the image, or of a statement entity never created; a
// creation where the clause only matches; a kept row the clause left
// unbound, or a dropped row it bound; one stored node under two
// identities, or one identity on two rows; a match of an entity the
// statement makes only later; a CREATE's slot holding a match.
struct OutcomeTexts {
  const char* forged = "resident MERGE created identity is not the one its request implies";
  const char* overflow = "resident MERGE created identity is not the one its request implies";
  const char* outside = "resident MERGE matched a row outside the image";
  const char* unknown = "resident MERGE matched a statement entity that was never created";
  const char* fabricated = "resident MERGE MATCH claims a creation";
  const char* omitted = "resident MERGE outcome disagrees with the rows its MATCH kept";
  const char* foreign = "resident MERGE outcome disagrees with the rows its MATCH kept";
  const char* identity = "resident bound-relationship forged an immutable node binding";
  const char* future = "resident MERGE matched a statement entity that was never created";
  const char* rebound = "resident MERGE CREATE claims a match";
};
OutcomeTexts outcome_texts(const ResidentRowBoundRelationshipCommand& k) {
  OutcomeTexts t;
  if (node_match(k)) {
    t.outside = "resident bound-relationship node MATCH has invalid provenance";
    t.unknown = "resident ordered node MATCH named an unknown local creation";
    t.fabricated = "resident bound-relationship node MATCH has invalid provenance";
    t.foreign = "resident bound-relationship node lineage names a foreign parent";
    t.identity = "resident bound-relationship node MATCH changed an immutable node identity";
    t.future = "resident ordered node MATCH changed local creation provenance";
    return t;
  }
  switch (k.kind) {
    case CommandKind::NodeMatch: break;
    // A CREATE's identity and binding follow from its row: another one is a
    // final binding the replay does not derive, an unbound one a final slot
    // left unbound, and one on a row the MATCH dropped a creation no intent
    // of the replay covers.
    case CommandKind::CreateNode:
      t.forged = "resident bound-relationship final node binding changed statement-local provenance";
      t.overflow = "resident bound-relationship created node ID overflows u64";
      t.rebound = "resident bound-relationship node CREATE rebound a slot or duplicated provenance";
      t.omitted = "resident bound-relationship final row contains an unbound entity slot";
      t.foreign = "resident bound-relationship intents do not cover unique creations exactly once";
      break;
    case CommandKind::CreateRelationship:
      t.forged = "resident bound-relationship final relationship binding changed provenance";
      t.overflow = "resident bound relationship-CREATE ID overflows u64";
      t.rebound = "resident bound relationship-CREATE rebound a slot or duplicated provenance";
      t.omitted = "resident bound-relationship final row contains an unbound entity slot";
      t.foreign = "resident bound-relationship intents do not cover unique creations exactly once";
      break;
    case CommandKind::MergeRelationship:
      t.forged = "resident bound-relationship forged creation leadership or identity";
      t.overflow = "resident bound-relationship created ID overflows u64";
      t.outside = "resident bound-relationship entity mixed immutable and statement-local provenance";
      t.unknown = "resident bound-relationship changed or mismatched statement-local provenance";
      t.future = "resident bound-relationship lineage references a future creation";
      t.fabricated = "resident bound-relationship fabricated a relationship despite an eligible match";
      // An entry for a row no longer there is one left over after the
      // rows' entries were taken in parent order.
      t.foreign = "resident bound-relationship lineage is not ordered by parent row";
      if (!k.matches_only)
        t.omitted = "resident bound-relationship MERGE omitted or duplicated its zero-match create row";
      break;
    case CommandKind::MergeNode:
    case CommandKind::PathNode:
      t.forged = "resident bound node MERGE forged zero-match creation leadership";
      t.overflow = "resident bound node MERGE created ID overflows u64";
      t.outside = "resident bound node MERGE mixed immutable and local provenance";
      t.unknown = "resident bound node MERGE reused an ineligible or changed local node";
      t.future = "resident bound node MERGE mixed immutable and local provenance";
      t.omitted = "resident bound node MERGE omitted a parent expansion or exceeded its candidate bound";
      t.foreign = "resident bound node MERGE lineage names a foreign parent";
      t.identity = "resident bound node MERGE changed an immutable node identity";
      break;
  }
  return t;
}

// Two work rows of one input row that bind one clause's matches out of
// order, the same match twice, or a creation beside a match.
struct SplitTexts {
  const char* order = "resident MERGE binds several matches of a row out of the host's order";
  const char* twice = "resident MERGE binds several matches of a row out of the host's order";
  const char* creation = "resident MERGE binds several matches of a row out of the host's order";
};
SplitTexts split_texts(const ResidentRowBoundRelationshipCommand& k) {
  SplitTexts t;
  switch (k.kind) {
    case CommandKind::NodeMatch:
      t.order = t.twice = "resident bound-relationship node lineage is not stable parent-major unique order";
      t.creation = "resident bound-relationship node MATCH has invalid provenance";
      break;
    case CommandKind::MergeNode:
      t.order = "resident bound node MERGE lineage has invalid order, source, or entity kind";
      t.twice = "resident bound node MERGE duplicated one candidate for a parent row";
      t.creation = "resident bound node MERGE forged zero-match creation leadership";
      break;
    case CommandKind::MergeRelationship:
      t.twice = "resident bound-relationship duplicated one complete match for a parent row";
      t.creation = "resident bound-relationship MERGE omitted or duplicated its zero-match create row";
      break;
    // A CREATE makes one entity per row: a second row of it is a second
    // creation under the same provenance.
    case CommandKind::CreateNode:
      t.order = t.twice = t.creation =
          "resident bound-relationship node CREATE rebound a slot or duplicated provenance";
      break;
    case CommandKind::CreateRelationship:
      t.order = t.twice = t.creation = "resident bound relationship-CREATE rebound a slot or duplicated provenance";
      break;
    default: break;
  }
  return t;
}

// What a clause's select and effect receipts, refused or missing, are
// reported as.
struct ClauseReceiptTexts {
  const char* select;
  const char* effect;
  const char* select_missing;
  const char* effect_missing;
};
ClauseReceiptTexts clause_receipt_texts(const ResidentRowBoundRelationshipCommand& k) {
  if (node_match(k))
    return {"resident bound-relationship node receipt disagrees with its lineage",
            "resident bound-relationship node receipt disagrees with its lineage",
            "resident bound-relationship node-MATCH receipt disappeared",
            "resident bound-relationship node-MATCH receipt disappeared"};
  switch (k.kind) {
    case CommandKind::CreateNode:
      return {"resident bound-relationship node-CREATE receipts do not prove one complete effect per row",
              "resident bound-relationship node-CREATE receipts do not prove one complete effect per row",
              "resident bound-relationship node-CREATE expression receipt disappeared",
              "resident bound-relationship node-CREATE effect receipt disappeared"};
    case CommandKind::CreateRelationship:
      return {"resident bound relationship-CREATE receipts do not prove one complete effect per row",
              "resident bound relationship-CREATE receipts do not prove one complete effect per row",
              "resident bound relationship-CREATE expression receipt disappeared",
              "resident bound relationship-CREATE effect receipt disappeared"};
    case CommandKind::MergeRelationship:
      return {"resident bound-relationship selection receipt disagrees with its lineage",
              "resident bound-relationship effect receipt changed unique creation cardinality",
              "resident bound-relationship selection receipt disappeared",
              "resident bound-relationship effect receipt disappeared"};
    default: break;
  }
  return {"resident bound node MERGE selection receipt disagrees with its lineage",
          "resident bound node MERGE effect receipt changed unique creation cardinality",
          "resident bound node MERGE selection receipt disappeared",
          "resident bound node MERGE effect receipt disappeared"};
}

// What the absence of each obligation's receipt is reported as, in the
// obligations' order.
std::vector<const char*> missing_receipt_texts(const ResidentMergeRequest& q) {
  std::vector<const char*> out;
  out.push_back("resident bound-relationship source receipt has an invalid cardinality");
  for (std::size_t c = 0; c < q.commands.size(); ++c) {
    const ClauseReceiptTexts t = clause_receipt_texts(q.commands[c]);
    out.push_back(t.select_missing);
    out.push_back(t.effect_missing);
    for (const auto& s : q.property_sets) {
      if (s.trigger != c) continue;
      out.push_back("resident conditional MERGE SET RHS receipt disappeared");
      out.push_back("resident conditional MERGE SET effect receipt disappeared");
    }
    for (const auto& s : q.label_sets) {
      if (s.trigger != c) continue;
      out.push_back("resident conditional MERGE label RHS receipt disappeared");
      out.push_back("resident conditional MERGE label effect receipt disappeared");
    }
  }
  out.push_back("resident bound-relationship dependency receipt disappeared");
  out.push_back("resident bound-relationship final relation receipt disappeared");
  return out;
}

bool obligation_is(const ResidentExecutionObligation& o, Kind kind, ScopeKind scope, std::uint16_t index = 0) {
  return o.id != 0 && o.kind == kind && o.scope == ResidentObligationScope::of(scope, index);
}

// The rows are the unwound list's items, in its order, each under the one
// input key (a null item as a null entry): derived from the list, never
// chosen beside it.
Result<void> validate_unwound(const ResidentMergeRequest& q) {
  std::uint64_t nodes = 0;
  QV_CHECK(resident_row_bound_validate_expression(*q.unwound, {}, 0, 0, nodes));
  const ResidentQuantifierValue list = QV_TRY(resident_row_bound_evaluate_expression(*q.unwound, {}));
  if (list.kind != ResidentQuantifierValue::Kind::List || q.input_keys.size() != 1 ||
      list.items.size() != q.inputs.size())
    return admission("resident MERGE input rows are not the unwound list's items");
  for (std::size_t i = 0; i < q.inputs.size(); ++i) {
    const ScalarValue item = QV_TRY(resident_merge_value_to_scalar(list.items[i]));
    const std::uint64_t begin = q.inputs.begin_of(i), end = q.inputs.end_of(i);
    const ScalarValue& held = begin == end ? item : q.inputs.values[begin];
    // Floats by their bits: -0.0 is not 0.0 once stored.
    const bool same = held.kind() == item.kind() &&
                      (item.kind() == ValueKind::Float ? std::bit_cast<std::uint64_t>(held.as_float()) ==
                                                             std::bit_cast<std::uint64_t>(item.as_float())
                                                       : held == item);
    if (end - begin != 1 || q.inputs.keys[begin] != 0 || !same)
      return admission("resident MERGE input rows are not the unwound list's items");
  }
  return {};
}

// The request's rules, one step per concern, in the order `validate` runs
// them; the first broken rule is the answer.
class RequestCheck {
 public:
  explicit RequestCheck(const ResidentMergeRequest& q) : q_(q), commands_(q.commands) {}

  Result<void> run() const {
    QV_CHECK(header());
    QV_CHECK(once_clauses());
    QV_CHECK(tables_and_inputs());
    for (std::size_t c = 0, group = 0; c < commands_.size(); ++c) {
      if (!commands_[c].continues) group = c;  // the first clause of c's path
      QV_CHECK(clause_shape(c));
      QV_CHECK(clause_keys(c));
      QV_CHECK(clause_key_reads(c));
      QV_CHECK(clause_kind(c, group));
    }
    QV_CHECK(returned_paths());
    QV_CHECK(property_sets());
    QV_CHECK(entity_maps_beside_key_reads());
    QV_CHECK(label_sets());
    QV_CHECK(outputs());
    if (q_.unwound) QV_CHECK(validate_unwound(q_));
    QV_CHECK(validate_merge_candidate_limits(q_));
    QV_CHECK(obligations());
    const ResidentDigest digest = QV_TRY(q_.compute_fingerprint());
    if (digest != q_.fingerprint)
      return corrupt("resident bound-relationship fingerprint does not match its immutable command");
    if (QV_TRY(ResidentRowBoundRelationshipCapacities::derive(q_)) != q_.capacities)
      return admission("resident bound-relationship capacities do not match the immutable command stream");
    return identity_ranges();
  }

 private:
  using Mode = ResidentRowBoundMergePropertyMode;

  // The identities the statement may give, from each origin on, fit u64:
  // every intent but the relationships' is a node's. A request without
  // bounds leaves the run to find out.
  Result<void> identity_ranges() const {
    const ResidentRowBoundRelationshipCapacities& k = q_.capacities;
    if (k.scratch_bytes == 0) return {};
    const std::uint64_t nodes = k.intents - k.local_relationships, relationships = k.local_relationships;
    std::uint64_t last = 0;
    if (nodes > 0 && __builtin_add_overflow(q_.node_id_origin, nodes - 1, &last))
      return types::fail(ErrorCode::ResultBudgetExceeded,
                         "resident bound-relationship candidate {} ID range overflows u64", "node");
    if (relationships > 0 && __builtin_add_overflow(q_.relationship_id_origin, relationships - 1, &last))
      return types::fail(ErrorCode::ResultBudgetExceeded,
                         "resident bound-relationship candidate {} ID range overflows u64", "relationship");
    return {};
  }
  using Walk = ResidentRowBoundRelationshipCommand::Walk;

  Result<void> header() const {
    if (q_.execution.high == 0 && q_.execution.low == 0)
      return admission("resident row mutation requires a non-zero execution ID");
    if (q_.read_layers == 0 || q_.read_layers > 7 || q_.node_id_origin == 0 || q_.relationship_id_origin == 0)
      return admission("resident bound-relationship MERGE has an invalid identity, layer, or legacy-payload boundary");
    if (commands_.empty() || commands_.size() > 65535 || q_.entity_slots != commands_.size())
      return admission("resident MERGE requires one entity slot per clause");
    return {};
  }

  // The clauses before the UNWIND: whole CREATE patterns of constants, run
  // on the statement's one row, which input row 0 stands for.
  Result<void> once_clauses() const {
    const std::size_t once = q_.once_clauses;
    if (once == 0) return {};
    if (once > commands_.size() || q_.inputs.size() == 0 || (once < commands_.size() && commands_[once].continues))
      return admission("resident MERGE clauses before the UNWIND are not whole CREATE patterns over its rows");
    for (std::size_t c = 0; c < once; ++c) {
      if (!creates(commands_[c].kind)) return admission("resident MERGE clause before the UNWIND is not a CREATE");
      for (const auto& key : commands_[c].keys)
        if (key.value.kind != ResidentRowCreateValueInput::Kind::Literal)
          return admission("resident MERGE CREATE before the UNWIND reads a row");
    }
    return {};
  }

  Result<void> tables_and_inputs() const {
    if (q_.property_ids.size() != q_.property_names.size() || q_.label_ids.size() != q_.label_names.size() ||
        q_.relationship_type_ids.size() != q_.relationship_type_names.size() || q_.input_keys.size() > 65535 ||
        q_.property_names.size() > 65535 || q_.label_names.size() > 65535 || q_.relationship_type_names.size() > 65535)
      return admission("resident MERGE name tables are malformed");
    for (std::size_t i = 1; i < q_.input_keys.size(); ++i)
      if (!(q_.input_keys[i - 1] < q_.input_keys[i]))
        return admission("resident MERGE input keys must be sorted and unique");
    // Input keys ascend by name, so a row's entries ascending by slot are
    // its map's keys ascending by name.
    if (!q_.inputs.well_formed(q_.input_keys.size()))
      return admission("resident bound-relationship input map keys must be non-empty, sorted, and unique");
    for (const auto& v : q_.inputs.values)
      if (!plain(v)) return admission("resident MERGE input value is not a plain scalar");
    return {};
  }

  // Slot c is bound by clause c.
  bool node_slot(std::uint16_t s) const {
    const auto kind = commands_[s].kind;
    return kind == CommandKind::MergeNode || kind == CommandKind::NodeMatch || kind == CommandKind::PathNode ||
           kind == CommandKind::CreateNode;
  }

  // What a clause is, where it stands, and how it walks.
  Result<void> clause_shape(std::size_t c) const {
    const auto& k = commands_[c];
    if (k.slot != c) return admission("resident MERGE clause must bind its own entity slot");
    if (k.walk != Walk::Outgoing &&
        (!joins(k.kind) || (k.kind == CommandKind::CreateRelationship && k.walk != Walk::Incoming) ||
         static_cast<std::uint8_t>(k.walk) > 2))
      return admission("resident MERGE clause walk is not built");
    if (matches(k) && c > 0 && !matches(commands_[c - 1]))
      return admission("resident MERGE MATCH clauses must precede every write");
    // A MATCH's step: a relationship of one or more types, ascending, the
    // first its type, or the node it reaches; its whole path only matches.
    const bool continues_step = !k.continues || (c > 0 && commands_[c - 1].matches_only);
    const bool step_node_leads =
        c + 1 < commands_.size() && commands_[c + 1].matches_only && commands_[c + 1].continues;
    const bool step_shape = continues_step && (k.kind == CommandKind::MergeRelationship ||
                                               (k.kind == CommandKind::PathNode && step_node_leads));
    if ((k.matches_only && !step_shape) || (!k.matches_only && k.continues && c > 0 && commands_[c - 1].matches_only))
      return admission("resident MERGE MATCH step is not a path that only matches");
    const auto& t = k.relationship_types;
    const bool step_types = k.kind == CommandKind::MergeRelationship && k.matches_only;
    if (step_types
            ? t.empty() || t.front() != k.relationship_type || !std::is_sorted(t.begin(), t.end()) ||
                  std::adjacent_find(t.begin(), t.end()) != t.end() || t.back() >= q_.relationship_type_names.size()
            : !t.empty())
      return admission("resident bound-relationship MATCH types must be sorted, unique, and in bounds");
    if (k.scans_labelled && (k.kind != CommandKind::NodeMatch || k.labels.empty() || k.keys.empty()))
      return admission("resident MERGE scan of labelled nodes belongs to a keyed MATCH with labels");
    // A CREATE pattern holds CREATE clauses alone; a MERGE clause after it
    // begins a clause of its own, and matches what it created.
    if (c > 0 && creates(commands_[c - 1].kind) && !creates(k.kind) && k.continues)
      return admission("resident MERGE clause continues a CREATE pattern");
    if (creates(k.kind) && k.continues && (c == 0 || !creates(commands_[c - 1].kind)))
      return admission("resident MERGE CREATE pattern continues a clause that is not a CREATE");
    return {};
  }

  // The properties a clause matches by (or, for a CREATE, writes).
  Result<void> clause_keys(std::size_t c) const {
    const auto& k = commands_[c];
    for (std::size_t i = 0; i < k.keys.size(); ++i) {
      const auto& key = k.keys[i];
      if (key.property >= q_.property_names.size())
        return admission("resident bound-relationship property-name slot is out of bounds");
      if (key.value.kind == ResidentRowCreateValueInput::Kind::Input && key.value.input >= q_.input_keys.size())
        return admission("resident bound-relationship input-key slot is out of bounds");
      if (key.value.kind != ResidentRowCreateValueInput::Kind::Input &&
          (key.value.kind != ResidentRowCreateValueInput::Kind::Literal || !plain(key.value.literal)))
        return admission("resident bound-relationship keys require already-evaluated canonical scalar values");
      // A CREATE writes any plain value; only a key is compared. A null
      // key leaves the statement to the host, which reports it its own way.
      const bool read =
          (i < k.key_entities.size() && k.key_entities[i]) || (i < k.key_programs.size() && k.key_programs[i]);
      if (!creates(k.kind) && !read && key.value.kind == ResidentRowCreateValueInput::Kind::Literal &&
          key.value.literal.is_null())
        return admission("resident MERGE key literal must not be null");
      for (std::size_t j = 0; j < i; ++j)
        if (k.keys[j].property == key.property) return admission("resident MERGE keys must be unique");
    }
    return {};
  }

  // Keys read from a node a MATCH bound, whose properties no clause writes
  // (plain SETs run after every clause), or computed from the row's values;
  // either in place of a null.
  Result<void> clause_key_reads(std::size_t c) const {
    const auto& k = commands_[c];
    const auto null_key = ResidentRowCreateValueInput::of_literal(ScalarValue::null());
    const auto matched_node = [&](const ResidentMergeEntitySource& e) {
      return e.slot < c && commands_[e.slot].kind == CommandKind::NodeMatch && e.property < q_.property_names.size();
    };
    if (!k.key_entities.empty()) {
      if (k.kind != CommandKind::MergeNode)
        return admission("resident bound-relationship dynamic property binding must target MERGE");
      if (k.key_entities.size() != k.keys.size())
        return admission("resident bound-relationship dynamic property binding names an invalid property");
      for (std::size_t i = 0; i < k.keys.size(); ++i) {
        const auto& e = k.key_entities[i];
        if (e && k.keys[i].value != null_key)
          return admission("resident bound-relationship dynamic property binding has an invalid source");
        if (e && !matched_node(*e))
          return admission("resident bound-relationship dynamic property reads an out-of-scope entity");
      }
    }
    if (k.key_programs.empty()) return {};
    if (k.kind != CommandKind::MergeNode && k.kind != CommandKind::MergeRelationship && k.kind != CommandKind::PathNode)
      return admission("resident bound-relationship dynamic property binding must target MERGE");
    if (k.key_programs.size() != k.keys.size())
      return admission("resident bound-relationship dynamic property binding names an invalid property");
    for (std::size_t i = 0; i < k.keys.size(); ++i) {
      const auto& program = k.key_programs[i];
      if (!program) continue;
      if ((i < k.key_entities.size() && k.key_entities[i]) || k.keys[i].value != null_key)
        return admission("resident bound-relationship dynamic property binding has an invalid source");
      QV_CHECK(resident_merge_validate_key_program(*program));
      for (const auto& read : program->reads) {
        if (read.entity && !matched_node(*read.entity))
          return admission("resident bound-relationship dynamic property reads an out-of-scope entity");
        if (!read.entity && read.input >= q_.input_keys.size())
          return admission("resident bound-relationship dynamic property reads an out-of-scope value slot");
      }
    }
    return {};
  }

  Result<void> labels_of(const ResidentRowBoundRelationshipCommand& k) const {
    for (std::size_t i = 0; i < k.labels.size(); ++i) {
      if (k.labels[i] >= q_.label_names.size()) return admission("resident MERGE label slot is out of bounds");
      for (std::size_t j = 0; j < i; ++j)
        if (k.labels[j] == k.labels[i]) return admission("resident MERGE labels must be unique");
    }
    return {};
  }

  // What each kind of clause joins, labels and continues.
  Result<void> clause_kind(std::size_t c, std::size_t group) const {
    const auto& k = commands_[c];
    if (k.kind == CommandKind::CreateNode || k.kind == CommandKind::CreateRelationship) {
      if (k.kind == CommandKind::CreateRelationship &&
          (!k.labels.empty() || k.relationship_type >= q_.relationship_type_names.size() || k.start >= c ||
           k.end >= c || !node_slot(k.start) || !node_slot(k.end)))
        return admission("resident MERGE CREATE relationship must join two node slots bound earlier");
      QV_CHECK(labels_of(k));
    } else if (k.kind == CommandKind::MergeNode || k.kind == CommandKind::NodeMatch ||
               k.kind == CommandKind::PathNode) {
      if (k.kind == CommandKind::PathNode && !path_node_placed(c, group))
        return admission("resident MERGE path node does not precede the relationship ending at it");
      QV_CHECK(labels_of(k));
    } else if (k.kind == CommandKind::MergeRelationship) {
      if (!k.labels.empty() || k.relationship_type >= q_.relationship_type_names.size())
        return admission("resident relationship MERGE has an invalid type or labels");
      if (k.start >= c || k.end >= c || !node_slot(k.start) || !node_slot(k.end))
        return admission("resident relationship MERGE must join two node slots bound earlier");
      if (k.continues && (c == 0 || !path_relationship_continues(c, group)))
        return admission("resident MERGE path relationship does not continue the one before it");
    } else {
      return admission("resident MERGE clause kind is not built");
    }
    if (k.continues && k.kind != CommandKind::MergeRelationship && k.kind != CommandKind::PathNode && !creates(k.kind))
      return admission("resident MERGE path relationship does not continue the one before it");
    return {};
  }

  // A path's node comes right before the relationship ending at it, and
  // inside a path only after the relationship it continues from. A path's
  // first node opens it instead.
  bool path_node_placed(std::size_t c, std::size_t group) const {
    if (opens_path(commands_, c)) return true;
    const auto& k = commands_[c];
    if (c + 1 >= commands_.size() || commands_[c + 1].kind != CommandKind::MergeRelationship ||
        !commands_[c + 1].continues || path_to(commands_[c + 1]) != c)
      return false;
    return !k.continues || (c > 0 && (commands_[c - 1].kind == CommandKind::MergeRelationship ||
                                      (c - 1 == group && opens_path(commands_, group))));
  }

  // A path's next relationship leaves from the node where the one before
  // it ends, in written order; one ending at a node of its own path ends at
  // the node right before it. The path's first relationship leaves from a
  // node bound before the path, or from the path's first node.
  bool path_relationship_continues(std::size_t c, std::size_t group) const {
    const auto& k = commands_[c];
    const bool starts = opens_path(commands_, group);
    const bool ends_at_own_node = commands_[c - 1].kind == CommandKind::PathNode && !(c - 1 == group && starts);
    const std::size_t before = ends_at_own_node ? c - 1 : c;
    const bool first_step = std::none_of(commands_.begin() + static_cast<std::ptrdiff_t>(group),
                                         commands_.begin() + static_cast<std::ptrdiff_t>(c),
                                         [](const auto& d) { return d.kind == CommandKind::MergeRelationship; });
    const bool continued = first_step
                               ? (starts ? path_from(k) == group : path_from(k) < group)
                               : before > group && commands_[before - 1].kind == CommandKind::MergeRelationship &&
                                     path_to(commands_[before - 1]) == path_from(k);
    const bool reached = ends_at_own_node ? path_to(k) == c - 1 : path_to(k) < group;
    return continued && reached;
  }

  // A path is returned from its first clause.
  Result<void> returned_paths() const {
    for (const auto& o : q_.outputs)
      if (o.path && o.slot < commands_.size() && (commands_[o.slot].continues || creates(commands_[o.slot].kind)))
        return admission("resident MERGE path is returned from its first relationship");
    return {};
  }

  // The keys clauses match by, of nodes and of relationships apart, and the
  // labels they match by: nothing matches by what a CREATE writes.
  struct MatchedBy {
    std::set<std::uint16_t> keyed, node_keyed, relationship_keyed, labelled;
  };
  MatchedBy matched_by() const {
    MatchedBy out;
    for (const auto& k : commands_) {
      if (creates(k.kind)) continue;
      for (const auto& key : k.keys) {
        out.keyed.insert(key.property);
        (joins(k.kind) ? out.relationship_keyed : out.node_keyed).insert(key.property);
      }
      out.labelled.insert(k.labels.begin(), k.labels.end());
    }
    return out;
  }

  // A property an entity's whole map may write, or one a replacing item
  // may remove: any.
  static bool item_writes(const ResidentRowBoundMergePropertySet& w, std::uint16_t property) {
    return w.map_entity || w.mode == Mode::Replace || w.property == property;
  }

  Result<void> property_sets() const {
    const MatchedBy by = matched_by();
    const auto& sets = q_.property_sets;
    for (std::size_t i = 0, item_end = 0; i < sets.size(); ++i) {
      if (sets[i].map_entity) {
        QV_CHECK(entity_map_set(i));
        continue;
      }
      QV_CHECK(set_target(sets[i]));
      QV_CHECK(set_place(i));
      QV_CHECK(set_keeps_keys(i, item_end, by));
      QV_CHECK(set_reads(sets[i]));
    }
    return {};
  }

  // An entity's map is one item of its own, copied from an entity the image
  // holds, onto a clause of its own (not a path's), which the run holds to
  // it: it refuses a row whose copy moves what a later row or clause
  // matches by.
  Result<void> entity_map_set(std::size_t i) const {
    const auto& sets = q_.property_sets;
    const auto& s = sets[i];
    const std::size_t from = *s.map_entity;
    const bool own_place = (i == 0 || item_order(sets[i - 1]) != item_order(s)) &&
                           (i + 1 == sets.size() || item_order(sets[i + 1]) != item_order(s));
    if (s.trigger >= commands_.size() || from >= s.trigger || !matches(commands_[from]) ||
        matches(commands_[s.trigger]) || creates(commands_[s.trigger].kind) || commands_[s.trigger].continues ||
        (s.trigger + 1u < commands_.size() && commands_[s.trigger + 1u].continues) || s.property != 0 || s.entity ||
        s.program || s.row_entry || s.source != ResidentRowCreateValueInput::of_literal(ScalarValue::null()) ||
        (s.mode != Mode::MapEntry && s.mode != Mode::Replace) || !own_place ||
        (i > 0 && item_order(sets[i - 1]) > item_order(s)))
      return admission("resident conditional MERGE entity map SET has an invalid trigger, source or place");
    return {};
  }

  Result<void> set_target(const ResidentRowBoundMergePropertySet& s) const {
    if (s.trigger >= commands_.size())
      return admission("resident conditional MERGE property SET names a foreign trigger command");
    if (matches(commands_[s.trigger]) || creates(commands_[s.trigger].kind))
      return admission("resident conditional property SET must target a node or relationship MERGE command");
    if (s.property >= q_.property_names.size())
      return admission("resident conditional MERGE property SET has an invalid target, property, or identity overlap");
    const bool value_ok = s.source.kind == ResidentRowCreateValueInput::Kind::Literal
                              ? plain(s.source.literal)
                              : s.source.input < q_.input_keys.size();
    if (!value_ok || (s.mode != Mode::Assign && s.mode != Mode::MapEntry && s.mode != Mode::Replace) ||
        (s.row_entry &&
         (s.mode == Mode::Assign || s.entity || s.source.kind != ResidentRowCreateValueInput::Kind::Input)))
      return admission("resident conditional MERGE property SET has an invalid trigger, property or value");
    return {};
  }

  // Items in order, one set per single item, a map's entries together and
  // sorted by name, all of the item's one mode.
  Result<void> set_place(std::size_t i) const {
    if (i == 0) return {};
    const auto& p = q_.property_sets[i - 1];
    const auto& s = q_.property_sets[i];
    const bool same_item = item_order(p) == item_order(s);
    if (item_order(p) > item_order(s) ||
        (same_item && (s.mode == Mode::Assign || p.mode != s.mode ||
                       !(q_.property_names[p.property] < q_.property_names[s.property]))))
      return admission("resident conditional MERGE property SETs are out of order");
    return {};
  }

  // A key written by a SET would move a row's match under later rows,
  // unless a map writes it back with the value its own clause matched by.
  // A replacing item removes every other property of its entity: each key
  // some clause of the entity's kind matches by must be the entity's own
  // clause's, written back so.
  Result<void> set_keeps_keys(std::size_t i, std::size_t& item_end, const MatchedBy& by) const {
    const auto& sets = q_.property_sets;
    const auto& s = sets[i];
    const auto& k = commands_[s.trigger];
    const auto& own_kind_keys = joins(k.kind) ? by.relationship_keyed : by.node_keyed;
    if (s.mode == Mode::Replace) {
      if (i < item_end) return {};
      for (item_end = i; item_end < sets.size() && item_order(sets[item_end]) == item_order(s);) ++item_end;
      const auto begin = sets.begin() + static_cast<std::ptrdiff_t>(i);
      const auto end = sets.begin() + static_cast<std::ptrdiff_t>(item_end);
      for (std::uint16_t key : own_kind_keys) {
        const auto written = std::find_if(begin, end, [&](const auto& w) { return w.property == key; });
        if (written == end || !writes_back(k, *written))
          return admission("resident conditional MERGE replacing SET moves a MERGE key");
      }
      return {};
    }
    const bool moves = s.mode == Mode::MapEntry ? own_kind_keys.contains(s.property) && !writes_back(k, s)
                                                : by.keyed.contains(s.property);
    if (moves) return admission("resident conditional MERGE property SET writes a MERGE key");
    return {};
  }

  // A path's items are written once the whole path is in: they may read any
  // entity of it. A computed value reads what its entities were matched or
  // created with: no item may write what it reads, and none may remove it.
  Result<void> set_reads(const ResidentRowBoundMergePropertySet& s) const {
    std::size_t bound_by = s.trigger + std::size_t{1};
    while (bound_by < commands_.size() && commands_[bound_by].continues) ++bound_by;
    const auto null_source = ResidentRowCreateValueInput::of_literal(ScalarValue::null());
    if (s.entity) {
      if (s.entity->property >= q_.property_names.size())
        return admission("resident conditional MERGE property source names an invalid entity or property");
      if (s.entity->slot >= bound_by || s.source != null_source)
        return admission("resident conditional MERGE property source or target is not live at its trigger");
    }
    if (!s.program) return {};
    if (s.entity || s.row_entry || s.mode == Mode::Replace || s.source != null_source)
      return admission("resident conditional MERGE property SET program has no place of its own");
    QV_CHECK(resident_merge_validate_key_program(*s.program));
    for (const auto& read : s.program->reads) {
      const bool bad = read.entity ? read.entity->slot >= bound_by || read.entity->property >= q_.property_names.size()
                                   : read.input >= q_.input_keys.size();
      if (bad) return admission("resident conditional MERGE property source or target is not live at its trigger");
      if (!read.entity) continue;
      for (const auto& w : q_.property_sets)
        if (item_writes(w, read.entity->property))
          return admission("resident conditional MERGE property SET program reads a property an item writes");
    }
    return {};
  }

  // The run reads a key from an entity's stored properties, which a copied
  // map may have changed by then.
  Result<void> entity_maps_beside_key_reads() const {
    const auto& sets = q_.property_sets;
    if (std::none_of(sets.begin(), sets.end(), [](const auto& s) { return s.map_entity.has_value(); })) return {};
    const auto reads_entity = [](const std::optional<ResidentMergeKeyProgram>& p) {
      return p && std::any_of(p->reads.begin(), p->reads.end(), [](const auto& r) { return r.entity.has_value(); });
    };
    for (const auto& k : commands_)
      if (std::any_of(k.key_entities.begin(), k.key_entities.end(), [](const auto& e) { return e.has_value(); }) ||
          std::any_of(k.key_programs.begin(), k.key_programs.end(), reads_entity))
        return admission("resident MERGE entity map SET beside a key read from an entity");
    return {};
  }

  Result<void> label_sets() const {
    const MatchedBy by = matched_by();
    const auto& sets = q_.label_sets;
    for (std::size_t i = 0; i < sets.size(); ++i) {
      const auto& s = sets[i];
      if (s.trigger >= commands_.size())
        return admission("resident conditional MERGE label SET names a foreign trigger command");
      const auto& k = commands_[s.trigger];
      if (k.matches_only || (k.kind != CommandKind::MergeNode && k.kind != CommandKind::PathNode) || s.labels.empty())
        return admission("resident conditional MERGE label SET has an invalid trigger, target, or label stream");
      if (i > 0 && !(item_order(sets[i - 1]) < item_order(s))) return admission(kMergeStreamsUnaligned);
      for (std::uint16_t l : s.labels) {
        if (l >= q_.label_names.size())
          return admission("resident conditional MERGE label SET has an invalid trigger, target, or label stream");
        const auto& own = k.labels;
        if (by.labelled.contains(l) && std::find(own.begin(), own.end(), l) == own.end() &&
            !only_later_merges_match(s.trigger, l))
          return admission("resident conditional MERGE label SET writes a MERGE label");
      }
      for (const auto& p : q_.property_sets)
        if (item_order(p) == item_order(s)) return admission("resident conditional MERGE SET items share a place");
    }
    return {};
  }

  // A label a clause matches by would move later rows' matches, but for one
  // the item's own node carries already, or one that only earlier clauses
  // and later MERGE clauses (a node's or a path's node) match by, outside
  // the item's own path: the executor meets it as the host's later clauses
  // do.
  bool only_later_merges_match(std::uint16_t trigger, std::uint16_t label) const {
    std::size_t first = trigger, last = trigger + 1u;
    while (first > 0 && commands_[first].continues) --first;
    while (last < commands_.size() && commands_[last].continues) ++last;
    for (std::size_t c = first; c < commands_.size(); ++c) {
      const auto& k = commands_[c];
      if (c == trigger || creates(k.kind) || std::find(k.labels.begin(), k.labels.end(), label) == k.labels.end())
        continue;
      if (c < last || (k.kind != CommandKind::MergeNode && k.kind != CommandKind::PathNode)) return false;
    }
    return true;
  }

  // A returned property may be one an item writes: the columns are read
  // once every clause ran over every row.
  Result<void> outputs() const {
    std::set<std::string_view> names;
    for (const auto& o : q_.outputs) {
      QV_CHECK(output_form(o));
      if (o.program) QV_CHECK(output_program(*o.program));
      if (o.name.empty() || !names.insert(o.name).second)
        return admission("resident bound-relationship outputs require unique names and one aggregate mode");
      if (o.slot >= commands_.size()) return admission("resident bound-relationship output entity is unbound");
      if (o.property && *o.property >= q_.property_names.size())
        return admission("resident bound-relationship property output has an invalid entity or property slot");
      const auto kind = commands_[o.slot].kind;
      if (o.path && (o.property || (kind != CommandKind::MergeRelationship && kind != CommandKind::PathNode &&
                                    kind != CommandKind::MergeNode)))
        return admission("resident bound-relationship path must resolve an explicit MERGE relationship slot");
    }
    return {};
  }

  Result<void> output_form(const ResidentMergeOutput& o) const {
    const auto& first = q_.outputs.front();
    using Endpoint = ResidentMergeOutput::Endpoint;
    if (o.count != first.count || (o.count && (o.property || o.path || o.labels || o.type || o.slot != 0)))
      return admission("resident bound-relationship outputs require unique names and one aggregate mode");
    if (o.type && (o.property || o.path || o.labels || o.slot >= commands_.size() || !joins(commands_[o.slot].kind)))
      return admission("resident MERGE returns the type of a relationship clause's relationship");
    if (o.labels && (o.property || o.path || o.slot >= commands_.size() || joins(commands_[o.slot].kind)))
      return admission("resident bound-relationship labels output requires a bound node");
    if (o.endpoint != Endpoint::None &&
        ((o.endpoint != Endpoint::Start && o.endpoint != Endpoint::End) || o.path || o.count || o.labels || o.type ||
         o.program || o.slot >= commands_.size() || !joins(commands_[o.slot].kind)))
      return admission("resident MERGE returns an end of a relationship clause's relationship");
    if (o.program && (o.property || o.path || o.count || o.labels || o.type || o.slot != 0))
      return admission("resident MERGE computed output has no place of its own");
    return {};
  }

  // Computed once every write is in, from values no item writes: the run
  // reads them as the entities were matched or created.
  Result<void> output_program(const ResidentMergeKeyProgram& program) const {
    QV_CHECK(resident_merge_validate_key_program(program));
    for (const auto& read : program.reads) {
      if (read.entity ? read.entity->slot >= commands_.size() || read.entity->property >= q_.property_names.size()
                      : read.input >= q_.input_keys.size())
        return admission("resident MERGE computed output reads a value no clause binds");
      if (!read.entity) continue;
      for (const auto& w : q_.property_sets)
        if (item_writes(w, read.entity->property))
          return admission("resident MERGE computed output reads a property an item writes");
    }
    return {};
  }

  // Unique non-zero ids, each of its kind and scope.
  Result<void> obligations() const {
    const auto all = q_.obligations();
    std::vector<std::uint64_t> ids;
    ids.reserve(all.size());
    for (const auto& o : all) ids.push_back(o.id);
    std::sort(ids.begin(), ids.end());
    bool sound = ids.front() != 0 && std::adjacent_find(ids.begin(), ids.end()) == ids.end() &&
                 obligation_is(q_.selection_obligation, Kind::MutationSelect, ScopeKind::Selection) &&
                 obligation_is(q_.read_set_obligation, Kind::MutationReadSet, ScopeKind::Selection) &&
                 obligation_is(q_.output_obligation, Kind::Expression, ScopeKind::PatternFinal);
    for (std::size_t c = 0; c < commands_.size(); ++c) {
      const auto index = static_cast<std::uint16_t>(c);
      sound = sound &&
              obligation_is(commands_[c].select_obligation, Kind::MutationSelect, ScopeKind::MutationCommand, index) &&
              obligation_is(commands_[c].effect_obligation, Kind::MutationEffect, ScopeKind::MutationCommand, index);
    }
    const auto triggered = [&](const auto& s) {
      return obligation_is(s.apply, Kind::MutationRhs, ScopeKind::MutationCommand, s.trigger) &&
             obligation_is(s.effect, Kind::MutationEffect, ScopeKind::MutationCommand, s.trigger);
    };
    sound = sound && std::all_of(q_.property_sets.begin(), q_.property_sets.end(), triggered) &&
            std::all_of(q_.label_sets.begin(), q_.label_sets.end(), triggered);
    if (!sound) return admission("resident row CREATE has a missing, duplicate, or mis-scoped obligation");
    return {};
  }

  const ResidentMergeRequest& q_;
  const std::vector<ResidentRowBoundRelationshipCommand>& commands_;
};

// Replays what the request allows over a backend's answer, clause by
// clause, one step per concern; the first broken rule is the answer.
class PublicationCheck {
 public:
  PublicationCheck(const ResidentMergeResult& result, const ResidentMergeRequest& q, std::uint64_t node_rows,
                   std::uint64_t edge_rows)
      : r_(result),
        q_(q),
        node_rows_(node_rows),
        edge_rows_(edge_rows),
        next_node_(q.node_id_origin),
        next_edge_(q.relationship_id_origin) {}

  Result<void> run(ResidentDeviceCompletion device) {
    QV_CHECK(shape(device));
    for (std::size_t w = 1; w < r_.lineage.size(); ++w)
      if (r_.lineage[w] == r_.lineage[w - 1]) QV_CHECK(split_row(w));
    dropped_.assign(rows_, false);
    alive_ = rows_;
    for (std::size_t c = 0; c < q_.commands.size(); ++c)
      for (std::uint64_t i = 0; i < rows_; ++i)
        if (const ResidentMergeOutcome& o = at(c, i); o.created && !o.absent) {
          auto& last = joins(q_.commands[c].kind) ? last_edge_ : last_node_;
          last = std::max(last, std::optional<std::uint64_t>(o.identity));
        }
    for (std::size_t first = 0, last = 0; first < q_.commands.size(); first = last) {
      // A clause alone, or the clauses of one path, which the host matches
      // and creates row by row.
      for (last = first + 1; last < q_.commands.size() && q_.commands[last].continues; ++last) {}
      QV_CHECK(clause_group(first, last));
    }
    // Then the closing checks in their order: read set, identities, the
    // admitted capacities, the final relation's receipt last.
    QV_CHECK(check_merge_candidate_limits(q_, r_.outcomes));
    const auto& reads = r_.read_dependencies;
    for (std::size_t i = 0; i < reads.size(); ++i) {
      const std::uint64_t bound = reads[i].kind == types::EntityKind::Relationship ? edge_rows_ : node_rows_;
      if ((i > 0 && !(reads[i - 1] < reads[i])) || reads[i].row >= bound)
        return corrupt("resident bound-relationship dependency payload or receipt is malformed");
    }
    // Every stored entity a clause bound was read.
    for (std::size_t c = 0; c < q_.commands.size(); ++c) {
      const auto kind = joins(q_.commands[c].kind) ? types::EntityKind::Relationship : types::EntityKind::Node;
      for (std::uint64_t i = 0; i < rows_; ++i) {
        const ResidentMergeOutcome& o = at(c, i);
        if (o.absent || o.created || !o.resident_row) continue;
        const ResidentMutationReadDependency read{kind, *o.resident_row};
        const auto it = std::lower_bound(reads.begin(), reads.end(), read);
        if (it == reads.end() || it->kind != kind || it->row != read.row)
          return corrupt("resident bound-relationship dependency payload or receipt is malformed");
      }
    }
    if ((q_.capacities.scratch_bytes != 0 && reads.size() > q_.capacities.dependencies) ||
        !receipt_is(reads.size(), reads.size()))
      return corrupt("resident bound-relationship dependency payload or receipt is malformed");
    // A node the statement made never takes a stored node's identity.
    for (const auto& [identity, row] : node_rows_of_)
      if (created_nodes_.contains(identity))
        return corrupt("resident bound-relationship reused an immutable node ID for a created node");
    QV_CHECK(within_capacities());
    return check_merge_final_receipt(r_.receipts[receipt_++], rows_, alive_);
  }

  std::uint64_t rows() const { return rows_; }
  std::uint64_t alive() const { return alive_; }

 private:
  // What the outcomes claim against the bounds the request was sized by. A
  // request without bounds (no candidate limits, or rows past u64) derives
  // no scratch.
  Result<void> within_capacities() const {
    if (q_.capacities.scratch_bytes == 0) return {};
    // The rows on which each conditional item's clause fires it.
    std::vector<std::uint64_t> matched(q_.commands.size(), 0), made(q_.commands.size(), 0);
    std::vector<bool> counted(q_.commands.size(), false);
    const auto fired = [&](std::uint16_t trigger) {
      if (trigger >= counted.size() || counted[trigger]) return;
      counted[trigger] = true;
      for (std::uint64_t i = 0; i < rows_; ++i) {
        const ResidentMergeOutcome& o = at(trigger, i);
        if (!o.absent) ++(o.created ? made : matched)[trigger];
      }
    };
    for (const auto& s : q_.property_sets) fired(s.trigger);
    for (const auto& s : q_.label_sets) fired(s.trigger);
    return check_merge_capacities(q_, created_nodes_.size(), created_edges_.size(), matched, made, alive_);
  }

  using Walk = ResidentRowBoundRelationshipCommand::Walk;

  const ResidentMergeOutcome& at(std::size_t c, std::uint64_t row) const { return r_.outcomes[c * rows_ + row]; }

  // A stored node keeps one identity on every row that binds it, and no
  // other stored node has it.
  bool immutable_node(std::uint32_t row, std::uint64_t identity) {
    const auto by_row = node_identities_.try_emplace(row, identity).first;
    const auto by_identity = node_rows_of_.try_emplace(identity, row).first;
    return by_row->second == identity && by_identity->second == row;
  }
  bool receipt_is(std::uint64_t in, std::uint64_t out) {
    const auto& r = r_.receipts[receipt_++];
    return r.input_cardinality == in && r.output_cardinality == out;
  }

  // Provenance, the work rows (the input rows, or each input row once or
  // more, in order, when a clause bound several matches of a row), one
  // outcome per clause and row, and receipts in the obligations' order.
  Result<void> shape(ResidentDeviceCompletion device) {
    if (!(r_.generation() == q_.generation()) || r_.request_fingerprint != q_.fingerprint || r_.completion != device)
      return corrupt(
          "resident row mutation result has foreign generation, execution, fingerprint, or completion provenance");
    QV_CHECK(check_merge_receipt_order(q_, r_.receipts, device));
    // The source receipt opens the replay: the input rows and the work rows
    // they became.
    const std::uint64_t inputs = q_.inputs.size();
    const auto& lineage = r_.lineage;
    rows_ = lineage.empty() ? inputs : lineage.size();
    QV_CHECK(check_merge_source_receipt(q_, r_.receipts[receipt_++], rows_));
    if (!lineage.empty()) {
      if (lineage.size() <= inputs || lineage.front() != 0 || lineage.back() + 1 != inputs)
        return corrupt("resident bound-relationship final row lineage is malformed");
      for (std::size_t w = 1; w < lineage.size(); ++w)
        if (lineage[w] - lineage[w - 1] > 1)
          return corrupt("resident bound-relationship final row lineage is malformed");
    }
    if (rows_ > UINT64_MAX / std::max<std::uint64_t>(q_.commands.size(), 1) ||
        r_.outcomes.size() != rows_ * q_.commands.size())
      return corrupt("resident bound-relationship final work relation changed cardinality");
    // Only MATCHes split a row, and none runs before a CREATE.
    if (q_.once_clauses != 0 && !lineage.empty())
      return corrupt("resident bound-relationship final row lineage is malformed");
    return {};
  }

  // Two rows of one input row bind different matches of one clause that
  // only MATCHes precede, and agree before it (the host's rows follow each
  // match); the matches in the order the host finds them.
  Result<void> split_row(std::size_t w) const {
    std::size_t d = 0;
    while (d < q_.commands.size() && at(d, w) == at(d, w - 1)) ++d;
    if (d == q_.commands.size()) {
      // Rows copied whole: the last clause that binds several matches of a
      // row listed one of them twice for its parent row.
      for (std::size_t c = q_.commands.size(); c-- > 0;) {
        const CommandKind kind = q_.commands[c].kind;
        if (kind == CommandKind::NodeMatch || kind == CommandKind::MergeNode || kind == CommandKind::MergeRelationship)
          return corrupt(split_texts(q_.commands[c]).twice);
      }
      return corrupt("resident MERGE repeats a work row");
    }
    const bool in_path = q_.commands[d].continues || (d + 1 < q_.commands.size() && q_.commands[d + 1].continues);
    return in_path ? split_path(d, w) : split_clause(d, w);
  }

  Result<void> only_matches_before(std::size_t clause) const { return merge_only_matches_before(q_, clause); }

  Result<void> split_clause(std::size_t d, std::size_t w) const {
    return check_merge_split_matches(q_, d, at(d, w - 1), at(d, w));
  }

  // Several paths of one clause: each matched whole, after MATCHes alone,
  // in path order (the pattern's node identities left to right, then its
  // relationships'), as the host orders its matches.
  Result<void> split_path(std::size_t d, std::size_t w) const {
    std::size_t first = d, last = d + 1;
    while (first > 0 && q_.commands[first].continues) --first;
    while (last < q_.commands.size() && q_.commands[last].continues) ++last;
    QV_CHECK(only_matches_before(first));
    const auto key_of = [&](std::size_t row) {
      std::vector<std::uint64_t> nodes, relationships;
      for (std::size_t c = first; c < last; ++c) {
        const auto& k = q_.commands[c];
        if (k.kind != CommandKind::MergeRelationship) continue;
        const bool incoming = k.walk == Walk::Incoming;
        if (nodes.empty()) nodes.push_back(at(incoming ? k.end : k.start, row).identity);
        nodes.push_back(at(incoming ? k.start : k.end, row).identity);
        relationships.push_back(at(c, row).identity);
      }
      nodes.insert(nodes.end(), relationships.begin(), relationships.end());
      return nodes;
    };
    for (std::size_t c = first; c < last; ++c) {
      const auto& k = q_.commands[c];
      const ResidentMergeOutcome& x = at(c, w - 1);
      const ResidentMergeOutcome& y = at(c, w);
      if ((k.kind == CommandKind::MergeRelationship && k.walk == Walk::Undirected && !k.matches_only) || x.absent ||
          y.absent || x.created || y.created)
        return corrupt("resident MERGE binds several matches of a clause other than a node's");
    }
    if (!(key_of(w - 1) < key_of(w)))
      return corrupt("resident MERGE binds several matches of a row out of the host's order");
    return {};
  }

  // One outcome of clause c on row i against what the rows before it
  // imply; `g` is the clause's place in its path.
  const char* outcome(std::size_t c, std::size_t g, std::uint64_t i) {
    const auto& k = q_.commands[c];
    const bool relationship = joins(k.kind);
    const bool match = matches(k);
    const ResidentMergeOutcome& o = at(c, i);
    std::uint64_t& next = relationship ? next_edge_ : next_node_;
    auto& local = relationship ? created_edges_ : created_nodes_;
    // Only a MATCH drops a row, and a dropped row stays dropped.
    if (dropped_[i] || o.absent) {
      if (!o.absent) return outcome_texts(k).foreign;
      if (!dropped_[i] && !match) return outcome_texts(k).omitted;
      if (o.created || o.resident_row || o.identity != 0)
        return "resident MERGE outcome disagrees with the rows its MATCH kept";
      if (!dropped_[i]) {
        dropped_[i] = true;
        --alive_;
      }
      return nullptr;
    }
    if (o.created) {
      if (match) return outcome_texts(k).fabricated;
      if (o.resident_row || o.identity != next) return outcome_texts(k).forged;
      if (const char* over = merge_created_identity_overflow(k.kind, next)) return over;
      if (relationship) {
        const EdgeShape e{k.relationship_type, at(k.start, i).identity, at(k.end, i).identity};
        if (meets_made(c) && (edge_joins_.contains({e.type, e.start, e.end}) ||
                              (k.walk == Walk::Undirected && edge_joins_.contains({e.type, e.end, e.start}))))
          return outcome_texts(k).fabricated;
        edge_shapes_[next] = e;
        edge_joins_.insert({e.type, e.start, e.end});
      }
      local.insert(next++);
      ++created_[g];
      return nullptr;
    }
    if (creates(k.kind)) return outcome_texts(k).rebound;
    ++matched_[g];
    if (o.resident_row) {
      if (*o.resident_row >= (relationship ? edge_rows_ : node_rows_)) return outcome_texts(k).outside;
      if (!relationship && !immutable_node(*o.resident_row, o.identity)) return outcome_texts(k).identity;
    } else if (!local.contains(o.identity)) {
      // One the statement makes only later (identities are given in
      // creation order), or one it never makes.
      const std::optional<std::uint64_t>& last = relationship ? last_edge_ : last_node_;
      const bool later = last && o.identity >= next && o.identity <= *last;
      return later ? outcome_texts(k).future : outcome_texts(k).unknown;
    }
    return nullptr;
  }

  // A relationship clause that matched one the statement made on row i
  // matched one it can match.
  Result<void> local_relationships(std::size_t first, std::size_t last, std::uint64_t i) const {
    for (std::size_t c = first; c < last; ++c) {
      const auto& k = q_.commands[c];
      const ResidentMergeOutcome& o = at(c, i);
      if (k.kind != CommandKind::MergeRelationship || o.created || o.resident_row) continue;
      if (!joins_row(k, i, edge_shapes_.at(o.identity))) return corrupt(outcome_texts(k).unknown);
    }
    return {};
  }

  // Whether relationship clause c, a MERGE of its own without keys, matches
  // every relationship the statement made of its type between its nodes:
  // then it creates only where there is none. (A path is matched whole, and
  // keys are matched by value.)
  bool meets_made(std::size_t c) const {
    const auto& k = q_.commands[c];
    const bool visible = ((q_.read_layers >> static_cast<std::uint8_t>(q_.write_layer)) & 1) != 0;
    const bool in_path = k.continues || (c + 1 < q_.commands.size() && q_.commands[c + 1].continues);
    return visible && k.kind == CommandKind::MergeRelationship && !k.matches_only && !in_path && k.keys.empty();
  }

  // A relationship the statement made, as stored: its type and the
  // identities of its start and end.
  struct EdgeShape {
    std::uint16_t type = 0;
    std::uint64_t start = 0, end = 0;
  };

  // Whether relationship clause `k` on row i can match one the statement
  // made: of its type (or one of a step's types), between the row's two
  // nodes as stored, or either way round without a direction.
  bool joins_row(const ResidentRowBoundRelationshipCommand& k, std::uint64_t i, const EdgeShape& e) const {
    const bool typed = k.matches_only
                           ? std::binary_search(k.relationship_types.begin(), k.relationship_types.end(), e.type)
                           : e.type == k.relationship_type;
    const std::uint64_t start = at(k.start, i).identity, end = at(k.end, i).identity;
    const bool joined =
        (e.start == start && e.end == end) || (k.walk == Walk::Undirected && e.start == end && e.end == start);
    return typed && joined;
  }

  // A pattern before the UNWIND meets the statement's one row: row 0
  // creates, and every later row binds what it created.
  Result<void> clause_group(std::size_t first, std::size_t last) {
    matched_.assign(last - first, 0);
    created_.assign(last - first, 0);
    const bool once = first < q_.once_clauses;
    const std::uint64_t met = once ? 1 : alive_;
    for (std::uint64_t i = 0; i < rows_; ++i) {
      if (once && i > 0) {
        for (std::size_t c = first; c < last; ++c)
          if (!(at(c, i) == at(c, 0)))
            return corrupt("resident MERGE row repeats no outcome of the clauses before the UNWIND");
        continue;
      }
      QV_CHECK(group_row(first, last, i));
    }
    if (last - first == 1)
      QV_CHECK(check_merge_static_node_rows(q_, first, std::span(r_.outcomes).subspan(first * rows_, rows_)));
    return group_receipts(first, last, met);
  }

  // A path is matched whole, each relationship once, or created whole; a
  // MATCH's path that drops the row binds none of it.
  Result<void> group_row(std::size_t first, std::size_t last, std::uint64_t i) {
    const bool kept = !dropped_[i];
    for (std::size_t c = first; c < last; ++c)
      if (const char* broken = outcome(c, c - first, i)) return corrupt(broken);
    if (kept && dropped_[i] && last - first > 1)
      for (std::size_t c = first; c < last; ++c)
        if (!at(c, i).absent) return corrupt("resident MERGE path is neither matched nor created whole");
    if (dropped_[i]) return {};
    for (std::size_t c = first + 1; c < last; ++c) {
      const ResidentMergeOutcome& o = at(c, i);
      if (o.created != at(first, i).created) return corrupt("resident MERGE path is neither matched nor created whole");
      if (q_.commands[c].kind != CommandKind::MergeRelationship) continue;
      for (std::size_t d = first; d < c && !o.created; ++d)
        if (q_.commands[d].kind == CommandKind::MergeRelationship && at(d, i).identity == o.identity)
          return corrupt("resident MERGE path matched one relationship twice");
    }
    return local_relationships(first, last, i);
  }

  // A clause's receipts count the rows it met, matched and created; each
  // SET item's the rows its branch took.
  Result<void> group_receipts(std::size_t first, std::size_t last, std::uint64_t met) {
    for (std::size_t c = first; c < last; ++c)
      QV_CHECK(
          check_merge_clause_receipts(q_, c, met, matched_[c - first], created_[c - first], r_.receipts, receipt_));
    return {};
  }

  const ResidentMergeResult& r_;
  const ResidentMergeRequest& q_;
  const std::uint64_t node_rows_, edge_rows_;
  std::uint64_t rows_ = 0, alive_ = 0;
  // Identities the creations take, and those made so far.
  std::uint64_t next_node_, next_edge_;
  std::set<std::uint64_t> created_nodes_, created_edges_;
  // The last node and relationship identities the answer claims to create.
  std::optional<std::uint64_t> last_node_, last_edge_;
  std::unordered_map<std::uint64_t, EdgeShape> edge_shapes_;
  struct JoinHash {
    std::size_t operator()(const std::tuple<std::uint16_t, std::uint64_t, std::uint64_t>& t) const {
      const auto& [type, start, end] = t;
      return std::hash<std::uint64_t>{}(start * 0x9E3779B97F4A7C15ull ^ end ^ (std::uint64_t{type} << 48));
    }
  };
  std::unordered_set<std::tuple<std::uint16_t, std::uint64_t, std::uint64_t>, JoinHash> edge_joins_;  // type, ends
  std::unordered_map<std::uint32_t, std::uint64_t> node_identities_;
  std::unordered_map<std::uint64_t, std::uint32_t> node_rows_of_;
  std::size_t receipt_ = 0;
  std::vector<bool> dropped_;
  // Per clause of the path being checked: the rows it matched and created.
  std::vector<std::uint64_t> matched_, created_;
};

}  // namespace

const char* merge_created_identity_overflow(CommandKind kind, std::uint64_t identity) {
  if (identity != UINT64_MAX) return nullptr;
  ResidentRowBoundRelationshipCommand k;
  k.kind = kind;
  return outcome_texts(k).overflow;
}

// A node's matches: the image's rows ascending, then the statement's nodes
// in the order made. A relationship's come in its walk's order (the
// image's, then the statement's own), each once; without a direction the
// host meets both ways' relationships by identity, ascending.
Result<void> check_merge_split_matches(const ResidentMergeRequest& q, std::size_t d, const ResidentMergeOutcome& a,
                                       const ResidentMergeOutcome& b) {
  using Walk = ResidentRowBoundRelationshipCommand::Walk;
  const auto kind = q.commands[d].kind;
  const bool relationship = kind == CommandKind::MergeRelationship;
  if (kind == CommandKind::CreateNode || kind == CommandKind::CreateRelationship)
    return corrupt(split_texts(q.commands[d]).twice);
  if (kind != CommandKind::NodeMatch && kind != CommandKind::MergeNode && !relationship)
    return corrupt("resident MERGE binds several matches of a clause other than a node's");
  QV_CHECK(merge_only_matches_before(q, d));
  const auto place = [](const ResidentMergeOutcome& o) {
    return std::pair(o.resident_row ? 0 : 1, o.resident_row ? std::uint64_t{*o.resident_row} : o.identity);
  };
  const bool undirected = relationship && q.commands[d].walk == Walk::Undirected;
  const SplitTexts texts = split_texts(q.commands[d]);
  if (a.absent || b.absent) return corrupt(texts.order);
  if (a.created || b.created) return corrupt(texts.creation);
  if (relationship ? a.identity == b.identity : place(a) == place(b)) return corrupt(texts.twice);
  if (undirected ? !(a.identity < b.identity) : !relationship && !(place(a) < place(b))) return corrupt(texts.order);
  return {};
}

// A static node MERGE (literal labels and keys alone, its rows seeing what
// earlier rows made) meets the same candidates on every row: it creates on
// its first row or on none, and every later row binds what it made.
Result<void> check_merge_static_node_rows(const ResidentMergeRequest& q, std::size_t c,
                                          std::span<const ResidentMergeOutcome> outcomes) {
  const auto& k = q.commands[c];
  const bool visible = ((q.read_layers >> static_cast<std::uint8_t>(q.write_layer)) & 1) != 0;
  const auto literal = [](const ResidentRowCreateProperty& p) {
    return p.value.kind == ResidentRowCreateValueInput::Kind::Literal;
  };
  const auto absent = [](const auto& v) { return !v.has_value(); };
  const bool fixed = visible && k.kind == CommandKind::MergeNode &&
                     std::all_of(k.keys.begin(), k.keys.end(), literal) &&
                     std::all_of(k.key_entities.begin(), k.key_entities.end(), absent) &&
                     std::all_of(k.key_programs.begin(), k.key_programs.end(), absent);
  if (!fixed) return {};
  const auto made_rows = std::count_if(outcomes.begin(), outcomes.end(),
                                       [](const ResidentMergeOutcome& o) { return o.created && !o.absent; });
  if (made_rows > 1)
    return corrupt("resident bound node MERGE did not deterministically reuse its zero-match creation");
  std::optional<std::uint64_t> made;
  bool first = true;
  for (const ResidentMergeOutcome& o : outcomes) {
    if (o.absent) continue;
    if (o.created && !first) return corrupt("resident bound node MERGE forged zero-match creation leadership");
    if (made && (o.created || o.resident_row || o.identity != *made))
      return corrupt("resident bound node MERGE did not deterministically reuse its zero-match creation");
    if (o.created) made = o.identity;
    first = false;
  }
  return {};
}

Result<void> check_merge_capacities(const ResidentMergeRequest& q, std::uint64_t nodes, std::uint64_t relationships,
                                    std::span<const std::uint64_t> matched, std::span<const std::uint64_t> made,
                                    std::uint64_t alive) {
  const ResidentRowBoundRelationshipCapacities& k = q.capacities;
  if (k.scratch_bytes == 0) return {};
  if (nodes + relationships > k.intents || relationships > k.local_relationships)
    return corrupt("resident bound-relationship creation provenance exceeds its admitted intent capacity");
  const auto fired = [&](std::uint16_t trigger, ResidentRowBoundMergeBranch branch) -> std::uint64_t {
    const auto& rows = branch == ResidentRowBoundMergeBranch::OnCreate ? made : matched;
    return trigger < rows.size() ? rows[trigger] : 0;
  };
  std::uint64_t entries = 0, labels = 0;
  for (const auto& s : q.property_sets) entries += fired(s.trigger, s.branch);
  for (const auto& s : q.label_sets) labels += fired(s.trigger, s.branch) * s.labels.size();
  if (entries > k.property_entries)
    return corrupt("resident bound-relationship intent properties exceed their admitted capacity");
  if (labels > k.label_entries)
    return corrupt("resident bound-relationship label actions exceed their admitted capacity");
  const bool row_outputs = !q.outputs.empty() && !q.outputs.front().count;
  const std::uint64_t values = row_outputs ? alive * q.outputs.size() : q.outputs.size();
  if (values > k.output_values)
    return corrupt("resident bound-relationship final values exceed their admitted capacity");
  return {};
}

Result<void> check_merge_source_receipt(const ResidentMergeRequest& q, const ResidentExecutionReceipt& r,
                                        std::optional<std::uint64_t> work_rows) {
  if (r.input_cardinality != q.inputs.size() || (work_rows && r.output_cardinality != *work_rows))
    return corrupt("resident bound-relationship source receipt has an invalid cardinality");
  return {};
}

Result<void> check_merge_clause_receipts(const ResidentMergeRequest& q, std::size_t c, std::uint64_t met,
                                         std::uint64_t matched, std::uint64_t made,
                                         const std::vector<ResidentExecutionReceipt>& receipts, std::size_t& at) {
  const auto is = [&](std::uint64_t in, std::uint64_t out) {
    if (at >= receipts.size()) return false;
    const auto& r = receipts[at++];
    return r.input_cardinality == in && r.output_cardinality == out;
  };
  const ClauseReceiptTexts texts = clause_receipt_texts(q.commands[c]);
  if (!is(met, matched)) return corrupt(texts.select);
  if (!is(met, made)) return corrupt(texts.effect);
  const auto sets_agree = [&](const auto& sets) {
    for (const auto& s : sets) {
      if (s.trigger != c) continue;
      const std::uint64_t taken = s.branch == ResidentRowBoundMergeBranch::OnCreate ? made : matched;
      if (!is(met, taken) || !is(taken, taken)) return false;
    }
    return true;
  };
  if (!sets_agree(q.property_sets))
    return corrupt("resident conditional MERGE SET receipts changed branch cardinality");
  if (!sets_agree(q.label_sets)) return corrupt("resident conditional MERGE label receipts changed branch cardinality");
  return {};
}

Result<void> check_merge_final_receipt(const ResidentExecutionReceipt& r, std::uint64_t work_rows,
                                       std::uint64_t alive) {
  if (r.input_cardinality != work_rows || r.output_cardinality != alive)
    return corrupt("resident bound-relationship final relation receipt is malformed");
  return {};
}

Result<void> check_merge_receipt_order(const ResidentMergeRequest& q,
                                       const std::vector<ResidentExecutionReceipt>& receipts,
                                       ResidentDeviceCompletion device) {
  // A missing receipt is named by its obligation; the output's is last.
  const std::vector<const char*> missing = missing_receipt_texts(q);
  if (receipts.size() < missing.size()) return corrupt(missing[receipts.size()]);
  if (receipts.size() > missing.size())
    return corrupt("resident bound-relationship final relation receipt is malformed");
  if (!receipts_match(q.execution, q.obligations(), receipts, device))
    return corrupt("resident row mutation result has missing, reordered, or foreign receipts");
  return {};
}

Result<ResidentDigest> ResidentMergeRequest::compute_fingerprint() const {
  ResidentFingerprintFeed m(types::Blake3::derived_key("quorvanta.resident-row-mutation.bound-relationship-merge.v8"));
  m.raw(project.uuid.bytes().data(), 16);
  m.u64(expected_bookmark.term);
  m.u64(expected_bookmark.index);
  m.u64(expected_graph_revision);
  m.u64(expected_layout_version);
  m.raw(catalog_generation.data(), catalog_generation.size());
  m.u64(execution.high);
  m.u64(execution.low);
  // Each entry by its key's text, as a row of (key, value) pairs streams.
  if (!inputs.well_formed(input_keys.size()))
    return admission("resident bound-relationship input map keys must be non-empty, sorted, and unique");
  m.u64(inputs.size());
  for (std::uint64_t r = 0; r < inputs.size(); ++r) {
    m.u64(inputs.end_of(r) - inputs.begin_of(r));
    for (std::uint64_t i = inputs.begin_of(r); i < inputs.end_of(r); ++i) {
      const ScalarValue& v = inputs.values[i];
      m.text(input_keys[inputs.keys[i]]);
      if (!plain(v)) return admission("resident MERGE input value is not a plain scalar");
      m.scalar(v);
    }
  }
  m.texts(input_keys);
  m.texts(property_names);
  m.ids(property_ids);
  m.texts(label_names);
  m.ids(label_ids);
  m.texts(relationship_type_names);
  m.ids(relationship_type_ids);
  m.u64(commands.size());
  for (const auto& c : commands) {
    m.u8(static_cast<std::uint8_t>(c.kind));
    m.slots<std::uint16_t>(c.labels);
    m.u64(c.keys.size());
    for (const auto& k : c.keys) {
      m.u16(k.property);
      feed_value(m, k.value);
    }
    m.u16(c.relationship_type);
    m.u16(c.start);
    m.u16(c.end);
    m.u16(c.slot);
    m.obligation(c.select_obligation);
    m.obligation(c.effect_obligation);
  }
  m.u64(property_sets.size());
  for (const auto& s : property_sets) {
    m.obligation(s.apply);
    m.obligation(s.effect);
    feed_value(m, s.source);
    m.u16(s.trigger);
    m.u16(s.property);
    m.u8(static_cast<std::uint8_t>(s.branch));
  }
  m.obligation(selection_obligation);
  m.obligation(read_set_obligation);
  m.obligation(output_obligation);
  m.u16(entity_slots);
  m.u64(node_id_origin);
  m.u64(relationship_id_origin);
  m.u8(read_layers);
  m.u8(static_cast<std::uint8_t>(write_layer));
  if (beyond_single_items(*this)) {
    m.u64(commands.size());
    for (const auto& c : commands) m.u8(static_cast<std::uint8_t>(c.walk));
    m.u64(property_sets.size());
    for (const auto& s : property_sets) {
      m.u8(static_cast<std::uint8_t>(s.mode));
      m.u16(s.item);
    }
    m.u64(label_sets.size());
    for (const auto& s : label_sets) {
      m.obligation(s.apply);
      m.obligation(s.effect);
      m.slots<std::uint16_t>(s.labels);
      m.u16(s.trigger);
      m.u16(s.item);
      m.u8(static_cast<std::uint8_t>(s.branch));
    }
    m.u64(outputs.size());
    for (const auto& o : outputs) {
      m.text(o.name);
      m.u16(o.slot);
      m.u8(o.property ? 1 : o.path ? 2 : o.count ? 3 : o.labels ? 4 : o.type ? 5 : 0);
      m.u16(o.property.value_or(0));
    }
  }
  if (unwound) {
    m.u8(1);
    QV_CHECK(resident_row_bound_hash_expression(m, *unwound));
  }
  if (std::any_of(commands.begin(), commands.end(), [](const auto& c) { return c.continues; })) {
    m.u8(3);
    m.u64(commands.size());
    for (const auto& c : commands) m.u8(c.continues ? 1 : 0);
  }
  if (std::any_of(property_sets.begin(), property_sets.end(), [](const auto& s) { return s.entity.has_value(); })) {
    m.u8(2);
    m.u64(property_sets.size());
    for (const auto& s : property_sets) {
      m.u8(s.entity ? 1 : 0);
      m.u16(s.entity ? s.entity->slot : 0);
      m.u16(s.entity ? s.entity->property : 0);
    }
  }
  if (std::any_of(property_sets.begin(), property_sets.end(), [](const auto& s) { return s.row_entry; })) {
    m.u8(5);
    m.u64(property_sets.size());
    for (const auto& s : property_sets) m.u8(s.row_entry ? 1 : 0);
  }
  if (std::any_of(commands.begin(), commands.end(), [](const auto& c) { return !c.key_entities.empty(); })) {
    m.u8(6);
    m.u64(commands.size());
    for (const auto& c : commands) {
      m.u64(c.key_entities.size());
      for (const auto& e : c.key_entities) {
        m.u8(e ? 1 : 0);
        m.u16(e ? e->slot : 0);
        m.u16(e ? e->property : 0);
      }
    }
  }
  if (std::any_of(commands.begin(), commands.end(), [](const auto& c) { return !c.key_programs.empty(); })) {
    m.u8(7);
    m.u64(commands.size());
    for (const auto& c : commands) {
      m.u64(c.key_programs.size());
      for (const auto& program : c.key_programs) {
        m.u8(program ? 1 : 0);
        if (program) resident_merge_feed_key_program(m, *program);
      }
    }
  }
  if (std::any_of(property_sets.begin(), property_sets.end(), [](const auto& s) { return s.program.has_value(); })) {
    m.u8(9);
    m.u64(property_sets.size());
    for (const auto& s : property_sets) {
      m.u8(s.program ? 1 : 0);
      if (s.program) resident_merge_feed_key_program(m, *s.program);
    }
  }
  if (std::any_of(property_sets.begin(), property_sets.end(), [](const auto& s) { return s.map_entity.has_value(); })) {
    m.u8(13);
    m.u64(property_sets.size());
    for (const auto& s : property_sets) {
      m.u8(s.map_entity ? 1 : 0);
      m.u16(s.map_entity.value_or(0));
    }
  }
  if (std::any_of(outputs.begin(), outputs.end(),
                  [](const auto& o) { return o.endpoint != ResidentMergeOutput::Endpoint::None; })) {
    m.u8(14);
    m.u64(outputs.size());
    for (const auto& o : outputs) m.u8(static_cast<std::uint8_t>(o.endpoint));
  }
  if (std::any_of(outputs.begin(), outputs.end(), [](const auto& o) { return o.program.has_value(); })) {
    m.u8(15);
    m.u64(outputs.size());
    for (const auto& o : outputs) {
      m.u8(o.program ? 1 : 0);
      if (o.program) resident_merge_feed_key_program(m, *o.program);
    }
  }
  if (std::any_of(commands.begin(), commands.end(), [](const auto& c) { return c.scans_labelled; })) {
    m.u8(8);
    m.u64(commands.size());
    for (const auto& c : commands) m.u8(c.scans_labelled ? 1 : 0);
  }
  if (std::any_of(commands.begin(), commands.end(), [](const auto& c) { return c.matches_only; })) {
    m.u8(11);
    m.u64(commands.size());
    for (const auto& c : commands) {
      m.u8(c.matches_only ? 1 : 0);
      m.slots<std::uint16_t>(c.relationship_types);
    }
  }
  if (once_clauses != 0) {
    m.u8(12);
    m.u16(once_clauses);
  }
  if (!candidate_limits.empty()) {
    m.u8(4);
    m.u64(candidate_limits.size());
    for (std::uint64_t limit : candidate_limits) m.u64(limit);
    const auto& k = capacities;
    for (std::uint64_t v : {k.node_domain, k.relationship_domain, k.max_rows, k.intents, k.property_entries,
                            k.label_entries, k.node_lineage, k.relationship_lineage, k.unwind_lineage,
                            k.local_relationships, k.value_slot_entries, k.value_cells, k.value_items, k.value_bytes,
                            k.dependencies, k.output_values, k.payload_bytes, k.scratch_bytes})
      m.u64(v);
  }
  return m.digest();
}

Result<void> ResidentMergeRequest::seal() {
  // A request whose bounds cannot be derived keeps none: `validate`
  // answers with why, after the request's own rules.
  if (auto derived = ResidentRowBoundRelationshipCapacities::derive(*this)) capacities = *derived;
  fingerprint = QV_TRY(compute_fingerprint());
  return {};
}

std::vector<ResidentExecutionObligation> ResidentMergeRequest::obligations() const {
  std::vector<ResidentExecutionObligation> out;
  out.reserve(3 + 2 * commands.size() + 2 * property_sets.size() + 2 * label_sets.size());
  out.push_back(selection_obligation);
  for (std::size_t c = 0; c < commands.size(); ++c) {
    out.push_back(commands[c].select_obligation);
    out.push_back(commands[c].effect_obligation);
    for (const auto& s : property_sets) {
      if (s.trigger != c) continue;
      out.push_back(s.apply);
      out.push_back(s.effect);
    }
    for (const auto& s : label_sets) {
      if (s.trigger != c) continue;
      out.push_back(s.apply);
      out.push_back(s.effect);
    }
  }
  out.push_back(read_set_obligation);
  out.push_back(output_obligation);
  return out;
}

Result<void> ResidentMergeRequest::validate() const { return RequestCheck(*this).run(); }

Result<std::uint64_t> ResidentMergeRequest::scratch_bytes(std::uint64_t node_rows, std::uint64_t edge_rows) const {
  std::uint64_t outcomes = 0, reads = 0, total = 0;
  if (__builtin_mul_overflow(std::uint64_t{inputs.size()}, std::uint64_t{commands.size()}, &outcomes) ||
      __builtin_add_overflow(node_rows, edge_rows, &reads) || __builtin_add_overflow(outcomes, reads, &total) ||
      __builtin_mul_overflow(total, std::uint64_t{32}, &total))
    return types::fail(ErrorCode::ResultBudgetExceeded, "resident MERGE scratch accounting overflow");
  return total;
}

ResidentMergeResult ResidentMergeResult::for_request(const ResidentMergeRequest& request,
                                                     ResidentDeviceCompletion completion) {
  ResidentMergeResult r;
  static_cast<ResidentWriteGeneration&>(r) = request.generation();
  r.request_fingerprint = request.fingerprint;
  r.completion = completion;
  return r;
}

Result<ValidatedResidentMergeResult> ResidentMergeResult::validate_for_publication(ResidentMergeResult result,
                                                                                   const ResidentMergeRequest& q,
                                                                                   ResidentMutationBackend backend,
                                                                                   std::uint64_t node_rows,
                                                                                   std::uint64_t edge_rows) {
  const ResidentDeviceCompletion device = backend == ResidentMutationBackend::Cpu
                                              ? ResidentDeviceCompletion::CpuReference
                                              : ResidentDeviceCompletion::Metal;
  PublicationCheck check(result, q, node_rows, edge_rows);
  QV_CHECK(check.run(device));
  ValidatedResidentMergeResult out;
  out.outcomes = std::move(result.outcomes);
  out.read_dependencies = std::move(result.read_dependencies);
  out.rows = check.rows();
  out.output_rows = check.alive();
  out.lineage = std::move(result.lineage);
  return out;
}

}  // namespace qv::execution
