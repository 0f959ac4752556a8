#include "cypher/exec/vector_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "cypher/exec/evaluator.h"
#include "cypher/exec/plan_driver.h"
#include "cypher/syntax/row_reads.h"
#include "execution/backend/resident_vectors.h"
#include "graph/index/definitions.h"
#include "graph/index/vector/ivfpq_index.h"

namespace qv::cypher::exec {

using types::ErrorCode;
using types::Result;

namespace {

using graph::kGraphSemantic;
using graph::kSemanticNodes;
using graph::kSemanticRelationships;

constexpr std::uint64_t kRelationshipOwner = graph::kSemanticRelationshipsProperty.value;
constexpr std::uint64_t kSemanticNodeOwner = graph::kSemanticNodesProperty.value;

const graph::VectorSearchSource* find_source(const ExecutionContext& context, std::string_view index) {
  auto it = context.vector_search_sources.find(index);
  return it == context.vector_search_sources.end() || !it->second.column ? nullptr : &it->second;
}

// Only the relationship owner code holds relationship vectors; an unknown
// source counts as a node source.
bool relationship_source(const ExecutionContext& context, std::string_view index) {
  const graph::VectorSearchSource* source = find_source(context, index);
  return source && source->owner == kRelationshipOwner;
}

struct VisibleHit {
  BindingValue binding;
  EntityDependency dependency;
  std::uint64_t revision = 0;
};

// The hit's entity when the statement sees it in a visible layer (a
// relationship with both endpoints visible too).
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

// Every active, selected, visible row of the column scored against the
// query, best first, at most k.
Result<std::vector<graph::VectorHit>> exact_search(const graph::VectorIndex& column, std::vector<float> query,
                                                   std::uint64_t k, const std::vector<std::uint64_t>* candidates,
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
    if (candidates && !std::binary_search(candidates->begin(), candidates->end(), id)) continue;
    if (!visible_hit(state, relationships, id)) continue;
    if (!column.vector_into(r, stored.data())) continue;
    hits.push_back({id, graph::public_score(column.similarity(), query, stored)});
  }
  graph::sort_hits(hits, column.similarity());
  if (hits.size() > k) hits.resize(k);
  return hits;
}

// The backend operators may use: the context's, when the plan allows it.
const execution::ExecutionBackend* available_backend(const ExecutionState& state, const ExecutionContext& context) {
  return state.backend_allowed ? context.backend : nullptr;
}

// Whether the backend holds the project's image at the statement's version.
bool backend_in_step(const execution::ExecutionBackend& backend, const ExecutionState& state,
                     const ExecutionContext& context) {
  const auto bookmark = backend.resident_bookmark(context.project_id);
  const auto revision = backend.resident_graph_revision(context.project_id);
  return bookmark && *bookmark == context.expected_bookmark && revision && *revision == state.view().revision();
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
  if (const graph::VectorSearchSource* nodes = find_source(context, kSemanticNodes)) {
    ascending = nodes->column->similarity() == graph::Similarity::Euclidean;
  }
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    const double ka = score_key(a, clause.score_variable);
    const double kb = score_key(b, clause.score_variable);
    const auto c = std::strong_order(ka, kb);
    return ascending ? c < 0 : c > 0;
  });
}

SearchClause naming(const SearchClause& clause, std::string_view index) {
  SearchClause copy = clause;
  copy.index = std::string(index);
  return copy;
}

