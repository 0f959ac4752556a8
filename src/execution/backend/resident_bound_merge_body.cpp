#include "execution/backend/resident_bound_merge_body.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "execution/backend/resident_row_create_reads.h"

namespace qv::execution::bound_merge {
namespace {

using types::ErrorCode;
using types::Result;
using types::ScalarValue;
using types::ValueKind;
using Kind = ResidentObligationKind;
using ScopeKind = ResidentObligationScope::Kind;
using Semantic = ResidentRowBoundRelationshipCommand::Kind;
using ValueInputKind = ResidentRowCreateValueInput::Kind;

std::unexpected<types::Error> admission(std::string message) {
  return types::fail(ErrorCode::GpuAdmissionFailure, std::move(message));
}
std::unexpected<types::Error> budget(std::string message) {
  return types::fail(ErrorCode::ResultBudgetExceeded, std::move(message));
}

// clang-format off
constexpr const char* kM1 = "resident bound-relationship semantics and candidate bounds must align with one output-free generalized command stream";
constexpr const char* kM4 = "resident ordered node MATCH currently admits only an unlabelled property-free read-own-writes scan";
constexpr const char* kM20 = "resident bound-relationship route requires an exact ordered node/relationship CREATE profile, standalone node MERGE, or one-to-two relationship MERGE profile";
constexpr const char* kM27 = "resident bound-relationship path must bind one explicit MERGE relationship and its two node endpoints";
// clang-format on
constexpr const char* kM3 = "resident bound-relationship semantics disagree with the generalized command variant";
constexpr const char* kS7 = "resident row CREATE has a missing, duplicate, or mis-scoped obligation";
constexpr std::size_t kStages = 64;
constexpr std::size_t kGraphFreeStages = 65535;
constexpr std::uint16_t kValueSlots = 128;

enum class SlotKind : std::uint8_t { Unbound, Node, Relationship };

std::uint16_t command_slot(const ResidentRowCreateCommand& c) {
  if (const auto* m = std::get_if<ResidentRowCreateMatch>(&c)) return m->slot;
  if (const auto* n = std::get_if<ResidentRowCreateNode>(&c)) return n->slot;
  if (const auto* r = std::get_if<ResidentRowCreateRelationship>(&c)) return r->slot;
  return 0;
}
const std::vector<ResidentRowCreateProperty>* command_properties(const ResidentRowCreateCommand& c) {
  if (const auto* n = std::get_if<ResidentRowCreateNode>(&c)) return &n->properties;
  if (const auto* r = std::get_if<ResidentRowCreateRelationship>(&c)) return &r->properties;
  return nullptr;
}
bool has_property(const std::vector<ResidentRowCreateProperty>& list, std::uint16_t property) {
  const auto at = std::lower_bound(list.begin(), list.end(), property,
                                   [](const ResidentRowCreateProperty& p, std::uint16_t v) { return p.property < v; });
  return at != list.end() && at->property == property;
}
// Whether command `c` is the MERGE a conditional SET or binding may hang on.
bool merge_command(const ResidentRowBoundRelationshipMergeBody& b, std::size_t c) {
  const auto s = b.semantics[c].kind;
  return (std::holds_alternative<ResidentRowCreateNode>(b.program.commands[c]) && s == Semantic::MergeNode) ||
         (std::holds_alternative<ResidentRowCreateRelationship>(b.program.commands[c]) &&
          s == Semantic::MergeRelationship);
}

auto property_set_key(const ResidentRowBoundMergePropertySet& s) {
  return std::tuple(s.trigger, static_cast<std::uint8_t>(s.branch), s.target, s.property);
}
auto label_set_key(const ResidentRowBoundMergeLabelSet& s) { return std::tie(s.trigger, s.branch, s.target, s.labels); }

// A body's literal values the program check does not know (temporal, list
// and map scalars) stand as null there: the body checks them itself.
void null_unknown_literals(std::vector<ResidentRowCreateProperty>& list) {
  for (auto& p : list) {
    if (p.value.kind != ValueInputKind::Literal) continue;
    const auto k = p.value.literal.kind();
    if (static_cast<std::uint8_t>(k) >= static_cast<std::uint8_t>(ValueKind::Date))
      p.value.literal = ScalarValue::null();
  }
}

// A MERGE key a dynamic binding supplies is known only at run time: its
// place holds a non-null stand-in for the checks.
std::vector<ResidentRowCreateProperty> with_bound_placeholders(const ResidentRowBoundRelationshipMergeBody& b,
                                                               std::size_t c,
                                                               std::vector<ResidentRowCreateProperty> list) {
  for (const auto& binding : b.schedule.property_bindings) {
    if (binding.command != c) continue;
    for (auto& p : list) {
      if (p.property == binding.property)
        p.value = ResidentRowCreateValueInput::of_literal(ScalarValue::boolean(false));
    }
  }
  return list;
}

class ObligationSet {
 public:
  explicit ObligationSet(const std::vector<ResidentExecutionObligation>& initial) {
    for (const auto& o : initial) used_.insert(o.id);
  }
  bool pass(const ResidentExecutionObligation& o, Kind kind, ScopeKind scope, std::uint16_t index = 0) {
    if (o.id == 0 || o.kind != kind || o.scope != ResidentObligationScope::of(scope, index)) return false;
    return used_.insert(o.id).second;
  }

