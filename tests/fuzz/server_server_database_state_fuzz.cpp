// The database state record (a snapshot's body): whatever decodes writes
// back to bytes that decode again and write identically; the whole-state
// check never crashes on what was read. The input read as one project from
// memory, its graph beside the entries after it, answers as the in-order
// reader over a stream does.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "stored_form.h"
#include "server/server/state_serialization.h"

namespace {

std::vector<std::uint8_t> write(const qv::server::DatabaseState& s) {
  std::vector<std::uint8_t> out;
  qv::types::cbor::Encoder enc(out);
  QV_FUZZ_CHECK(qv::server::serialize_database_state(enc, s).has_value());
  return out;
}

std::vector<std::uint8_t> write_project(const qv::server::ProjectState& p) {
  std::vector<std::uint8_t> out;
  qv::types::cbor::Encoder enc(out);
  QV_FUZZ_CHECK(qv::server::serialize_project_state(enc, p).has_value());
  return out;
}

void check_project_roads(std::span<const std::uint8_t> in) {
  qv::types::cbor::Decoder buffered(in);
  auto side = qv::server::deserialize_project_state(buffered, 0);
  auto streamed = qv::fuzz::streamed(in);
  auto in_order = qv::server::deserialize_project_state(streamed);
  QV_FUZZ_CHECK(side.has_value() == in_order.has_value());
  if (!side) {
    QV_FUZZ_CHECK(side.error().describe() == in_order.error().describe());
    return;
  }
  QV_FUZZ_CHECK(buffered.offset() == streamed.offset());
  QV_FUZZ_CHECK(write_project(*side) == write_project(*in_order));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_project_roads({data, size});
  qv::types::cbor::Decoder d{std::span<const std::uint8_t>(data, size)};
  auto state = qv::server::deserialize_database_state(d);
  if (!state) return 0;
  (void)qv::server::validate_database_state(*state);
  const auto once = write(*state);
  qv::types::cbor::Decoder again_d{std::span<const std::uint8_t>(once)};
  auto again = qv::server::deserialize_database_state(again_d);
  QV_FUZZ_CHECK(again.has_value());
  QV_FUZZ_CHECK(write(*again) == once);
  return 0;
}