// One search per source restricted to the entities given for its kind
// (ascending, no two alike), best first; the semantic index merges its node
// and relationship sources and keeps the best k of both. `first` is the row
// the limit of the merged search is read against.
Result<Rows> joint_hits(const op::Search& search, const Row& first, const std::vector<std::uint64_t>& nodes,
                        const std::vector<std::uint64_t>& relationships, ExecutionState& state,
                        const ExecutionContext& context) {
  const SearchClause& clause = search.search;
  const bool semantic = clause.index == kGraphSemantic;
  std::vector<std::string_view> sources;
  if (semantic) {
    sources = {kSemanticNodes, kSemanticRelationships};
  } else {
    sources = {clause.index};
  }
  Rows found;
  for (const std::string_view source : sources) {
    const std::vector<std::uint64_t>& ids = relationship_source(context, source) ? relationships : nodes;
    Rows part =
        QV_TRY(vector_search_with_selection(Rows(1), naming(clause, source), search.search_plan, &ids, state, context));
    for (Row& r : part) found.push_back(std::move(r));
  }
  if (semantic) {
    sort_semantic_rows(found, clause, context);
    const std::uint64_t k = QV_TRY(evaluate_non_negative_usize(clause.limit, &first, state, context));
    if (found.size() > k) found.resize(k);
  }
  return found;
}

