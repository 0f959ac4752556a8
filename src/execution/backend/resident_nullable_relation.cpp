#include "execution/backend/resident_nullable_relation.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <memory>
#include <vector>

#include "execution/backend/resident_nullable_walks.h"
#include "execution/backend/resident_reference.h"
#include "execution/backend/resident_row.h"
#include "types/blake3_hash.h"
#include "types/blake3_le.h"
#include "types/execution_context.h"
#include "types/mutex.h"
#include "types/parallel.h"

namespace qv::execution {
namespace {

using types::ErrorCode;
using types::Result;
using Kind = ResidentNullableRelationBindingKind;
using Mode = ResidentNullableRelationMatchMode;
using Null = ResidentNullableRelationNullability;
using Pred = ResidentNullableRelationPredicate;
using Value = ResidentNullableRelationPredicateValue;
using Src = ResidentNullableRelationOutputSource;
using Placement = ResidentNullableRelationFilterPlacement;
using Step = ResidentNullableRelationProofAction;

constexpr std::uint64_t kMaxLanes = 131328;
constexpr std::uint64_t kMaxString = 65536;

std::unexpected<types::Error> admission(std::string_view m) {
  return types::fail(ErrorCode::GpuAdmissionFailure, std::string(m));
}
std::unexpected<types::Error> query_type(std::string_view m) {
  return types::fail(ErrorCode::QueryType, std::string(m));
}
std::unexpected<types::Error> budget(std::string_view m) {
  return types::fail(ErrorCode::ResultBudgetExceeded, std::string(m));
}
std::unexpected<types::Error> internal(std::string_view m) { return types::fail(ErrorCode::Internal, std::string(m)); }
std::unexpected<types::Error> corrupt(std::string_view m) {
  return types::fail(ErrorCode::CorruptStorage, std::string(m));
}
std::unexpected<types::Error> accounting() {
  return budget("resident nullable relation capacity or scratch accounting overflow");
}

Result<std::uint64_t> mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return accounting();
  return r;
}
Result<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return accounting();
  return r;
}

template <typename Id>
bool well_formed(const ResidentNullableDomain<Id>& d) {
  if (d.kind != ResidentNullableDomain<Id>::Kind::Known) return true;
  if (d.ids.empty()) return false;
  for (std::size_t i = 1; i < d.ids.size(); ++i)
    if (!(d.ids[i - 1] < d.ids[i])) return false;
  return true;
}
Result<void> check_node_domain(const ResidentNullableNodeDomain& d) {
  if (!well_formed(d))
    return admission("resident nullable node domain must use sorted unique known labels or KnownEmpty");
  return {};
}
Result<void> check_relationship_domain(const ResidentNullableRelationshipDomain& d) {
  if (!well_formed(d))
    return admission("resident nullable relationship domain must use sorted unique known types or KnownEmpty");
  return {};
}

bool is_optional_stage(const ResidentNullableRelationStage& s) {
  if (const auto* n = std::get_if<nr::NodeScan>(&s)) return n->mode == Mode::Optional;
  if (const auto* e = std::get_if<nr::Expand>(&s)) return e->mode == Mode::Optional;
  return false;
}

}  // namespace

Kind ResidentNullableRelationOutputSource::kind() const noexcept {
  if (variant == Variant::RelationshipType) return Kind::Relationship;
  if (variant == Variant::EntityLabelPredicate)
    return std::holds_alternative<ResidentNullableNodeDomain>(domain) ? Kind::Node : Kind::Relationship;
  return stored_kind;
}

bool ResidentNullableRelationOutputSource::reads_property() const noexcept {
  switch (variant) {
    case Variant::IntegerProperty:
    case Variant::StringPropertyToInteger:
    case Variant::FloatProperty:
    case Variant::IntegerPropertyToFloat:
    case Variant::StringProperty:
    case Variant::IntegerPropertyToString: return true;
    default: return false;
  }
}

// ---- predicates ----

Value Value::of_integer(std::int64_t v) {
  Value x;
  x.variant = Variant::Integer;
  x.integer = v;
  return x;
}
Value Value::of_string(types::SharedText v) {
  Value x;
  x.variant = Variant::String;
  x.text = std::move(v);
  return x;
}
Value Value::of_binding(ResidentNullableRelationSlot s, Kind k) {
  Value x;
  x.variant = Variant::Binding;
  x.slot = s;
  x.kind = k;
  return x;
}
Value Value::of_property(Variant v, ResidentNullableRelationSlot s, Kind k, types::PropertyId p) {
  Value x;
  x.variant = v;
  x.slot = s;
  x.kind = k;
  x.property = p;
  return x;
}

Pred Pred::of_constant(std::optional<bool> v) {
  Pred p;
  p.constant = v;
  return p;
}
Pred Pred::is_null(Value v, bool negated) {
  Pred p;
  p.variant = Variant::IsNull;
  p.left = std::move(v);
  p.negated = negated;
  return p;
}
Pred Pred::has_labels(ResidentNullableRelationSlot node, ResidentNullableNodeDomain d) {
  Pred p;
  p.variant = Variant::HasLabels;
  p.node = node;
  p.labels = std::move(d);
  return p;
}
Pred Pred::compare(Variant v, Value l, CompareOp op, Value r) {
  Pred p;
  p.variant = v;
  p.left = std::move(l);
  p.operation = op;
  p.right = std::move(r);
  return p;
}
Pred Pred::relationship_endpoint(ResidentNullableRelationSlot relationship, ResidentNullableRelationSlot node,
                                 ResidentNullableRelationshipEndpoint e) {
  Pred p;
  p.variant = Variant::RelationshipEndpoint;
  p.relationship = relationship;
  p.node = node;
  p.endpoint = e;
  return p;
}
Pred Pred::not_(Pred x) {
  Pred p;
  p.variant = Variant::Not;
  p.a = std::make_shared<const Pred>(std::move(x));
  return p;
}
Pred Pred::and_(Pred l, Pred r) {
  Pred p;
  p.variant = Variant::And;
  p.a = std::make_shared<const Pred>(std::move(l));
  p.b = std::make_shared<const Pred>(std::move(r));
  return p;
}
Pred Pred::or_(Pred l, Pred r) {
  Pred p = and_(std::move(l), std::move(r));
  p.variant = Variant::Or;
  return p;
}

namespace {
// Depth-first over a tree, left operand first, with an explicit stack.
template <typename F>
bool any_leaf(const Pred& root, F&& leaf) {
  std::vector<const Pred*> stack{&root};
  while (!stack.empty()) {
    const Pred* p = stack.back();
    stack.pop_back();
    if (p->variant == Pred::Variant::Not) {
      stack.push_back(p->a.get());
    } else if (p->variant == Pred::Variant::And || p->variant == Pred::Variant::Or) {
      stack.push_back(p->b.get());
      stack.push_back(p->a.get());
    } else if (leaf(*p)) {
      return true;
    }
  }
  return false;
}

bool node_fields_equal(const Pred& x, const Pred& y) {
  if (x.variant != y.variant) return false;
  switch (x.variant) {
    case Pred::Variant::Constant: return x.constant == y.constant;
    case Pred::Variant::IsNull: return x.left == y.left && x.negated == y.negated;
    case Pred::Variant::HasLabels: return x.node == y.node && x.labels == y.labels;
    case Pred::Variant::CompareInteger:
    case Pred::Variant::CompareString: return x.left == y.left && x.operation == y.operation && x.right == y.right;
    case Pred::Variant::RelationshipEndpoint:
      return x.relationship == y.relationship && x.node == y.node && x.endpoint == y.endpoint;
    default: return true;
  }
}
}  // namespace

bool operator==(const Pred& x, const Pred& y) {
  std::vector<std::pair<const Pred*, const Pred*>> stack{{&x, &y}};
  while (!stack.empty()) {
    auto [p, q] = stack.back();
    stack.pop_back();
    if (!node_fields_equal(*p, *q)) return false;
    if (p->variant == Pred::Variant::Not || p->variant == Pred::Variant::And || p->variant == Pred::Variant::Or) {
      stack.push_back({p->a.get(), q->a.get()});
      if (p->variant != Pred::Variant::Not) stack.push_back({p->b.get(), q->b.get()});
    }
  }
  return true;
}

bool Pred::contains_string_property_equality() const {
  return any_leaf(*this, [](const Pred& p) { return p.variant == Variant::CompareString; });
}
bool Pred::contains_relationship_endpoint_seed() const {
  return any_leaf(*this, [](const Pred& p) { return p.variant == Variant::RelationshipEndpoint; });
}

// ---- static analysis ----

