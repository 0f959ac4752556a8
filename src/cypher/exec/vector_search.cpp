#include "cypher/exec/vector_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "cypher/exec/evaluator.h"
#include "cypher/exec/plan_driver.h"
#include "cypher/syntax/expression_rules.h"
#include "graph/index/vector/ivfpq_index.h"

namespace qv::cypher::exec {

using types::ErrorCode;
using types::Result;

namespace {

constexpr std::string_view kSemanticIndex = "graph_semantic";
constexpr std::string_view kSemanticNodes = "semantic_nodes";
constexpr std::string_view kSemanticRelationships = "semantic_relationships";

// The catalog's relationship source is the only one whose owners are
// relationships; every other source holds node vectors.
bool relationship_source(std::string_view index) { return index == kSemanticRelationships; }

struct VisibleHit {
  BindingValue binding;
  EntityDependency dependency;
  std::uint64_t revision = 0;
};

// The hit's entity when the statement sees it in a visible layer.
std::optional<VisibleHit> visible_hit(const ExecutionState& state, bool relationships, std::uint64_t id) {
  const GraphReadView& view = state.view();
  if (relationships) {
    auto edge = view.edge(EdgeId(id));
    if (!edge || !state.layers.contains(edge->layer())) return std::nullopt;
    auto source = view.node(edge->source());
    auto target = view.node(edge->target());
    if (!source || !target || !state.layers.contains(source->layer()) || !state.layers.contains(target->layer())) {
      return std::nullopt;
    }
    return VisibleHit{BindingValue::relationship(edge->dense()), EntityDependency::relationship(id), edge->revision()};
  }
  auto node = view.node(NodeId(id));
  if (!node || !state.layers.contains(node->layer())) return std::nullopt;
  return VisibleHit{BindingValue::node(node->dense()), EntityDependency::node(id), node->revision()};
}

Result<std::vector<float>> query_vector(const SearchClause& clause, const Row& row, const EvalEnv& env,
                                        const ExecutionContext& context) {
  const ResultValue value = QV_TRY(evaluate_with_temporal(clause.input.expression, row, env));
  if (clause.input.kind == SearchInput::Kind::Vector) {
    const auto* v = value.as_vector();
    if (!v) return types::fail(ErrorCode::QueryType, "SEARCH FOR VECTOR requires a vector");
    return *v;
  }
  const auto* s = value.as_scalar();
  if (!s || s->kind() != types::ValueKind::String) {
    return types::fail(ErrorCode::QueryType, "SEARCH FOR TEXT requires a string");
  }
  if (!context.text_embedding) {
    return types::fail(ErrorCode::EmbeddingUnavailable, "local embedding artifact is not active");
  }
  return context.text_embedding->embed_query(s->as_string().view());
}

// Every active row of the column scored against the query, best first.
Result<std::vector<graph::VectorHit>> exact_search(const graph::VectorIndex& column, std::vector<float> query,
                                                   std::uint64_t k, const std::optional<std::uint64_t>& only,
                                                   const std::vector<std::uint64_t>* candidates,
                                                   const ExecutionState& state, bool relationships,
                                                   const ExecutionContext& context) {
  if (query.size() != column.dimension() ||
      std::any_of(query.begin(), query.end(), [](float f) { return !std::isfinite(f); })) {
    return types::fail(ErrorCode::EmbeddingProfileMismatch,
                       "vector dimension or coordinate is incompatible with the embedding profile");
  }
  if (column.similarity() == graph::Similarity::Cosine) {
    float squared = 0.0f;
    for (float f : query) squared += f * f;
    const float norm = std::sqrt(squared);
    if (query.empty() || norm <= 1.1920929e-7f) {
      return types::fail(ErrorCode::EmbeddingProfileMismatch, "cosine vector has zero norm");
    }
    for (float& f : query) f /= norm;
  }
  std::vector<graph::VectorHit> hits;
  std::vector<float> stored(column.dimension());
  const std::uint64_t rows = column.row_count();
  for (std::uint64_t r = 0; r < rows; ++r) {
    if (r % kPollStride == 0) QV_CHECK(types::check_execution(context));
    if (!column.is_active(r)) continue;
    const std::uint64_t* id_at = column.entity_ids().get(r);
    if (!id_at) continue;
    const std::uint64_t id = *id_at;
    if (only && *only != id) continue;
    if (candidates && !std::binary_search(candidates->begin(), candidates->end(), id)) continue;
    if (!visible_hit(state, relationships, id)) continue;
    if (!column.vector_into(r, stored.data())) continue;
    hits.push_back({id, graph::public_score(column.similarity(), query, stored)});
  }
  graph::sort_hits(hits, column.similarity());
  if (hits.size() > k) hits.resize(k);
  return hits;
}

// One search of one source for one row.
Result<Rows> search_source(const Row& row, const SearchClause& clause, std::string_view index, std::uint64_t k,
                           bool approximate, ExecutionState& state, const ExecutionContext& context,
                           const std::vector<std::uint64_t>* candidates = nullptr) {
  auto it = context.vector_search_sources.find(index);
  if (it == context.vector_search_sources.end() || !it->second.column) {
    return types::fail(ErrorCode::IndexUnavailable, "vector index is unavailable");
  }
  const graph::VectorSearchSource& source = it->second;
  const bool relationships = relationship_source(index);
  const EvalEnv env = EvalEnv::of(state, context);

  // A variable the row already binds restricts the search to that entity;
  // a binding of the other kind, or of no entity at all, finds nothing.
  std::optional<std::uint64_t> only;
  if (const BindingValue* bound = row.get(clause.variable); bound && !bound->is_absent()) {
    if (const auto* n = bound->as_node()) {
      if (relationships) return Rows{};
      if (auto node = state.view().node_dense(n->row)) only = node->id().value;
    } else if (const auto* e = bound->as_relationship()) {
      if (!relationships) return Rows{};
      if (auto edge = state.view().edge_dense(e->row)) only = edge->id().value;
    } else {
      return Rows{};
    }
  }

  std::vector<float> query = QV_TRY(query_vector(clause, row, env, context));
  std::vector<graph::VectorHit> hits;
  if (approximate) {
    if (!source.approximate) {
      return types::fail(ErrorCode::IndexUnavailable, "physical IVF-PQ access path is unavailable");
    }
    hits = QV_TRY(source.approximate->search(*source.column, query, k));
    if (candidates) {
      std::erase_if(hits, [&](const graph::VectorHit& h) {
        return !std::binary_search(candidates->begin(), candidates->end(), h.entity_id);
      });
    }
  } else {
    hits = QV_TRY(exact_search(*source.column, std::move(query), k, only, candidates, state, relationships, context));
  }
  for (const auto& hit : hits) {
    if (!std::isfinite(hit.score)) {
      return types::fail(ErrorCode::CorruptStorage, "vector search returned a non-finite exact score");
    }
  }
  Rows out;
  const BindingValue* bound = row.get(clause.variable);
  for (const auto& hit : hits) {
    QV_CHECK(types::check_execution(context));
    auto visible = visible_hit(state, relationships, hit.entity_id);
    if (!visible) continue;
    state.dependencies.entities[visible->dependency] = visible->revision;
    if (bound && !bound->is_absent() && !(*bound == visible->binding)) continue;
    Row copy = row;
    copy.insert(clause.variable, std::move(visible->binding));
    copy.insert(clause.score_variable, BindingValue(ResultValue(types::ScalarValue::float_(hit.score))));
    out.push_back(std::move(copy));
  }
  return out;
}

double score_key(const Row& row, const std::string& score) {
  if (const BindingValue* b = row.get(score)) {
    if (const ResultValue* v = b->as_value()) {
      if (const auto* s = v->as_scalar(); s && s->kind() == types::ValueKind::Float) return s->as_float();
    }
  }
  return -std::numeric_limits<double>::infinity();
}

// Node rows then relationship rows, merged by score (stable, so equal scores
// keep nodes first).
void sort_semantic_rows(Rows& rows, const SearchClause& clause, const ExecutionContext& context) {
  bool ascending = false;
  if (auto it = context.vector_search_sources.find(kSemanticNodes);
      it != context.vector_search_sources.end() && it->second.column) {
    ascending = it->second.column->similarity() == graph::Similarity::Euclidean;
  }
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    const double ka = score_key(a, clause.score_variable);
    const double kb = score_key(b, clause.score_variable);
    const auto c = std::strong_order(ka, kb);
    return ascending ? c < 0 : c > 0;
  });
}


