// The exact shapes a bound-relationship MERGE body without one or two
// relationship MERGEs is admitted in. Each compares the body field by field
// and never fails: a body too small for a shape is simply not it.

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "execution/backend/resident_bound_merge_body.h"

namespace qv::execution {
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

bool Body::any_exact_profile() const {
  return exact_single_node_merge_profile() || exact_graph_free_create_profile() ||
         exact_created_list_property_overlay_profile() || exact_ordered_match_create_star_create_node_profile() ||
         exact_ordered_match_create_star_match_create_node_profile() ||
         exact_ordered_graph_free_relationship_create_profile() ||
         exact_create3_11_graph_free_relationship_create_profile() || exact_ordered_create_multi_match_node_profile() ||
         exact_constant_with_node_merge_profile() || exact_match_create_delete_profile();
}

}  // namespace qv::execution
