#pragma once
// The in-process face of one database: options, the running node, and the
// operation registry. One facade's node runs per process at a time (the
// one-instance flag); the data-directory lock keeps other processes out.
//
// The facade owns its runtime ("quorvanta-embedded" worker threads and a
// blocking pool bounded by the concurrency budget). Start-up and shut-down run
// on its workers, flush and snapshot on its blocking pool, each blocking the
// calling thread until done (never call them from a runtime thread). Queries
// and stream calls run on the calling thread as registered operations.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "query/query.h"
#include "embedded/core.h"
#include "embedded/operations.h"
#include "embedded/options.h"
#include "embedded/runtime.h"
#include "embedded/streams.h"

namespace qv::embedded {

struct EmbeddedStatus {
  std::filesystem::path data_dir;
  bool ready = false;
  std::uint64_t active_operations = 0;
  std::uint64_t max_concurrent_operations = 0;
  std::uint64_t worker_threads = 0;
  // Why writes are refused, once the log can no longer be written (a full
  // disk, say); none while the node writes normally.
  std::optional<std::string> write_error;
};

class EmbeddedDatabase {
 public:
  static EmbeddedResult<std::unique_ptr<EmbeddedDatabase>> open(EmbeddedOptions options, const CoreServices& services);
  // The real node: the database over the Cypher engine, its write engine and
  // snapshots (`default_core_services`).
  static EmbeddedResult<std::unique_ptr<EmbeddedDatabase>> open(EmbeddedOptions options);
  // Runs close_inner and discards its result, then shuts the runtime down.
  ~EmbeddedDatabase();
  EmbeddedDatabase(const EmbeddedDatabase&) = delete;
  EmbeddedDatabase& operator=(const EmbeddedDatabase&) = delete;

  EmbeddedResult<EmbeddedStatus> status() const;
  // Needs exclusive access (the caller serialises it against other calls).
  EmbeddedResult<void> close_inner();

  EmbeddedResult<Operation> begin_operation(const OperationOptions& options) { return operations_.begin(options); }
  bool cancel(const std::string& operation_id) { return operations_.cancel(operation_id); }

  // Runs one Cypher statement as an auto-commit statement under a registered
  // operation and folds its events into the client result, the same shape a
  // remote query answers with. Runs on the calling thread; any number may run
  // at once up to the concurrency budget.
  EmbeddedResult<query::QueryResult> query_with_options(query::Query query, const OperationOptions& options) const;
  // The same statement's events as the node answered them, unfolded, for a
  // caller that folds them itself (`query::fold_events`).
  EmbeddedResult<std::vector<server::QueryStreamEvent>> query_events(query::Query query,
                                                                     const OperationOptions& options) const;
  // The same with the rows' batches in the engine's values, for a caller that
  // converts them itself; the result budget holds them to the same limits.
  EmbeddedResult<std::vector<AnswerPart>> query_parts(query::Query query, const OperationOptions& options) const;
  EmbeddedResult<query::QueryResult> query(query::Query query) const {
    return query_with_options(std::move(query), {});
  }

  // Appends the records to one partition as one broker write (no request ID:
  // a retried append is a new append); bounded by `max_write_bytes`.
  EmbeddedResult<StreamAppendOutcome> stream_append(StreamAppend request, const OperationOptions& options) const;
  // Reads stored records of one partition from an offset; changes nothing.
  EmbeddedResult<StreamPage> stream_fetch(StreamFetch request, const OperationOptions& options) const;

  // Returns once every write acknowledged before the call is durable.
  EmbeddedResult<void> flush();
  // Writes a snapshot of the whole database; its bookmark.
  EmbeddedResult<types::Bookmark> snapshot();

  const EmbeddedOptions& options() const noexcept { return options_; }
  EmbeddedCore* core() const noexcept { return core_.get(); }
  EmbeddedRuntime& runtime() const noexcept { return *runtime_; }

 private:
  EmbeddedDatabase(std::unique_ptr<EmbeddedRuntime> runtime, EmbeddedOptions options,
                   std::unique_ptr<EmbeddedCore> core)
      : runtime_(std::move(runtime)),
        options_(std::move(options)),
        core_(std::move(core)),
        operations_(options_.request_timeout, options_.max_concurrent_operations) {}

  // A registered operation's checks, then `run` on the statement's request.
  EmbeddedResult<void> run_statement(query::Query query, const OperationOptions& options,
                                     const std::function<types::Result<void>(server::QueryRequest)>& run) const;

  // Declared first: it goes last, after the core has shut down on it.
  std::unique_ptr<EmbeddedRuntime> runtime_;
  EmbeddedOptions options_;
  std::unique_ptr<EmbeddedCore> core_;
  // Registration is internally locked; queries share the facade.
  mutable OperationRegistry operations_;
};

}  // namespace qv::embedded
