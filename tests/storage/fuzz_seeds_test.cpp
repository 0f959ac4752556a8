// Writes the seed corpora of the storage fuzz targets with the system's own
// writers: run with QV_WRITE_FUZZ_SEEDS=<repo>/tests/fuzz/corpus.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "storage/mutation_log.h"
#include "storage/segment_store.h"
#include "storage/temp_dir.h"

namespace qv::storage {
namespace {

namespace fs = std::filesystem;
using test::bytes_of;

void seed(const fs::path& dir, const std::string& name, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(dir);
  test::write_file((dir / name).string(), bytes);
}

MutationEntry entry(std::uint64_t term, std::uint64_t index, MutationKind kind, bool project, bool request,
                    std::int64_t ts, std::vector<std::uint8_t> payload) {
  std::array<std::uint8_t, 16> p{}, r{};
  p.fill(0x11);
  r.fill(0x22);
  r[15] = static_cast<std::uint8_t>(index);
  return *MutationEntry::new_(term, index, kind, project ? std::optional(ProjectId{Uuid(p)}) : std::nullopt,
                              request ? std::optional(Uuid(r)) : std::nullopt, ts, std::move(payload));
}

TEST(FuzzSeeds, Write) {
  const char* root = std::getenv("QV_WRITE_FUZZ_SEEDS");
  if (!root) GTEST_SKIP() << "set QV_WRITE_FUZZ_SEEDS to write the seed corpora";
  const fs::path corpus(root);

  std::vector<MutationEntry> entries = {
      entry(1, 1, MutationKind::Control, false, false, 0, {0x41}),
      entry(1, 2, MutationKind::ProjectWrite, true, true, 1765900000000, bytes_of("graph mutation")),
      entry(3, 3, MutationKind::Broker, true, false, -1, std::vector<std::uint8_t>(300, 0xAB)),
      entry(3, 4, MutationKind::ProjectLifecycle, true, true, 42, bytes_of("create project")),
      entry(300, 5, MutationKind::StoreWrite, false, true, -123456789, {0, 1, 2}),
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    seed(corpus / "storage_mutation_entry", "entry-" + std::to_string(i), entries[i].encode());
  }

  std::vector<SegmentRecord> records = {
      {1, bytes_of("payload")}, {2, {}}, {3, std::vector<std::uint8_t>(200, 7)}, {65535, {1}}};
  for (std::size_t i = 0; i < records.size(); ++i) {
    seed(corpus / "storage_segment_record", "record-" + std::to_string(i), records[i].encode());
  }

  SegmentDescriptor scoped;
  scoped.family = SegmentFamily::BrokerPayload;
  scoped.project_id = ProjectId{};
  scoped.checksum.fill(0x5c);
  scoped.file_name = segment_file_name(scoped.checksum);
  scoped.bytes = 4096;
  SegmentDescriptor store_wide = scoped;
  store_wide.family = SegmentFamily::Catalog;
  store_wide.project_id.reset();
  int n = 0;
  for (const auto& d : {scoped, store_wide}) {
    std::vector<std::uint8_t> out;
    types::cbor::Encoder enc(out);
    ASSERT_TRUE(serialize(enc, d).has_value());
    seed(corpus / "storage_segment_descriptor", "descriptor-" + std::to_string(n++), out);
  }
  {
    std::vector<std::uint8_t> out;
    types::cbor::Encoder enc(out);
    ASSERT_TRUE(serialize(enc, SegmentRecordLocation{64, 132}).has_value());
    seed(corpus / "storage_segment_descriptor", "location", out);
  }

  // Whole log files: plain, compacted (base record first), with a torn tail,
  // with zeros after its last record, with records spelled otherwise.
  test::TempDir dir;
  const std::string path = dir / "standalone.wal";
  {
    auto log = DurableLog::open(path, 1 << 16);
    ASSERT_TRUE(log->append_batch_with_durability(std::span(entries).first(3), true).has_value());
  }
  seed(corpus / "storage_wal_file", "plain", test::read_file(path));
  {
    auto log = DurableLog::open(path, 1 << 16);
    ASSERT_TRUE(log->append_batch_with_durability(std::span(entries).subspan(3), true).has_value());
    ASSERT_TRUE(log->compact_prefix({1, 2}).has_value());
  }
  auto compacted = test::read_file(path);
  seed(corpus / "storage_wal_file", "compacted", compacted);
  auto zeros = compacted;
  zeros.resize(zeros.size() + 100, 0);
  seed(corpus / "storage_wal_file", "zero-tail", zeros);
  compacted.erase(compacted.end() - 7, compacted.end());
  seed(corpus / "storage_wal_file", "torn-tail", compacted);
  seed(corpus / "storage_wal_file", "empty", {});
  // Entries spelled otherwise than the log writes them, which open as the
  // same entries: a longer term varint than needed, bytes after the checksum.
  {
    std::vector<std::uint8_t> file;
    for (std::size_t i = 0; i < 3; ++i) {
      std::vector<std::uint8_t> payload = entries[i].encode();
      if (i == 1) {
        payload[0] |= 0x80;
        payload.insert(payload.begin() + 1, 0x00);
      }
      if (i == 2) payload.insert(payload.end(), {0xEE, 0xEE});
      std::uint8_t header[kFramedHeaderBytes];
      encode_header(kWalMagic, payload, header);
      file.insert(file.end(), header, header + sizeof header);
      file.insert(file.end(), payload.begin(), payload.end());
    }
    seed(corpus / "storage_wal_file", "spelled-otherwise", file);
  }
}

}  // namespace
}  // namespace qv::storage
