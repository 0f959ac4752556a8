// The database's one execution backend: its binding at start-up and the
// republication of a project's resident image on demand.

#include "server/server/database.h"

#include <optional>
#include <vector>

#include "types/parallel.h"

namespace qv::server {

using execution::ExecutionBackend;
using types::Error;
using types::ErrorCode;
using types::fail;
using types::ProjectId;
using types::Result;

Result<void> Database::bind_execution_backend(std::unique_ptr<ExecutionBackend> backend) {
  if (!backend) return fail(ErrorCode::InvalidData, "execution backend is missing");
  if (stopped()) return fail(ErrorCode::CorruptStorage, "{}", kStoppedMessage);
  types::UniqueLock backend_lock(backend_mutex_);
  // Refused before anything changes: a second binding must not rebuild
  // indexes or re-admit images on a backend it then drops.
  // One lent to a republication is still bound.
  if (backend_ || memory_backend_) return fail(ErrorCode::InvalidData, "database execution backend is already bound");
  types::UniqueLock lock(state_mutex_);

  for (auto& [id, project] : state_.projects) {
    QV_CHECK(build_pending_vectors(project, *backend, true));
    make_unique_shared(project).statistics.reset();
  }

  std::vector<ProjectId> ids;
  ids.reserve(state_.projects.size());
  for (const auto& [id, project] : state_.projects) ids.push_back(id);
  std::vector<const ProjectState*> projects;
  projects.reserve(ids.size());
  for (const ProjectId& id : ids) {
    const ProjectState* p = state_.project(id);
    if (!p) return fail(ErrorCode::Internal, "project disappeared during execution admission");
    projects.push_back(p);
  }
  // An image reads its own project's state alone, so the images of an open
  // with several projects are built side by side; they are admitted in the
  // projects' order, and the first failure in that order is the answer.
  // The bodies run on other threads while this one holds the state's lock.
  const types::Bookmark applied = state_.applied;
  std::vector<std::optional<Result<execution::ResidentProjectImage>>> built(ids.size());
  types::parallel_for(tbb::blocked_range<std::size_t>(0, ids.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) {
      const ProjectState& p = *projects[i];
      built[i].emplace(execution::ResidentProjectImage::build(ids[i], applied, *p.graph, *p.temporal, *p.indexes));
    }
  });
  std::uint64_t resident_total = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const ProjectId& id = ids[i];
    auto image = QV_TRY(std::move(*built[i]));
    built[i].reset();
    std::uint64_t total = 0;
    if (__builtin_add_overflow(resident_total, image.resident_bytes(), &total)) {
      return fail(ErrorCode::GpuAdmissionFailure, "resident byte overflow");
    }
    Result<void> admitted = backend->admit_project(std::move(image));
    if (!admitted) {
      if (admitted.error().code() != ErrorCode::GpuAdmissionFailure) return fail(std::move(admitted.error()));
      // No room for the image: the open goes on as a write whose image found
      // no room did, the project left to the host until a write asks for its
      // image again (a rebuild now would meet the same room, and hold staging
      // while the rest of the open reserves). A refusal here would refuse a
      // state the database took while open (writes are committed whether or
      // not their image follows), and keep every later open from starting.
      report_publication_failure(admitted.error(), applied);
      continue;
    }
    resident_total = total;
    QV_CHECK(rebind_shared_project(state_.projects, *backend, id));
  }

  std::uint64_t limit = 0;
  if (__builtin_add_overflow(backend->available_query_scratch_bytes(), resident_total, &limit)) {
    return fail(ErrorCode::GpuAdmissionFailure, "transaction device admission limit overflow");
  }
  // No statement opens an explicit transaction, so no pin holds bytes yet.
  constexpr std::uint64_t kPinnedBytes = 0;
  limit = std::max<std::uint64_t>(limit, 1);
  if (kPinnedBytes > limit) {
    return fail(ErrorCode::GpuAdmissionFailure, "existing transaction pins exceed the execution device limit");
  }
  transaction_device_limit_ = limit;
  if (!backend_kind_) backend_kind_ = backend->kind();
  backend_ = std::move(backend);
  memory_backend_ = backend_.get();
  rebuilds_.set_compaction_pause(backend_->compaction_pause());
  rebuilds_.start([this](const ProjectId& project) { return rebuild_resident_image(project); },
                  [this](const ProjectId& project) { compact_resident_image(project); });
  return {};
}

