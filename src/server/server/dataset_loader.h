#pragma once
// The sample datasets the module carries, and the importer that fills a
// project with one of them by sending ordinary statements through the
// database's auto-commit entry, as a client would.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/protocol/request.h"
#include "types/error.h"
#include "types/ids.h"

namespace qv::server {

class Database;

struct ExampleDataset {
  std::string_view name;
  std::uint64_t nodes = 0;
  std::uint64_t relationships = 0;
};

// The counts are those that an import of the shipped data creates.
extern const std::array<ExampleDataset, 10> EXAMPLE_DATASETS;

// The entry named `name` after lower-casing its ASCII letters, or the
// "unknown bundled dataset" error naming `name` as written.
types::Result<const ExampleDataset*> find_example_dataset(std::string_view name);

using DatasetRows = std::vector<nlohmann::json>;

using DatasetParameters = std::map<std::string, nlohmann::json>;
using NumberLines = std::vector<std::vector<std::int64_t>>;

inline constexpr std::size_t kDatasetBatchRows = 20000;
inline constexpr std::uint64_t kDatasetBatchBytes = 8388608;

// The files of the shipped datasets, as bytes linked into the module.
struct BundledDataset {
  std::span<const std::uint8_t> social, epinions, overflow, email_departments, email_messages, trust, dblp_edges,
      dblp_communities, airports, airlines, routes, citations, citation_dates, citation_abstracts;
};
const BundledDataset& bundled_dataset();

// Runs the statements of one import. Every statement is its own auto-commit
// request built from the import request.
class DatasetRunner {
 public:
  using Executor = std::function<types::Result<void>(QueryRequest, const QueryEventSink&)>;

  DatasetRunner(Executor execute, const QueryRequest& request) : execute_(std::move(execute)), request_(request) {}

  types::Result<void> run(std::string_view statement, DatasetParameters parameters = {});
  types::Result<void> rows(std::string_view statement, DatasetRows rows);
  // The same for `count` rows made one at a time, in order, by `row`: only
  // the batch on its way is held, never the whole list.
  types::Result<void> rows(std::string_view statement, std::size_t count,
                           const std::function<nlohmann::json(std::size_t)>& row);
  // The same for rows whose members, named by `keys`, are all integers:
  // `row(i, values)` fills one value per key. The rows are made as query
  // values with no JSON between, in the batches the JSON rows would make.
  types::Result<void> integer_rows(std::string_view statement, std::span<const std::string_view> keys,
                                   std::size_t count,
                                   const std::function<void(std::size_t, std::span<std::int64_t>)>& row);
  // Sends a statement even when the import was cancelled or ran out of time:
  // the cleanup of a failed import.
  types::Result<void> run_cleanup(std::string_view statement);

  types::Result<void> load_fraud();
  types::Result<void> load_trust(std::span<const std::uint8_t> ratings);
  types::Result<void> load_email(std::span<const std::uint8_t> departments, std::span<const std::uint8_t> messages);
  types::Result<void> load_dblp(std::span<const std::uint8_t> edges, std::span<const std::uint8_t> communities);
  types::Result<void> load_simple_edges(std::string_view project, std::string_view label, std::string_view key,
                                        std::string_view relationship_type, std::span<const std::uint8_t> data,
                                        bool timestamps);
  types::Result<void> load_flights(std::span<const std::uint8_t> airports, std::span<const std::uint8_t> airlines,
                                   std::span<const std::uint8_t> routes);
  types::Result<void> load_citations(std::span<const std::uint8_t> citations, std::span<const std::uint8_t> dates,
                                     std::span<const std::uint8_t> archive);
  types::Result<void> load_library(std::span<const std::uint8_t> dates, std::span<const std::uint8_t> archive);
  // The catalogue entry's loader over the shipped files.
  types::Result<void> load(std::string_view dataset);

  types::Bookmark bookmark{0, 0};

 private:
  types::Result<void> send(std::string_view statement, DatasetParameters parameters,
                           std::shared_ptr<ResolvedParameters> resolved);

  Executor execute_;
  const QueryRequest& request_;
};

// ---- data functions

types::Error data_error(std::string_view message);
types::Result<std::int64_t> parse(std::string_view text);
std::string iso(std::int64_t unix_seconds);
double haversine(double latitude1, double longitude1, double latitude2, double longitude2);
types::Result<std::string> gunzip(std::span<const std::uint8_t> bytes);
types::Result<NumberLines> gzip_numbers(std::span<const std::uint8_t> bytes);
// Comma-delimited records with double-quote quoting; every record must have
// the first record's field count.
types::Result<std::vector<std::vector<std::string>>> read_csv(std::string_view text);
// paper id to date text, from the submission-date member.
types::Result<std::map<std::int64_t, std::string>> citation_dates(std::span<const std::uint8_t> bytes,
                                                                  const std::set<std::int64_t>* wanted);
types::Result<std::map<std::int64_t, nlohmann::json>> citation_metadata(std::span<const std::uint8_t> archive,
                                                                        const std::set<std::int64_t>* wanted);
std::string arxiv_id(std::int64_t paper_id);

struct FlightRows {
  DatasetRows airports, airlines, routes;
};
types::Result<FlightRows> flight_rows(std::string_view airports, std::string_view airlines, std::string_view routes);

}  // namespace qv::server
