#include "cypher/resident/row_create_compile.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string_view>

#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/literal_columns.h"
#include "cypher/resident/row_create_builder.h"
#include "cypher/resident/pipeline_plan.h"
#include "cypher/syntax/builtin.h"
#include "execution/backend/backend_road.h"
#include "execution/backend/resident_row_create_kept.h"
#include "execution/backend/resident_row_create_lookups.h"
#include "execution/backend/resident_row_create_values.h"
#include "execution/backend/resident_reference.h"
#include "execution/row/deferred_release.h"
#include "types/ascii.h"

namespace qv::cypher::resident {
namespace {

using execution::ResidentRowCreateContinuation;
using execution::ResidentRowCreatePostStage;
using execution::ResidentRowCreateProgram;
using execution::ResidentRowMutationInputs;
using Source = execution::ResidentRowCreateProjectionSource;
using Kind = execution::ResidentObligationKind;
using Scope = execution::ResidentObligationScope;

template <typename T>
std::optional<T> none() {
  return std::nullopt;
}

bool plain(const types::ScalarValue& v) {
  return static_cast<std::uint8_t>(v.kind()) <= static_cast<std::uint8_t>(types::ValueKind::String);
}

// The plan's parts as the family reads them: the UNWIND, the MATCH and
// CREATE operators (at least one CREATE, no MATCH after it), and the rest.
struct Parts {
  const op::Unwind* unwind = nullptr;
  // MATCHes before the UNWIND: each match row unwinds the list, so the
  // host's rows run match-major where the program's run row-major.
  bool matches_first = false;
  std::vector<const PhysicalOperator*> clauses;
  std::vector<const PhysicalOperator*> tail;  // checkpoints left out
};

std::optional<Parts> split(const PhysicalPlan& plan) {
  const auto& ops = plan.operators;
  if (!plan.union_branches.empty() || plan.at_time || ops.empty()) return std::nullopt;
  Parts out;
  std::size_t i = 0;
  for (; i < ops.size(); ++i) {
    if (ops[i].get<op::CardinalityCheckpoint>()) continue;
    const auto* m = ops[i].get<op::Match>();
    if (!m || m->optional) break;
    out.clauses.push_back(&ops[i]);
  }
  if (i < ops.size() && (out.unwind = ops[i].get<op::Unwind>())) {
    ++i;
    out.matches_first = !out.clauses.empty();
  }
  bool created = false;
  for (; i < ops.size(); ++i) {
    const auto& o = ops[i];
    if (o.get<op::CardinalityCheckpoint>()) continue;
    if (const auto* m = o.get<op::Match>()) {
      // A MATCH between the UNWIND and MATCHes before it nests otherwise.
      if (created || m->optional || out.matches_first) break;
      out.clauses.push_back(&o);
    } else if (o.get<op::Filter>() && !created && !out.clauses.empty()) {
      // A MATCH's WHERE, which the MATCHes' keys may express.
      out.clauses.push_back(&o);
    } else if (o.get<op::Create>()) {
      created = true;
      out.clauses.push_back(&o);
    } else {
      break;
    }
  }
  if (!created) return std::nullopt;
  for (; i < ops.size(); ++i) {
    if (!ops[i].get<op::CardinalityCheckpoint>()) out.tail.push_back(&ops[i]);
  }
  return out;
}

// What a name of the CREATEs' scope holds, as far as the tail reads it.
struct Entity {
  bool relationship = false;
  bool created = false;
};

// The direct form's RETURN: each item a property of a created entity (one
// of the program's outputs) or a bound entity itself (which the publisher
// reads from the final work rows). Unset: the tail is not of this form;
// `declined`: it is, and the family leaves it (standalone node CREATEs are
// another family's).
struct DirectItems {
  bool direct = false;
  bool declined = false;
  std::vector<bool> entities;  // per item: a bound entity (or keys()/labels() of one), else a property output
};

template <typename Lookup>
DirectItems direct_items(const Parts& parts, const Lookup& entity_of, bool relationship) {
  DirectItems out;
  const auto& tail = parts.tail;
  const op::Project* project = nullptr;
  if (tail.size() == 1 && !tail[0]->get<op::Finish>()) {
    project = tail[0]->get<op::Project>();
    if (!project || project->extends_scope || project->projection.distinct || project->projection.items.empty())
      return out;
    for (const auto& item : project->projection.items) {
      if (const auto* v = item.expression.get<expr::Variable>()) {
        if (!entity_of(v->name)) return out;
        out.entities.push_back(true);
        continue;
      }
      bool labels = false;
      if (const auto variable = row_create_entity_function(item.expression, labels)) {
        // The host refuses labels() of a relationship.
        const std::optional<Entity> e = entity_of(*variable);
        if (!e || (labels && e->relationship)) return out;
        out.entities.push_back(true);
        continue;
      }
      const auto* p = item.expression.get<expr::Property>();
      const auto* base = p && p->base ? p->base->get<expr::Variable>() : nullptr;
      const std::optional<Entity> e = base ? entity_of(base->name) : std::nullopt;
      if (!e || !e->created) return out;
      out.entities.push_back(false);
    }
  } else if (tail.size() > 1) {
    return out;
  }
  out.direct = true;
  // Without input rows or a MATCH a CREATE of nodes alone is the
  // create-nodes family's.
  const bool matches = std::any_of(parts.clauses.begin(), parts.clauses.end(),
                                   [](const PhysicalOperator* o) { return o->get<op::Match>() != nullptr; });
  out.declined = !parts.unwind && !relationship && !matches;
  return out;
}

// The verdict direct_items gives a CREATE of nodes alone without input rows
// or a MATCH, read from the operators: such a statement does not pay for a
// program this family then leaves to the create-nodes family.
bool left_to_create_nodes(const Parts& parts) {
  if (parts.unwind) return false;
  std::vector<std::string_view> created;
  for (const PhysicalOperator* o : parts.clauses) {
    const auto* create = o->get<op::Create>();
    if (!create || !create->pattern.steps.empty() || create->pattern.variable) return false;
    if (create->pattern.start.variable) created.push_back(*create->pattern.start.variable);
  }
  const auto entity_of = [&](std::string_view name) -> std::optional<Entity> {
    if (std::find(created.begin(), created.end(), name) == created.end()) return std::nullopt;
    return Entity{false, true};
  };
  const DirectItems direct = direct_items(parts, entity_of, false);
  return direct.direct && direct.declined;
}

// The same verdict read from the operators before anything is allocated:
// single-node CREATEs, then at most the end or a projection of created
// nodes and their properties.
bool only_creates_nodes(const PhysicalPlan& plan) {
  const auto& ops = plan.operators;
  if (!plan.union_branches.empty() || plan.at_time) return false;
  const auto created = [&](std::string_view name) {
    for (const auto& o : ops) {
      const auto* create = o.get<op::Create>();
      if (create && create->pattern.start.variable && *create->pattern.start.variable == name) return true;
    }
    return false;
  };
  bool creates = false;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].get<op::CardinalityCheckpoint>()) continue;
    if (const auto* create = ops[i].get<op::Create>()) {
      if (!create->pattern.steps.empty() || create->pattern.variable) return false;
      creates = true;
      continue;
    }
    if (!creates) return false;
    for (std::size_t j = i + 1; j < ops.size(); ++j) {
      if (!ops[j].get<op::CardinalityCheckpoint>()) return false;
    }
    if (ops[i].get<op::Finish>()) return true;
    const auto* project = ops[i].get<op::Project>();
    if (!project || project->extends_scope || project->projection.distinct || project->projection.items.empty())
      return false;
    for (const auto& item : project->projection.items) {
      const auto* v = item.expression.get<expr::Variable>();
      if (const auto* p = v ? nullptr : item.expression.get<expr::Property>()) {
        v = p->base ? p->base->get<expr::Variable>() : nullptr;
      }
      if (!v || !created(v->name)) return false;
    }
    return true;
  }
  return creates;
}