bool Database::lent_backend_missed(const DeviceImpact& impact) const {
  return !backend_ && backend_kind_ && impact.kind != DeviceImpact::Kind::NoImpact;
}

bool Database::rebuild_resident_image(const ProjectId& project) {
  if (stopped()) return false;
  std::optional<std::uint64_t> revision;
  types::Bookmark applied;
  {
    types::SharedLock lock(state_mutex_);
    if (const ProjectState* p = state_.project(project)) revision = p->graph->revision();
    applied = state_.applied;
  }
  if (!revision) {
    rebuilds_.forget(project);
    return false;
  }
  Result<bool> published = types::catch_panic([&] { return republish_resident_project(project, *revision); });
  if (!published) {
    // Left behind until a later write asks again; reads meanwhile go to the
    // host.
    report_publication_failure(published.error(), applied);
    return false;
  }
  // Not published: the project moved on, went, or the backend was lent to
  // another republication meanwhile. While it exists, it is tried again.
  if (*published) return false;
  types::SharedLock lock(state_mutex_);
  return state_.project(project) != nullptr;
}

void Database::compact_resident_image(const ProjectId& project) {
  if (stopped()) return;
  std::shared_ptr<const ProjectState> captured;
  types::Bookmark applied;
  {
    types::SharedLock lock(state_mutex_);
    auto it = state_.projects.find(project);
    if (it == state_.projects.end()) return;
    captured = it->second;
    applied = state_.applied;
  }
  // The image goes on answering while its new base is built. A failed
  // build or compaction leaves it as it is: it is still current.
  auto image = types::catch_panic([&] {
    return execution::ResidentProjectImage::build(project, applied, *captured->graph, *captured->temporal,
                                                  *captured->indexes);
  });
  // The slow part of a fold (the device's upload of the capture) is made
  // first, under the backend's shared lock only: readers go on, and the
  // backend cannot be swapped meanwhile. Under the exclusive locks below
  // the staged fold is only published.
  const ExecutionBackend* staged_on = nullptr;
  bool fold = static_cast<bool>(image);
  if (fold) {
    // What is held back is laid on first (a patch, not an upload), so the
    // fold is staged from the generation that holds the capture's writes:
    // laid on after the staging, it would leave the staged fold behind.
    types::LockGuard apply(apply_mutex_);
    types::UniqueLock backend_lock(backend_mutex_);
    if (backend_) deferred_.settle(*backend_, project);
    fold = !rebuilds_.owed(project);
  }
  if (fold) {
    std::optional<types::Error> failed;
    {
      types::SharedLock backend_lock(backend_mutex_);
      if (backend_) {
        ExecutionBackend& backend = *backend_;  // the lock is held; the lambda runs under it
        Result<bool> staged = types::catch_panic([&] { return backend.stage_compaction(*image); });
        if (!staged) {
          failed = staged.error();
        } else {
          staged_on = &backend;
        }
        // False: no room to fold beside the image; it goes on as it is.
        fold = staged && *staged;
      }
    }
    if (failed) {
      // Nothing was published: the image is as it was and still current.
      types::LockGuard apply(apply_mutex_);
      report_publication_failure(*failed, published_state().applied);
    }
  }
  if (fold) {
    types::LockGuard apply(apply_mutex_);
    types::UniqueLock backend_lock(backend_mutex_);
    // The image must hold every write the capture holds: what is held back
    // is laid on first; an image owed a rebuild is left to it.
    if (backend_) deferred_.settle(*backend_, project);
    // A backend without an overlay to fold answers false. The backend's lock
    // is held, so no reader meets the capture before the rows after it.
    if (backend_ && !rebuilds_.owed(project)) {
      ExecutionBackend& backend = *backend_;           // the lock is held; the lambda runs under it
      if (&backend == staged_on) staged_on = nullptr;  // compact_project takes or drops what was staged
      Result<bool> compacted = types::catch_panic([&] { return backend.compact_project(std::move(*image)); });
      if (!compacted) {
        // The image may have been left at the capture: rebuilt as any image
        // a publication left behind.
        report_publication_failure(compacted.error(), published_state().applied);
        rebuilds_.request(project);
      } else if (*compacted) {
        backend_->advance_bookmark(published_state().applied);
      }
    }
  }
  if (staged_on) {
    // Not compacted (owed a rebuild, or the backend was lent out meanwhile):
    // what was staged is freed, not kept until a later fold.
    types::SharedLock backend_lock(backend_mutex_);
    if (backend_.get() == staged_on) backend_->discard_staged_compaction(project);
  }
  retire(captured);  // a version it held last is freed by the writer, not here
}

