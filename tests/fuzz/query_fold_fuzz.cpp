// A query answer as a remote peer would send it: NDJSON event lines folded
// into a client result, and a query-options document read from the first
// line. Folding never fails other than with a client error, and a folded
// result's limits check agrees with its own JSON length.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "query/query.h"
#include "fuzz_check.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t first_end = text.find('\n');
  if (auto options = server::parse_json(text.substr(0, first_end))) {
    query::Query query;
    query.cypher = "RETURN 1";
    query.limits.rows = 7;
    const query::Query before = query;
    auto configured = query::configure_query(query, *options);
    if (!configured && configured.error().kind() == query::ClientError::Kind::Decode) {
      QV_FUZZ_CHECK(query.limits == before.limits && query.bookmark == before.bookmark);
    }
  }
  query::EventFold fold;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    auto event = server::QueryStreamEvent::deserialize(line);
    if (!event) continue;
    if (!fold.add(std::move(*event))) break;
  }
  const query::QueryResult& result = fold.result();
  const std::uint64_t bytes = result.to_json().size();
  query::QueryLimits limits;
  limits.bytes = bytes;
  auto counts = query::enforce_result_limits(result, limits);
  if (counts) QV_FUZZ_CHECK(counts->rows == result.rows.size());
  if (bytes > 1) {
    limits.bytes = bytes - 1;
    auto over = query::enforce_result_limits(result, limits);
    QV_FUZZ_CHECK(!over);
  }
  return 0;
}