Result<ResidentNullableRelationAnalysis> ResidentNullableRelationProgram::analyze_with_receipts(
    const std::vector<ResidentNullableRelationReceipt>* receipts) const {
  if (layers < 1 || layers > 7) return admission("resident nullable relation requires a valid non-empty layer mask");
  if (stages.empty() || stages.size() > 256)
    return admission("resident nullable relation stage count is outside its bounded contract");
  if (receipts && receipts->size() != stages.size())
    return corrupt("resident nullable relation receipt analysis does not cover every stage");

  ResidentNullableRelationAnalysis out;
  ResidentNullableRelationScope live;
  std::set<ResidentNullableRelationSlot> allocated;
  bool group_open = false;
  std::uint32_t group_number = 0;
  std::set<ResidentNullableRelationSlot> group_relationships;
  bool group_anonymous = false;
  std::uint64_t group_expansions = 0;
  bool final_seen = false;

  auto introduce = [&](ResidentNullableRelationSlot slot, Kind kind, Null n) -> Result<void> {
    if (slot >= 256 || allocated.contains(slot) || live.contains(slot))
      return admission("resident nullable relation reuses or exceeds a binding slot");
    allocated.insert(slot);
    live[slot] = {kind, n};
    return {};
  };

  for (std::size_t i = 0; i < stages.size(); ++i) {
    if (final_seen) return admission("resident nullable relation has work after its final projection");
    const ResidentNullableRelationReceipt* receipt = receipts ? &(*receipts)[i] : nullptr;
    const auto& stage = stages[i];
    if (const auto* scan = std::get_if<nr::NodeScan>(&stage)) {
      QV_CHECK(check_node_domain(scan->labels));
      Null n = Null::NeverNull;
      if (scan->mode == Mode::Optional) {
        if (scan->labels.is_known_empty()) n = Null::AlwaysNull;
        else if (!receipt) n = Null::MaybeNull;
        else n = receipt->candidate_rows != 0 ? Null::NeverNull : Null::AlwaysNull;
      }
      QV_CHECK(introduce(scan->output, Kind::Node, n));
    } else if (const auto* e = std::get_if<nr::Expand>(&stage)) {
      QV_CHECK(check_node_domain(e->source_labels));
      QV_CHECK(check_relationship_domain(e->relationship_types));
      QV_CHECK(check_node_domain(e->target_labels));
      if (group_open && e->uniqueness_group < group_number)
        return admission("resident nullable relationship uniqueness group reopens out of order");
      if (!group_open || e->uniqueness_group > group_number) {
        group_relationships.clear();
        group_anonymous = false;
        group_expansions = 0;
      }
      group_number = e->uniqueness_group;
      if (!std::equal(e->different_from.begin(), e->different_from.end(), group_relationships.begin(),
                      group_relationships.end()))
        return admission("resident nullable expansion omits or forges its exact DifferentRelationships exclusions");
      for (auto s : e->different_from) {
        auto it = live.find(s);
        if (it == live.end() || it->second.kind != Kind::Relationship)
          return admission("resident nullable DifferentRelationships exclusion is not a live relationship slot");
      }
      if (group_expansions >= 1 && (group_anonymous || !e->relationship))
        return admission("resident nullable multi-expansion uniqueness group omits an anonymous relationship slot");
      auto src = live.find(e->source);
      if (src == live.end()) return admission("resident nullable expansion source is outside the live scope");
      if (src->second.kind != Kind::Node) return query_type("resident nullable expansion source is not a node binding");
      bool endpoint_null = src->second.nullability == Null::AlwaysNull;
      Null n = Null::NeverNull;
      if (e->mode == Mode::Optional) {
        if (e->source_labels.is_known_empty() || e->relationship_types.is_known_empty() ||
            e->target_labels.is_known_empty())
          n = Null::AlwaysNull;
        else if (!receipt) n = Null::MaybeNull;
        else if (receipt->candidate_rows == 0) n = Null::AlwaysNull;
        else n = receipt->null_rows != 0 ? Null::MaybeNull : Null::NeverNull;
      }
      if (e->relationship) {
        auto rel = live.find(*e->relationship);
        if (rel != live.end()) {
          if (rel->second.kind != Kind::Relationship)
            return query_type("resident nullable expansion relationship slot is not a relationship binding");
          if (rel->second.nullability == Null::AlwaysNull) endpoint_null = true;
          if (e->mode == Mode::Mandatory) rel->second.nullability = Null::NeverNull;
          out.requires_existing_relationship = true;
        } else {
          QV_CHECK(introduce(*e->relationship, Kind::Relationship, n));
        }
        group_relationships.insert(*e->relationship);
      } else {
        group_anonymous = true;
      }
      if (group_expansions < std::numeric_limits<std::uint64_t>::max()) ++group_expansions;
      if (e->target.kind == ResidentNullableRelationTarget::Kind::Introduce) {
        QV_CHECK(introduce(e->target.slot, Kind::Node, n));
      } else {
        auto t = live.find(e->target.slot);
        if (t == live.end()) return admission("resident nullable expansion target is outside the live scope");
        if (t->second.kind != Kind::Node) return query_type("resident nullable expansion target is not a node binding");
        if (t->second.nullability == Null::AlwaysNull) endpoint_null = true;
        if (e->mode == Mode::Mandatory) t->second.nullability = Null::NeverNull;
      }
      if (receipt && endpoint_null &&
          (receipt->candidate_rows != 0 || (e->mode == Mode::Mandatory && receipt->output_rows != 0)))
        return corrupt("resident nullable expansion claimed a candidate from an always-null required endpoint");
      if (e->mode == Mode::Mandatory) {
        auto again = live.find(e->source);
        if (again == live.end()) return internal("validated live relation source disappeared");
        again->second.nullability = Null::NeverNull;
      }
      group_open = true;
    } else if (const auto* sp = std::get_if<nr::ScopeProject>(&stage)) {
      if (sp->bindings.empty() || sp->bindings.size() > 256)
        return admission("resident nullable scope projection is empty or too wide");
      const auto limit = sp->bindings.front().row_limit;
      ResidentNullableRelationScope next;
      std::set<std::string_view> variables;
      for (const auto& b : sp->bindings) {
        if (b.row_limit != limit) return admission("resident nullable scope projection has inconsistent stable limits");
        if (b.variable.empty() || !variables.insert(b.variable).second)
          return admission("resident nullable scope projection has an empty or duplicate variable");
        auto s = live.find(b.source);
        if (s == live.end()) return admission("resident nullable scope projection names an absent source slot");
        if (b.output != b.source) {
          if (allocated.contains(b.output))
            return admission("resident nullable scope projection reuses an allocated output slot");
          allocated.insert(b.output);
        }
        if (b.output >= 256 || next.contains(b.output))
          return admission("resident nullable scope projection has an invalid duplicate output slot");
        next[b.output] = s->second;
      }
      live = std::move(next);
      if (limit) out.requires_stable_scope_limit = true;
    } else {
      const auto& fp = std::get<nr::FinalProject>(stage);
      if (fp.bindings.empty() || fp.bindings.size() > 256)
        return admission("resident nullable final projection is empty or too wide");
      for (const auto& b : fp.bindings) {
        auto s = live.find(b.source.slot);
        if (s == live.end()) return admission("resident nullable final projection names an absent source slot");
        if (s->second.kind != b.source.kind())
          return query_type("resident nullable final projection source kind disagrees with the staged relation");
        if (b.source.variant == Src::Variant::EntityLabelPredicate) {
          if (const auto* nd = std::get_if<ResidentNullableNodeDomain>(&b.source.domain)) {
            QV_CHECK(check_node_domain(*nd));
            if (nd->kind == ResidentNullableNodeDomain::Kind::Any)
              return admission("resident nullable node label output requires at least one exact name");
          } else {
            const auto& rd = std::get<ResidentNullableRelationshipDomain>(b.source.domain);
            QV_CHECK(check_relationship_domain(rd));
            if (rd.kind == ResidentNullableRelationshipDomain::Kind::Any ||
                (rd.kind == ResidentNullableRelationshipDomain::Kind::Known && rd.ids.size() != 1))
              return admission(
                  "resident nullable relationship type-predicate output requires one exact type or KnownEmpty");
          }
        }
      }
      out.final_outputs = fp.bindings;
      final_seen = true;
    }
    out.stage_binding_counts.push_back(live.size());
    out.maximum_live_bindings = std::max<std::uint64_t>(out.maximum_live_bindings, live.size());
    out.stage_scopes.push_back(live);
  }
  if (!final_seen) return admission("resident nullable relation omitted its final projection");
  out.binding_slot_count = allocated.empty() ? 0 : std::uint64_t{*allocated.rbegin()} + 1;
  out.final_scope = std::move(live);
  return out;
}

Result<bool> ResidentNullableRelationProgram::requires_stable_scope_limit() const {
  auto a = QV_TRY(analyze_with_receipts());
  return a.requires_stable_scope_limit;
}
Result<bool> ResidentNullableRelationProgram::requires_existing_relationship() const {
  auto a = QV_TRY(analyze_with_receipts());
  return a.requires_existing_relationship;
}
Result<bool> ResidentNullableRelationProgram::binding_is_statically_never_null(ResidentNullableRelationSlot slot,
                                                                               Kind kind) const {
  auto a = QV_TRY(analyze_with_receipts());
  auto it = a.final_scope.find(slot);
  if (it == a.final_scope.end())
    return admission("resident nullable static-non-null proof names a binding outside final scope");
  if (it->second.kind != kind) return query_type("resident nullable static-non-null proof uses the wrong binding kind");
  return it->second.nullability == Null::NeverNull;
}
Result<bool> ResidentNullableRelationProgram::binding_is_statically_always_null(ResidentNullableRelationSlot slot,
                                                                                Kind kind) const {
  auto a = QV_TRY(analyze_with_receipts());
  auto it = a.final_scope.find(slot);
  if (it == a.final_scope.end())
    return admission("resident nullable static-null proof names a binding outside final scope");
  if (it->second.kind != kind) return query_type("resident nullable static-null proof uses the wrong binding kind");
  return it->second.nullability == Null::AlwaysNull;
}

// ---- predicate program ----

namespace {
Result<void> check_value(const Value& v, const ResidentNullableRelationScope& scope) {
  switch (v.variant) {
    case Value::Variant::Binding:
    case Value::Variant::IntegerProperty:
    case Value::Variant::StringProperty: {
      auto it = scope.find(v.slot);
      if (it == scope.end())
        return admission("resident nullable predicate references a binding outside its stage scope");
      if (it->second.kind != v.kind)
        return query_type("resident nullable predicate binding kind disagrees with the staged relation");
      return {};
    }
    case Value::Variant::String:
      if (v.text.size() > kMaxString)
        return admission("resident nullable string literal exceeds its bounded command contract");
      return {};
    default: return {};
  }
}

bool integer_operand(const Value& v) {
  return v.variant == Value::Variant::Null || v.variant == Value::Variant::Integer ||
         v.variant == Value::Variant::IntegerProperty;
}
bool string_operand(const Value& v) {
  return v.variant == Value::Variant::Null || v.variant == Value::Variant::String ||
         v.variant == Value::Variant::StringProperty;
}

Result<void> check_tree(const Pred& root, const ResidentNullableRelationScope& scope) {
  std::vector<std::pair<const Pred*, std::uint32_t>> stack{{&root, 1}};
  std::uint32_t examined = 0;
  while (!stack.empty()) {
    auto [p, depth] = stack.back();
    stack.pop_back();
    if (examined >= 256 || depth > 32)
      return admission("resident nullable predicate exceeds its bounded tree contract");
    ++examined;
    switch (p->variant) {
      case Pred::Variant::Constant: break;
      case Pred::Variant::IsNull: QV_CHECK(check_value(p->left, scope)); break;
      case Pred::Variant::HasLabels: {
        QV_CHECK(check_node_domain(p->labels));
        auto it = scope.find(p->node);
        if (it == scope.end()) return admission("resident nullable label predicate references an absent binding");
        if (it->second.kind != Kind::Node)
          return query_type("resident nullable label predicate requires a node binding");
        break;
      }
      case Pred::Variant::CompareInteger: {
        QV_CHECK(check_value(p->left, scope));
        QV_CHECK(check_value(p->right, scope));
        const auto& l = p->left;
        const auto& r = p->right;
        bool ok = integer_operand(l) && integer_operand(r);
        if (!ok && (p->operation == CompareOp::Eq || p->operation == CompareOp::NotEq)) {
          const bool lb = l.variant == Value::Variant::Binding, rb = r.variant == Value::Variant::Binding;
          ok = (lb && rb && l.kind == r.kind) || (lb && r.variant == Value::Variant::Null) ||
               (rb && l.variant == Value::Variant::Null);
        }
        if (!ok) return query_type("resident nullable comparison has incompatible operand types");
        break;
      }
      case Pred::Variant::CompareString:
        QV_CHECK(check_value(p->left, scope));
        QV_CHECK(check_value(p->right, scope));
        if (!string_operand(p->left) || !string_operand(p->right))
          return query_type("resident nullable string comparison requires string-compatible operands");
        break;
      case Pred::Variant::RelationshipEndpoint: {
        auto r = scope.find(p->relationship);
        if (r == scope.end()) return admission("resident nullable endpoint seed references an absent relationship");
        auto n = scope.find(p->node);
        if (n == scope.end()) return admission("resident nullable endpoint seed references an absent node");
        if (r->second.kind != Kind::Relationship || n->second.kind != Kind::Node)
          return query_type("resident nullable endpoint seed has incompatible binding kinds");
        break;
      }
      case Pred::Variant::Not: stack.push_back({p->a.get(), depth + 1}); break;
      case Pred::Variant::And:
      case Pred::Variant::Or:
        stack.push_back({p->b.get(), depth + 1});
        stack.push_back({p->a.get(), depth + 1});
        break;
    }
  }
  return {};
}
}  // namespace