// Whether an expression may read a row: a variable anywhere, or a form that
// brings its own scope (comprehensions, reduce, list predicates, subqueries).
bool reads_row(const Expression& root) {
  std::vector<const Expression*> stack{&root};
  while (!stack.empty()) {
    const Expression* e = stack.back();
    stack.pop_back();
    switch (e->kind()) {
      case ExpressionKind::Variable:
      case ExpressionKind::ListComprehension:
      case ExpressionKind::Reduce:
      case ExpressionKind::ListPredicate:
      case ExpressionKind::ExistentialSubquery:
      case ExpressionKind::MapProjection:
      case ExpressionKind::Star:
        return true;
      default:
        break;
    }
    for (const Expression* child : expression::children(*e)) stack.push_back(child);
  }
  return false;
}

// Every row binds the variable to an entity and the search itself reads no
// row: one search per source, restricted to the bound entities, then joined
// back to the rows, so the output follows the ranking and then input order.
Result<std::optional<Rows>> joint_search(const Rows& rows, const op::Search& search, ExecutionState& state,
                                         const ExecutionContext& context) {
  const SearchClause& clause = search.search;
  if (reads_row(clause.input.expression) || reads_row(clause.limit)) return std::optional<Rows>();
  for (const Row& row : rows) {
    const BindingValue* b = row.get(clause.variable);
    if (!b || (!b->as_node() && !b->as_relationship())) return std::optional<Rows>();
  }
  const bool semantic = clause.index == kSemanticIndex;
  std::vector<std::string_view> sources;
  if (semantic) {
    sources = {kSemanticNodes, kSemanticRelationships};
  } else {
    sources = {clause.index};
  }
  const std::uint64_t k = QV_TRY(evaluate_non_negative_usize(clause.limit, &rows.front(), state, context));
  const bool approximate = !semantic && search.search_plan.strategy == SearchPlan::kDeviceApproximate;
  Rows found;
  for (const std::string_view source : sources) {
    const bool relationships = relationship_source(source);
    std::vector<std::uint64_t> ids;
    for (const Row& row : rows) {
      const BindingValue* b = row.get(clause.variable);
      if (const auto* n = b->as_node(); n && !relationships) {
        if (auto node = state.view().node_dense(n->row)) ids.push_back(node->id().value);
      } else if (const auto* e = b->as_relationship(); e && relationships) {
        if (auto edge = state.view().edge_dense(e->row)) ids.push_back(edge->id().value);
      }
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    Rows part = QV_TRY(search_source(Row(), clause, source, k, approximate, state, context, &ids));
    for (Row& r : part) found.push_back(std::move(r));
  }
  if (semantic) {
    sort_semantic_rows(found, clause, context);
    if (found.size() > k) found.resize(k);
  }
  Rows out;
  for (const Row& hit : found) {
    const BindingValue* entity = hit.get(clause.variable);
    const BindingValue* score = hit.get(clause.score_variable);
    for (const Row& row : rows) {
      QV_CHECK(poll_row(out.size(), context));
      if (!(*row.get(clause.variable) == *entity)) continue;
      Row& copy = out.emplace_back(row);
      copy.insert(clause.score_variable, *score);
    }
  }
  return std::optional<Rows>(std::move(out));
}

}  // namespace

