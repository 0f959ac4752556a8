#include "server/server/administration.h"

#include "graph/semantic/semantic_vectors.h"
#include "graph/store_index/store_index_graph.h"
#include "server/server/ddl_values.h"
#include "types/ascii.h"

namespace qv::server {

using types::ErrorCode;
using types::fail;
using types::Result;

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

Result<void> forgive_missing(Result<void> r, bool if_exists) {
  if (!r && if_exists && r.error().code() == ErrorCode::IndexUnavailable) return {};
  return r;
}

Result<graph::TemporalType> temporal_type(std::string_view text) {
  const std::string t = upper(text);
  using graph::TemporalType;
  if (t == "BOOLEAN") return TemporalType::Boolean;
  if (t == "INTEGER") return TemporalType::Integer;
  if (t == "FLOAT") return TemporalType::Float;
  if (t == "STRING") return TemporalType::String;
  if (t == "DATE") return TemporalType::Date;
  if (t == "LOCALTIME" || t == "LOCAL TIME") return TemporalType::LocalTime;
  if (t == "TIME" || t == "ZONEDTIME" || t == "ZONED TIME") return TemporalType::ZonedTime;
  if (t == "LOCALDATETIME" || t == "LOCAL DATETIME") return TemporalType::LocalDateTime;
  if (t == "DATETIME" || t == "ZONEDDATETIME" || t == "ZONED DATETIME") return TemporalType::ZonedDateTime;
  if (t == "DURATION") return TemporalType::Duration;
  return fail(ErrorCode::QueryType, "unsupported temporal scalar type");
}

Result<graph::AggregateSet> aggregate_set(const std::vector<std::string>& names) {
  graph::AggregateSet set;
  for (const auto& name : names) {
    const std::string n = upper(name);
    if (n == "AVG") {
      set.bits |= graph::AggregateSet::kAvg;
    } else if (n == "MIN") {
      set.bits |= graph::AggregateSet::kMin;
    } else if (n == "MAX") {
      set.bits |= graph::AggregateSet::kMax;
    } else if (n == "COUNT") {
      set.bits |= graph::AggregateSet::kCount;
    } else if (n == "SUM") {
      set.bits |= graph::AggregateSet::kSum;
    } else {
      return fail(ErrorCode::QueryType, "rollup contains an unsupported aggregate");
    }
  }
  return set;
}

Result<AdministrativeMutation> plan_embedding(const cypher::EmbeddingDefinition& d, const ProjectState& project,
                                              std::vector<graph::GraphMutation>& mutations,
                                              const graph::TextEmbedding* embedding, std::uint64_t execution_index) {
  if (!embedding) {
    return fail(ErrorCode::EmbeddingUnavailable, "CREATE EMBEDDING requires an active local embedding artifact");
  }
  const graph::EmbeddingProfile& model_profile = embedding->profile();
  QV_CHECK(model_profile.validate());
  const auto& project_profile = project.indexes->profile();
  if (!project_profile) {
    return fail(ErrorCode::EmbeddingProfileMismatch, "project embedding profile has not passed all-node activation");
  }
  if (!(*project_profile == model_profile)) {
    return fail(ErrorCode::EmbeddingProfileImmutable,
                "local embedding artifact differs from the project's active profile");
  }
  if (!types::ascii_iequals(d.model, "default")) {
    return fail(ErrorCode::EmbeddingProfileMismatch, "only the active project embedding model is supported");
  }
  const graph::Similarity similarity = QV_TRY(parse_similarity(d.similarity));
  if (similarity != project_profile->similarity) {
    return fail(ErrorCode::EmbeddingProfileMismatch, "CREATE EMBEDDING similarity differs from the active profile");
  }
  const graph::GraphStore& graph = *project.graph;
  const auto& names = graph.catalog();
  auto label = names.label_id(d.label);
  if (!label) return fail(ErrorCode::QueryType, "embedding label is not declared");
  auto source = names.property_id(d.source_property);
  if (!source) return fail(ErrorCode::QueryType, "embedding source property is not declared");
  std::optional<types::PropertyId> target = names.property_id(d.target_property);
  if (!target) {
    // The next free identifier after the statement's own declarations.
    graph::NameCatalog copy = names;
    for (const auto& m : mutations) {
      if (const auto* l = std::get_if<graph::mutation::DeclareLabel>(&m)) {
        QV_CHECK(copy.declare_label(l->name, l->id));
      } else if (const auto* p = std::get_if<graph::mutation::DeclareProperty>(&m)) {
        QV_CHECK(copy.declare_property(p->name, p->id));
      } else if (const auto* t = std::get_if<graph::mutation::DeclareRelationshipType>(&m)) {
        QV_CHECK(copy.declare_relationship_type(t->name, t->id));
      }
    }
    target = QV_TRY(copy.intern_property(d.target_property));
    mutations.push_back(graph::mutation::DeclareProperty{d.target_property, *target});
  }
  auto rows =
      QV_TRY(graph::embedding_rows(graph::StoreIndexGraph(graph), *label, *source, *embedding, execution_index));
  admin::CreateEmbedding record;
  record.name = d.name;
  record.label = label->value;
  record.source_property = source->value;
  record.target_property = target->value;
  record.model = d.model;
  record.profile = *project_profile;
  record.rows.reserve(rows.size());
  for (auto& row : rows) record.rows.push_back(EmbeddingRow{row.entity_id, std::move(row.words), row.version});
  return AdministrativeMutation(std::move(record));
}

}  // namespace