Result<void> ResidentNullableRelationPredicateProgram::validate_for(
    const ResidentNullableRelationProgram& program) const {
  if (filters.size() > 256 || optional_groups.size() > 256)
    return admission("resident nullable predicate program exceeds its bounded stage contract");
  auto analysis = QV_TRY(program.analyze_with_receipts());
  const auto& stages = program.stages;
  std::optional<std::uint16_t> previous_last;
  for (const auto& g : optional_groups) {
    if (!(g.first_stage < g.last_stage) || (previous_last && g.first_stage <= *previous_last) ||
        g.last_stage >= stages.size())
      return admission("resident nullable OPTIONAL groups must be ordered, non-overlapping, and multi-hop");
    if (!is_optional_stage(stages[g.first_stage]))
      return admission("resident nullable OPTIONAL group has an invalid seed or expansion stage");
    for (std::size_t s = g.first_stage + 1u; s <= g.last_stage; ++s) {
      const auto* e = std::get_if<nr::Expand>(&stages[s]);
      if (!e || e->mode != Mode::Optional)
        return admission("resident nullable OPTIONAL group has an invalid seed or expansion stage");
    }
    previous_last = g.last_stage;
  }
  for (const auto& f : filters) {
    std::size_t scope_stage = 0;
    const std::uint16_t s = f.placement.index;
    switch (f.placement.variant) {
      case Placement::Variant::RelationAfter: {
        bool inside = std::any_of(optional_groups.begin(), optional_groups.end(),
                                  [&](const auto& g) { return g.first_stage <= s && s < g.last_stage; });
        if (std::size_t{s} + 1 >= stages.size() || inside)
          return admission("resident nullable relation filter is outside a complete stage boundary");
        scope_stage = s;
        break;
      }
      case Placement::Variant::OptionalCandidates: {
        auto g = std::find_if(optional_groups.begin(), optional_groups.end(),
                              [&](const auto& x) { return x.first_stage <= s && s <= x.last_stage; });
        bool ok = false;
        if (g != optional_groups.end()) {
          const auto* scan = std::get_if<nr::NodeScan>(&stages[g->first_stage]);
          ok = s == g->first_stage && scan && scan->mode == Mode::Optional &&
               f.predicate.variant == Pred::Variant::RelationshipEndpoint;
        } else {
          ok = s < stages.size() && is_optional_stage(stages[s]);
        }
        if (!ok) return admission("resident nullable candidate filter does not target one optional stage");
        scope_stage = s;
        break;
      }
      case Placement::Variant::OptionalGroupCandidates:
        if (s >= optional_groups.size())
          return admission("resident nullable candidate filter references an absent OPTIONAL group");
        scope_stage = optional_groups[s].last_stage;
        break;
    }
    if (scope_stage >= analysis.stage_scopes.size())
      return admission("resident nullable predicate placement references an absent stage");
    QV_CHECK(check_tree(f.predicate, analysis.stage_scopes[scope_stage]));
  }
  return {};
}

// ---- reachable rows ----

Result<std::uint64_t> ResidentNullableReachableRows::rows(std::uint64_t visible_nodes) const {
  std::uint64_t r = base_rows;
  for (std::size_t i = 0; i < node_factors.size(); ++i) r = QV_TRY(mul(r, visible_nodes));
  return r;
}
std::optional<ResidentNullableRelationSlot> ResidentNullableReachableRows::factor_for_slot(
    ResidentNullableRelationSlot slot) const {
  for (const auto& [key, slots] : node_factors)
    if (slots.contains(slot)) return key;
  return std::nullopt;
}
void ResidentNullableReachableRows::introduce_node_factor(ResidentNullableRelationSlot slot) {
  node_factors[slot] = {slot};
}
bool ResidentNullableReachableRows::consume_expansion_endpoints(ResidentNullableRelationSlot source,
                                                                bool target_introduced,
                                                                ResidentNullableRelationSlot target) {
  const auto s = factor_for_slot(source);
  const auto t = target_introduced ? std::nullopt : factor_for_slot(target);
  if (s) node_factors.erase(*s);
  if (t) node_factors.erase(*t);
  return s.has_value();
}
void ResidentNullableReachableRows::project(const std::vector<ResidentNullableRelationProjectionBinding>& bindings) {
  for (auto& [key, slots] : node_factors) {
    std::set<ResidentNullableRelationSlot> next;
    for (const auto& b : bindings)
      if (slots.contains(b.source)) next.insert(b.output);
    slots = std::move(next);
  }
}
Result<ResidentNullableReachableRows> ResidentNullableReachableRows::optional_union(ResidentNullableReachableRows a,
                                                                                    ResidentNullableReachableRows b,
                                                                                    std::uint64_t v) {
  if (a.base_rows == 0) return b;
  if (b.base_rows == 0) return a;
  std::uint64_t fa = a.base_rows, fb = b.base_rows;
  for (const auto& [k, _] : a.node_factors)
    if (!b.node_factors.contains(k)) fa = QV_TRY(mul(fa, v));
  for (const auto& [k, _] : b.node_factors)
    if (!a.node_factors.contains(k)) fb = QV_TRY(mul(fb, v));
  ResidentNullableReachableRows out;
  out.base_rows = QV_TRY(add(fa, fb));
  for (const auto& [k, slots] : a.node_factors) {
    auto it = b.node_factors.find(k);
    if (it == b.node_factors.end()) continue;
    std::set<ResidentNullableRelationSlot> both;
    std::set_intersection(slots.begin(), slots.end(), it->second.begin(), it->second.end(),
                          std::inserter(both, both.end()));
    out.node_factors[k] = std::move(both);
  }
  return out;
}

// ---- capacities and lanes ----

namespace {
struct Width {
  std::uint64_t per_row = 0, fixed = 0;
};
Width output_width(const Src& s) {
  switch (s.variant) {
    case Src::Variant::Entity:
    case Src::Variant::NullProperty: return {4, 0};
    case Src::Variant::IntegerProperty:
    case Src::Variant::StringPropertyToInteger:
    case Src::Variant::FloatProperty:
    case Src::Variant::IntegerPropertyToFloat: return {13, 0};
    case Src::Variant::StringProperty: return {9 + std::uint64_t{s.maximum_bytes}, 4};
    case Src::Variant::IntegerPropertyToString: return {29, 4};
    case Src::Variant::RelationshipType: return {12, 0};
    case Src::Variant::EntityLabelPredicate: return {6, 0};
  }
  return {};
}
std::optional<ResidentNullableRelationPropertyShape> output_lane_shape(const Src& s) {
  using Shape = ResidentNullableRelationPropertyShape;
  switch (s.variant) {
    case Src::Variant::IntegerProperty:
    case Src::Variant::IntegerPropertyToFloat:
    case Src::Variant::IntegerPropertyToString: return Shape::Integer;
    case Src::Variant::StringProperty:
    case Src::Variant::StringPropertyToInteger: return Shape::String;
    case Src::Variant::FloatProperty: return Shape::Float;
    default: return std::nullopt;
  }
}
}  // namespace