bool is_sum(const expr::Function& f) {
  if (f.distinct || f.name.size() != 1 || f.arguments.size() != 1) return false;
  const std::string& n = f.name[0];
  return n.size() == 3 && (n[0] | 0x20) == 's' && (n[1] | 0x20) == 'u' && (n[2] | 0x20) == 'm';
}

// What the folded SET clauses did so far to the created entities.
struct Folded {
  std::map<std::uint16_t, std::vector<std::uint16_t>> written;  // per slot, the properties items set
  std::set<std::uint16_t> replaced;                             // slots a `= row` replaced
  // (slot, property) and (slot, label) a REMOVE took off what the CREATE
  // wrote: the command keeps a removed value, which the publisher counts
  // and leaves off the insert.
  std::set<std::pair<std::uint16_t, std::uint16_t>> removed, removed_labels;
  // (slot, property) a `+= row` or `= row` wrote: the publisher finds a row
  // map's writes by the values the entity ends with, so a later write of
  // such a property other than the row's own would hide the map's count.
  std::set<std::pair<std::uint16_t, std::uint16_t>> from_row;
  // Properties some step of the statement gave a list on a created node
  // (the indexes file nodes only): the CREATE, or an item written over
  // later.
  std::set<std::uint16_t> list_properties;
};

bool holds_list(const execution::ResidentRowCreateValueInput& value) {
  return value.kind == execution::ResidentRowCreateValueInput::Kind::Literal &&
         value.literal.kind() == types::ValueKind::List;
}

