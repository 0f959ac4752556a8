// A Bolt server's side of one session after the version handshake: chunked
// replies to HELLO, LOGON, RUN and PULL. The first input byte picks the
// protocol minor version and the caller's rows limit. The client either
// returns a result that keeps its own limits and counts, or one error; it
// never crashes or waits for more bytes. The same bytes fed to the message
// assembler in uneven slices give the same messages as fed whole, and break
// a message bound at the same place.

#include <cstdint>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "client/bolt_client.h"
#include "fuzz_check.h"

using namespace qv;

namespace {

// The messages, and whether the stream broke the message bound.
std::pair<std::vector<std::string>, bool> messages(std::string_view bytes, std::size_t step, std::size_t bound) {
  client::MessageAssembler a(bound);
  std::vector<std::string> out;
  while (!bytes.empty()) {
    const std::size_t n = std::min(step, bytes.size());
    a.feed(bytes.substr(0, n));
    bytes.remove_prefix(n);
    for (;;) {
      auto m = a.next();
      if (!m) return {std::move(out), true};
      if (!*m) break;
      QV_FUZZ_CHECK((*m)->size() <= bound);
      out.push_back(std::move(**m));
    }
  }
  return {std::move(out), false};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::uint8_t choice = input.byte();
  const auto rest = input.rest();
  const std::string_view bytes(reinterpret_cast<const char*>(rest.data()), rest.size());

  const auto whole = messages(bytes, bytes.size() + 1, client::bolt::kMaxMessageBytes);
  QV_FUZZ_CHECK(messages(bytes, 1 + choice % 7, client::bolt::kMaxMessageBytes) == whole);
  for (const auto& body : whole.first) (void)client::decode_message(body);
  // Under a small bound, a stream breaks it at the same message however it is cut.
  const std::size_t bound = 1 + choice % 61;
  const auto bounded = messages(bytes, bytes.size() + 1, bound);
  QV_FUZZ_CHECK(messages(bytes, 1 + choice % 5, bound) == bounded);

  query::Query query;
  query.cypher = "RETURN 1";
  query.project_id = types::ProjectId{};
  query.bookmark = types::Bookmark{1, 2};
  query.limits.rows = 1 + (choice >> 3);
  auto result = client::replay_bolt_session(bytes, choice % 5, query);
  if (result) {
    QV_FUZZ_CHECK(result->rows.size() <= query.limits.rows);
    QV_FUZZ_CHECK(result->summary.statistics.rows == result->rows.size());
    for (const auto& row : result->rows) QV_FUZZ_CHECK(row.size() <= result->columns.size());
    (void)result->to_json();
  }
  return 0;
}
