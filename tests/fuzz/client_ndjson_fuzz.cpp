// A query answer's body as a server sends it: bytes cut into arbitrary
// chunks, split into event lines under a line bound, decoded and folded.
// Whatever the bytes, the reader fails with a client error or yields events,
// never holds a line beyond its bound, and neither the chunking nor handing
// events on as they are decoded changes the outcome.

#include <cstdint>
#include <string_view>

#include "client/http_client.h"
#include "fuzz_check.h"

using namespace qv;

namespace {

struct Outcome {
  bool ok = false;
  std::size_t events = 0;
  query::ClientError::Kind kind = query::ClientError::Kind::Http;
};

// The same body read by a reader that hands each event on as it is decoded.
Outcome read_body_handing_on(std::string_view body, std::size_t chunk, std::size_t bound) {
  std::size_t events = 0;
  client::EventLineReader reader(
      [&](server::QueryStreamEvent) -> query::ClientResult<void> {
        ++events;
        return {};
      },
      bound);
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    if (auto fed = reader.feed(body.substr(at, chunk)); !fed) return {false, 0, fed.error().kind()};
  }
  auto rest = std::move(reader).finish();
  if (!rest) return {false, 0, rest.error().kind()};
  QV_FUZZ_CHECK(rest->empty());
  return {true, events, query::ClientError::Kind::Http};
}

Outcome read_body(std::string_view body, std::size_t chunk, std::size_t bound) {
  client::EventLineReader reader(bound);
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    if (auto fed = reader.feed(body.substr(at, chunk)); !fed) return {false, 0, fed.error().kind()};
  }
  auto events = std::move(reader).finish();
  if (!events) return {false, 0, events.error().kind()};
  Outcome out{true, events->size(), query::ClientError::Kind::Http};

  auto folded = query::fold_events(std::move(*events));
  if (folded) {
    auto counts = query::enforce_result_limits(*folded, query::QueryLimits{});
    if (counts) QV_FUZZ_CHECK(counts->rows == folded->rows.size());
  } else {
    const auto kind = folded.error().kind();
    QV_FUZZ_CHECK(kind == query::ClientError::Kind::Database || kind == query::ClientError::Kind::Malformed);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::size_t chunk = 1 + input.byte() % 64;
  const std::size_t bound = 16 + input.byte() * 16;
  const auto rest = input.rest();
  const std::string_view body(reinterpret_cast<const char*>(rest.data()), rest.size());
  const Outcome a = read_body(body, chunk, bound);
  const Outcome b = read_body(body, body.size() + 1, bound);
  QV_FUZZ_CHECK(a.ok == b.ok && a.events == b.events);
  const Outcome c = read_body_handing_on(body, chunk, bound);
  QV_FUZZ_CHECK(c.ok == a.ok && c.events == a.events && c.kind == a.kind);
  if (!a.ok) {
    QV_FUZZ_CHECK(a.kind == b.kind);
    QV_FUZZ_CHECK(a.kind == query::ClientError::Kind::Decode || a.kind == query::ClientError::Kind::Malformed);
  }
  return 0;
}