// The SETs right after the CREATEs, of entities they create, written by
// their CREATE instead: the host's SET on an entity its statement has just
// created ends where the CREATE with the same values would. Items: a
// property set to a value the CREATE computes, labels of nodes, and `+=
// row` and `= row` of map rows. Each property is written by one item at
// most. An item may replace what the CREATE writes where, on every row,
// the host counts it as the publisher does (one where the new value is not
// null): the new value is null only where the CREATE's is, and `=` changes
// it (the host counts an assignment only where the value changes, `+=` and
// `= row` every key the row holds). `= row` replaces an entity no other
// item writes properties of: its keys are every key some row holds, and
// the CREATE's own keys are kept only where they are the row's or null
// (the host removes the rest, and the creation stamp, which the publisher
// counts). The creation stamp's key is left to the host. False declines.
types::Result<bool> fold_set(const op::Set& set, RowCreateBuilder& b, const execution::ResultValue::List* rows,
                             Folded& folded) {
  using Value = execution::ResidentRowCreateValueInput;
  struct Target {
    std::uint16_t slot = 0;
    std::vector<execution::ResidentRowCreateProperty>* properties = nullptr;
    std::vector<std::uint16_t>* labels = nullptr;  // none for a relationship
  };
  const auto target_of = [&](std::string_view variable) -> std::optional<Target> {
    const auto it = b.scope.find(variable);
    if (it == b.scope.end() || !it->second.created) return std::nullopt;
    for (auto& c : b.commands) {
      if (auto* node = std::get_if<execution::ResidentRowCreateNode>(&c); node && node->slot == it->second.slot)
        return Target{node->slot, &node->properties, &node->labels};
      if (auto* rel = std::get_if<execution::ResidentRowCreateRelationship>(&c); rel && rel->slot == it->second.slot)
        return Target{rel->slot, &rel->properties, nullptr};
    }
    return std::nullopt;
  };
  // Whether `value` may take the place of what the CREATE writes, `assign`
  // for an `n.k = v` item.
  const auto replaces = [&](const Value& created, const Value& value, bool assign) {
    const auto holds = [&](std::size_t row) {
      const auto old = b.row_value(created, row), now = b.row_value(value, row);
      if (!old || !now) return false;
      if (now->is_null()) return old->is_null();
      return !assign || old->is_null() || !execution::node_mutation::unchanged_property_value(*old, *now);
    };
    const bool constant = created.kind == Value::Kind::Literal && value.kind == Value::Kind::Literal;
    if (!rows || constant) return holds(0);
    for (std::size_t row = 0; row < rows->size(); ++row) {
      if (!holds(row)) return false;
    }
    return true;
  };
  // Whether `value` may write again what an earlier item wrote. The
  // publisher counts each write of the property where its last value is not
  // null, the host each write that changes it: so on every row the new
  // value is null exactly where the last one is, and `=` changes it.
  const auto rewrites = [&](const Value& last, const Value& value, bool assign) {
    const std::size_t n = rows ? rows->size() : 1;
    for (std::size_t row = 0; row < n; ++row) {
      const auto old = b.row_value(last, row), now = b.row_value(value, row);
      if (!old || !now || old->is_null() != now->is_null()) return false;
      if (assign && !now->is_null() && execution::node_mutation::unchanged_property_value(*old, *now)) return false;
    }
    return true;
  };
  // Whether `value` holds a value on every row: the host counts a key of a
  // map it writes as set though a null there sets nothing.
  const auto never_null = [&](const Value& value) {
    const std::size_t n = rows && value.kind == Value::Kind::Input ? rows->size() : 1;
    for (std::size_t row = 0; row < n; ++row) {
      const auto v = b.row_value(value, row);
      if (!v || v->is_null()) return false;
    }
    return true;
  };
  // Writes `value` into the entity's sorted properties; false declines.
  const auto put = [&](const Target& t, std::string_view key, Value value, bool assign,
                       bool row_map = false) -> types::Result<bool> {
    if (key == "created_at" || folded.replaced.contains(t.slot)) return false;
    const std::uint16_t property = QV_TRY(b.property_names.intern(key));
    // A value read of a MATCHed node holds a null in its place: what it
    // would replace there is not known here.
    if (b.reads_matched_into(t.slot, property)) return false;
    if (t.labels && holds_list(value)) folded.list_properties.insert(property);
    if (folded.removed.contains({t.slot, property})) return false;
    auto& mine = folded.written[t.slot];
    const bool again = std::find(mine.begin(), mine.end(), property) != mine.end();
    if (again && !row_map && folded.from_row.contains({t.slot, property})) return false;
    if (row_map) folded.from_row.insert({t.slot, property});
    if (!again) mine.push_back(property);
    auto& list = *t.properties;
    const auto at = std::lower_bound(list.begin(), list.end(), property,
                                     [](const auto& p, std::uint16_t v) { return p.property < v; });
    if (at != list.end() && at->property == property) {
      if (!(again ? rewrites(at->value, value, assign) : replaces(at->value, value, assign))) return false;
      at->value = std::move(value);
    } else {
      list.insert(at, execution::ResidentRowCreateProperty{std::move(value), property});
    }
    return true;
  };
  // An item's value: what the CREATE computes, or a created entity's
  // property, which reads on each row what the CREATE and the items before
  // wrote there (null where nothing did); the creation stamp is the host's
  // own. None declines.
  const std::function<std::optional<Value>(std::string_view, std::string_view)> read_entity =
      [&](std::string_view variable, std::string_view key) -> std::optional<Value> {
    const auto from = target_of(variable);
    if (!from || key == "created_at") return std::nullopt;
    Value value = Value::of_literal(types::ScalarValue::null());
    if (const auto property = b.property_names.find(key)) {
      if (b.reads_matched_into(from->slot, *property)) return std::nullopt;
      const auto& list = *from->properties;
      const auto at = std::lower_bound(list.begin(), list.end(), *property,
                                       [](const auto& e, std::uint16_t v) { return e.property < v; });
      if (at != list.end() && at->property == *property && !folded.removed.contains({from->slot, *property}))
        value = at->value;
    }
    return value;
  };
  // A value computed from such reads (`n.id * 2`, `toString(n.id)`) is
  // computed on each row from what the reads hold there, as the host
  // computes it when it runs the item.
  // A created entity may take a constant list (`n.p = n.p + [2]`); a
  // MATCHed node's items take scalars only.
  const auto item_value = [&](const Expression& e, bool created) -> types::Result<std::optional<Value>> {
    const auto* read = e.get<expr::Property>();
    const auto* base = read && read->base ? read->base->get<expr::Variable>() : nullptr;
    if (base && b.scope.contains(base->name)) {
      auto value = read_entity(base->name, read->key);
      if (!created && value && value->kind == Value::Kind::Literal && value->literal.kind() == types::ValueKind::List)
        return std::nullopt;
      return value;
    }
    b.entity_reads = &read_entity;
    b.lists = created;
    auto value = b.value(e);
    b.lists = false;
    b.entity_reads = nullptr;
    return value;
  };
  // The keys a map item writes, in byte order, each with its value; none
  // declines. A row (`+= r`, `= r`): every key some row holds, read from the
  // row; a map literal or a map parameter: its keys. A null value declines
  // (the host counts such a key as set though it sets nothing), as does a
  // row that is no map.
  const auto is_row = [&](const Expression& e) {
    const auto* v = e.get<expr::Variable>();
    return v && rows && b.input.maps && v->name == b.input.variable;
  };
  using Entries = std::vector<std::pair<std::string, Value>>;
  const auto map_entries = [&](const Expression& e) -> types::Result<std::optional<Entries>> {
    using Out = std::optional<Entries>;
    Entries out;
    if (is_row(e)) {
      std::vector<std::string_view> keys;
      for (const auto& element : *rows) {
        const auto* map = element.as_map();
        if (!map) return Out();
        for (const auto& [key, value] : *map) {
          const auto* scalar = value.as_scalar();
          if (scalar && scalar->is_null()) return Out();
          keys.push_back(key);
        }
      }
      std::sort(keys.begin(), keys.end());
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
      for (const std::string_view key : keys) {
        if (const auto known = b.input_keys.find(key); known && b.computed_key(*known)) return Out();
        out.emplace_back(std::string(key), Value::of_input(QV_TRY(b.input_keys.intern(key))));
      }
      return Out(std::move(out));
    }
    if (const auto* map = e.get<expr::Map>()) {
      // Every value is read before the item writes any.
      for (const auto& entry : map->entries) {
        auto value = QV_TRY(item_value(entry.value, true));
        if (!value || !never_null(*value)) return Out();
        out.emplace_back(entry.key, std::move(*value));
      }
    } else if (const auto* p = e.get<expr::Parameter>()) {
      const auto it = b.parameters.find(p->name);
      const auto* map = it != b.parameters.end() ? it->second.as_map() : nullptr;
      if (!map) return Out();
      for (const auto& [key, value] : *map) {
        const auto* scalar = value.as_scalar();
        if (!scalar || !plain(*scalar) || scalar->is_null()) return Out();
        out.emplace_back(key, Value::of_literal(*scalar));
      }
    } else {
      return Out();
    }
    std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    // A key given twice is the host's.
    for (std::size_t i = 1; i < out.size(); ++i) {
      if (out[i - 1].first == out[i].first) return Out();
    }
    return Out(std::move(out));
  };
  // The items on MATCHed nodes, one command for the clause: the publisher
  // runs them on each row in the clause's order, on the nodes as they stand.
  execution::ResidentRowCreateSetMatched on_matched;
  const auto matched_slot = [&](std::string_view variable) -> std::optional<std::uint16_t> {
    const auto it = b.scope.find(variable);
    if (it == b.scope.end() || it->second.created || it->second.relationship) return std::nullopt;
    return it->second.slot;
  };
  for (const auto& item : set.items) {
    if (const auto* p = std::get_if<set_item::Property>(&item); p && matched_slot(p->target.variable)) {
      // The creation stamp is the host's to write.
      if (p->event_time || p->target.property == "created_at" || on_matched.items.size() >= 65535) return false;
      auto value = QV_TRY(item_value(p->value, false));
      if (!value) return false;
      const std::uint16_t property = QV_TRY(b.property_names.intern(p->target.property));
      on_matched.items.push_back({std::move(*value), *matched_slot(p->target.variable), property});
      continue;
    }
    if (const auto* p = std::get_if<set_item::Property>(&item)) {
      const auto t = target_of(p->target.variable);
      if (!t || p->event_time) return false;
      auto value = QV_TRY(item_value(p->value, true));
      if (!value) return false;
      if (!QV_TRY(put(*t, p->target.property, std::move(*value), true))) return false;
    } else if (const auto* l = std::get_if<set_item::Labels>(&item)) {
      const auto t = target_of(l->variable);
      if (!t || !t->labels) return false;
      // The publisher declares names new to the catalog where the host
      // does (the SET's after every CREATE's), so labels, ordered by their
      // ids, come out as the host's.
      const auto names = item_label_names(l->labels);
      if (!names) return false;
      for (const auto& name : *names) {
        const std::uint16_t slot = QV_TRY(b.label_names.intern(name));
        if (folded.removed_labels.contains({t->slot, slot})) return false;
        // A label the node has already is the host's to count.
        const auto at = std::lower_bound(t->labels->begin(), t->labels->end(), slot);
        if (at != t->labels->end() && *at == slot) return false;
        t->labels->insert(at, slot);
      }
    } else if (const auto* m = std::get_if<set_item::MergeMap>(&item)) {
      // A row without a key leaves it null, which is what the CREATE
      // writes for it then.
      const auto t = target_of(m->variable);
      if (!t) return false;
      auto entries = QV_TRY(map_entries(m->value));
      if (!entries) return false;
      for (auto& [key, value] : *entries) {
        if (!QV_TRY(put(*t, key, std::move(value), false, is_row(m->value)))) return false;
      }
    } else if (const auto* r = std::get_if<set_item::ReplaceMap>(&item)) {
      const auto t = target_of(r->variable);
      if (!t || folded.replaced.contains(t->slot) || !folded.written[t->slot].empty() || b.reads_matched_into(t->slot))
        return false;
      auto entries = QV_TRY(map_entries(r->value));
      if (!entries) return false;
      // The CREATE's keys the map does not write: null on every row, or
      // removed.
      for (const auto& created : *t->properties) {
        const std::string_view name = b.property_names.names()[created.property];
        if (name == "created_at") return false;
        const bool written =
            std::any_of(entries->begin(), entries->end(), [&](const auto& e) { return e.first == name; });
        if (!written && !replaces(created.value, Value::of_literal(types::ScalarValue::null()), false)) return false;
      }
      for (auto& [key, value] : *entries) {
        if (!QV_TRY(put(*t, key, std::move(value), false, is_row(r->value)))) return false;
      }
      folded.replaced.insert(t->slot);
    } else {
      return false;
    }
  }
  if (!on_matched.items.empty()) {
    if (b.commands.size() >= 65536) return false;
    const auto k = static_cast<std::uint16_t>(b.commands.size());
    using Kind = execution::ResidentObligationKind;
    using Scope = execution::ResidentObligationScope;
    on_matched.rhs_obligation = QV_TRY(b.take_obligation(Kind::Expression, Scope::of(Scope::Kind::MutationCommand, k)));
    on_matched.effect_obligation =
        QV_TRY(b.take_obligation(Kind::MutationEffect, Scope::of(Scope::Kind::MutationCommand, k)));
    b.commands.push_back(std::move(on_matched));
  }
  return true;
}

