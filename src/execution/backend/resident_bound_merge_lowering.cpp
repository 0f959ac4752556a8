// A run-form MERGE request as a scheduled body and back. Every part is
// lifted into the body's words and lowered again at once: where the words
// give the same part back, the body holds it alone; where they do not, the
// extension keeps the part as the run form says it. So the round trip is
// exact by construction, and the extension holds exactly what the body's
// vocabulary lacks.

#include "execution/backend/resident_bound_merge_lowering.h"
#include "execution/backend/resident_bound_merge_said.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <tuple>
#include <utility>

#include "execution/backend/resident_fingerprint_feed.h"
#include "execution/backend/resident_merge_keys.h"

namespace qv::execution::bound_merge {
namespace {

using types::ErrorCode;
using types::Result;
using Run = execution::ResidentMergeRequest;
using RunClause = execution::ResidentRowBoundRelationshipCommand;
using RunKind = RunClause::Kind;
using RunSet = execution::ResidentRowBoundMergePropertySet;
using RunLabelSet = execution::ResidentRowBoundMergeLabelSet;
using RunOutput = execution::ResidentMergeOutput;
using Semantic = ResidentRowBoundRelationshipCommand;
using SemanticKind = Semantic::Kind;

std::unexpected<types::Error> malformed(std::string message) {
  return types::fail(ErrorCode::GpuAdmissionFailure, std::move(message));
}

// --- clauses ----------------------------------------------------------------

// A MATCH's program command carries only its scan obligation: the effect
// obligation the run form pairs with it is the next one, in the same scope.
ResidentExecutionObligation following(const ResidentExecutionObligation& o) {
  return {o.id + 1, ResidentObligationKind::MutationEffect, o.scope};
}
// The run form's select obligation of a clause is the program's scan (a
// MATCH) or right-hand side (a node or relationship) obligation: the same
// id and scope, of the kind each says.
ResidentExecutionObligation as_kind(ResidentExecutionObligation o, ResidentObligationKind kind) {
  o.kind = kind;
  return o;
}

struct LiftedClause {
  ResidentRowCreateCommand command;
  Semantic semantic;
  std::vector<ResidentRowBoundRelationshipPropertyBinding> bindings;
};

// Key `k` read from a MATCHed node's property instead of its own value.
std::vector<ResidentRowBoundRelationshipPropertyBinding> key_bindings(const RunClause& c, std::uint16_t command) {
  std::vector<ResidentRowBoundRelationshipPropertyBinding> out;
  for (std::size_t k = 0; k < c.key_entities.size() && k < c.keys.size(); ++k) {
    if (!c.key_entities[k]) continue;
    out.push_back({ResidentRowBoundEntitySource{c.key_entities[k]->slot, c.key_entities[k]->property, 0, 0}, command,
                   c.keys[k].property});
  }
  return out;
}

LiftedClause lift_clause(const RunClause& c, std::uint16_t index) {
  LiftedClause out;
  out.bindings = key_bindings(c, index);
  switch (c.kind) {
    case RunKind::NodeMatch:
      out.command = ResidentRowCreateMatch{c.labels, as_kind(c.select_obligation, ResidentObligationKind::PatternScan),
                                           c.slot, c.keys};
      // A scan of labelled nodes is not the body's ordered scan, which reads
      // unlabelled nodes without keys: the extension keeps it.
      out.semantic = Semantic::node_match(c.keys);
      break;
    case RunKind::MergeNode:
    case RunKind::PathNode:
    case RunKind::CreateNode:
      out.command =
          ResidentRowCreateNode{c.labels, c.keys, as_kind(c.select_obligation, ResidentObligationKind::Expression),
                                c.effect_obligation, c.slot};
      out.semantic = Semantic::of(c.kind == RunKind::CreateNode ? SemanticKind::CreateNode : SemanticKind::MergeNode);
      break;
    case RunKind::MergeRelationship:
    case RunKind::CreateRelationship: {
      out.command = ResidentRowCreateRelationship{c.keys,
                                                  as_kind(c.select_obligation, ResidentObligationKind::Expression),
                                                  c.effect_obligation,
                                                  c.slot,
                                                  c.start,
                                                  c.end,
                                                  c.relationship_type};
      const bool undirected = c.walk == RunClause::Walk::Undirected;
      if (c.kind == RunKind::CreateRelationship) out.semantic = Semantic::of(SemanticKind::CreateRelationship);
      else if (c.matches_only) out.semantic = Semantic::match_relationship(c.relationship_types, undirected);
      else out.semantic = Semantic::merge_relationship(undirected);
      break;
    }
  }
  return out;
}

// The key sources of `command` the bindings give: one per key when any key
// has one, none otherwise.
Result<std::vector<std::optional<execution::ResidentMergeEntitySource>>> lowered_key_entities(
    const std::vector<ResidentRowCreateProperty>& keys,
    const std::vector<ResidentRowBoundRelationshipPropertyBinding>& bindings, std::uint16_t command) {
  std::vector<std::optional<execution::ResidentMergeEntitySource>> out(keys.size());
  bool any = false;
  for (const auto& b : bindings) {
    if (b.command != command) continue;
    // A value-slot key is the row's value: `lower` has said it as one.
    if (std::holds_alternative<ResidentRowBoundValueSource>(b.source)) continue;
    const auto* entity = std::get_if<ResidentRowBoundEntitySource>(&b.source);
    if (!entity || entity->delta != 0) return malformed("a MERGE key binding the run form cannot read");
    bool found = false;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (keys[k].property != b.property || out[k]) continue;
      out[k] = execution::ResidentMergeEntitySource{entity->entity, entity->property};
      found = any = true;
      break;
    }
    if (!found) return malformed("a MERGE key binding names no key of its command");
  }
  if (!any) out.clear();
  return out;
}

Result<RunClause> lower_clause(const ResidentRowCreateCommand& command, const Semantic& semantic,
                               const std::vector<ResidentRowBoundRelationshipPropertyBinding>& bindings,
                               std::uint16_t index) {
  RunClause c;
  if (const auto* m = std::get_if<ResidentRowCreateMatch>(&command)) {
    if (semantic.kind != SemanticKind::NodeMatch)
      return malformed("a MATCH command whose semantic is not a node match");
    c.kind = RunKind::NodeMatch;
    c.labels = m->labels;
    c.keys = m->keys;
    c.slot = m->slot;
    c.select_obligation = as_kind(m->obligation, ResidentObligationKind::MutationSelect);
    c.effect_obligation = following(m->obligation);
  } else if (const auto* n = std::get_if<ResidentRowCreateNode>(&command)) {
    if (semantic.kind != SemanticKind::MergeNode && semantic.kind != SemanticKind::CreateNode)
      return malformed("a node command whose semantic is not a node MERGE or CREATE");
    c.kind = semantic.kind == SemanticKind::CreateNode ? RunKind::CreateNode : RunKind::MergeNode;
    c.labels = n->labels;
    c.keys = n->properties;
    c.slot = n->slot;
    c.select_obligation = as_kind(n->rhs_obligation, ResidentObligationKind::MutationSelect);
    c.effect_obligation = n->effect_obligation;
  } else if (const auto* r = std::get_if<ResidentRowCreateRelationship>(&command)) {
    switch (semantic.kind) {
      case SemanticKind::CreateRelationship: c.kind = RunKind::CreateRelationship; break;
      case SemanticKind::MatchRelationship:
        c.kind = RunKind::MergeRelationship;
        c.matches_only = true;
        c.relationship_types = semantic.types;
        break;
      case SemanticKind::MergeRelationship: c.kind = RunKind::MergeRelationship; break;
      default: return malformed("a relationship command whose semantic is not a relationship's");
    }
    c.walk = semantic.undirected ? RunClause::Walk::Undirected : RunClause::Walk::Outgoing;
    c.keys = r->properties;
    c.slot = r->slot;
    c.start = r->start;
    c.end = r->end;
    c.relationship_type = r->relationship_type;
    c.select_obligation = as_kind(r->rhs_obligation, ResidentObligationKind::MutationSelect);
    c.effect_obligation = r->effect_obligation;
  } else {
    return malformed("a MERGE body command the run form has no clause for");
  }
  c.key_entities = QV_TRY(lowered_key_entities(c.keys, bindings, index));
  return c;
}

// --- conditional SETs ----------------------------------------------------------

// The run form numbers a branch's items in statement order; the body keeps
// no numbers, so the property and label sets of one branch are each taken
// as that branch's items in list order.
template <class List>
std::vector<std::uint16_t> branch_items(const List& list) {
  std::vector<std::uint16_t> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::uint16_t n = 0;
    for (std::size_t j = 0; j < i; ++j)
      if (list[j].trigger == list[i].trigger && list[j].branch == list[i].branch) ++n;
    out.push_back(n);
  }
  return out;
}

