// Snapshot states kept in sections: the section table in the manifest, its
// faults, the sections decoded apart (mapped and streamed alike) and the
// error reported when several fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "server/server/snapshot_file.h"
#include "server_server/snapshot_fixture.h"
#include "storage/io.h"
#include "storage/sim_disk.h"
#include "storage/temp_dir.h"
#include "types/value_serialization.h"

namespace qv::server::snapshot_sections_test {
namespace {

namespace cbor = types::cbor;
using storage::test::read_file;
using storage::test::TempDir;
using storage::test::write_file;
using namespace snapshot_test;

types::Uuid project(std::uint8_t b) {
  std::array<std::uint8_t, 16> bytes{};
  bytes.fill(b);
  return types::Uuid(bytes);
}

// A stand-in state in sections: the toy state's map with a "sections" entry
// listing [project, field] pairs; each section holds a byte string.
struct SectionedToy {
  ToyState s;
  struct Section {
    types::Uuid project;
    std::string field;
    std::vector<std::uint8_t> value;
  };
  std::vector<Section> sections;
  std::size_t listed_in_item = SIZE_MAX;  // how many the item names (all by default)

  SectionedToy() {
    for (std::uint8_t p : {1, 2})
      for (const char* f : {"aa", "bb"})
        sections.push_back(
            {project(p), f, std::vector<std::uint8_t>(300 + p * 10 + f[0], static_cast<std::uint8_t>(p))});
  }