// A REMOVE after the CREATEs (and SETs), of entities they create: a
// property or label the CREATE writes is taken off again (the host counts
// the property where it held a value, and the label as added and removed);
// one nothing wrote is no change at all. A property or label a SET item
// wrote, the creation stamp and dynamic labels are the host's. False
// declines.
types::Result<bool> fold_remove(const op::Remove& remove, RowCreateBuilder& b, Folded& folded) {
  const auto created = [&](std::string_view variable) -> execution::ResidentRowCreateCommand* {
    const auto it = b.scope.find(variable);
    if (it == b.scope.end() || !it->second.created) return nullptr;
    for (auto& c : b.commands) {
      const auto* node = std::get_if<execution::ResidentRowCreateNode>(&c);
      const auto* rel = std::get_if<execution::ResidentRowCreateRelationship>(&c);
      if ((node && node->slot == it->second.slot) || (rel && rel->slot == it->second.slot)) return &c;
    }
    return nullptr;
  };
  for (const auto& item : remove.items) {
    if (const auto* p = std::get_if<remove_item::Property>(&item)) {
      auto* c = created(p->target.variable);
      if (!c || p->target.property == "created_at") return false;
      auto* node = std::get_if<execution::ResidentRowCreateNode>(c);
      const std::uint16_t slot = node ? node->slot : std::get<execution::ResidentRowCreateRelationship>(*c).slot;
      const auto& list = node ? node->properties : std::get<execution::ResidentRowCreateRelationship>(*c).properties;
      if (folded.replaced.contains(slot)) return false;
      const auto property = b.property_names.find(p->target.property);
      if (!property || !std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.property == *property; }))
        continue;
      if (b.reads_matched_into(slot, *property)) return false;
      // A property a SET item wrote is taken off as one the CREATE wrote:
      // the host counts its removal where it holds a value, as the
      // publisher counts it.
      if (!folded.removed.insert({slot, *property}).second) return false;
      auto& mine = folded.written[slot];
      if (std::find(mine.begin(), mine.end(), *property) == mine.end()) mine.push_back(*property);
    } else {
      const auto& l = std::get<remove_item::Labels>(item);
      auto* c = created(l.variable);
      auto* node = c ? std::get_if<execution::ResidentRowCreateNode>(c) : nullptr;
      if (!node) return false;
      for (const auto& label : l.labels) {
        if (label.kind != LabelName::Kind::Static) return false;
        const auto slot = b.label_names.find(label.name);
        const auto at = slot ? std::lower_bound(node->labels.begin(), node->labels.end(), *slot) : node->labels.end();
        if (at == node->labels.end() || *at != *slot) {
          // Not on the node (taken off already, or never there): nothing
          // to remove.
          continue;
        }
        node->labels.erase(at);
        folded.removed_labels.insert({node->slot, *slot});
      }
    }
  }
  return true;
}

// The tail as a continuation over the work rows; none declines.
std::optional<ResidentRowCreateContinuation> continuation_of(const Parts& parts, const RowCreateBuilder& b,
                                                             const Folded& folded) {
  std::map<std::string, Source, std::less<>> names;
  for (const auto& [name, e] : b.scope) {
    if (e.created) names.emplace(name, Source::of_entity(e.slot));
  }
  ResidentRowCreateContinuation out;
  auto& stages = out.stages;
  bool aggregated = false, narrowed = false;
  std::optional<execution::ResidentRowCreateContinuationOutput> current;
  // A value of the row: an entity, or a property of a created entity that
  // the CREATE wrote (whatever scalar it holds).
  const auto row_source = [&](const Expression& e) -> std::optional<Source> {
    if (const auto* v = e.get<expr::Variable>()) {
      auto it = names.find(v->name);
      if (it == names.end() || it->second.kind == Source::Kind::AggregateInteger) return std::nullopt;
      return it->second;
    }
    const auto* p = e.get<expr::Property>();
    const auto* base = p && p->base ? p->base->get<expr::Variable>() : nullptr;
    if (!base) return std::nullopt;
    auto it = names.find(base->name);
    if (it == names.end() || it->second.kind != Source::Kind::Entity) return std::nullopt;
    const auto property = b.property_names.find(p->key);
    if (!property || !b.writes_property(it->second.entity, *property) ||
        folded.removed.contains({it->second.entity, *property}) || b.reads_matched_into(it->second.entity, *property))
      return std::nullopt;
    return Source::of_property(it->second.entity, *property);
  };
  // A filter or a sum reads the property as an integer, which the request
  // check then proves every row holds.
  const auto integer_source = [&](const Expression& e) -> std::optional<Source> {
    auto s = row_source(e);
    if (!s || s->kind != Source::Kind::Property) return std::nullopt;
    return b.integer_property_source(s->entity, b.property_names.names()[s->property]);
  };
  // `p op c` or `c op p`: a created property and a constant.
  const auto computed_source = [&](const Expression& e) -> std::optional<Source> {
    const auto* binary = e.get<expr::Binary>();
    const auto operation = binary ? row_create_operation(binary->operation) : std::nullopt;
    if (!operation || !binary->left || !binary->right || out.computed.size() >= 65535) return std::nullopt;
    for (const bool constant_first : {false, true}) {
      const auto property = row_source(constant_first ? *binary->right : *binary->left);
      if (!property || property->kind != Source::Kind::Property) continue;
      auto constant = row_create_constant(constant_first ? *binary->left : *binary->right, b.parameters);
      if (!constant || !execution::resident_row_create_computed_constant(*operation, *constant)) return std::nullopt;
      out.computed.push_back({*operation, property->entity, property->property, std::move(*constant), constant_first});
      return Source::of_computed(static_cast<std::uint16_t>(out.computed.size() - 1));
    }
    return std::nullopt;
  };
  for (const PhysicalOperator* o : parts.tail) {
    if (const auto* project = o->get<op::Project>()) {
      if (project->projection.distinct || project->projection.items.size() != 1) return std::nullopt;
      const auto& item = project->projection.items[0];
      std::string column = item.column_name();
      if (!project->extends_scope) narrowed = true;
      std::optional<Source> source;
      if (const auto* f = item.expression.get<expr::Function>(); f && is_sum(*f)) {
        if (aggregated) return std::nullopt;
        const auto summed = integer_source(f->arguments[0]);
        if (!summed) return std::nullopt;
        stages.push_back(execution::ResidentRowCreateSumInteger{summed->entity, summed->property});
        aggregated = true;
        source = Source::of_aggregate();
      } else {
        const auto* v = item.expression.get<expr::Variable>();
        if (v) {
          auto it = names.find(v->name);
          if (it != names.end()) source = it->second;
        } else if (!aggregated) {
          source = row_source(item.expression);
          if (!source) source = computed_source(item.expression);
        }
        // After the sum only the sum is left to read.
        if (!source || aggregated != (source->kind == Source::Kind::AggregateInteger)) return std::nullopt;
        if (!stages.empty() && std::holds_alternative<execution::ResidentRowCreateProject>(stages.back())) {
          std::get<execution::ResidentRowCreateProject>(stages.back()).columns = {*source};
        } else {
          stages.push_back(execution::ResidentRowCreateProject{{*source}});
        }
      }
      if (!project->extends_scope) names.clear();
      names.insert_or_assign(column, *source);
      current = execution::ResidentRowCreateContinuationOutput{std::move(column), *source};
    } else if (const auto* filter = o->get<op::Filter>()) {
      if (aggregated) return std::nullopt;
      // Exactly `p % m = r` (either side): p a created integer property, m
      // and r integers, m not 0.
      const auto* eq = filter->predicate.get<expr::Binary>();
      if (!eq || eq->operation != BinaryOperator::Equal || !eq->left || !eq->right) return std::nullopt;
      const Expression* sides[2] = {eq->left.get(), eq->right.get()};
      bool matched = false;
      for (int side = 0; side < 2 && !matched; ++side) {
        const auto* mod = sides[side]->get<expr::Binary>();
        if (!mod || mod->operation != BinaryOperator::Modulo || !mod->left || !mod->right) continue;
        const auto p = integer_source(*mod->left);
        const auto m = signed_integer_constant(*mod->right, b.parameters);
        const auto r = signed_integer_constant(*sides[1 - side], b.parameters);
        if (!p || !m || *m == 0 || !r) return std::nullopt;
        stages.push_back(execution::ResidentRowCreateModuloFilter{
            p->entity, p->property, static_cast<std::uint64_t>(*m), static_cast<std::uint64_t>(*r)});
        matched = true;
      }
      if (!matched) return std::nullopt;
    } else if (const auto* skip = o->get<op::Skip>()) {
      const auto n = non_negative_count(skip->count, b.parameters);
      if (aggregated || !n) return std::nullopt;
      stages.push_back(execution::ResidentRowCreateSkip{*n});
    } else if (const auto* limit = o->get<op::Limit>()) {
      const auto n = non_negative_count(limit->count, b.parameters);
      if (aggregated || !n) return std::nullopt;
      stages.push_back(execution::ResidentRowCreateLimit{*n});
    } else {
      return std::nullopt;
    }
  }
  if (stages.empty() || !current || !narrowed) return std::nullopt;
  out.outputs.push_back(std::move(*current));
  return out;
}