std::optional<ResidentRowBoundMergePropertySet> lift_set(const RunSet& s, const Run& q) {
  if (s.mode == execution::ResidentRowBoundMergePropertyMode::MapEntry || s.row_entry || s.program || s.map_entity)
    return std::nullopt;
  if (s.trigger >= q.commands.size()) return std::nullopt;
  ResidentRowBoundMergePropertySet out;
  out.apply = s.apply;
  out.effect = s.effect;
  if (s.entity) {
    out.source = ResidentRowBoundMergeEntitySource{0, s.entity->slot, s.entity->property};
  } else if (s.source.kind == ResidentRowCreateValueInput::Kind::Literal) {
    out.source = s.source.literal;
  } else {
    return std::nullopt;  // a row's value: the body's sets write literals and entity reads
  }
  out.trigger = s.trigger;
  out.target = q.commands[s.trigger].slot;
  out.property = s.property;
  out.branch = static_cast<ResidentRowBoundMergeBranch>(s.branch);
  out.mode = s.mode == execution::ResidentRowBoundMergePropertyMode::Replace
                 ? ResidentRowBoundMergePropertyMode::Replace
                 : ResidentRowBoundMergePropertyMode::Assign;
  return out;
}

std::vector<RunSet> lower_sets(const std::vector<ResidentRowBoundMergePropertySet>& sets) {
  std::vector<RunSet> out;
  const auto items = branch_items(sets);
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const auto& s = sets[i];
    RunSet r;
    r.apply = s.apply;
    r.effect = s.effect;
    if (const auto* e = std::get_if<ResidentRowBoundMergeEntitySource>(&s.source)) {
      r.entity = execution::ResidentMergeEntitySource{e->entity, e->property};
      r.source = ResidentRowCreateValueInput::of_literal(types::ScalarValue{});
    } else {
      r.source = ResidentRowCreateValueInput::of_literal(std::get<types::ScalarValue>(s.source));
    }
    r.trigger = s.trigger;
    r.property = s.property;
    r.branch = static_cast<execution::ResidentRowBoundMergeBranch>(s.branch);
    r.mode = s.mode == ResidentRowBoundMergePropertyMode::Replace
                 ? execution::ResidentRowBoundMergePropertyMode::Replace
                 : execution::ResidentRowBoundMergePropertyMode::Assign;
    r.item = items[i];
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<RunLabelSet> lower_label_sets(const std::vector<ResidentRowBoundMergeLabelSet>& sets) {
  std::vector<RunLabelSet> out;
  const auto items = branch_items(sets);
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const auto& s = sets[i];
    out.push_back({s.apply, s.effect, s.labels, s.trigger, items[i],
                   static_cast<execution::ResidentRowBoundMergeBranch>(s.branch)});
  }
  return out;
}

