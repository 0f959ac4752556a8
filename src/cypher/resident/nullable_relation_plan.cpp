#include "cypher/resident/nullable_relation_plan.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/decline.h"
#include "cypher/resident/pipeline_plan.h"
#include "cypher/syntax/expression_rules.h"
#include "cypher/syntax/pattern_calls.h"
#include "cypher/view/graph_read_view.h"
#include "cypher/view/render_view.h"
#include "execution/backend/backend_road.h"
#include "execution/backend/resident_nullable_relation.h"
#include "execution/row/binding.h"
#include "execution/row/render.h"
#include "execution/row/row.h"
#include "types/ascii.h"
#include "types/document.h"
#include "types/mutex.h"

namespace qv::cypher::resident {
namespace {

using execution::BindingValue;
using execution::ResultValue;
using types::ErrorCode;
namespace x = execution;
using Slot = x::ResidentNullableRelationSlot;
using BK = x::ResidentNullableRelationBindingKind;
using Mode = x::ResidentNullableRelationMatchMode;
using Attempt = types::Result<std::optional<ResidentReadOutput>>;
using Compiled = types::Result<std::optional<CompiledResidentNullableRelationPlan>>;

// A node domain of label names: Any, the ids ascending, or KnownEmpty when
// the catalog does not know a name (nothing can carry it).
x::ResidentNullableNodeDomain node_domain(const std::vector<std::string>& names, const graph::NameCatalog& catalog) {
  if (names.empty()) return x::ResidentNullableNodeDomain::any();
  std::vector<types::LabelId> ids;
  for (const auto& n : names) {
    const auto id = catalog.label_id(n);
    if (!id) return x::ResidentNullableNodeDomain::known_empty();
    ids.push_back(*id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return x::ResidentNullableNodeDomain::known(std::move(ids));
}

// A relationship must have one of the types; unknown names match nothing.
x::ResidentNullableRelationshipDomain relationship_domain(const std::vector<std::string>& names,
                                                          const graph::NameCatalog& catalog) {
  if (names.empty()) return x::ResidentNullableRelationshipDomain::any();
  std::vector<types::RelationshipTypeId> ids;
  for (const auto& n : names)
    if (const auto id = catalog.relationship_type_id(n)) ids.push_back(*id);
  if (ids.empty()) return x::ResidentNullableRelationshipDomain::known_empty();
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return x::ResidentNullableRelationshipDomain::known(std::move(ids));
}

x::ResidentDirection direction(Direction d) {
  switch (d) {
    case Direction::Outgoing: return x::ResidentDirection::Outgoing;
    case Direction::Incoming: return x::ResidentDirection::Incoming;
    case Direction::Undirected: return x::ResidentDirection::Undirected;
  }
  return x::ResidentDirection::Outgoing;
}

// The widest text of a base image's string column, kept per image: the
// base never changes once shared, so it is measured once per generation.
// None when the column holds other kinds or is wider than 32 bits.
types::Result<std::optional<std::uint32_t>> base_text_width(const x::ResidentReference& image, bool edge,
                                                            types::PropertyId property,
                                                            const types::CancellationToken& cancel) {
  struct Kept {
    std::weak_ptr<const x::ResidentProjectImage> image;
    bool edge = false;
    types::PropertyId property;
    std::optional<std::uint32_t> width;
  };
  static types::Mutex mutex;
  static std::vector<Kept> kept;
  const auto same = [&](const Kept& k) {
    return k.edge == edge && k.property == property && !k.image.owner_before(image.image) &&
           !image.image.owner_before(k.image);
  };
  if (image.image) {
    types::LockGuard lock(mutex);
    std::erase_if(kept, [](const Kept& k) { return k.image.expired(); });
    if (auto it = std::find_if(kept.begin(), kept.end(), same); it != kept.end()) return it->width;
  }
  const auto& columns = edge ? image.base().edge_properties : image.base().node_properties;
  std::optional<std::uint32_t> width = 0;
  if (columns.is_mixed(property)) {
    width.reset();
  } else if (const graph::TypedColumn* typed = columns.column(property)) {
    if (typed->kind() != graph::ColumnKind::String) {
      width.reset();
    } else {
      const auto& column = std::get<graph::StringColumn>(typed->storage());
      const auto& texts = columns.strings().values();
      std::uint64_t widest = 0, row = 0;
      for (auto it = column.values.iter(); !(it == std::default_sentinel); ++it, ++row) {
        if (row % 65536 == 0 && cancel.is_cancelled()) return types::fail(x::backend_cancelled());
        if (!column.validity.is_set(row)) continue;
        // An id without a text reads as no value; its bytes bound nothing.
        if (const auto text = texts.get(*it)) widest = std::max<std::uint64_t>(widest, text->size());
      }
      if (widest > UINT32_MAX) width.reset();
      else width = static_cast<std::uint32_t>(widest);
    }
  }
  if (image.image) {
    types::LockGuard lock(mutex);
    if (std::none_of(kept.begin(), kept.end(), same)) {
      // A few images are live at once; the oldest entries go first.
      if (kept.size() >= 64) kept.erase(kept.begin());
      kept.push_back({image.image, edge, property, width});
    }
  }
  return width;
}

}  // namespace

types::Result<std::optional<std::uint32_t>> resident_text_width(const execution::ResidentReference& image, bool edge,
                                                                types::PropertyId property,
                                                                const types::CancellationToken& cancel) {
  auto width = QV_TRY(base_text_width(image, edge, property, cancel));
  if (!width) return width;
  std::uint64_t widest = *width;
  // The overlay's values replace their rows' base values; counting both
  // bounds every value a read can give.
  const auto visit = [&](const std::vector<graph::PropertyPair>& properties) {
    for (const auto& [key, value] : properties) {
      if (key != property || value.is_null()) continue;
      if (value.kind() != types::ValueKind::String) return false;
      widest = std::max<std::uint64_t>(widest, value.as_string().view().size());
    }
    return true;
  };
  if (edge) {
    for (const auto& [k, entry] : image.edge_overlay)
      if (!visit(entry->properties)) return std::optional<std::uint32_t>();
  } else {
    for (const auto& [k, entry] : image.node_overlay)
      if (!visit(entry->properties)) return std::optional<std::uint32_t>();
  }
  if (widest > UINT32_MAX) return std::optional<std::uint32_t>();
  return std::optional(static_cast<std::uint32_t>(widest));
}

namespace {

struct Binding {
  Slot slot = 0;
  BK kind = BK::Node;
};

class Builder {
  using Pred = x::ResidentNullableRelationPredicate;
  using PV = x::ResidentNullableRelationPredicateValue;
  using FilterAt = x::ResidentNullableRelationFilterPlacement::Variant;

 public:
  Builder(const graph::NameCatalog& catalog, const Parameters& parameters)
      : catalog_(catalog), parameters_(parameters) {}

  // One pattern of a MATCH; false declines.
  types::Result<bool> match(const op::Match& m, bool first, const graph::GraphStore& graph) {
    const Pattern& p = m.pattern;
    if (p.selector.kind != PathSelector::Kind::All || p.mode != PathMode::DifferentRelationships) return false;
    // A named path of one hop, whose name is new.
    if (p.variable &&
        (p.steps.size() != 1 || bound(p.variable) || paths_.contains(*p.variable) || p.variable == p.start.variable ||
         p.variable == p.steps[0].relationship.variable || p.variable == p.steps[0].node.variable))
      return false;
    // The planner numbers a clause's operators alike and later clauses
    // higher; a lower number would merge uniqueness scopes wrongly.
    if (current_match_group_ && m.scope < *current_match_group_)
      return types::fail(ErrorCode::Internal, "resident nullable compiler observed a reopened MATCH group");
    current_match_group_ = m.scope;
    // A property map is taken on the scanned start node and on
    // relationships; elsewhere it declines.
    if (!first && (p.start.property_predicate_present || !p.start.properties.empty())) return false;
    for (const auto& s : p.steps) {
      const auto& r = s.relationship;
      if (r.variable_length || r.min_hops || r.max_hops) return false;
      if (!s.node.properties.empty() || s.node.property_predicate_present) return false;
    }
    const Mode mode = m.optional ? Mode::Optional : Mode::Mandatory;
    const std::size_t first_stage = stages_.size();
    auto start = bound(p.start.variable);
    x::ResidentNullableNodeDomain start_labels = node_domain(p.start.labels, catalog_);
    Slot source = 0;
    if (first) {
      // The first clause scans its start node as the host's label scan does;
      // an OPTIONAL one of a single node keeps one null row when no node
      // passes.
      if (start || (m.optional && !p.steps.empty())) return false;
      // An index seek finds the nodes in the index's order, not the scan's.
      if (m.access_path.kind() == ScanAccessKind::IndexSeek || !access_follows_pattern(m.access_path, p.start))
        return false;
      source = QV_TRY(allocate());
      stages_.push_back(x::nr::NodeScan{mode, source, std::move(start_labels)});
      start_labels = x::ResidentNullableNodeDomain::any();
      QV_CHECK(bind(p.start.variable, source, BK::Node));
      if (!p.start.properties.empty()) {
        auto keep = map_predicate(source, BK::Node, p.start.properties, graph);
        if (!keep) return false;
        if (stages_.size() - 1 > 0xFFFF)
          return types::fail(ErrorCode::GpuAdmissionFailure,
                             "resident nullable inline-property filter stage exceeds u16");
        filters_.push_back({{m.optional ? FilterAt::OptionalCandidates : FilterAt::RelationAfter,
                             static_cast<std::uint16_t>(stages_.size() - 1)},
                            std::move(*keep)});
      }
    } else {
      // A later clause extends a bound node.
      if (!start || start->kind != BK::Node || p.steps.empty()) return false;
      if (m.optional && m.scope == last_optional_scope_) return false;  // two patterns null-extended together
      source = start->slot;
      // The executor takes an expansion of the same clause from the node the
      // one before reached for a further hop of one pattern; the host orders
      // two patterns' rows apart.
      if (!stages_.empty())
        if (const auto* before = std::get_if<x::nr::Expand>(&stages_.back()))
          if (before->uniqueness_group == m.scope && before->target.slot == source) return false;
    }
    if (m.optional) last_optional_scope_ = m.scope;
    // A named OPTIONAL hop whose types the catalog does not know can never
    // match: from a bound start to a new end node its path is always null.
    const bool null_path = m.optional && p.variable && start && p.steps.size() == 1 &&
                           relationship_domain(p.steps[0].relationship.types, catalog_).is_known_empty() &&
                           (!p.steps[0].node.variable || !bound(p.steps[0].node.variable));
    // From a start that is always null (`WITH null AS x`) only the plainest
    // named hop is taken; its path is null, held by the start.
    bool null_start = false;
    if (m.optional && p.variable && start && !null_path &&
        QV_TRY(proves(*start, &x::ResidentNullableRelationProgram::binding_is_statically_always_null))) {
      const auto& step = p.steps[0];
      const auto& r = step.relationship;
      if (p.steps.size() != 1 || !p.start.labels.empty() || !r.variable || !r.types.empty() || !r.properties.empty() ||
          r.direction != Direction::Outgoing || step.node.variable || !step.node.labels.empty())
        return false;
      null_start = true;
    }
    std::vector<Slot> relationships;
    std::map<std::string, std::size_t, std::less<>> clause_relationships;  // name to its expansion's stage
    std::map<std::string, Slot, std::less<>> introduced;          // names this pattern binds, visible only after it
    std::vector<std::pair<std::size_t, Pred>> relationship_maps;  // of an OPTIONAL MATCH, placed after it
    for (std::size_t i = 0; i < p.steps.size(); ++i) {
      const auto& step = p.steps[i];
      x::nr::Expand e;
      e.mode = mode;
      e.uniqueness_group = m.scope;
      e.source = source;
      e.source_labels = i == 0 ? start_labels : x::ResidentNullableNodeDomain::any();
      e.direction = direction(step.relationship.direction);
      e.relationship_types = relationship_domain(step.relationship.types, catalog_);
      e.target_labels = node_domain(step.node.labels, catalog_);
      // Relationship uniqueness holds within one MATCH clause: every
      // expansion of the clause needs a slot, named or not.
      if (step.relationship.variable &&
          (bound(step.relationship.variable) || introduced.contains(*step.relationship.variable)))
        return false;
      const Slot rel = QV_TRY(allocate());
      e.relationship = rel;
      auto& seen = scope_relationships_[m.scope];
      e.different_from.assign(seen.begin(), seen.end());
      seen.insert(rel);
      relationships.push_back(rel);
      if (step.relationship.variable) {
        introduced.emplace(*step.relationship.variable, rel);
        clause_relationships[*step.relationship.variable] = stages_.size();
      }
      std::optional<Binding> target;
      if (step.node.variable) {
        if (auto b = bound(step.node.variable)) target = *b;
        else if (auto it = introduced.find(*step.node.variable); it != introduced.end())
          target = Binding{it->second, BK::Node};
      }
      if (target) {
        if (target->kind != BK::Node) return false;
        e.target = {x::ResidentNullableRelationTarget::Kind::Existing, target->slot};
        source = target->slot;
      } else {
        const Slot t = QV_TRY(allocate());
        e.target = {x::ResidentNullableRelationTarget::Kind::Introduce, t};
        if (step.node.variable) introduced.emplace(*step.node.variable, t);
        source = t;
      }
      if (p.variable) paths_[*p.variable] = OneHopPath{e.source, rel, e.target.slot};
      stages_.push_back(std::move(e));
      if (!step.relationship.properties.empty()) {
        if (!std::get<x::nr::Expand>(stages_.back()).relationship)
          return types::fail(ErrorCode::Internal,
                             "resident nullable relationship predicate omitted its relationship slot");
        auto keep = map_predicate(rel, BK::Relationship, step.relationship.properties, graph);
        if (!keep) return false;
        const std::size_t stage = stages_.size() - 1;
        if (m.optional) {
          relationship_maps.emplace_back(stage, std::move(*keep));
        } else {
          if (stage > 0xFFFF)
            return types::fail(ErrorCode::GpuAdmissionFailure,
                               "resident nullable relationship-property filter stage exceeds u16");
          filters_.push_back({{FilterAt::RelationAfter, static_cast<std::uint16_t>(stage)}, std::move(*keep)});
        }
      }
    }
    for (const auto& [name, slot] : introduced) {
      const bool relationship = std::find(relationships.begin(), relationships.end(), slot) != relationships.end();
      QV_CHECK(bind(name, slot, relationship ? BK::Relationship : BK::Node));
    }
    if (null_path) null_paths_.emplace(*p.variable, Binding{source, BK::Node});
    if (null_start) null_paths_.emplace(*p.variable, *start);
    // A multi-hop OPTIONAL MATCH matches whole or not at all.
    if (m.optional && p.steps.size() > 1) {
      if (groups_.size() > 0xFFFF)
        return types::fail(ErrorCode::GpuAdmissionFailure, "resident nullable OPTIONAL group index exceeds u16");
      if (first_stage > 0xFFFF)
        return types::fail(ErrorCode::GpuAdmissionFailure, "resident nullable OPTIONAL group start exceeds u16");
      if (stages_.size() - 1 > 0xFFFF)
        return types::fail(ErrorCode::GpuAdmissionFailure, "resident nullable OPTIONAL group end exceeds u16");
      groups_.push_back({static_cast<std::uint16_t>(first_stage), static_cast<std::uint16_t>(stages_.size() - 1)});
    }
    // An optional relationship's map judges candidates, as its WHERE does:
    // a parent none passes is null-extended.
    for (auto& [stage, keep] : relationship_maps) {
      if (p.steps.size() > 1)
        filters_.push_back(
            {{FilterAt::OptionalGroupCandidates, static_cast<std::uint16_t>(groups_.size() - 1)}, std::move(keep)});
      else if (stage > 0xFFFF)
        return types::fail(ErrorCode::GpuAdmissionFailure,
                           "resident nullable relationship-property candidate stage exceeds u16");
      else filters_.push_back({{FilterAt::OptionalCandidates, static_cast<std::uint16_t>(stage)}, std::move(keep)});
    }
    if (stages_.empty())
      return types::fail(ErrorCode::Internal, "resident nullable scan compiler emitted no graph stage");
    last_clause_ = Clause{m.optional, p.steps.size()};
    clause_relationships_ = std::move(clause_relationships);
    return true;
  }

  // A WHERE of the last MATCH clause: a candidate filter of a one-hop
  // OPTIONAL MATCH (a rejected candidate null-extends, as the host's
  // optional match does), a chain filter of a multi-hop one, a relation
  // filter after a MATCH. False declines.
  // A WHERE the planner puts after a MATCH's checkpoint (`closed`
  // mandatory) filters the relation as it stands, as one right after it does.
  types::Result<bool> filter(const Expression& e, const graph::GraphStore& graph, bool closed_mandatory) {
    if (!last_clause_ && !open_scope_ && !closed_mandatory) return false;
    std::optional<Pred> p;
    if (last_clause_ || closed_mandatory) {
      // Conjuncts testing the type of a relationship the clause expands
      // narrow that expansion's types: the relationship is never null
      // there, so the test is true or false, and a rejected candidate is
      // one the expansion never offers.
      std::vector<const Expression*> conjuncts;
      flatten_and(e, conjuncts, 1);
      std::vector<std::pair<std::size_t, std::vector<types::RelationshipTypeId>>> narrowed;
      for (const Expression* c : conjuncts) {
        if (auto t = type_test(*c, 1)) {
          narrowed.push_back(std::move(*t));
          continue;
        }
        auto one = predicate(*c, graph, 1);
        if (!one) return false;
        p = p ? Pred::and_(std::move(*p), std::move(*one)) : std::move(*one);
      }
      for (auto& [stage, ids] : narrowed) narrow_types(std::get<x::nr::Expand>(stages_[stage]), std::move(ids));
      if (!p) return true;
    } else {
      p = predicate(e, graph, 1);
      if (!p) return false;
    }
    using V = x::ResidentNullableRelationFilterPlacement::Variant;
    const auto last = static_cast<std::uint16_t>(stages_.size() - 1);
    if (closed_mandatory) {
      filters_.push_back({{V::RelationAfter, last}, std::move(*p)});
    } else if (!last_clause_) {
      // A WITH's WHERE keeps the scope's rows it accepts, after the scope's
      // LIMIT; a LIMIT after it would cut the filtered rows instead.
      filters_.push_back({{V::RelationAfter, last}, std::move(*p)});
      scope_filtered_ = true;
    } else if (!last_clause_->optional) {
      filters_.push_back({{V::RelationAfter, last}, std::move(*p)});
    } else if (last_clause_->steps <= 1) {
      // One hop, or the node of a leading OPTIONAL MATCH: its candidates.
      if (stages_.size() - 1 > 0xFFFF)
        return types::fail(ErrorCode::GpuAdmissionFailure, "resident nullable candidate filter stage exceeds u16");
      filters_.push_back({{V::OptionalCandidates, last}, std::move(*p)});
    } else {
      if (groups_.size() - 1 > 0xFFFF)
        return types::fail(ErrorCode::GpuAdmissionFailure, "resident nullable OPTIONAL group filter index exceeds u16");
      filters_.push_back({{V::OptionalGroupCandidates, static_cast<std::uint16_t>(groups_.size() - 1)}, std::move(*p)});
    }
    return true;
  }

  // nodes() or relationships() of one argument.
  static const expr::Function* path_list_call(const Expression& e) {
    const auto* f = e.get<expr::Function>();
    if (!f || f->distinct || f->name.size() != 1 || f->arguments.size() != 1 ||
        !(types::ascii_iequals(f->name[0], "nodes") || types::ascii_iequals(f->name[0], "relationships")))
      return nullptr;
    return f;
  }

  // nodes()/relationships() are taken in one form only: of the one
  // always-null path in scope and of null, `RETURN nodes(p), nodes(null)`.
  bool null_path_projection(const Projection& projection) const {
    if (null_paths_.size() != 1) return false;
    const std::string& p = null_paths_.begin()->first;
    const auto& items = projection.items;
    if (items.size() != 2 || items[0].alias || items[1].alias) return false;
    const auto* a = path_list_call(items[0].expression);
    const auto* b = path_list_call(items[1].expression);
    if (!a || !b || !types::ascii_iequals(a->name[0], b->name[0])) return false;
    const auto* path = a->arguments[0].get<expr::Variable>();
    const auto* null = b->arguments[0].get<expr::Literal>();
    return path && path->name == p && null && null->value.kind() == LiteralValue::Kind::Null;
  }

  // The null binding nodes()/relationships() read: of an always-null path,
  // or of null while one such path is in scope. A path itself travels as
  // its one-hop columns, null where the hop is.
  std::optional<Binding> null_path_item(const Expression& e) const {
    const auto* f = path_list_call(e);
    if (!f || null_paths_.empty()) return std::nullopt;
    if (const auto* v = f->arguments[0].get<expr::Variable>()) {
      const auto it = null_paths_.find(v->name);
      return it == null_paths_.end() ? std::nullopt : std::optional(it->second);
    }
    const auto* l = f->arguments[0].get<expr::Literal>();
    if (l && l->value.kind() == LiteralValue::Kind::Null && null_paths_.size() == 1) return null_paths_.begin()->second;
    return std::nullopt;
  }

  // The RETURN items: entities and their properties; false declines.
  // With `texts`, a text column is read by the backend too, sized by the
  // widest value that image holds.
  types::Result<bool> final_projection(const Projection& projection,
                                       std::vector<CompiledResidentNullableRelationOutput>& outputs,
                                       const graph::GraphStore& graph, const x::ResidentReference* texts,
                                       const types::CancellationToken& cancel) {
    if (projection.distinct || projection.items.empty()) return false;
    if (std::any_of(projection.items.begin(), projection.items.end(),
                    [](const auto& item) { return path_list_call(item.expression); }) &&
        !null_path_projection(projection))
      return false;
    x::nr::FinalProject fp;
    std::set<std::string> names;
    for (const auto& item : projection.items) {
      CompiledResidentNullableRelationOutput o;
      o.name = item.column_name();
      if (!names.insert(o.name).second) return false;
      const Expression& e = item.expression;
      const expr::Variable* v = e.get<expr::Variable>();
      using Derived = CompiledResidentNullableRelationOutput::Derived;
      using Variant = x::ResidentNullableRelationOutputSource::Variant;
      std::optional<Variant> typed;
      const expr::Property* read = e.get<expr::Property>();
      // An always-null path, or its nodes or relationships, is null in
      // every row: a null column held by the path's null node.
      if (const auto null = null_path_item(e)) {
        o.slot = null->slot;
        o.kind = null->kind;
        o.unknown_property = true;
        x::ResidentNullableRelationOutputSource src;
        src.variant = Variant::NullProperty;
        src.slot = null->slot;
        src.stored_kind = null->kind;
        o.source = src;
        fp.bindings.push_back({o.name, src});
        outputs.push_back(std::move(o));
        continue;
      }
      if (const auto* f = e.get<expr::Function>()) {
        // type(r) and label tests as values; type of a node is the host's
        // error, so it declines.
        if (f->distinct || f->name.size() != 1 || f->arguments.empty()) return false;
        v = f->arguments[0].get<expr::Variable>();
        const expr::Property* converted = f->arguments.size() == 1 ? f->arguments[0].get<expr::Property>() : nullptr;
        if (converted &&
            (types::ascii_iequals(f->name[0], "tostring") || types::ascii_iequals(f->name[0], "tofloat"))) {
          // An integer column's values as text or as floats, converted as
          // the host converts them; a column of another or of mixed kinds
          // is the host's.
          const auto* base = converted->base ? converted->base->get<expr::Variable>() : nullptr;
          const auto b = base ? bound(base->name) : std::nullopt;
          const auto key = catalog_.property_id(converted->key);
          if (!b || !key || column_kind(b->kind, *key, graph) != graph::ColumnKind::Integer) return false;
          typed = types::ascii_iequals(f->name[0], "tostring") ? Variant::IntegerPropertyToString
                                                               : Variant::IntegerPropertyToFloat;
          v = base;
          o.property = key;
        } else if (!v) {
          return false;
        } else if (types::ascii_iequals(f->name[0], "type") && f->arguments.size() == 1) {
          o.derived = Derived::Type;
        } else if (types::ascii_iequals(f->name[0], "id") && f->arguments.size() == 1) {
          o.derived = Derived::Id;
        } else if (f->name[0] == kEntityLabelPredicateName && f->arguments.size() >= 2) {
          o.derived = Derived::LabelTest;
          for (std::size_t i = 1; i < f->arguments.size(); ++i) {
            const auto* l = f->arguments[i].get<expr::Literal>();
            if (!l || l->value.kind() != LiteralValue::Kind::String) return false;
            o.names.emplace_back(l->value.as_string());
          }
        } else {
          return false;
        }
      } else if (read) {
        v = read->base ? read->base->get<expr::Variable>() : nullptr;
        if (!v) return false;
        o.property = catalog_.property_id(read->key);
        o.unknown_property = !o.property;
      } else if (!v) {
        return false;
      } else if (const auto path = paths_.find(v->name); path != paths_.end()) {
        // The path's three entities, the relationship and end node hidden
        // under names no item can have.
        o.derived = Derived::Path;
        const auto first = outputs.size();
        const Slot slots[3] = {path->second.start, path->second.relationship, path->second.end};
        for (int part = 0; part < 3; ++part) {
          CompiledResidentNullableRelationOutput column = o;
          if (part > 0) {
            column = {};
            column.name = fmt::format("{}path:{}:{}", '\0', first, part);
            column.hidden = true;
          }
          column.slot = slots[part];
          column.kind = part == 1 ? BK::Relationship : BK::Node;
          x::ResidentNullableRelationOutputSource src;
          src.variant = x::ResidentNullableRelationOutputSource::Variant::Entity;
          src.slot = column.slot;
          src.stored_kind = column.kind;
          column.source = src;
          fp.bindings.push_back({column.name, src});
          outputs.push_back(std::move(column));
        }
        continue;
      }
      const auto b = bound(v->name);
      if (!b || (o.derived == Derived::Type && b->kind != BK::Relationship)) return false;
      o.slot = b->slot;
      o.kind = b->kind;
      x::ResidentNullableRelationOutputSource src;
      src.variant = Variant::Entity;
      src.slot = b->slot;
      src.stored_kind = b->kind;
      // A property of a column of one number kind is read by the backend;
      // text (unless asked for), other kinds and mixed columns are read on
      // the graph.
      if (read && o.property) {
        const auto kind = column_kind(b->kind, *o.property, graph);
        if (kind == graph::ColumnKind::Integer) typed = Variant::IntegerProperty;
        if (kind == graph::ColumnKind::Float) typed = Variant::FloatProperty;
        if (kind == graph::ColumnKind::String && texts) {
          const auto width = QV_TRY(resident_text_width(*texts, b->kind == BK::Relationship, *o.property, cancel));
          if (width) {
            typed = Variant::StringProperty;
            src.maximum_bytes = *width;
          }
        }
      }
      if (typed) {
        src.variant = *typed;
        src.property = *o.property;
        o.typed = true;
      }
      o.source = src;
      fp.bindings.push_back({o.name, src});
      outputs.push_back(std::move(o));
    }
    stages_.push_back(std::move(fp));
    return true;
  }

  // A WITH of bound variables: a new scope of fresh slots holding only
  // them; false declines.
  types::Result<bool> scope_projection(const Projection& projection) {
    if (projection.distinct || projection.items.empty()) return false;
    x::nr::ScopeProject sp;
    std::map<std::string, Binding, std::less<>> scope;
    auto keep = [&](std::string name, Binding b) -> types::Result<bool> {
      if (scope.contains(name)) return false;
      const Slot slot = QV_TRY(allocate());
      sp.bindings.push_back({name, b.slot, slot, std::nullopt});
      scope.emplace(std::move(name), Binding{slot, b.kind});
      return true;
    };
    for (const auto& item : projection.items) {
      if (item.expression.get<expr::Star>()) {
        if (!paths_.empty()) return false;  // a path does not pass a WITH
        // `*` keeps every named variable under its name.
        for (const auto& [name, b] : bindings_)
          if (!QV_TRY(keep(name, b))) return false;
        continue;
      }
      const auto* v = item.expression.get<expr::Variable>();
      // coalesce of nodes the program proves always null is null: the
      // first of them stands for it.
      if (const auto* f = item.expression.get<expr::Function>(); f && !f->distinct && f->name.size() == 1 &&
                                                                 types::ascii_iequals(f->name[0], "coalesce") &&
                                                                 !f->arguments.empty()) {
        for (const auto& argument : f->arguments) {
          const auto* a = argument.get<expr::Variable>();
          const auto b = a ? bound(a->name) : std::nullopt;
          if (!b || b->kind != BK::Node ||
              !QV_TRY(proves(*b, &x::ResidentNullableRelationProgram::binding_is_statically_always_null)))
            return false;
        }
        v = f->arguments.front().get<expr::Variable>();
      }
      const auto b = v ? bound(v->name) : std::nullopt;
      if (!b || !QV_TRY(keep(item.column_name(), *b))) return false;
    }
    if (sp.bindings.empty()) return false;
    stages_.push_back(std::move(sp));
    bindings_ = std::move(scope);
    paths_.clear();
    null_paths_.clear();
    clause_relationships_.clear();
    last_clause_.reset();
    open_scope_ = true;
    scope_filtered_ = false;
    return true;
  }

  // What the program as it stands proves of a binding's nulls; the proof
  // reads a closed program, so a projection of the binding closes it.
  using NullProof = types::Result<bool> (x::ResidentNullableRelationProgram::*)(Slot, BK) const;
  types::Result<bool> proves(const Binding& b, NullProof proof) const {
    auto probe = stages_;
    x::ResidentNullableRelationOutputSource source;
    source.slot = b.slot;
    source.stored_kind = b.kind;
    const bool never_null = proof == &x::ResidentNullableRelationProgram::binding_is_statically_never_null;
    probe.push_back(
        x::nr::FinalProject{{{std::string(never_null ? "__static_non_null_proof" : "__static_null_proof"), source}}});
    const x::ResidentNullableRelationProgram program{7, std::move(probe)};
    return (program.*proof)(b.slot, b.kind);
  }

  // WITH collect(x) AS xs UNWIND xs AS y, x a variable that is never null
  // here: y takes x's rows in order, since collect skips no value and one
  // group keeps the input's order. With grouping keys the host orders the
  // groups by key, which a scope projection does not, so it declines; so
  // does any other item. False declines.
  types::Result<bool> collect_unwind(const Projection& projection, const op::Unwind& unwind) {
    if (projection.distinct || projection.items.size() != 1) return false;
    const auto& item = projection.items.front();
    const auto* f = item.expression.get<expr::Function>();
    if (!f || f->distinct || f->name.size() != 1 || !types::ascii_iequals(f->name[0], "collect") ||
        f->arguments.size() != 1)
      return false;
    const auto* x = f->arguments[0].get<expr::Variable>();
    const auto* list = unwind.expression.get<expr::Variable>();
    const auto b = x ? bound(x->name) : std::nullopt;
    if (!b || !list || list->name != item.column_name()) return false;
    if (!QV_TRY(proves(*b, &x::ResidentNullableRelationProgram::binding_is_statically_never_null))) return false;
    x::nr::ScopeProject sp;
    const Slot slot = QV_TRY(allocate());
    sp.bindings.push_back({unwind.variable, b->slot, slot, std::nullopt});
    stages_.push_back(std::move(sp));
    bindings_ = {{unwind.variable, Binding{slot, b->kind}}};
    paths_.clear();
    null_paths_.clear();
    clause_relationships_.clear();
    last_clause_.reset();
    open_scope_ = true;
    scope_filtered_ = false;
    return true;
  }

  // `WITH null AS x` before any MATCH: x is a node no scan can give, so
  // every later pattern from it is null. False declines.
  types::Result<bool> leading_null(const Projection& projection) {
    if (!stages_.empty() || !bindings_.empty() || projection.distinct || projection.items.size() != 1) return false;
    const auto& item = projection.items.front();
    const auto* l = item.expression.get<expr::Literal>();
    if (!l || l->value.kind() != LiteralValue::Kind::Null || !item.alias || item.alias->empty()) return false;
    const Slot slot = QV_TRY(allocate());
    stages_.push_back(x::nr::NodeScan{Mode::Optional, slot, x::ResidentNullableNodeDomain::known_empty()});
    QV_CHECK(bind(item.alias, slot, BK::Node));
    leading_null_ = true;
    return true;
  }
  // Only the null paths from a leading null binding are taken.
  bool leading_null_answered() const { return !leading_null_ || !null_paths_.empty(); }

  // LIMIT n (a literal or a parameter; a negative one is the host's error)
  // right after a WITH keeps that scope's first n rows; false declines.
  bool limit(const Expression& count) {
    const auto n = non_negative_count(count, parameters_);
    if (!n || stages_.empty() || scope_filtered_) return false;
    auto* sp = std::get_if<x::nr::ScopeProject>(&stages_.back());
    if (!sp || sp->bindings.front().row_limit) return false;
    for (auto& b : sp->bindings) b.row_limit = *n;
    return true;
  }

  x::ResidentNullableRelationProgram program(std::uint8_t layers) const { return {layers, stages_}; }
  x::ResidentNullableRelationPredicateProgram predicates() const { return {filters_, groups_}; }
  // Whether the clause a checkpoint ends is a MATCH that is not OPTIONAL.
  bool ends_mandatory() const { return last_clause_ && !last_clause_->optional; }
  // A WHERE belongs to the clause or WITH right before it only.
  void end_clause() {
    last_clause_.reset();
    open_scope_ = false;
  }

 private:
  static void flatten_and(const Expression& e, std::vector<const Expression*>& out, int depth) {
    const auto* b = e.get<expr::Binary>();
    if (depth <= 32 && b && b->operation == BinaryOperator::And && b->left && b->right) {
      flatten_and(*b->left, out, depth + 1);
      flatten_and(*b->right, out, depth + 1);
    } else {
      out.push_back(&e);
    }
  }

  // The relationship a `type(r)` call or a label test names, when the
  // clause just matched expands it: its stage.
  std::optional<std::size_t> clause_relationship(const Expression& e) const {
    const auto* v = e.get<expr::Variable>();
    if (!v) return std::nullopt;
    const auto it = clause_relationships_.find(v->name);
    if (it == clause_relationships_.end()) return std::nullopt;
    return it->second;
  }

  // `type(r) = 'T'` (either way round, the text a literal or a parameter),
  // `r:T`, and OR trees of them over one relationship of the clause: its
  // stage and the type ids that pass (names the catalog does not know pass
  // nothing).
  std::optional<std::pair<std::size_t, std::vector<types::RelationshipTypeId>>> type_test(const Expression& e,
                                                                                          int depth) const {
    using Out = std::pair<std::size_t, std::vector<types::RelationshipTypeId>>;
    if (depth > 32) return std::nullopt;
    if (const auto* f = e.get<expr::Function>();
        f && !f->distinct && f->name.size() == 1 && f->name[0] == kEntityLabelPredicateName) {
      if (f->arguments.size() < 2) return std::nullopt;
      const auto stage = clause_relationship(f->arguments[0]);
      if (!stage) return std::nullopt;
      // A relationship has one type: every name must be it.
      std::optional<std::string_view> name;
      for (std::size_t i = 1; i < f->arguments.size(); ++i) {
        const auto* l = f->arguments[i].get<expr::Literal>();
        if (!l || l->value.kind() != LiteralValue::Kind::String) return std::nullopt;
        if (name && *name != l->value.as_string()) return Out{*stage, {}};
        name = l->value.as_string();
      }
      Out out{*stage, {}};
      if (const auto id = catalog_.relationship_type_id(*name)) out.second.push_back(*id);
      return out;
    }
    const auto* b = e.get<expr::Binary>();
    if (!b || !b->left || !b->right) return std::nullopt;
    if (b->operation == BinaryOperator::Or) {
      auto l = type_test(*b->left, depth + 1);
      auto r = l ? type_test(*b->right, depth + 1) : std::nullopt;
      if (!l || !r || l->first != r->first) return std::nullopt;
      l->second.insert(l->second.end(), r->second.begin(), r->second.end());
      return l;
    }
    if (b->operation != BinaryOperator::Equal) return std::nullopt;
    const auto type_of = [&](const Expression& side) -> std::optional<std::size_t> {
      const auto* f = side.get<expr::Function>();
      if (!f || f->distinct || f->name.size() != 1 || !types::ascii_iequals(f->name[0], "type") ||
          f->arguments.size() != 1)
        return std::nullopt;
      return clause_relationship(f->arguments[0]);
    };
    const auto text_of = [&](const Expression& side) -> std::optional<std::string> {
      if (const auto* l = side.get<expr::Literal>()) {
        if (l->value.kind() == LiteralValue::Kind::String) return std::string(l->value.as_string());
        return std::nullopt;
      }
      if (const auto* v = bound_parameter_scalar(side, parameters_); v && v->kind() == types::ValueKind::String)
        return std::string(v->as_string().view());
      return std::nullopt;
    };
    auto stage = type_of(*b->left);
    auto text = stage ? text_of(*b->right) : std::nullopt;
    if (!stage) {
      stage = type_of(*b->right);
      text = stage ? text_of(*b->left) : std::nullopt;
    }
    if (!stage || !text) return std::nullopt;
    Out out{*stage, {}};
    if (const auto id = catalog_.relationship_type_id(*text)) out.second.push_back(*id);
    return out;
  }

  // An expansion's types narrowed to those of `ids` as well.
  static void narrow_types(x::nr::Expand& e, std::vector<types::RelationshipTypeId> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    auto& domain = e.relationship_types;
    if (domain.kind == x::ResidentNullableRelationshipDomain::Kind::KnownEmpty) return;
    if (domain.kind == x::ResidentNullableRelationshipDomain::Kind::Known) {
      std::vector<types::RelationshipTypeId> both;
      std::set_intersection(domain.ids.begin(), domain.ids.end(), ids.begin(), ids.end(), std::back_inserter(both));
      ids = std::move(both);
    }
    domain = ids.empty() ? x::ResidentNullableRelationshipDomain::known_empty()
                         : x::ResidentNullableRelationshipDomain::known(std::move(ids));
  }

  // An entity's property as an operand: a known key of a bound variable.
  std::optional<PV> property(const Expression& e, PV::Variant variant) const {
    const auto* p = e.get<expr::Property>();
    const auto* v = p && p->base ? p->base->get<expr::Variable>() : nullptr;
    if (!v) return std::nullopt;
    const auto b = bound(v->name);
    const auto key = catalog_.property_id(p->key);
    if (!b || !key) return std::nullopt;
    return PV::of_property(variant, b->slot, b->kind, *key);
  }

  // The WHERE forms whose three-valued answer is the host's: AND, OR, NOT,
  // Boolean and null literals, IS [NOT] NULL of a variable or a property
  // (read without a type, so any stored value counts as present), a label
  // test of a node, and comparisons of node properties the store keeps as
  // integer or string columns with literals of their kind (strings by
  // bytes, as the host compares them).
  std::optional<Pred> predicate(const Expression& e, const graph::GraphStore& graph, int depth) const {
    if (depth > 32) return std::nullopt;
    if (const auto* f = e.get<expr::Function>();
        f && !f->distinct && f->name.size() == 1 && f->name[0] == kEntityLabelPredicateName) {
      if (f->arguments.size() < 2) return std::nullopt;
      const auto* v = f->arguments[0].get<expr::Variable>();
      const auto b = v ? bound(v->name) : std::nullopt;
      if (!b || b->kind != BK::Node) return std::nullopt;
      std::vector<std::string> labels;
      for (std::size_t i = 1; i < f->arguments.size(); ++i) {
        const auto* l = f->arguments[i].get<expr::Literal>();
        if (!l || l->value.kind() != LiteralValue::Kind::String) return std::nullopt;
        labels.emplace_back(l->value.as_string());
      }
      return Pred::has_labels(b->slot, node_domain(labels, catalog_));
    }
    if (const auto* l = e.get<expr::Literal>()) {
      if (l->value.kind() == LiteralValue::Kind::Boolean) return Pred::of_constant(l->value.as_bool());
      if (l->value.kind() == LiteralValue::Kind::Null) return Pred::of_constant(std::nullopt);
      return std::nullopt;
    }
    if (const auto* n = e.get<expr::IsNull>()) {
      if (!n->expression) return std::nullopt;
      if (const auto* v = n->expression->get<expr::Variable>()) {
        const auto b = bound(v->name);
        if (!b) return std::nullopt;
        return Pred::is_null(PV::of_binding(b->slot, b->kind), n->negated);
      }
      // A key the catalog does not know is null on every entity, and on a
      // null one.
      if (unknown_key_of_bound(*n->expression)) return Pred::of_constant(!n->negated);
      auto value = property(*n->expression, PV::Variant::StringProperty);
      if (!value) return std::nullopt;
      return Pred::is_null(std::move(*value), n->negated);
    }
    if (const auto* u = e.get<expr::Unary>()) {
      if (u->operation != UnaryOperator::Not || !u->operand) return std::nullopt;
      auto inner = predicate(*u->operand, graph, depth + 1);
      if (!inner) return std::nullopt;
      return Pred::not_(std::move(*inner));
    }
    const auto* b = e.get<expr::Binary>();
    if (!b || !b->left || !b->right) return std::nullopt;
    if (b->operation == BinaryOperator::And || b->operation == BinaryOperator::Or) {
      auto l = predicate(*b->left, graph, depth + 1);
      auto r = l ? predicate(*b->right, graph, depth + 1) : std::nullopt;
      if (!l || !r) return std::nullopt;
      return b->operation == BinaryOperator::And ? Pred::and_(std::move(*l), std::move(*r))
                                                 : Pred::or_(std::move(*l), std::move(*r));
    }
    const auto op = compare_op_of(b->operation);
    if (!op) return std::nullopt;
    auto l = operand(*b->left, graph);
    auto r = operand(*b->right, graph);
    if (!l || !r) return std::nullopt;
    return comparison(std::move(*l), *op, std::move(*r));
  }

  // A comparison operand: an integer or string literal or parameter, or a
  // property of a bound entity whose column holds only integers or only
  // strings.
  std::optional<PV> operand(const Expression& side, const graph::GraphStore& graph) const {
    if (const auto* l = side.get<expr::Literal>()) {
      if (l->value.kind() == LiteralValue::Kind::Integer) return PV::of_integer(l->value.as_int());
      if (l->value.kind() == LiteralValue::Kind::String)
        return PV::of_string(types::SharedText::copy_of(l->value.as_string()));
      return std::nullopt;
    }
    // A parameter compares as the literal of its value would.
    if (const auto* v = bound_parameter_scalar(side, parameters_)) {
      if (v->kind() == types::ValueKind::Integer) return PV::of_integer(v->as_integer());
      if (v->kind() == types::ValueKind::String) return PV::of_string(v->as_string());
      return std::nullopt;
    }
    auto v = property(side, PV::Variant::IntegerProperty);
    if (!v) return std::nullopt;
    return typed_property(std::move(*v), graph);
  }

  // The one kind of a property's column; none when it is mixed or absent.
  static std::optional<graph::ColumnKind> column_kind(BK kind, types::PropertyId property,
                                                      const graph::GraphStore& graph) {
    if (kind == BK::Node) return graph.node_property_kind(property);
    const auto& columns = graph.edges().properties;
    if (columns.is_mixed(property)) return std::nullopt;
    if (const auto* column = columns.column(property)) return column->kind();
    return std::nullopt;
  }

  // The property operand typed by its column; none for a column of another
  // or of mixed kinds, whose comparisons the host answers by value.
  static std::optional<PV> typed_property(PV v, const graph::GraphStore& graph) {
    const auto kind = column_kind(v.kind, v.property, graph);
    if (kind == graph::ColumnKind::Integer) return v;
    if (kind != graph::ColumnKind::String) return std::nullopt;
    v.variant = PV::Variant::StringProperty;
    return v;
  }

  static std::optional<Pred> comparison(PV l, x::CompareOp op, PV r) {
    const auto text = [](const PV& v) {
      return v.variant == PV::Variant::String || v.variant == PV::Variant::StringProperty;
    };
    if (text(l) != text(r)) return mixed_comparison(std::move(l), op, std::move(r));
    return Pred::compare(text(l) ? Pred::Variant::CompareString : Pred::Variant::CompareInteger, std::move(l), op,
                         std::move(r));
  }

  // An integer against a string, as the host answers it: an equality is
  // false and an inequality true when both values are there, null when one
  // is missing; an ordering is always null. Only a property can be missing.
  static std::optional<Pred> mixed_comparison(PV l, x::CompareOp op, PV r) {
    const auto is_property = [](const PV& v) {
      return v.variant == PV::Variant::IntegerProperty || v.variant == PV::Variant::StringProperty;
    };
    if (op != x::CompareOp::Eq && op != x::CompareOp::NotEq) return Pred::of_constant(std::nullopt);
    const bool equal = op == x::CompareOp::Eq;
    std::optional<Pred> missing;  // true when either side is missing
    for (PV* side : {&l, &r}) {
      if (!is_property(*side)) continue;
      auto one = Pred::is_null(std::move(*side), false);
      missing = missing ? Pred::or_(std::move(*missing), std::move(one)) : std::move(one);
    }
    if (!missing) return std::nullopt;  // two constants fold on the host's side
    // Eq: missing AND null (false when both are there); Ne: NOT missing OR
    // null (true when both are there).
    if (equal) return Pred::and_(std::move(*missing), Pred::of_constant(std::nullopt));
    return Pred::or_(Pred::not_(std::move(*missing)), Pred::of_constant(std::nullopt));
  }

  // Whether an expression is a property, with a key the catalog does not
  // know, of a bound entity.
  bool unknown_key_of_bound(const Expression& e) const {
    const auto* p = e.get<expr::Property>();
    const auto* v = p && p->base ? p->base->get<expr::Variable>() : nullptr;
    return v && bound(v->name) && !catalog_.property_id(p->key);
  }

  // A pattern element's property map as the equalities it means; a key the
  // catalog does not know matches nothing. None declines.
  std::optional<Pred> map_predicate(Slot slot, BK kind, const std::vector<MapEntry>& entries,
                                    const graph::GraphStore& graph) const {
    std::optional<Pred> all;
    for (const auto& entry : entries) {
      auto value = operand(entry.value, graph);
      if (!value || value->variant == PV::Variant::IntegerProperty || value->variant == PV::Variant::StringProperty)
        return std::nullopt;
      std::optional<Pred> one;
      if (const auto key = catalog_.property_id(entry.key)) {
        auto property = typed_property(PV::of_property(PV::Variant::IntegerProperty, slot, kind, *key), graph);
        if (!property) return std::nullopt;
        one = comparison(std::move(*property), x::CompareOp::Eq, std::move(*value));
        if (!one) return std::nullopt;
      } else {
        one = Pred::of_constant(false);
      }
      all = all ? Pred::and_(std::move(*all), std::move(*one)) : std::move(*one);
    }
    return all;
  }

  std::optional<Binding> bound(const std::optional<std::string>& name) const {
    if (!name) return std::nullopt;
    auto it = bindings_.find(*name);
    if (it == bindings_.end()) return std::nullopt;
    return it->second;
  }
  types::Result<void> bind(const std::optional<std::string>& name, Slot slot, BK kind) {
    if (name) bindings_[*name] = {slot, kind};
    return {};
  }
  types::Result<Slot> allocate() {
    if (next_slot_ >= 256)
      return types::fail(ErrorCode::GpuAdmissionFailure, "resident nullable relation compiler exhausted binding slots");
    return static_cast<Slot>(next_slot_++);
  }

  const graph::NameCatalog& catalog_;
  const Parameters& parameters_;
  std::vector<x::ResidentNullableRelationStage> stages_;
  std::vector<x::ResidentNullableRelationOptionalGroup> groups_;
  std::vector<x::ResidentNullableRelationFilterStage> filters_;
  struct Clause {
    bool optional = false;
    std::size_t steps = 0;
  };
  std::optional<Clause> last_clause_;  // the MATCH a following WHERE belongs to
  // The relationships that MATCH expands, by name, with their stages.
  std::map<std::string, std::size_t, std::less<>> clause_relationships_;
  bool open_scope_ = false;      // a WITH a following WHERE belongs to
  bool scope_filtered_ = false;  // that WITH has its WHERE
  std::map<std::string, Binding, std::less<>> bindings_;
  struct OneHopPath {
    Slot start = 0, relationship = 0, end = 0;
  };
  std::map<std::string, OneHopPath, std::less<>> paths_;  // named paths of the current scope
  // Named paths that are always null, each held by a node slot that is.
  std::map<std::string, Binding, std::less<>> null_paths_;
  bool leading_null_ = false;
  std::map<std::uint32_t, std::set<Slot>> scope_relationships_;
  std::uint32_t next_slot_ = 0;
  std::uint32_t last_optional_scope_ = UINT32_MAX;
  std::optional<std::uint32_t> current_match_group_;  // the last MATCH operator's group
};

}  // namespace

Compiled compile_nullable_relation_plan(const PhysicalPlan& plan, const ResidentInputs& in,
                                        const execution::ResidentReference& image, bool plain_match) {
  using Declined = std::optional<CompiledResidentNullableRelationPlan>;
  if (!plan.union_branches.empty() || plan.at_time || plan.operators.empty()) return Declined{};
  static const Parameters kNoParameters;
  Builder builder(*in.names, in.parameters ? *in.parameters : kNoParameters);
  std::vector<CompiledResidentNullableRelationOutput> outputs;
  bool any_optional = false, finished = false, first = true;
  bool closed_mandatory = false;  // filters here belong to the MATCH a checkpoint ended
  const auto& ops = plan.operators;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const auto& o = ops[i];
    if (finished) {
      if (o.kind() != PhysicalOperatorKind::CardinalityCheckpoint) return Declined{};
      continue;
    }
    if (o.kind() == PhysicalOperatorKind::CardinalityCheckpoint) {
      // The WHERE an OPTIONAL MATCH applies inside itself follows it directly.
      closed_mandatory = builder.ends_mandatory();
      builder.end_clause();
      continue;
    }
    if (const auto* f = o.get<op::Filter>()) {
      if (!QV_TRY(builder.filter(f->predicate, *in.graph, closed_mandatory))) return Declined{};
      continue;
    }
    closed_mandatory = false;
    if (const auto* m = o.get<op::Match>()) {
      if (!QV_TRY(builder.match(*m, first, *in.graph))) return Declined{};
      any_optional |= m->optional;
      first = false;
    } else if (const auto* p = o.get<op::Project>()) {
      if (first && !p->extends_scope && QV_TRY(builder.leading_null(p->projection))) {
        first = false;
        continue;
      }
      if (first) return Declined{};
      if (std::any_of(p->projection.items.begin(), p->projection.items.end(),
                      [](const auto& item) { return expression::contains_aggregate(item.expression); })) {
        const auto* unwind = i + 1 < ops.size() ? ops[i + 1].get<op::Unwind>() : nullptr;
        if (p->extends_scope || !unwind || !QV_TRY(builder.collect_unwind(p->projection, *unwind))) return Declined{};
        ++i;
        continue;
      }
      if (p->extends_scope) {
        // WITH … WHERE comes as the items added to the row, the filter, and
        // the items alone: the items start the scope the filter reads.
        const auto* narrowed = i + 2 < ops.size() ? ops[i + 2].get<op::Project>() : nullptr;
        if (!ops[i + 1].get<op::Filter>() || !narrowed || narrowed->extends_scope) return Declined{};
        if (!QV_TRY(builder.scope_projection(p->projection))) return Declined{};
        continue;
      }
      const bool last = std::all_of(ops.begin() + static_cast<std::ptrdiff_t>(i) + 1, ops.end(), [](const auto& later) {
        return later.kind() == PhysicalOperatorKind::CardinalityCheckpoint;
      });
      if (!last) {
        if (!QV_TRY(builder.scope_projection(p->projection))) return Declined{};
        continue;
      }
      if (!QV_TRY(builder.final_projection(p->projection, outputs, *in.graph, plain_match ? &image : nullptr,
                                           in.execution->cancellation)))
        return Declined{};
      finished = true;
    } else if (const auto* l = o.get<op::Limit>()) {
      if (!builder.limit(l->count)) return Declined{};
    } else {
      return Declined{};
    }
  }
  // Plain MATCH reads are the node pipeline's.
  if (!finished || !(any_optional || plain_match) || !builder.leading_null_answered()) return Declined{};
  auto program = builder.program(plan.visible_layers.bits);
  const auto [nodes, edges] = QV_TRY(image.visible_row_counts(program.layers, in.execution->cancellation));
  // A chain's later hops are sized by the walks the image holds, not by
  // every row times every relationship.
  const auto walks = QV_TRY(x::resident_nullable_walk_bounds(image, program, in.execution->cancellation));
  auto capacities = QV_TRY(x::ResidentNullableRelationCapacities::derive(
      program, image.node_count, image.edge_count, nodes, edges, std::min(in.row_budget, kLargeRowBudget), walks));
  x::ResidentNullableRelationGeneration generation{in.project, image.bookmark, image.graph_revision,
                                                   image.layout_version, in.names->optimizer_generation()};
  auto request = QV_TRY(x::ResidentNullableRelationRequest::build_with_predicates(
      std::move(generation), x::ResidentExecutionId::random(), std::move(program), builder.predicates(),
      std::move(capacities), 1));
  return std::optional(CompiledResidentNullableRelationPlan{std::move(request), std::move(outputs)});
}

namespace {

std::unexpected<types::Error> corrupt_cell(const char* message) {
  return types::fail(ErrorCode::CorruptStorage, message);
}

// The validity byte of row r: present, and a flag.
types::Result<bool> cell_valid(const x::ResidentNullableRelationOutputColumn& column, std::uint64_t r) {
  if (r >= column.validity.size()) return corrupt_cell("scalar validity omitted a projected row");
  const std::uint8_t v = column.validity[r];
  if (v > 1) return corrupt_cell("scalar validity must be zero or one");
  return v == 1;
}

// The messages of one text payload form: its property's declared width or
// the widest integer's decimal text.
struct TextMessages {
  const char* omitted;
  const char* terminal;
  const char* monotonic;
  const char* width;
  const char* null_range;
  const char* arena;
  const char* utf8;
};
constexpr TextMessages kStringMessages{"string offsets omitted a projected row",
                                       "string offsets omitted a terminal boundary",
                                       "string offsets are not monotonic",
                                       "string payload exceeds its declared width",
                                       "null string payload owns a non-empty byte range",
                                       "string offsets exceed the payload arena",
                                       "string payload is not valid UTF-8"};
constexpr TextMessages kIntegerTextMessages{"integer-to-string offsets omitted a projected row",
                                            "integer-to-string offsets omitted a terminal boundary",
                                            "integer-to-string offsets are not monotonic",
                                            "integer-to-string payload exceeds its width bound",
                                            "null integer-to-string payload owns a non-empty byte range",
                                            "integer-to-string offsets exceed the payload arena",
                                            "integer-to-string payload is not valid UTF-8"};
// The decimal text of INT64_MIN.
constexpr std::uint32_t kIntegerTextWidth = 20;

types::Result<ResultValue> text_cell(const x::ResidentNullableRelationOutputColumn& column, std::uint64_t r,
                                     std::uint64_t width, const TextMessages& m) {
  const auto& offsets = column.offsets;
  if (r >= offsets.size()) return corrupt_cell(m.omitted);
  if (r + 1 >= offsets.size()) return corrupt_cell(m.terminal);
  const std::uint32_t begin = offsets[r];
  const std::uint32_t end = offsets[r + 1];
  if (end < begin) return corrupt_cell(m.monotonic);
  if (end - begin > width) return corrupt_cell(m.width);
  if (!QV_TRY(cell_valid(column, r))) {
    if (end != begin) return corrupt_cell(m.null_range);
    return ResultValue();
  }
  if (end > column.bytes.size()) return corrupt_cell(m.arena);
  const std::string_view text(reinterpret_cast<const char*>(column.bytes.data()) + begin, end - begin);
  if (!types::document::is_valid_utf8(text)) return corrupt_cell(m.utf8);
  return ResultValue(types::ScalarValue::string(text));
}

}  // namespace

types::Result<ResultValue> resident_nullable_output_value(const x::ResidentNullableRelationOutputColumn& column,
                                                          std::uint64_t r, std::uint32_t source_row,
                                                          const GraphReadView& view) {
  using Variant = x::ResidentNullableRelationOutputSource::Variant;
  const auto& source = column.source();
  switch (source.variant) {
    case Variant::Entity: {
      if (source_row == x::kNullableNullRow) return ResultValue();
      const RenderView render(view);
      if (source.kind() == BK::Node) return ResultValue(QV_TRY(execution::materialize_node(render, source_row)));
      return ResultValue(QV_TRY(execution::materialize_edge(render, source_row)));
    }
    case Variant::IntegerProperty:
    case Variant::StringPropertyToInteger: {
      if (r >= column.integers.size()) return corrupt_cell("integer payload omitted a projected row");
      const std::int64_t value = column.integers[r];
      if (!QV_TRY(cell_valid(column, r))) {
        if (value != 0) return corrupt_cell("null integer payload is not canonical zero");
        return ResultValue();
      }
      return ResultValue(types::ScalarValue::integer(value));
    }
    case Variant::FloatProperty:
    case Variant::IntegerPropertyToFloat: {
      if (r >= column.floats.size()) return corrupt_cell("float payload omitted a projected row");
      const double value = column.floats[r];
      if (!QV_TRY(cell_valid(column, r))) {
        if (std::bit_cast<std::uint64_t>(value) != 0) return corrupt_cell("null float payload is not canonical zero");
        return ResultValue();
      }
      if (!std::isfinite(value)) return corrupt_cell("float payload is not finite");
      return ResultValue(types::ScalarValue::float_(value));
    }
    case Variant::StringProperty: return text_cell(column, r, source.maximum_bytes, kStringMessages);
    case Variant::IntegerPropertyToString: return text_cell(column, r, kIntegerTextWidth, kIntegerTextMessages);
    case Variant::NullProperty: return ResultValue();
    case Variant::RelationshipType: {
      if (r >= column.tokens.size()) return corrupt_cell("relationship-type payload omitted a projected row");
      const std::uint64_t token = column.tokens[r];
      if (source_row == x::kNullableNullRow) {
        if (token != 0) return corrupt_cell("null relationship-type payload is not canonical zero");
        return ResultValue();
      }
      const auto edge = view.edge_dense(source_row);
      if (!edge) return corrupt_cell("relationship-type source row is absent from the canonical graph");
      if (edge->relationship_type().value != token)
        return corrupt_cell("relationship-type payload disagrees with its canonical source edge");
      const auto name = view.relationship_type_name(edge->relationship_type());
      if (!name) return corrupt_cell("relationship-type payload names an absent catalog token");
      return ResultValue(types::ScalarValue::string(*name));
    }
    case Variant::EntityLabelPredicate: {
      if (r >= column.booleans.size()) return corrupt_cell("entity-label Boolean payload omitted a projected row");
      const std::uint8_t b = column.booleans[r];
      if (b > 1) return corrupt_cell("entity-label Boolean payload is not canonical");
      if (!QV_TRY(cell_valid(column, r))) {
        if (b != 0) return corrupt_cell("null entity-label payload is not canonical zero");
        return ResultValue();
      }
      return ResultValue(types::ScalarValue::boolean(b == 1));
    }
  }
  return corrupt_cell("validated resident nullable output disagrees with the compiled projection");
}

types::Result<void> check_resident_nullable_source_row(std::uint32_t source_row, BK kind, LayerMask visible,
                                                       const GraphReadView& view) {
  if (source_row == x::kNullableNullRow) return {};
  if (kind == BK::Node) {
    const auto node = view.node_dense(source_row);
    if (!node) return corrupt_cell("resident nullable result selected a missing canonical node");
    if (!visible.contains(node->layer()))
      return corrupt_cell("resident nullable result selected a node outside visible layers");
    return {};
  }
  const auto edge = view.edge_dense(source_row);
  if (!edge) return corrupt_cell("resident nullable result selected a missing canonical relationship");
  if (!visible.contains(edge->layer()))
    return corrupt_cell("resident nullable result selected a relationship outside visible layers");
  return {};
}

Attempt run_nullable_relation_plan(const PhysicalPlan& plan, const ResidentInputs& in,
                                   const execution::ResultSink* sink) {
  // A device's budget (always bounded: its scratch) caps the final rows the
  // request admits, and a compile or run past it fails with a budget error
  // so the host answers. Elsewhere a bounded budget leaves the read to the
  // node pipeline, which proves its walks fit.
  if (in.row_budget == 0 || (in.row_budget < kLargeRowBudget && !execution::admits_program_scratch(*in.backend)))
    return decline(DeclineReason::Budget);
  if (!in.backend->supports_native_nullable_relation()) return decline(DeclineReason::BackendLacksCapability);
  // A quick look before pinning: only MATCH chains with an OPTIONAL MATCH.
  const bool has_optional = std::any_of(plan.operators.begin(), plan.operators.end(), [](const auto& o) {
    const auto* m = o.template get<op::Match>();
    return m && m->optional;
  });
  if (!has_optional) return decline();
  const auto pinned = QV_TRY(pin_snapshot(in));
  if (!pinned) return decline(DeclineReason::NotTheSnapshot);
  if (!pinned->supports_native_nullable_relation()) return decline(DeclineReason::BackendLacksCapability);
  // A device backend offers no reference image to the read families; the
  // one it compiles its own programs against is the same generation's.
  const auto image = execution::program_image(*pinned, in.project);
  if (!image) return decline(DeclineReason::NotTheSnapshot);
  auto compiled = compile_nullable_relation_plan(plan, in, *image);
  if (!compiled && leaves_to_host(compiled.error())) return decline(DeclineReason::HostAnswerDiffers);
  auto plan_ = QV_TRY(std::move(compiled));
  if (!plan_) return decline();
  auto ran = execute_resident_nullable_relation_plan(plan, *plan_, *pinned, in, sink);
  // A request the pinned image cannot run as built (a stale generation, a
  // stage it lacks, a capacity it refuses) is the host's to answer.
  if (!ran && ran.error().code() == ErrorCode::GpuAdmissionFailure) return decline(DeclineReason::HostAnswerDiffers);
  return ran;
}

Attempt execute_resident_nullable_relation_plan(const PhysicalPlan& plan,
                                                const CompiledResidentNullableRelationPlan& compiled,
                                                const execution::ExecutionBackend& pinned, const ResidentInputs& in,
                                                const execution::ResultSink* sink) {
  const auto& request = compiled.request;
  {
    // The request must still describe the statement's graph and catalog.
    const auto& g = request.generation;
    const auto& names = *in.names;
    const auto& stored = in.graph->catalog();
    const bool catalogs_agree = names.optimizer_generation() == stored.optimizer_generation() &&
                                names.next_label() == stored.next_label() &&
                                names.next_property() == stored.next_property() &&
                                names.next_relationship_type() == stored.next_relationship_type();
    if (!catalogs_agree || g.catalog_generation != names.optimizer_generation() || !(g.project == in.project) ||
        g.bookmark.term != in.expected_bookmark.term || g.bookmark.index != in.expected_bookmark.index ||
        g.graph_revision != in.graph->revision() || g.layout_version != in.graph->layout_version()) {
      return types::fail(ErrorCode::GpuAdmissionFailure,
                         "resident nullable relation does not match the canonical graph/catalog generation");
    }
  }
  QV_CHECK(types::check_execution(*in.execution));
  const auto bookmark = pinned.resident_bookmark(in.project);
  const auto revision = pinned.resident_graph_revision(in.project);
  if (!bookmark || bookmark->term != request.generation.bookmark.term ||
      bookmark->index != request.generation.bookmark.index || revision != in.graph->revision()) {
    return types::fail(ErrorCode::GpuAdmissionFailure,
                       "resident nullable backend does not own the requested canonical snapshot");
  }
  QV_CHECK(types::check_execution(*in.execution));
  auto ran = pinned.execute_nullable_relation(request, in.execution->cancellation);
  if (!ran && leaves_to_host(ran.error())) return decline(DeclineReason::HostAnswerDiffers);
  auto result = QV_TRY(std::move(ran));
  // The receipts name the backend that answered.
  const auto completion = x::receipt_completion(pinned);
  if (!completion) {
    return types::fail(ErrorCode::GpuAdmissionFailure,
                       "selected backend has no validated nullable-relation completion kind");
  }
  QV_CHECK(result.validate(request, *completion));
  QV_CHECK(types::check_execution(*in.execution));

  // Every entity the backend names must be live in the statement's graph in
  // the plan's layers; property values are read there, as the host reads
  // them. Each output is decoded straight into its result column: entities
  // stay dense rows until their batch is rendered, every other value is
  // decoded once. A read-only plan files no entity reads on the host, so
  // none are filed here either.
  GraphReadView view(*in.graph);
  const auto& outputs = compiled.outputs;
  using Derived = CompiledResidentNullableRelationOutput::Derived;
  const std::size_t n = result.row_count;
  // The request's capacities hold the budget, so a validated answer past
  // it is a corrupt one.
  if (result.row_count > in.row_budget || result.columns.size() != outputs.size()) {
    return types::fail(ErrorCode::CorruptStorage,
                       "validated resident nullable result violates its output row or column boundary");
  }
  for (std::size_t c = 0; c < outputs.size(); ++c) {
    const auto& column = result.columns[c];
    if (!(column.source() == outputs[c].source) || column.rows.size() != n) {
      return types::fail(ErrorCode::CorruptStorage,
                         "validated resident nullable output disagrees with the compiled projection");
    }
  }
  for (std::size_t c = 0; c < outputs.size(); ++c) {
    const auto& rows = result.columns[c].rows;
    const BK kind = outputs[c].source.kind();
    for (std::size_t r = 0; r < n; ++r) {
      if (r % 4096 == 0) QV_CHECK(types::check_execution(*in.execution));
      QV_CHECK(check_resident_nullable_source_row(rows[r], kind, plan.visible_layers, view));
    }
  }

  enum class Held : std::uint8_t { Values, Entity, Path };
  struct Column {
    std::size_t output = 0;
    Held held = Held::Values;
    std::vector<ResultValue> values;
  };
  std::vector<Column> columns;
  execution::Schema schema;
  for (std::size_t c = 0; c < outputs.size(); ++c) {
    const auto& o = outputs[c];
    if (o.hidden) continue;
    const auto& column = result.columns[c];
    Column out{c, Held::Values, {}};
    execution::ColumnType type = execution::ColumnType::Null;
    const auto any_row = [&](const std::vector<std::uint32_t>& rows) {
      return std::any_of(rows.begin(), rows.end(), [](std::uint32_t row) { return row != x::kNullableNullRow; });
    };
    if (o.derived == Derived::Path) {
      if (c + 2 >= outputs.size())
        return types::fail(ErrorCode::CorruptStorage, "path projection omitted an entity column");
      // An unmatched optional hop leaves the path null; a matched one joins
      // its two ends, in either direction.
      const auto& relationships = result.columns[c + 1].rows;
      const auto& ends = result.columns[c + 2].rows;
      for (std::size_t r = 0; r < n; ++r) {
        if (relationships[r] == x::kNullableNullRow) continue;
        const auto start = column.rows[r] == x::kNullableNullRow ? std::nullopt : view.node_dense(column.rows[r]);
        const auto end = ends[r] == x::kNullableNullRow ? std::nullopt : view.node_dense(ends[r]);
        const auto edge = view.edge_dense(relationships[r]);
        const auto joins = [&](types::NodeId a, types::NodeId b) { return edge->source() == a && edge->target() == b; };
        if (!start || !end || !edge || !(joins(start->id(), end->id()) || joins(end->id(), start->id())))
          return types::fail(ErrorCode::CorruptStorage, "path projection returned inconsistent entity identities");
      }
      out.held = Held::Path;
      if (any_row(relationships)) type = execution::ColumnType::Path;
    } else if (o.derived == Derived::None && !o.property && !o.unknown_property) {
      out.held = Held::Entity;
      if (any_row(column.rows))
        type = o.kind == BK::Node ? execution::ColumnType::Node : execution::ColumnType::Relationship;
    } else {
      out.values.resize(n);
      for (std::size_t r = 0; r < n; ++r) {
        if (r % 4096 == 0) QV_CHECK(types::check_execution(*in.execution));
        const std::uint32_t row = column.rows[r];
        if (row == x::kNullableNullRow || o.unknown_property) continue;
        auto& value = out.values[r];
        if (o.typed) {
          // A stored NaN or infinity is a value the host returns, which
          // the payload form (finite floats only) cannot carry: that cell
          // is read on the graph, as the host reads it.
          const bool floating =
              column.source().variant == x::ResidentNullableRelationOutputSource::Variant::FloatProperty;
          if (floating && r < column.floats.size() && r < column.validity.size() && column.validity[r] == 1 &&
              !std::isfinite(column.floats[r])) {
            auto stored = o.kind == BK::Node ? view.node_dense(row)->property(*o.property)
                                             : view.edge_dense(row)->property(*o.property);
            if (stored) value = QV_TRY(ResultValue::from_property(std::move(*stored)));
          } else {
            value = QV_TRY(resident_nullable_output_value(column, r, row, view));
          }
        } else if (o.kind == BK::Node) {
          const auto node = view.node_dense(row);
          if (o.derived == Derived::Id) {
            // An identity beyond the integers is the host's error.
            if (node->id().value > static_cast<std::uint64_t>(INT64_MAX)) return decline();
            value = ResultValue(types::ScalarValue::integer(static_cast<std::int64_t>(node->id().value)));
          } else if (o.derived == Derived::LabelTest) {
            bool all = true;
            for (const auto& name : o.names) {
              const auto id = view.label(name);
              all = all && id && node->has_label(*id);
            }
            value = ResultValue(types::ScalarValue::boolean(all));
          } else if (auto property = node->property(*o.property)) {
            value = QV_TRY(ResultValue::from_property(std::move(*property)));
          }
        } else {
          const auto edge = view.edge_dense(row);
          if (o.derived == Derived::Id) {
            if (edge->id().value > static_cast<std::uint64_t>(INT64_MAX)) return decline();
            value = ResultValue(types::ScalarValue::integer(static_cast<std::int64_t>(edge->id().value)));
          } else if (o.derived == Derived::Type) {
            const auto text = view.relationship_type_name(edge->relationship_type());
            value = ResultValue(types::ScalarValue::string(text ? *text : std::string_view()));
          } else if (o.derived == Derived::LabelTest) {
            bool all = true;
            for (const auto& name : o.names) {
              const auto id = view.relationship_type(name);
              all = all && id && *id == edge->relationship_type();
            }
            value = ResultValue(types::ScalarValue::boolean(all));
          } else if (auto property = edge->property(*o.property)) {
            value = QV_TRY(ResultValue::from_property(std::move(*property)));
          }
        }
      }
      type = execution::result_values_type(out.values);
    }
    schema.emplace_back(o.name, type);
    columns.push_back(std::move(out));
  }

  RenderView render_view(view);
  const auto cell = [&](std::size_t c, std::size_t r) -> types::Result<ResultValue> {
    Column& column = columns[c];
    const auto& rows = result.columns[column.output].rows;
    switch (column.held) {
      case Held::Values: return std::move(column.values[r]);
      case Held::Entity:
        if (rows[r] == x::kNullableNullRow) return ResultValue();
        if (outputs[column.output].kind == BK::Node)
          return ResultValue(QV_TRY(execution::materialize_node(render_view, rows[r])));
        return ResultValue(QV_TRY(execution::materialize_edge(render_view, rows[r])));
      case Held::Path: {
        const std::uint32_t relationship = result.columns[column.output + 1].rows[r];
        if (relationship == x::kNullableNullRow) return ResultValue();
        const std::uint32_t ends[2] = {rows[r], result.columns[column.output + 2].rows[r]};
        return execution::binding_to_result(BindingValue::path(ends, std::span(&relationship, 1)), render_view);
      }
    }
    return ResultValue();
  };
  ResidentReadOutput output;
  output.result = QV_TRY(execution::columns_to_result(std::move(schema), n, cell, in.expected_bookmark,
                                                      execution::WriteStatistics{}, in.batch_rows,
                                                      sink ? *sink : execution::ResultSink{}));
  output.dependencies = stamp_dependencies(plan, in);
  output.family = ResidentFamily::NullableRelation;
  return std::optional<ResidentReadOutput>(std::move(output));
}

}  // namespace qv::cypher::resident