Kind stage_obligation_kind(const ResidentRowCreatePostStage& stage) {
  static constexpr Kind kinds[] = {Kind::Expression, Kind::Filter, Kind::Sort, Kind::Sort, Kind::Aggregate};
  return kinds[stage.index()];
}

// The program as the request carries it: names in their tables with the
// catalog's ids, input keys of map rows numbered in byte order (each input
// row holds them so), the computed columns' keys after them, in the order
// they were made, each named apart from every input key and property.
ResidentRowCreateProgram program_of(RowCreateBuilder& b, const graph::NameCatalog& names) {
  ResidentRowCreateProgram p;
  auto& keys = b.input_keys.names();
  std::vector<std::uint16_t> order;
  order.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!b.computed_key(static_cast<std::uint16_t>(i))) order.push_back(static_cast<std::uint16_t>(i));
  }
  if (b.input.maps) {
    std::sort(order.begin(), order.end(),
              [&](std::uint16_t a, std::uint16_t c) { return std::string_view(keys[a]) < std::string_view(keys[c]); });
  }
  for (const auto& c : b.computed) order.push_back(c.key);
  std::vector<std::uint16_t> renumbered(order.size());
  p.input_keys.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    renumbered[order[i]] = static_cast<std::uint16_t>(i);
    p.input_keys.push_back(std::move(keys[order[i]]));
  }
  if (!b.computed.empty()) {
    std::set<std::string_view> taken(p.input_keys.begin(),
                                     p.input_keys.end() - static_cast<std::ptrdiff_t>(b.computed.size()));
    taken.insert(b.property_names.names().begin(), b.property_names.names().end());
    std::string prefix = "=";
    for (bool clash = true; clash;) {
      clash = false;
      for (std::size_t j = 0; j < b.computed.size() && !clash; ++j) clash = taken.contains(prefix + std::to_string(j));
      if (clash) prefix += '=';
    }
    for (std::size_t j = 0; j < b.computed.size(); ++j)
      p.input_keys[p.input_keys.size() - b.computed.size() + j] = prefix + std::to_string(j);
  }
  const auto renumber = [&](std::vector<execution::ResidentRowCreateProperty>& list) {
    for (auto& property : list) {
      if (property.value.kind == execution::ResidentRowCreateValueInput::Kind::Input)
        property.value.input = renumbered[property.value.input];
    }
  };
  for (auto& c : b.commands) {
    if (auto* n = std::get_if<execution::ResidentRowCreateNode>(&c)) renumber(n->properties);
    if (auto* r = std::get_if<execution::ResidentRowCreateRelationship>(&c)) renumber(r->properties);
    if (auto* m = std::get_if<execution::ResidentRowCreateMatch>(&c)) renumber(m->keys);
    if (auto* set = std::get_if<execution::ResidentRowCreateSetMatched>(&c)) {
      for (auto& item : set->items) {
        if (item.value.kind == execution::ResidentRowCreateValueInput::Kind::Input)
          item.value.input = renumbered[item.value.input];
      }
    }
  }
  p.property_names = std::move(b.property_names.names());
  for (const auto& n : p.property_names) p.property_ids.push_back(names.property_id(n));
  p.label_names = std::move(b.label_names.names());
  for (const auto& n : p.label_names) p.label_ids.push_back(names.label_id(n));
  p.relationship_type_names = std::move(b.relationship_type_names.names());
  for (const auto& n : p.relationship_type_names) p.relationship_type_ids.push_back(names.relationship_type_id(n));
  p.commands = std::move(b.commands);
  p.entity_slots = b.next_slot;
  p.matched_reads = std::move(b.matched_reads);
  return p;
}

// `inputs` with each row's computed values after its own entries, as keys
// `first`, `first` + 1, ... (a null is no entry, as a key a row lacks).
ResidentRowMutationInputs with_computed(ResidentRowMutationInputs inputs,
                                        const std::vector<RowCreateComputedColumn>& computed, std::size_t first) {
  if (computed.empty()) return inputs;
  ResidentRowMutationInputs out;
  out.reserve(inputs.size(), inputs.keys.size() + inputs.size() * computed.size());
  for (std::uint64_t row = 0; row < inputs.size(); ++row) {
    for (std::uint64_t i = inputs.begin_of(row); i < inputs.end_of(row); ++i)
      out.add(inputs.keys[i], std::move(inputs.values[i]));
    for (std::size_t j = 0; j < computed.size(); ++j) {
      const auto& v = computed[j].values[row];
      if (!v.is_null()) out.add(static_cast<std::uint16_t>(first + j), v);
    }
    out.end_row();
  }
  return out;
}

// `range(start, end[, step])` of constant integers as the host makes it:
// none where it would fail (a step of 0, an argument of another kind, more
// values than the row budget) or give no row (a null argument, an empty
// range).
// Whether the token fired, read once every 65,536 rows.
bool stopped_at(std::uint64_t row, const types::CancellationToken* cancel) {
  return cancel && row % 65536 == 0 && cancel->is_cancelled();
}

std::optional<execution::ResultValue> unwound_range(const Expression& e, const Parameters& parameters,
                                                    std::uint64_t row_budget, const types::CancellationToken* cancel) {
  const auto* f = e.get<expr::Function>();
  if (!f || f->distinct || f->name.size() != 1 || !types::ascii_iequals(f->name[0], "range") ||
      (f->arguments.size() != 2 && f->arguments.size() != 3))
    return std::nullopt;
  std::int64_t v[3] = {0, 0, 1};
  for (std::size_t i = 0; i < f->arguments.size(); ++i) {
    const auto a = row_create_constant(f->arguments[i], parameters);
    if (!a || a->kind() != types::ValueKind::Integer) return std::nullopt;
    v[i] = a->as_integer();
  }
  const auto [start, end, step] = v;
  if (step == 0 || (step > 0 && start > end) || (step < 0 && start < end)) return std::nullopt;
  const __int128 count = (static_cast<__int128>(end) - start) / step + 1;
  if (count > static_cast<__int128>(row_budget)) return std::nullopt;
  execution::ResultValue::List out;
  out.reserve(static_cast<std::size_t>(count));
  for (__int128 i = 0; i < count; ++i) {
    if (stopped_at(static_cast<std::uint64_t>(i), cancel)) {
      // What was built is freed off the caller's thread, which has its stop to report.
      execution::release_later(std::move(out));
      return std::nullopt;
    }
    out.emplace_back(types::ScalarValue::integer(static_cast<std::int64_t>(start + i * step)));
  }
  return execution::ResultValue(std::move(out));
}