void Database::wait_for_resident_publication() { rebuilds_.wait_idle(); }

void Database::hold_resident_rebuilds_for_testing(bool held) { rebuilds_.hold(held); }

Result<bool> Database::republish_resident_project(const ProjectId& project, std::uint64_t graph_revision) {
  if (stopped()) return fail(ErrorCode::CorruptStorage, "{}", kStoppedMessage);
  std::shared_ptr<const ProjectState> captured;
  types::Bookmark applied;
  {
    types::SharedLock lock(state_mutex_);
    auto it = state_.projects.find(project);
    if (it == state_.projects.end() || it->second->graph->revision() != graph_revision) return false;
    captured = it->second;
    applied = state_.applied;
  }
  auto image = QV_TRY(execution::ResidentProjectImage::build(project, applied, *captured->graph, *captured->temporal,
                                                             *captured->indexes));

  // Lent out of its slot, so that admission runs under no lock; meanwhile
  // every other operation sees no backend.
  std::unique_ptr<ExecutionBackend> lent;
  {
    types::UniqueLock backend_lock(backend_mutex_);
    lent = std::move(backend_);
  }
  if (!lent) return false;
  Result<void> admitted = lent->admit_project(std::move(image));
  if (!admitted) {
    types::UniqueLock backend_lock(backend_mutex_);
    if (backend_) {
      return fail(ErrorCode::Internal, "execution backend was replaced during resident admission failure");
    }
    backend_ = std::move(lent);
    return fail(std::move(admitted.error()));
  }

  Result<bool> out = false;
  {
    types::LockGuard apply(apply_mutex_);
    types::UniqueLock backend_lock(backend_mutex_);
    types::UniqueLock lock(state_mutex_);
    if (backend_) return fail(ErrorCode::Internal, "execution backend was replaced during resident admission");
    auto it = state_.projects.find(project);
    // What the project held back is older than the image just admitted.
    deferred_.drop(project);
    // The image is current only if no write reached the project since it was
    // captured: a temporal or vector change leaves the graph's revision as it
    // was, but every applied write replaces the project's state. `captured`
    // is still held, so an unchanged address means the same state.
    if (it != state_.projects.end() && it->second.get() == captured.get() &&
        it->second->graph->revision() == graph_revision) {
      lent->advance_bookmark(state_.applied);
      Result<void> rebound = rebind_shared_project(state_.projects, *lent, project);
      out = rebound ? Result<bool>(true) : Result<bool>(fail(std::move(rebound.error())));
      // The image holds the project's current state: nothing is owed for it.
      if (rebound) rebuilds_.settled(project);
    }
    backend_ = std::move(lent);
  }
  retire(captured);  // a version it held last is freed by the writer, not here
  return out;
}

std::optional<execution::BackendKind> Database::backend_kind() const {
  types::SharedLock lock(backend_mutex_);
  return backend_kind_;
}

std::uint64_t Database::transaction_device_limit() const {
  types::SharedLock lock(backend_mutex_);
  return transaction_device_limit_;
}

}  // namespace qv::server