void sort_unique(std::vector<std::uint64_t>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// Every row binds the variable to an entity and the search itself reads no
// row: one search per source, restricted to the bound entities, then joined
// back to the rows, so the output follows the ranking and then input order.
Result<std::optional<Rows>> joint_search(const Rows& rows, const op::Search& search, ExecutionState& state,
                                         const ExecutionContext& context) {
  const SearchClause& clause = search.search;
  if (expression::reads_row(clause.input.expression) || expression::reads_row(clause.limit)) {
    return std::optional<Rows>();
  }
  for (const Row& row : rows) {
    const BindingValue* b = row.get(clause.variable);
    if (!b || (!b->as_node() && !b->as_relationship())) return std::optional<Rows>();
  }
  std::vector<std::uint64_t> nodes, relationships;
  for (const Row& row : rows) {
    const BindingValue* b = row.get(clause.variable);
    if (const auto* n = b->as_node()) {
      if (auto node = state.view().node_dense(n->row)) nodes.push_back(node->id().value);
    } else if (const auto* e = b->as_relationship()) {
      if (auto edge = state.view().edge_dense(e->row)) relationships.push_back(edge->id().value);
    }
  }
  sort_unique(nodes);
  sort_unique(relationships);
  const Rows found = QV_TRY(joint_hits(search, rows.front(), nodes, relationships, state, context));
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

// One row's hits with where they came from.
struct SearchAnswer {
  std::vector<graph::VectorHit> hits;
  std::uint32_t candidate_budget = 0;
  graph::Digest32 build_generation{};
};

Result<SearchAnswer> search_backend(const execution::ExecutionBackend& backend, std::vector<float> query,
                                    const std::vector<std::uint64_t>* candidates, std::uint64_t k, bool approximate,
                                    const graph::VectorSearchSource& source, const ExecutionState& state,
                                    const ExecutionContext& context) {
  execution::ResidentVectorQuery request;
  request.queries = std::move(query);
  if (candidates) request.entity_filter = *candidates;
  request.project = context.project_id;
  request.property = types::PropertyId{source.owner};
  request.query_count = 1;
  request.k = k;
  request.approximate = approximate;
  request.layers = state.layers;
  execution::ResidentVectorSearchResult answer = QV_TRY(backend.search_vectors(request, context.cancellation));
  if (answer.project != context.project_id || answer.bookmark != context.expected_bookmark ||
      answer.profile.profile_hash != source.profile_hash || answer.approximate_requested != approximate ||
      answer.hits.size() != 1) {
    return types::fail(ErrorCode::CorruptStorage, "resident vector evidence differs from its physical query contract");
  }
  return SearchAnswer{std::move(answer.hits.front()), answer.ann_candidate_count, answer.ann_build_generation};
}

}  // namespace

Result<Rows> vector_search_with_selection(const Rows& rows, const SearchClause& clause, SearchPlan cell,
                                          const std::vector<std::uint64_t>* candidates, ExecutionState& state,
                                          const ExecutionContext& context) {
  if (clause.index == kGraphSemantic) {
    Rows out;
    for (const Row& row : rows) {
      const std::uint64_t k = QV_TRY(evaluate_non_negative_usize(clause.limit, &row, state, context));
      const Rows one{row};
      Rows found = QV_TRY(
          vector_search_with_selection(one, naming(clause, kSemanticNodes), SearchPlan{}, candidates, state, context));
      Rows more = QV_TRY(vector_search_with_selection(one, naming(clause, kSemanticRelationships), SearchPlan{},
                                                      candidates, state, context));
      for (Row& m : more) found.push_back(std::move(m));
      sort_semantic_rows(found, clause, context);
      if (found.size() > k) found.resize(k);
      for (Row& f : found) out.push_back(std::move(f));
    }
    return out;
  }
  const graph::VectorSearchSource* found_source = find_source(context, clause.index);
  if (!found_source) return types::fail(ErrorCode::IndexUnavailable, "vector index is unavailable");
  const graph::VectorSearchSource& source = *found_source;
  const bool relationships = source.owner == kRelationshipOwner;
  const std::uint64_t first_limit =
      QV_TRY(evaluate_non_negative_usize(clause.limit, rows.empty() ? nullptr : &rows.front(), state, context));

  const execution::ExecutionBackend* backend = available_backend(state, context);
  bool approximate = false;
  if (source.owner == kRelationshipOwner || source.owner == kSemanticNodeOwner) {
    // The semantic sources choose for themselves: the index pays off only on
    // a device that holds the image, for a small k over a large column.
    const std::uint64_t budget = source.approximate ? source.approximate->config().candidate_budget : 0;
    const std::uint64_t vectors = source.column->len();
    approximate = source.approximate && !candidates && first_limit <= budget && budget < (std::uint64_t{1} << 62) &&
                  vectors > 4 * budget && backend && backend->kind() != execution::BackendKind::Cpu &&
                  backend_in_step(*backend, state, context);
    if (approximate) {
      cell = SearchPlan{SearchPlan::kDeviceApproximate, 1,
                        static_cast<std::uint32_t>(std::min<std::uint64_t>(budget, UINT32_MAX)), vectors, 0};
    } else {
      cell.strategy = SearchPlan::kNotPlanned;
    }
  } else {
    approximate = cell.strategy == SearchPlan::kDeviceApproximate;
  }
  if (rows.empty()) return Rows{};

  const EvalEnv env = EvalEnv::of(state, context);
  Rows out;
  for (const Row& row : rows) {
    QV_CHECK(types::check_execution(context));
    const std::uint64_t k = QV_TRY(evaluate_non_negative_usize(clause.limit, &row, state, context));

    // A variable the row already binds to an existing entity of the
    // source's kind restricts the search to it; a binding of the other kind,
    // or of no entity at all, finds nothing.
    const BindingValue* bound = row.get(clause.variable);
    if (bound && bound->is_absent()) bound = nullptr;
    std::vector<std::uint64_t> single;
    const std::vector<std::uint64_t>* restrict_to = candidates;
    if (bound) {
      if (const auto* n = bound->as_node()) {
        if (relationships) continue;
        if (auto node = state.view().node_dense(n->row)) single.push_back(node->id().value);
      } else if (const auto* e = bound->as_relationship()) {
        if (!relationships) continue;
        if (auto edge = state.view().edge_dense(e->row)) single.push_back(edge->id().value);
      } else {
        continue;
      }
      // A binding to an entity that no longer exists restricts nothing.
      restrict_to = single.empty() ? nullptr : &single;
    }

    std::vector<float> query = QV_TRY(query_vector(clause, row, env, context));
    SearchAnswer answer;
    if (backend && backend_in_step(*backend, state, context)) {
      answer = QV_TRY(search_backend(*backend, std::move(query), restrict_to, k, approximate, source, state, context));
    } else if (approximate) {
      if (!source.approximate) {
        return types::fail(ErrorCode::IndexUnavailable, "physical IVF-PQ access path is unavailable");
      }
      answer.hits = QV_TRY(source.approximate->search(*source.column, query, k));
      if (restrict_to) {
        std::erase_if(answer.hits, [&](const graph::VectorHit& h) {
          return !std::binary_search(restrict_to->begin(), restrict_to->end(), h.entity_id);
        });
      }
      answer.candidate_budget = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(source.approximate->config().candidate_budget, UINT32_MAX));
      answer.build_generation = source.approximate->build_generation();
    } else {
      answer.hits =
          QV_TRY(exact_search(*source.column, std::move(query), k, restrict_to, state, relationships, context));
    }
    for (const auto& hit : answer.hits) {
      if (!std::isfinite(hit.score)) {
        return types::fail(ErrorCode::CorruptStorage, "vector search returned a non-finite exact score");
      }
    }

    VectorSearchTrace trace;
    trace.index = clause.index;
    trace.profile_hash = source.profile_hash;
    trace.build_generation = answer.build_generation;
    trace.expected_bookmark = context.expected_bookmark;
    trace.candidate_budget = answer.candidate_budget;
    trace.approximate = approximate;
    for (const auto& hit : answer.hits) {
      QV_CHECK(types::check_execution(context));
      auto visible = visible_hit(state, relationships, hit.entity_id);
      if (!visible) continue;
      state.record_entity(visible->dependency, visible->revision);
      if (bound && !(*bound == visible->binding)) continue;
      trace.hits.push_back(hit);
      Row copy = row;
      copy.insert(clause.variable, std::move(visible->binding));
      copy.insert(clause.score_variable, BindingValue(ResultValue(types::ScalarValue::float_(hit.score))));
      out.push_back(std::move(copy));
    }
    if (state.vector_search_traces.size() >= kMaxVectorSearchTraces || trace.hits.size() > kMaxVectorTraceHits) {
      return types::fail(ErrorCode::ResultBudgetExceeded, "vector evidence trace exceeds its bounded execution budget");
    }
    state.vector_search_traces.push_back(std::move(trace));
    if (out.size() > context.row_budget) {
      return types::fail(ErrorCode::ResultBudgetExceeded, "query row budget exceeded");
    }
  }
  return out;
}