Result<std::optional<AdministrativeMutation>> administrative_mutation(const cypher::Statement& statement,
                                                                      const ProjectState& project,
                                                                      std::vector<graph::GraphMutation>& mutations,
                                                                      const graph::TextEmbedding* embedding,
                                                                      std::uint64_t execution_index) {
  using namespace cypher::stmt;
  if (const auto* s = std::get_if<CreateIndex>(&statement)) {
    return admin::CreateIndex{s->name, std::string(graph::graph_index_kind_name(s->kind)), s->label, s->properties};
  }
  if (const auto* s = std::get_if<CreateConstraint>(&statement)) {
    return admin::CreateConstraint{s->name, s->label, s->property};
  }
  if (const auto* s = std::get_if<RebuildIndex>(&statement)) return admin::RebuildIndex{s->name};
  if (const auto* s = std::get_if<DropIndex>(&statement)) return admin::DropIndex{s->name, s->if_exists};
  if (const auto* s = std::get_if<DropConstraint>(&statement)) return admin::DropConstraint{s->name, s->if_exists};
  if (std::holds_alternative<Query>(statement) || std::holds_alternative<CreateProject>(statement) ||
      std::holds_alternative<RenameProject>(statement) || std::holds_alternative<DropProject>(statement) ||
      std::holds_alternative<ImportDataset>(statement)) {
    return fail(ErrorCode::QueryType, "project lifecycle statement reached project executor");
  }
  if (const auto* s = std::get_if<AlterTemporalProperty>(&statement)) {
    admin::DeclareTemporal r;
    r.entity_kind = s->relationship ? types::EntityKind::Relationship : types::EntityKind::Node;
    r.label_or_type = s->label;
    r.property = s->property;
    r.scalar_type = s->temporal_type;
    r.retention_nanos = QV_TRY(duration_expression_nanos(s->retention));
    return AdministrativeMutation(std::move(r));
  }
  if (const auto* s = std::get_if<CreateRollup>(&statement)) {
    const auto& d = s->definition;
    admin::CreateRollup r;
    r.name = d.name;
    r.label = d.label;
    r.property = d.property;
    r.hopping = d.window == cypher::WindowSyntax::Hopping;
    r.width_nanos = QV_TRY(duration_expression_nanos(d.width));
    if (d.every) r.every_nanos = QV_TRY(duration_expression_nanos(*d.every));
    if (d.align) r.align_nanos = QV_TRY(instant_expression_nanos(*d.align));
    r.timezone = d.timezone;
    r.aggregates = d.aggregates;
    return AdministrativeMutation(std::move(r));
  }
  if (const auto* s = std::get_if<CreateEmbedding>(&statement)) {
    return QV_TRY(plan_embedding(s->definition, project, mutations, embedding, execution_index));
  }
  // The broker, SHOW and CHECK READ ONLY statements log no schema record.
  return std::optional<AdministrativeMutation>();
}

