// Whole snapshot files: the manifest probe and both full checks refuse
// damaged files with an error and never crash. Passes are remembered across
// inputs, and a check that may answer from them agrees with the full check.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/server/snapshot_file.h"
#include "types/value_serialization.h"

namespace {

namespace cbor = qv::types::cbor;

// Any single item whose map holds "applied": the bookmark it names.
cbor::DecodeResult<qv::server::SnapshotStateSummary> read_any_state(cbor::Decoder& d) {
  qv::server::SnapshotStateSummary out;
  static constexpr std::string_view kNames[] = {"applied"};
  auto seen = QV_TRY(cbor::read_fields(d, kNames, [&](std::size_t) -> cbor::DecodeResult<void> {
    out.applied = QV_TRY(qv::types::read_bookmark(d));
    return {};
  }));
  QV_CHECK(cbor::require_fields(seen, kNames, 1));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    std::string p = "/tmp/qv-snapshot-fuzz-" + std::to_string(::getpid());
    return p;
  }();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  static qv::server::CheckedSnapshotMemo memo;
  auto m = qv::server::read_standalone_snapshot_manifest(path);
  auto c = qv::server::check_standalone_snapshot_file(path, qv::server::SnapshotCheck::Completeness, std::nullopt,
                                                      read_any_state);
  if (c && !m) std::abort();  // a file that passes the full check has a readable manifest
  if (m) {
    (void)qv::server::check_standalone_snapshot_file(path, qv::server::SnapshotCheck::Installation,
                                                     qv::server::SnapshotExpectation{m->store_id, m->included},
                                                     read_any_state, &memo);
  }
  auto remembered = qv::server::check_standalone_snapshot_file(path, qv::server::SnapshotCheck::Completeness,
                                                               std::nullopt, read_any_state, &memo);
  if (remembered.has_value() != c.has_value()) std::abort();
  if (c && (remembered->manifest != c->manifest || remembered->file_bytes != c->file_bytes)) std::abort();
  std::remove(path.c_str());
  return 0;
}