Result<Rows> vector_search(Rows rows, const op::Search& search, ExecutionState& state,
                           const ExecutionContext& context) {
  const SearchClause& clause = search.search;
  Rows out;
  if (!rows.empty()) {
    if (auto joint = QV_TRY(joint_search(rows, search, state, context))) {
      out = std::move(*joint);
    } else {
      out = QV_TRY(vector_search_with_selection(rows, clause, search.search_plan, nullptr, state, context));
    }
  }
  state.visible.insert(clause.variable);
  state.visible.insert(clause.score_variable);
  return out;
}

Result<Rows> vector_search_nodes(std::span<const std::uint32_t> nodes, const op::Search& search, ExecutionState& state,
                                 const ExecutionContext& context) {
  const SearchClause& clause = search.search;
  Rows out;
  if (!nodes.empty()) {
    if (expression::reads_row(clause.input.expression) || expression::reads_row(clause.limit)) {
      // A search per row: the rows as the MATCH would give them.
      Rows rows;
      rows.reserve(nodes.size());
      for (const std::uint32_t n : nodes) rows.emplace_back().insert(clause.variable, BindingValue::node(n));
      return vector_search(std::move(rows), search, state, context);
    }
    // Each row binds the variable to one node and nothing else, so the
    // joint search's rows are its hits as they come.
    std::vector<std::uint64_t> ids;
    ids.reserve(nodes.size());
    for (const std::uint32_t n : nodes) {
      if (auto node = state.view().node_dense(n)) ids.push_back(node->id().value);
    }
    sort_unique(ids);
    static const Row kEmpty;
    out = QV_TRY(joint_hits(search, kEmpty, ids, {}, state, context));
  }
  state.visible.insert(clause.variable);
  state.visible.insert(clause.score_variable);
  return out;
}

}  // namespace qv::cypher::exec