// The unwound scalars as input rows of the one key.
std::optional<ResidentRowMutationInputs> scalar_input_rows(const execution::ResultValue::List& list,
                                                           const types::CancellationToken* cancel) {
  ResidentRowMutationInputs out;
  out.reserve(list.size(), list.size());
  std::uint64_t row = 0;
  for (const auto& element : list) {
    if (stopped_at(row++, cancel)) return std::nullopt;
    const auto* scalar = element.as_scalar();
    if (!scalar || !plain(*scalar)) return std::nullopt;
    if (!scalar->is_null()) out.add(0, *scalar);
    out.end_row();
  }
  return out;
}

}  // namespace

types::Result<std::optional<CompiledRowCreate>> compile_row_create(const PhysicalPlan& plan,
                                                                   const Parameters& parameters,
                                                                   const graph::NameCatalog& names,
                                                                   std::uint64_t row_budget,
                                                                   const types::CancellationToken* cancel) {
  using Out = std::optional<CompiledRowCreate>;
  if (only_creates_nodes(plan)) return Out();
  auto parts = split(plan);
  if (!parts) return Out();
  if (left_to_create_nodes(*parts)) return Out();

  // The source: a constant list of scalars (one input key, the variable) or
  // of maps (their keys the property values read).
  // A parameter (a load's `$rows`) is read where it is held: a copy of a
  // whole batch's tree would cost as much as the statement's own work on it.
  std::optional<execution::ResultValue> unwound;
  const execution::ResultValue* source = nullptr;
  const execution::ResultValue::List* list = nullptr;
  RowCreateInputForm form;
  if (parts->unwind) {
    if (const auto* p = parts->unwind->expression.get<expr::Parameter>()) {
      if (auto it = parameters.find(p->name); it != parameters.end()) source = &it->second;
    } else {
      unwound = constant_result_value(parts->unwind->expression, parameters);
      if (!unwound) unwound = unwound_range(parts->unwind->expression, parameters, row_budget, cancel);
      if (unwound) source = &*unwound;
    }
    list = source ? source->as_list() : nullptr;
    if (!list || list->empty() || parts->unwind->variable.empty()) return Out();
    form.variable = parts->unwind->variable;
    form.maps = list->front().as_map() != nullptr;
    form.rows = list;
  }
  RowCreateBuilder b(parameters, form);
  if (parts->unwind && !form.maps) QV_CHECK(b.input_keys.intern(form.variable));

  CompiledRowCreate out;
  std::size_t writes = 0;
  for (const PhysicalOperator* o : parts->clauses) {
    if (const auto* m = o->get<op::Match>()) {
      const Pattern& pattern = m->pattern;
      if (pattern.variable || !(pattern.selector == PathSelector{}) || !pattern.steps.empty() ||
          !access_follows_pattern(m->access_path, pattern.start))
        return Out();
      if (!QV_TRY(b.match_node(pattern.start))) return Out();
      continue;
    }
    if (const auto* f = o->get<op::Filter>()) {
      if (!QV_TRY(b.match_where(f->predicate))) return Out();
      continue;
    }
    const std::size_t before = b.commands.size();
    if (!QV_TRY(b.compile_create_pattern(o->get<op::Create>()->pattern))) return Out();
    writes += b.commands.size() - before;
  }
  // A CREATE of bound nodes alone writes nothing.
  if (writes == 0) return Out();
  // Each SET or REMOVE clause over every row before the next, as the host
  // runs them.
  Folded folded;
  for (const auto& command : b.commands) {
    const auto* node = std::get_if<execution::ResidentRowCreateNode>(&command);
    if (!node) continue;
    for (const auto& property : node->properties)
      if (holds_list(property.value)) folded.list_properties.insert(property.property);
  }
  bool set = false;
  while (!parts->tail.empty()) {
    if (const auto* s = parts->tail.front()->get<op::Set>()) {
      if (!QV_TRY(fold_set(*s, b, list, folded))) return Out();
    } else if (const auto* r = parts->tail.front()->get<op::Remove>()) {
      if (!QV_TRY(fold_remove(*r, b, folded))) return Out();
    } else {
      break;
    }
    parts->tail.erase(parts->tail.begin());
    set = true;
  }
  if (!form.variable.empty() && b.input_keys.names().size() > 65535) return Out();

  std::vector<execution::ResidentRowCreateOutput> outputs;
  std::optional<ResidentRowCreateContinuation> continuation;
  const auto entity_of = [&](std::string_view name) -> std::optional<Entity> {
    auto it = b.scope.find(name);
    if (it == b.scope.end()) return std::nullopt;
    return Entity{it->second.relationship, it->second.created};
  };
  // The create-nodes family takes no SET.
  const DirectItems direct = direct_items(*parts, entity_of, b.relationship_count > 0 || set);
  if (direct.declined) return Out();
  if (direct.direct) {
    if (!direct.entities.empty()) {
      const auto& items = parts->tail[0]->get<op::Project>()->projection.items;
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (direct.entities[i]) continue;
        const auto* p = items[i].expression.get<expr::Property>();
        const auto slot = b.scope.find(p->base->get<expr::Variable>()->name)->second.slot;
        const std::uint16_t property = QV_TRY(b.property_names.intern(p->key));
        if (folded.removed.contains({slot, property}) || b.reads_matched_into(slot, property)) return Out();
        outputs.push_back({items[i].column_name(), slot, property});
      }
    }
  } else {
    // A continuation's stages run over the program's row order, which is
    // not the host's when the MATCHes come first.
    if (parts->matches_first) return Out();
    continuation = continuation_of(*parts, b, folded);
    if (!continuation) return Out();
  }

  // Obligations after the commands': the read set, the stages, the final
  // relation.
  const auto read_set = QV_TRY(b.take_obligation(Kind::MutationReadSet, Scope::of(Scope::Kind::Selection)));
  if (continuation) {
    for (std::size_t i = 0; i < continuation->stages.size(); ++i) {
      if (i >= 65536)
        return types::fail(types::ErrorCode::ResultBudgetExceeded,
                           "resident row CREATE continuation stage exceeds u16");
      continuation->stage_obligations.push_back(
          QV_TRY(b.take_obligation(stage_obligation_kind(continuation->stages[i]),
                                   Scope::of(Scope::Kind::Expression, static_cast<std::uint16_t>(i)))));
    }
  }
  const auto final_obligation = QV_TRY(b.take_obligation(Kind::Expression, Scope::of(Scope::Kind::PatternFinal)));

  out.program = program_of(b, names);
  out.folds = set;
  // A value read of a MATCHed node may be a list.
  for (const auto& read : out.program.matched_reads) {
    if (std::holds_alternative<execution::ResidentRowCreateNode>(out.program.commands[read.command]))
      folded.list_properties.insert(read.property);
  }
  out.folds_over_lists = set && (b.wrote_list || !out.program.matched_reads.empty());
  if (out.folds_over_lists) out.list_properties.assign(folded.list_properties.begin(), folded.list_properties.end());
  out.program.outputs = std::move(outputs);
  out.program.continuation = std::move(continuation);
  out.program.selection_obligation = {1, Kind::MutationSelect, Scope::of(Scope::Kind::Selection)};
  out.program.read_set_obligation = read_set;
  out.program.output_obligation = final_obligation;
  if (list) {
    const std::size_t read = out.program.input_keys.size() - b.computed.size();
    std::optional<ResidentRowMutationInputs> inputs;
    if (form.maps) {
      const std::vector<std::string> keys(out.program.input_keys.begin(),
                                          out.program.input_keys.begin() + static_cast<std::ptrdiff_t>(read));
      inputs = unwound_input_rows(*source, keys);
    } else {
      inputs = scalar_input_rows(*list, cancel);
    }
    if (!inputs) return Out();
    out.inputs = with_computed(std::move(*inputs), b.computed, read);
  }
  return out;
}