Result<ResidentNullableRelationCapacities> ResidentNullableRelationCapacities::derive(
    const ResidentNullableRelationProgram& program, std::uint64_t node_slots, std::uint64_t relationship_slots,
    std::uint64_t visible_nodes, std::uint64_t visible_relationships, std::uint64_t max_output_rows,
    std::span<const std::uint64_t> walk_bounds) {
  auto analysis = QV_TRY(program.analyze_with_receipts());
  if (!walk_bounds.empty() && walk_bounds.size() != program.stages.size())
    return admission("resident nullable relation walk bounds do not name every stage");
  constexpr std::uint64_t kU32 = 0xFFFFFFFFull;
  const std::pair<std::uint64_t, const char*> limits[] = {{node_slots, "node-slot count"},
                                                          {relationship_slots, "relationship-slot count"},
                                                          {visible_nodes, "visible node-row count"},
                                                          {visible_relationships, "visible relationship-row count"},
                                                          {max_output_rows, "final output-row budget"}};
  for (const auto& [v, name] : limits)
    if (v > kU32)
      return types::fail(ErrorCode::ResultBudgetExceeded, "resident nullable relation {} exceeds u32", name);
  ResidentNullableRelationCapacities c;
  if (analysis.binding_slot_count > 0xFFFF)
    return admission("resident nullable relation binding-slot count exceeds u16");
  if (analysis.maximum_live_bindings > 0xFFFF)
    return admission("resident nullable relation live binding count exceeds u16");
  for (auto n : analysis.stage_binding_counts) {
    if (n > 0xFFFF) return admission("resident nullable relation stage width exceeds u16");
    c.stage_live_bindings.push_back(static_cast<std::uint16_t>(n));
  }
  c.binding_slot_count = static_cast<std::uint16_t>(analysis.binding_slot_count);
  c.maximum_live_bindings = static_cast<std::uint16_t>(analysis.maximum_live_bindings);

  const std::uint64_t V = visible_nodes, R = visible_relationships;
  ResidentNullableReachableRows reach;
  // After an expansion from a node factor to a new node: at most
  // `multiplicity` of its rows for each entry reaching a given node, so the
  // next expansion from that node meets at most multiplicity times the
  // stage's walk bound candidates (rows whose node is null meet none).
  struct Walk {
    ResidentNullableRelationSlot target = 0;
    std::uint64_t multiplicity = 0;
  };
  std::optional<Walk> walk;
  for (std::size_t i = 0; i < program.stages.size(); ++i) {
    const std::uint64_t input = QV_TRY(reach.rows(V));
    std::optional<Walk> next_walk;
    c.stage_input_rows.push_back(input);
    std::uint64_t candidates = 0, output = 0;
    const auto& stage = program.stages[i];
    if (const auto* scan = std::get_if<nr::NodeScan>(&stage)) {
      if (V != 0 && !scan->labels.is_known_empty()) {
        reach.introduce_node_factor(scan->output);
        output = QV_TRY(reach.rows(V));
        candidates = output;
      } else {
        if (scan->mode == Mode::Mandatory) reach = {0, {}};
        output = QV_TRY(reach.rows(V));
      }
    } else if (const auto* e = std::get_if<nr::Expand>(&stage)) {
      ResidentNullableReachableRows null_branch = reach;
      ResidentNullableReachableRows matched = reach;
      const bool introduced = e->target.kind == ResidentNullableRelationTarget::Kind::Introduce;
      const bool source_factor = matched.consume_expansion_endpoints(e->source, introduced, e->target.slot);
      const bool can_match = !e->source_labels.is_known_empty() && !e->relationship_types.is_known_empty() &&
                             !e->target_labels.is_known_empty() && R != 0 && input != 0;
      if (can_match) {
        bool bound = false;
        if (e->relationship && i > 0) {
          const auto& before = analysis.stage_scopes[i - 1];
          auto it = before.find(*e->relationship);
          bound = it != before.end() && it->second.kind == Kind::Relationship;
        }
        if (!bound) {
          std::uint64_t factor = R;
          if (e->direction == ResidentDirection::Undirected && V > 1 && source_factor) factor = QV_TRY(mul(R, 2));
          if (source_factor && introduced) {
            const std::uint64_t multiplicity = QV_TRY(matched.rows(V));
            next_walk = Walk{e->target.slot, multiplicity};
          }
          matched.base_rows = QV_TRY(mul(matched.base_rows, factor));
          if (walk && walk->target == e->source && !walk_bounds.empty() && walk_bounds[i] != kNoNullableWalkBound) {
            const std::uint64_t rows = QV_TRY(matched.rows(V));
            std::uint64_t tight = 0;
            if (!__builtin_mul_overflow(walk->multiplicity, walk_bounds[i], &tight) && tight < rows)
              matched = {tight, {}};
          }
        }
      } else {
        matched = {0, {}};
      }
      candidates = QV_TRY(matched.rows(V));
      if (e->mode == Mode::Mandatory) reach = std::move(matched);
      else reach = QV_TRY(ResidentNullableReachableRows::optional_union(std::move(matched), std::move(null_branch), V));
      output = QV_TRY(reach.rows(V));
    } else if (const auto* sp = std::get_if<nr::ScopeProject>(&stage)) {
      reach.project(sp->bindings);
      const auto limit = sp->bindings.front().row_limit;
      std::uint64_t m = input;
      if (limit && *limit < m) m = *limit;
      if (m < input) reach = {m, {}};
      candidates = output = m;
    } else {
      candidates = output = input;
    }
    c.stage_candidate_rows.push_back(candidates);
    c.stage_output_rows.push_back(output);
    walk = next_walk;
  }
  c.stage_walk_bounds.assign(walk_bounds.begin(), walk_bounds.end());
  if (analysis.final_outputs.size() > 0xFFFF) return admission("resident nullable relation output width exceeds u16");
  c.final_output_columns = static_cast<std::uint16_t>(analysis.final_outputs.size());
  for (const auto& b : analysis.final_outputs) {
    const Width w = output_width(b.source);
    c.final_output_bytes_per_row = QV_TRY(add(c.final_output_bytes_per_row, w.per_row));
    c.final_output_fixed_bytes = QV_TRY(add(c.final_output_fixed_bytes, w.fixed));
  }
  c.node_slot_count = static_cast<std::uint32_t>(node_slots);
  c.relationship_slot_count = static_cast<std::uint32_t>(relationship_slots);
  c.visible_node_rows = static_cast<std::uint32_t>(visible_nodes);
  c.visible_relationship_rows = static_cast<std::uint32_t>(visible_relationships);
  c.max_output_rows = static_cast<std::uint32_t>(max_output_rows);
  return c;
}

Result<void> ResidentNullableRelationCapacities::validate_for(const ResidentNullableRelationProgram& program) const {
  auto fresh = QV_TRY(derive(program, node_slot_count, relationship_slot_count, visible_node_rows,
                             visible_relationship_rows, max_output_rows, stage_walk_bounds));
  if (!(fresh == *this)) return admission("resident nullable relation capacities do not match the immutable program");
  return {};
}

Result<ResidentNullableRelationPropertyLaneRegistry> ResidentNullableRelationPropertyLaneRegistry::build(
    const ResidentNullableRelationProgram& program, const std::vector<ResidentNullableRelationFilterStage>& filters) {
  using Shape = ResidentNullableRelationPropertyShape;
  std::map<std::pair<Kind, types::PropertyId>, Shape> shapes;
  std::map<std::pair<Kind, types::PropertyId>, std::uint32_t> widths;
  std::set<ResidentNullableRelationPropertyLane> lanes;
  auto contribute = [&](Kind k, types::PropertyId p, Shape s) -> Result<void> {
    auto [it, inserted] = shapes.try_emplace({k, p}, s);
    if (!inserted && it->second != s)
      return admission("resident nullable property lane is assigned incompatible scalar shapes");
    lanes.insert({k, p, s});
    return {};
  };
  auto value_lane = [&](const Value& v) -> Result<void> {
    if (v.variant == Value::Variant::IntegerProperty) return contribute(v.kind, v.property, Shape::Integer);
    if (v.variant == Value::Variant::StringProperty) return contribute(v.kind, v.property, Shape::String);
    return {};
  };
  for (const auto& f : filters) {
    std::vector<const Pred*> stack{&f.predicate};
    while (!stack.empty()) {
      const Pred* p = stack.back();
      stack.pop_back();
      switch (p->variant) {
        case Pred::Variant::IsNull: QV_CHECK(value_lane(p->left)); break;
        case Pred::Variant::CompareInteger:
        case Pred::Variant::CompareString:
          QV_CHECK(value_lane(p->left));
          QV_CHECK(value_lane(p->right));
          break;
        case Pred::Variant::Not: stack.push_back(p->a.get()); break;
        case Pred::Variant::And:
        case Pred::Variant::Or:
          stack.push_back(p->b.get());
          stack.push_back(p->a.get());
          break;
        default: break;
      }
    }
  }
  auto analysis = QV_TRY(program.analyze_with_receipts());
  for (const auto& b : analysis.final_outputs) {
    const Src& s = b.source;
    if (s.variant == Src::Variant::StringProperty) {
      auto [it, inserted] = widths.try_emplace({s.stored_kind, s.property}, s.maximum_bytes);
      if (!inserted && it->second != s.maximum_bytes)
        return admission("resident nullable string property lane has inconsistent exact output widths");
    }
    if (auto shape = output_lane_shape(s)) QV_CHECK(contribute(s.stored_kind, s.property, *shape));
  }
  if (lanes.size() > kMaxLanes)
    return admission("resident nullable property lane registry exceeds its bounded command contract");
  return ResidentNullableRelationPropertyLaneRegistry{{lanes.begin(), lanes.end()}};
}

// ---- proof schedule ----

Result<std::vector<Step>> nullable_relation_proof_actions(const ResidentNullableRelationProgram& program,
                                                          const ResidentNullableRelationPredicateProgram& predicates) {
  QV_CHECK(predicates.validate_for(program));
  const auto& filters = predicates.filters;
  const auto& groups = predicates.optional_groups;
  std::vector<Step> steps;
  steps.reserve(filters.size() + program.stages.size() + groups.size());
  auto filters_at = [&](Placement::Variant v, std::uint64_t n) {
    for (std::size_t f = 0; f < filters.size(); ++f)
      if (filters[f].placement.variant == v && filters[f].placement.index == n)
        steps.push_back({Step::Kind::Filter, f});
  };
  for (std::size_t j = 0; j < program.stages.size(); ++j) {
    if (!filters.empty()) {
      if (j > 0xFFFF) return admission("resident nullable proof stage exceeds u16");
      filters_at(Placement::Variant::OptionalCandidates, j);
    }
    steps.push_back({Step::Kind::Stage, j});
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (groups[g].last_stage != j) continue;
      if (!filters.empty()) {
        if (g > 0xFFFF) return admission("resident nullable OPTIONAL-group index exceeds u16");
        filters_at(Placement::Variant::OptionalGroupCandidates, g);
      }
      steps.push_back({Step::Kind::Group, g});
    }
    filters_at(Placement::Variant::RelationAfter, j);
  }
  if (steps.size() != filters.size() + program.stages.size() + groups.size())
    return admission("resident nullable proof schedule omitted a predicate or OPTIONAL group");
  return steps;
}

