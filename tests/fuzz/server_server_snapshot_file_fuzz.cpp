// Whole snapshot files (both formats, the section table and the sections
// included): the manifest probe and both full checks refuse damaged files
// with an error and never crash. Passes are remembered across
// inputs, and a check that may answer from them agrees with the full check.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/server/snapshot_database.h"
#include "server/server/snapshot_file.h"
#include "types/value_serialization.h"

namespace {

namespace cbor = qv::types::cbor;

// Any single item whose map holds "applied": the bookmark it names. An
// optional "sections" entry, an array of [project, field] pairs, names the
// sections the item leaves out; each is read as one item of any kind.
cbor::DecodeResult<qv::server::SnapshotStateSummary> read_any_state(cbor::Decoder& d,
                                                                    qv::server::SnapshotSections& sections) {
  qv::server::SnapshotStateSummary out;
  static constexpr std::string_view kNames[] = {"applied", "sections"};
  std::vector<std::string> fields;
  std::vector<qv::types::Uuid> projects;
  auto seen = QV_TRY(cbor::read_fields(d, kNames, [&](std::size_t f) -> cbor::DecodeResult<void> {
    if (f == 0) {
      out.applied = QV_TRY(qv::types::read_bookmark(d));
      return {};
    }
    auto seq = QV_TRY(d.begin_array());
    while (QV_TRY(d.next(seq))) {
      auto pair = QV_TRY(d.begin_array());
      if (!QV_TRY(d.next(pair))) return cbor::fail_decode(cbor::custom("a section needs a project"));
      projects.push_back(QV_TRY(qv::types::read_project_id(d)).uuid);
      if (!QV_TRY(d.next(pair))) return cbor::fail_decode(cbor::custom("a section needs a field"));
      fields.emplace_back(QV_TRY(d.read_text()));
      if (QV_TRY(d.next(pair))) return cbor::fail_decode(cbor::custom("a section is a pair"));
    }
    return {};
  }));
  QV_CHECK(cbor::require_fields(seen, kNames, 1));
  std::vector<qv::server::SnapshotSectionRead> reads;
  for (std::size_t i = 0; i < fields.size(); ++i)
    reads.push_back({projects[i], fields[i], [](cbor::Decoder& s) { return s.skip(); }});
  QV_CHECK(sections.decode(reads));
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
  // The database's own reader: a state in sections, its stored graphs read
  // from them side by side.
  (void)qv::server::check_standalone_snapshot_file(path, qv::server::SnapshotCheck::Completeness, std::nullopt,
                                                   qv::server::database_state_reader(false));
  std::remove(path.c_str());
  return 0;
}
