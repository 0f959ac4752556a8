#include "cypher/resident/row_create_compile.h"

#include <algorithm>
#include <string_view>

#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/pipeline_plan.h"
#include "execution/cpu/cpu_mutation.h"

namespace qv::cypher::resident {
namespace {

using execution::ResidentRowCreateNode;
using execution::ResidentRowCreateProgram;
using execution::ResidentRowCreateProperty;
using execution::ResidentRowCreateValueInput;
using execution::ResidentRowMutationInputs;
using Obligation = execution::ResidentExecutionObligation;
using Kind = execution::ResidentObligationKind;
using Scope = execution::ResidentObligationScope;

template <typename T>
std::optional<T> none() {
  return std::nullopt;
}

bool plain(const types::ScalarValue& v) {
  return static_cast<std::uint8_t>(v.kind()) <= static_cast<std::uint8_t>(types::ValueKind::String);
}

// The program of one created node whose properties are literals or keys of
// the unwound row; none for anything else.
std::optional<ResidentRowCreateProgram> node_program(const NodePattern& node, const std::string& row_variable,
                                                     const graph::NameCatalog& names) {
  // The unwound row's variable would make the CREATE reuse a value, which
  // the host refuses; labels or keys written twice keep the host's own
  // handling.
  if (node.variable && *node.variable == row_variable) return none<ResidentRowCreateProgram>();
  ResidentRowCreateProgram p;
  ResidentRowCreateNode command;
  for (const auto& label : node.labels) {
    if (std::find(p.label_names.begin(), p.label_names.end(), label) != p.label_names.end())
      return none<ResidentRowCreateProgram>();
    command.labels.push_back(static_cast<std::uint16_t>(p.label_names.size()));
    p.label_names.push_back(label);
    p.label_ids.push_back(names.label_id(label));
  }
  for (const auto& entry : node.properties) {
    if (std::find(p.property_names.begin(), p.property_names.end(), entry.key) != p.property_names.end())
      return none<ResidentRowCreateProgram>();
    const auto slot = static_cast<std::uint16_t>(p.property_names.size());
    if (const auto* literal = std::get_if<expr::Literal>(&entry.value.node)) {
      auto v = plain_literal_scalar(literal->value);
      if (!v) return none<ResidentRowCreateProgram>();
      command.properties.push_back({ResidentRowCreateValueInput::of_literal(std::move(*v)), slot});
    } else if (const auto* property = std::get_if<expr::Property>(&entry.value.node)) {
      const auto* base = property->base ? std::get_if<expr::Variable>(&property->base->node) : nullptr;
      if (!base || base->name != row_variable) return none<ResidentRowCreateProgram>();
      auto it = std::find(p.input_keys.begin(), p.input_keys.end(), property->key);
      const auto input = static_cast<std::uint16_t>(it - p.input_keys.begin());
      if (it == p.input_keys.end()) p.input_keys.push_back(property->key);
      command.properties.push_back({ResidentRowCreateValueInput::of_input(input), slot});
    } else {
      return none<ResidentRowCreateProgram>();
    }
    p.property_names.push_back(entry.key);
    p.property_ids.push_back(names.property_id(entry.key));
  }
  if (p.label_names.size() > 65535 || p.property_names.size() > 65535) return none<ResidentRowCreateProgram>();
  // The input keys numbered in byte order, as every input row holds them, so
  // that a row's value of a key is found at the key's own place.
  {
    std::vector<std::uint16_t> order(p.input_keys.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint16_t>(i);
    std::sort(order.begin(), order.end(), [&](std::uint16_t a, std::uint16_t b) {
      return std::string_view(p.input_keys[a]) < std::string_view(p.input_keys[b]);
    });
    std::vector<std::uint16_t> renumbered(order.size());
    std::vector<std::string> sorted;
    sorted.reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      renumbered[order[i]] = static_cast<std::uint16_t>(i);
      sorted.push_back(std::move(p.input_keys[order[i]]));
    }
    p.input_keys = std::move(sorted);
    for (auto& property : command.properties)
      if (property.value.kind == ResidentRowCreateValueInput::Kind::Input)
        property.value.input = renumbered[property.value.input];
  }
  std::uint64_t id = 1;
  const auto obligation = [&](Kind kind, Scope::Kind scope, std::uint16_t index = 0) {
    return Obligation{id++, kind, Scope::of(scope, index)};
  };
  p.selection_obligation = obligation(Kind::MutationSelect, Scope::Kind::Selection);
  command.rhs_obligation = obligation(Kind::Expression, Scope::Kind::MutationCommand);
  command.effect_obligation = obligation(Kind::MutationEffect, Scope::Kind::MutationCommand);
  command.slot = 0;
  p.commands.push_back(std::move(command));
  p.read_set_obligation = obligation(Kind::MutationReadSet, Scope::Kind::Selection);
  p.output_obligation = obligation(Kind::Expression, Scope::Kind::PatternFinal);
  p.entity_slots = 1;
  return p;
}

// The created node `n` itself as a RETURN item.
bool is_node_item(const ProjectionItem& item, const NodePattern& node) {
  const auto* v = std::get_if<expr::Variable>(&item.expression.node);
  return v && node.variable && v->name == *node.variable;
}

// The continuation `RETURN n.k [AS c], n, ...` as the program's outputs:
// each item a property the CREATE gave the created node `n`, or `n` itself
// (read from the final work rows, no output of its own). False for anything
// else (another expression, a key the pattern does not write, DISTINCT):
// what the host would read there the program does not hold.
bool add_outputs(ResidentRowCreateProgram& p, const op::Project& project, const NodePattern& node) {
  if (project.extends_scope || project.projection.distinct || !node.variable || project.projection.items.empty())
    return false;
  for (const auto& item : project.projection.items) {
    if (is_node_item(item, node)) continue;
    const auto* property = std::get_if<expr::Property>(&item.expression.node);
    const auto* base = property && property->base ? std::get_if<expr::Variable>(&property->base->node) : nullptr;
    if (!base || base->name != *node.variable) return false;
    auto it = std::find(p.property_names.begin(), p.property_names.end(), property->key);
    if (it == p.property_names.end()) return false;
    p.outputs.push_back({item.column_name(), 0, static_cast<std::uint16_t>(it - p.property_names.begin())});
  }
  return p.outputs.size() <= 65535;
}

// The plan's UNWIND, CREATE and optional RETURN, as the family takes them.
struct CreatePlan {
  const op::Unwind* unwind = nullptr;
  const op::Create* create = nullptr;
  const op::Project* continuation = nullptr;
};

std::optional<CreatePlan> create_plan(const PhysicalPlan& plan) {
  const auto& ops = plan.operators;
  if (!plan.union_branches.empty() || plan.at_time || ops.size() < 2 || ops.size() > 4) return std::nullopt;
  CreatePlan out{ops[0].get<op::Unwind>(), ops[1].get<op::Create>(), nullptr};
  if (!out.unwind || !out.create) return std::nullopt;
  // Then at most a RETURN of the created node and its properties, and the
  // end.
  std::size_t next = 2;
  out.continuation = next < ops.size() ? ops[next].get<op::Project>() : nullptr;
  if (out.continuation) ++next;
  if (next < ops.size() && ops[next].get<op::Finish>()) ++next;
  if (next != ops.size()) return std::nullopt;
  return out;
}

}  // namespace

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

types::Result<std::optional<ResidentWriteOutput>> run_row_create_plan(const PhysicalPlan& plan,
                                                                      const ResidentInputs& in) {
  const auto shape = create_plan(plan);
  if (!shape) return std::nullopt;
  const auto* unwind = shape->unwind;
  const auto* create = shape->create;
  const op::Project* continuation = shape->continuation;
  const auto* parameter = std::get_if<expr::Parameter>(&unwind->expression.node);
  if (!parameter || !create->pattern.steps.empty() || create->pattern.variable) return std::nullopt;
  auto bound = in.parameters->find(parameter->name);
  if (bound == in.parameters->end()) return std::nullopt;
  auto program = node_program(create->pattern.start, unwind->variable, *in.names);
  if (!program) return std::nullopt;
  if (continuation) {
    if (!add_outputs(*program, *continuation, create->pattern.start)) return std::nullopt;
  }
  const auto* list = bound->second.as_list();
  if (!list || list->empty()) return std::nullopt;

  // Asked once the shape is this family's (pinning settles the image's held
  // changes) and before the rows are converted, so that a statement whose
  // image is not there costs the host nothing more.
  execution::ExecutionBackend* backend = in.write_backend ? in.write_backend() : nullptr;
  const auto* cpu = dynamic_cast<const execution::CpuBackend*>(backend);
  if (!cpu || !owns_snapshot(*cpu, in)) return std::nullopt;
  const auto resident = cpu->resident(in.project);
  if (!resident || in.next_node_id == 0 || in.next_edge_id == 0) return std::nullopt;
  auto inputs = unwound_input_rows(bound->second, program->input_keys);
  if (!inputs || inputs->empty()) return std::nullopt;

  execution::ResidentRowMutationTarget target;
  target.project = in.project;
  target.expected_bookmark = in.expected_bookmark;
  target.expected_graph_revision = resident->graph_revision;
  target.expected_layout_version = resident->layout_version;
  target.catalog_generation = in.names->optimizer_generation();
  auto request = execution::CheckedRowMutationRequest::build_create(
      target, fresh_execution_id(), std::move(*inputs), std::move(*program), in.next_node_id, in.next_edge_id,
      plan.visible_layers.bits, plan.write_layer, resident->node_count);
  if (!request) {
    if (leaves_to_host(request.error())) return std::nullopt;
    return types::fail(std::move(request.error()));
  }
  QV_CHECK(types::check_execution(*in.execution));
  auto raw = execution::execute_cpu_row_mutation(*cpu, *request, in.execution->cancellation);
  if (!raw) {
    // A taken identity means the image moved under the statement: the host
    // picks free identities of its own.
    if (leaves_to_host(raw.error()) || raw.error().code() == types::ErrorCode::TransactionConflict) return std::nullopt;
    return types::fail(std::move(raw.error()));
  }
  ResidentWriteOutput out;
  out.create = QV_TRY(execution::ResidentRowMutationResult::validate_for_publication(
      std::move(*raw), *request, execution::ResidentMutationBackend::Cpu));
  out.request = request->shared();
  return out;
}

std::vector<std::optional<std::string>> row_create_columns(const PhysicalPlan& plan) {
  std::vector<std::optional<std::string>> out;
  const auto shape = create_plan(plan);
  if (!shape || !shape->continuation) return out;
  for (const auto& item : shape->continuation->projection.items)
    out.push_back(is_node_item(item, shape->create->pattern.start) ? std::optional<std::string>(item.column_name())
                                                                   : std::nullopt);
  return out;
}

}  // namespace qv::cypher::resident