  SnapshotStateWriter item_writer() const {
    return [this](cbor::Encoder& enc) -> types::Result<void> {
      QV_CHECK(enc.write_map_head(4));
      QV_CHECK(enc.write_text("applied"));
      QV_CHECK(s.applied.encode(enc));
      QV_CHECK(enc.write_text("blob"));
      QV_CHECK(enc.write_bytes(s.blob));
      QV_CHECK(enc.write_text("segments"));
      QV_CHECK(enc.write_array_head(0));
      QV_CHECK(enc.write_text("sections"));
      const std::size_t n = std::min(listed_in_item, sections.size());
      QV_CHECK(enc.write_array_head(n));
      for (std::size_t i = 0; i < n; ++i) {
        QV_CHECK(enc.write_array_head(2));
        QV_CHECK(enc.write_bytes(sections[i].project.bytes()));
        QV_CHECK(enc.write_text(sections[i].field));
      }
      return {};
    };
  }
  std::vector<SnapshotSectionWriter> section_writers() const {
    std::vector<SnapshotSectionWriter> out;
    for (const Section& sec : sections)
      out.push_back({sec.project, sec.field, [&sec](cbor::Encoder& enc) { return enc.write_bytes(sec.value); }});
    return out;
  }
};

// Reads the item above and each section it names as a byte string; what the
// sections held lands in `got`, by the item's order.
SnapshotStateReader sectioned_reader(std::shared_ptr<std::vector<std::vector<std::uint8_t>>> got = nullptr) {
  return [got](cbor::Decoder& d, SnapshotSections& sections) -> cbor::DecodeResult<SnapshotStateSummary> {
    static constexpr std::string_view kNames[] = {"applied", "blob", "segments", "sections"};
    SnapshotStateSummary out;
    std::vector<std::pair<types::Uuid, std::string>> named;
    auto seen = QV_TRY(cbor::read_fields(d, kNames, [&](std::size_t f) -> cbor::DecodeResult<void> {
      switch (f) {
        case 0: out.applied = QV_TRY(types::read_bookmark(d)); break;
        case 1: (void)QV_TRY(d.read_bytes()); break;
        case 2: QV_CHECK(d.skip()); break;
        default: {
          auto seq = QV_TRY(d.begin_array());
          while (QV_TRY(d.next(seq))) {
            auto pair = QV_TRY(d.begin_array());
            (void)QV_TRY(d.next(pair));
            const types::Uuid p = QV_TRY(types::read_project_id(d)).uuid;
            (void)QV_TRY(d.next(pair));
            named.emplace_back(p, std::string(QV_TRY(d.read_text())));
            (void)QV_TRY(d.next(pair));
          }
        }
      }
      return {};
    }));
    QV_CHECK(cbor::require_fields(seen, kNames, 0b1111));
    auto values = std::make_shared<std::vector<std::vector<std::uint8_t>>>(named.size());
    std::vector<SnapshotSectionRead> reads;
    for (std::size_t i = 0; i < named.size(); ++i) {
      reads.push_back({named[i].first, named[i].second, [values, i](cbor::Decoder& s) -> cbor::DecodeResult<void> {
                         auto b = QV_TRY(s.read_bytes());
                         (*values)[i].assign(b.begin(), b.end());
                         return {};
                       }});
    }
    QV_CHECK(sections.decode(reads));
    if (got) *got = *values;
    out.validate = [] { return types::Result<void>{}; };
    return out;
  };
}

struct Written {
  std::string path;
  DatabaseCheckpointManifest manifest;
};

Written write_sectioned(const TempDir& dir, const SectionedToy& toy) {
  Written w;
  w.path = dir / "snapshot.qvdb";
  const std::string temp = dir / ".state.x.checkpoint.tmp";
  std::filesystem::remove(w.path);
  std::filesystem::remove(temp);
  DatabaseCheckpointManifest m;
  m.store_id = store();
  m.included = toy.s.applied;
  const auto sections = toy.section_writers();
  auto r = write_standalone_snapshot(w.path, temp, m, toy.item_writer(), {}, sections);
  EXPECT_TRUE(r) << r.error().display();
  std::filesystem::remove(temp);
  w.manifest = *read_standalone_snapshot_manifest(w.path);
  return w;
}

// The file with its manifest edited (the state bytes kept as they are).
void rewrite_manifest(const std::string& path, const std::function<void(DatabaseCheckpointManifest&)>& tweak) {
  const auto bytes = read_file(path);
  const std::uint32_t len =
      (std::uint32_t{bytes[8]} << 24) | (std::uint32_t{bytes[9]} << 16) | (std::uint32_t{bytes[10]} << 8) | bytes[11];
  auto m = decode_checkpoint_manifest(std::span(bytes).subspan(12, len), "x");
  ASSERT_TRUE(m);
  tweak(*m);
  std::vector<std::uint8_t> manifest;
  cbor::Encoder enc(manifest);
  ASSERT_TRUE(write_checkpoint_manifest(enc, *m));
  std::vector<std::uint8_t> out(
      m->format_version == kSnapshotFormatWithoutSections ? kSnapshotMagicWithoutSections.begin()
                                                          : kSnapshotMagic.begin(),
      m->format_version == kSnapshotFormatWithoutSections ? kSnapshotMagicWithoutSections.end() : kSnapshotMagic.end());
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(manifest.size() >> shift));
  out.insert(out.end(), manifest.begin(), manifest.end());
  out.insert(out.end(), bytes.begin() + 12 + len, bytes.end());
  write_file(path, out);
}

// Both checks, the mapped road and the streamed one: one message for all.
std::string check_message(const std::string& path, const SnapshotStateReader& reader = sectioned_reader()) {
  std::string first;
  for (bool streamed : {false, true}) {
    storage::test::FaultyIo streamed_io(storage::posix_io());
    std::optional<storage::ScopedIo> scoped;
    if (streamed) scoped.emplace(streamed_io);
    auto r = check_standalone_snapshot_file(path, SnapshotCheck::Completeness, std::nullopt, reader);
    std::string got = r ? std::string("ok") : r.error().message();
    if (!r) {
      EXPECT_EQ(r.error().code(), types::ErrorCode::CorruptStorage) << got;
    }
    if (!streamed) first = got;
    EXPECT_EQ(got, first) << (streamed ? "streamed" : "mapped");
  }
  return first;
}

TEST(SnapshotSections, WrittenAfterTheItemAndReadBackOnBothRoads) {
  for (std::size_t blob : {std::size_t{16}, std::size_t{70'000}}) {  // copied behind its header, and in place
    SCOPED_TRACE(blob);
    TempDir dir;
    SectionedToy toy;
    toy.s.blob.assign(blob, 0x5a);
    const Written w = write_sectioned(dir, toy);
    const auto& m = w.manifest;
    EXPECT_EQ(m.format_version, kSnapshotFormatVersion);
    ASSERT_EQ(m.sections.size(), toy.sections.size());
    for (std::size_t i = 0; i < m.sections.size(); ++i) {
      EXPECT_EQ(m.sections[i].project, toy.sections[i].project);
      EXPECT_EQ(m.sections[i].field, toy.sections[i].field);
      // A byte string's head and its bytes.
      EXPECT_EQ(m.sections[i].bytes, toy.sections[i].value.size() + 3);
    }
    EXPECT_EQ(m.sections.back().offset + m.sections.back().bytes, m.state_bytes);
    const auto bytes = read_file(w.path);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "QVDBS007");
    for (bool streamed : {false, true}) {
      storage::test::FaultyIo streamed_io(storage::posix_io());
      std::optional<storage::ScopedIo> scoped;
      if (streamed) scoped.emplace(streamed_io);
      auto got = std::make_shared<std::vector<std::vector<std::uint8_t>>>();
      auto r = check_standalone_snapshot_file(w.path, SnapshotCheck::Installation,
                                              SnapshotExpectation{store(), toy.s.applied}, sectioned_reader(got));
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_EQ(got->size(), toy.sections.size());
      for (std::size_t i = 0; i < got->size(); ++i) EXPECT_EQ((*got)[i], toy.sections[i].value) << i;
    }
  }
}

TEST(SnapshotSections, TableFaultsAreRefusedNamingTheSection) {
  struct Case {
    const char* name;
    std::function<void(DatabaseCheckpointManifest&)> tweak;
    std::string want;
  };
  const std::string p1 = project(1).to_string(), p2 = project(2).to_string();
  const std::string prefix = "standalone snapshot state is invalid: ";
  const std::vector<Case> cases = {
      {"gap", [](auto& m) { m.sections[2].offset += 1, m.sections[2].bytes -= 1; },
       prefix + "section aa of project " + p2 + " leaves a gap after the section before it"},
      {"overlap", [](auto& m) { m.sections[2].offset -= 1, m.sections[2].bytes += 1; },
       prefix + "section aa of project " + p2 + " overlaps the section before it"},
      {"past the end", [](auto& m) { m.sections[3].bytes += 1; },
       prefix + "section bb of project " + p2 + " runs past the end of the state"},
      {"short of the end", [](auto& m) { m.sections[3].bytes -= 1; },
       prefix + "the last section ends before the end of the state"},
      {"empty", [](auto& m) { m.sections[1].bytes = 0; }, prefix + "section bb of project " + p1 + " is empty"},
      {"at the start", [](auto& m) { m.sections[0].bytes += m.sections[0].offset, m.sections[0].offset = 0; },
       prefix + "section aa of project " + p1 + " leaves no room for the state item"},
      {"repeated", [](auto& m) { m.sections[3].field = "aa"; },
       prefix + "section aa of project " + p2 + " is listed twice"},
      // The item names a section the table does not list, under a name the reader does not know.
      {"unknown field", [](auto& m) { m.sections[1].field = "zz"; },
       prefix + "the state's entry bb of project " + p1 + " has no section"},
      // The state item's end and the first section's start disagree.
      {"item ends early", [](auto& m) { m.sections[0].offset += 1, m.sections[0].bytes -= 1; },
       prefix + "the state item ends at "},
      {"item runs on", [](auto& m) { m.sections[0].offset -= 1, m.sections[0].bytes += 1; }, prefix},
      {"a value not ending with its bytes",
       [](auto& m) { m.sections[1].bytes += 1, m.sections[2].offset += 1, m.sections[2].bytes -= 1; },
       prefix + "section bb of project " + p1 + " at "},
  };
  TempDir dir;
  SectionedToy toy;
  const Written w = write_sectioned(dir, toy);
  const auto original = read_file(w.path);
  ASSERT_EQ(check_message(w.path), "ok");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(w.path, original);
    rewrite_manifest(w.path, c.tweak);
    const std::string got = check_message(w.path);
    EXPECT_EQ(got.rfind(c.want, 0), 0u) << got;
    // The probe refuses what the table alone shows.
    if (c.want.find("is listed twice") != std::string::npos || c.want.find("overlaps") != std::string::npos) {
      EXPECT_FALSE(read_standalone_snapshot_manifest(w.path));
    }
  }
}

// A section the table lists that no entry of the state leaves out.
TEST(SnapshotSections, ASectionTheStateDoesNotLeaveOutIsRefused) {
  TempDir dir;
  SectionedToy toy;
  toy.listed_in_item = 3;
  const Written w = write_sectioned(dir, toy);
  EXPECT_EQ(check_message(w.path), "standalone snapshot state is invalid: section bb of project " +
                                       project(2).to_string() + " at " + std::to_string(w.manifest.sections[3].offset) +
                                       ": names no null entry of the state");
}

// When several sections fail, the error is the one at the lowest offset:
// the one a reader front to back meets first, whichever task ends first.
TEST(SnapshotSections, TheLowestFailingOffsetIsReported) {
  TempDir dir;
  SectionedToy toy;
  const Written w = write_sectioned(dir, toy);
  const auto original = read_file(w.path);
  const std::size_t state_at = original.size() - w.manifest.state_bytes;
  const auto section_message = [&](std::size_t i) {
    const SnapshotSection& s = w.manifest.sections[i];
    return "standalone snapshot state is invalid: section " + s.field + " of project " + s.project.to_string() +
           " at " + std::to_string(s.offset) + ": ";
  };
  for (const std::vector<std::size_t>& damaged :
       std::vector<std::vector<std::size_t>>{{3}, {1, 3}, {2, 3}, {0, 1, 2, 3}, {1, 2}}) {
    auto bytes = original;
    // A byte string's head turned into an integer's.
    for (std::size_t i : damaged) bytes[state_at + w.manifest.sections[i].offset] = 0x00;
    write_file(w.path, bytes);
    const std::string got = check_message(w.path);
    EXPECT_EQ(got.rfind(section_message(damaged.front()), 0), 0u) << damaged.front() << ": " << got;
  }
}

// Every flipped byte of a file in sections, and every cut, gets one verdict
// and one message on both roads.
TEST(SnapshotSections, DamageGetsOneVerdictOnBothRoads) {
  TempDir dir;
  SectionedToy toy;
  const Written w = write_sectioned(dir, toy);
  const auto original = read_file(w.path);
  for (std::size_t i = 0; i < original.size(); i += i < 600 ? 1 : 7) {
    auto bytes = original;
    bytes[i] ^= i % 2 == 0 ? 0x01 : 0xff;
    write_file(w.path, bytes);
    SCOPED_TRACE(i);
    const std::string got = check_message(w.path);
    // The digest covers every state byte.
    if (i >= original.size() - w.manifest.state_bytes) {
      EXPECT_NE(got, "ok");
    }
  }
  for (std::size_t cut : {original.size() - 1, original.size() - w.manifest.sections.back().bytes}) {
    write_file(w.path,
               std::vector<std::uint8_t>(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(cut)));
    EXPECT_NE(check_message(w.path), "ok");
  }
}

TEST(SnapshotSections, FormatSixIsStillReadAndCannotHoldSections) {
  TempDir dir;
  ToyState s;
  const std::string state = dir / "s";
  ASSERT_TRUE(write_snapshot_state_file(state, writer_of(s)));
  DatabaseCheckpointManifest m;
  m.format_version = kSnapshotFormatWithoutSections;
  m.store_id = store();
  m.included = s.applied;
  m.state_bytes = std::filesystem::file_size(state);
  const std::string path = dir / "six.qvdb";
  ASSERT_TRUE(write_standalone_snapshot_file(path, m, state));
  const auto bytes = read_file(path);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "QVDBS006");
  auto r = check_standalone_snapshot_file(path, SnapshotCheck::Completeness, std::nullopt, toy_reader());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->manifest.format_version, 6);
  // The magic and the manifest's version must agree.
  auto swapped = bytes;
  std::copy(kSnapshotMagic.begin(), kSnapshotMagic.end(), swapped.begin());
  write_file(path, swapped);
  auto mismatch = check_standalone_snapshot_file(path, SnapshotCheck::Completeness, std::nullopt, toy_reader());
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "standalone snapshot format version or state length is invalid");
  EXPECT_FALSE(read_standalone_snapshot_manifest(path));

  // A format-6 manifest listing sections is refused.
  DatabaseCheckpointManifest seven = m;
  seven.format_version = kSnapshotFormatVersion;
  seven.sections = {{project(1), "aa", 10, 5}};
  auto listed = *encode_checkpoint_manifest(seven);
  const std::string key = "format_version";
  auto at = std::search(listed.begin(), listed.end(), key.begin(), key.end());
  ASSERT_NE(at, listed.end());
  ASSERT_EQ(*(at + key.size()), 0x07);
  *(at + key.size()) = 0x06;
  auto refused = decode_checkpoint_manifest(listed, "standalone snapshot manifest");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("a format-6 manifest lists sections"), std::string::npos);

  SectionedToy toy;
  DatabaseCheckpointManifest six;
  six.format_version = kSnapshotFormatWithoutSections;
  const auto sections = toy.section_writers();
  EXPECT_FALSE(
      write_standalone_snapshot(dir / "x.qvdb", dir / ".x.checkpoint.tmp", six, toy.item_writer(), {}, sections));
}

