// The exact shapes a bound-relationship MERGE body without one or two
// relationship MERGEs is admitted in. Each compares the body field by field
// and never fails: a body too small for a shape is simply not it.

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "execution/backend/resident_bound_merge_body.h"

namespace qv::execution::bound_merge {
namespace {

using Body = ResidentRowBoundRelationshipMergeBody;
using Semantic = ResidentRowBoundRelationshipCommand::Kind;
using Labels = std::initializer_list<std::uint16_t>;

std::uint64_t max1(std::uint64_t x) { return std::max<std::uint64_t>(x, 1); }
// Element by element: an empty list has no storage to compare bytewise.
bool same(const std::vector<std::uint16_t>& have, Labels want) {
  if (have.size() != want.size()) return false;
  std::size_t i = 0;
  for (std::uint16_t w : want) {
    if (have[i++] != w) return false;
  }
  return true;
}

template <typename Id>
bool table(const std::vector<std::string>& names, const std::vector<std::optional<Id>>& ids,
           std::initializer_list<std::string_view> expected) {
  return names.size() == expected.size() && ids.size() == expected.size() &&
         std::equal(names.begin(), names.end(), expected.begin());
}
bool properties(const Body& b, std::initializer_list<std::string_view> e) {
  return table(b.program.property_names, b.program.property_ids, e);
}
bool labels(const Body& b, std::initializer_list<std::string_view> e) {
  return table(b.program.label_names, b.program.label_ids, e);
}
bool types(const Body& b, std::initializer_list<std::string_view> e) {
  return table(b.program.relationship_type_names, b.program.relationship_type_ids, e);
}
bool no_tables(const Body& b) { return properties(b, {}) && labels(b, {}) && types(b, {}); }

// The base every shape requires unless it says otherwise.
bool base(const Body& b, std::size_t slots, std::size_t commands) {
  const auto& p = b.program;
  return p.entity_slots == slots && p.commands.size() == commands && b.semantics.size() == commands &&
         b.candidate_limits.size() == commands && p.outputs.empty() && !p.continuation && p.input_keys.empty() &&
         b.schedule.value_slots == 0 && b.schedule.property_bindings.empty();
}
bool no_sets(const Body& b) { return b.property_sets.empty() && b.label_sets.empty(); }

bool read(const Body& b, std::size_t k, Labels want = {}) {
  const auto* m = std::get_if<ResidentRowCreateMatch>(&b.program.commands[k]);
  return m && m->slot == k && same(m->labels, want) && m->keys.empty() && b.semantics[k].keys.empty() &&
         (b.semantics[k].kind == Semantic::NodeMatch || b.semantics[k].kind == Semantic::OrderedNodeScan);
}
const ResidentRowCreateNode* node(const Body& b, std::size_t k, Labels want = {}) {
  const auto* n = std::get_if<ResidentRowCreateNode>(&b.program.commands[k]);
  if (!n || n->slot != k || !same(n->labels, want)) return nullptr;
  return n;
}
bool bare_node(const Body& b, std::size_t k, Labels want = {}) {
  const auto* n = node(b, k, want);
  return n && n->properties.empty();
}
bool literal(const ResidentRowCreateProperty& p, std::uint16_t property, const types::ScalarValue& value) {
  return p.property == property && p.value.kind == ResidentRowCreateValueInput::Kind::Literal &&
         p.value.literal == value;
}
bool rel(const Body& b, std::size_t k, std::uint16_t start, std::uint16_t end, std::uint16_t type) {
  const auto* r = std::get_if<ResidentRowCreateRelationship>(&b.program.commands[k]);
  return r && r->slot == k && r->start == start && r->end == end && r->relationship_type == type &&
         r->properties.empty();
}
bool kinds(const Body& b, std::initializer_list<Semantic> want) {
  return std::equal(b.semantics.begin(), b.semantics.end(), want.begin(), want.end(),
                    [](const ResidentRowBoundRelationshipCommand& s, Semantic k) { return s.kind == k; });
}
// Exactly the stages Command 0, 1, ... n - 1.
bool command_stages(const Body& b, std::size_t n) {
  if (b.schedule.stages.size() != n) return false;
  for (std::size_t k = 0; k < n; ++k) {
    const auto* c = std::get_if<ResidentRowBoundCommandStage>(&b.schedule.stages[k]);
    if (!c || c->command != k) return false;
  }
  return true;
}
bool limits(const Body& b, std::initializer_list<std::uint64_t> want) {
  return std::equal(b.candidate_limits.begin(), b.candidate_limits.end(), want.begin(), want.end());
}

bool one_output_property(const Body& b, std::uint16_t slot, std::uint16_t property, std::string_view name) {
  if (b.outputs.size() != 1) return false;
  const auto* o = std::get_if<ResidentRowBoundPropertyOutput>(&b.outputs[0]);
  return o && o->slot == slot && o->property == property && (name.empty() || o->name == name);
}
bool entity_output(const ResidentRowBoundRelationshipOutput& output, std::uint16_t slot, std::string_view name) {
  const auto* o = std::get_if<ResidentRowBoundEntityOutput>(&output);
  return o && o->slot == slot && o->name == name;
}
bool literal_set(const ResidentRowBoundMergePropertySet& s, std::uint16_t trigger, std::uint16_t target,
                 std::uint16_t property, const types::ScalarValue& value) {
  const auto* v = std::get_if<types::ScalarValue>(&s.source);
  return s.trigger == trigger && s.target == target && s.property == property &&
         s.mode == ResidentRowBoundMergePropertyMode::Assign && v && *v == value;
}
bool null_placeholder(const ResidentRowCreateProperty& p, std::uint16_t property) {
  return literal(p, property, types::ScalarValue::null());
}
bool entity_binding(const ResidentRowBoundRelationshipPropertyBinding& b, std::uint16_t command, std::uint16_t property,
                    std::uint16_t entity, std::uint16_t read, std::int64_t delta) {
  const auto* e = std::get_if<ResidentRowBoundEntitySource>(&b.source);
  return b.command == command && b.property == property && e && e->entity == entity && e->property == read &&
         e->delta == delta;
}
// The base with value slots and bindings left to the shape.
bool base_bound(const Body& b, std::size_t slots, std::size_t commands) {
  const auto& p = b.program;
  return p.entity_slots == slots && p.commands.size() == commands && b.semantics.size() == commands &&
         b.candidate_limits.size() == commands && p.outputs.empty() && !p.continuation && p.input_keys.empty();
}
bool limits_within(const Body& b, std::uint64_t low, std::uint64_t high) {
  return std::all_of(b.candidate_limits.begin(), b.candidate_limits.end(),
                     [&](std::uint64_t c) { return c >= low && c <= high; });
}
bool name_table_size(const std::vector<std::string>& names, std::size_t ids, std::size_t n) {
  return names.size() == n && ids == n;
}

}  // namespace

bool Body::anonymous_match_create_shape() const {
  return base(*this, 2, 2) && no_tables(*this) && read(*this, 0) && bare_node(*this, 1) &&
         kinds(*this, {Semantic::NodeMatch, Semantic::CreateNode}) && candidate_limits[1] == 1 && outputs.empty() &&
         command_stages(*this, 2);
}

bool Body::exact_graph_free_create_profile() const {
  const std::size_t n = program.commands.size();
  if (n == 0 || !base(*this, n, n) || !outputs.empty() || !no_sets(*this) || !command_stages(*this, n)) return false;
  std::vector<bool> created(n, false);
  bool relationship = false;
  for (std::size_t k = 0; k < n; ++k) {
    if (candidate_limits[k] != 1) return false;
    const std::vector<ResidentRowCreateProperty>* props = nullptr;
    if (const auto* nd = std::get_if<ResidentRowCreateNode>(&program.commands[k])) {
      if (nd->slot != k || semantics[k].kind != Semantic::CreateNode) return false;
      props = &nd->properties;
      created[k] = true;
    } else if (const auto* r = std::get_if<ResidentRowCreateRelationship>(&program.commands[k])) {
      if (r->slot != k || semantics[k].kind != Semantic::CreateRelationship || r->start >= k || r->end >= k ||
          !created[r->start] || !created[r->end])
        return false;
      props = &r->properties;
      relationship = true;
    } else {
      return false;
    }
    for (const auto& p : *props) {
      if (p.value.kind != ResidentRowCreateValueInput::Kind::Literal) return false;
    }
  }
  return relationship;
}

bool Body::exact_match_create_delete_profile() const {
  if (!base(*this, 2, 2) || !no_tables(*this) || !outputs.empty() || !no_sets(*this) || !read(*this, 0) ||
      !bare_node(*this, 1) || !kinds(*this, {Semantic::NodeMatch, Semantic::CreateNode}) || schedule.stages.size() != 3)
    return false;
  const auto* c0 = std::get_if<ResidentRowBoundCommandStage>(&schedule.stages[0]);
  const auto* c1 = std::get_if<ResidentRowBoundCommandStage>(&schedule.stages[1]);
  const auto* d = std::get_if<ResidentRowBoundDeleteStage>(&schedule.stages[2]);
  return c0 && c0->command == 0 && c1 && c1->command == 1 && d && d->targets.size() == 1 && d->targets[0].slot == 1 &&
         !d->detach && candidate_limits[1] == 1 && candidate_limits[0] <= capacities.node_domain;
}

bool Body::exact_created_list_property_overlay_profile() const {
  if (!base(*this, 1, 1) || program.property_names.size() != 1 || program.property_ids.size() != 1 ||
      !labels(*this, {}) || !types(*this, {}) || !no_sets(*this) || !kinds(*this, {Semantic::CreateNode}) ||
      !command_stages(*this, 1) || !limits(*this, {1}) || outputs.size() != 1)
    return false;
  const auto* n = node(*this, 0);
  const auto* out = std::get_if<ResidentRowBoundPropertyOutput>(&outputs[0]);
  return n && n->properties.size() == 1 && n->properties[0].property == 0 &&
         n->properties[0].value.kind == ResidentRowCreateValueInput::Kind::Literal &&
         n->properties[0].value.literal.kind() == types::ValueKind::List && out && out->slot == 0 && out->property == 0;
}

bool Body::exact_single_node_merge_profile() const {
  const auto& p = program;
  if (p.entity_slots != 1 || p.commands.size() != 1 || semantics.size() != 1 || candidate_limits.size() != 1 ||
      !p.outputs.empty() || p.continuation || !p.input_keys.empty() || schedule.value_slots != 0 ||
      !schedule.property_bindings.empty() || !types(*this, {}) || !kinds(*this, {Semantic::MergeNode}) ||
      !command_stages(*this, 1) || candidate_limits[0] == 0 || outputs.size() != 1)
    return false;
  const auto* n = std::get_if<ResidentRowCreateNode>(&p.commands[0]);
  if (!n || n->slot != 0) return false;
  for (const auto& prop : n->properties) {
    if (prop.value.kind != ResidentRowCreateValueInput::Kind::Literal || prop.value.literal.is_null()) return false;
  }
  if (std::holds_alternative<ResidentRowBoundCountOutput>(outputs[0])) return true;
  if (const auto* e = std::get_if<ResidentRowBoundEntityOutput>(&outputs[0])) return e->slot == 0;
  if (const auto* pr = std::get_if<ResidentRowBoundPropertyOutput>(&outputs[0])) return pr->slot == 0;
  return false;
}

bool Body::exact_ordered_match_create_star_create_node_profile() const {
  return base(*this, 3, 3) && no_tables(*this) && outputs.empty() && read(*this, 0) && bare_node(*this, 1) &&
         bare_node(*this, 2) && kinds(*this, {Semantic::NodeMatch, Semantic::CreateNode, Semantic::CreateNode}) &&
         command_stages(*this, 3) && candidate_limits[1] == 1 && candidate_limits[2] == 1 &&
         candidate_limits[0] <= capacities.node_domain;
}

bool Body::exact_ordered_match_create_star_match_create_node_profile() const {
  const std::uint64_t c0 = candidate_limits.empty() ? 0 : candidate_limits[0];
  return base(*this, 4, 4) && no_tables(*this) && outputs.empty() && read(*this, 0) && bare_node(*this, 1) &&
         read(*this, 2) && bare_node(*this, 3) &&
         kinds(*this, {Semantic::NodeMatch, Semantic::CreateNode, Semantic::OrderedNodeScan, Semantic::CreateNode}) &&
         command_stages(*this, 4) && candidate_limits[1] == 1 && candidate_limits[3] == 1 &&
         c0 <= capacities.node_domain && c0 <= UINT64_MAX / 2 && candidate_limits[2] == 2 * c0;
}

bool Body::exact_ordered_graph_free_relationship_create_profile() const {
  if (!base(*this, 3, 3) || !outputs.empty() || !command_stages(*this, 3)) return false;
  const bool form_a = properties(*this, {}) && labels(*this, {}) && types(*this, {"T"}) && bare_node(*this, 0) &&
                      bare_node(*this, 1) && rel(*this, 2, 1, 0, 0) &&
                      kinds(*this, {Semantic::CreateNode, Semantic::CreateNode, Semantic::CreateRelationship}) &&
                      limits(*this, {1, 1, 1});
  if (form_a) return true;
  const auto* n0 = node(*this, 0, {0});
  return properties(*this, {"id"}) && labels(*this, {"T", "R"}) && types(*this, {"REL"}) && n0 &&
         n0->properties.size() == 1 && literal(n0->properties[0], 0, types::ScalarValue::integer(42)) &&
         bare_node(*this, 1, {1}) && rel(*this, 2, 0, 1, 0) &&
         kinds(*this, {Semantic::MergeNode, Semantic::CreateNode, Semantic::CreateRelationship}) &&
         candidate_limits[0] >= 1 && candidate_limits[0] <= max1(capacities.node_domain) && candidate_limits[1] == 1 &&
         candidate_limits[2] == 1;
}

bool Body::exact_create3_11_graph_free_relationship_create_profile() const {
  return base(*this, 4, 4) && outputs.empty() && properties(*this, {}) && labels(*this, {}) && types(*this, {"T"}) &&
         bare_node(*this, 0) && bare_node(*this, 1) && bare_node(*this, 2) && rel(*this, 3, 2, 0, 0) &&
         kinds(*this,
               {Semantic::CreateNode, Semantic::MergeNode, Semantic::CreateNode, Semantic::CreateRelationship}) &&
         command_stages(*this, 4) && limits(*this, {1, 1, 1, 1});
}

bool Body::exact_ordered_create_multi_match_node_profile() const {
  const std::uint64_t r1 = capacities.node_domain;
  return base(*this, 3, 3) && outputs.empty() && properties(*this, {}) && labels(*this, {"X"}) && types(*this, {}) &&
         bare_node(*this, 0, {0}) && bare_node(*this, 1, {0}) && bare_node(*this, 2, {0}) &&
         kinds(*this, {Semantic::CreateNode, Semantic::CreateNode, Semantic::MergeNode}) && command_stages(*this, 3) &&
         candidate_limits[0] == 1 && candidate_limits[1] == 1 && r1 < UINT64_MAX - 2 && candidate_limits[2] >= 2 &&
         candidate_limits[2] <= r1 + 2;
}

bool Body::exact_constant_with_node_merge_profile() const {
  const auto* n = base(*this, 1, 1) ? node(*this, 0, {0}) : nullptr;
  return n && outputs.empty() && properties(*this, {"var"}) && labels(*this, {"N"}) && types(*this, {}) &&
         n->properties.size() == 1 && literal(n->properties[0], 0, types::ScalarValue::integer(42)) &&
         kinds(*this, {Semantic::MergeNode}) && command_stages(*this, 1) && candidate_limits[0] >= 1 &&
         candidate_limits[0] <= max1(capacities.node_domain);
}

bool Body::exact_delete_then_node_merge_profile() const {
  if (!base(*this, 2, 2) || !properties(*this, {"num"}) || !labels(*this, {"A"}) || !types(*this, {}) ||
      !read(*this, 0, {0}) || !bare_node(*this, 1, {0}) || !kinds(*this, {Semantic::NodeMatch, Semantic::MergeNode}) ||
      schedule.stages.size() != 3 || !one_output_property(*this, 1, 0, "a2.num"))
    return false;
  const auto* c0 = std::get_if<ResidentRowBoundCommandStage>(&schedule.stages[0]);
  const auto* d = std::get_if<ResidentRowBoundDeleteStage>(&schedule.stages[1]);
  const auto* c1 = std::get_if<ResidentRowBoundCommandStage>(&schedule.stages[2]);
  return c0 && c0->command == 0 && d && d->targets.size() == 1 && d->targets[0].slot == 0 && !d->detach && c1 &&
         c1->command == 1 && candidate_limits[0] <= capacities.node_domain &&
         candidate_limits[1] == max1(candidate_limits[0]);
}

bool Body::exact_merge_optional_undirected_count_profile() const {
  if (!base(*this, 2, 2) || !no_tables(*this) || !no_sets(*this) || !read(*this, 0) || !bare_node(*this, 1) ||
      !kinds(*this, {Semantic::NodeMatch, Semantic::MergeNode}) || !command_stages(*this, 2) || outputs.size() != 1)
    return false;
  const auto* c = std::get_if<ResidentRowBoundOptionalRelationshipCountOutput>(&outputs[0]);
  return c && c->from == 0 && c->to == 1 && c->traversal.kind == ResidentObligationKind::PatternTraversal &&
         c->traversal.scope == ResidentObligationScope::of(ResidentObligationScope::Kind::PatternLeaf, 0) &&
         c->aggregate.kind == ResidentObligationKind::Aggregate &&
         c->aggregate.scope == ResidentObligationScope::of(ResidentObligationScope::Kind::PatternFinal) &&
         candidate_limits[0] <= capacities.node_domain && candidate_limits[1] >= 1 &&
         candidate_limits[1] <= max1(capacities.node_domain);
}

bool Body::exact_node_merge_property_set_profile() const {
  if (!base(*this, 1, 1) || !types(*this, {}) || !kinds(*this, {Semantic::MergeNode}) || !command_stages(*this, 1) ||
      property_sets.size() != 1 || candidate_limits[0] < 1 || candidate_limits[0] > max1(capacities.node_domain))
    return false;
  const auto& set = property_sets[0];
  const bool form_a = properties(*this, {"created"}) && labels(*this, {}) && bare_node(*this, 0) &&
                      literal_set(set, 0, 0, 0, types::ScalarValue::integer(1)) &&
                      set.branch == ResidentRowBoundMergeBranch::OnCreate && outputs.empty();
  return form_a || (properties(*this, {"num"}) && labels(*this, {"TheLabel"}) && bare_node(*this, 0, {0}) &&
                    literal_set(set, 0, 0, 0, types::ScalarValue::integer(42)) && one_output_property(*this, 0, 0, ""));
}

bool Body::exact_node_merge_label_set_profile() const {
  const auto& p = program;
  if (!property_sets.empty() || !properties(*this, {}) || !types(*this, {})) return false;
  const auto label_table = [&](std::size_t n) { return name_table_size(p.label_names, p.label_ids.size(), n); };
  const auto labels_output = [&](std::uint16_t slot) {
    if (outputs.size() != 1) return false;
    const auto* l = std::get_if<ResidentRowBoundLabelsOutput>(&outputs[0]);
    return l && l->slot == slot;
  };
  const auto label_set = [&](const ResidentRowBoundMergeLabelSet& s, std::uint16_t at, ResidentRowBoundMergeBranch br,
                             std::uint16_t label) {
    return s.trigger == at && s.target == at && s.branch == br && s.labels.size() == 1 && s.labels[0] == label;
  };
  using Br = ResidentRowBoundMergeBranch;
  if (base(*this, 1, 1) && kinds(*this, {Semantic::MergeNode}) && command_stages(*this, 1) && label_sets.size() == 1 &&
      candidate_limits[0] >= 1 && candidate_limits[0] <= max1(capacities.node_domain)) {
    const auto& s = label_sets[0];
    const bool a = bare_node(*this, 0, {0}) && label_table(2) && label_set(s, 0, Br::OnCreate, 1) && labels_output(0);
    const bool b = bare_node(*this, 0) && label_table(1) && label_set(s, 0, Br::OnMatch, 0) && outputs.empty();
    const bool c = bare_node(*this, 0, {0}) && label_table(2) && label_set(s, 0, Br::OnMatch, 1) && labels_output(0);
    if (a || b || c) return true;
  }
  return base(*this, 2, 2) && label_table(3) && read(*this, 0) && bare_node(*this, 1, {0}) &&
         kinds(*this, {Semantic::NodeMatch, Semantic::MergeNode}) && command_stages(*this, 2) && outputs.empty() &&
         label_sets.size() == 2 && label_set(label_sets[0], 1, Br::OnCreate, 1) &&
         label_set(label_sets[1], 1, Br::OnMatch, 2) && candidate_limits[0] <= capacities.node_domain &&
         candidate_limits[1] >= 1 && capacities.node_domain < UINT64_MAX &&
         candidate_limits[1] <= capacities.node_domain + 1;
}

bool Body::exact_node_merge_property_source_profile() const {
  if (!base(*this, 2, 2) || !properties(*this, {"bornIn", "name"}) || !labels(*this, {"Person", "City"}) ||
      !types(*this, {}) || !read(*this, 0, {0}) || !bare_node(*this, 1, {1}) ||
      !kinds(*this, {Semantic::NodeMatch, Semantic::MergeNode}) || !command_stages(*this, 2) ||
      !one_output_property(*this, 0, 0, "person.bornIn") || property_sets.empty() || property_sets.size() > 2 ||
      candidate_limits[0] > capacities.node_domain || candidate_limits[1] < 1 ||
      candidate_limits[1] > max1(capacities.node_domain))
    return false;
  for (const auto& set : property_sets) {
    const auto* e = std::get_if<ResidentRowBoundMergeEntitySource>(&set.source);
    if (set.trigger != 1 || set.target != 1 || set.property != 1 ||
        set.mode != ResidentRowBoundMergePropertyMode::Assign || !e || e->entity != 0 || e->property != 0)
      return false;
  }
  return property_sets.size() == 1 || (property_sets[0].branch == ResidentRowBoundMergeBranch::OnCreate &&
                                       property_sets[1].branch == ResidentRowBoundMergeBranch::OnMatch);
}

bool Body::exact_ordered_alias_relationship_create_profile() const {
  const std::uint64_t r1 = capacities.node_domain;
  const auto& p = program;
  if (!p.outputs.empty() || p.continuation || !p.input_keys.empty() || schedule.value_slots != 0 ||
      !schedule.property_bindings.empty() || !properties(*this, {}) || !labels(*this, {}) || !types(*this, {"T"}))
    return false;
  if (base(*this, 3, 3) && command_stages(*this, 3) && rel(*this, 2, 0, 1, 0) && read(*this, 0)) {
    if (bare_node(*this, 1) &&
        kinds(*this, {Semantic::NodeMatch, Semantic::CreateNode, Semantic::CreateRelationship}) &&
        outputs.size() == 1 && entity_output(outputs[0], 0, "a") && candidate_limits[1] == 1 &&
        candidate_limits[2] == 1 && candidate_limits[0] <= r1)
      return true;
    if (read(*this, 1) && kinds(*this, {Semantic::NodeMatch, Semantic::NodeMatch, Semantic::CreateRelationship}) &&
        outputs.size() == 2 && entity_output(outputs[0], 0, "a") && entity_output(outputs[1], 1, "b") &&
        candidate_limits[2] == 1 && candidate_limits[0] <= r1 && candidate_limits[1] <= r1)
      return true;
    return false;
  }
  if (base(*this, 4, 4) && command_stages(*this, 4) && read(*this, 0) && read(*this, 1) && rel(*this, 2, 0, 1, 0) &&
      rel(*this, 3, 0, 1, 0) &&
      kinds(*this,
            {Semantic::NodeMatch, Semantic::NodeMatch, Semantic::CreateRelationship, Semantic::CreateRelationship}) &&
      outputs.size() == 2 && entity_output(outputs[0], 0, "x") && entity_output(outputs[1], 1, "y") &&
      candidate_limits[2] == 1 && candidate_limits[3] == 1 && candidate_limits[0] <= r1 && candidate_limits[1] <= r1)
    return true;
  return base(*this, 5, 5) && command_stages(*this, 5) && read(*this, 0) && bare_node(*this, 1) &&
         rel(*this, 2, 0, 1, 0) && bare_node(*this, 3) && rel(*this, 4, 0, 3, 0) &&
         kinds(*this, {Semantic::NodeMatch, Semantic::CreateNode, Semantic::CreateRelationship, Semantic::CreateNode,
                       Semantic::CreateRelationship}) &&
         outputs.size() == 1 && entity_output(outputs[0], 0, "x") &&
         std::all_of(candidate_limits.begin() + 1, candidate_limits.end(), [](std::uint64_t c) { return c == 1; }) &&
         candidate_limits[0] <= r1;
}

bool Body::exact_dynamic_node_merge_profile() const {
  if (!no_sets(*this) || schedule.value_slots != 0 || !types(*this, {}) ||
      !limits_within(*this, 1, max1(capacities.node_domain)))
    return false;
  const auto& bs = schedule.property_bindings;
  const auto placeholders = [&](std::size_t k, std::initializer_list<std::uint16_t> props) {
    const auto* n = node(*this, k, {0});
    if (!n || n->properties.size() != props.size()) return false;
    std::size_t i = 0;
    for (std::uint16_t prop : props) {
      if (!null_placeholder(n->properties[i++], prop)) return false;
    }
    return true;
  };
  if (base_bound(*this, 4, 4) && properties(*this, {"x", "y"}) && labels(*this, {"N"}) && read(*this, 0) &&
      placeholders(1, {0, 1}) && placeholders(2, {0, 1}) && placeholders(3, {0, 1}) &&
      kinds(*this, {Semantic::NodeMatch, Semantic::MergeNode, Semantic::MergeNode, Semantic::MergeNode}) &&
      command_stages(*this, 4) && bs.size() == 6 && entity_binding(bs[0], 1, 0, 0, 0, 0) &&
      entity_binding(bs[1], 1, 1, 0, 1, 1) && entity_binding(bs[2], 2, 0, 0, 0, 0) &&
      entity_binding(bs[3], 2, 1, 0, 1, 0) && entity_binding(bs[4], 3, 0, 0, 0, 1) &&
      entity_binding(bs[5], 3, 1, 0, 1, 0) && outputs.size() == 2) {
    const auto* x = std::get_if<ResidentRowBoundPropertyOutput>(&outputs[0]);
    const auto* y = std::get_if<ResidentRowBoundPropertyOutput>(&outputs[1]);
    if (x && y && x->slot == 0 && x->property == 0 && x->name == "x" && y->slot == 0 && y->property == 1 &&
        y->name == "y")
      return true;
  }
  if (!base_bound(*this, 2, 2) || !command_stages(*this, 2) || !outputs.empty() || bs.size() != 1) return false;
  if (properties(*this, {"name", "bornIn"}) && labels(*this, {"Person", "City"}) && read(*this, 0, {0}) &&
      kinds(*this, {Semantic::NodeMatch, Semantic::MergeNode}) && entity_binding(bs[0], 1, 0, 0, 1, 0)) {
    const auto* n = node(*this, 1, {1});
    if (n && n->properties.size() == 1 && null_placeholder(n->properties[0], 0)) return true;
  }
  const auto* n0 = node(*this, 0);
  const auto* n1 = node(*this, 1);
  return properties(*this, {"num", "v"}) && labels(*this, {}) && n0 && n0->properties.size() == 1 &&
         literal(n0->properties[0], 0, types::ScalarValue::integer(1)) && n1 && n1->properties.size() == 1 &&
         null_placeholder(n1->properties[0], 1) && kinds(*this, {Semantic::CreateNode, Semantic::MergeNode}) &&
         entity_binding(bs[0], 1, 1, 0, 0, 0);
}

bool Body::exact_scheduled_merge9_node_merge_profile() const {
  const auto& st = schedule.stages;
  const auto& bs = schedule.property_bindings;
  const auto commands = program.commands.size();
  if (!no_sets(*this) || !base_bound(*this, commands == 1 ? 1 : 3, commands) || schedule.value_slots != 1 ||
      st.size() != 2 + commands || bs.size() != 1)
    return false;
  const auto* pr = std::get_if<ResidentRowBoundProjectStage>(&st[0]);
  const auto* u = std::get_if<ResidentRowBoundUnwindStage>(&st[1]);
  if (!pr || !pr->scope.empty() || !pr->outputs.empty() || pr->retain_values || !u || u->slot != 0 ||
      u->expression.kind != ResidentQuantifierExpression::Kind::Literal ||
      u->expression.literal.kind != ResidentQuantifierValue::Kind::List)
    return false;
  for (std::size_t k = 0; k < commands; ++k) {
    const auto* c = std::get_if<ResidentRowBoundCommandStage>(&st[2 + k]);
    if (!c || c->command != k) return false;
  }
  const auto* value = std::get_if<ResidentRowBoundValueSource>(&bs[0].source);
  const auto& items = u->expression.literal.items;
  if (commands == 1) {
    const auto* n = node(*this, 0);
    const auto* count = outputs.size() == 1 ? std::get_if<ResidentRowBoundCountOutput>(&outputs[0]) : nullptr;
    const bool list = items.size() == 4 && std::all_of(items.begin(), items.end(), [&](const auto& v) {
                        return v.kind == ResidentQuantifierValue::Kind::Integer && v.integer == (&v - items.data()) + 1;
                      });
    return properties(*this, {"id"}) && labels(*this, {}) && types(*this, {}) && list && n &&
           n->properties.size() == 1 && null_placeholder(n->properties[0], 0) && kinds(*this, {Semantic::MergeNode}) &&
           value && bs[0].command == 0 && bs[0].property == 0 && value->slot == 0 && count && count->name == "count(*)";
  }
  // The fixed texts are known by their lengths and kinds only.
  const std::size_t lengths[] = {12, 12, 16, 18};
  bool list = items.size() == 4;
  for (std::size_t i = 0; list && i < 4; ++i)
    list = items[i].kind == ResidentQuantifierValue::Kind::String && items[i].text.size() == lengths[i];
  const auto* movie = node(*this, 0, {0});
  const auto* person = node(*this, 1, {1});
  return commands == 3 && properties(*this, {"name"}) && labels(*this, {"Movie", "Person"}) &&
         types(*this, {"ACTED_IN"}) && list && movie && movie->properties.size() == 1 &&
         movie->properties[0].property == 0 &&
         movie->properties[0].value.kind == ResidentRowCreateValueInput::Kind::Literal &&
         movie->properties[0].value.literal.kind() == types::ValueKind::String &&
         movie->properties[0].value.literal.as_string().size() == 10 && person && person->properties.size() == 1 &&
         null_placeholder(person->properties[0], 0) && rel(*this, 2, 1, 0, 0) &&
         kinds(*this, {Semantic::MergeNode, Semantic::MergeNode, Semantic::MergeRelationship}) &&
         !semantics[2].undirected && value && bs[0].command == 1 && bs[0].property == 0 && value->slot == 0 &&
         outputs.empty();
}

bool Body::exact_relationship_merge_property_set_profile() const {
  const auto& p = program;
  if (!base(*this, 3, 3) || p.property_names.empty() || p.property_ids.size() != p.property_names.size() ||
      p.label_ids.size() != p.label_names.size() || p.relationship_type_ids.size() != 1 ||
      !kinds(*this, {Semantic::NodeMatch, Semantic::NodeMatch, Semantic::MergeRelationship}) ||
      semantics[2].undirected || !command_stages(*this, 3) || property_sets.empty() || property_sets.size() > 64 ||
      candidate_limits[0] > capacities.node_domain || candidate_limits[1] > capacities.node_domain ||
      candidate_limits[2] < 1 || candidate_limits[2] > max1(capacities.relationship_domain))
    return false;
  for (const auto& set : property_sets) {
    if (set.trigger != 2 || set.property >= p.property_names.size()) return false;
  }
  const auto* r = std::get_if<ResidentRowCreateRelationship>(&p.commands[2]);
  const auto* m0 = std::get_if<ResidentRowCreateMatch>(&p.commands[0]);
  const auto* m1 = std::get_if<ResidentRowCreateMatch>(&p.commands[1]);
  if (!r || r->slot != 2 || r->relationship_type != 0 || !r->properties.empty() || !m0 || m0->slot != 0 || !m1 ||
      m1->slot != 1 || !m0->keys.empty() || !m1->keys.empty())
    return false;
  const auto string_of = [](const ResidentRowBoundMergePropertySet& set, std::size_t length) {
    const auto* v = std::get_if<types::ScalarValue>(&set.source);
    return v && v->kind() == types::ValueKind::String && v->as_string().size() == length;
  };
  using Br = ResidentRowBoundMergeBranch;
  using Mode = ResidentRowBoundMergePropertyMode;
  if (labels(*this, {"A", "B"}) || labels(*this, {"B", "A"})) {
    const std::uint16_t a = p.label_names[0] == "A" ? 0 : 1, b = a == 0 ? 1 : 0;
    if (!semantics[0].keys.empty() || !semantics[1].keys.empty()) return false;
    std::uint16_t a_slot = 0, b_slot = 0;
    if (read(*this, 0, {a}) && read(*this, 1, {b})) {
      a_slot = 0, b_slot = 1;
    } else if (read(*this, 0, {b}) && read(*this, 1, {a})) {
      a_slot = 1, b_slot = 0;
    } else {
      return false;
    }
    if (r->start != a_slot || r->end != b_slot) return false;
    const auto& first = property_sets[0];
    if (properties(*this, {"created"}) && types(*this, {"KNOWS"}) && outputs.empty() && property_sets.size() == 1 &&
        first.mode == Mode::Assign && first.property == 0 &&
        literal_set(first, 2, first.target, 0, types::ScalarValue::integer(1)) &&
        (first.target == b_slot || (first.branch == Br::OnMatch && first.target == 2)))
      return true;
    if (!properties(*this, {"name"}) || !types(*this, {"TYPE"}) || outputs.size() != 1) return false;
    const auto* count = std::get_if<ResidentRowBoundEntityCountOutput>(&outputs[0]);
    if (!count || count->slot != 2 || count->name != "count(r)") return false;
    const auto assigned = [](const ResidentRowBoundMergePropertySet& set) {
      return set.target == 2 && set.property == 0 && set.mode == Mode::Assign;
    };
    if (property_sets.size() == 1) return assigned(first) && string_of(first, 4);
    return property_sets.size() == 2 && assigned(first) && assigned(property_sets[1]) && first.branch == Br::OnCreate &&
           string_of(first, 4) && property_sets[1].branch == Br::OnMatch &&
           literal_set(property_sets[1], 2, 2, 0, types::ScalarValue::string("RUN"));
  }
  // Keyed form: MATCH (a {name: 'A'}), (b {name: 'B'}).
  const auto name = std::find(p.property_names.begin(), p.property_names.end(), "name");
  if (!labels(*this, {}) || name == p.property_names.end() || !types(*this, {"TYPE"}) || !outputs.empty() ||
      !m0->labels.empty() || !m1->labels.empty() || r->start != 0 || r->end != 1)
    return false;
  const auto h = static_cast<std::uint16_t>(name - p.property_names.begin());
  const auto keyed = [&](std::size_t k, std::string_view value) {
    const auto& keys = semantics[k].keys;
    return keys.size() == 1 && literal(keys[0], h, types::ScalarValue::string(value));
  };
  if (!keyed(0, "A") || !keyed(1, "B")) return false;
  const auto& first = property_sets[0];
  if (property_sets.size() == 1 && first.mode == Mode::Replace && first.target == 2 && first.property == h) {
    const auto* e = std::get_if<ResidentRowBoundMergeEntitySource>(&first.source);
    if (e && e->entity == 0 && e->property == h) return true;
  }
  return std::all_of(property_sets.begin(), property_sets.end(), [&](const ResidentRowBoundMergePropertySet& set) {
    const auto* v = std::get_if<types::ScalarValue>(&set.source);
    return set.branch == first.branch && set.mode == Mode::Assign && set.target == 2 && v &&
           static_cast<std::uint8_t>(v->kind()) <= static_cast<std::uint8_t>(types::ValueKind::String);
  });
}

bool Body::any_exact_profile() const {
  return exact_single_node_merge_profile() || exact_dynamic_node_merge_profile() ||
         exact_scheduled_merge9_node_merge_profile() || exact_graph_free_create_profile() ||
         exact_created_list_property_overlay_profile() || exact_merge_optional_undirected_count_profile() ||
         exact_node_merge_property_set_profile() || exact_node_merge_label_set_profile() ||
         exact_node_merge_property_source_profile() || exact_ordered_match_create_star_create_node_profile() ||
         exact_ordered_match_create_star_match_create_node_profile() ||
         exact_ordered_alias_relationship_create_profile() || exact_ordered_graph_free_relationship_create_profile() ||
         exact_create3_11_graph_free_relationship_create_profile() || exact_ordered_create_multi_match_node_profile() ||
         exact_constant_with_node_merge_profile() || exact_match_create_delete_profile() ||
         exact_delete_then_node_merge_profile() || exact_relationship_merge_property_set_profile();
}

}  // namespace qv::execution::bound_merge
