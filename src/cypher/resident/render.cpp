#include "cypher/resident/render.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "execution/row/render.h"
#include "types/ascii.h"

namespace qv::cypher::resident {
namespace {

using execution::ColumnType;
using execution::ResultValue;
using types::ErrorCode;
using Projection = ResidentRenderedProjection;

// What the shape checks know of a bound name.
struct DirectEntityBinding {
  enum class Kind : std::uint8_t { Node, Relationship, Path };
  bool nullable = false;
  bool known_null = false;  // its pattern names a label the catalog never declared
  Kind kind = Kind::Node;
};
using Bindings = std::map<std::string, DirectEntityBinding, std::less<>>;

types::Error render_error(std::string_view message) {
  return types::Error(ErrorCode::CorruptStorage, std::string(message));
}

bool plain_projection(const op::Project& p) { return !p.projection.distinct && !p.extends_scope; }

// Records the entities a MATCH pattern binds; false when a name is already
// bound to another kind of entity.
bool record_direct_pattern_entities(Bindings& bindings, const Pattern& pattern, bool optional,
                                    const graph::NameCatalog& catalog) {
  using Kind = DirectEntityBinding::Kind;
  auto record = [&](const std::optional<std::string>& name, Kind kind, bool known_null) {
    if (!name) return true;
    auto [it, inserted] = bindings.try_emplace(*name, DirectEntityBinding{optional, known_null, kind});
    return inserted || it->second.kind == kind;
  };
  if (!record(pattern.variable, Kind::Path, false)) return false;
  bool undeclared = false;
  for (const auto& label : pattern.start.labels) undeclared = undeclared || !catalog.label_id(label);
  if (!record(pattern.start.variable, Kind::Node, optional && pattern.steps.empty() && undeclared)) return false;
  for (const auto& step : pattern.steps) {
    if (!record(step.relationship.variable, Kind::Relationship, false)) return false;
    if (!record(step.node.variable, Kind::Node, false)) return false;
  }
  return true;
}

// A non-DISTINCT one-argument call of `name` (any ASCII case).
const Expression* single_argument_of(const Expression& e, std::string_view name) {
  const auto* call = e.get<expr::Function>();
  if (!call || call->distinct || call->name.size() != 1 || !types::ascii_iequals(call->name[0], name) ||
      call->arguments.size() != 1) {
    return nullptr;
  }
  return &call->arguments[0];
}

const DirectEntityBinding* bound(const Expression* e, const Bindings& bindings, std::string* name) {
  const auto* v = e ? e->get<expr::Variable>() : nullptr;
  if (!v) return nullptr;
  auto it = bindings.find(v->name);
  if (it == bindings.end()) return nullptr;
  *name = v->name;
  return &it->second;
}

struct MetadataRender {
  std::string variable;
  Projection projection;
  std::string key;
};

std::optional<MetadataRender> direct_metadata_render(const Expression& e, const Bindings& bindings, bool read_only) {
  using Kind = DirectEntityBinding::Kind;
  std::string name;
  if (const auto* b = bound(single_argument_of(e, "labels"), bindings, &name); b && b->kind == Kind::Node) {
    return MetadataRender{name, b->nullable ? Projection::NullableLabels : Projection::Labels, {}};
  }
  if (!read_only) return std::nullopt;
  if (const auto* b = bound(single_argument_of(e, "properties"), bindings, &name)) {
    if (b->kind == Kind::Node) {
      return MetadataRender{name, b->nullable ? Projection::NullableNodeProperties : Projection::NodeProperties, {}};
    }
    if (b->kind == Kind::Relationship) {
      return MetadataRender{
          name, b->nullable ? Projection::NullableRelationshipProperties : Projection::RelationshipProperties, {}};
    }
    return std::nullopt;
  }
  const auto* in = e.get<expr::Binary>();
  if (!in || in->operation != BinaryOperator::In || !in->left || !in->right) return std::nullopt;
  const auto* key = in->left->get<expr::Literal>();
  if (!key || key->value.kind() != LiteralValue::Kind::String) return std::nullopt;
  const auto* b = bound(single_argument_of(*in->right, "keys"), bindings, &name);
  if (!b || b->kind != Kind::Node || b->nullable) return std::nullopt;
  return MetadataRender{name, Projection::KeysMembership, std::string(key->value.as_string())};
}

ProjectionItem entity_item(std::string variable, std::string alias) {
  ProjectionItem item;
  item.expression = Expression::variable(std::move(variable));
  item.alias = std::move(alias);
  return item;
}

// "the match": one named node, no path variable, first selector and mode.
const op::Match* single_node_match(const PhysicalOperator& o) {
  const auto* m = o.get<op::Match>();
  if (!m) return nullptr;
  const Pattern& p = m->pattern;
  if (p.variable || p.selector.kind != PathSelector::Kind::All || p.mode != PathMode::DifferentRelationships ||
      !p.steps.empty() || !p.start.variable) {
    return nullptr;
  }
  return m;
}

bool is_integer_literal(const ExprBox& e, std::int64_t value) {
  const auto* lit = e ? e->get<expr::Literal>() : nullptr;
  return lit && lit->value.kind() == LiteralValue::Kind::Integer && lit->value.as_int() == value;
}

// MATCH (v) WITH [v, 1] AS L RETURN labels(L[0]): run as WITH v AS L RETURN
// L, rendered as labels.
std::optional<CompiledResidentRenderedPlan> list_index_labels(const PhysicalPlan& plan,
                                                              const std::vector<std::size_t>& significant,
                                                              const graph::NameCatalog& catalog) {
  if (!plan.read_only || significant.size() != 3) return std::nullopt;
  const auto* match = single_node_match(plan.operators[significant[0]]);
  if (!match || match->optional || !match->pattern.start.properties.empty() ||
      match->pattern.start.property_predicate_present) {
    return std::nullopt;
  }
  const std::string& v = *match->pattern.start.variable;
  const auto* with = plan.operators[significant[1]].get<op::Project>();
  const auto* ret = plan.operators[significant[2]].get<op::Project>();
  if (!with || !ret || !plain_projection(*with) || !plain_projection(*ret) || with->projection.items.size() != 1 ||
      ret->projection.items.size() != 1) {
    return std::nullopt;
  }
  const ProjectionItem& pair = with->projection.items[0];
  const auto* list = pair.expression.get<expr::List>();
  if (!pair.alias || !list || list->items.size() != 2) return std::nullopt;
  const auto* first = list->items[0].get<expr::Variable>();
  const auto* second = list->items[1].get<expr::Literal>();
  if (!first || first->name != v || !second || second->value.kind() != LiteralValue::Kind::Integer ||
      second->value.as_int() != 1) {
    return std::nullopt;
  }
  const std::string& l = *pair.alias;
  const Expression* argument = single_argument_of(ret->projection.items[0].expression, "labels");
  const auto* index = argument ? argument->get<expr::Index>() : nullptr;
  const auto* base = index && index->expression ? index->expression->get<expr::Variable>() : nullptr;
  if (!base || base->name != l || !is_integer_literal(index->index, 0)) return std::nullopt;
  Bindings bindings;
  if (!record_direct_pattern_entities(bindings, match->pattern, false, catalog)) return std::nullopt;

  const std::string column = ret->projection.items[0].column_name();
  CompiledResidentRenderedPlan out{plan, {}};
  auto* cloned_with = out.plan.operators[significant[1]].get<op::Project>();
  auto* cloned_ret = out.plan.operators[significant[2]].get<op::Project>();
  cloned_with->projection.items[0] = entity_item(v, l);
  cloned_ret->projection.items[0] = entity_item(l, column);
  out.outputs.push_back({column, Projection::Labels, {}, 0});
  return out;
}

// A projection of exactly one item, the variable `v`.
bool bare_return_of(const PhysicalOperator& o, const std::string& v) {
  const auto* p = o.get<op::Project>();
  if (!p || !plain_projection(*p) || p->projection.items.size() != 1) return false;
  const auto* var = p->projection.items[0].expression.get<expr::Variable>();
  return var && var->name == v;
}

bool scalar_literal(const Expression& e) { return e.get<expr::Literal>() != nullptr; }

// The entries of a map literal of scalar literals under distinct non-empty
// keys, or none.
std::optional<std::size_t> literal_scalar_map_size(const Expression& e) {
  const auto* m = e.get<expr::Map>();
  if (!m) return std::nullopt;
  std::vector<std::string_view> keys;
  for (const auto& entry : m->entries) {
    if (entry.key.empty() || !scalar_literal(entry.value)) return std::nullopt;
    keys.push_back(entry.key);
  }
  std::sort(keys.begin(), keys.end());
  if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return std::nullopt;
  return m->entries.size();
}

// The one variable a single-item SET or REMOVE writes, when that variable is
// known to be null (so the write cannot apply) and nothing in the item can
// fail on its own. Label items never qualify: they need a non-null target.
std::optional<std::string> known_null_noop_mutation_target(const PhysicalOperator& o, const Bindings& bindings) {
  std::optional<std::string> target;
  if (const auto* set = o.get<op::Set>(); set && set->items.size() == 1) {
    std::visit(
        [&](const auto& item) {
          using T = std::decay_t<decltype(item)>;
          if constexpr (std::is_same_v<T, set_item::Property>) {
            if (scalar_literal(item.value) && !item.event_time) target = item.target.variable;
          } else if constexpr (std::is_same_v<T, set_item::MergeMap> || std::is_same_v<T, set_item::ReplaceMap>) {
            if (literal_scalar_map_size(item.value)) target = item.variable;
          }
        },
        set->items[0]);
  } else if (const auto* remove = o.get<op::Remove>(); remove && remove->items.size() == 1) {
    if (const auto* item = std::get_if<remove_item::Property>(&remove->items[0])) target = item->target.variable;
  }
  if (!target) return std::nullopt;
  auto it = bindings.find(*target);
  if (it == bindings.end() || !it->second.nullable || !it->second.known_null) return std::nullopt;
  return target;
}

// The plan without its operator at `index`, as a read.
CompiledResidentRenderedPlan without_mutation(const PhysicalPlan& plan, std::size_t index) {
  CompiledResidentRenderedPlan out{plan, {}};
  out.plan.read_only = true;
  out.plan.operators.erase(out.plan.operators.begin() + static_cast<std::ptrdiff_t>(index));
  return out;
}

// OPTIONAL MATCH (n:Undeclared) SET|REMOVE ... RETURN n: the write cannot
// apply, so the plan runs as the read without it.
std::optional<CompiledResidentRenderedPlan> known_null_mutation(const PhysicalPlan& plan,
                                                                const std::vector<std::size_t>& significant,
                                                                const graph::NameCatalog& catalog) {
  if (plan.read_only || significant.size() != 3) return std::nullopt;
  const auto* match = single_node_match(plan.operators[significant[0]]);
  if (!match || !match->optional || !match->pattern.start.properties.empty() ||
      match->pattern.start.property_predicate_present || match->pattern.start.labels.empty()) {
    return std::nullopt;
  }
  const std::string& v = *match->pattern.start.variable;
  if (!bare_return_of(plan.operators[significant[2]], v)) return std::nullopt;
  Bindings bindings;
  if (!record_direct_pattern_entities(bindings, match->pattern, true, catalog)) return std::nullopt;
  if (!bindings.at(v).known_null) return std::nullopt;
  const auto target = known_null_noop_mutation_target(plan.operators[significant[1]], bindings);
  if (!target || *target != v) return std::nullopt;
  return without_mutation(plan, significant[1]);
}

// MATCH (n) SET n += {} RETURN n: merging no entries writes nothing.
std::optional<CompiledResidentRenderedPlan> empty_map_merge(const PhysicalPlan& plan,
                                                            const std::vector<std::size_t>& significant,
                                                            const graph::NameCatalog& catalog) {
  if (plan.read_only || significant.size() != 3) return std::nullopt;
  const auto* match = single_node_match(plan.operators[significant[0]]);
  const auto* set = plan.operators[significant[1]].get<op::Set>();
  if (!match || match->optional || !set || set->items.size() != 1) return std::nullopt;
  const auto* merge = std::get_if<set_item::MergeMap>(&set->items[0]);
  const std::string& v = *match->pattern.start.variable;
  if (!merge || merge->variable != v || literal_scalar_map_size(merge->value) != std::size_t{0}) return std::nullopt;
  if (!bare_return_of(plan.operators[significant[2]], v)) return std::nullopt;
  Bindings bindings;
  if (!record_direct_pattern_entities(bindings, match->pattern, false, catalog)) return std::nullopt;
  return without_mutation(plan, significant[1]);
}

// A terminal projection whose every item is a metadata call on an entity the
// earlier operators bind.
std::optional<CompiledResidentRenderedPlan> terminal_metadata(const PhysicalPlan& plan,
                                                              const std::vector<std::size_t>& significant,
                                                              const graph::NameCatalog& catalog) {
  if (significant.empty()) return std::nullopt;
  const std::size_t last = significant.back();
  const auto* project = plan.operators[last].get<op::Project>();
  if (!project || !plain_projection(*project) || project->projection.items.empty()) return std::nullopt;
  Bindings bindings;
  for (std::size_t i = 0; i < last; ++i) {
    const PhysicalOperator& o = plan.operators[i];
    if (const auto* m = o.get<op::Match>()) {
      if (!record_direct_pattern_entities(bindings, m->pattern, m->optional, catalog)) return std::nullopt;
    } else if (!o.get<op::CardinalityCheckpoint>() && !o.get<op::Filter>()) {
      // Writes before the projection are the mutation families' (not built):
      // their plans are declined whatever is rendered.
      return std::nullopt;
    }
  }
  // Every item is judged before the plan is copied: most reads offered here
  // are no such projection, and the copy would be most of their cost.
  std::vector<MetadataRender> renders;
  renders.reserve(project->projection.items.size());
  for (const auto& item : project->projection.items) {
    auto render = direct_metadata_render(item.expression, bindings, plan.read_only);
    if (!render) return std::nullopt;
    renders.push_back(std::move(*render));
  }
  CompiledResidentRenderedPlan out{plan, {}};
  auto& items = out.plan.operators[last].get<op::Project>()->projection.items;
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string column = items[i].column_name();
    items[i] = entity_item(std::move(renders[i].variable), column);
    out.outputs.push_back({std::move(column), renders[i].projection, std::move(renders[i].key), i});
  }
  return out;
}

ColumnType rendered_type(Projection p) {
  switch (p) {
    case Projection::Labels:
    case Projection::NullableLabels: return ColumnType::List;
    case Projection::KeysMembership: return ColumnType::Boolean;
    default: return ColumnType::Map;
  }
}

bool nullable(Projection p) {
  return p == Projection::NullableLabels || p == Projection::NullableNodeProperties ||
         p == Projection::NullableRelationshipProperties;
}

types::Result<void> render_schema(execution::Schema& schema, const CompiledResidentRenderedOutput& output) {
  if (output.column >= schema.size()) {
    return std::unexpected(render_error("validated resident rendered projection omitted its output schema"));
  }
  auto& entry = schema[output.column];
  if (entry.first != output.output_name) {
    return std::unexpected(render_error("validated resident rendered projection changed its output name"));
  }
  if (entry.second != ColumnType::Null) entry.second = rendered_type(output.projection);
  return {};
}

types::Result<ResultValue> render_value(ResultValue value, const CompiledResidentRenderedOutput& output) {
  const Projection p = output.projection;
  if (p == Projection::Labels || p == Projection::NullableLabels) {
    return render_resident_node_labels(std::move(value), nullable(p));
  }
  if (nullable(p) && value.is_null()) return value;
  switch (p) {
    case Projection::KeysMembership:
      if (const auto* n = value.as_node()) {
        return ResultValue(types::ScalarValue::boolean(n->properties.find(output.key) != nullptr));
      }
      return std::unexpected(
          render_error("validated resident keys membership projection did not publish its proven node shape"));
    case Projection::NodeProperties:
    case Projection::NullableNodeProperties:
      if (const auto* n = value.as_node()) return ResultValue(QV_TRY(execution::property_map(n->properties)));
      break;
    default:
      if (const auto* r = value.as_relationship()) return ResultValue(QV_TRY(execution::property_map(r->properties)));
      break;
  }
  return std::unexpected(
      render_error("validated resident properties projection did not publish its proven entity shape"));
}

}  // namespace