// The body's order: strictly by (trigger, branch, target, property or
// labels). A run-form list in any other order (a property written twice,
// items not in property order) is the extension's.
template <class List, class Key>
bool strictly_ordered(const List& list, Key key) {
  for (std::size_t i = 1; i < list.size(); ++i)
    if (!(key(list[i - 1]) < key(list[i]))) return false;
  return true;
}

struct LiftedSets {
  std::vector<ResidentRowBoundMergePropertySet> property_sets;
  std::vector<ResidentRowBoundMergeLabelSet> label_sets;
  bool property_sets_said = true;
  bool label_sets_said = true;
};

LiftedSets lift_sets(const Run& q) {
  LiftedSets out;
  for (const auto& s : q.property_sets) {
    auto lifted = lift_set(s, q);
    if (lifted) out.property_sets.push_back(std::move(*lifted));
    else out.property_sets_said = false;
  }
  out.property_sets_said =
      out.property_sets_said &&
      strictly_ordered(out.property_sets,
                       [](const auto& s) {
                         return std::tuple(s.trigger, static_cast<std::uint8_t>(s.branch), s.target, s.property);
                       }) &&
      lower_sets(out.property_sets) == q.property_sets;
  for (const auto& s : q.label_sets) {
    if (s.trigger >= q.commands.size()) {
      out.label_sets_said = false;
      continue;
    }
    out.label_sets.push_back({s.labels, s.apply, s.effect, s.trigger, q.commands[s.trigger].slot,
                              static_cast<ResidentRowBoundMergeBranch>(s.branch)});
  }
  const auto sorted_unique = [](const std::vector<std::uint16_t>& l) {
    return !l.empty() && std::adjacent_find(l.begin(), l.end(), std::greater_equal<>()) == l.end();
  };
  out.label_sets_said =
      out.label_sets_said &&
      std::all_of(out.label_sets.begin(), out.label_sets.end(),
                  [&](const auto& s) { return sorted_unique(s.labels); }) &&
      strictly_ordered(out.label_sets,
                       [](const auto& s) {
                         return std::tuple(s.trigger, static_cast<std::uint8_t>(s.branch), s.target, s.labels);
                       }) &&
      lower_label_sets(out.label_sets) == q.label_sets;
  return out;
}

