// A Bolt server's side of one session after the version handshake: chunked
// replies to HELLO, LOGON, RUN and PULL. The first input byte picks the
// protocol minor version and the caller's rows limit. The client either
// returns a result that keeps its own limits and counts, or one error; it
// never crashes or waits for more bytes. The same bytes fed to the message
// assembler in uneven slices give the same messages as fed whole.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/bolt_client.h"
#include "fuzz_check.h"

using namespace qv;

namespace {

std::vector<std::string> messages(std::string_view bytes, std::size_t step) {
  client::MessageAssembler a;
  std::vector<std::string> out;
  while (!bytes.empty()) {
    const std::size_t n = std::min(step, bytes.size());
    a.feed(bytes.substr(0, n));
    bytes.remove_prefix(n);
    while (auto m = a.next()) out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::uint8_t choice = input.byte();
  const auto rest = input.rest();
  const std::string_view bytes(reinterpret_cast<const char*>(rest.data()), rest.size());

  const auto whole = messages(bytes, bytes.size() + 1);
  QV_FUZZ_CHECK(messages(bytes, 1 + choice % 7) == whole);
  for (const auto& body : whole) (void)client::decode_message(body);

  client::Query query;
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
