#include "cypher/exec/fast_paths.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cypher/exec/match.h"
#include "cypher/exec/operator_loop.h"
#include "cypher/exec/plan_driver.h"
#include "cypher/resident/compiler_helpers.h"
#include "cypher/syntax/expression_rules.h"
#include "cypher/syntax/pattern_calls.h"
#include "cypher/view/render_view.h"
#include "graph/index/catalog.h"
#include "graph/store/node_scan.h"
#include "types/ascii.h"
#include "types/saturating.h"

namespace qv::cypher::exec {
namespace {

using types::ErrorCode;
using types::ScalarValue;
using types::ValueKind;

bool simple_read(const PhysicalPlan& plan) {
  return plan.read_only && !plan.at_time && plan.union_branches.empty() && !plan.operators.empty();
}

bool is_single_node(const Pattern& p) {
  return !p.variable && p.selector.kind == PathSelector::Kind::All && p.steps.empty();
}

bool projection_is_row_wise(const op::Project& p) {
  if (p.projection.distinct) return false;
  for (const auto& item : p.projection.items) {
    if (expression::contains_aggregate(item.expression) || needs_correlated_graph_evaluation(item.expression)) {
      return false;
    }
  }
  return true;
}

// A non-negative Integer literal count, or none.
std::optional<std::uint64_t> literal_count(const Expression& e) {
  const auto* lit = e.get<expr::Literal>();
  if (!lit) return std::nullopt;
  ScalarValue v = scalar_of_literal(lit->value);
  if (v.kind() != ValueKind::Integer || v.as_integer() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v.as_integer());
}

bool is_seek(const ScanAccessPath& a) {
  return a.kind() == ScanAccessKind::StableIdSeek || a.kind() == ScanAccessKind::IndexSeek ||
         a.kind() == ScanAccessKind::PropertyComparisonScan;
}

// The single item of a final count projection: (column, the call).
struct CountShape {
  const op::Match* match = nullptr;
  const ProjectionItem* item = nullptr;
  const expr::Function* call = nullptr;
};

std::optional<CountShape> count_shape(const PhysicalPlan& plan) {
  const auto& ops = plan.operators;
  if (ops.size() < 2 || ops.size() > 3) return std::nullopt;
  const auto* match = ops[0].get<op::Match>();
  if (!match || match->optional || match->pattern.variable || match->pattern.selector.kind != PathSelector::Kind::All) {
    return std::nullopt;
  }
  if (ops.size() == 3 && !ops[1].get<op::CardinalityCheckpoint>()) return std::nullopt;
  const auto* project = ops.back().get<op::Project>();
  if (!project || project->projection.distinct || project->extends_scope || project->projection.items.size() != 1) {
    return std::nullopt;
  }
  const ProjectionItem& item = project->projection.items[0];
  const auto* call = item.expression.get<expr::Function>();
  if (!call || call->name.size() != 1 || !types::ascii_iequals(call->name[0], "count") || call->arguments.size() != 1) {
    return std::nullopt;
  }
  return CountShape{match, &item, call};
}

bool plain_node(const NodePattern& n) { return n.properties.empty() && !n.property_predicate_present; }

// count(*) or count(v) of the named variable, not DISTINCT.
bool counts_variable(const expr::Function& call, const std::optional<std::string>& variable) {
  if (call.distinct) return false;
  const Expression& arg = call.arguments[0];
  if (arg.get<expr::Star>()) return true;
  const auto* v = arg.get<expr::Variable>();
  return v && variable && v->name == *variable;
}

std::optional<std::uint64_t> node_count(const CountShape& s, const GraphStore& graph, LayerMask layers) {
  const NodePattern& n = s.match->pattern.start;
  if (!s.match->pattern.steps.empty() || !n.variable || !plain_node(n)) return std::nullopt;
  if (!counts_variable(*s.call, n.variable)) return std::nullopt;
  const ScanAccessPath& access = s.match->access_path;
  std::optional<std::string> label;
  if (access.kind() == ScanAccessKind::AllNodes && n.labels.empty()) {
  } else if (const auto* scan = access.get<access::LabelScan>();
             scan && n.labels.size() == 1 && n.labels[0] == scan->label) {
    label = scan->label;
  } else {
    return std::nullopt;
  }
  if (!label) return graph.node_count_in_layers(layers);
  auto id = graph.catalog().label_id(*label);
  return id ? graph.label_node_count(*id, layers) : 0;
}

std::optional<std::uint64_t> relationship_count(const CountShape& s, const GraphStore& graph, LayerMask layers) {
  const Pattern& p = s.match->pattern;
  if (p.steps.size() != 1) return std::nullopt;
  const NodePattern& a = p.start;
  const NodePattern& b = p.steps[0].node;
  const RelationshipPattern& r = p.steps[0].relationship;
  if (!plain_node(a) || !plain_node(b) || !a.labels.empty() || !b.labels.empty()) return std::nullopt;
  if (r.variable_length || r.min_hops || r.max_hops || r.direction == Direction::Undirected || !r.properties.empty() ||
      r.types.size() > 1) {
    return std::nullopt;
  }
  if (a.variable && b.variable && *a.variable == *b.variable) return std::nullopt;
  if (!counts_variable(*s.call, r.variable)) return std::nullopt;
  if (r.types.empty()) return graph.edge_count_in_layers(layers);
  auto id = graph.catalog().relationship_type_id(r.types[0]);
  return id ? graph.relationship_count(*id, layers) : 0;
}

// The values of the rows of one validity word, [64 w, 64 w + 64), as one
// span of a stored page, or none where the rows are not side by side (a
// missing page reads its fill row by row). A page is looked up once.
class WordValues {
 public:
  static_assert(graph::page_capacity<std::int64_t> % 64 == 0, "a validity word's rows share one page");
  explicit WordValues(const graph::PagedVec<std::int64_t>& values) : values_(values) {}
  const std::int64_t* get(std::uint64_t w) {
    const std::uint64_t row = w * 64;
    if (row - first_ < count_) return base_ + (row - first_);
    if (row >= values_.len()) return nullptr;
    constexpr std::uint64_t cap = graph::page_capacity<std::int64_t>;
    const std::uint64_t first = row - row % cap;
    const std::uint64_t last = std::min(first + cap, values_.len()) - 1;
    const std::int64_t* base = values_.get(first);
    if (base == nullptr || last == first || values_.get(last) != base + (last - first)) return nullptr;
    first_ = first;
    count_ = last - first + 1;
    base_ = base;
    return base_ + (row - first_);
  }