// --- outputs ------------------------------------------------------------------

// A path column names the relationship clause's slot; its nodes are the
// clause's ends in written order.
std::optional<ResidentRowBoundRelationshipOutput> lift_output(const RunOutput& o, const Run& q) {
  if (o.type || o.endpoint != RunOutput::Endpoint::None || o.program) return std::nullopt;
  if (o.count) {
    if (o.property || o.path || o.labels) return std::nullopt;
    if (o.slot == 0) return ResidentRowBoundCountOutput{o.name};
    return ResidentRowBoundEntityCountOutput{o.name, o.slot};
  }
  if (o.path) {
    for (const auto& c : q.commands) {
      if (c.slot != o.slot || c.kind != RunKind::MergeRelationship) continue;
      const bool incoming = c.walk == RunClause::Walk::Incoming;
      return ResidentRowBoundPathOutput{o.name, incoming ? c.end : c.start, o.slot, incoming ? c.start : c.end};
    }
    return std::nullopt;
  }
  if (o.labels) return ResidentRowBoundLabelsOutput{o.name, o.slot};
  if (o.property) return ResidentRowBoundPropertyOutput{o.name, o.slot, *o.property};
  return ResidentRowBoundEntityOutput{o.name, o.slot};
}

RunOutput lower_output(const ResidentRowBoundRelationshipOutput& output) {
  RunOutput o;
  o.name = name(output);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ResidentRowBoundCountOutput>) {
          o.count = true;
        } else if constexpr (std::is_same_v<T, ResidentRowBoundEntityCountOutput>) {
          o.count = true;
          o.slot = v.slot;
        } else if constexpr (std::is_same_v<T, ResidentRowBoundOptionalRelationshipCountOutput>) {
          o.count = true;
          o.slot = v.to;
        } else if constexpr (std::is_same_v<T, ResidentRowBoundEntityOutput>) {
          o.slot = v.slot;
        } else if constexpr (std::is_same_v<T, ResidentRowBoundPropertyOutput>) {
          o.slot = v.slot;
          o.property = v.property;
        } else if constexpr (std::is_same_v<T, ResidentRowBoundLabelsOutput>) {
          o.slot = v.slot;
          o.labels = true;
        } else {
          o.slot = v.relationship;
          o.path = true;
        }
      },
      output);
  return o;
}

std::vector<RunOutput> lower_outputs(const std::vector<ResidentRowBoundRelationshipOutput>& outputs) {
  std::vector<RunOutput> out;
  out.reserve(outputs.size());
  for (const auto& o : outputs) out.push_back(lower_output(o));
  return out;
}

// --- the request around the body ----------------------------------------------

ResidentRowCreateProgram program_frame(const Run& q) {
  ResidentRowCreateProgram p;
  p.input_keys = q.input_keys;
  p.property_names = q.property_names;
  p.property_ids = q.property_ids;
  p.label_names = q.label_names;
  p.label_ids = q.label_ids;
  p.relationship_type_names = q.relationship_type_names;
  p.relationship_type_ids = q.relationship_type_ids;
  p.selection_obligation = q.selection_obligation;
  p.read_set_obligation = q.read_set_obligation;
  p.output_obligation = q.output_obligation;
  p.entity_slots = q.entity_slots;
  return p;
}

void lift_clauses(const Run& q, ResidentRowBoundRelationshipMergeBody& body, ResidentMergeBodyExtension& ext) {
  for (std::size_t c = 0; c < q.commands.size(); ++c) {
    const auto index = static_cast<std::uint16_t>(c);
    auto lifted = lift_clause(q.commands[c], index);
    const auto back = lower_clause(lifted.command, lifted.semantic, lifted.bindings, index);
    if (!back || *back != q.commands[c]) {
      ext.clauses.resize(q.commands.size());
      ext.clauses[c] = q.commands[c];
      lifted.bindings.clear();  // the clause's own keys say where they are read from
    }
    body.program.commands.push_back(std::move(lifted.command));
    body.semantics.push_back(std::move(lifted.semantic));
    body.schedule.stages.emplace_back(ResidentRowBoundCommandStage{index});
    for (auto& b : lifted.bindings) body.schedule.property_bindings.push_back(std::move(b));
  }
  std::sort(
      body.schedule.property_bindings.begin(), body.schedule.property_bindings.end(),
      [](const auto& a, const auto& b) { return std::tie(a.command, a.property) < std::tie(b.command, b.property); });
}