Result<Rows> vector_search(Rows rows, const op::Search& search, ExecutionState& state,
                           const ExecutionContext& context) {
  const SearchClause& clause = search.search;
  Rows out;
  if (!rows.empty()) {
    if (auto joint = QV_TRY(joint_search(rows, search, state, context))) {
      state.visible.insert(clause.variable);
      state.visible.insert(clause.score_variable);
      return std::move(*joint);
    }
    const bool semantic = clause.index == kSemanticIndex;
    if (!semantic && !context.vector_search_sources.contains(clause.index)) {
      return types::fail(ErrorCode::IndexUnavailable, "vector index is unavailable");
    }
    const bool approximate = !semantic && search.search_plan.strategy == SearchPlan::kDeviceApproximate;
    const std::uint64_t first_limit = QV_TRY(evaluate_non_negative_usize(clause.limit, &rows.front(), state, context));
    for (std::size_t r = 0; r < rows.size(); ++r) {
      QV_CHECK(types::check_execution(context));
      if (semantic) {
        const std::uint64_t k = QV_TRY(evaluate_non_negative_usize(clause.limit, &rows[r], state, context));
        Rows found = QV_TRY(search_source(rows[r], clause, kSemanticNodes, k, false, state, context));
        Rows more = QV_TRY(search_source(rows[r], clause, kSemanticRelationships, k, false, state, context));
        for (Row& m : more) found.push_back(std::move(m));
        sort_semantic_rows(found, clause, context);
        if (found.size() > k) found.resize(k);
        for (Row& f : found) out.push_back(std::move(f));
      } else {
        Rows found = QV_TRY(search_source(rows[r], clause, clause.index, first_limit, approximate, state, context));
        for (Row& f : found) out.push_back(std::move(f));
      }
      if (out.size() > context.row_budget) {
        return types::fail(ErrorCode::ResultBudgetExceeded, "query row budget exceeded");
      }
    }
  }
  state.visible.insert(clause.variable);
  state.visible.insert(clause.score_variable);
  return out;
}

}  // namespace qv::cypher::exec