 private:
  const graph::PagedVec<std::int64_t>& values_;
  std::uint64_t first_ = 0;
  std::uint64_t count_ = 0;
  const std::int64_t* base_ = nullptr;
};

// The number of different values the visible nodes of a label (or all) hold
// in an integer column. The scan's rows and the column's validity make one
// bitmap of the rows that count; their values are then read a word at a
// time from the column's pages, twice: for their range, then into a bitmap
// over the range when it is narrow, else into an open-addressing set.
std::uint64_t count_distinct_values(const GraphStore& graph, std::optional<graph::StoreLabelId> label, LayerMask layers,
                                    const graph::IntegerColumn& column) {
  const std::uint64_t rows = std::min({graph.node_rows(), column.validity.len(), column.values.len()});
  const std::uint64_t words = rows / 64 + (rows % 64 != 0 ? 1 : 0);
  std::vector<std::uint64_t> take(words, 0);
  std::vector<std::uint32_t> run;
  constexpr std::uint64_t kRun = 65536;
  run.reserve(kRun);
  for (std::uint64_t begin = 0; begin < rows; begin += kRun) {
    run.clear();
    graph::scan_node_rows(graph, label, layers, begin, std::min(rows, begin + kRun), run);
    // Rows ascend: a word's bits gather in a register.
    std::uint64_t at = UINT64_MAX, bits = 0;
    for (const std::uint32_t row : run) {
      if (row / 64 != at) {
        if (at != UINT64_MAX) take[at] |= bits;
        at = row / 64;
        bits = 0;
      }
      bits |= std::uint64_t{1} << (row % 64);
    }
    if (at != UINT64_MAX) take[at] |= bits;
  }
  std::uint64_t present = 0;
  for (std::uint64_t w = 0; w < words; ++w) {
    const std::uint64_t* valid = column.validity.word(w);
    take[w] &= valid != nullptr ? *valid : 0;
    present += static_cast<std::uint64_t>(std::popcount(take[w]));
  }
  if (present == 0) return 0;
  // The bits of a word's first n rows.
  const auto full = [](std::uint64_t n) { return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1; };
  // Calls visit(value) for every counted row's value: a word's lanes in one
  // loop where its rows lie side by side, else row by row.
  const auto each = [&](auto&& lanes, auto&& visit) {
    WordValues pages(column.values);
    for (std::uint64_t w = 0; w < words; ++w) {
      const std::uint64_t bits = take[w];
      if (bits == 0) continue;
      if (const std::int64_t* base = pages.get(w)) {
        lanes(base, bits, std::min<std::uint64_t>(64, rows - w * 64));
        continue;
      }
      for (std::uint64_t b = bits; b != 0; b &= b - 1) {
        const std::int64_t* v = column.values.get(w * 64 + static_cast<std::uint64_t>(std::countr_zero(b)));
        if (v != nullptr) visit(*v);
      }
    }
  };
  std::int64_t low = std::numeric_limits<std::int64_t>::max();
  std::int64_t high = std::numeric_limits<std::int64_t>::min();
  std::uint64_t counted = 0;
  each(
      [&](const std::int64_t* base, std::uint64_t bits, std::uint64_t n) {
        if (bits == full(n)) {
          for (std::uint64_t j = 0; j < n; ++j) {
            low = std::min(low, base[j]);
            high = std::max(high, base[j]);
          }
        } else {
          for (std::uint64_t b = bits; b != 0; b &= b - 1) {
            const std::int64_t v = base[std::countr_zero(b)];
            low = std::min(low, v);
            high = std::max(high, v);
          }
        }
        counted += static_cast<std::uint64_t>(std::popcount(bits));
      },
      [&](std::int64_t v) {
        low = v < low ? v : low;
        high = v > high ? v : high;
        ++counted;
      });
  if (counted == 0) return 0;
  const std::uint64_t width = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
  const std::uint64_t offset = static_cast<std::uint64_t>(low);
  if (width < std::max<std::uint64_t>(counted * 8, 1u << 16)) {
    std::vector<std::uint64_t> seen(width / 64 + 1, 0);
    each(
        [&](const std::int64_t* base, std::uint64_t bits, std::uint64_t n) {
          const auto set = [&](std::int64_t v) {
            const std::uint64_t d = static_cast<std::uint64_t>(v) - offset;
            seen[d / 64] |= std::uint64_t{1} << (d % 64);
          };
          if (bits == full(n)) {
            for (std::uint64_t j = 0; j < n; ++j) set(base[j]);
          } else {
            for (std::uint64_t b = bits; b != 0; b &= b - 1) set(base[std::countr_zero(b)]);
          }
        },
        [&](std::int64_t v) {
          const std::uint64_t d = static_cast<std::uint64_t>(v) - offset;
          seen[d / 64] |= std::uint64_t{1} << (d % 64);
        });
    std::uint64_t count = 0;
    for (const std::uint64_t w : seen) count += static_cast<std::uint64_t>(std::popcount(w));
    return count;
  }
  // Slots hold value - low + 1, so 0 marks an empty one (the one value that
  // would wrap to 0 is counted apart); at least twice as many slots as
  // values.
  int bits = 4;
  while ((std::uint64_t{1} << bits) < counted * 2) ++bits;
  std::vector<std::uint64_t> slots(std::uint64_t{1} << bits, 0);
  const std::uint64_t mask = slots.size() - 1;
  std::uint64_t count = 0;
  bool widest = false;
  const auto insert = [&](std::int64_t v) {
    const std::uint64_t key = static_cast<std::uint64_t>(v) - offset + 1;
    if (key == 0) {
      count += widest ? 0 : 1;
      widest = true;
      return;
    }
    std::uint64_t h = (key * 0x9e3779b97f4a7c15ULL) >> (64 - bits);
    while (slots[h] != 0 && slots[h] != key) h = (h + 1) & mask;
    if (slots[h] == 0) {
      slots[h] = key;
      ++count;
    }
  };
  each(
      [&](const std::int64_t* base, std::uint64_t bits_of_word, std::uint64_t) {
        for (std::uint64_t b = bits_of_word; b != 0; b &= b - 1) insert(base[std::countr_zero(b)]);
      },
      insert);
  return count;
}

// count(DISTINCT v.p) over the nodes of one label (or all), for an integer
// property column: a set of the values, one pass.
std::optional<std::uint64_t> distinct_integer_count(const CountShape& s, const GraphStore& graph, LayerMask layers) {
  const NodePattern& n = s.match->pattern.start;
  if (!s.match->pattern.steps.empty() || !n.variable || !plain_node(n) || !s.call->distinct) return std::nullopt;
  const auto* property = s.call->arguments[0].get<expr::Property>();
  if (!property || !property->base) return std::nullopt;
  const auto* base = property->base->get<expr::Variable>();
  if (!base || base->name != *n.variable) return std::nullopt;
  const ScanAccessPath& access = s.match->access_path;
  std::optional<std::string> label;
  if (access.kind() == ScanAccessKind::AllNodes && n.labels.empty()) {
  } else if (const auto* scan = access.get<access::LabelScan>();
             scan && n.labels.size() == 1 && n.labels[0] == scan->label) {
    label = scan->label;
  } else {
    return std::nullopt;
  }
  auto pid = graph.catalog().property_id(property->key);
  if (!pid || graph.node_property_kind(*pid) != graph::ColumnKind::Integer) return std::nullopt;
  std::optional<types::LabelId> lid;
  if (label) {
    GraphReadView view(graph);
    lid = view.label(*label);
    if (!lid) return 0;
  }
  // The column's values read straight from it, as a node's read reads
  // them: an unset row has none.
  const graph::TypedColumn* typed = graph.nodes().properties.column(*pid);
  if (!typed) return std::nullopt;
  const auto& column = std::get<graph::IntegerColumn>(typed->storage());
  // A label every visible node carries filters nothing: the scan then reads
  // no label lists.
  if (lid && graph.label_node_count(*lid, layers) == graph.node_count_in_layers(layers)) lid.reset();
  return count_distinct_values(graph, lid, layers, column);
}

// count(DISTINCT b) of (a[:L])-[:T*min..max]->(b[:M]): the nodes reachable
// from the start nodes, each node expanded at most once.
types::Result<std::optional<std::uint64_t>> reachable_endpoint_count(const CountShape& s, const GraphStore& graph,
                                                                     LayerMask layers,
                                                                     const ExecutionContext& context) {
  using Answer = std::optional<std::uint64_t>;
  const Pattern& p = s.match->pattern;
  if (p.steps.size() != 1 || !s.call->distinct) return Answer{};
  const NodePattern& a = p.start;
  const NodePattern& b = p.steps[0].node;
  const RelationshipPattern& r = p.steps[0].relationship;
  if (a.labels.size() > 1 || !plain_node(a) || !b.variable || b.labels.size() > 1 || !plain_node(b)) return Answer{};
  if (!r.variable_length || r.variable || !r.properties.empty() || r.direction != Direction::Outgoing ||
      r.types.size() > 1 || (r.min_hops && *r.min_hops > 1)) {
    return Answer{};
  }
  const auto* v = s.call->arguments[0].get<expr::Variable>();
  if (!v || v->name != *b.variable) return Answer{};
  const auto& catalog = graph.catalog();
  std::optional<types::LabelId> start_label, end_label;
  std::optional<types::RelationshipTypeId> type;
  if (!a.labels.empty() && !(start_label = catalog.label_id(a.labels[0]))) return Answer{0};
  if (!b.labels.empty() && !(end_label = catalog.label_id(b.labels[0]))) return Answer{0};
  const std::uint32_t min_hops = r.min_hops.value_or(1);
  // A type nobody carries walks no relationship; zero-length paths still
  // reach their start nodes.
  const bool walks = r.types.empty() || (type = catalog.relationship_type_id(r.types[0]));
  if (!walks && min_hops > 0) return Answer{0};

  std::unordered_set<std::uint64_t> visited, reached;
  std::vector<types::NodeId> frontier, next;
  for (graph::NodeView node : graph.scan_nodes(start_label, layers)) {
    visited.insert(node.id().value);
    frontier.push_back(node.id());
    if (min_hops == 0) reached.insert(node.id().value);
  }
  for (std::uint64_t depth = 1; walks && !frontier.empty() && (!r.max_hops || depth <= *r.max_hops); ++depth) {
    QV_CHECK(check_execution(context));
    next.clear();
    for (types::NodeId id : frontier) {
      auto expansion = QV_TRY(graph.expand_out(id, type, layers));
      for (const auto& [edge, node] : expansion) {
        const std::uint64_t target = node.id().value;
        if (depth >= min_hops) reached.insert(target);
        if (visited.insert(target).second) next.push_back(node.id());
      }
    }
    std::swap(frontier, next);
  }
  if (!end_label) return Answer{reached.size()};
  std::uint64_t count = 0;
  for (std::uint64_t id : reached) {
    auto node = graph.node(types::NodeId(id));
    if (!node) continue;
    for (auto l : node->labels()) {
      if (l == *end_label) {
        ++count;
        break;
      }
    }
  }
  return Answer{count};
}

}  // namespace

bool needs_correlated_graph_evaluation(const Expression& expression) {
  std::vector<const Expression*> stack{&expression};
  while (!stack.empty()) {
    const Expression* e = stack.back();
    stack.pop_back();
    if (e->get<expr::Existential>() || is_reserved_call(*e, kPatternPredicateName) ||
        is_reserved_call(*e, kPatternComprehensionName)) {
      return true;
    }
    for (const Expression* child : expression::children(*e)) stack.push_back(child);
  }
  return false;
}

std::optional<DirectNodeScan> plan_direct_node_scan(const PhysicalPlan& plan) {
  if (!simple_read(plan)) return std::nullopt;
  const auto* match = plan.operators[0].get<op::Match>();
  if (!match || match->optional || !is_single_node(match->pattern)) return std::nullopt;
  const NodePattern& node = match->pattern.start;
  for (const auto& entry : node.properties) {
    if (needs_correlated_graph_evaluation(entry.value)) return std::nullopt;
  }
  const auto kind = match->access_path.kind();
  if (kind != ScanAccessKind::AllNodes && kind != ScanAccessKind::LabelScan &&
      kind != ScanAccessKind::PropertyComparisonScan) {
    return std::nullopt;
  }
  DirectNodeScan answer;
  answer.needs_filtering = !node.properties.empty() || node.property_predicate_present;
  std::uint64_t skip = 0;
  std::optional<std::uint64_t> limit;
  for (std::size_t i = 1; i < plan.operators.size(); ++i) {
    const PhysicalOperator& op = plan.operators[i];
    if (op.get<op::CardinalityCheckpoint>()) continue;
    if (const auto* f = op.get<op::Filter>()) {
      if (needs_correlated_graph_evaluation(f->predicate)) return std::nullopt;
      answer.needs_filtering = true;
    } else if (const auto* p = op.get<op::Project>()) {
      if (!projection_is_row_wise(*p)) return std::nullopt;
    } else if (const auto* s = op.get<op::Skip>()) {
      auto n = literal_count(s->count);
      if (!n) return std::nullopt;
      skip = types::sat_add(skip, *n);
    } else if (const auto* l = op.get<op::Limit>()) {
      auto n = literal_count(l->count);
      if (!n) return std::nullopt;
      limit = limit ? std::min(*limit, *n) : *n;
    } else {
      return std::nullopt;
    }
  }
  if (limit && !answer.needs_filtering) answer.limit = types::sat_add(*limit, skip);
  return answer;
}

bool plan_is_host_fast_read(const PhysicalPlan& plan) {
  if (!simple_read(plan)) return false;
  int matches = 0;
  for (const auto& op : plan.operators) {
    if (const auto* m = op.get<op::Match>()) {
      if (m->optional || !m->pattern.steps.empty() || m->pattern.variable || !is_seek(m->access_path)) return false;
      ++matches;
    } else if (!op.get<op::CardinalityCheckpoint>() && !op.get<op::Filter>() && !op.get<op::Project>() &&
               !op.get<op::Limit>()) {
      return false;
    }
  }
  return matches == 1;
}

namespace {

// An integer or a text: a literal, a negated integer literal, or a
// parameter bound to one.
bool device_seek_key(const Expression& key, const Parameters& parameters) {
  if (resident::signed_integer_constant(key, parameters)) return true;
  if (const auto* literal = key.get<expr::Literal>()) return literal->value.kind() == LiteralValue::Kind::String;
  const ScalarValue* bound = resident::bound_parameter_scalar(key, parameters);
  return bound && bound->kind() == ValueKind::String;
}

// Whether the seek's index covers one property and the seek asks it for an
// integer or a text (the seek's keys are every constant equality of the
// pattern, not only the index's).
bool device_starts_from(const access::IndexSeek& seek, const ExecutionContext& context) {
  if (!context.index_catalog || !context.graph) return false;
  const graph::IndexEntry* index = context.index_catalog->entry(seek.index);
  if (!index || index->definition.properties.size() != 1) return false;
  const graph::NameCatalog& names = context.names ? *context.names : context.graph->catalog();
  return std::ranges::any_of(seek.keys, [&](const auto& key) {
    const auto property = names.property_id(key.first);
    return property && *property == index->definition.properties[0] && device_seek_key(key.second, context.parameters);
  });
}

}  // namespace

bool plan_is_host_indexed_seek_read(const PhysicalPlan& plan, const ExecutionContext& context) {
  if (!simple_read(plan)) return false;
  int matches = 0;
  for (const auto& op : plan.operators) {
    if (const auto* m = op.get<op::Match>()) {
      if (m->optional || m->pattern.variable) return false;
      if (const auto* seek = m->access_path.get<access::IndexSeek>()) {
        if (seek->keys.size() > 1024) return false;
        // A device's start finds one integer or text key in its image of
        // the index; another key's test it would run over every node row.
        if (device_starts_from(*seek, context)) return false;
      } else if (m->access_path.kind() != ScanAccessKind::StableIdSeek) {
        return false;
      }
      for (const auto& step : m->pattern.steps) {
        const auto& r = step.relationship;
        if (r.variable_length || r.min_hops || r.max_hops) return false;
      }
      ++matches;
    } else if (!op.get<op::CardinalityCheckpoint>() && !op.get<op::Filter>() && !op.get<op::Project>() &&
               !op.get<op::Limit>()) {
      return false;
    }
  }
  return matches == 1;
}

types::Result<ExecutionOutput> emit_resident_scalar_count(std::uint64_t count, const std::string& column,
                                                          const GraphReadView& view, const ExecutionContext& context,
                                                          const execution::ResultSink* sink) {
  if (count >= (std::uint64_t{1} << 63)) {
    return types::fail(ErrorCode::ResultBudgetExceeded, "count exceeds INTEGER");
  }
  std::vector<Row> rows(1);
  rows[0].insert(column, BindingValue(ResultValue(ScalarValue::integer(static_cast<std::int64_t>(count)))));
  const std::string columns[] = {column};
  RenderView render(view);
  ExecutionOutput out;
  out.result =
      QV_TRY(execution::rows_to_result(rows, columns, render, context.expected_bookmark, execution::WriteStatistics{},
                                       context.result_batch_rows, sink ? *sink : execution::ResultSink{}));
  return out;
}

types::Result<std::optional<ExecutionOutput>> try_count_fast_paths(const PhysicalPlan& plan,
                                                                   const ExecutionContext& context,
                                                                   const execution::ResultSink* sink) {
  auto shape = count_shape(plan);
  if (!shape || !context.graph) return std::optional<ExecutionOutput>{};
  const GraphStore& graph = *context.graph;
  std::optional<std::uint64_t> count = node_count(*shape, graph, plan.visible_layers);
  if (!count) count = relationship_count(*shape, graph, plan.visible_layers);
  if (!count) count = distinct_integer_count(*shape, graph, plan.visible_layers);
  if (!count) count = QV_TRY(reachable_endpoint_count(*shape, graph, plan.visible_layers, context));
  if (!count) return std::optional<ExecutionOutput>{};
  GraphReadView view(graph);
  return std::optional<ExecutionOutput>(
      QV_TRY(emit_resident_scalar_count(*count, shape->item->column_name(), view, context, sink)));
}

types::Result<Rows> direct_filtered_read(const OperatorSequence& operators, ExecutionState& state,
                                         const ExecutionContext& context) {
  const auto* match = operators.empty() ? nullptr : operators[0].get<op::Match>();
  if (!match) return types::fail(ErrorCode::Internal, "direct filtered read lost its node scan");
  const NodePattern& node = match->pattern.start;
  GraphReadView& view = state.view();
  std::vector<types::LabelId> labels;
  bool impossible = false;
  for (const auto& name : node.labels) {
    auto id = view.label(name);
    if (!id) impossible = true;
    else labels.push_back(*id);
  }
  extend_visible_variables(state, match->pattern);
  const auto saved_scope = state.visible;
  for (std::size_t i = 1; i < operators.size(); ++i) {
    if (operators[i].get<op::Project>()) QV_CHECK(apply_operator(operators[i], Rows{}, state, context, nullptr));
  }
  const auto saved_columns = state.columns;

  // One counter per SKIP and LIMIT, indexed like the operators.
  std::vector<std::uint64_t> counters(operators.size(), 0);
  bool done = false;
  for (std::size_t i = 1; i < operators.size(); ++i) {
    const Expression* count = nullptr;
    if (const auto* s = operators[i].get<op::Skip>()) count = &s->count;
    if (const auto* l = operators[i].get<op::Limit>()) count = &l->count;
    if (!count) continue;
    counters[i] = QV_TRY(evaluate_non_negative_usize(*count, nullptr, state, context));
    if (operators[i].get<op::Limit>() && counters[i] == 0) done = true;
  }
  Rows result;
  if (impossible) done = true;
  const std::uint64_t store_rows = view.graph().node_rows();
  const std::uint64_t rows_total = types::sat_add(store_rows, view.created_nodes());
  const bool pending = !context.pending_graph_mutations.empty();
  // Nodes are matched in id order on every road: where a SKIP or LIMIT
  // picks the nodes kept and the store's rows do not hold their ids
  // ascending, they are read in id order (the statement's own nodes, after
  // them, have larger ids).
  const bool counted = std::any_of(operators.begin(), operators.end(),
                                   [](const PhysicalOperator& o) { return o.get<op::Skip>() || o.get<op::Limit>(); });
  std::vector<std::uint32_t> by_id;
  if (!done && counted && !view.graph().node_ids_ascend()) {
    if (store_rows >= (std::uint64_t{1} << 32)) return types::fail(ErrorCode::Internal, "node slot exceeds u32");
    std::vector<std::pair<std::uint64_t, std::uint32_t>> ids;
    ids.reserve(store_rows);
    for (std::uint32_t d = 0; d < store_rows; ++d) {
      if (d % 4096 == 0) QV_CHECK(check_execution(context));
      if (!view.graph().node_is_deleted(d)) ids.emplace_back(graph::NodeView(view.graph(), d).id().value, d);
    }
    std::sort(ids.begin(), ids.end());
    by_id.reserve(ids.size());
    for (const auto& [id, d] : ids) by_id.push_back(d);
  }
  EvalEnv env = EvalEnv::of(state, context);
  const std::uint64_t listed = by_id.empty() ? 0 : by_id.size();
  const std::uint64_t skipped_rows = by_id.empty() ? 0 : store_rows;
  for (std::uint64_t at = 0; !done && at < rows_total - skipped_rows + listed; ++at) {
    const std::uint64_t dense = at < listed ? by_id[at] : at - listed + skipped_rows;
    if (dense >= (std::uint64_t{1} << 32)) return types::fail(ErrorCode::Internal, "node slot exceeds u32");
    QV_CHECK(check_execution(context));
    const auto d = static_cast<std::uint32_t>(dense);
    auto n = view.node_dense(d);
    if (!n) continue;
    if (!state.layers.contains(n->layer())) continue;
    bool labelled = true;
    for (auto l : labels) {
      if (!n->has_label(l)) labelled = false;
    }
    if (!labelled) continue;
    if (!node.properties.empty() && !QV_TRY(node_matches(d, node, Row{}, state, context))) continue;
    if (!pending) {
      state.record_entity(EntityDependency::node(n->id().value), n->revision());
    } else if (dense < view.graph().node_rows() && !view.graph().node_is_deleted(d)) {
      const auto stored = view.graph().node(n->id());
      if (stored) state.record_entity(EntityDependency::node(n->id().value), stored->revision());
    }
    state.visible = saved_scope;
    Rows current(1);
    if (node.variable) current[0].insert(*node.variable, BindingValue(execution::NodeRef{d}));
    for (std::size_t i = 1; i < operators.size() && !current.empty(); ++i) {
      QV_CHECK(check_execution(context));
      const PhysicalOperator& op = operators[i];
      if (op.get<op::CardinalityCheckpoint>()) continue;
      if (const auto* f = op.get<op::Filter>()) {
        ResultValue v = QV_TRY(evaluate_with_temporal(f->predicate, current[0], env));
        const ScalarValue* s = v.as_scalar();
        if (s && s->kind() == ValueKind::Boolean) {
          if (!s->as_boolean()) current.clear();
        } else if (!v.is_null()) {
          return types::fail(ErrorCode::QueryType, "predicate expression must be BOOLEAN or NULL");
        } else {
          current.clear();
        }
      } else if (op.get<op::Skip>()) {
        if (counters[i] > 0) {
          --counters[i];
          current.clear();
        }
      } else if (op.get<op::Limit>()) {
        if (counters[i] > 0) --counters[i];
        if (counters[i] == 0) done = true;
      } else if (op.get<op::Project>()) {
        current = QV_TRY(apply_operator(op, std::move(current), state, context, nullptr));
      } else {
        return types::fail(ErrorCode::Internal, "non-scalar operator in direct filtered read");
      }
    }
    for (Row& r : current) {
      if (result.size() >= context.row_budget) {
        return types::fail(ErrorCode::ResultBudgetExceeded, "query row budget exceeded");
      }
      result.push_back(std::move(r));
    }
  }
  state.visible = saved_scope;
  state.columns = saved_columns;
  return result;
}

}  // namespace qv::cypher::exec