// --- row values as an UNWIND -------------------------------------------------

// The run form reads a MERGE key from the statement's rows; the body reads
// one from a value slot an UNWIND stage fills. Rows of one value each are
// said as the UNWIND of those values, in row order, into value slot 0,
// before the first command: one lineage row per input row, as the run form
// meets them. A key read that way is a null placeholder bound to slot 0.
constexpr std::uint16_t kRowSlot = 0;

// The values a body's leading UNWIND gives the rows, when the body says its
// rows that way: no input rows of its own, one value slot, and every
// value-slot binding reading it.
const ResidentQuantifierValue* unwound_rows(const ResidentRowBoundRelationshipMergeRequest& r) {
  const auto& s = r.body.schedule;
  if (!r.inputs().empty() || s.value_slots != 1 || s.stages.empty()) return nullptr;
  const auto* u = std::get_if<ResidentRowBoundUnwindStage>(&s.stages.front());
  if (!u || u->slot != kRowSlot || u->expression.kind != ResidentQuantifierExpression::Kind::Literal ||
      u->expression.literal.kind != ResidentQuantifierValue::Kind::List)
    return nullptr;
  for (const auto& b : s.property_bindings) {
    const auto* v = std::get_if<ResidentRowBoundValueSource>(&b.source);
    if (v && v->slot != kRowSlot) return nullptr;
  }
  return &u->expression.literal;
}

std::vector<ResidentRowCreateProperty>* command_properties(ResidentRowCreateCommand& command) {
  if (auto* n = std::get_if<ResidentRowCreateNode>(&command)) return &n->properties;
  if (auto* r = std::get_if<ResidentRowCreateRelationship>(&command)) return &r->properties;
  if (auto* m = std::get_if<ResidentRowCreateMatch>(&command)) return &m->keys;
  return nullptr;
}

// The run form's bounds as sealing gives them: derived from the request,
// or only its two domains where they cannot be.
execution::ResidentRowBoundRelationshipCapacities run_capacities(const Run& q) {
  if (auto derived = execution::ResidentRowBoundRelationshipCapacities::derive(q)) return *derived;
  execution::ResidentRowBoundRelationshipCapacities c;
  c.node_domain = q.capacities.node_domain;
  c.relationship_domain = q.capacities.relationship_domain;
  return c;
}

// The body's bounds from its own derivation, or only the two domains where
// it cannot derive them (`validate` then says why).
ResidentRowBoundRelationshipCapacities body_capacities(const ResidentRowBoundRelationshipMergeRequest& r,
                                                       const execution::ResidentRowBoundRelationshipCapacities& run) {
  if (auto derived = resident_row_bound_derive_scheduled_with_merge_sets(r.body, r.inputs(), run.node_domain,
                                                                         run.relationship_domain))
    return *derived;
  ResidentRowBoundRelationshipCapacities c;
  c.node_domain = run.node_domain;
  c.relationship_domain = run.relationship_domain;
  return c;
}