std::optional<std::string_view> row_create_entity_function(const Expression& e, bool& labels) {
  const auto* f = e.get<expr::Function>();
  if (!f || f->distinct || f->arguments.size() != 1) return std::nullopt;
  BuiltinFunction fn = f->builtin;
  if (fn == BuiltinFunction::Unresolved) fn = builtin_of(lower_function_name(f->name));
  if (fn != BuiltinFunction::Keys && fn != BuiltinFunction::Labels) return std::nullopt;
  const auto* v = f->arguments[0].get<expr::Variable>();
  if (!v) return std::nullopt;
  labels = fn == BuiltinFunction::Labels;
  return std::string_view(v->name);
}

std::optional<ResidentRowMutationInputs> unwound_input_rows(const execution::ResultValue& value,
                                                            const std::vector<std::string>& keys) {
  const auto* list = value.as_list();
  if (!list) return std::nullopt;
  // The compilers number the keys in byte order, each map's order, so that
  // a row's entries ascend by slot as they are met.
  if (keys.size() > 65536 || !std::is_sorted(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
        return std::string_view(a) < std::string_view(b);
      }))
    return std::nullopt;
  ResidentRowMutationInputs out;
  out.reserve(list->size(), list->size() * keys.size());
  for (const auto& element : *list) {
    const auto* map = element.as_map();
    if (!map) return std::nullopt;
    // Both in ascending key order: one walk over the two.
    auto it = map->begin();
    for (std::size_t slot = 0; slot < keys.size(); ++slot) {
      const std::string_view key = keys[slot];
      while (it != map->end() && std::string_view(it->first) < key) ++it;
      if (it == map->end()) break;
      if (std::string_view(it->first) != key) continue;
      const auto* scalar = it->second.as_scalar();
      if (!scalar || !plain(*scalar)) return std::nullopt;
      out.add(static_cast<std::uint16_t>(slot), *scalar);
    }
    out.end_row();
  }
  return out;
}

std::optional<types::ScalarValue> plain_literal_scalar(const LiteralValue& v) {
  switch (v.kind()) {
    case LiteralValue::Kind::Null: return types::ScalarValue::null();
    case LiteralValue::Kind::Boolean: return types::ScalarValue::boolean(v.as_bool());
    case LiteralValue::Kind::Integer: return types::ScalarValue::integer(v.as_int());
    case LiteralValue::Kind::Float: return types::ScalarValue::float_(v.as_float());
    case LiteralValue::Kind::String: return types::ScalarValue::string(v.as_string());
    default: return std::nullopt;
  }
}

namespace {

// A compile kept for the plan's next runs: the compile is a pure function
// of the plan, its parameters, the names and the row budget, and most of a
// one-node statement's own cost. Kept only where the parameters are small,
// as comparing a load's batch would cost what the compile does. The
// program is kept checked, so that a run's request does not check it again.
struct RowCreateMemo {
  std::uint64_t plan_identity = 0;
  graph::Digest names{};
  std::uint64_t row_budget = 0;
  Parameters parameters;
  std::shared_ptr<const execution::KeptRowCreateProgram> program;
  // Shared with every run's request: rows are never changed once made.
  std::shared_ptr<const execution::ResidentRowMutationInputs> inputs;
  bool folds = false;
  bool folds_over_lists = false;
  std::vector<std::uint16_t> list_properties;
};

// A run's compile: the program, kept or the run's own, and the rows.
struct RowCreateCompile {
  std::shared_ptr<const execution::KeptRowCreateProgram> kept;
  std::optional<execution::ResidentRowCreateProgram> own;
  std::shared_ptr<const execution::ResidentRowMutationInputs> inputs;  // never none
  bool folds = false;
  bool folds_over_lists = false;
  std::vector<std::uint16_t> list_properties;  // empty unless `folds_over_lists`
  const execution::ResidentRowCreateProgram& program() const { return kept ? kept->program() : *own; }
};

constexpr std::size_t kMemoParameterValues = 64;

bool same_parameters(const Parameters& kept, const Parameters& now) {
  if (kept.size() != now.size()) return false;
  for (auto a = kept.begin(), b = now.begin(); a != kept.end(); ++a, ++b)
    if (a->first != b->first || !identical_values(a->second, b->second)) return false;
  return true;
}

bool small_parameters(const Parameters& parameters) {
  std::size_t values = 0;
  for (const auto& [name, value] : parameters) {
    values += value_count_up_to(value, kMemoParameterValues);
    if (values > kMemoParameterValues) return false;
  }
  return true;
}

// Whether an index or embedding definition of the catalog could refuse a
// step of a statement that folds SETs or REMOVEs into its CREATEs, on a
// node with one of the statement's labels at that step: a uniqueness
// constraint of one of those labels on a property the statement writes (a
// value it holds at that step may be another node's), and with
// `over_lists` a list the statement writes to one of `list_properties`
// (slots of the program's). A scalar index refuses a list on a node of its
// label under one of its properties; a text index takes strings only and
// refuses nothing. A vector index, and an embedding definition reading or
// writing such a property under one of the labels, are given the statement
// whatever they would do.
bool may_refuse_a_step(const graph::IndexCatalog& catalog, const execution::ResidentRowCreateProgram& program,
                       bool over_lists, const std::vector<std::uint16_t>& list_properties) {
  const auto labelled = [&](types::LabelId label) {
    return std::any_of(program.label_ids.begin(), program.label_ids.end(),
                       [&](const auto& id) { return id && *id == label; });
  };
  const auto listed = [&](types::PropertyId property) {
    return std::any_of(list_properties.begin(), list_properties.end(), [&](std::uint16_t slot) {
      const auto& id = program.property_ids[slot];
      return id && *id == property;
    });
  };
  const auto written = [&](types::PropertyId property) {
    return std::any_of(program.property_ids.begin(), program.property_ids.end(),
                       [&](const auto& id) { return id && *id == property; });
  };
  for (const auto& [name, entry] : catalog.entries()) {
    const graph::GraphIndexDefinition& d = entry->definition;
    if (d.unique && labelled(d.label) && std::any_of(d.properties.begin(), d.properties.end(), written)) return true;
    if (!over_lists) continue;
    if (d.kind == types::GraphIndexKind::Vector) return true;
    if (d.kind == types::GraphIndexKind::Text || !labelled(d.label)) continue;
    if (std::any_of(d.properties.begin(), d.properties.end(), listed)) return true;
  }
  if (!over_lists) return false;
  for (const auto& [name, d] : catalog.embeddings()) {
    if (labelled(d.label) && (listed(d.source_property) || listed(d.target_property))) return true;
  }
  return false;
}

types::Result<std::optional<RowCreateCompile>> compiled_row_create(const PhysicalPlan& plan, const ResidentInputs& in) {
  const auto& names = in.names->optimizer_generation();
  if (plan.route_memo) {
    auto kept = std::static_pointer_cast<const RowCreateMemo>(load_route_memo(plan, ResidentFamily::RowMutation));
    if (kept && kept->plan_identity == plan.identity.value() && kept->names == names &&
        kept->row_budget == in.row_budget && same_parameters(kept->parameters, *in.parameters))
      return std::optional<RowCreateCompile>(RowCreateCompile{kept->program, std::nullopt, kept->inputs, kept->folds,
                                                              kept->folds_over_lists, kept->list_properties});
  }
  auto compiled =
      QV_TRY(compile_row_create(plan, *in.parameters, *in.names, in.row_budget, &in.execution->cancellation));
  if (!compiled) return std::nullopt;
  auto inputs = std::make_shared<const execution::ResidentRowMutationInputs>(std::move(compiled->inputs));
  if (plan.route_memo && small_parameters(*in.parameters)) {
    // A program its validation refuses is not kept: the run's request
    // refuses it as it always did.
    auto program = execution::KeptRowCreateProgram::keep(compiled->program);
    if (program) {
      auto memo = std::make_shared<RowCreateMemo>();
      memo->plan_identity = plan.identity.value();
      memo->names = names;
      memo->row_budget = in.row_budget;
      memo->parameters = *in.parameters;
      memo->program = *program;
      memo->inputs = inputs;
      memo->folds = compiled->folds;
      memo->folds_over_lists = compiled->folds_over_lists;
      memo->list_properties = compiled->list_properties;
      store_route_memo(plan, ResidentFamily::RowMutation, std::move(memo));
      return std::optional<RowCreateCompile>(RowCreateCompile{std::move(*program), std::nullopt, std::move(inputs),
                                                              compiled->folds, compiled->folds_over_lists,
                                                              std::move(compiled->list_properties)});
    }
  }
  return std::optional<RowCreateCompile>(RowCreateCompile{nullptr, std::move(compiled->program), std::move(inputs),
                                                          compiled->folds, compiled->folds_over_lists,
                                                          std::move(compiled->list_properties)});
}

}  // namespace

