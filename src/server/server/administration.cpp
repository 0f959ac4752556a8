#include "server/server/administration.h"

#include "graph/store_index/store_index_graph.h"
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

}  // namespace

Result<std::optional<AdministrativeMutation>> administrative_mutation(const cypher::Statement& statement) {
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
  if (std::holds_alternative<CreateProject>(statement) || std::holds_alternative<RenameProject>(statement) ||
      std::holds_alternative<DropProject>(statement)) {
    return fail(ErrorCode::QueryType, "project lifecycle statement reached project executor");
  }
  if (std::holds_alternative<AlterTemporalProperty>(statement) || std::holds_alternative<CreateRollup>(statement) ||
      std::holds_alternative<CreateEmbedding>(statement)) {
    return fail(ErrorCode::QueryType, "statement is not available in this database");
  }
  return std::optional<AdministrativeMutation>();
}

Result<void> apply_administrative(ProjectState& project, const AdministrativeMutation& record) {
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
            return forgive_missing(
                fail(ErrorCode::IndexUnavailable, "uniqueness constraint does not exist"), r.if_exists);
          }
          return forgive_missing(make_unique_shared(project.indexes).remove_definition(r.name), r.if_exists);
        } else {
          // Temporal, rollup, embedding and semantic records are logged in
          // their full form but not carried out by this database yet.
          return fail(ErrorCode::QueryType, "statement is not available in this database");
        }
      },
      record);
  // The planner's cached statistics describe the schema before the record.
  if (result) project.statistics.reset();
  return result;
}

}  // namespace qv::server