// The lifted request with its row-read MERGE keys said through the leading
// UNWIND, where every row holds one value of the one input key, only MERGE
// keys read it, and the result lowers to exactly `q`; none otherwise.
std::optional<ResidentRowBoundRelationshipMergeRequest> with_rows_unwound(
    const Run& q, const ResidentRowBoundRelationshipMergeRequest& lifted) {
  // A literal holds at most 4,095 items: longer rows stay input maps, which
  // the body's rules refuse for node MERGE keys as they would the literal.
  if (q.input_keys.size() != 1 || q.inputs.size() >= kUnwoundRowsLimit) return std::nullopt;
  ResidentRowBoundRelationshipMergeRequest r = lifted;
  auto& body = r.body;
  auto& bindings = body.schedule.property_bindings;
  const std::size_t entity_bindings = bindings.size();
  for (std::size_t c = 0; c < body.program.commands.size(); ++c) {
    auto* properties = command_properties(body.program.commands[c]);
    if (!properties) return std::nullopt;
    const auto kind = body.semantics[c].kind;
    const bool merge = kind == SemanticKind::MergeNode || kind == SemanticKind::MergeRelationship;
    for (auto& p : *properties) {
      if (p.value.kind != ResidentRowCreateValueInput::Kind::Input) continue;
      if (!merge || p.value.input != 0) return std::nullopt;
      p.value = ResidentRowCreateValueInput::of_literal(types::ScalarValue{});
      bindings.push_back({ResidentRowBoundValueSource{kRowSlot}, static_cast<std::uint16_t>(c), p.property});
    }
  }
  if (bindings.size() == entity_bindings) return std::nullopt;
  std::vector<ResidentQuantifierValue> items;
  items.reserve(q.inputs.size());
  for (std::uint64_t row = 0; row < q.inputs.size(); ++row) {
    const auto begin = q.inputs.begin_of(row);
    if (q.inputs.end_of(row) != begin + 1 || q.inputs.keys[begin] != 0) return std::nullopt;
    auto item = execution::resident_merge_key_operand(q.inputs.values[begin]);
    if (!item) return std::nullopt;
    items.push_back(std::move(*item));
  }
  std::sort(bindings.begin(), bindings.end(), [](const auto& a, const auto& b) {
    return std::tie(a.command, a.property) < std::tie(b.command, b.property);
  });
  std::uint64_t last = 0;
  for (const auto& o : q.obligations()) last = std::max(last, o.id);
  if (last == UINT64_MAX) return std::nullopt;
  ResidentRowBoundUnwindStage unwind{
      ResidentQuantifierExpression::of_literal(ResidentQuantifierValue::of_list(std::move(items))),
      {last + 1, ResidentObligationKind::Expression,
       ResidentObligationScope::of(ResidentObligationScope::Kind::Expression, 0)},
      kRowSlot};
  body.schedule.stages.insert(body.schedule.stages.begin(), std::move(unwind));
  body.schedule.value_slots = 1;
  r.shared_inputs = std::make_shared<const ResidentRowMutationInputs>();
  auto back = lower(r, nullptr);
  if (!back || *back != q) return std::nullopt;
  return r;
}

// The statement's DELETEs as the body's last stages, each target and stage
// with an obligation of its own numbered after every other (the stage's
// scope is its schedule index).
Result<void> lift_deletes(const Run& q, ResidentRowBoundRelationshipMergeBody& body,
                          std::span<const ResidentMergeDelete> deletes) {
  if (deletes.empty()) return {};
  std::uint64_t last = 0;
  for (const auto& o : q.obligations()) last = std::max(last, o.id);
  for (const auto& stage : body.schedule.stages)
    if (const auto* u = std::get_if<ResidentRowBoundUnwindStage>(&stage)) last = std::max(last, u->obligation.id);
  std::size_t slots = q.entity_slots;
  for (const auto& c : q.commands) slots = std::max<std::size_t>(slots, c.slot + 1u);
  const auto next = [&]() -> Result<std::uint64_t> {
    if (last == UINT64_MAX) return malformed("a MERGE body's DELETE obligations pass u64");
    return ++last;
  };
  for (const auto& d : deletes) {
    const std::size_t index = body.schedule.stages.size();
    if (d.slots.empty() || d.slots.size() > 65535 || index > 65535)
      return malformed("a MERGE body's DELETE needs 1 to 65,535 targets within the u16 stages");
    const auto scope =
        ResidentObligationScope::of(ResidentObligationScope::Kind::MutationCommand, static_cast<std::uint16_t>(index));
    ResidentRowBoundDeleteStage stage;
    stage.detach = d.detach;
    for (const std::uint16_t slot : d.slots) {
      if (slot >= slots) return malformed("a MERGE body's DELETE names no clause's entity");
      const std::uint64_t id = QV_TRY(next());
      stage.targets.push_back({{id, ResidentObligationKind::MutationRhs, scope}, slot});
    }
    const std::uint64_t id = QV_TRY(next());
    stage.obligation = {id, ResidentObligationKind::MutationEffect, scope};
    body.schedule.stages.emplace_back(std::move(stage));
  }
  return {};
}

}  // namespace

bool ResidentMergeBodyExtension::empty() const noexcept {
  return clauses.empty() && !property_sets && !label_sets && !outputs && !unwound && once_clauses == 0 &&
         !candidate_limits && !capacities && !no_rows;
}