namespace {
Result<ResidentNullableRelationObligationKind> step_kind(const ResidentNullableRelationProgram& program,
                                                         const ResidentNullableRelationPredicateProgram& predicates,
                                                         const Step& step) {
  using K = ResidentNullableRelationObligationKind;
  switch (step.kind) {
    case Step::Kind::Stage: {
      if (step.number >= program.stages.size()) return internal("resident nullable proof stage disappeared");
      const auto& s = program.stages[step.number];
      if (const auto* n = std::get_if<nr::NodeScan>(&s))
        return n->mode == Mode::Mandatory ? K::MandatoryNodeScan : K::OptionalNodeScan;
      if (const auto* e = std::get_if<nr::Expand>(&s))
        return e->mode == Mode::Mandatory ? K::MandatoryExpand : K::OptionalExpand;
      if (std::holds_alternative<nr::ScopeProject>(s)) return K::ScopeProjection;
      return K::FinalProjection;
    }
    case Step::Kind::Filter:
      if (step.number >= predicates.filters.size()) return internal("resident nullable proof filter disappeared");
      return predicates.filters[step.number].placement.variant == Placement::Variant::RelationAfter
                 ? K::RelationFilter
                 : K::OptionalCandidateFilter;
    case Step::Kind::Group: return K::AtomicOptionalGroup;
  }
  return internal("resident nullable proof stage disappeared");
}

void hash_u8(types::Blake3& h, std::uint8_t v) { h.update_byte(v); }
void hash_u16(types::Blake3& h, std::uint16_t v) { types::blake3_update_le(h, v); }
void hash_u32(types::Blake3& h, std::uint32_t v) { types::blake3_update_le(h, v); }
void hash_u64(types::Blake3& h, std::uint64_t v) { types::blake3_update_le(h, v); }
void hash_string(types::Blake3& h, std::string_view s) {
  hash_u64(h, s.size());
  h.update(s);
}
template <typename Id>
void hash_domain(types::Blake3& h, const ResidentNullableDomain<Id>& d) {
  hash_u8(h, static_cast<std::uint8_t>(d.kind));
  if (d.kind == ResidentNullableDomain<Id>::Kind::Known) {
    hash_u64(h, d.ids.size());
    for (const auto& id : d.ids) hash_u64(h, id.value);
  }
}
std::uint8_t direction_code(ResidentDirection d) {
  switch (d) {
    case ResidentDirection::Outgoing: return 1;
    case ResidentDirection::Incoming: return 2;
    case ResidentDirection::Undirected: return 3;
  }
  return 0;
}
void hash_value(types::Blake3& h, const Value& v) {
  switch (v.variant) {
    case Value::Variant::Null: hash_u8(h, 1); break;
    case Value::Variant::Boolean:
      hash_u8(h, 2);
      hash_u8(h, v.boolean ? 1 : 0);
      break;
    case Value::Variant::Integer:
      hash_u8(h, 3);
      hash_u64(h, static_cast<std::uint64_t>(v.integer));
      break;
    case Value::Variant::Binding:
      hash_u8(h, 4);
      hash_u8(h, static_cast<std::uint8_t>(v.kind));
      hash_u16(h, v.slot);
      break;
    case Value::Variant::IntegerProperty:
      hash_u8(h, 5);
      hash_u8(h, static_cast<std::uint8_t>(v.kind));
      hash_u16(h, v.slot);
      hash_u64(h, v.property.value);
      break;
    case Value::Variant::String:
      hash_u8(h, 6);
      hash_string(h, v.text.view());
      break;
    case Value::Variant::StringProperty:
      hash_u8(h, 7);
      hash_u8(h, static_cast<std::uint8_t>(v.kind));
      hash_u16(h, v.slot);
      hash_u64(h, v.property.value);
      break;
  }
}
// Preorder, left operand first, with an explicit stack.
void hash_predicate(types::Blake3& h, const Pred& root) {
  std::vector<const Pred*> stack{&root};
  while (!stack.empty()) {
    const Pred* p = stack.back();
    stack.pop_back();
    switch (p->variant) {
      case Pred::Variant::Constant:
        hash_u8(h, 1);
        hash_u8(h, !p->constant ? 0 : (*p->constant ? 2 : 1));
        break;
      case Pred::Variant::IsNull:
        hash_u8(h, 2);
        hash_u8(h, p->negated ? 1 : 0);
        hash_value(h, p->left);
        break;
      case Pred::Variant::HasLabels:
        hash_u8(h, 3);
        hash_u16(h, p->node);
        hash_domain(h, p->labels);
        break;
      case Pred::Variant::CompareInteger:
      case Pred::Variant::CompareString:
        hash_u8(h, p->variant == Pred::Variant::CompareInteger ? 4 : 9);
        hash_u8(h, static_cast<std::uint8_t>(p->operation));
        hash_value(h, p->left);
        hash_value(h, p->right);
        break;
      case Pred::Variant::Not:
        hash_u8(h, 5);
        stack.push_back(p->a.get());
        break;
      case Pred::Variant::And:
      case Pred::Variant::Or:
        hash_u8(h, p->variant == Pred::Variant::And ? 6 : 7);
        stack.push_back(p->b.get());
        stack.push_back(p->a.get());
        break;
      case Pred::Variant::RelationshipEndpoint:
        hash_u8(h, 8);
        hash_u8(h, static_cast<std::uint8_t>(p->endpoint));
        hash_u16(h, p->relationship);
        hash_u16(h, p->node);
        break;
    }
  }
}
std::uint8_t source_tag(Src::Variant v) {
  switch (v) {
    case Src::Variant::Entity: return 1;
    case Src::Variant::IntegerProperty: return 2;
    case Src::Variant::StringProperty: return 3;
    case Src::Variant::NullProperty: return 4;
    case Src::Variant::RelationshipType: return 5;
    case Src::Variant::FloatProperty: return 6;
    case Src::Variant::EntityLabelPredicate: return 7;
    case Src::Variant::StringPropertyToInteger: return 8;
    case Src::Variant::IntegerPropertyToFloat: return 9;
    case Src::Variant::IntegerPropertyToString: return 10;
  }
  return 0;
}
void hash_source(types::Blake3& h, const Src& s) {
  hash_u8(h, source_tag(s.variant));
  switch (s.variant) {
    case Src::Variant::RelationshipType:
      hash_u8(h, 2);
      hash_u16(h, s.slot);
      return;
    case Src::Variant::EntityLabelPredicate: {
      const std::uint8_t k = static_cast<std::uint8_t>(s.kind());
      hash_u8(h, k);
      hash_u16(h, s.slot);
      hash_u8(h, k);
      if (const auto* nd = std::get_if<ResidentNullableNodeDomain>(&s.domain)) hash_domain(h, *nd);
      else hash_domain(h, std::get<ResidentNullableRelationshipDomain>(s.domain));
      return;
    }
    default:
      hash_u8(h, static_cast<std::uint8_t>(s.stored_kind));
      hash_u16(h, s.slot);
      if (s.reads_property()) hash_u64(h, s.property.value);
      if (s.variant == Src::Variant::StringProperty) hash_u32(h, s.maximum_bytes);
  }
}
}  // namespace

Result<ResidentNullableRelationFingerprint> nullable_relation_fingerprint(
    const ResidentNullableRelationGeneration& g, const ResidentExecutionId& execution,
    const ResidentNullableRelationProgram& program, const ResidentNullableRelationPredicateProgram& predicates,
    const ResidentNullableRelationPropertyLaneRegistry& lanes, const ResidentNullableRelationCapacities& c,
    const std::vector<ResidentNullableRelationObligation>& obligations) {
  auto h = types::Blake3::derived_key("quorvanta.resident-nullable-relation.v8");
  h.update(g.project.uuid.bytes().data(), 16);
  hash_u64(h, g.bookmark.term);
  hash_u64(h, g.bookmark.index);
  hash_u64(h, g.graph_revision);
  hash_u64(h, g.layout_version);
  h.update(g.catalog_generation.data(), 32);
  hash_u64(h, execution.high);
  hash_u64(h, execution.low);
  hash_u8(h, program.layers);
  hash_u64(h, program.stages.size());
  for (const auto& stage : program.stages) {
    if (const auto* n = std::get_if<nr::NodeScan>(&stage)) {
      hash_u8(h, 1);
      hash_u8(h, static_cast<std::uint8_t>(n->mode));
      hash_u16(h, n->output);
      hash_domain(h, n->labels);
    } else if (const auto* e = std::get_if<nr::Expand>(&stage)) {
      hash_u8(h, 2);
      hash_u8(h, static_cast<std::uint8_t>(e->mode));
      hash_u64(h, e->uniqueness_group);
      hash_u16(h, e->source);
      hash_domain(h, e->source_labels);
      if (e->relationship) {
        hash_u8(h, 1);
        hash_u16(h, *e->relationship);
      } else {
        hash_u8(h, 0);
      }
      hash_u64(h, e->different_from.size());
      for (auto s : e->different_from) hash_u16(h, s);
      hash_u8(h, e->target.kind == ResidentNullableRelationTarget::Kind::Introduce ? 2 : 1);
      hash_u16(h, e->target.slot);
      hash_u8(h, direction_code(e->direction));
      hash_domain(h, e->relationship_types);
      hash_domain(h, e->target_labels);
    } else if (const auto* sp = std::get_if<nr::ScopeProject>(&stage)) {
      hash_u8(h, 3);
      hash_u64(h, sp->bindings.size());
      for (const auto& b : sp->bindings) {
        hash_string(h, b.variable);
        hash_u16(h, b.source);
        hash_u16(h, b.output);
        if (b.row_limit) {
          hash_u8(h, 1);
          hash_u64(h, *b.row_limit);
        } else {
          hash_u8(h, 0);
        }
      }
    } else {
      const auto& fp = std::get<nr::FinalProject>(stage);
      hash_u8(h, 4);
      hash_u64(h, fp.bindings.size());
      for (const auto& b : fp.bindings) {
        hash_string(h, b.name);
        hash_source(h, b.source);
      }
    }
  }
  hash_u64(h, predicates.filters.size());
  for (const auto& f : predicates.filters) {
    hash_u8(h, static_cast<std::uint8_t>(f.placement.variant));
    hash_u16(h, f.placement.index);
    hash_predicate(h, f.predicate);
  }
  hash_u64(h, predicates.optional_groups.size());
  for (const auto& g2 : predicates.optional_groups) {
    hash_u16(h, g2.first_stage);
    hash_u16(h, g2.last_stage);
  }
  hash_u64(h, lanes.lanes.size());
  for (const auto& l : lanes.lanes) {
    hash_u8(h, static_cast<std::uint8_t>(l.kind));
    hash_u64(h, l.property.value);
    hash_u8(h, static_cast<std::uint8_t>(l.shape));
  }
  hash_u32(h, c.node_slot_count);
  hash_u32(h, c.relationship_slot_count);
  hash_u32(h, c.visible_node_rows);
  hash_u32(h, c.visible_relationship_rows);
  hash_u32(h, c.binding_slot_count);
  hash_u32(h, c.maximum_live_bindings);
  hash_u32(h, c.max_output_rows);
  hash_u32(h, c.final_output_columns);
  hash_u64(h, c.final_output_bytes_per_row);
  hash_u64(h, c.final_output_fixed_bytes);
  hash_u64(h, c.stage_live_bindings.size());
  for (auto v : c.stage_live_bindings) hash_u16(h, v);
  for (const auto* list : {&c.stage_input_rows, &c.stage_candidate_rows, &c.stage_output_rows, &c.stage_walk_bounds}) {
    hash_u64(h, list->size());
    for (auto v : *list) hash_u64(h, v);
  }
  hash_u64(h, obligations.size());
  for (const auto& o : obligations) {
    hash_u64(h, o.id);
    hash_u16(h, o.stage);
    hash_u8(h, static_cast<std::uint8_t>(o.kind));
  }
  return h.digest();
}

// ---- request ----