namespace {

// Over the shorter of the two lists, as recorded against the catalog.
template <typename Id, typename Lookup>
bool resolves_as_recorded(const std::vector<std::string>& names, const std::vector<std::optional<Id>>& ids,
                          Lookup lookup) {
  const std::size_t n = std::min(names.size(), ids.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::optional<Id> now = lookup(names[i]);
    if (now.has_value() != ids[i].has_value() || (now && now->value != ids[i]->value)) return false;
  }
  return true;
}

}  // namespace

types::Result<void> check_canonical_row_mutation(const execution::ResidentRowMutationRequest& q,
                                                 const RowMutationStatement& s) {
  const auto changed = [] {
    return types::fail(
        types::ErrorCode::GpuAdmissionFailure,
        "resident row mutation compiler generation or catalog no longer matches the canonical statement");
  };
  if (!s.names || !(q.project == s.project) || !(q.expected_bookmark == s.bookmark) ||
      q.expected_graph_revision != s.graph_revision || q.expected_layout_version != s.layout_version ||
      q.catalog_generation != s.names->optimizer_generation() || q.read_layers != s.visible_layers ||
      q.write_layer != s.write_layer)
    return changed();
  if (q.create.program) {
    const execution::ResidentRowCreateProgram& p = *q.create.program;
    const graph::NameCatalog& names = *s.names;
    if (!resolves_as_recorded(p.property_names, p.property_ids,
                              [&](const std::string& n) { return names.property_id(n); }) ||
        !resolves_as_recorded(p.label_names, p.label_ids, [&](const std::string& n) { return names.label_id(n); }) ||
        !resolves_as_recorded(p.relationship_type_names, p.relationship_type_ids,
                              [&](const std::string& n) { return names.relationship_type_id(n); }))
      return changed();
  }
  return {};
}

types::Result<bool> run_row_create_plan(const PhysicalPlan& plan, const ResidentInputs& in, ResidentWriteOutput& out) {
  auto compiling = compiled_row_create(plan, in);
  // A statement past the program's widths (65,536 property names) is still
  // the host's to answer.
  if (!compiling && leaves_to_host(compiling.error())) return false;
  auto compiled = QV_TRY(std::move(compiling));
  if (!compiled) return false;
  // A SET of a declared temporal property writes a sample, the host's.
  const execution::ResidentRowCreateProgram& program = compiled->program();
  const bool sets_matched = std::any_of(program.commands.begin(), program.commands.end(), [](const auto& c) {
    return std::holds_alternative<execution::ResidentRowCreateSetMatched>(c);
  });
  if (sets_matched && in.temporal_store && !in.temporal_store->declarations().empty()) return false;
  // A declared temporal property reads as its samples on the host, which
  // the publisher's read of the node's stored value is not.
  if (!program.matched_reads.empty() && in.temporal_store && !in.temporal_store->declarations().empty()) return false;
  // The host's index refuses a list its CREATE or an earlier SET writes,
  // and its uniqueness constraint a value, even where a later SET or REMOVE
  // takes it off again.
  if (compiled->folds && in.index_catalog &&
      may_refuse_a_step(*in.index_catalog, program, compiled->folds_over_lists, compiled->list_properties))
    return false;

  // Asked once the shape is this family's (pinning settles the image's held
  // changes) and before the rows are converted, so that a statement whose
  // image is not there costs the host nothing more.
  execution::ExecutionBackend* backend = in.write_backend ? in.write_backend() : nullptr;
  if (!backend || !backend->supports_native_row_mutation()) return false;
  // The image is the statement's snapshot when it carries the statement's
  // bookmark and graph revision: read off the one image taken, not asked of
  // the backend once for each.
  const auto resident = backend->row_mutation_image(in.project);
  if (const auto owned = check_pinned_generation(
          resident ? std::optional<types::Bookmark>(resident->bookmark) : std::nullopt,
          resident ? std::optional<std::uint64_t>(resident->graph_revision) : std::nullopt, in.expected_bookmark,
          in.graph->revision(), "pinned row-mutation backend does not own the requested immutable generation");
      !owned) {
    if (leaves_to_host(owned.error())) return false;
    return types::fail(owned.error());
  }
  if (in.next_node_id == 0 || in.next_edge_id == 0) return false;

  execution::ResidentRowMutationTarget target;
  target.project = in.project;
  target.expected_bookmark = in.expected_bookmark;
  target.expected_graph_revision = resident->graph_revision;
  target.expected_layout_version = resident->layout_version;
  target.catalog_generation = in.names->optimizer_generation();
  // A MATCH by keys is sized by the nodes its rows' keys select, not by
  // every node for every row.
  // The run over the same image takes the lookups made here.
  const auto lookups = backend->row_create_lookups(*resident, program, *compiled->inputs, plan.visible_layers.bits,
                                                   in.execution->cancellation);
  if (!lookups) {
    if (leaves_to_host(lookups.error())) return false;
    return types::fail(lookups.error());
  }
  auto request =
      compiled->kept
          ? execution::build_kept_row_create(compiled->kept, target, fresh_execution_id(), std::move(compiled->inputs),
                                             in.next_node_id, in.next_edge_id, plan.visible_layers.bits,
                                             plan.write_layer, resident->node_count, lookups->fanout())
          : execution::CheckedRowMutationRequest::build_create_sharing(
                target, fresh_execution_id(), std::move(compiled->inputs), std::move(*compiled->own), in.next_node_id,
                in.next_edge_id, plan.visible_layers.bits, plan.write_layer, resident->node_count, lookups->fanout());
  if (!request) {
    if (leaves_to_host(request.error())) return false;
    return types::fail(std::move(request.error()));
  }
  // The request still describes the statement: a name the catalog now
  // resolves otherwise, or a generation that moved, is the host's.
  RowMutationStatement statement;
  statement.project = in.project;
  statement.bookmark = in.expected_bookmark;
  statement.graph_revision = in.graph->revision();
  statement.layout_version = in.graph->layout_version();
  statement.names = in.names;
  statement.visible_layers = plan.visible_layers.bits;
  statement.write_layer = plan.write_layer;
  if (const auto canonical = check_canonical_row_mutation(**request, statement); !canonical) {
    if (leaves_to_host(canonical.error())) return false;
    return types::fail(canonical.error());
  }
  QV_CHECK(types::check_execution(*in.execution));
  auto raw = backend->execute_row_mutation(*request, *resident, in.execution->cancellation, &*lookups);
  if (!raw) {
    // A taken identity means the image moved under the statement: the host
    // picks free identities of its own.
    if (leaves_to_host(raw.error()) || raw.error().code() == types::ErrorCode::TransactionConflict) return false;
    return types::fail(std::move(raw.error()));
  }
  // Checked where the run left it, then moved once into the answer.
  const auto road = execution::mutation_road(*backend);
  QV_CHECK(execution::check_row_create_result_in_place(*raw, *request, road));
  out.create = std::move(*raw->create);
  out.request = request->shared();
  return true;
}

}  // namespace qv::cypher::resident