std::optional<CompiledResidentRenderedPlan> compile_rendered_plan(const PhysicalPlan& plan,
                                                                  const graph::NameCatalog& catalog) {
  if (plan.at_time || !plan.union_branches.empty()) return std::nullopt;
  std::vector<std::size_t> significant;
  for (std::size_t i = 0; i < plan.operators.size(); ++i) {
    if (!plan.operators[i].get<op::CardinalityCheckpoint>()) significant.push_back(i);
  }
  if (auto shape = known_null_mutation(plan, significant, catalog)) return shape;
  if (auto shape = empty_map_merge(plan, significant, catalog)) return shape;
  if (auto shape = list_index_labels(plan, significant, catalog)) return shape;
  return terminal_metadata(plan, significant, catalog);
}

types::Result<ResultValue> render_resident_node_labels(ResultValue value, bool allow_null) {
  if (const auto* n = value.as_node()) {
    ResultValue::List labels;
    labels.reserve(n->labels.size());
    for (const auto& label : n->labels) labels.emplace_back(types::ScalarValue::string(label));
    return ResultValue(std::move(labels));
  }
  if (allow_null && value.is_null() && value.as_scalar()) return value;
  return std::unexpected(render_error("validated resident labels projection did not publish its proven node shape"));
}

types::Result<void> render_resident_output_batch(execution::ResultBatch& batch,
                                                 const CompiledResidentRenderedOutput& output) {
  for (const auto& column : batch.columns) {
    if (column.values.size() != batch.row_count) {
      return std::unexpected(render_error("validated resident rendered projection received a malformed result batch"));
    }
  }
  if (output.column >= batch.columns.size()) {
    return std::unexpected(render_error("validated resident rendered projection omitted its output column"));
  }
  auto& column = batch.columns[output.column];
  if (column.name != output.output_name) {
    return std::unexpected(render_error("validated resident rendered projection changed its output column name"));
  }
  std::vector<ResultValue> values = std::move(column.values);
  column.values.clear();
  std::vector<ResultValue> rendered;
  rendered.reserve(values.size());
  for (auto& v : values) {
    auto r = render_value(std::move(v), output);
    if (!r) return std::unexpected(std::move(r.error()));
    rendered.push_back(std::move(*r));
  }
  column.values = std::move(rendered);
  if (column.column_type != ColumnType::Null) column.column_type = rendered_type(output.projection);
  return {};
}

types::Result<void> render_resident_execution_output(execution::QueryResult& result,
                                                     std::span<const CompiledResidentRenderedOutput> outputs) {
  for (const auto& output : outputs) {
    QV_CHECK(render_schema(result.schema, output));
    for (auto& batch : result.batches) QV_CHECK(render_resident_output_batch(batch, output));
  }
  return {};
}

execution::ResultSink rendering_sink(const execution::ResultSink& inner,
                                     std::span<const CompiledResidentRenderedOutput> outputs) {
  return [&inner, outputs](execution::ExecutionStreamItem item) -> types::Result<void> {
    if (auto* schema = std::get_if<execution::Schema>(&item)) {
      for (const auto& output : outputs) QV_CHECK(render_schema(*schema, output));
    } else {
      auto& batch = std::get<execution::ResultBatch>(item);
      for (const auto& output : outputs) QV_CHECK(render_resident_output_batch(batch, output));
    }
    return inner(std::move(item));
  };
}

}  // namespace qv::cypher::resident