Result<ResidentNullableRelationRequest> ResidentNullableRelationRequest::build_with_predicates(
    ResidentNullableRelationGeneration generation, ResidentExecutionId execution,
    ResidentNullableRelationProgram program, ResidentNullableRelationPredicateProgram predicates,
    ResidentNullableRelationCapacities capacities, std::uint64_t first_obligation_id) {
  QV_CHECK(program.analyze_with_receipts());
  QV_CHECK(predicates.validate_for(program));
  auto lanes = QV_TRY(ResidentNullableRelationPropertyLaneRegistry::build(program, predicates.filters));
  QV_CHECK(capacities.validate_for(program));
  if (first_obligation_id == 0) return admission("resident nullable relation requires non-zero obligation IDs");
  auto steps = QV_TRY(nullable_relation_proof_actions(program, predicates));
  std::vector<ResidentNullableRelationObligation> obligations;
  obligations.reserve(steps.size());
  for (std::size_t p = 0; p < steps.size(); ++p) {
    if (p > 0xFFFF) return admission("resident nullable relation stage index exceeds u16");
    std::uint64_t id = 0;
    if (__builtin_add_overflow(first_obligation_id, p, &id))
      return admission("resident nullable relation obligation ID overflow");
    auto kind = QV_TRY(step_kind(program, predicates, steps[p]));
    obligations.push_back({id, static_cast<std::uint16_t>(p), kind});
  }
  auto fingerprint =
      QV_TRY(nullable_relation_fingerprint(generation, execution, program, predicates, lanes, capacities, obligations));
  ResidentNullableRelationRequest r{std::move(generation),
                                    execution,
                                    std::move(program),
                                    std::move(predicates),
                                    std::move(lanes),
                                    std::move(capacities),
                                    {std::move(obligations), fingerprint}};
  QV_CHECK(r.validate());
  return r;
}

Result<void> ResidentNullableRelationRequest::validate() const {
  if (execution.high == 0 && execution.low == 0)
    return admission("resident nullable relation requires a non-zero execution ID");
  QV_CHECK(program.analyze_with_receipts());
  QV_CHECK(predicate_program.validate_for(program));
  const auto& lanes = property_lanes.lanes;
  bool sorted = lanes.size() <= kMaxLanes;
  for (std::size_t i = 1; sorted && i < lanes.size(); ++i) sorted = lanes[i - 1] < lanes[i];
  if (!sorted) return admission("resident nullable property lanes must be bounded, sorted, and unique");
  auto fresh = QV_TRY(ResidentNullableRelationPropertyLaneRegistry::build(program, predicate_program.filters));
  if (!(fresh == property_lanes))
    return admission(
        "resident nullable property lane registry is missing, inventing, or mismatching a predicate or projection "
        "dependency");
  QV_CHECK(capacities.validate_for(program));
  auto steps = QV_TRY(nullable_relation_proof_actions(program, predicate_program));
  const auto& obligations = manifest.obligations;
  if (obligations.size() != steps.size())
    return admission("resident nullable relation manifest does not cover every stage");
  std::set<std::uint64_t> seen;
  for (std::size_t p = 0; p < obligations.size(); ++p) {
    auto kind = QV_TRY(step_kind(program, predicate_program, steps[p]));
    const auto& o = obligations[p];
    if (o.id == 0 || o.stage != p || o.kind != kind || !seen.insert(o.id).second)
      return admission("resident nullable relation manifest has a missing, duplicate, or wrong-stage obligation");
  }
  auto fingerprint = QV_TRY(nullable_relation_fingerprint(generation, execution, program, predicate_program,
                                                          property_lanes, capacities, obligations));
  if (fingerprint != manifest.fingerprint)
    return admission("resident nullable relation fingerprint does not match its immutable request");
  return {};
}

Result<std::uint64_t> ResidentNullableRelationRequest::scratch_bytes() const {
  QV_CHECK(validate());
  const auto shape = [] { return budget("resident row program scratch shape overflow"); };
  const auto& live = capacities.stage_live_bindings;
  const auto& cand = capacities.stage_candidate_rows;
  const auto& out = capacities.stage_output_rows;
  const std::size_t n = std::min({live.size(), cand.size(), out.size()});
  std::uint64_t a = 0, b = 0, largest_out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t x = 0;
    if (__builtin_mul_overflow(out[i], std::uint64_t{live[i]}, &x) || __builtin_mul_overflow(x, 8ull, &x))
      return shape();
    a = std::max(a, x);
    if (__builtin_mul_overflow(cand[i], 17ull, &x)) return shape();
    b = std::max(b, x);
  }
  for (auto v : out) largest_out = std::max(largest_out, v);
  const std::uint64_t rows = out.empty() ? 0 : std::min<std::uint64_t>(capacities.max_output_rows, out.back());
  std::uint64_t c = 0, d = 0, e = 0;
  if (__builtin_mul_overflow(rows, capacities.final_output_bytes_per_row, &c)) return shape();
  c = QV_TRY(add(c, capacities.final_output_fixed_bytes));
  if (__builtin_mul_overflow(std::uint64_t{manifest.obligations.size()}, 80ull, &d)) return shape();
  if (!predicate_program.filters.empty() || !predicate_program.optional_groups.empty())
    if (__builtin_mul_overflow(largest_out, 6ull, &e)) return shape();
  std::uint64_t total = QV_TRY(add(a, b));
  total = QV_TRY(add(total, c));
  total = QV_TRY(add(total, d));
  return add(total, e);
}

Result<ResidentNullableRelationObligation> ResidentNullableRelationRequest::obligation_for(Step step) const {
  auto steps = QV_TRY(nullable_relation_proof_actions(program, predicate_program));
  auto it = std::find(steps.begin(), steps.end(), step);
  if (it == steps.end()) return internal("resident nullable proof action disappeared from its manifest");
  const std::size_t p = static_cast<std::size_t>(it - steps.begin());
  if (p >= manifest.obligations.size()) return internal("resident nullable proof obligation disappeared");
  return manifest.obligations[p];
}

Result<std::vector<std::pair<ResidentNullableRelationSlot, Kind>>>
ResidentNullableRelationRequest::optional_group_introduced_bindings(std::uint64_t group) const {
  if (group >= predicate_program.optional_groups.size())
    return internal("resident nullable OPTIONAL group disappeared");
  auto analysis = QV_TRY(program.analyze_with_receipts());
  const auto& g = predicate_program.optional_groups[group];
  ResidentNullableRelationScope before;
  if (g.first_stage > 0) {
    if (g.first_stage - 1u >= analysis.stage_scopes.size())
      return internal("resident nullable group input scope disappeared");
    before = analysis.stage_scopes[g.first_stage - 1u];
  }
  if (g.last_stage >= analysis.stage_scopes.size()) return internal("resident nullable group output scope disappeared");
  std::vector<std::pair<ResidentNullableRelationSlot, Kind>> out;
  for (const auto& [slot, state] : analysis.stage_scopes[g.last_stage])
    if (!before.contains(slot)) out.emplace_back(slot, state.kind);
  return out;
}

}  // namespace qv::execution

// ---- results ----