// Writes a seed of the file fuzz target: a small state in sections, whose
// item names its sections as that target's reader reads them. Run with
// QV_WRITE_FUZZ_SEEDS=<repo>/tests/fuzz/corpus.
TEST(SnapshotSectionsFuzzSeeds, Write) {
  const char* root = std::getenv("QV_WRITE_FUZZ_SEEDS");
  if (!root) GTEST_SKIP() << "set QV_WRITE_FUZZ_SEEDS to write the seed corpora";
  const std::filesystem::path files = std::filesystem::path(root) / "server_server_snapshot_file";
  std::filesystem::create_directories(files);
  TempDir dir;
  SectionedToy toy;
  for (auto& sec : toy.sections) sec.value.resize(8);
  DatabaseCheckpointManifest m;
  m.store_id = store();
  m.included = toy.s.applied;
  const std::string path = dir / "seed.qvdb";
  const auto sections = toy.section_writers();
  // The fuzz target's reader knows "applied" and "sections" only.
  const SnapshotStateWriter item = [&](cbor::Encoder& enc) -> types::Result<void> {
    QV_CHECK(enc.write_map_head(2));
    QV_CHECK(enc.write_text("applied"));
    QV_CHECK(toy.s.applied.encode(enc));
    QV_CHECK(enc.write_text("sections"));
    QV_CHECK(enc.write_array_head(toy.sections.size()));
    for (const auto& sec : toy.sections) {
      QV_CHECK(enc.write_array_head(2));
      QV_CHECK(enc.write_bytes(sec.project.bytes()));
      QV_CHECK(enc.write_text(sec.field));
    }
    return {};
  };
  ASSERT_TRUE(write_standalone_snapshot(path, dir / ".s.checkpoint.tmp", m, item, {}, sections));
  write_file((files / "sections").string(), read_file(path));
}

