#include "embedded/database.h"

#include <algorithm>
#include <optional>

#include "server/server/conversion.h"

namespace qv::embedded {

namespace {
EmbeddedError closed() { return EmbeddedError::configuration("database is closed"); }

// A task's own outcome, or the runtime's failure to run it.
template <typename T>
EmbeddedResult<T> flatten(types::Result<EmbeddedResult<T>> joined) {
  if (!joined) return fail(EmbeddedError::runtime(joined.error().message()));
  return std::move(*joined);
}

// Runs blocking work on the pool and waits for it.
template <typename F>
auto on_blocking_pool(EmbeddedRuntime& runtime, F&& f) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if (runtime.owns_current_thread()) {
    return R(types::fail(types::ErrorCode::Internal, "a blocking call was made from the runtime's own thread"));
  }
  auto joined = runtime.spawn_blocking(std::forward<F>(f)).join();
  if (!joined) return R(std::unexpected(std::move(joined).error()));
  return std::move(*joined);
}
}  // namespace

EmbeddedResult<std::unique_ptr<EmbeddedDatabase>> EmbeddedDatabase::open(EmbeddedOptions options,
                                                                         const CoreServices& services) {
  if (auto v = validate(options); !v) return std::unexpected(std::move(v).error());
  auto absolute = absolute_path(options.data_dir);
  if (!absolute) return std::unexpected(std::move(absolute).error());
  options.data_dir = *absolute;
  bool expected = false;
  if (!embedded_instance_active().compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    return fail(EmbeddedError::already_active());
  }
  RuntimeOptions runtime_options;
  runtime_options.worker_threads = options.worker_threads;
  runtime_options.max_blocking_threads = options.max_concurrent_operations;
  auto runtime = EmbeddedRuntime::build(std::move(runtime_options));
  if (!runtime) {
    embedded_instance_active().store(false, std::memory_order_release);
    return fail(EmbeddedError::runtime(runtime.error().message()));
  }
  // From here the core's start-up owns the flag and clears it on failure.
  EmbeddedRuntime& rt = **runtime;
  auto core = flatten(rt.block_on([&] { return EmbeddedCore::open(options, services, rt); }));
  if (!core) return std::unexpected(std::move(core).error());
  return std::unique_ptr<EmbeddedDatabase>(
      new EmbeddedDatabase(std::move(*runtime), std::move(options), std::move(*core)));
}

EmbeddedDatabase::~EmbeddedDatabase() {
  (void)close_inner();
  runtime_->shutdown();
}

EmbeddedResult<EmbeddedStatus> EmbeddedDatabase::status() const {
  auto dir = absolute_path(options_.data_dir);
  if (!dir) return std::unexpected(std::move(dir).error());
  EmbeddedStatus status{
      *dir,        core_ != nullptr, operations_.active(), options_.max_concurrent_operations, options_.worker_threads,
      std::nullopt};
  if (core_ && core_->runtime()) {
    if (std::optional<types::Error> e = core_->runtime()->persistence_failure()) status.write_error = e->message();
  }
  return status;
}

EmbeddedResult<void> EmbeddedDatabase::close_inner() {
  std::unique_ptr<EmbeddedCore> core = std::move(core_);
  if (!core) return {};
  if (runtime_->owns_current_thread()) {
    // It cannot block on its own runtime; the core still shuts down, here.
    return EmbeddedCore::close(std::move(core));
  }
  return flatten(runtime_->block_on([&core] { return EmbeddedCore::close(std::move(core)); }));
}