Result<void> apply_administrative(ProjectState& project, const AdministrativeMutation& record,
                                  std::int64_t commit_nanos) {
  const graph::GraphStore& graph = *project.graph;
  const graph::StoreIndexGraph view(graph);
  const auto& names = graph.catalog();
  auto result = std::visit(
      [&](const auto& r) -> Result<void> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, admin::CreateIndex>) {
          auto label = names.label_id(r.label);
          if (!label) return fail(ErrorCode::QueryType, "index label is not declared");
          graph::GraphIndexDefinition def;
          def.name = r.name;
          def.label = *label;
          for (const auto& p : r.properties) {
            auto id = names.property_id(p);
            if (!id) return fail(ErrorCode::QueryType, "index property is not declared");
            def.properties.push_back(*id);
          }
          const std::string kind = upper(r.kind);
          if (kind == "EQUALITY") {
            def.kind = graph::GraphIndexKind::Equality;
          } else if (kind == "RANGE") {
            def.kind = graph::GraphIndexKind::Range;
          } else if (kind == "TEXT") {
            def.kind = graph::GraphIndexKind::Text;
          } else if (kind == "VECTOR") {
            def.kind = graph::GraphIndexKind::Vector;
          } else {
            return fail(ErrorCode::QueryType, "unknown index family");
          }
          return make_unique_shared(project.indexes).create_with_vector_population(view, std::move(def), false);
        } else if constexpr (std::is_same_v<T, admin::CreateConstraint>) {
          auto label = names.label_id(r.label);
          if (!label) return fail(ErrorCode::QueryType, "constraint label is not declared");
          auto property = names.property_id(r.property);
          if (!property) return fail(ErrorCode::QueryType, "constraint property is not declared");
          graph::GraphIndexDefinition def{r.name, graph::GraphIndexKind::Equality, *label, {*property}, true};
          return make_unique_shared(project.indexes).create_with_vector_population(view, std::move(def), true);
        } else if constexpr (std::is_same_v<T, admin::RebuildIndex>) {
          return make_unique_shared(project.indexes).rebuild_deferred(view, r.name);
        } else if constexpr (std::is_same_v<T, admin::DropIndex>) {
          return forgive_missing(make_unique_shared(project.indexes).drop_index(r.name), r.if_exists);
        } else if constexpr (std::is_same_v<T, admin::DropConstraint>) {
          const graph::IndexEntry* entry = project.indexes->entry(r.name);
          if (!entry || !entry->definition.unique) {
            return forgive_missing(fail(ErrorCode::IndexUnavailable, "uniqueness constraint does not exist"),
                                   r.if_exists);
          }
          return forgive_missing(make_unique_shared(project.indexes).remove_definition(r.name), r.if_exists);
        } else if constexpr (std::is_same_v<T, admin::DeclareTemporal>) {
          auto property = names.property_id(r.property);
          if (!property) return fail(ErrorCode::QueryType, "temporal property is not declared");
          std::optional<std::uint64_t> target;
          if (r.entity_kind == types::EntityKind::Node) {
            if (auto label = names.label_id(r.label_or_type)) target = label->value;
          } else if (auto type = names.relationship_type_id(r.label_or_type)) {
            target = type->value;
          }
          if (!target) {
            return fail(ErrorCode::QueryType, "temporal declaration target is not declared in the project schema");
          }
          const graph::TemporalType type = QV_TRY(temporal_type(r.scalar_type));
          graph::TemporalDeclaration declaration{r.entity_kind, *target, *property, type, r.retention_nanos};
          return make_unique_shared(project.temporal).declare(declaration, commit_nanos);
        } else if constexpr (std::is_same_v<T, admin::CreateRollup>) {
          auto label = names.label_id(r.label);
          if (!label) return fail(ErrorCode::QueryType, "rollup label is not declared");
          auto property = names.property_id(r.property);
          if (!property) return fail(ErrorCode::QueryType, "rollup property is not declared");
          const graph::AggregateSet aggregates = QV_TRY(aggregate_set(r.aggregates));
          if (r.hopping && !r.every_nanos) return fail(ErrorCode::TemporalRange, "HOPPING rollup requires EVERY");
          graph::TemporalRollupDefinition definition;
          definition.name = r.name;
          definition.entity_kind = types::EntityKind::Node;
          definition.target = label->value;
          definition.property = *property;
          definition.window.kind = graph::FixedWindow{r.width_nanos, r.hopping ? *r.every_nanos : r.width_nanos};
          definition.window.align_nanos = r.align_nanos;
          definition.window.timezone = r.timezone;
          definition.window.aggregates = aggregates;
          definition.aggregates = aggregates;
          return make_unique_shared(project.temporal).create_rollup(std::move(definition));
        } else if constexpr (std::is_same_v<T, admin::CreateEmbedding>) {
          graph::EmbeddingIndexDefinition definition{r.name, types::LabelId{r.label},
                                                     types::PropertyId{r.source_property},
                                                     types::PropertyId{r.target_property}, r.model};
          std::vector<graph::EmbeddingRow> rows;
          rows.reserve(r.rows.size());
          for (const auto& row : r.rows) rows.push_back(graph::EmbeddingRow{row.node, row.words, row.version});
          return make_unique_shared(project.indexes)
              .create_embedding_with_vector_population(view, std::move(definition), r.profile, std::move(rows), true);
        } else {
          // The automatic semantic indexes, planned at one graph revision.
          if (r.graph_revision != graph.revision()) {
            return fail(types::Error(ErrorCode::TransactionConflict,
                                     "graph changed during semantic initialization; retry the query")
                            .with_retryable());
          }
          auto& indexes = make_unique_shared(project.indexes);
          QV_CHECK(indexes.initialize_semantic(r.profile));
          QV_CHECK(indexes.rebuild_deferred(view, graph::kSemanticNodes));
          return indexes.rebuild_deferred(view, graph::kSemanticRelationships);
        }
      },
      record);
  // The planner's cached statistics describe the schema before the record.
  if (result) project.statistics.reset();
  return result;
}

}  // namespace qv::server