namespace qv::execution {
namespace {

std::unexpected<types::Error> forged_receipts(std::string_view m) {
  return types::fail(ErrorCode::CorruptStorage, std::string(m));
}

}  // namespace

Result<void> validate_nullable_relation_receipts(const ResidentNullableRelationRequest& request,
                                                 const std::vector<ResidentNullableRelationReceipt>& receipts,
                                                 ResidentDeviceCompletion completion) {
  const auto steps = QV_TRY(nullable_relation_proof_actions(request.program, request.predicate_program));
  const auto& obligations = request.manifest.obligations;
  if (receipts.size() != obligations.size() || receipts.size() != steps.size())
    return forged_receipts("resident nullable relation result has a missing or extra stage receipt");
  const auto& caps = request.capacities;
  const auto& groups = request.predicate_program.optional_groups;
  const auto& filters = request.predicate_program.filters;
  std::uint64_t current = 1;
  std::map<std::pair<std::uint8_t, std::uint64_t>, std::uint64_t> chain;
  std::map<std::uint64_t, std::uint64_t> open;
  for (std::size_t i = 0; i < receipts.size(); ++i) {
    const auto& r = receipts[i];
    const auto& step = steps[i];
    if (!(r.execution == request.execution) || !(r.obligation == obligations[i]) || r.completion != completion)
      return forged_receipts("resident nullable relation result has a forged or wrong-backend receipt");
    if (step.kind == Step::Kind::Filter) {
      if (step.number >= filters.size()) return internal("resident nullable receipt filter disappeared");
      std::uint64_t tested = 0;
      if (__builtin_add_overflow(r.matched_input_rows, r.candidate_rows, &tested) ||
          __builtin_add_overflow(tested, r.null_rows, &tested))
        return forged_receipts("resident nullable filter receipt cardinality overflow");
      if (tested != r.input_rows || r.output_rows != r.candidate_rows)
        return forged_receipts("resident nullable filter receipt violates exact three-valued semantics");
      const auto& placement = filters[step.number].placement;
      const std::pair<std::uint8_t, std::uint64_t> key{static_cast<std::uint8_t>(placement.variant), placement.index};
      switch (placement.variant) {
        case Placement::Variant::OptionalGroupCandidates:
          if (auto it = chain.find(key); it != chain.end()) {
            if (tested != it->second)
              return forged_receipts("resident nullable OPTIONAL-group filter chain changed cardinality");
          } else if (tested > current) {
            return forged_receipts(
                "resident nullable OPTIONAL-group filter tested more rows than its internal relation");
          }
          chain[key] = r.output_rows;
          break;
        case Placement::Variant::OptionalCandidates:
          if (auto it = chain.find(key); it != chain.end() && tested != it->second)
            return forged_receipts("resident nullable candidate-filter chain changed cardinality");
          if (tested > caps.stage_candidate_rows[placement.index])
            return forged_receipts("resident nullable candidate-filter receipt exceeds capacity");
          chain[key] = r.output_rows;
          break;
        case Placement::Variant::RelationAfter:
          if (tested != current || r.output_rows > caps.stage_output_rows[placement.index])
            return forged_receipts("resident nullable relation-filter receipt has a forged input or capacity");
          current = r.output_rows;
          break;
      }
      continue;
    }
    if (step.kind == Step::Kind::Stage) {
      const std::size_t j = step.number;
      for (std::size_t g = 0; g < groups.size(); ++g)
        if (groups[g].first_stage == j) open[g] = r.input_rows;
      const bool in_group = std::any_of(groups.begin(), groups.end(),
                                        [&](const auto& g) { return g.first_stage <= j && j <= g.last_stage; });
      if (r.input_rows != current || r.candidate_rows > caps.stage_candidate_rows[j] ||
          r.output_rows > caps.stage_output_rows[j])
        return forged_receipts("resident nullable graph-stage receipt has a forged input or capacity");
      const std::pair<std::uint8_t, std::uint64_t> key{
          static_cast<std::uint8_t>(Placement::Variant::OptionalCandidates), j};
      const auto filtered = chain.find(key);
      if (filtered != chain.end() && r.candidate_rows != filtered->second)
        return forged_receipts("resident nullable graph-stage receipt disagrees with its candidate filter");
      if (r.matched_input_rows > r.input_rows || r.candidate_rows < r.matched_input_rows ||
          (r.candidate_rows == 0) != (r.matched_input_rows == 0))
        return forged_receipts("resident nullable graph-stage receipt has an impossible matched-input cardinality");
      const std::uint64_t unmatched = r.input_rows - r.matched_input_rows;
      const auto& stage = request.program.stages[j];
      auto optional_rule = [&](std::string_view overflow, std::string_view broken) -> Result<void> {
        std::uint64_t total = 0;
        if (__builtin_add_overflow(unmatched, r.candidate_rows, &total)) return forged_receipts(overflow);
        if (r.null_rows != unmatched || r.output_rows != total || r.output_rows < r.input_rows)
          return forged_receipts(broken);
        return {};
      };
      if (const auto* scan = std::get_if<nr::NodeScan>(&stage)) {
        const bool optional = scan->mode == Mode::Optional;
        const std::string_view broken =
            in_group   ? "resident atomic OPTIONAL node seed performed independent null extension"
            : optional ? "resident optional node-scan receipt violates null-extension semantics"
                       : "resident mandatory node-scan receipt violates candidate/drop semantics";
        if (scan->labels.is_known_empty() && r.candidate_rows != 0) return forged_receipts(broken);
        if (filtered == chain.end() && r.candidate_rows != 0) {
          if (r.matched_input_rows != r.input_rows)
            return forged_receipts("resident unfiltered node-scan receipt omitted a matched input");
          if (r.candidate_rows % r.input_rows != 0) return forged_receipts(broken);
        }
        if (in_group || !optional) {
          if ((in_group && !optional) || r.output_rows != r.candidate_rows || r.null_rows != 0)
            return forged_receipts(broken);
        } else {
          QV_CHECK(optional_rule("resident optional node-scan output overflow", broken));
        }
      } else if (const auto* e = std::get_if<nr::Expand>(&stage)) {
        const bool optional = e->mode == Mode::Optional;
        const std::string_view broken = in_group ? "resident atomic OPTIONAL hop performed independent null extension"
                                        : optional
                                            ? "resident optional expansion receipt violates null-extension semantics"
                                            : "resident mandatory expansion receipt violates candidate/drop semantics";
        const bool empty = e->source_labels.is_known_empty() || e->relationship_types.is_known_empty() ||
                           e->target_labels.is_known_empty();
        if (empty && r.candidate_rows != 0) return forged_receipts(broken);
        if (in_group || !optional) {
          if ((in_group && !optional) || r.output_rows != r.candidate_rows || r.null_rows != 0)
            return forged_receipts(broken);
        } else {
          QV_CHECK(optional_rule("resident optional expansion output overflow", broken));
        }
      } else if (const auto* sp = std::get_if<nr::ScopeProject>(&stage)) {
        const auto limit = sp->bindings.front().row_limit;
        const std::uint64_t expected = limit ? std::min(r.input_rows, *limit) : r.input_rows;
        if (r.null_rows != 0 || r.matched_input_rows != expected || r.candidate_rows != expected ||
            r.output_rows != expected)
          return forged_receipts("resident nullable scope projection receipt violates its stable limit");
      } else if (r.null_rows != 0 || r.matched_input_rows != r.input_rows || r.candidate_rows != r.input_rows ||
                 r.output_rows != r.input_rows) {
        return forged_receipts("resident nullable final projection receipt changed relation cardinality");
      }
      current = r.output_rows;
      continue;
    }
    const std::size_t g = step.number;
    if (g >= groups.size()) return internal("resident nullable receipt group disappeared");
    auto parent = open.find(g);
    if (parent == open.end()) return forged_receipts("resident atomic OPTIONAL omitted its parent input proof");
    const std::uint64_t P = parent->second;
    open.erase(parent);
    const std::pair<std::uint8_t, std::uint64_t> key{
        static_cast<std::uint8_t>(Placement::Variant::OptionalGroupCandidates), g};
    const auto filtered = chain.find(key);
    const std::uint64_t I = filtered != chain.end() ? filtered->second : current;
    std::uint64_t parents = 0, total = 0;
    if (__builtin_add_overflow(r.null_rows, I, &total))
      return forged_receipts("resident atomic OPTIONAL output overflow");
    if (r.input_rows != P || r.output_rows > caps.stage_output_rows[groups[g].last_stage] ||
        __builtin_add_overflow(r.matched_input_rows, r.null_rows, &parents) || parents != P || r.candidate_rows != I ||
        r.candidate_rows < r.matched_input_rows || r.output_rows != total)
      return forged_receipts("resident atomic OPTIONAL receipt violates complete-path null-extension semantics");
    current = r.output_rows;
  }
  if (!open.empty())
    return forged_receipts("resident nullable relation left an atomic OPTIONAL parent proof unfinished");
  return {};
}

namespace {

bool bytes_are_flags(const std::vector<std::uint8_t>& v) {
  return std::all_of(v.begin(), v.end(), [](std::uint8_t b) { return b <= 1; });
}

// The data lists of one typed column against its variant's rules: lengths,
// flag bytes, and a null entity giving a null value with a zero payload.
bool column_data_holds(const ResidentNullableRelationOutputColumn& c, std::uint64_t n) {
  const auto& rows = c.rows;
  const auto null_row = [&](std::size_t r) { return rows[r] == kNullableNullRow; };
  const auto validity_follows = [&]() {
    if (c.validity.size() != n || !bytes_are_flags(c.validity)) return false;
    for (std::size_t r = 0; r < n; ++r)
      if (null_row(r) && c.validity[r] != 0) return false;
    return true;
  };
  const auto text = [&](std::uint64_t width) {
    if (!validity_follows() || c.offsets.size() != n + 1) return false;
    for (std::size_t r = 0; r < n; ++r)
      if (c.offsets[r + 1] < c.offsets[r] || c.offsets[r + 1] - c.offsets[r] > width) return false;
    return canonical_utf8_ranges(c.offsets, c.bytes, c.validity, n);
  };
  switch (c.source().variant) {
    case Src::Variant::IntegerProperty:
    case Src::Variant::StringPropertyToInteger:
      if (c.integers.size() != n || !validity_follows()) return false;
      for (std::size_t r = 0; r < n; ++r)
        if (!c.validity[r] && c.integers[r] != 0) return false;
      return true;
    case Src::Variant::FloatProperty:
    case Src::Variant::IntegerPropertyToFloat:
      // NaN and the infinities are stored values like any other, so only
      // the null payload is fixed.
      if (c.floats.size() != n || !validity_follows()) return false;
      for (std::size_t r = 0; r < n; ++r)
        if (!c.validity[r] && std::bit_cast<std::uint64_t>(c.floats[r]) != 0) return false;
      return true;
    case Src::Variant::StringProperty: return text(c.source().maximum_bytes);
    case Src::Variant::IntegerPropertyToString: return text(20);
    case Src::Variant::RelationshipType:
      if (c.tokens.size() != n) return false;
      for (std::size_t r = 0; r < n; ++r)
        if (null_row(r) && c.tokens[r] != 0) return false;
      return true;
    case Src::Variant::EntityLabelPredicate:
      if (c.booleans.size() != n || c.validity.size() != n || !bytes_are_flags(c.booleans) ||
          !bytes_are_flags(c.validity))
        return false;
      for (std::size_t r = 0; r < n; ++r)
        if ((c.validity[r] == 0) != null_row(r) || (!c.validity[r] && c.booleans[r] != 0)) return false;
      return true;
    case Src::Variant::Entity:
    case Src::Variant::NullProperty: return true;
  }
  return false;
}

std::string_view column_data_message(Src::Variant v) {
  switch (v) {
    case Src::Variant::IntegerProperty:
    case Src::Variant::StringPropertyToInteger:
      return "resident nullable integer output has invalid payload, validity, or source-null propagation";
    case Src::Variant::FloatProperty:
    case Src::Variant::IntegerPropertyToFloat:
      return "resident nullable float output has invalid payload, validity, or source-null propagation";
    case Src::Variant::StringProperty:
      return "resident nullable string output has invalid UTF-8, width, validity, or source-null propagation";
    case Src::Variant::IntegerPropertyToString:
      return "resident nullable integer-to-string output has invalid UTF-8, width, validity, or source-null "
             "propagation";
    case Src::Variant::RelationshipType:
      return "resident nullable relationship-type output has an invalid token count or non-canonical null payload";
    default: return "resident nullable entity-label output has invalid Boolean bytes or null propagation";
  }
}

}  // namespace

Result<void> ResidentNullableRelationResult::validate(const ResidentNullableRelationRequest& request,
                                                      ResidentDeviceCompletion completion) const {
  QV_CHECK(request.validate());
  const std::uint64_t admitted = QV_TRY(request.scratch_bytes());
  if (!(generation == request.generation) || !(execution == request.execution) ||
      fingerprint != request.manifest.fingerprint || scratch_bytes != admitted)
    return corrupt(
        "resident nullable relation result belongs to a different generation, request, or scratch admission");
  QV_CHECK(validate_nullable_relation_receipts(request, receipts, completion));
  const std::uint64_t last = receipts.empty() ? 0 : receipts.back().output_rows;
  if (row_count != last || row_count > request.capacities.max_output_rows)
    return corrupt("resident nullable relation result row count violates its final receipt or output budget");
  // The stages' own receipts refine what the program can prove about
  // nulls: an optional stage that matched every row binds no null.
  const auto steps = QV_TRY(nullable_relation_proof_actions(request.program, request.predicate_program));
  std::vector<ResidentNullableRelationReceipt> staged(request.program.stages.size());
  for (std::size_t i = 0; i < steps.size(); ++i)
    if (steps[i].kind == Step::Kind::Stage) {
      if (steps[i].number >= staged.size()) return internal("resident atomic OPTIONAL stage receipt disappeared");
      staged[steps[i].number] = receipts[i];
    }
  // Inside an atomic group only the group as a whole null-extends, so its
  // stages' bindings take the group's nullability.
  const auto& groups = request.predicate_program.optional_groups;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto at = std::find(steps.begin(), steps.end(), Step{Step::Kind::Group, g});
    if (at == steps.end()) return internal("resident atomic OPTIONAL result receipt disappeared");
    const auto& group = receipts[static_cast<std::size_t>(at - steps.begin())];
    for (std::size_t j = groups[g].first_stage; j <= groups[g].last_stage; ++j) {
      if (j >= staged.size()) return internal("resident atomic OPTIONAL stage receipt disappeared");
      staged[j].candidate_rows = group.candidate_rows;
      staged[j].null_rows = group.null_rows;
      staged[j].output_rows = group.output_rows;
    }
  }
  const auto analysis = QV_TRY(request.program.analyze_with_receipts(&staged));
  const auto& outputs = analysis.final_outputs;
  if (columns.size() != outputs.size())
    return corrupt("resident nullable relation result omitted or added final columns");
  const auto& caps = request.capacities;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto& column = columns[i];
    const auto& source = outputs[i].source;
    const auto state = analysis.final_scope.find(source.slot);
    if (state == analysis.final_scope.end()) return internal("resident nullable final binding state disappeared");
    if (!(column.source() == source) || column.rows.size() != row_count)
      return corrupt("resident nullable relation result column disagrees with its final projection");
    const std::uint64_t slots = state->second.kind == Kind::Node ? caps.node_slot_count : caps.relationship_slot_count;
    const Null nullability = state->second.nullability;
    for (const std::uint32_t row : column.rows) {
      const bool null = row == kNullableNullRow;
      if ((!null && row >= slots) || (null && nullability == Null::NeverNull) ||
          (!null && nullability == Null::AlwaysNull))
        return corrupt("resident nullable relation result contains an invalid dense row or null sentinel");
    }
    if (!column_data_holds(column, row_count)) return corrupt(column_data_message(source.variant));
  }
  return {};
}

