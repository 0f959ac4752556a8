#include "cypher/resident/pipeline_plan.h"

#include <algorithm>
#include <utility>

#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/decline.h"
#include "cypher/resident/temporal_plan.h"
#include "cypher/view/graph_read_view.h"
#include "cypher/view/render_view.h"
#include "execution/backend/backend_road.h"
#include "execution/row/binding.h"
#include "execution/row/render.h"
#include "execution/row/row.h"
#include "graph/adjacency/adjacency.h"
#include "graph/columns/typed_column.h"
#include "graph/store/graph_store.h"
#include "types/parallel.h"
#include "types/parallel_first_fault.h"
#include "types/saturating.h"

namespace qv::cypher::resident {
namespace {

using execution::BindingValue;
using execution::ResidentNodeBinding;
using execution::ResultValue;
using types::ErrorCode;
using Kind = ResidentOutput::Kind;
using Attempt = types::Result<std::optional<ResidentReadOutput>>;

bool kind_is(const graph::GraphStore& graph, types::PropertyId p, graph::ColumnKind kind) {
  return graph.node_property_kind(p) == kind;
}

}  // namespace

// Whether the store lets the pipeline give the host's answer: integer tests
// only over integer columns, orders over integer, float, string, Boolean or
// list columns (floats order NaN last and -0.0 with 0.0 on both routes,
// lists element by element in the host's total order) and over
// mixed columns or ones no node holds (the host's total order), group keys
// over integer or string columns, aggregated values over integer or float
// columns.
// Every aggregate folds in the host's own arithmetic; the float ones only
// where the pipeline's rows come in the host's order.
bool store_serves(const CompiledResidentPlan& plan, const graph::GraphStore& graph) {
  const auto& r = plan.pipeline;
  auto integer = [&](types::PropertyId p) { return kind_is(graph, p, graph::ColumnKind::Integer); };
  for (const auto& p : r.predicates) {
    if (!integer(p.property)) return false;
  }
  for (const auto* hop : r.hops()) {
    for (const auto& p : hop->end_predicates) {
      if (!integer(p.property)) return false;
    }
  }
  if (r.correlated_optional) {
    for (const auto& p : r.correlated_optional->expansion.end_predicates) {
      if (!integer(p.property)) return false;
    }
  }
  for (const auto& o : r.orders) {
    const auto kind = graph.node_property_kind(o.property);
    if (kind && kind != graph::ColumnKind::Integer && kind != graph::ColumnKind::String &&
        kind != graph::ColumnKind::Boolean && kind != graph::ColumnKind::Float && kind != graph::ColumnKind::List) {
      return false;
    }
  }
  auto group_serves = [&](const execution::ResidentNodeGroupPipelineRequest& g) {
    const auto key_serves = [&](const execution::ResidentI64Projection& k) {
      return integer(k.property) || kind_is(graph, k.property, graph::ColumnKind::String);
    };
    if (g.key && !key_serves(*g.key)) return false;
    for (const auto& k : g.further_keys)
      if (!key_serves(k.key)) return false;
    // A distinct count compares values, whatever order the rows come in;
    // a column of several kinds (1 and 1.0 in one) is the host's.
    if (g.distinct_values) {
      return g.value && !graph.nodes().properties.is_mixed(g.value->property) &&
             (integer(g.value->property) || kind_is(graph, g.value->property, graph::ColumnKind::String) ||
              kind_is(graph, g.value->property, graph::ColumnKind::Float));
    }
    // Float values fold in row order, which is the host's (a tie of -0.0
    // and 0.0 keeps the first).
    return !g.value || integer(g.value->property) || kind_is(graph, g.value->property, graph::ColumnKind::Float);
  };
  if (plan.group && !group_serves(*plan.group)) return false;
  for (const auto& g : plan.additional_groups) {
    if (!group_serves(g)) return false;
  }
  return true;
}

namespace {

// Columns the store does not keep as integers are read through the
// statement's view instead of from the pipeline.
void adjust_to_store(CompiledResidentPlan& plan, const graph::GraphStore& graph) {
  auto integer = [&](types::PropertyId p) { return kind_is(graph, p, graph::ColumnKind::Integer); };
  for (auto& o : plan.outputs) {
    if (o.kind == Kind::IntegerProperty && !integer(*o.property)) o.kind = Kind::NodeProperty;
  }
  auto string_key = [&](execution::ResidentNodeGroupPipelineRequest& g) {
    g.string_key = g.key && kind_is(graph, g.key->property, graph::ColumnKind::String);
    for (auto& k : g.further_keys) k.string_key = kind_is(graph, k.key.property, graph::ColumnKind::String);
    g.float_value = g.value && kind_is(graph, g.value->property, graph::ColumnKind::Float);
    g.string_value = g.distinct_values && g.value && kind_is(graph, g.value->property, graph::ColumnKind::String);
  };
  if (plan.group) string_key(*plan.group);
  for (auto& g : plan.additional_groups) string_key(g);
  auto& r = plan.pipeline;
  std::erase_if(r.integer_projections, [&](const auto& p) { return !integer(p.property); });
  std::erase_if(r.property_null_projections, [&](const auto& p) { return p.property && !integer(*p.property); });
}

}  // namespace

TransactionDependencies stamp_dependencies(const PhysicalPlan& plan, const ResidentInputs& in) {
  TransactionDependencies d;
  for (const auto& stamp : plan.dependencies) {
    auto it = in.dependency_versions ? in.dependency_versions->find(stamp) : StampVersions::const_iterator();
    d.predicates[stamp] =
        in.dependency_versions && it != in.dependency_versions->end() ? it->second : in.expected_bookmark.index;
  }
  return d;
}

static std::vector<std::string> output_names(const CompiledResidentPlan& plan) {
  std::vector<std::string> names;
  names.reserve(plan.outputs.size());
  for (const auto& o : plan.outputs) names.push_back(o.name);
  return names;
}

types::Result<execution::QueryResult> render(std::span<const execution::Row> rows, const CompiledResidentPlan& plan,
                                             const GraphReadView& view, const ResidentInputs& in,
                                             const execution::ResultSink* sink) {
  RenderView render_view(view);
  const std::vector<std::string> names = output_names(plan);
  return execution::rows_to_result(rows, names, render_view, in.expected_bookmark, execution::WriteStatistics{},
                                   in.batch_rows, sink ? *sink : execution::ResultSink{});
}

namespace {

// A device refuses a shape it does not carry, or scratch it cannot hold.
DeclineReason refusal_reason(const types::Error& e) {
  return execution::is_node_pipeline_shape_refusal(e) ? DeclineReason::NotThisShape : DeclineReason::Budget;
}

types::Result<std::optional<ResidentReadOutput>> run_groups(const PhysicalPlan& plan,
                                                            const CompiledResidentPlan& compiled,
                                                            const execution::ExecutionBackend& backend,
                                                            const ResidentInputs& in,
                                                            const execution::ResultSink* sink) {
  if (!compiled.group) return types::fail(ErrorCode::Internal, "resident grouping request is absent");
  auto ran = backend.execute_node_group_pipelines(
      *compiled.group, std::span<const execution::ResidentNodeGroupPipelineRequest>(compiled.additional_groups),
      in.execution->cancellation);
  if (!ran && ran.error().code() == ErrorCode::GpuAdmissionFailure) return decline(refusal_reason(ran.error()));
  auto answers = QV_TRY(std::move(ran));
  if (answers.size() != compiled.additional_groups.size() + 1) {
    return types::fail(ErrorCode::CorruptStorage, "resident backend omitted an aligned grouping reduction");
  }
  QV_CHECK(execution::validate_group_pipeline_result(*compiled.group, answers[0]));
  for (std::size_t i = 1; i < answers.size(); ++i) {
    QV_CHECK(execution::validate_group_pipeline_result(compiled.additional_groups[i - 1], answers[i]));
    if (answers[i].size() != answers[0].size()) {
      return types::fail(ErrorCode::CorruptStorage, "aligned resident reductions returned different grouping rows");
    }
    for (std::size_t g = 0; g < answers[0].size(); ++g) {
      if (answers[i][g].key != answers[0][g].key || answers[i][g].text != answers[0][g].text ||
          answers[i][g].further_keys != answers[0][g].further_keys || answers[i][g].rows != answers[0][g].rows) {
        return types::fail(ErrorCode::CorruptStorage, "aligned resident reductions returned different grouping rows");
      }
    }
  }
  const std::size_t groups = answers[0].size();
  if (groups > in.row_budget) {
    return types::fail(ErrorCode::ResultBudgetExceeded, "resident grouping exceeded the query row budget");
  }
  QV_CHECK(types::check_execution(*in.execution));
  // The result is built as columns straight from the groups: no row per
  // group. A name given twice answers with its last output, as a row would.
  const std::vector<std::string> names = output_names(compiled);
  std::vector<std::size_t> source(names.size());
  for (std::size_t c = 0; c < names.size(); ++c) {
    source[c] = c;
    for (std::size_t o = c + 1; o < names.size(); ++o) {
      if (names[o] == names[c]) source[c] = o;
    }
  }
  // Column types from every group before any value is built.
  std::vector<execution::ColumnType> column_types(compiled.outputs.size(), execution::ColumnType::Null);
  const auto merge = [](execution::ColumnType& column, execution::ColumnType kind) {
    if (column == execution::ColumnType::Null) {
      column = kind;
    } else if (column != kind) {
      column = execution::ColumnType::Any;
    }
  };
  for (std::size_t g = 0; g < groups; ++g) {
    for (std::size_t i = 0; i < compiled.outputs.size(); ++i) {
      const auto& o = compiled.outputs[i];
      if (o.kind == Kind::GroupKey) {
        const execution::ResidentGroup& group = answers[0][g];
        if (o.index > group.further_keys.size())
          return types::fail(ErrorCode::CorruptStorage, "resident grouping omitted a compiled key");
        const bool text = o.index == 0 ? group.text.has_value() : group.further_keys[o.index - 1].text.has_value();
        const bool key = o.index == 0 ? group.key.has_value() : group.further_keys[o.index - 1].key.has_value();
        if (text) {
          merge(column_types[i], execution::ColumnType::String);
        } else if (key) {
          merge(column_types[i], execution::ColumnType::Integer);
        }
      } else if (o.kind == Kind::Aggregate) {
        if (o.index >= answers.size()) {
          return types::fail(ErrorCode::CorruptStorage, "resident grouping omitted a compiled reduction");
        }
        const auto& value = answers[o.index][g].value;
        if (value) {
          const ResultValue v(*value);
          if (!v.is_null()) merge(column_types[i], v.column_type());
        }
      } else {
        return types::fail(ErrorCode::Internal, "row output reached the resident grouping pipeline");
      }
    }
  }
  execution::Schema schema;
  schema.reserve(names.size());
  for (std::size_t c = 0; c < names.size(); ++c) schema.emplace_back(names[c], column_types[source[c]]);
  const auto run = [&](std::size_t c, std::size_t begin, std::size_t end,
                       std::vector<ResultValue>& column) -> types::Result<void> {
    const auto& o = compiled.outputs[source[c]];
    for (std::size_t g = begin; g < end; ++g) {
      if (o.kind == Kind::GroupKey) {
        const execution::ResidentGroup& group = answers[0][g];
        const std::optional<std::int64_t>& key = o.index == 0 ? group.key : group.further_keys[o.index - 1].key;
        const std::optional<std::string>& text = o.index == 0 ? group.text : group.further_keys[o.index - 1].text;
        if (text) {
          column.emplace_back(types::ScalarValue::string(*text));
        } else if (key) {
          column.emplace_back(types::ScalarValue::integer(*key));
        } else {
          column.emplace_back();
        }
      } else {
        const auto& value = answers[o.index][g].value;
        if (value) {
          column.emplace_back(*value);
        } else {
          column.emplace_back();
        }
      }
    }
    return {};
  };
  ResidentReadOutput out;
  out.result = QV_TRY(execution::column_runs_to_result(std::move(schema), groups, run, in.expected_bookmark,
                                                       execution::WriteStatistics{}, in.batch_rows,
                                                       sink ? *sink : execution::ResultSink{}));
  out.dependencies = stamp_dependencies(plan, in);
  out.family = ResidentFamily::Grouping;
  return std::optional<ResidentReadOutput>(std::move(out));
}

const std::vector<std::uint32_t>* node_column(const execution::ResidentNodePipelineResult& r, ResidentNodeBinding b) {
  switch (b.kind) {
    case ResidentNodeBinding::Kind::Start: return &r.start_rows;
    case ResidentNodeBinding::Kind::End: return &r.end_rows;
    case ResidentNodeBinding::Kind::Intermediate:
      return b.index < r.intermediate_rows.size() ? &r.intermediate_rows[b.index] : nullptr;
  }
  return nullptr;
}

// A column of many rows is checked in blocks side by side (nodes through
// the store's page tables, gathered only for such a column); the fault
// reported is the first in row order. A row equal to the one before it has
// its verdict already: a start or an early hop's node or relationship
// repeats on every row its walks share.
constexpr std::size_t kCheckedOnPoolFrom = std::size_t{1} << 14;
constexpr std::uint64_t kCheckGrain = std::uint64_t{1} << 13;

template <typename Check>
const char* first_selection_fault(const std::vector<std::uint32_t>& column, const Check& check) {
  const auto at = [&](std::uint64_t i) -> const char* {
    const std::uint32_t row = column[i];
    if (row == execution::kResidentNullRow || (i > 0 && row == column[i - 1])) return nullptr;
    return check(row);
  };
  if (column.size() >= kCheckedOnPoolFrom) return types::first_fault_of(column.size(), kCheckGrain, at);
  for (std::size_t i = 0; i < column.size(); ++i)
    if (const char* fault = at(i)) return fault;
  return nullptr;
}

types::Result<void> check_selected_nodes(const PhysicalPlan& plan, const GraphReadView& view,
                                         const std::vector<std::uint32_t>& column) {
  static constexpr const char* kDeleted = "resident node pipeline selected a deleted node";
  static constexpr const char* kHidden = "resident node pipeline selected a node outside the query's visible layers";
  const char* fault = nullptr;
  if (column.size() >= kCheckedOnPoolFrom) {
    const GraphReadView::NodeStamps stamps(view);
    fault = first_selection_fault(column, [&](std::uint32_t row) -> const char* {
      types::Layer layer{};
      if (!stamps.layer_at(row, layer)) return kDeleted;
      return plan.visible_layers.contains(layer) ? nullptr : kHidden;
    });
  } else {
    fault = first_selection_fault(column, [&](std::uint32_t row) -> const char* {
      const auto node = view.node_dense(row);
      if (!node) return kDeleted;
      return plan.visible_layers.contains(node->layer()) ? nullptr : kHidden;
    });
  }
  if (fault != nullptr) return types::fail(ErrorCode::CorruptStorage, "{}", fault);
  return {};
}

types::Result<void> check_selected_edges(const GraphReadView& view, const std::vector<std::uint32_t>& column) {
  static constexpr const char* kDeleted = "resident node pipeline selected a deleted relationship";
  const char* fault = nullptr;
  if (column.size() >= kCheckedOnPoolFrom) {
    const GraphReadView::LiveEdges live(view);
    fault = first_selection_fault(
        column, [&](std::uint32_t row) -> const char* { return live.contains(row) ? nullptr : kDeleted; });
  } else {
    fault = first_selection_fault(
        column, [&](std::uint32_t row) -> const char* { return view.edge_dense(row) ? nullptr : kDeleted; });
  }
  if (fault != nullptr) return types::fail(ErrorCode::CorruptStorage, "{}", fault);
  return {};
}

// Copies a paged column's values at `rows` (at the positions `keep` names,
// or every position) into `values` and `valid`, which are zero elsewhere.
// Blocks of positions run over the pool, each writing only its own; a block
// looks up a store page and a validity word once for the run of rows that
// fall in it.
template <typename T, typename Column>
void gather_paged(const Column& typed, const std::vector<std::uint32_t>& rows, const std::vector<std::uint32_t>* keep,
                  T* values, std::uint8_t* valid) {
  constexpr std::uint64_t cap = graph::PagedVec<T>::kPageCapacity;
  const std::uint64_t values_len = typed.values.len();
  const std::uint64_t valid_len = typed.validity.len();
  const std::size_t positions = keep ? keep->size() : rows.size();
  types::parallel_for(tbb::blocked_range<std::size_t>(0, positions, 16384),
                      [&](const tbb::blocked_range<std::size_t>& block) {
                        std::uint64_t page = ~std::uint64_t{0};
                        const T* first = nullptr;  // the page's first element, or its fill
                        std::uint64_t stride = 0;  // 1 on a stored page, 0 on a fill
                        std::uint64_t word_at = ~std::uint64_t{0};
                        std::uint64_t word = 0;
                        for (std::size_t k = block.begin(); k < block.end(); ++k) {
                          const std::uint32_t p = keep ? (*keep)[k] : static_cast<std::uint32_t>(k);
                          const std::uint64_t row = rows[p];
                          if (row == execution::kResidentNullRow || row >= valid_len || row >= values_len) continue;
                          if (row / 64 != word_at) {
                            word_at = row / 64;
                            const std::uint64_t* w = typed.validity.word(word_at);
                            word = w ? *w : 0;
                          }
                          if (((word >> (row % 64)) & 1) == 0) continue;
                          if (row / cap != page) {
                            page = row / cap;
                            const std::uint64_t start = page * cap;
                            first = typed.values.get(start);
                            const T* second = start + 1 < values_len ? typed.values.get(start + 1) : nullptr;
                            stride = first && second == first + 1 ? 1 : 0;
                          }
                          if (!first) continue;
                          values[p] = first[stride * (row - page * cap)];
                          valid[p] = 1;
                        }
                      });
}

// A store row's properties, read as a view of it without changes reads them.
struct StoreRow {
  const graph::PropertyColumns* columns;
  std::uint32_t row;
  std::optional<types::ScalarValue> property(types::PropertyId property) const { return columns->get(row, property); }
};

template <typename Column>
const Column* typed_column(const graph::PropertyColumns& properties, types::PropertyId property,
                           graph::ColumnKind kind) {
  const graph::TypedColumn* column = properties.column(property);  // none for a mixed one
  return column && column->kind() == kind ? std::get_if<Column>(&column->storage()) : nullptr;
}

// A relationship's float property, as gather_integer_property copies
// integers; none where the store does not keep the column as floats.
std::optional<PipelineFloats> gather_float_property(const graph::PropertyColumns& properties,
                                                    types::PropertyId property,
                                                    const std::vector<std::uint32_t>& rows) {
  const auto* typed = typed_column<graph::FloatColumn>(properties, property, graph::ColumnKind::Float);
  if (!typed) return std::nullopt;
  PipelineFloats out;
  out.values.assign(rows.size(), 0.0);
  out.valid.assign(rows.size(), 0);
  gather_paged(*typed, rows, nullptr, out.values.data(), out.valid.data());
  return out;
}

// Where each output's values come from in a checked answer.
types::Result<std::vector<PipelineSource>> pipeline_sources(const CompiledResidentPlan& compiled,
                                                            const execution::ResidentNodePipelineResult& result) {
  const std::size_t n = result.start_rows.size();
  std::vector<PipelineSource> sources(compiled.outputs.size());
  for (std::size_t i = 0; i < compiled.outputs.size(); ++i) {
    const ResidentOutput& o = compiled.outputs[i];
    PipelineSource& s = sources[i];
    switch (o.kind) {
      case Kind::Node:
      case Kind::NodeProperty:
        s.rows = node_column(result, o.binding);
        if (!s.rows) {
          return types::fail(ErrorCode::CorruptStorage, "resident node pipeline omitted an intermediate node binding");
        }
        break;
      case Kind::Relationship:
      case Kind::RelationshipId:
      case Kind::RelationshipProperty:
        s.rows = o.index < result.relationship_rows.size()    ? &result.relationship_rows[o.index]
                 : o.index == result.relationship_rows.size() ? &result.final_relationship_rows
                                                              : nullptr;
        if (!s.rows) {
          return types::fail(ErrorCode::CorruptStorage, "resident node pipeline omitted a relationship binding");
        }
        break;
      case Kind::NodeId:
        s.rows = node_column(result, o.binding);
        if (!s.rows) {
          return types::fail(ErrorCode::CorruptStorage, "resident node pipeline omitted an intermediate node binding");
        }
        break;
      case Kind::IntegerProperty:
        for (const auto& c : result.integer_projections) {
          if (c.binding == o.binding && c.property == *o.property) s.integers = &c;
        }
        if (!s.integers)
          return types::fail(ErrorCode::CorruptStorage, "resident node pipeline omitted a projected column");
        break;
      case Kind::NullTest:
        for (const auto& c : result.property_null_projections) {
          if (c.binding == o.binding && c.property == o.property && c.negated == o.negated) s.booleans = &c;
        }
        if (!s.booleans) {
          // Not an integer column: the pipeline does not test it, the view does.
          s.rows = node_column(result, o.binding);
          if (!s.rows) {
            return types::fail(ErrorCode::CorruptStorage,
                               "resident node pipeline omitted a Boolean property-null projection");
          }
        }
        break;
      case Kind::GroupKey:
      case Kind::Aggregate:
        return types::fail(ErrorCode::Internal, "resident grouping output reached the row pipeline");
      default: return types::fail(ErrorCode::Internal, "resident temporal output reached the row pipeline");
    }
    if (s.rows && s.rows->size() != n) {
      return types::fail(ErrorCode::CorruptStorage, "resident node pipeline returned columns with different lengths");
    }
  }
  return sources;
}

types::Result<std::optional<ResidentReadOutput>> run_pipeline(
    const PhysicalPlan& plan, const CompiledResidentPlan& compiled, const execution::ExecutionBackend& backend,
    const ResidentInputs& in, const execution::ResultSink* sink, const PipelineColumnsConsumer* consume) {
  const auto& request = compiled.pipeline;
  auto ran = backend.execute_node_pipeline(request, in.execution->cancellation);
  if (!ran && ran.error().code() == ErrorCode::GpuAdmissionFailure) return decline(refusal_reason(ran.error()));
  auto result = QV_TRY(std::move(ran));
  QV_CHECK(execution::validate_node_pipeline_result(request, result));
  const std::size_t n = result.start_rows.size();
  if (n > in.row_budget) return types::fail(ErrorCode::ResultBudgetExceeded, "query row budget exceeded");
  QV_CHECK(types::check_execution(*in.execution));

  // Every row the backend names must be a live entity of the statement's
  // graph in its layers; anything else is a backend fault.
  GraphReadView view(*in.graph);
  auto check_nodes = [&](const std::vector<std::uint32_t>& column) { return check_selected_nodes(plan, view, column); };
  auto check_edges = [&](const std::vector<std::uint32_t>& column) { return check_selected_edges(view, column); };
  QV_CHECK(check_nodes(result.start_rows));
  QV_CHECK(check_nodes(result.end_rows));
  for (const auto& c : result.intermediate_rows) QV_CHECK(check_nodes(c));
  QV_CHECK(check_edges(result.final_relationship_rows));
  for (const auto& c : result.relationship_rows) QV_CHECK(check_edges(c));

  std::vector<PipelineSource> sources = QV_TRY(pipeline_sources(compiled, result));
  // A relationship's property the store keeps as integers or floats is
  // copied from its column, which is what the view (holding no changes of
  // the statement's own) reads; any other is read through the view as it
  // is published.
  std::vector<execution::ResidentI64Column> integers;
  std::vector<PipelineFloats> floats;
  integers.reserve(compiled.outputs.size());  // the sources point into them
  floats.reserve(compiled.outputs.size());
  const graph::PropertyColumns& edge_properties = in.graph->edges().properties;
  for (std::size_t i = 0; i < compiled.outputs.size(); ++i) {
    const ResidentOutput& o = compiled.outputs[i];
    if (o.kind != Kind::RelationshipProperty || !o.property) continue;
    QV_CHECK(types::check_execution(*in.execution));
    if (keeps_integers(edge_properties, *o.property)) {
      execution::ResidentI64Column& c = integers.emplace_back();
      c.property = *o.property;
      gather_integer_property(edge_properties, *o.property, *sources[i].rows, nullptr, c);
      sources[i].integers = &c;
    } else if (auto copied = gather_float_property(edge_properties, *o.property, *sources[i].rows)) {
      sources[i].floats = &floats.emplace_back(std::move(*copied));
    }
  }
  // An identity beyond the integers is the host's error to report.
  for (std::size_t i = 0; i < compiled.outputs.size(); ++i) {
    const ResidentOutput& o = compiled.outputs[i];
    if (o.kind != Kind::NodeId && o.kind != Kind::RelationshipId) continue;
    for (std::uint32_t row : *sources[i].rows) {
      if (row != execution::kResidentNullRow && !entity_id(o, row, view)) return decline();
    }
  }
  const PipelineColumns columns{compiled, sources, n, view, backend, /*store_only=*/true};
  if (consume) return (*consume)(columns);
  return std::optional<ResidentReadOutput>(
      QV_TRY(publish_pipeline_columns(plan, columns, in, sink, ResidentFamily::NodePipeline)));
}

}  // namespace

bool keeps_integers(const graph::PropertyColumns& properties, types::PropertyId property) {
  return typed_column<graph::IntegerColumn>(properties, property, graph::ColumnKind::Integer) != nullptr;
}

void gather_integer_property(const graph::PropertyColumns& properties, types::PropertyId property,
                             const std::vector<std::uint32_t>& rows, const std::vector<std::uint32_t>* keep,
                             execution::ResidentI64Column& out) {
  out.values.assign(rows.size(), 0);
  out.valid.assign(rows.size(), 0);
  if (const auto* typed = typed_column<graph::IntegerColumn>(properties, property, graph::ColumnKind::Integer))
    gather_paged(*typed, rows, keep, out.values.data(), out.valid.data());
}

types::Result<ResidentReadOutput> publish_pipeline_columns(const PhysicalPlan& plan, const PipelineColumns& columns,
                                                           const ResidentInputs& in, const execution::ResultSink* sink,
                                                           ResidentFamily family,
                                                           const std::vector<std::uint32_t>* keep, std::size_t shown) {
  const CompiledResidentPlan& compiled = columns.compiled;
  const auto sources = columns.sources;
  const GraphReadView& view = columns.view;
  // Row r of the answer is the columns' row at(r): all of them, or the kept
  // positions in order.
  const std::size_t n = keep ? keep->size() : columns.rows;
  const auto at = [&](std::size_t r) -> std::size_t { return keep ? (*keep)[r] : r; };

  // Integer and null-test outputs are built straight into their batch
  // slots from the typed columns; other properties (a relationship's too)
  // are read once, row by row as the host reads them, for the schema's
  // types; nodes and relationships are materialised as the result is cut
  // into batches. No row of bindings is built.
  const std::size_t width = std::min(shown, compiled.outputs.size());
  std::vector<std::vector<ResultValue>> read(width);
  const auto read_column = [&](std::size_t i, const auto& entity) -> types::Result<void> {
    const types::PropertyId property = *compiled.outputs[i].property;
    read[i].resize(n);
    for (std::size_t r = 0; r < n; ++r) {
      if (r % 4096 == 0) QV_CHECK(types::check_execution(*in.execution));
      const std::uint32_t row = (*sources[i].rows)[at(r)];
      if (row == execution::kResidentNullRow) continue;
      auto v = entity(row);
      if (!v) continue;
      auto value = v->property(property);
      if (value) read[i][r] = QV_TRY(ResultValue::from_property(std::move(*value)));
    }
    return {};
  };
  for (std::size_t i = 0; i < width; ++i) {
    const ResidentOutput& o = compiled.outputs[i];
    if (o.kind == Kind::NodeProperty) {
      QV_CHECK(read_column(i, [&](std::uint32_t row) { return view.node_dense(row); }));
    } else if (o.kind == Kind::RelationshipProperty && !sources[i].integers && !sources[i].floats) {
      // A key the catalog does not know is on no relationship.
      if (o.property && columns.store_only) {
        // The row is checked live: its view would read this same column.
        const graph::PropertyColumns& store = view.graph().edges().properties;
        QV_CHECK(read_column(i, [&](std::uint32_t row) { return std::optional(StoreRow{&store, row}); }));
      } else if (o.property) {
        QV_CHECK(read_column(i, [&](std::uint32_t row) { return view.edge_dense(row); }));
      } else {
        read[i].resize(n);
      }
    }
  }
  execution::Schema schema;
  schema.reserve(width);
  for (std::size_t i = 0; i < width; ++i) {
    const ResidentOutput& o = compiled.outputs[i];
    const PipelineSource& s = sources[i];
    execution::ColumnType type = execution::ColumnType::Null;
    bool any = false;
    switch (o.kind) {
      case Kind::Node:
      case Kind::Relationship:
        for (std::size_t r = 0; r < n && !any; ++r) any = (*s.rows)[at(r)] != execution::kResidentNullRow;
        if (any) type = o.kind == Kind::Node ? execution::ColumnType::Node : execution::ColumnType::Relationship;
        break;
      case Kind::IntegerProperty:
        for (std::size_t r = 0; r < n && !any; ++r) any = s.integers->valid[at(r)] != 0;
        if (any) type = execution::ColumnType::Integer;
        break;
      case Kind::NullTest:
        if (n > 0) type = execution::ColumnType::Boolean;
        break;
      case Kind::NodeProperty:
      case Kind::RelationshipProperty:
        if (s.integers) {
          for (std::size_t r = 0; r < n && !any; ++r) any = s.integers->valid[at(r)] != 0;
          if (any) type = execution::ColumnType::Integer;
        } else if (s.floats) {
          for (std::size_t r = 0; r < n && !any; ++r) any = s.floats->valid[at(r)] != 0;
          if (any) type = execution::ColumnType::Float;
        } else {
          type = execution::result_values_type(read[i]);
        }
        break;
      case Kind::NodeId:
      case Kind::RelationshipId:
        for (std::size_t r = 0; r < n && !any; ++r) any = (*s.rows)[at(r)] != execution::kResidentNullRow;
        if (any) type = execution::ColumnType::Integer;
        break;
      default: break;
    }
    schema.emplace_back(o.name, type);
  }
  RenderView render_view(view);
  const auto run = [&](std::size_t c, std::size_t begin, std::size_t end,
                       std::vector<ResultValue>& values) -> types::Result<void> {
    QV_CHECK(types::check_execution(*in.execution));
    const ResidentOutput& o = compiled.outputs[c];
    const PipelineSource& s = sources[c];
    for (std::size_t r = begin; r < end; ++r) {
      const std::size_t p = at(r);
      switch (o.kind) {
        case Kind::IntegerProperty:
          if (s.integers->valid[p]) {
            values.emplace_back(types::ScalarValue::integer(s.integers->values[p]));
          } else {
            values.emplace_back();
          }
          break;
        case Kind::NullTest: values.emplace_back(types::ScalarValue::boolean(pipeline_null_test(o, s, p, view))); break;
        case Kind::NodeProperty:
        case Kind::RelationshipProperty:
          if (s.integers && s.integers->valid[p]) {
            values.emplace_back(types::ScalarValue::integer(s.integers->values[p]));
          } else if (s.floats && s.floats->valid[p]) {
            values.emplace_back(types::ScalarValue::float_(s.floats->values[p]));
          } else if (s.integers || s.floats) {
            values.emplace_back();
          } else {
            values.push_back(std::move(read[c][r]));
          }
          break;
        case Kind::NodeId:
        case Kind::RelationshipId: {
          const auto id = entity_id(o, (*s.rows)[p], view);
          if (id) {
            values.emplace_back(types::ScalarValue::integer(*id));
          } else {
            values.emplace_back();
          }
          break;
        }
        case Kind::Node:
        case Kind::Relationship: {
          const std::uint32_t row = (*s.rows)[p];
          if (row == execution::kResidentNullRow) {
            values.emplace_back();
          } else if (o.kind == Kind::Node) {
            values.emplace_back(QV_TRY(execution::materialize_node(render_view, row)));
          } else {
            values.emplace_back(QV_TRY(execution::materialize_edge(render_view, row)));
          }
          break;
        }
        default: values.emplace_back(); break;
      }
    }
    return {};
  };
  ResidentReadOutput out;
  out.result = QV_TRY(execution::column_runs_to_result(std::move(schema), n, run, in.expected_bookmark,
                                                       execution::WriteStatistics{}, in.batch_rows,
                                                       sink ? *sink : execution::ResultSink{}));
  out.dependencies = stamp_dependencies(plan, in);
  out.family = family;
  return out;
}

std::optional<std::int64_t> entity_id(const ResidentOutput& o, std::uint32_t row, const GraphReadView& view) {
  if (row == execution::kResidentNullRow) return std::nullopt;
  std::uint64_t id = 0;
  if (o.kind == Kind::NodeId) {
    auto node = view.node_dense(row);
    if (!node) return std::nullopt;
    id = node->id().value;
  } else {
    auto edge = view.edge_dense(row);
    if (!edge) return std::nullopt;
    id = edge->id().value;
  }
  if (id > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(id);
}

bool pipeline_null_test(const ResidentOutput& o, const PipelineSource& s, std::size_t r, const GraphReadView& view) {
  if (s.booleans) return s.booleans->values[r] != 0;
  const std::uint32_t node = (*s.rows)[r];
  bool absent = true;
  if (node != execution::kResidentNullRow && o.property) {
    auto v = view.node_dense(node);
    absent = !v || !v->property(*o.property);
  }
  return absent != o.negated;
}

namespace {

// Whether the host, checking `budget` after every operator, cannot exceed
// it on this chain of hops over the graph as it stands. The chain walks
// from the start rows, distinct nodes of one scan (a later MATCH walks on
// from those same rows, with nothing between to repeat one), so a directed
// first hop reaches each relationship at most once, from its one end on
// that side, and an undirected one at most twice. Each later hop branches
// by at most the largest degree along its direction (both directions for
// an undirected hop), and an OPTIONAL hop keeps the rows before it as
// well. The degrees are the adjacency's current entries, counted only for
// a chain; a read with pending writes never reaches here.
bool hops_fit_budget(const execution::ResidentNodePipelineRequest& q, const graph::GraphStore& graph,
                     std::uint64_t budget) {
  using execution::ResidentDirection;
  const std::vector<const execution::ResidentExpansion*> hops = q.hops();
  const graph::Adjacency::Degrees degrees =
      hops.size() > 1 ? graph.adjacency().largest_degrees(graph.node_rows()) : graph::Adjacency::Degrees{};
  const auto branching = [&](ResidentDirection d) {
    return d == ResidentDirection::Outgoing   ? degrees.outgoing
           : d == ResidentDirection::Incoming ? degrees.incoming
                                              : degrees.both;
  };
  std::uint64_t walks = 0, before = graph.node_rows();
  for (std::size_t j = 0; j < hops.size(); ++j) {
    const ResidentDirection d = hops[j]->direction;
    walks = j == 0 ? types::sat_mul(graph.edge_rows(), d == ResidentDirection::Undirected ? 2 : 1)
                   : types::sat_mul(walks, branching(d));
    const std::uint64_t rows = hops[j]->optional ? types::sat_add(walks, before) : walks;
    if (rows > budget) return false;
    before = rows;
  }
  return true;
}

}  // namespace

types::Result<std::optional<ResidentReadOutput>> run_basic_plan(const PhysicalPlan& plan,
                                                                const ResidentInputs& statement,
                                                                const execution::ResultSink* sink,
                                                                const PipelineColumnsConsumer* consume) {
  // A device admits the pipeline's scratch itself before it allocates (the
  // walks its start rows can take, the groups it may fold) and refuses what
  // it cannot hold, for the host; so the pipeline is sized and checked by
  // the statement's own budget, as on the CPU road, not by the rows the
  // device's free scratch would hold at a fixed price a row.
  ResidentInputs in = statement;
  if (statement.backend && execution::admits_program_scratch(*statement.backend))
    in.row_budget = statement.statement_row_budget;
  // The host checks the row budget within and after its operators, so a
  // small budget can fail there where the pipeline's filters or LIMIT keep
  // within it. The budget of a host or CPU read (4,294,967,295 rows, or
  // none) is out of reach of any operator's rows in memory.
  // A pipeline without hops holds no more rows than the graph has nodes at
  // any step, and its hops no more than `hops_fit_budget` counts, so a
  // budget those fit in cannot fail anywhere on the host either.
  const bool bounded = in.row_budget < kLargeRowBudget;
  if (bounded && in.graph->node_rows() > in.row_budget) return decline(DeclineReason::Budget);
  if (!in.backend->supports_native_node_pipeline()) return decline(DeclineReason::BackendLacksCapability);
  auto compiled = QV_TRY(compile(plan, compile_inputs(in)));
  if (!compiled) return decline();
  if (bounded) {
    const auto& q = compiled->pipeline;
    if ((q.hop_count() != 0 && !hops_fit_budget(q, *in.graph, in.row_budget)) || q.correlated_optional ||
        q.initial_optional || q.value_matrix)
      return decline(DeclineReason::Budget);
  }
  if (compiled->temporal && !in.backend->supports_native_temporal_pipeline())
    return decline(DeclineReason::BackendLacksCapability);
  if (compiled->group && !in.backend->supports_native_node_group_pipeline())
    return decline(DeclineReason::BackendLacksCapability);
  if (!store_serves(*compiled, *in.graph)) return decline();
  adjust_to_store(*compiled, *in.graph);
  if (compiled->temporal) compiled->temporal->pipeline = compiled->pipeline;
  QV_CHECK(types::check_execution(*in.execution));
  // A backend that cannot run the request (a project it does not hold, a
  // shape it does not take, scratch its governor refuses) leaves the plan to
  // the host: GpuAdmissionFailure here and from the runs below declines.
  auto pin = in.backend->pin_project(in.project);
  if (!pin && pin.error().code() == ErrorCode::GpuAdmissionFailure) return decline(DeclineReason::Budget);
  auto pinned = QV_TRY(std::move(pin));
  // The image moved on between the dispatcher's look and the pin: the host
  // answers instead.
  if (!owns_snapshot(*pinned, in)) return decline(DeclineReason::NotTheSnapshot);
  QV_CHECK(types::check_execution(*in.execution));
  if (compiled->temporal) return run_temporal_plan(plan, *compiled, *pinned, in, sink);
  if (compiled->group) return run_groups(plan, *compiled, *pinned, in, sink);
  return run_pipeline(plan, *compiled, *pinned, in, sink, consume);
}

types::Result<std::optional<std::vector<std::uint32_t>>> select_start_nodes(
    const PhysicalPlan& plan, const ResidentInputs& in, const execution::ExecutionBackend& backend) {
  using Rows = std::optional<std::vector<std::uint32_t>>;
  auto ran = QV_TRY(run_selection_pipeline(plan, in, backend, {}));
  if (!ran) return Rows();
  return Rows(std::move(ran->start_rows));
}

types::Result<std::optional<execution::ResidentNodePipelineResult>> run_selection_pipeline(
    const PhysicalPlan& plan, const ResidentInputs& in, const execution::ExecutionBackend& backend,
    const std::function<types::Result<bool>(execution::ResidentNodePipelineRequest&)>& prepare) {
  using Out = std::optional<execution::ResidentNodePipelineResult>;
  if (in.row_budget < kLargeRowBudget || !backend.supports_native_node_pipeline()) return Out();
  auto compiled = QV_TRY(compile(plan, compile_inputs(in)));
  if (!compiled || compiled->temporal || compiled->group || !compiled->additional_groups.empty()) return Out();
  auto& request = compiled->pipeline;
  if (request.hop_count() != 0 || request.correlated_optional || request.initial_optional) return Out();
  if (!store_serves(*compiled, *in.graph)) return Out();
  if (prepare && !QV_TRY(prepare(request))) return Out();
  auto ran = backend.execute_node_pipeline(request, in.execution->cancellation);
  if (!ran && ran.error().code() == ErrorCode::GpuAdmissionFailure) return Out();
  auto result = QV_TRY(std::move(ran));
  QV_CHECK(execution::validate_node_pipeline_result(request, result));
  QV_CHECK(types::check_execution(*in.execution));
  GraphReadView view(*in.graph);
  QV_CHECK(check_selected_nodes(plan, view, result.start_rows));
  return Out(std::move(result));
}

CompileInputs compile_inputs(const ResidentInputs& in) {
  CompileInputs inputs;
  inputs.project = in.project;
  inputs.catalog = in.names;
  inputs.graph = in.graph;
  inputs.temporal_store = in.temporal_store;
  inputs.parameters = in.parameters;
  inputs.sequence_bound = in.expected_bookmark.index;
  inputs.row_budget = in.row_budget;
  return inputs;
}

bool owns_snapshot(const execution::ExecutionBackend& backend, const ResidentInputs& in) {
  const auto bookmark = backend.resident_bookmark(in.project);
  if (!bookmark || !(*bookmark == in.expected_bookmark)) return false;
  const auto revision = backend.resident_graph_revision(in.project);
  return revision && *revision == in.graph->revision();
}

types::Result<void> check_pinned_generation(const std::optional<types::Bookmark>& held_bookmark,
                                            const std::optional<std::uint64_t>& held_revision,
                                            const types::Bookmark& bookmark, std::uint64_t revision,
                                            const char* message) {
  if (!held_bookmark || !(*held_bookmark == bookmark) || !held_revision || *held_revision != revision)
    return types::fail(ErrorCode::GpuAdmissionFailure, message);
  return {};
}

types::Result<void> check_pinned_generation(const execution::ExecutionBackend& backend, const ResidentInputs& in,
                                            const char* message) {
  return check_pinned_generation(backend.resident_bookmark(in.project), backend.resident_graph_revision(in.project),
                                 in.expected_bookmark, in.graph->revision(), message);
}

types::Result<std::unique_ptr<execution::ExecutionBackend>> pin_snapshot(const ResidentInputs& in) {
  using Pinned = std::unique_ptr<execution::ExecutionBackend>;
  QV_CHECK(types::check_execution(*in.execution));
  auto pin = in.backend->pin_project(in.project);
  if (!pin && pin.error().code() == types::ErrorCode::GpuAdmissionFailure) return Pinned();
  auto pinned = QV_TRY(std::move(pin));
  if (!owns_snapshot(*pinned, in)) return Pinned();
  return pinned;
}

types::Result<std::unique_ptr<execution::ExecutionBackend>> pin_reference_snapshot(const ResidentInputs& in) {
  auto pinned = QV_TRY(pin_snapshot(in));
  if (pinned && !pinned->reference_image(in.project)) return std::unique_ptr<execution::ExecutionBackend>();
  return pinned;
}

std::optional<WriteImage> write_image(const ResidentInputs& in) {
  execution::ExecutionBackend* backend = in.write_backend ? in.write_backend() : nullptr;
  if (!backend || !owns_snapshot(*backend, in)) return std::nullopt;
  auto resident = backend->reference_image(in.project);
  if (!resident || !backend->reference_governor()) return std::nullopt;
  return WriteImage{backend, std::move(resident)};
}

types::Result<ResidentReadOutput> publish_resident_rows(const PhysicalPlan& plan, const ResidentInputs& in,
                                                        const execution::ResultSink* sink, const GraphReadView& view,
                                                        std::span<const execution::Row> rows,
                                                        const std::vector<std::string>& names, ResidentFamily family) {
  RenderView render_view(view);
  ResidentReadOutput output;
  output.result =
      QV_TRY(execution::rows_to_result(rows, names, render_view, in.expected_bookmark, execution::WriteStatistics{},
                                       in.batch_rows, sink ? *sink : execution::ResultSink{}));
  output.dependencies = stamp_dependencies(plan, in);
  output.family = family;
  return output;
}

types::Result<ResidentReadOutput> publish_resident_columns(const PhysicalPlan& plan, const ResidentInputs& in,
                                                           const execution::ResultSink* sink,
                                                           std::vector<execution::ResultValue> values, std::size_t rows,
                                                           const std::vector<std::string>& names,
                                                           ResidentFamily family) {
  if (values.size() != rows * names.size()) types::panic("resident columns hold the wrong number of values");
  execution::Schema schema;
  schema.reserve(names.size());
  for (std::size_t c = 0; c < names.size(); ++c) {
    const std::span<const execution::ResultValue> column(values.data() + c * rows, rows);
    schema.emplace_back(names[c], execution::result_values_type(column));
  }
  const auto run = [&](std::size_t c, std::size_t begin, std::size_t end,
                       std::vector<execution::ResultValue>& out) -> types::Result<void> {
    const auto first = values.begin() + static_cast<std::ptrdiff_t>(c * rows);
    out.insert(out.end(), std::make_move_iterator(first + static_cast<std::ptrdiff_t>(begin)),
               std::make_move_iterator(first + static_cast<std::ptrdiff_t>(end)));
    return {};
  };
  ResidentReadOutput output;
  output.result = QV_TRY(execution::column_runs_to_result(std::move(schema), rows, run, in.expected_bookmark,
                                                          execution::WriteStatistics{}, in.batch_rows,
                                                          sink ? *sink : execution::ResultSink{}));
  output.dependencies = stamp_dependencies(plan, in);
  output.family = family;
  return output;
}

}  // namespace qv::cypher::resident