Result<ResidentMergeLift> lift(const Run& q, Sealing sealing, Rows rows, std::span<const ResidentMergeDelete> deletes) {
  ResidentMergeLift out;
  auto& r = out.request;
  static_cast<ResidentWriteGeneration&>(r) = q.generation();
  // A statement without rows of its own meets one empty row: the body says
  // that with no input maps, and no rows at all only through the extension.
  const bool one_empty_row = rows == Rows::AsTheRecord && q.inputs.size() == 1 && q.inputs.end_of(0) == 0;
  r.shared_inputs =
      std::make_shared<const ResidentRowMutationInputs>(one_empty_row ? ResidentRowMutationInputs{} : q.inputs);
  r.node_id_origin = q.node_id_origin;
  r.relationship_id_origin = q.relationship_id_origin;
  r.read_layers = q.read_layers;
  r.write_layer = q.write_layer;
  auto& body = r.body;
  body.program = program_frame(q);
  body.capacities = q.capacities;
  ResidentMergeBodyExtension ext;
  lift_clauses(q, body, ext);
  if (q.candidate_limits.size() == q.commands.size()) body.candidate_limits = q.candidate_limits;
  else ext.candidate_limits = q.candidate_limits;
  auto sets = lift_sets(q);
  body.property_sets = std::move(sets.property_sets);
  body.label_sets = std::move(sets.label_sets);
  // An entity-sourced SET's payload says a value only where the statement
  // fixes it (resident_bound_merge_said.h): one of the values it writes.
  if (std::any_of(body.property_sets.begin(), body.property_sets.end(),
                  [](const auto& s) { return std::holds_alternative<ResidentRowBoundMergeEntitySource>(s.source); })) {
    const std::uint64_t bytes = QV_TRY(resident_merge_written_value_bytes(body, q.inputs));
    for (auto& s : body.property_sets)
      if (auto* e = std::get_if<ResidentRowBoundMergeEntitySource>(&s.source)) e->value_bytes = bytes;
  }
  if (!sets.property_sets_said) ext.property_sets = q.property_sets;
  if (!sets.label_sets_said) ext.label_sets = q.label_sets;
  bool outputs_said = true;
  for (const auto& o : q.outputs) {
    auto lifted = lift_output(o, q);
    if (lifted) body.outputs.push_back(std::move(*lifted));
    else outputs_said = false;
  }
  if (!outputs_said || lower_outputs(body.outputs) != q.outputs) ext.outputs = q.outputs;
  ext.unwound = q.unwound;
  ext.once_clauses = q.once_clauses;
  if (run_capacities(q) != q.capacities) ext.capacities = q.capacities;
  ext.no_rows = q.inputs.empty();
  ResidentMergeBodyExtension rest = ext;
  rest.no_rows = false;
  if (rest.empty() && rows == Rows::AsTheRecord) {
    if (auto unwound = with_rows_unwound(q, r)) {
      r = std::move(*unwound);
      ext.no_rows = false;
    }
  }
  QV_CHECK(lift_deletes(q, r.body, deletes));
  body.capacities = body_capacities(r, q.capacities);
  if (sealing == Sealing::Fingerprint) r.fingerprint = QV_TRY(r.compute_fingerprint());
  if (!ext.empty()) out.extension = std::move(ext);
  return out;
}