namespace side_by_side {

// A section of `bytes` bytes in 4 KiB byte strings, their contents unlike
// from one chunk of the file to the next; `fails` makes it fail at its end.
SnapshotSectionWriter generated(std::uint8_t p, std::size_t i, std::size_t bytes, bool fails = false) {
  return {project(p), "s" + std::to_string(i), [=](cbor::Encoder& enc) -> types::Result<void> {
            std::vector<std::uint8_t> piece(4096);
            const std::size_t pieces = bytes / piece.size() + 1;
            QV_CHECK(enc.write_array_head(pieces));
            for (std::size_t k = 0; k < pieces; ++k) {
              for (std::size_t j = 0; j < piece.size(); ++j)
                piece[j] = static_cast<std::uint8_t>(((k * 4096 + j) * 2654435761u >> 13) ^ i);
              QV_CHECK(enc.write_bytes(piece));
            }
            if (fails) return types::fail(types::ErrorCode::InvalidData, "section {} failed", i);
            return {};
          }};
}

std::vector<std::uint8_t> encoded(const SnapshotStateWriter& w) {
  std::vector<std::uint8_t> out;
  cbor::Encoder enc(out);
  EXPECT_TRUE(w(enc));
  return out;
}

}  // namespace side_by_side

// However many sections and however large, the file holds the bytes of the
// item and then each section encoded one after another, at the offsets its
// table records.
TEST(SnapshotSections, EncodedSideBySideTheBytesAreThoseOfOneEncodingInOrder) {
  using side_by_side::generated;
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {"one", {5000}},
      {"more than the encoders, across chunks",
       {3 << 20, 10, 2 << 20, 70'000, 1 << 20, 5, (1 << 20) + 1, 300, 4 << 20}},
      {"more than may be held ahead", {90 << 20, 90 << 20, 90 << 20, 90 << 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SectionedToy toy;
    toy.s.blob.assign(70'000, 0x5a);
    toy.sections.clear();
    std::vector<SnapshotSectionWriter> writers;
    for (std::size_t i = 0; i < c.sizes.size(); ++i)
      writers.push_back(generated(static_cast<std::uint8_t>(i % 3), i, c.sizes[i]));
    std::vector<std::uint8_t> want = side_by_side::encoded(toy.item_writer());
    std::vector<std::uint64_t> offsets;
    for (const auto& w : writers) {
      offsets.push_back(want.size());
      const auto one = side_by_side::encoded(w.write);
      want.insert(want.end(), one.begin(), one.end());
    }
    const std::string path = dir / "snapshot.qvdb";
    DatabaseCheckpointManifest m;
    m.store_id = store();
    m.included = toy.s.applied;
    auto r = write_standalone_snapshot(path, dir / ".state.x.checkpoint.tmp", m, toy.item_writer(), {}, writers);
    ASSERT_TRUE(r) << r.error().display();
    const auto got = read_standalone_snapshot_manifest(path);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->state_bytes, want.size());
    ASSERT_EQ(got->sections.size(), writers.size());
    for (std::size_t i = 0; i < writers.size(); ++i) {
      EXPECT_EQ(got->sections[i].offset, offsets[i]) << i;
      EXPECT_EQ(got->sections[i].field, writers[i].field) << i;
    }
    const auto bytes = read_file(path);
    ASSERT_EQ(bytes.size(), r->file_bytes);
    const std::size_t head = bytes.size() - want.size();
    EXPECT_TRUE(std::equal(want.begin(), want.end(), bytes.begin() + static_cast<std::ptrdiff_t>(head)));
    StateDigest digest{};
    types::Blake3 h;
    h.update(want.data(), want.size());
    h.finalize(digest);
    EXPECT_EQ(got->state_digest, digest);
  }
}

// A failing encoding names the first failure in the file's order, whichever
// finished first, and leaves no file under the name.
TEST(SnapshotSections, AFailureEncodingSideBySideIsTheFirstInTheFilesOrder) {
  using side_by_side::generated;
  struct Case {
    const char* name;
    bool item_fails;
    std::vector<std::size_t> failing;
    const char* message;
  };
  const Case cases[] = {
      {"a section late in the file fails first", false, {2, 6}, "section 2 failed"},
      {"only one", false, {7}, "section 7 failed"},
      {"the item, while the sections encode", true, {}, "item failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<SnapshotSectionWriter> writers;
    for (std::size_t i = 0; i < 9; ++i) {
      const bool fails = std::find(c.failing.begin(), c.failing.end(), i) != c.failing.end();
      // The later failure is small, so it is met long before the earlier one.
      writers.push_back(generated(1, i, i == 2 ? (8 << 20) : 100, fails));
    }
    SectionedToy toy;
    const SnapshotStateWriter item = c.item_fails ? SnapshotStateWriter([](cbor::Encoder& enc) -> types::Result<void> {
      QV_CHECK(enc.write_array_head(1));
      return types::fail(types::ErrorCode::InvalidData, "item failed");
    })
                                                  : toy.item_writer();
    const std::string path = dir / "snapshot.qvdb";
    DatabaseCheckpointManifest m;
    m.store_id = store();
    auto r = write_standalone_snapshot(path, dir / ".state.x.checkpoint.tmp", m, item, {}, writers);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), types::ErrorCode::InvalidData);
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

}  // namespace
}  // namespace qv::server::snapshot_sections_test