types::Error backend_cancelled();

namespace {

// Which adjacency rows a hop reads from its source: outgoing, incoming.
std::pair<bool, bool> hop_rows(ResidentDirection d) {
  return {d != ResidentDirection::Incoming, d != ResidentDirection::Outgoing};
}

std::vector<std::uint64_t> hop_types(const ResidentNullableRelationshipDomain& d) {
  std::vector<std::uint64_t> out;
  if (d.kind == ResidentNullableRelationshipDomain::Kind::Known)
    for (const auto& t : d.ids) out.push_back(t.value);
  return out;
}

// Which relationship rows a hop can take: visible in `layers`, of its
// types. Asked in row order, block by block, so the columns are read in
// order once rather than at random once an entry.
constexpr std::uint64_t kWalkBlock = 65536;

Result<std::vector<std::uint8_t>> takeable(const ResidentReference& image, const nr::Expand& hop, std::uint8_t layers,
                                           const types::CancellationToken& cancel) {
  const auto ids = hop_types(hop.relationship_types);
  const std::uint64_t m = image.edge_count;
  std::vector<std::uint8_t> out(m);
  types::parallel_for(tbb::blocked_range<std::uint64_t>(0, (m + kWalkBlock - 1) / kWalkBlock, 1),
                      [&](const tbb::blocked_range<std::uint64_t>& blocks) {
                        for (std::uint64_t b = blocks.begin(); b != blocks.end(); ++b)
                          for (std::uint64_t e = b * kWalkBlock; e < std::min(m, (b + 1) * kWalkBlock); ++e)
                            out[e] = image.edge_is_visible(static_cast<std::uint32_t>(e), ids, layers) ? 1 : 0;
                      });
  if (cancel.is_cancelled()) return types::fail(backend_cancelled());
  return out;
}

// Over every node y: the entries by which `before` reaches y times y's
// entries of `hop`, both counting only relationships the hop could take.
// A relationship x->y is an entry of x's outgoing row and of y's incoming
// one, so the entries reaching y are read from y's own rows, in the other
// direction: one pass over the nodes, each row read in order. Labels and
// uniqueness only remove candidates, so they are left out.
// kNoNullableWalkBound past 64 bits.
Result<std::uint64_t> walk_bound(const ResidentReference& image, const nr::Expand& before, const nr::Expand& hop,
                                 std::uint8_t layers, const types::CancellationToken& cancel) {
  const std::uint64_t n = image.node_count;
  if (n > 0xFFFFFFFFull || image.edge_count > 0xFFFFFFFFull) return kNoNullableWalkBound;
  if (before.relationship_types.is_known_empty() || hop.relationship_types.is_known_empty()) return 0;
  const auto before_takes = QV_TRY(takeable(image, before, layers, cancel));
  const auto hop_takes = before.relationship_types == hop.relationship_types
                             ? std::vector<std::uint8_t>()
                             : QV_TRY(takeable(image, hop, layers, cancel));
  const auto& takes = hop_takes.empty() ? before_takes : hop_takes;
  const auto count = [&](const std::vector<std::uint8_t>& take, bool outgoing, std::uint32_t row) {
    std::uint64_t k = 0;
    for (const auto e : image.adjacency(outgoing, row).second) k += e < take.size() ? take[e] : 0;
    return k;
  };
  const auto [before_out, before_in] = hop_rows(before.direction);
  const auto [hop_out, hop_in] = hop_rows(hop.direction);
  // Each block's sum apart (UINT64_MAX past 64 bits), added in block order.
  const std::uint64_t blocks = (n + kWalkBlock - 1) / kWalkBlock;
  std::vector<std::uint64_t> sums(blocks, 0);
  types::parallel_for(tbb::blocked_range<std::uint64_t>(0, blocks, 1), [&](const tbb::blocked_range<std::uint64_t>& r) {
    for (std::uint64_t b = r.begin(); b != r.end(); ++b) {
      if (cancel.is_cancelled()) return;
      std::uint64_t total = 0;
      for (std::uint64_t y = b * kWalkBlock; y < std::min(n, (b + 1) * kWalkBlock); ++y) {
        const auto row = static_cast<std::uint32_t>(y);
        // Reached along x's outgoing row: an entry of y's incoming one.
        const std::uint64_t reached =
            (before_out ? count(before_takes, false, row) : 0) + (before_in ? count(before_takes, true, row) : 0);
        if (reached == 0) continue;
        const std::uint64_t entries = (hop_out ? count(takes, true, row) : 0) + (hop_in ? count(takes, false, row) : 0);
        std::uint64_t walks = 0;
        if (__builtin_mul_overflow(reached, entries, &walks) || __builtin_add_overflow(total, walks, &total)) {
          total = UINT64_MAX;
          break;
        }
      }
      sums[b] = total;
    }
  });
  if (cancel.is_cancelled()) return types::fail(backend_cancelled());
  std::uint64_t total = 0;
  for (const auto s : sums)
    if (s == UINT64_MAX || __builtin_add_overflow(total, s, &total)) return kNoNullableWalkBound;
  return total;
}

// The walk bounds counted lately, by the image they were counted over and
// the pair of hops: the count is a pass over the whole adjacency, while a
// chain from a few start nodes runs in well under a millisecond, so each
// image generation pays it once a pair of hops rather than once a
// statement. An entry names its base image weakly (alive and the same
// object) and the generation over it (bookmark, revisions, row counts).
struct WalkMemoEntry {
  std::weak_ptr<const ResidentProjectImage> base;
  const ResidentProjectImage* base_address = nullptr;
  types::Bookmark bookmark;
  std::uint64_t graph_revision = 0, layout_version = 0, node_count = 0, edge_count = 0;
  std::uint8_t layers = 0;
  ResidentDirection before_direction{}, hop_direction{};
  ResidentNullableRelationshipDomain before_types, hop_types;
  std::uint64_t bound = 0;

  bool names(const ResidentReference& image, std::uint8_t l, const nr::Expand& before, const nr::Expand& hop) const {
    const auto alive = base.lock();
    return alive && alive.get() == image.image.get() && base_address == image.image.get() &&
           bookmark.term == image.bookmark.term && bookmark.index == image.bookmark.index &&
           graph_revision == image.graph_revision && layout_version == image.layout_version &&
           node_count == image.node_count && edge_count == image.edge_count && layers == l &&
           before_direction == before.direction && hop_direction == hop.direction &&
           before_types == before.relationship_types && hop_types == hop.relationship_types;
  }
};

constexpr std::size_t kWalkMemoEntries = 16;
types::Mutex walk_memo_mutex;
std::vector<WalkMemoEntry> walk_memo QV_GUARDED_BY(walk_memo_mutex);

Result<std::uint64_t> memoized_walk_bound(const ResidentReference& image, const nr::Expand& before,
                                          const nr::Expand& hop, std::uint8_t layers,
                                          const types::CancellationToken& cancel) {
  if (image.image) {
    types::LockGuard lock(walk_memo_mutex);
    for (const auto& e : walk_memo)
      if (e.names(image, layers, before, hop)) return e.bound;
  }
  const std::uint64_t bound = QV_TRY(walk_bound(image, before, hop, layers, cancel));
  if (!image.image) return bound;
  types::LockGuard lock(walk_memo_mutex);
  // Entries whose image is gone first, then the oldest.
  std::erase_if(walk_memo, [](const WalkMemoEntry& e) { return e.base.expired(); });
  if (walk_memo.size() >= kWalkMemoEntries) walk_memo.erase(walk_memo.begin());
  walk_memo.push_back({image.image, image.image.get(), image.bookmark, image.graph_revision, image.layout_version,
                       image.node_count, image.edge_count, layers, before.direction, hop.direction,
                       before.relationship_types, hop.relationship_types, bound});
  return bound;
}

// Each stage's bound, by `bound_of` for every hop continuing the one
// before it.
template <typename BoundOf>
Result<std::vector<std::uint64_t>> walk_bounds(const ResidentNullableRelationProgram& program, BoundOf bound_of) {
  std::vector<std::uint64_t> bounds;
  const auto& stages = program.stages;
  for (std::size_t i = 1; i < stages.size(); ++i) {
    const auto* before = std::get_if<nr::Expand>(&stages[i - 1]);
    const auto* hop = std::get_if<nr::Expand>(&stages[i]);
    if (!before || !hop || before->target.kind != ResidentNullableRelationTarget::Kind::Introduce ||
        before->target.slot != hop->source)
      continue;
    if (bounds.empty()) bounds.assign(stages.size(), kNoNullableWalkBound);
    bounds[i] = QV_TRY(bound_of(*before, *hop));
  }
  return bounds;
}

}  // namespace

Result<std::vector<std::uint64_t>> resident_nullable_walk_bounds(const ResidentReference& image,
                                                                 const ResidentNullableRelationProgram& program,
                                                                 const types::CancellationToken& cancel) {
  return walk_bounds(program, [&](const nr::Expand& before, const nr::Expand& hop) {
    return memoized_walk_bound(image, before, hop, program.layers, cancel);
  });
}

Result<std::vector<std::uint64_t>> counted_nullable_walk_bounds(const ResidentReference& image,
                                                                const ResidentNullableRelationProgram& program,
                                                                const types::CancellationToken& cancel) {
  return walk_bounds(program, [&](const nr::Expand& before, const nr::Expand& hop) {
    return walk_bound(image, before, hop, program.layers, cancel);
  });
}

}  // namespace qv::execution
