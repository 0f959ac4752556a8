// The local text-embedding model as the database holds it: binding, the
// activation of a project's embedding profile through the log (begin,
// acknowledge, activate, abort), the automatic semantic indexes of a
// project, and the vector changes a write needs.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "graph/semantic/semantic_texts.h"
#include "graph/semantic/semantic_vectors.h"
#include "graph/store_index/store_index_graph.h"
#include "server/server/database.h"
#include "server/server/database_internal.h"
#include "types/fresh_ids.h"

namespace qv::server {

using types::Bookmark;
using types::Error;
using types::ErrorCode;
using types::fail;
using types::ProjectId;
using types::Result;
using Kind = EmbeddingProfileCommand::Kind;

namespace {

// The profile rebuilt from its six defining fields.
Result<void> check_profile_hash(const graph::EmbeddingProfile& p) {
  auto rebuilt = QV_TRY(
      graph::EmbeddingProfile::new_(p.model_hash, p.tokenizer_hash, p.dimension, p.dtype, p.normalized, p.similarity));
  if (rebuilt.profile_hash != p.profile_hash) {
    return fail(ErrorCode::EmbeddingProfileMismatch, "embedding profile hash is invalid");
  }
  return {};
}

bool zero_hash(const graph::Digest32& h) {
  return std::all_of(h.begin(), h.end(), [](std::uint8_t b) { return b == 0; });
}

bool nil(const ProjectId& id) {
  const auto bytes = id.uuid.bytes();
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

bool same_subject(const EmbeddingActivation& a, const EmbeddingProfileCommand& c) {
  return a.subject.project == c.project && a.subject.profile_hash == c.named_hash();
}

}  // namespace

// ---------------------------------------------------------------------------
// The activation commands on the state

Result<void> staged_embedding_profile_command(DatabaseState& state, const EmbeddingProfileCommand& c) {
  const auto invalid_subject = [&]() -> Result<void> {
    if (nil(c.project) || zero_hash(c.named_hash())) {
      return fail(ErrorCode::InvalidData, "invalid artifact activation subject");
    }
    return {};
  };
  auto& pending = state.embedding_activation;
  switch (c.kind) {
    case Kind::Begin: {
      if (pending) {
        return fail(ErrorCode::TransactionConflict, "another embedding-profile activation is already in progress");
      }
      const ProjectState* project = state.project(c.project);
      if (!project) return fail(ErrorCode::ProjectNotFound, "project does not exist");
      if (!project->indexes->embedding_profile_is_mutable()) {
        return fail(ErrorCode::EmbeddingProfileImmutable, "embedding profile is fixed by existing vector state");
      }
      QV_CHECK(check_profile_hash(c.profile));
      QV_CHECK(invalid_subject());
      pending = EmbeddingActivation{c.profile, ActivationSubject{c.project, c.profile.profile_hash}, false};
      return {};
    }
    case Kind::Acknowledge: {
      if (!pending) return fail(ErrorCode::TransactionConflict, "no embedding-profile activation is in progress");
      if (!same_subject(*pending, c)) {
        return fail(ErrorCode::TransactionConflict, "readiness acknowledgement names a different embedding profile");
      }
      QV_CHECK(invalid_subject());
      // One node: its acknowledgement makes the barrier ready.
      pending->ready = true;
      return {};
    }
    case Kind::Activate: {
      if (!pending) return fail(ErrorCode::TransactionConflict, "no embedding-profile activation is in progress");
      if (!same_subject(*pending, c)) {
        return fail(ErrorCode::TransactionConflict, "activation names a different embedding profile");
      }
      QV_CHECK(invalid_subject());
      if (!pending->ready) return fail(ErrorCode::GpuAdmissionFailure, "artifact activation is not locally ready");
      QV_CHECK(pending->profile.validate());
      if (pending->profile.profile_hash != pending->subject.profile_hash) {
        return fail(ErrorCode::CorruptStorage, "embedding profile does not match its readiness barrier");
      }
      ProjectState* project = state.project_mut(c.project);
      if (!project) return fail(ErrorCode::ProjectNotFound, "project does not exist");
      graph::IndexCatalog catalog = *project->indexes;
      QV_CHECK(catalog.activate_profile(pending->profile));
      project->indexes = std::make_shared<graph::IndexCatalog>(std::move(catalog));
      project->statistics.reset();
      pending.reset();
      return {};
    }
    case Kind::Abort: {
      if (!pending) return fail(ErrorCode::TransactionConflict, "no embedding-profile activation is in progress");
      if (!same_subject(*pending, c)) {
        return fail(ErrorCode::TransactionConflict, "abort does not match the pending embedding profile");
      }
      pending.reset();
      return {};
    }
  }
  return fail(ErrorCode::Internal, "unknown embedding-profile command");
}

// ---------------------------------------------------------------------------
// Binding and readiness

Result<void> Database::bind_text_embedding(graph::TextEmbeddingRef model) {
  if (!model) return fail(ErrorCode::InvalidData, "text-embedding model is missing");
  QV_CHECK(check_profile_hash(model->profile()));
  types::LockGuard lock(embedding_mutex_);
  if (text_embedding_ && !(text_embedding_->profile() == model->profile())) {
    return fail(ErrorCode::EmbeddingProfileImmutable, "a different local embedding profile is already bound");
  }
  text_embedding_ = std::move(model);
  return {};
}

graph::TextEmbeddingRef Database::text_embedding() const {
  types::LockGuard lock(embedding_mutex_);
  return text_embedding_;
}

Result<std::optional<EmbeddingActivation>> Database::pending_embedding_profile() {
  if (stopped()) return fail(stopped_error());
  types::SharedLock lock(state_mutex_);
  return state_.embedding_activation;
}

Result<std::optional<graph::EmbeddingProfile>> Database::project_embedding_profile(const ProjectId& project) {
  if (stopped()) return fail(stopped_error());
  types::SharedLock lock(state_mutex_);
  const ProjectState* p = state_.project(project);
  if (!p) return fail(ErrorCode::ProjectNotFound, "project does not exist");
  return p->indexes->profile();
}

Result<void> Database::validate_embedding_profile_readiness(const ProjectId& project,
                                                            const graph::EmbeddingProfile& profile) {
  QV_CHECK(check_profile_hash(profile));
  const bool backend_bound = with_execution_backend([](const execution::ExecutionBackend* b) { return b != nullptr; });
  if (!backend_bound) {
    return fail(ErrorCode::GpuAdmissionFailure,
                "local embedding artifacts or resident execution backend are not ready");
  }
  const graph::TextEmbeddingRef model = text_embedding();
  if (!model) return fail(ErrorCode::EmbeddingUnavailable, "the local text embedding artifact is not bound");
  if (model->profile().profile_hash != profile.profile_hash) {
    return fail(ErrorCode::GpuAdmissionFailure,
                "local embedding artifacts or resident execution backend are not ready");
  }
  types::SharedLock lock(state_mutex_);
  const ProjectState* p = state_.project(project);
  if (!p) return fail(ErrorCode::ProjectNotFound, "project does not exist");
  const auto& active = p->indexes->profile();
  if (active && *active == profile) return {};
  if (!p->indexes->embedding_profile_is_mutable()) {
    return fail(ErrorCode::EmbeddingProfileImmutable, "embedding profile is fixed by existing vector state");
  }
  return {};
}

Result<Bookmark> Database::commit_control(EmbeddingProfileCommand command, const types::Uuid& request_id) {
  auto committed = QV_TRY(commit_scoped_with_timeout_from(
      DatabaseMutation{dbm::EmbeddingProfile{std::move(command)}}, WriteClass::EmbeddingProfile, std::nullopt,
      request_id, kAdmitInternal, options_.request_timeout, types::fresh_connection_id()));
  return committed.bookmark;
}

Result<bool> Database::maintain_local_artifact_readiness() {
  auto pending = QV_TRY(pending_embedding_profile());
  if (!pending) return false;
  const graph::TextEmbeddingRef model = text_embedding();
  if (!model) return fail(ErrorCode::EmbeddingUnavailable, "the local text embedding artifact is not bound");
  if (model->profile().profile_hash != pending->subject.profile_hash) return false;
  const ProjectId project = pending->subject.project;
  const graph::Digest32 hash = pending->subject.profile_hash;
  QV_CHECK(validate_embedding_profile_readiness(project, model->profile()));
  if (!pending->ready) {
    QV_CHECK(commit_control(EmbeddingProfileCommand{Kind::Acknowledge, project, {}, hash}, types::fresh_uuid()));
  }
  auto again = QV_TRY(pending_embedding_profile());
  if (again && again->ready) {
    QV_CHECK(commit_control(EmbeddingProfileCommand{Kind::Activate, project, {}, hash}, types::fresh_uuid()));
  }
  return true;
}

Result<void> Database::ensure_embedding_profile_activated(const ProjectId& project) {
  const graph::TextEmbeddingRef model = text_embedding();
  if (!model) return fail(ErrorCode::EmbeddingUnavailable, "the local text embedding artifact is not bound");
  const graph::EmbeddingProfile profile = model->profile();
  QV_CHECK(validate_embedding_profile_readiness(project, profile));
  auto active = QV_TRY(project_embedding_profile(project));
  if (active && *active == profile) return {};
  auto pending = QV_TRY(pending_embedding_profile());
  if (!pending) {
    QV_CHECK(commit_control(EmbeddingProfileCommand{Kind::Begin, project, profile, {}}, types::fresh_uuid()));
  } else if (!(pending->subject.project == project && pending->subject.profile_hash == profile.profile_hash)) {
    return fail(Error(ErrorCode::TransactionConflict, "another artifact activation is already in progress")
                    .with_retry_after_ms(25));
  }
  const auto deadline = types::MonotonicClock::now() + options_.request_timeout;
  QV_CHECK(maintain_local_artifact_readiness());
  for (;;) {
    active = QV_TRY(project_embedding_profile(project));
    if (active && *active == profile) return {};
    if (types::MonotonicClock::now() >= deadline) {
      auto current = QV_TRY(pending_embedding_profile());
      if (current && current->subject.project == project && current->subject.profile_hash == profile.profile_hash) {
        (void)commit_control(EmbeddingProfileCommand{Kind::Abort, project, {}, profile.profile_hash},
                             types::fresh_uuid());
      }
      active = QV_TRY(project_embedding_profile(project));
      if (active && *active == profile) return {};
      return fail(
          Error(ErrorCode::DeadlineExceeded, "embedding profile is waiting for every active node's verified artifacts")
              .with_retry_after_ms(25));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    QV_CHECK(maintain_local_artifact_readiness());
  }
}

Result<void> Database::ensure_automatic_semantic(const ProjectId& project) {
  const graph::TextEmbeddingRef model = text_embedding();
  if (!model) return {};
  auto initialised = [](const ProjectState& p) {
    return p.indexes->entry(graph::kSemanticNodes) && p.indexes->entry(graph::kSemanticRelationships);
  };
  {
    types::SharedLock lock(state_mutex_);
    const ProjectState* p = state_.project(project);
    if (!p) return fail(ErrorCode::ProjectNotFound, "project does not exist");
    if (initialised(*p)) return {};
  }
  types::LockGuard semantic(semantic_mutex_);
  QV_CHECK(ensure_embedding_profile_activated(project));
  std::shared_ptr<const ProjectState> state;
  Bookmark applied;
  {
    types::SharedLock lock(state_mutex_);
    auto it = state_.projects.find(project);
    if (it == state_.projects.end()) return fail(ErrorCode::ProjectNotFound, "project does not exist");
    state = it->second;
    applied = state_.applied;
  }
  if (initialised(*state)) return {};
  auto texts = QV_TRY(graph::semantic_texts(*state->graph));
  auto vectors = QV_TRY(graph::resolve_semantic_texts(texts, *model, applied.index));
  dbm::Graph write;
  write.project = project;
  write.validation.snapshot = applied;
  write.vectors = std::move(vectors);
  write.administrative = admin::InitializeSemantic{model->profile(), state->graph->revision()};
  state.reset();
  QV_CHECK(commit_scoped_with_timeout_from(std::move(write), WriteClass::Graph, project, types::fresh_uuid(),
                                           kAdmitStatement, options_.request_timeout, types::fresh_connection_id()));
  return {};
}

// ---------------------------------------------------------------------------
// The vector changes of a write

Result<std::vector<graph::ResolvedVectorMutation>> resolve_embedding_mutations(
    const ProjectState& project, std::span<const graph::GraphMutation> mutations, const graph::TextEmbedding* model,
    std::uint64_t stamp) {
  std::vector<graph::ResolvedVectorMutation> out;
  if (mutations.empty()) return out;
  const graph::IndexCatalog& catalog = *project.indexes;
  if (catalog.entry(graph::kSemanticNodes)) {
    if (!model) {
      return fail(ErrorCode::EmbeddingUnavailable, "automatic semantic updates require the active local encoder");
    }
    auto delta = QV_TRY(graph::semantic_text_delta(*project.graph, {}, mutations));
    out = QV_TRY(graph::resolve_semantic_texts(delta, *model, stamp));
  }
  const auto& definitions = catalog.embeddings();
  if (definitions.empty()) return out;

  std::set<types::PropertyId> sources;
  for (const auto& [name, d] : definitions) sources.insert(d.source_property);
  std::set<std::uint64_t> touched;
  for (const auto& m : mutations) {
    if (const auto* insert = std::get_if<graph::mutation::InsertNode>(&m)) {
      touched.insert(insert->input.id.value);
    } else if (const auto* add = std::get_if<graph::mutation::AddNodeLabels>(&m)) {
      touched.insert(add->node.value);
    } else if (const auto* remove = std::get_if<graph::mutation::RemoveNodeLabels>(&m)) {
      touched.insert(remove->node.value);
    } else if (const auto* del = std::get_if<graph::mutation::DeleteNode>(&m)) {
      touched.insert(del->node.value);
    } else if (const auto* set = std::get_if<graph::mutation::SetNodeProperty>(&m);
               set && sources.contains(set->property)) {
      touched.insert(set->node.value);
    }
  }
  if (touched.empty()) return out;

  // The graph as the statement leaves it.
  graph::GraphStore view = *project.graph;
  for (const auto& m : mutations) QV_CHECK(view.apply(m));
  struct Touched {
    std::uint64_t id = 0;
    bool exists = false;
    std::vector<types::LabelId> labels;
    std::vector<graph::PropertyPair> properties;
  };
  std::vector<Touched> nodes;
  nodes.reserve(touched.size());
  for (std::uint64_t id : touched) {
    Touched t;
    t.id = id;
    if (auto node = view.node(types::NodeId{id})) {
      t.exists = true;
      auto labels = node->labels();
      t.labels.assign(labels.begin(), labels.end());
      t.properties = node->properties();
    }
    nodes.push_back(std::move(t));
  }

  const auto& profile = catalog.profile();
  if (!profile) {
    return fail(ErrorCode::EmbeddingProfileMismatch, "embedding definitions exist without a project profile");
  }
  QV_CHECK(profile->validate());
  if (!model) {
    return fail(ErrorCode::EmbeddingUnavailable,
                "updating an embedded source requires the active local embedding artifact");
  }
  if (!(model->profile() == *profile)) {
    return fail(ErrorCode::EmbeddingProfileMismatch,
                "local embedding artifact differs from the project's active profile");
  }
  for (const auto& [name, d] : definitions) {
    std::vector<std::uint64_t> ids;
    std::vector<std::string> texts;
    for (const auto& t : nodes) {
      const graph::PropertyPair* source = nullptr;
      if (t.exists && std::find(t.labels.begin(), t.labels.end(), d.label) != t.labels.end()) {
        for (const auto& p : t.properties) {
          if (p.first == d.source_property) source = &p;
        }
      }
      if (!source || source->second.is_null()) {
        out.push_back(graph::ResolvedVectorMutation::remove(d.target_property, t.id, stamp));
      } else if (source->second.kind() == types::ValueKind::String) {
        ids.push_back(t.id);
        texts.emplace_back(source->second.as_string().view());
      } else {
        return fail(ErrorCode::QueryType, "embedding source property must remain a string or NULL");
      }
    }
    if (texts.empty()) continue;
    auto vectors = QV_TRY(graph::embed_complete_texts(*model, texts));
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto words = QV_TRY(profile->quantize(vectors[i]));
      out.push_back(graph::ResolvedVectorMutation::upsert(d.target_property, ids[i], std::move(words), stamp));
    }
  }
  return out;
}

}  // namespace qv::server
