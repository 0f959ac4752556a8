#include "execution/backend/resident_segmented_program.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>

#include "execution/backend/resident_segmented_hash.h"
#include "types/blake3_hash.h"

namespace qv::execution {
namespace {

using types::ErrorCode;
using Kind = ResidentSegmentedAggregateKind;
using Slot = ResidentQuantifierSlot;
using Scope = ResidentObligationScope;
using Output = ResidentNullableRelationOutputSource::Variant;
namespace op = segmented_operation;
namespace src = segmented_source;

std::unexpected<types::Error> admission(const char* message) {
  return types::fail(ErrorCode::GpuAdmissionFailure, message);
}

bool obligation_is(const ResidentExecutionObligation& o, ResidentObligationKind kind, Scope::Kind scope,
                   std::uint16_t index) {
  return o.kind == kind && o.scope.kind == scope && (!Scope::has_index(scope) || o.scope.index == index);
}

const nr::FinalProject* final_project(const ResidentNullableRelationRequest& request) {
  return resident_segmented_final_projection(request);
}

const ResidentExecutionObligation& source_obligation(const ResidentSegmentedAggregationSource& source) {
  return std::visit([](const auto& s) -> const ResidentExecutionObligation& { return s.obligation; }, source);
}

// The walk of `validate` over the stages: slots readable at each point and
// the entity kinds of those that hold entities.
struct Scope_ {
  std::set<Slot> relation;
  std::map<Slot, ResidentQuantifierEntityKind> kinds;
};

std::optional<ResidentQuantifierEntityKind> kind_of(const ResidentNullableRelationOutputSource& s) {
  if (s.variant != Output::Entity) return std::nullopt;
  return s.kind() == ResidentNullableRelationBindingKind::Node ? ResidentQuantifierEntityKind::Node
                                                               : ResidentQuantifierEntityKind::Relationship;
}

types::Result<void> validate_source(const ResidentSegmentedAggregationProgram& p, Scope_& scope) {
  if (const auto* unit = std::get_if<src::Unit>(&p.source)) {
    QV_CHECK(ResidentSegmentedUnitPrelude::validate(unit->prelude, p.slot_count, p.maximum_list_items));
  } else if (const auto* range = std::get_if<src::Range>(&p.source)) {
    if (range->output >= p.slot_count) return admission("resident segmented range source writes an out-of-bounds slot");
  } else if (const auto* nullable = std::get_if<src::NullableRelationship>(&p.source)) {
    QV_CHECK(nullable->request.validate());
    if (nullable->output >= p.slot_count) {
      return admission("resident segmented nullable source writes an out-of-bounds slot");
    }
    const nr::FinalProject* last = final_project(nullable->request);
    if (!last) return admission("resident segmented nullable source omits its final projection");
    if (nullable->relationship_output >= last->bindings.size() ||
        kind_of(last->bindings[nullable->relationship_output].source) != ResidentQuantifierEntityKind::Relationship) {
      return admission("resident segmented nullable source must address one relationship entity output");
    }
    scope.kinds[nullable->output] = ResidentQuantifierEntityKind::Relationship;
  } else if (const auto* list = std::get_if<src::ParameterList>(&p.source)) {
    // The items are checked last, after every other rule.
    if (list->parameter.empty() || list->output >= p.slot_count || list->items.size() > p.maximum_intermediate_rows) {
      return admission("resident segmented parameter list source has an invalid name, output slot or row bound");
    }
  } else {
    const auto& graph = std::get<src::GraphRelation>(p.source);
    QV_CHECK(graph.request.validate());
    if (graph.bindings.empty() || graph.bindings.size() > 256) {
      return admission("resident segmented graph source has an invalid output binding count");
    }
    const nr::FinalProject* last = final_project(graph.request);
    if (!last) return admission("resident segmented graph source omits its final projection");
    std::set<Slot> outputs;
    std::set<std::uint16_t> columns;
    for (const auto& b : graph.bindings) {
      if (b.output >= p.slot_count || !outputs.insert(b.output).second || !columns.insert(b.relation_output).second) {
        return admission("resident segmented graph source has a duplicate or out-of-bounds binding");
      }
      const bool typed = b.relation_output < last->bindings.size() && [&] {
        switch (last->bindings[b.relation_output].source.variant) {
          case Output::Entity:
          case Output::IntegerProperty:
          case Output::FloatProperty:
          case Output::StringProperty:
          case Output::NullProperty: return true;
          default: return false;
        }
      }();
      if (!typed) return admission("resident segmented graph source addresses an unsupported typed output");
      if (auto kind = kind_of(last->bindings[b.relation_output].source)) scope.kinds[b.output] = *kind;
    }
  }
  const auto& o = source_obligation(p.source);
  if (o.id == 0 ||
      !obligation_is(o, ResidentObligationKind::Expression, Scope::Kind::Expression, kSegmentedSourceScope)) {
    return admission("resident segmented source has an invalid execution obligation");
  }
  scope.relation = ResidentSegmentedAggregationProgram::initial_slots(p.source);
  return {};
}

// Strictly ascending by (property, name bytewise), names non-empty, neither
// repeated.
bool descriptors_sorted(const std::vector<ResidentSegmentedPropertyKeyDescriptor>& ds) {
  std::set<std::uint64_t> properties;
  std::set<std::string> names;
  for (std::size_t i = 0; i < ds.size(); ++i) {
    if (ds[i].name.empty() || !properties.insert(ds[i].property.value).second || !names.insert(ds[i].name).second) {
      return false;
    }
    if (i > 0) {
      const auto& a = ds[i - 1];
      const auto& b = ds[i];
      if (!(a.property.value < b.property.value || (a.property.value == b.property.value && a.name < b.name))) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

const nr::FinalProject* resident_segmented_final_projection(const ResidentNullableRelationRequest& request) {
  if (request.program.stages.empty()) return nullptr;
  return std::get_if<nr::FinalProject>(&request.program.stages.back());
}

types::Result<void> ResidentSegmentedUnitPrelude::validate(const ResidentSegmentedUnitPrelude& prelude,
                                                           std::uint16_t slot_count, std::uint32_t list_capacity) {
  if (!prelude.raw_temporal_list) return {};
  const auto& raw = *prelude.raw_temporal_list;
  QV_CHECK(execution::validate(raw.program));
  const auto& registers = raw.program.output_registers;
  bool ascending = true;
  for (std::size_t i = 1; i < registers.size(); ++i) ascending = ascending && registers[i - 1] < registers[i];
  if (raw.output >= slot_count || registers.empty() || registers.size() > list_capacity || !ascending) {
    return admission("resident segmented temporal Unit prelude has invalid output slots or registers");
  }
  const auto kinds = QV_TRY(output_kinds(raw.program));
  std::optional<ResidentTemporalValueFunction> family;
  for (const auto& k : kinds) {
    const auto* temporal = std::get_if<temporal_kind::Temporal>(&k);
    if (!temporal) return admission("resident segmented temporal Unit prelude selects a non-temporal register");
    if (family && *family != temporal->family) family = ResidentTemporalValueFunction::Duration;
    if (!family) family = temporal->family;
  }
  if (!family || *family == ResidentTemporalValueFunction::Duration) {
    return admission("resident segmented temporal Unit prelude requires one ordered temporal family");
  }
  return {};
}

std::set<Slot> ResidentSegmentedAggregationProgram::initial_slots(const ResidentSegmentedAggregationSource& source) {
  std::set<Slot> out;
  if (const auto* unit = std::get_if<src::Unit>(&source)) {
    if (unit->prelude.raw_temporal_list) out.insert(unit->prelude.raw_temporal_list->output);
  } else if (const auto* range = std::get_if<src::Range>(&source)) {
    out.insert(range->output);
  } else if (const auto* nullable = std::get_if<src::NullableRelationship>(&source)) {
    out.insert(nullable->output);
  } else if (const auto* list = std::get_if<src::ParameterList>(&source)) {
    out.insert(list->output);
  } else {
    for (const auto& b : std::get<src::GraphRelation>(source).bindings) out.insert(b.output);
  }
  return out;
}

types::Result<void> ResidentSegmentedAggregationProgram::validate_structure(
    const ResidentSegmentedAggregationProgram& p) {
  if (p.slot_count < 1 || p.slot_count > 128) {
    return admission("resident segmented program slot count is outside its bounded contract");
  }
  if (p.stages.empty() || p.stages.size() > 64) {
    return admission("resident segmented program stage count is outside its bounded contract");
  }
  if (p.outputs.empty() || p.outputs.size() > 256) {
    return admission("resident segmented program output count is outside its bounded contract");
  }
  if (p.maximum_list_items > kSegmentedProgramMaxListItems) {
    return admission("resident segmented program list capacity exceeds its bounded contract");
  }
  Scope_ scope;
  QV_CHECK(validate_source(p, scope));
  std::set<std::uint64_t> seen{source_obligation(p.source).id};
  std::uint64_t nodes = 0;
  const std::set<Slot> no_iterators;
  bool aggregated = false;
  for (std::size_t i = 0; i < p.stages.size(); ++i) {
    const auto& stage = p.stages[i];
    const auto index = static_cast<std::uint16_t>(i);
    if (stage.obligation.id == 0 || !seen.insert(stage.obligation.id).second) {
      return admission("resident segmented program has a missing or duplicate stage obligation");
    }
    const bool filter = std::holds_alternative<op::Filter>(stage.operation);
    const bool aggregate = std::holds_alternative<op::Aggregate>(stage.operation);
    const bool obligation_ok =
        filter ? obligation_is(stage.obligation, ResidentObligationKind::Filter, Scope::Kind::Filter, index)
        : aggregate
            ? obligation_is(stage.obligation, ResidentObligationKind::Aggregate, Scope::Kind::PatternFinal, 0)
            : obligation_is(stage.obligation, ResidentObligationKind::Expression, Scope::Kind::Expression, index);
    if (!obligation_ok) return admission("resident segmented stage obligation disagrees with its operation");
    // Every expression of the stage sees the scope as it was before it.
    const std::set<Slot> before = scope.relation;
    auto check = [&](const ResidentQuantifierExpression& e) {
      return e.validate_segmented(before, no_iterators, p.slot_count, nodes, p.maximum_list_items);
    };
    auto entity_of_slot = [&](const ResidentQuantifierExpression& e) -> std::optional<ResidentQuantifierEntityKind> {
      if (e.kind != ResidentQuantifierExpression::Kind::Slot) return std::nullopt;
      auto it = scope.kinds.find(e.slot);
      return it == scope.kinds.end() ? std::nullopt : std::optional(it->second);
    };
    if (const auto* project = std::get_if<op::Project>(&stage.operation)) {
      if (project->bindings.empty()) return admission("resident segmented projection stage is empty");
      std::set<Slot> written;
      std::vector<std::pair<Slot, std::optional<ResidentQuantifierEntityKind>>> outputs;
      for (const auto& b : project->bindings) {
        if (b.output >= p.slot_count || !written.insert(b.output).second) {
          return admission("resident segmented projection has an invalid output slot");
        }
        QV_CHECK(check(b.expression));
        outputs.emplace_back(b.output, entity_of_slot(b.expression));
      }
      if (!project->keep_scope) {
        scope.relation.clear();
        scope.kinds.clear();
      }
      for (const auto& [slot, kind] : outputs) {
        scope.relation.insert(slot);
        if (kind) {
          scope.kinds[slot] = *kind;
        } else {
          scope.kinds.erase(slot);
        }
      }
    } else if (const auto* keys = std::get_if<op::PropertyKeys>(&stage.operation)) {
      auto kind = scope.kinds.find(keys->input);
      if (aggregated || !before.contains(keys->input) || kind == scope.kinds.end() || kind->second != keys->kind ||
          keys->output >= p.slot_count || before.contains(keys->output) ||
          keys->descriptors.size() > p.maximum_list_items) {
        return admission("resident segmented property-keys transform has an invalid entity source or bounded output");
      }
      if (!descriptors_sorted(keys->descriptors)) {
        return admission("resident segmented property-key descriptors are not sorted and unique");
      }
      scope.relation.insert(keys->output);
      scope.kinds.erase(keys->output);
    } else if (const auto* value = std::get_if<op::PropertyValue>(&stage.operation)) {
      auto kind = scope.kinds.find(value->input);
      const bool shape = value->maximum_value_items >= 1 &&
                         value->maximum_value_items <= kSegmentedProgramMaxListItems &&
                         value->maximum_list_items <= p.maximum_list_items &&
                         (value->property || (value->maximum_value_items == 1 && value->maximum_list_items == 0));
      if (!before.contains(value->input) || kind == scope.kinds.end() || kind->second != value->kind ||
          value->output >= p.slot_count || before.contains(value->output) || !shape) {
        return admission(
            "resident segmented property-value transform has an invalid entity source or bounded document shape");
      }
      scope.relation.insert(value->output);
      scope.kinds.erase(value->output);
    } else if (const auto* unwind = std::get_if<op::Unwind>(&stage.operation)) {
      QV_CHECK(check(unwind->expression));
      if (unwind->output >= p.slot_count || before.contains(unwind->output)) {
        return admission("resident segmented UNWIND has an invalid output slot");
      }
      scope.relation.insert(unwind->output);
    } else if (const auto* f = std::get_if<op::Filter>(&stage.operation)) {
      QV_CHECK(check(f->predicate));
    } else if (const auto* order = std::get_if<op::Order>(&stage.operation)) {
      if (order->keys.empty()) return admission("resident segmented ordering requires a non-empty key list");
      for (const auto& k : order->keys) QV_CHECK(check(k.expression));
    } else if (const auto* agg = std::get_if<op::Aggregate>(&stage.operation)) {
      if (agg->reductions.empty()) return admission("resident segmented program requires non-empty aggregate stages");
      std::set<Slot> outputs;
      std::map<Slot, ResidentQuantifierEntityKind> kinds;
      for (const auto& g : agg->groups) {
        QV_CHECK(check(g.expression));
        if (g.output >= p.slot_count || !outputs.insert(g.output).second) {
          return admission("resident segmented group has an invalid output slot");
        }
        if (auto kind = entity_of_slot(g.expression)) kinds[g.output] = *kind;
      }
      for (std::size_t j = 0; j < agg->reductions.size(); ++j) {
        const auto& r = agg->reductions[j];
        if (r.output >= p.slot_count || !outputs.insert(r.output).second || r.obligation.id == 0 ||
            !seen.insert(r.obligation.id).second ||
            !obligation_is(r.obligation, ResidentObligationKind::Aggregate, Scope::Kind::Expression,
                           static_cast<std::uint16_t>(j))) {
          return admission("resident segmented reduction has an invalid output or obligation");
        }
        if (!r.input) {
          if (r.kind != Kind::CountAll) {
            return types::fail(ErrorCode::QueryType, "resident segmented value aggregate requires an input expression");
          }
          if (r.distinct) {
            return types::fail(ErrorCode::QueryType, "resident segmented count(*) cannot carry input or DISTINCT");
          }
        } else {
          if (r.kind == Kind::CountAll) {
            return types::fail(ErrorCode::QueryType, "resident segmented count(*) cannot carry input or DISTINCT");
          }
          QV_CHECK(check(*r.input));
        }
        if (r.kind == Kind::PercentileDisc || r.kind == Kind::PercentileCont) {
          if (!r.percentile) {
            return types::fail(ErrorCode::QueryType, "segmented percentile reduction requires a percentile payload");
          }
          const double v = std::bit_cast<double>(*r.percentile);
          if (!std::isfinite(v) || v < 0.0 || v > 1.0) {
            return types::fail(ErrorCode::QueryType, "NumberOutOfRange: percentile must be finite and in 0..=1");
          }
        } else if (r.percentile) {
          return types::fail(ErrorCode::QueryType,
                             "only segmented percentile reductions may carry a percentile payload");
        }
      }
      scope.relation = std::move(outputs);
      scope.kinds = std::move(kinds);
      aggregated = true;
    }
    // Skip and Limit check nothing.
  }
  if (!aggregated) return admission("resident segmented program omits its aggregate stage");
  std::set<std::string> names;
  for (const auto& o : p.outputs) {
    if (o.name.empty() || !names.insert(o.name).second || !scope.relation.contains(o.source)) {
      return admission("resident segmented final output has an invalid name or source slot");
    }
  }
  return {};
}

types::Result<void> ResidentSegmentedAggregationProgram::validate(const ResidentSegmentedAggregationProgram& p) {
  QV_CHECK(validate_structure(p));
  if (const auto* list = std::get_if<src::ParameterList>(&p.source)) {
    QV_CHECK(resident_check_parameter_items(list->items));
  }
  return {};
}

bool segmented_source::operator==(const ParameterList& a, const ParameterList& b) {
  return a.parameter == b.parameter && a.output == b.output && a.obligation == b.obligation &&
         resident_parameter_items_equal(a.items, b.items);
}

namespace {

struct Hasher : ResidentSegmentedHasher {
  void count(std::size_t n) { u64(n); }
  void text(std::string_view t) {
    u64(t.size());
    h.update(t);
  }
  void expression(const ResidentQuantifierExpression& e) { hash_quantifier_expression(h, e); }
};

types::Result<void> hash_source(Hasher& h, const ResidentSegmentedAggregationSource& source) {
  if (const auto* unit = std::get_if<src::Unit>(&source)) {
    h.u8(0);
    if (const auto& raw = unit->prelude.raw_temporal_list) {
      h.u8(1);
      h.count(raw->program.invocations.size());
      resident_hash_temporal_value_invocations(h.h, raw->program.invocations);
      h.count(raw->program.output_registers.size());
      for (std::uint16_t r : raw->program.output_registers) h.u16(r);
      h.u16(raw->output);
    } else {
      h.u8(0);
    }
  } else if (const auto* range = std::get_if<src::Range>(&source)) {
    h.u8(1);
    for (std::int64_t v : {range->request.start, range->request.end, range->request.step}) {
      h.u64(static_cast<std::uint64_t>(v));
    }
    for (bool b : range->request.integer_operands) h.u8(b ? 1 : 0);
    h.u64(range->request.max_values);
    h.u16(range->output);
  } else if (const auto* nullable = std::get_if<src::NullableRelationship>(&source)) {
    h.u8(2);
    h.h.update(nullable->request.manifest.fingerprint.data(), 32);
    h.u16(nullable->relationship_output);
    h.u16(nullable->output);
  } else if (const auto* list = std::get_if<src::ParameterList>(&source)) {
    h.u8(4);
    h.text(list->parameter);
    h.count(list->items.size());
    const auto digest = QV_TRY(resident_parameter_items_digest(list->items));
    h.h.update(digest.data(), digest.size());
    h.u16(list->output);
  } else {
    const auto& graph = std::get<src::GraphRelation>(source);
    h.u8(3);
    h.h.update(graph.request.manifest.fingerprint.data(), 32);
    h.count(graph.bindings.size());
    for (const auto& b : graph.bindings) {
      h.u16(b.relation_output);
      h.u16(b.output);
    }
  }
  h.obligation(source_obligation(source));
  return {};
}

void hash_operation(Hasher& h, const ResidentSegmentedAggregationOperation& operation) {
  auto projections = [&](const std::vector<ResidentQuantifierProjection>& ps) {
    h.count(ps.size());
    for (const auto& b : ps) {
      h.u16(b.output);
      h.expression(b.expression);
    }
  };
  if (const auto* project = std::get_if<op::Project>(&operation)) {
    h.u8(0);
    h.u8(project->keep_scope ? 1 : 0);
    projections(project->bindings);
  } else if (const auto* unwind = std::get_if<op::Unwind>(&operation)) {
    h.u8(1);
    h.u16(unwind->output);
    h.expression(unwind->expression);
  } else if (const auto* filter = std::get_if<op::Filter>(&operation)) {
    h.u8(2);
    h.expression(filter->predicate);
  } else if (const auto* agg = std::get_if<op::Aggregate>(&operation)) {
    h.u8(3);
    projections(agg->groups);
    h.count(agg->reductions.size());
    for (const auto& r : agg->reductions) {
      h.u8(static_cast<std::uint8_t>(r.kind));
      h.u8(r.distinct ? 1 : 0);
      h.u8(r.input ? 1 : 0);
      h.u16(r.output);
      if (r.input) h.expression(*r.input);
      h.u8(r.percentile ? 1 : 0);
      h.u64(r.percentile.value_or(0));
      h.obligation(r.obligation);
    }
  } else if (const auto* order = std::get_if<op::Order>(&operation)) {
    h.u8(4);
    h.count(order->keys.size());
    for (const auto& k : order->keys) {
      h.u8(k.descending ? 1 : 0);
      h.u8(k.nulls_first ? 1 : 0);
      h.expression(k.expression);
    }
  } else if (const auto* skip = std::get_if<op::Skip>(&operation)) {
    h.u8(5);
    h.u32(skip->rows);
  } else if (const auto* limit = std::get_if<op::Limit>(&operation)) {
    h.u8(6);
    h.u32(limit->rows);
  } else if (const auto* keys = std::get_if<op::PropertyKeys>(&operation)) {
    h.u8(7);
    h.u8(static_cast<std::uint8_t>(keys->kind));
    h.u16(keys->input);
    h.u16(keys->output);
    h.count(keys->descriptors.size());
    for (const auto& d : keys->descriptors) {
      h.u64(d.property.value);
      h.text(d.name);
    }
  } else {
    const auto& value = std::get<op::PropertyValue>(operation);
    h.u8(8);
    h.u8(static_cast<std::uint8_t>(value.kind));
    h.u16(value.input);
    h.u16(value.output);
    h.u8(value.property ? 1 : 0);
    h.u64(value.property ? value.property->value : 0);
    h.u32(value.maximum_value_items);
    h.u32(value.maximum_list_items);
    h.u32(value.maximum_string_bytes);
  }
}

std::unexpected<types::Error> shape_overflow() {
  return types::fail(ErrorCode::ResultBudgetExceeded, "resident row program scratch shape overflow");
}

}  // namespace

types::Result<std::array<std::uint8_t, 32>> ResidentSegmentedAggregationProgram::fingerprint(
    const ResidentSegmentedAggregationProgram& p) {
  // The items are checked as they are hashed: one walk over a long list.
  QV_CHECK(validate_structure(p));
  Hasher h;
  h.h = types::Blake3::derived_key("quorvanta.resident-segmented-program.v4");
  h.h.update(p.catalog_generation.data(), p.catalog_generation.size());
  h.u16(p.slot_count);
  QV_CHECK(hash_source(h, p.source));
  h.count(p.stages.size());
  for (const auto& stage : p.stages) {
    h.obligation(stage.obligation);
    hash_operation(h, stage.operation);
  }
  h.count(p.outputs.size());
  for (const auto& o : p.outputs) {
    h.text(o.name);
    h.u16(o.source);
  }
  h.u32(p.maximum_intermediate_rows);
  h.u32(p.maximum_list_items);
  h.u64(p.random_seed);
  return h.h.digest();
}

std::vector<ResidentExecutionObligation> ResidentSegmentedAggregationProgram::obligations(
    const ResidentSegmentedAggregationProgram& p) {
  std::vector<ResidentExecutionObligation> out{source_obligation(p.source)};
  for (const auto& stage : p.stages) {
    out.push_back(stage.obligation);
    if (const auto* agg = std::get_if<op::Aggregate>(&stage.operation)) {
      for (const auto& r : agg->reductions) out.push_back(r.obligation);
    }
  }
  return out;
}

types::Result<ResidentSegmentedAggregationProgram::AggregateView> ResidentSegmentedAggregationProgram::aggregate(
    std::span<const ResidentSegmentedAggregationStage> stages) {
  for (auto it = stages.rbegin(); it != stages.rend(); ++it) {
    if (const auto* agg = std::get_if<op::Aggregate>(&it->operation)) return AggregateView{agg, &it->obligation};
  }
  return admission("resident segmented program omits its aggregate stage");
}

types::Result<std::pair<std::uint64_t, std::uint64_t>> ResidentSegmentedAggregationProgram::aggregate_capacity_bounds(
    const ResidentSegmentedAggregationProgram& p) {
  std::uint64_t rows = 1;
  if (const auto* range = std::get_if<src::Range>(&p.source)) rows = range->request.max_values;
  if (const auto* nullable = std::get_if<src::NullableRelationship>(&p.source)) {
    rows = nullable->request.capacities.max_output_rows;
  }
  if (const auto* graph = std::get_if<src::GraphRelation>(&p.source)) rows = graph->request.capacities.max_output_rows;
  if (const auto* list = std::get_if<src::ParameterList>(&p.source)) rows = list->items.size();
  std::uint64_t collected = 0;
  std::optional<std::uint64_t> entering;
  for (const auto& stage : p.stages) {
    if (std::holds_alternative<op::Unwind>(stage.operation)) {
      if (__builtin_mul_overflow(rows, std::uint64_t{p.maximum_list_items}, &rows)) return shape_overflow();
    } else if (const auto* skip = std::get_if<op::Skip>(&stage.operation)) {
      rows = rows > skip->rows ? rows - skip->rows : 0;
    } else if (const auto* limit = std::get_if<op::Limit>(&stage.operation)) {
      rows = std::min<std::uint64_t>(rows, limit->rows);
    } else if (const auto* agg = std::get_if<op::Aggregate>(&stage.operation)) {
      const auto collects = static_cast<std::uint64_t>(std::count_if(
          agg->reductions.begin(), agg->reductions.end(), [](const auto& r) { return r.kind == Kind::Collect; }));
      std::uint64_t items = 0;
      if (__builtin_mul_overflow(rows, collects, &items) || __builtin_add_overflow(collected, items, &collected)) {
        return shape_overflow();
      }
      entering = rows;
      if (agg->groups.empty()) rows = 1;
    }
  }
  if (!entering) return admission("resident segmented program omits its aggregate stage");
  return std::pair{*entering, collected};
}

types::Result<std::uint64_t> ResidentSegmentedAggregationProgram::maximum_collect_items(
    const ResidentSegmentedAggregationProgram& p) {
  QV_CHECK(validate(p));
  return QV_TRY(aggregate_capacity_bounds(p)).second;
}

types::Result<ResidentSegmentedAggregationProgram::RangeLimitSum> ResidentSegmentedAggregationProgram::range_limit_sum(
    const ResidentSegmentedAggregationProgram& p) {
  QV_CHECK(validate(p));
  const auto* range = std::get_if<src::Range>(&p.source);
  if (!range) return admission("sealed segmented range-SUM tranche requires a device-owned Range source");
  if (p.stages.empty()) return admission("sealed segmented range-SUM tranche omitted its aggregate stage");
  const std::span<const ResidentSegmentedAggregationStage> limits(p.stages.data(), p.stages.size() - 1);
  if (p.stages.size() < 2 || !std::all_of(limits.begin(), limits.end(), [](const auto& s) {
        return std::holds_alternative<op::Limit>(s.operation);
      })) {
    return admission("sealed segmented range-SUM tranche admits only one or more pre-aggregate LIMIT stages");
  }
  const auto& last = p.stages.back();
  const auto* agg = std::get_if<op::Aggregate>(&last.operation);
  if (!agg) return admission("sealed segmented range-SUM tranche requires aggregation as its final stage");
  if (agg->reductions.size() != 1)
    return admission("sealed segmented range-SUM tranche requires exactly one SUM reduction");
  const auto& sum = agg->reductions[0];
  const bool reads_range =
      sum.input && sum.input->kind == ResidentQuantifierExpression::Kind::Slot && sum.input->slot == range->output;
  if (!agg->groups.empty() || sum.kind != Kind::Sum || sum.distinct || !reads_range || p.outputs.size() != 1 ||
      p.outputs[0].source != sum.output) {
    return admission("sealed segmented range-SUM tranche admits only global SUM of the Range slot");
  }
  return RangeLimitSum{&range->request, limits, &last, &sum};
}

types::Result<ResidentSegmentedAggregationProgram::NullableIsNullCount>
ResidentSegmentedAggregationProgram::nullable_relationship_is_null_count(const ResidentSegmentedAggregationProgram& p) {
  QV_CHECK(validate(p));
  const auto* nullable = std::get_if<src::NullableRelationship>(&p.source);
  if (!nullable) return admission("sealed segmented nullable-count tranche requires a nullable relationship source");
  if (p.stages.size() != 1)
    return admission("sealed segmented nullable-count tranche requires exactly one aggregate stage");
  const auto& stage = p.stages[0];
  const auto* agg = std::get_if<op::Aggregate>(&stage.operation);
  if (!agg) return admission("sealed segmented nullable-count tranche requires aggregation as its only stage");
  if (agg->groups.size() != 1 || agg->reductions.size() != 1) {
    return admission("sealed segmented nullable-count tranche requires one Boolean group and one reduction");
  }
  const auto& group = agg->groups[0];
  const auto& reduction = agg->reductions[0];
  const auto& g = group.expression;
  const bool is_null = g.kind == ResidentQuantifierExpression::Kind::IsNull && !g.negated && g.children.size() == 1 &&
                       g.children[0].kind == ResidentQuantifierExpression::Kind::Slot &&
                       g.children[0].slot == nullable->output;
  const std::set<Slot> sources =
      p.outputs.size() == 2 ? std::set<Slot>{p.outputs[0].source, p.outputs[1].source} : std::set<Slot>{};
  if (!is_null || reduction.kind != Kind::CountAll || reduction.distinct || reduction.input ||
      p.maximum_list_items != 0 || sources != std::set<Slot>{group.output, reduction.output}) {
    return admission("sealed segmented nullable-count tranche admits only Boolean IS NULL grouping and count(*)");
  }
  return NullableIsNullCount{&nullable->request, &stage, &group, &reduction, nullable->relationship_output,
                             nullable->output};
}

}  // namespace qv::execution