Result<Run> lower(const ResidentRowBoundRelationshipMergeRequest& r, const ResidentMergeBodyExtension* ext,
                  Sealing sealing) {
  const auto& body = r.body;
  const auto& p = body.program;
  if (p.commands.size() != body.semantics.size()) return malformed("a MERGE body needs one semantic per command");
  if (ext && !ext->clauses.empty() && ext->clauses.size() != p.commands.size())
    return malformed("a MERGE body extension needs one clause entry per command");
  Run q;
  static_cast<ResidentWriteGeneration&>(q) = r.generation();
  q.input_keys = p.input_keys;
  q.property_names = p.property_names;
  q.property_ids = p.property_ids;
  q.label_names = p.label_names;
  q.label_ids = p.label_ids;
  q.relationship_type_names = p.relationship_type_names;
  q.relationship_type_ids = p.relationship_type_ids;
  q.selection_obligation = p.selection_obligation;
  q.read_set_obligation = p.read_set_obligation;
  q.output_obligation = p.output_obligation;
  q.entity_slots = p.entity_slots;
  const ResidentQuantifierValue* rows = unwound_rows(r);
  const bool row_keys =
      std::any_of(body.schedule.property_bindings.begin(), body.schedule.property_bindings.end(),
                  [](const auto& b) { return std::holds_alternative<ResidentRowBoundValueSource>(b.source); });
  if (row_keys && !rows) return malformed("a MERGE key binding the run form cannot read");
  if (rows) {
    if (p.input_keys.size() != 1) return malformed("a MERGE body's unwound rows need the one input key they fill");
    for (const auto& item : rows->items) {
      q.inputs.add(0, QV_TRY(resident_row_bound_value_to_scalar(item)));
      q.inputs.end_row();
    }
  } else if (!r.inputs().empty()) {
    q.inputs = r.inputs();
  } else if (!ext || !ext->no_rows) {
    q.inputs.end_row();
  }
  for (std::size_t c = 0; c < p.commands.size(); ++c) {
    if (ext && !ext->clauses.empty() && ext->clauses[c]) {
      q.commands.push_back(*ext->clauses[c]);
      continue;
    }
    ResidentRowCreateCommand command = p.commands[c];
    if (rows) {
      auto* properties = command_properties(command);
      for (const auto& b : body.schedule.property_bindings) {
        if (b.command != c || !std::holds_alternative<ResidentRowBoundValueSource>(b.source) || !properties) continue;
        for (auto& prop : *properties)
          if (prop.property == b.property) prop.value = ResidentRowCreateValueInput::of_input(0);
      }
    }
    q.commands.push_back(QV_TRY(
        lower_clause(command, body.semantics[c], body.schedule.property_bindings, static_cast<std::uint16_t>(c))));
  }
  q.property_sets = ext && ext->property_sets ? *ext->property_sets : lower_sets(body.property_sets);
  q.label_sets = ext && ext->label_sets ? *ext->label_sets : lower_label_sets(body.label_sets);
  q.outputs = ext && ext->outputs ? *ext->outputs : lower_outputs(body.outputs);
  q.candidate_limits = ext && ext->candidate_limits ? *ext->candidate_limits : body.candidate_limits;
  if (ext) {
    q.unwound = ext->unwound;
    q.once_clauses = ext->once_clauses;
  }
  q.node_id_origin = r.node_id_origin;
  q.relationship_id_origin = r.relationship_id_origin.value_or(0);
  q.read_layers = r.read_layers;
  q.write_layer = r.write_layer;
  q.capacities = {};
  q.capacities.node_domain = body.capacities.node_domain;
  q.capacities.relationship_domain = body.capacities.relationship_domain;
  q.capacities = ext && ext->capacities ? *ext->capacities : run_capacities(q);
  if (sealing == Sealing::Fingerprint) q.fingerprint = QV_TRY(q.compute_fingerprint());
  return q;
}

Result<ResidentMergeRecord> build_record(const Run& q, std::span<const ResidentMergeDelete> deletes) {
  // A body said alone is fingerprinted by the builder below.
  ResidentMergeLift lifted = QV_TRY(lift(q, Sealing::Skip, Rows::AsTheRecord, deletes));
  ResidentMergeRecord out{std::move(lifted), std::nullopt};
  if (out.lifted.extension) {
    out.lifted.request.fingerprint = QV_TRY(out.lifted.request.compute_fingerprint());
    return out;
  }
  const auto& r = out.lifted.request;
  const auto& body = r.body;
  const ResidentRowBoundMergeHeader header{
      r, r.execution, r.node_id_origin, r.relationship_id_origin, r.output_budget, r.read_layers, r.write_layer};
  auto built = build_scheduled_bound_relationship_merge_with_merge_sets(
      header, r.inputs(), body.program, body.semantics, body.candidate_limits, body.schedule, body.property_sets,
      body.label_sets, body.outputs, body.capacities.node_domain, body.capacities.relationship_domain);
  if (built) {
    out.lifted.request = std::move(*built);
    return out;
  }
  out.refusal = std::move(built.error());
  out.lifted.request.fingerprint = QV_TRY(out.lifted.request.compute_fingerprint());
  return out;
}

Result<ResidentDigest> fingerprint(const ResidentMergeLift& lifted) {
  const ResidentDigest body = QV_TRY(lifted.request.compute_fingerprint());
  if (!lifted.extension) return body;
  const ResidentDigest run = QV_TRY(lower(lifted)).fingerprint;
  ResidentFingerprintFeed h(
      types::Blake3::derived_key("quorvanta.resident-row-mutation.bound-relationship-merge.extension.v1"));
  h.raw(body.data(), body.size());
  h.raw(run.data(), run.size());
  return h.digest();
}

}  // namespace qv::execution::bound_merge
