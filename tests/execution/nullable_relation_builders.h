#pragma once
// Short constructors of nullable relation stages, sources and predicates for
// the tests.

#include "execution/backend/resident_nullable_relation.h"

namespace qv::execution::testing::nullable {

using Mode = ResidentNullableRelationMatchMode;
using BK = ResidentNullableRelationBindingKind;
using Src = ResidentNullableRelationOutputSource;
using Pred = ResidentNullableRelationPredicate;
using PV = ResidentNullableRelationPredicateValue;
using Place = ResidentNullableRelationFilterPlacement;
using NodeDomain = ResidentNullableNodeDomain;
using RelDomain = ResidentNullableRelationshipDomain;
constexpr Mode kMandatory = Mode::Mandatory;
constexpr Mode kOptional = Mode::Optional;

inline NodeDomain labels(std::vector<std::uint64_t> ids) {
  std::vector<types::LabelId> v;
  for (auto i : ids) v.push_back(types::LabelId{i});
  return NodeDomain::known(std::move(v));
}
inline RelDomain rel_types(std::vector<std::uint64_t> ids) {
  std::vector<types::RelationshipTypeId> v;
  for (auto i : ids) v.push_back(types::RelationshipTypeId{i});
  return RelDomain::known(std::move(v));
}

inline ResidentNullableRelationStage scan(Mode m, std::uint16_t out, NodeDomain d = NodeDomain::any()) {
  return nr::NodeScan{m, out, std::move(d)};
}
// An expansion introducing its relationship (when given) and its target.
inline nr::Expand expand(Mode m, std::uint16_t source, std::optional<std::uint16_t> rel, std::uint16_t target,
                         ResidentDirection dir = ResidentDirection::Outgoing, std::uint32_t group = 0) {
  nr::Expand e;
  e.mode = m;
  e.uniqueness_group = group;
  e.source = source;
  e.relationship = rel;
  e.target = {ResidentNullableRelationTarget::Kind::Introduce, target};
  e.direction = dir;
  return e;
}

inline Src entity(std::uint16_t slot, BK k = BK::Node) {
  Src s;
  s.variant = Src::Variant::Entity;
  s.slot = slot;
  s.stored_kind = k;
  return s;
}
inline Src property(Src::Variant v, std::uint16_t slot, std::uint64_t p, BK k = BK::Node, std::uint32_t max = 0) {
  Src s = entity(slot, k);
  s.variant = v;
  s.property = types::PropertyId{p};
  s.maximum_bytes = max;
  return s;
}
inline ResidentNullableRelationStage final_project(std::vector<Src> sources) {
  nr::FinalProject f;
  for (std::size_t i = 0; i < sources.size(); ++i) f.bindings.push_back({"c" + std::to_string(i), sources[i]});
  return f;
}

inline ResidentNullableRelationFilterStage filter(Place::Variant v, std::uint16_t at, Pred p) {
  return {{v, at}, std::move(p)};
}
inline Pred int_prop_cmp(std::uint16_t slot, std::uint64_t p, CompareOp op, std::int64_t v) {
  return Pred::compare(Pred::Variant::CompareInteger,
                       PV::of_property(PV::Variant::IntegerProperty, slot, BK::Node, types::PropertyId{p}), op,
                       PV::of_integer(v));
}

}  // namespace qv::execution::testing::nullable