EmbeddedResult<query::QueryResult> EmbeddedDatabase::query_with_options(query::Query query,
                                                                        const OperationOptions& options) const {
  // The answer folded as it comes: each of the engine's batches (which the
  // result budget has measured, as for the Python rows) is made into typed
  // values in their own rows, column by column as a rendered batch makes
  // them, so a failing value fails the statement at the same value, and no
  // typed batch is built to be taken apart. Events fold in their turn; the
  // fold's first failure is the answer's once the statement has ended well.
  query::EventFold fold;
  std::optional<query::ClientError> refused;
  server::QueryEventSink events = [&](server::QueryStreamEvent event) -> types::Result<void> {
    if (refused) return {};
    if (auto added = fold.add(std::move(event)); !added) refused = std::move(added).error();
    return {};
  };
  server::ResultBatchSink batches = [&](std::uint64_t, execution::ResultBatch batch) -> types::Result<void> {
    if (refused) return {};
    std::vector<query::Row>& rows = fold.rows();
    for (const auto& column : batch.columns) {
      if (column.values.size() != batch.row_count) {
        refused = query::ClientError::malformed("column lengths do not match the batch row count");
        return {};
      }
    }
    if (batch.row_count > rows.max_size() - rows.size()) {
      refused = query::ClientError::malformed("batch row count exceeds what a result can hold");
      return {};
    }
    const std::size_t first = rows.size();
    const auto count = static_cast<std::size_t>(batch.row_count);
    // Room for the whole answer where the engine said how many rows follow,
    // so the rows held are never moved; else resize grows geometrically (an
    // exact reserve at each batch would move every row held each time).
    // Each row is sized once and its values built in place, column after
    // column, so none is made twice (a default value, then the typed one
    // moved over it).
    if (rows.capacity() - first < count) {
      const std::size_t after = std::min(batch.rows_after, rows.max_size() - first - count);
      if (after > 0) rows.reserve(first + count + after);
    }
    rows.resize(first + count);
    for (std::size_t r = first; r < rows.size(); ++r) rows[r].reserve(batch.columns.size());
    for (std::size_t c = 0; c < batch.columns.size(); ++c) {
      const auto& values = batch.columns[c].values;
      for (std::size_t r = 0; r < count; ++r) {
        if (auto added = server::append_typed(values[r], rows[first + r]); !added) {
          rows.resize(first);
          return fail(std::move(added).error());
        }
      }
    }
    return {};
  };
  auto r = run_statement(std::move(query), options, [&](server::QueryRequest request) {
    return core_->query(std::move(request), events, batches);
  });
  if (!r) return std::unexpected(std::move(r).error());
  if (refused) return fail(EmbeddedError::client(std::move(*refused)));
  return std::move(fold).take();
}

EmbeddedResult<void> EmbeddedDatabase::run_statement(
    query::Query query, const OperationOptions& options,
    const std::function<types::Result<void>(server::QueryRequest)>& run) const {
  auto operation = operations_.begin(options);
  if (!operation) return std::unexpected(std::move(operation).error());
  if (!core_) return fail(closed());
  if (auto v = query.validate(); !v) return fail(EmbeddedError::client(std::move(v).error()));
  if (auto c = operation->check(); !c) return std::unexpected(std::move(c).error());

  server::QueryRequest request = std::move(query).into_protocol();
  request.cancellation = operation->token();
  request.deadline = operation->deadline();
  if (auto r = run(std::move(request)); !r) return fail(EmbeddedError::database(std::move(r).error()));
  return {};
}

EmbeddedResult<std::vector<server::QueryStreamEvent>> EmbeddedDatabase::query_events(
    query::Query query, const OperationOptions& options) const {
  std::vector<server::QueryStreamEvent> events;
  auto r = run_statement(std::move(query), options,
                         [&](server::QueryRequest request) { return core_->query(std::move(request), events); });
  if (!r) return std::unexpected(std::move(r).error());
  return events;
}

EmbeddedResult<std::vector<AnswerPart>> EmbeddedDatabase::query_parts(query::Query query,
                                                                      const OperationOptions& options) const {
  std::vector<AnswerPart> parts;
  auto r = run_statement(std::move(query), options,
                         [&](server::QueryRequest request) { return core_->query(std::move(request), parts); });
  if (!r) return std::unexpected(std::move(r).error());
  return parts;
}

EmbeddedResult<void> EmbeddedDatabase::flush() {
  if (!core_) return fail(closed());
  auto r = on_blocking_pool(*runtime_, [this] { return core_->runtime()->flush_wal(); });
  if (!r) return fail(EmbeddedError::database(std::move(r).error()));
  return {};
}

EmbeddedResult<types::Bookmark> EmbeddedDatabase::snapshot() {
  if (!core_) return fail(closed());
  auto r = on_blocking_pool(*runtime_, [this] { return core_->snapshot(); });
  if (!r) return fail(EmbeddedError::database(std::move(r).error()));
  return *r;
}

}  // namespace qv::embedded