 private:
  std::set<std::uint64_t> used_;
};

struct ProgramFacts {
  std::vector<SlotKind> kinds;
  std::map<std::uint16_t, std::pair<std::uint16_t, std::uint16_t>> relationship_merges;
  std::size_t node_merges = 0;
};

Result<void> validate_match_keys(const ResidentRowCreateProgram& p,
                                 const std::vector<ResidentRowCreateProperty>& keys) {
  for (std::size_t i = 1; i < keys.size(); ++i) {
    if (keys[i - 1].property >= keys[i].property)
      return admission("resident bound-relationship key properties must be sorted and unique");
  }
  for (const auto& key : keys) {
    if (key.property >= p.property_names.size())
      return admission("resident bound-relationship property-name slot is out of bounds");
    if (key.value.kind == ValueInputKind::Input) {
      if (key.value.input >= p.input_keys.size())
        return admission("resident bound-relationship input-key slot is out of bounds");
    } else if (key.value.kind == ValueInputKind::Literal) {
      QV_CHECK(resident_row_bound_scalar_payload_bytes(key.value.literal));
    } else {
      return admission("resident bound-relationship keys require already-evaluated canonical scalar values");
    }
  }
  return {};
}

// Step 4 of the program rules: every command against its semantic.
Result<ProgramFacts> validate_commands(const ResidentRowBoundRelationshipMergeBody& b) {
  const auto& p = b.program;
  ProgramFacts facts;
  facts.kinds.assign(p.entity_slots, SlotKind::Unbound);
  for (std::size_t i = 0; i < p.commands.size(); ++i) {
    const auto& s = b.semantics[i];
    const auto c = b.candidate_limits[i];
    if (((s.kind == Semantic::CreateNode || s.kind == Semantic::CreateRelationship) && c != 1) ||
        ((s.kind == Semantic::MergeNode || s.kind == Semantic::MergeRelationship) && c == 0))
      return admission("resident bound-relationship command candidate limit is incompatible with its semantics");
    if (const auto* m = std::get_if<ResidentRowCreateMatch>(&p.commands[i])) {
      if (s.kind != Semantic::NodeMatch && s.kind != Semantic::OrderedNodeScan) return admission(kM3);
      if (s.kind == Semantic::OrderedNodeScan && (!m->labels.empty() || !s.keys.empty())) return admission(kM4);
      QV_CHECK(validate_match_keys(p, s.keys));
      facts.kinds[m->slot] = SlotKind::Node;
    } else if (const auto* r = std::get_if<ResidentRowCreateRelationship>(&p.commands[i])) {
      const auto inputs = p.input_keys.size(), names = p.property_names.size();
      if (s.kind == Semantic::CreateRelationship) {
        QV_CHECK(resident_row_bound_validate_properties(inputs, names, r->properties, false));
      } else if (s.kind == Semantic::MergeRelationship) {
        QV_CHECK(
            resident_row_bound_validate_properties(inputs, names, with_bound_placeholders(b, i, r->properties), true));
        if (facts.relationship_merges.size() == SIZE_MAX)
          return budget("resident bound-relationship MERGE count overflows usize");
        facts.relationship_merges[r->slot] = {r->start, r->end};
      } else if (s.kind == Semantic::MatchRelationship) {
        bool ordered = true;
        for (std::size_t t = 0; t < s.types.size(); ++t) {
          ordered = ordered && s.types[t] < p.relationship_type_names.size() && (t == 0 || s.types[t - 1] < s.types[t]);
        }
        if (!ordered) return admission("resident bound-relationship MATCH types must be sorted, unique, and in bounds");
        QV_CHECK(resident_row_bound_validate_properties(inputs, names, r->properties, false));
      } else {
        return admission(kM3);
      }
      facts.kinds[r->slot] = SlotKind::Relationship;
    } else if (const auto* n = std::get_if<ResidentRowCreateNode>(&p.commands[i])) {
      if (s.kind == Semantic::CreateNode) {
        QV_CHECK(
            resident_row_bound_validate_properties(p.input_keys.size(), p.property_names.size(), n->properties, false));
      } else if (s.kind == Semantic::MergeNode) {
        QV_CHECK(resident_row_bound_validate_merge_node_properties(p.input_keys.size(), p.property_names.size(),
                                                                   with_bound_placeholders(b, i, n->properties)));
        if (facts.node_merges == SIZE_MAX) return budget("resident bound node MERGE count overflows usize");
        ++facts.node_merges;
      } else {
        return admission(kM3);
      }
      facts.kinds[n->slot] = SlotKind::Node;
    } else {
      return admission(kM3);  // a SET of matched nodes is no command of this body
    }
  }
  return facts;
}

Result<void> validate_conditional_sets(const ResidentRowBoundRelationshipMergeBody& b, const ProgramFacts& facts) {
  const auto& p = b.program;
  const auto bound = [&](std::uint16_t s) { return s < facts.kinds.size() && facts.kinds[s] != SlotKind::Unbound; };
  for (const auto& set : b.property_sets) {
    if (set.trigger >= p.commands.size())
      return admission("resident conditional MERGE property SET names a foreign trigger command");
    if (!merge_command(b, set.trigger))
      return admission("resident conditional property SET must target a node or relationship MERGE command");
    const auto& trigger = p.commands[set.trigger];
    if (set.property >= p.property_names.size() || !bound(set.target) ||
        (set.target == command_slot(trigger) && has_property(*command_properties(trigger), set.property)))
      return admission("resident conditional MERGE property SET has an invalid target, property, or identity overlap");
    if (const auto* e = std::get_if<ResidentRowBoundMergeEntitySource>(&set.source)) {
      if (!bound(e->entity) || e->property >= p.property_names.size())
        return admission("resident conditional MERGE property source names an invalid entity or property");
    } else {
      QV_CHECK(resident_row_bound_scalar_payload_bytes(std::get<ScalarValue>(set.source)));
    }
  }
  for (const auto& set : b.label_sets) {
    if (set.trigger >= p.commands.size())
      return admission("resident conditional MERGE label SET names a foreign trigger command");
    bool valid = std::holds_alternative<ResidentRowCreateNode>(p.commands[set.trigger]) &&
                 b.semantics[set.trigger].kind == Semantic::MergeNode && set.target < facts.kinds.size() &&
                 facts.kinds[set.target] == SlotKind::Node && !set.labels.empty();
    for (std::size_t i = 0; valid && i < set.labels.size(); ++i)
      valid = set.labels[i] < p.label_names.size() && (i == 0 || set.labels[i - 1] < set.labels[i]);
    if (!valid)
      return admission("resident conditional MERGE label SET has an invalid trigger, target, or label stream");
  }
  return {};
}

// Which bodies without one or two relationship MERGEs the route admits.
Result<void> validate_route(const ResidentRowBoundRelationshipMergeBody& b, const ProgramFacts& facts) {
  const std::size_t n = facts.node_merges, k = facts.relationship_merges.size();
  bool consulted = false;
  if (n == 0 && k == 0) {
    consulted = b.exact_ordered_match_create_star_create_node_profile() ||
                b.exact_ordered_match_create_star_match_create_node_profile() || b.exact_graph_free_create_profile() ||
                b.exact_created_list_property_overlay_profile() ||
                b.exact_ordered_alias_relationship_create_profile() || b.exact_match_create_delete_profile() ||
                b.anonymous_match_create_shape();
  }
  if (n <= 1 && k == 0) consulted = consulted || b.exact_ordered_graph_free_relationship_create_profile();
  const bool single = n == 1 && k == 0;
  const bool property_set = single && b.exact_node_merge_property_set_profile();
  const bool label_set = single && b.exact_node_merge_label_set_profile();
  const bool property_source = single && b.exact_node_merge_property_source_profile();
  if (single) {
    consulted = consulted || b.exact_create3_11_graph_free_relationship_create_profile() ||
                b.exact_single_node_merge_profile() || b.exact_merge_optional_undirected_count_profile() ||
                property_set || label_set || property_source || b.exact_ordered_create_multi_match_node_profile() ||
                b.exact_constant_with_node_merge_profile() || b.exact_delete_then_node_merge_profile();
  }
  if (k == 0) consulted = consulted || b.exact_dynamic_node_merge_profile();
  consulted = consulted || b.exact_scheduled_merge9_node_merge_profile();
  if (!b.property_sets.empty()) {
    const bool admitted =
        n == 0 && k == 1 ? b.exact_relationship_merge_property_set_profile() : property_source || property_set;
    if (!admitted)
      return admission("resident conditional MERGE property SET requires an exact admitted literal SET profile");
  }
  if (!b.label_sets.empty() && !label_set)
    return admission("resident conditional MERGE label SET requires an exact admitted static-label profile");
  if (k != 1 && k != 2 && !consulted) return admission(kM20);
  return {};
}

Result<void> validate_outputs(const ResidentRowBoundRelationshipMergeBody& b, const ProgramFacts& facts) {
  const auto& kinds = facts.kinds;
  const auto is = [&](std::uint16_t s, SlotKind k) { return s < kinds.size() && kinds[s] == k; };
  const auto bound = [&](std::uint16_t s) { return s < kinds.size() && kinds[s] != SlotKind::Unbound; };
  std::set<std::string_view> names;
  for (const auto& output : b.outputs) {
    const auto& n = name(output);
    if (n.empty() || !names.insert(n).second || is_aggregate(output) != is_aggregate(b.outputs.front()))
      return admission("resident bound-relationship outputs require unique names and one aggregate mode");
    if (const auto* o = std::get_if<ResidentRowBoundEntityCountOutput>(&output)) {
      if (!bound(o->slot)) return admission("resident bound-relationship output entity is unbound");
    } else if (const auto* e = std::get_if<ResidentRowBoundEntityOutput>(&output)) {
      if (!bound(e->slot)) return admission("resident bound-relationship output entity is unbound");
    } else if (const auto* c = std::get_if<ResidentRowBoundOptionalRelationshipCountOutput>(&output)) {
      if (c->from == c->to || !is(c->from, SlotKind::Node) || !is(c->to, SlotKind::Node))
        return admission("resident post-MERGE OPTIONAL relationship count requires two distinct bound node slots");
    } else if (const auto* pr = std::get_if<ResidentRowBoundPropertyOutput>(&output)) {
      if (!bound(pr->slot) || pr->property >= b.program.property_names.size())
        return admission("resident bound-relationship property output has an invalid entity or property slot");
    } else if (const auto* l = std::get_if<ResidentRowBoundLabelsOutput>(&output)) {
      if (!is(l->slot, SlotKind::Node))
        return admission("resident bound-relationship labels output requires a bound node");
    } else if (const auto* path = std::get_if<ResidentRowBoundPathOutput>(&output)) {
      const auto merge = facts.relationship_merges.find(path->relationship);
      if (merge == facts.relationship_merges.end())
        return admission("resident bound-relationship path must resolve an explicit MERGE relationship slot");
      const auto [start, end] = merge->second;
      const bool ends = (path->start == start && path->end == end) || (path->start == end && path->end == start);
      if (!ends || !is(path->start, SlotKind::Node) || !is(path->end, SlotKind::Node) ||
          !is(path->relationship, SlotKind::Relationship))
        return admission(kM27);
    }
  }
  return {};
}

}  // namespace

const std::string& name(const ResidentRowBoundRelationshipOutput& output) {
  return std::visit([](const auto& o) -> const std::string& { return o.name; }, output);
}
bool is_aggregate(const ResidentRowBoundRelationshipOutput& output) {
  return std::holds_alternative<ResidentRowBoundCountOutput>(output) ||
         std::holds_alternative<ResidentRowBoundEntityCountOutput>(output) ||
         std::holds_alternative<ResidentRowBoundOptionalRelationshipCountOutput>(output);
}

Result<void> ResidentRowBoundRelationshipMergeBody::validate_program() const {
  const auto& p = program;
  if (semantics.size() != p.commands.size() || candidate_limits.size() != p.commands.size() || !p.outputs.empty() ||
      p.continuation || !p.matched_reads.empty())
    return admission(kM1);
  for (std::size_t i = 1; i < property_sets.size(); ++i) {
    if (!(property_set_key(property_sets[i - 1]) < property_set_key(property_sets[i]))) return admission(kM1);
  }
  for (std::size_t i = 1; i < label_sets.size(); ++i) {
    if (!(label_set_key(label_sets[i - 1]) < label_set_key(label_sets[i]))) return admission(kM1);
  }
  {
    ResidentRowCreateProgram checked = p;
    std::set<std::uint16_t> reads, late;
    for (std::size_t i = 0; i < checked.commands.size(); ++i) {
      auto& c = checked.commands[i];
      if (auto* m = std::get_if<ResidentRowCreateMatch>(&c)) null_unknown_literals(m->keys);
      if (auto* n = std::get_if<ResidentRowCreateNode>(&c)) null_unknown_literals(n->properties);
      if (auto* r = std::get_if<ResidentRowCreateRelationship>(&c)) null_unknown_literals(r->properties);
      if (semantics[i].kind == Semantic::MatchRelationship) reads.insert(static_cast<std::uint16_t>(i));
      if (semantics[i].kind == Semantic::OrderedNodeScan) late.insert(static_cast<std::uint16_t>(i));
    }
    QV_CHECK(resident_row_create_validate_with_read_relationship_commands(checked, &reads, &late));
  }
  const ProgramFacts facts = QV_TRY(validate_commands(*this));
  QV_CHECK(validate_conditional_sets(*this, facts));
  QV_CHECK(validate_route(*this, facts));
  QV_CHECK(validate_outputs(*this, facts));
  return validate_schedule();
}

Result<void> ResidentRowBoundRelationshipMergeBody::validate_schedule() const {
  const auto& p = program;
  const auto& stages = schedule.stages;
  const std::size_t most = exact_graph_free_create_profile() ? kGraphFreeStages : kStages;
  if (stages.empty() || stages.size() > most || schedule.value_slots > kValueSlots)
    return admission("resident bound-relationship schedule exceeds its stage or value-slot boundary");
  const auto& bindings = schedule.property_bindings;
  for (std::size_t i = 1; i < bindings.size(); ++i) {
    if (std::pair(bindings[i - 1].command, bindings[i - 1].property) >=
        std::pair(bindings[i].command, bindings[i].property))
      return admission("resident bound-relationship dynamic property bindings must be sorted and unique");
  }
  for (const auto& binding : bindings) {
    if (binding.command >= p.commands.size() || binding.command >= semantics.size())
      return admission("resident bound-relationship dynamic property binding names a foreign command");
    if (!merge_command(*this, binding.command))
      return admission("resident bound-relationship dynamic property binding must target MERGE");
    if (!has_property(*command_properties(p.commands[binding.command]), binding.property))
      return admission("resident bound-relationship dynamic property binding names an invalid property");
    bool valid = true;
    if (const auto* e = std::get_if<ResidentRowBoundEntitySource>(&binding.source)) {
      valid = e->entity < p.entity_slots && e->property < p.property_names.size() && (e->delta == 0 || e->delta == 1);
    } else {
      valid = std::get<ResidentRowBoundValueSource>(binding.source).slot < schedule.value_slots;
    }
    if (!valid) return admission("resident bound-relationship dynamic property binding has an invalid source");
  }

  ObligationSet used(p.obligations());
  std::set<std::uint16_t> live, values;
  std::size_t next = 0;
  for (std::size_t k = 0; k < stages.size(); ++k) {
    if (k > 65535) return admission("resident bound-relationship schedule index exceeds u16");
    const auto index = static_cast<std::uint16_t>(k);
    if (const auto* stage = std::get_if<ResidentRowBoundCommandStage>(&stages[k])) {
      const std::uint16_t c = stage->command;
      if (c != next) return admission("resident bound-relationship schedule must execute every command once in order");
      if (next >= p.commands.size()) return admission("resident bound-relationship schedule names a foreign command");
      if (const auto* r = std::get_if<ResidentRowCreateRelationship>(&p.commands[c])) {
        if (!live.contains(r->start) || !live.contains(r->end))
          return admission("resident bound-relationship schedule dropped a relationship endpoint");
      }
      const std::uint16_t slot = command_slot(p.commands[c]);
      if (live.contains(slot)) return admission("resident bound-relationship schedule rebound a live entity slot");
      for (const auto& binding : bindings) {
        if (binding.command != c) continue;
        if (const auto* e = std::get_if<ResidentRowBoundEntitySource>(&binding.source)) {
          if (!live.contains(e->entity))
            return admission("resident bound-relationship dynamic property reads an out-of-scope entity");
        } else if (!values.contains(std::get<ResidentRowBoundValueSource>(binding.source).slot)) {
          return admission("resident bound-relationship dynamic property reads an out-of-scope value slot");
        }
      }
      live.insert(slot);
      for (const auto& set : property_sets) {
        if (set.trigger != c) continue;
        const auto* e = std::get_if<ResidentRowBoundMergeEntitySource>(&set.source);
        if ((e && !live.contains(e->entity)) || !live.contains(set.target))
          return admission("resident conditional MERGE property source or target is not live at its trigger");
        if (!used.pass(set.apply, Kind::MutationRhs, ScopeKind::MutationCommand, c) ||
            !used.pass(set.effect, Kind::MutationEffect, ScopeKind::MutationCommand, c))
          return admission(kS7);
      }
      for (const auto& set : label_sets) {
        if (set.trigger != c) continue;
        if (!live.contains(set.target))
          return admission("resident conditional MERGE label target is not live at its trigger");
        if (!used.pass(set.apply, Kind::MutationRhs, ScopeKind::MutationCommand, c) ||
            !used.pass(set.effect, Kind::MutationEffect, ScopeKind::MutationCommand, c))
          return admission(kS7);
      }
      ++next;
    } else if (const auto* unwind = std::get_if<ResidentRowBoundUnwindStage>(&stages[k])) {
      if (unwind->slot >= schedule.value_slots)
        return admission("resident bound-relationship UNWIND output slot is out of bounds");
      std::uint64_t nodes = 0;
      QV_CHECK(resident_row_bound_validate_expression(unwind->expression, values, schedule.value_slots, 0, nodes));
      if (!used.pass(unwind->obligation, Kind::Expression, ScopeKind::Expression, index)) return admission(kS7);
      values.insert(unwind->slot);
    } else if (const auto* project = std::get_if<ResidentRowBoundProjectStage>(&stages[k])) {
      bool ordered = true;
      for (std::size_t i = 0; i < project->scope.size(); ++i) {
        ordered = ordered && live.contains(project->scope[i]) && (i == 0 || project->scope[i - 1] < project->scope[i]);
      }
      for (std::size_t i = 1; i < project->outputs.size(); ++i)
        ordered = ordered && project->outputs[i - 1].slot < project->outputs[i].slot;
      if (!ordered)
        return admission("resident bound-relationship projection scope is unsorted, duplicated, or unbound");
      for (const auto& output : project->outputs) {
        if (output.slot >= schedule.value_slots)
          return admission("resident bound-relationship projection output slot is out of bounds");
      }
      for (const auto& output : project->outputs) {
        std::uint64_t nodes = 0;
        QV_CHECK(resident_row_bound_validate_expression(output.expression, values, schedule.value_slots, 0, nodes));
      }
      if (!used.pass(project->obligation, Kind::Expression, ScopeKind::Expression, index)) return admission(kS7);
      live = std::set<std::uint16_t>(project->scope.begin(), project->scope.end());
      if (!project->retain_values) values.clear();
      for (const auto& output : project->outputs) values.insert(output.slot);
    } else {
      const auto& del = std::get<ResidentRowBoundDeleteStage>(stages[k]);
      const bool live_targets =
          std::all_of(del.targets.begin(), del.targets.end(),
                      [&](const ResidentRowBoundDeleteTarget& t) { return live.contains(t.slot); });
      if (del.targets.empty() || del.targets.size() > 65535 || !live_targets)
        return admission("resident bound-relationship DELETE targets must be non-empty, compact, and live");
      for (const auto& target : del.targets) {
        if (!used.pass(target.obligation, Kind::MutationRhs, ScopeKind::MutationCommand, index)) return admission(kS7);
      }
      if (!used.pass(del.obligation, Kind::MutationEffect, ScopeKind::MutationCommand, index)) return admission(kS7);
    }
  }
  if (next != p.commands.size())
    return admission("resident bound-relationship schedule omitted one or more structural commands");
  constexpr const char* kS22 = "resident bound-relationship output reads an entity dropped by projection";
  for (const auto& output : outputs) {
    std::vector<std::uint16_t> reads;
    if (const auto* c = std::get_if<ResidentRowBoundOptionalRelationshipCountOutput>(&output)) {
      if (!used.pass(c->traversal, Kind::PatternTraversal, ScopeKind::PatternLeaf, 0) ||
          !used.pass(c->aggregate, Kind::Aggregate, ScopeKind::PatternFinal))
        return admission(kS7);
      reads = {c->from, c->to};
    } else if (const auto* o = std::get_if<ResidentRowBoundEntityCountOutput>(&output)) {
      reads = {o->slot};
    } else if (const auto* e = std::get_if<ResidentRowBoundEntityOutput>(&output)) {
      reads = {e->slot};
    } else if (const auto* pr = std::get_if<ResidentRowBoundPropertyOutput>(&output)) {
      reads = {pr->slot};
    } else if (const auto* l = std::get_if<ResidentRowBoundLabelsOutput>(&output)) {
      reads = {l->slot};
    } else if (const auto* path = std::get_if<ResidentRowBoundPathOutput>(&output)) {
      reads = {path->start, path->relationship, path->end};
    }
    for (std::uint16_t s : reads) {
      if (!live.contains(s)) return admission(kS22);
    }
  }
  return {};
}

Result<void> ResidentRowBoundRelationshipMergeBody::validate(const ResidentRowMutationInputs& inputs) const {
  QV_CHECK(validate_program());
  // Exact profiles read only constants and rows that they carry themselves.
  if (!inputs.empty() && any_exact_profile())
    return admission("resident exact ordered mutation profile cannot consume dynamic input rows");
  const auto derived = QV_TRY(resident_row_bound_derive_scheduled_with_merge_sets(*this, inputs, capacities.node_domain,
                                                                                  capacities.relationship_domain));
  if (derived != capacities)
    return admission("resident bound-relationship capacities do not match the immutable command stream");
  return {};
}

std::vector<ResidentExecutionObligation> ResidentRowBoundRelationshipMergeBody::schedule_obligations() const {
  std::vector<ResidentExecutionObligation> out{program.selection_obligation};
  for (std::size_t k = 0; k < schedule.stages.size(); ++k) {
    const auto& stage = schedule.stages[k];
    if (const auto* u = std::get_if<ResidentRowBoundUnwindStage>(&stage)) {
      out.push_back(u->obligation);
    } else if (const auto* pr = std::get_if<ResidentRowBoundProjectStage>(&stage)) {
      out.push_back(pr->obligation);
    } else if (const auto* d = std::get_if<ResidentRowBoundDeleteStage>(&stage)) {
      for (const auto& t : d->targets) out.push_back(t.obligation);
      out.push_back(d->obligation);
    } else {
      const std::uint16_t c = std::get<ResidentRowBoundCommandStage>(stage).command;
      if (c >= program.commands.size()) continue;
      const auto& command = program.commands[c];
      if (const auto* m = std::get_if<ResidentRowCreateMatch>(&command)) {
        out.push_back(m->obligation);
      } else if (const auto* n = std::get_if<ResidentRowCreateNode>(&command)) {
        out.push_back(n->rhs_obligation);
        out.push_back(n->effect_obligation);
      } else if (const auto* r = std::get_if<ResidentRowCreateRelationship>(&command)) {
        out.push_back(r->rhs_obligation);
        out.push_back(r->effect_obligation);
      }
      for (const auto& set : property_sets) {
        if (set.trigger != c) continue;
        out.push_back(set.apply);
        out.push_back(set.effect);
      }
      for (const auto& set : label_sets) {
        if (set.trigger != c) continue;
        out.push_back(set.apply);
        out.push_back(set.effect);
      }
    }
  }
  for (const auto& output : outputs) {
    if (const auto* c = std::get_if<ResidentRowBoundOptionalRelationshipCountOutput>(&output)) {
      out.push_back(c->traversal);
      out.push_back(c->aggregate);
    }
  }
  out.push_back(program.read_set_obligation);
  out.push_back(program.output_obligation);
  return out;
}

Result<void> resident_row_bound_checked_range(std::uint64_t base, std::uint64_t count, const char* name) {
  std::uint64_t last = 0;
  if (count != 0 && __builtin_add_overflow(base, count - 1, &last))
    return budget(fmt::format("resident bound-relationship candidate {} ID range overflows u64", name));
  return {};
}

}  // namespace qv::execution::bound_merge
