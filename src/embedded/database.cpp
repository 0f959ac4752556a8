#include "embedded/database.h"

namespace qv::embedded {

namespace {
EmbeddedError closed() { return EmbeddedError::configuration("database is closed"); }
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
  // From here the core's start-up owns the flag and clears it on failure.
  auto core = EmbeddedCore::open(options, services);
  if (!core) return std::unexpected(std::move(core).error());
  return std::unique_ptr<EmbeddedDatabase>(new EmbeddedDatabase(std::move(options), std::move(*core)));
}

EmbeddedDatabase::~EmbeddedDatabase() { (void)close_inner(); }

EmbeddedResult<EmbeddedStatus> EmbeddedDatabase::status() const {
  auto dir = absolute_path(options_.data_dir);
  if (!dir) return std::unexpected(std::move(dir).error());
  return EmbeddedStatus{*dir, core_ != nullptr, operations_.active(), options_.max_concurrent_operations,
                        options_.worker_threads};
}

EmbeddedResult<void> EmbeddedDatabase::close_inner() {
  std::unique_ptr<EmbeddedCore> core = std::move(core_);
  if (!core) return {};
  return EmbeddedCore::close(std::move(core));
}

EmbeddedResult<client::QueryResult> EmbeddedDatabase::query_with_options(client::Query query,
                                                                         const OperationOptions& options) const {
  auto operation = operations_.begin(options);
  if (!operation) return std::unexpected(std::move(operation).error());
  if (!core_) return fail(closed());
  if (auto v = query.validate(); !v) return fail(EmbeddedError::client(std::move(v).error()));
  if (auto c = operation->check(); !c) return std::unexpected(std::move(c).error());

  server::QueryRequest request = std::move(query).into_protocol();
  request.cancellation = operation->token();
  request.deadline = operation->deadline();
  std::vector<server::QueryStreamEvent> events;
  if (auto r = core_->query(std::move(request), events); !r) return fail(EmbeddedError::database(std::move(r).error()));
  auto folded = client::fold_events(std::move(events));
  if (!folded) return fail(EmbeddedError::client(std::move(folded).error()));
  return std::move(*folded);
}

EmbeddedResult<void> EmbeddedDatabase::flush() {
  if (!core_) return fail(closed());
  if (auto r = core_->runtime()->flush_wal(); !r) return fail(EmbeddedError::database(std::move(r).error()));
  return {};
}

EmbeddedResult<types::Bookmark> EmbeddedDatabase::snapshot() {
  if (!core_) return fail(closed());
  auto r = core_->snapshot();
  if (!r) return fail(EmbeddedError::database(std::move(r).error()));
  return *r;
}

}  // namespace qv::embedded
