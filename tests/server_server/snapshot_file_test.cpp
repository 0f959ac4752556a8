// The snapshot file: manifest bytes, both full checks and their messages,
// exact-length copying and the state digest.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>

#include "server/server/snapshot_file.h"
#include "server_server/snapshot_fixture.h"
#include "storage/io.h"
#include "storage/sim_disk.h"
#include "storage/temp_dir.h"
#include "types/value_serialization.h"

namespace qv::server::snapshot_file_test {
namespace {

namespace cbor = types::cbor;
using storage::test::TempDir;
using storage::test::read_file;
using storage::test::write_file;
using namespace snapshot_test;

struct Written {
  std::string path;
  DatabaseCheckpointManifest manifest;
  std::uint64_t size = 0;
};

// Writes a snapshot of `s`; `tweak` edits the manifest before the file is written.
Written write_snapshot(const TempDir& dir, const ToyState& s, bool digest = true,
                       const std::function<void(DatabaseCheckpointManifest&)>& tweak = {}) {
  const std::string state_path = dir / ".state.tmp";
  std::filesystem::remove(state_path);
  auto info = write_snapshot_state_file(state_path, writer_of(s));
  EXPECT_TRUE(info) << info.error().display();
  Written w;
  w.path = dir / "snapshot.qvdb";
  std::filesystem::remove(w.path);
  w.manifest.store_id = store();
  w.manifest.included = s.applied;
  w.manifest.state_bytes = info->bytes;
  w.manifest.broker_segments = s.segments;
  if (digest) w.manifest.state_digest = info->digest;
  if (tweak) tweak(w.manifest);
  auto size = write_standalone_snapshot_file(w.path, w.manifest, state_path);
  if (size) w.size = *size;
  return w;
}

std::string check_error(const std::string& path, SnapshotCheck check, bool valid = true) {
  std::optional<SnapshotExpectation> expect;
  if (check == SnapshotCheck::Installation) expect = SnapshotExpectation{store(), {3, 42}};
  auto r = check_standalone_snapshot_file(path, check, expect, toy_reader(valid));
  return r ? std::string("ok") : r.error().message();
}

TEST(SnapshotManifest, BytesWithoutSegments) {
  DatabaseCheckpointManifest m;
  m.format_version = kSnapshotFormatWithoutSections;
  m.store_id = store();
  m.included = {1, 300};
  m.state_bytes = 24;
  auto bytes = encode_checkpoint_manifest(m);
  ASSERT_TRUE(bytes);
  std::vector<std::uint8_t> want = {0xa5, 0x6e};
  for (char c : std::string_view("format_version")) want.push_back(static_cast<std::uint8_t>(c));
  want.push_back(0x06);
  want.push_back(0x68);
  for (char c : std::string_view("store_id")) want.push_back(static_cast<std::uint8_t>(c));
  want.push_back(0x50);
  const types::Uuid sid = store();
  for (auto b : sid.bytes()) want.push_back(b);
  want.push_back(0x68);
  for (char c : std::string_view("included")) want.push_back(static_cast<std::uint8_t>(c));
  want.insert(want.end(), {0xa2, 0x64, 't', 'e', 'r', 'm', 0x01, 0x65, 'i', 'n', 'd', 'e', 'x', 0x19, 0x01, 0x2c});
  want.push_back(0x6b);
  for (char c : std::string_view("state_bytes")) want.push_back(static_cast<std::uint8_t>(c));
  want.push_back(0x18);
  want.push_back(24);
  want.push_back(0x6f);
  for (char c : std::string_view("broker_segments")) want.push_back(static_cast<std::uint8_t>(c));
  want.push_back(0x80);
  EXPECT_EQ(*bytes, want);
  auto back = decode_checkpoint_manifest(*bytes, "standalone snapshot manifest");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);

  // Format 7: one entry more, the section table (here empty).
  m.format_version = kSnapshotFormatVersion;
  want[0] = 0xa6;
  want[1 + 15] = 0x07;
  want.push_back(0x68);
  for (char c : std::string_view("sections")) want.push_back(static_cast<std::uint8_t>(c));
  want.push_back(0x80);
  EXPECT_EQ(*encode_checkpoint_manifest(m), want);
  // With a section: its integers in fixed nine-byte heads.
  m.sections = {{store(), "node_ids", 300, 5}};
  want.back() = 0x81;
  want.push_back(0xa4);
  want.push_back(0x67);
  for (char c : std::string_view("project")) want.push_back(static_cast<std::uint8_t>(c));
  want.push_back(0x50);
  for (auto b : sid.bytes()) want.push_back(b);
  want.push_back(0x65);
  for (char c : std::string_view("field")) want.push_back(static_cast<std::uint8_t>(c));
  want.push_back(0x68);
  for (char c : std::string_view("node_ids")) want.push_back(static_cast<std::uint8_t>(c));
  want.push_back(0x66);
  for (char c : std::string_view("offset")) want.push_back(static_cast<std::uint8_t>(c));
  want.insert(want.end(), {0x1b, 0, 0, 0, 0, 0, 0, 0x01, 0x2c});
  want.push_back(0x65);
  for (char c : std::string_view("bytes")) want.push_back(static_cast<std::uint8_t>(c));
  want.insert(want.end(), {0x1b, 0, 0, 0, 0, 0, 0, 0, 0x05});
  EXPECT_EQ(*encode_checkpoint_manifest(m), want);
  auto sectioned = decode_checkpoint_manifest(want, "standalone snapshot manifest");
  ASSERT_TRUE(sectioned);
  EXPECT_EQ(*sectioned, m);
}

TEST(SnapshotManifest, ReaderRules) {
  DatabaseCheckpointManifest m;
  m.store_id = store();
  m.included = {2, 7};
  m.state_bytes = 9;
  m.broker_segments = {segment(1), segment(40)};
  m.state_digest = StateDigest{};
  m.state_digest->fill(0x33);
  auto bytes = encode_checkpoint_manifest(m);
  ASSERT_TRUE(bytes);
  auto back = decode_checkpoint_manifest(*bytes, "x");
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, m);

  // Unknown key skipped, missing broker_segments empty, duplicate refused, missing field named.
  auto manifest_of = [](std::initializer_list<std::pair<std::string, std::function<void(cbor::Encoder&)>>> fields) {
    std::vector<std::uint8_t> out;
    cbor::Encoder enc(out);
    (void)enc.write_map_head(fields.size());
    for (const auto& [k, v] : fields) {
      (void)enc.write_text(k);
      v(enc);
    }
    return out;
  };
  auto u = [](std::uint64_t v) { return [v](cbor::Encoder& e) { (void)e.write_uint(v); }; };
  auto id = [](cbor::Encoder& e) {
    const types::Uuid sid = store();
    (void)e.write_bytes(sid.bytes());
  };
  auto bm = [](cbor::Encoder& e) { (void)types::Bookmark{1, 2}.encode(e); };
  auto any = [](cbor::Encoder& e) {
    (void)e.write_array_head(2);
    (void)e.write_text("z");
    (void)e.write_null();
  };
  auto ok = manifest_of(
      {{"extra", any}, {"format_version", u(6)}, {"store_id", id}, {"included", bm}, {"state_bytes", u(5)}});
  auto r = decode_checkpoint_manifest(ok, "standalone snapshot manifest");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->broker_segments.empty());
  EXPECT_FALSE(r->state_digest);

  auto dup = manifest_of(
      {{"format_version", u(6)}, {"store_id", id}, {"included", bm}, {"state_bytes", u(5)}, {"state_bytes", u(6)}});
  auto d = decode_checkpoint_manifest(dup, "standalone snapshot manifest");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code(), types::ErrorCode::CorruptStorage);
  EXPECT_NE(d.error().message().find("standalone snapshot manifest is invalid: duplicate field `state_bytes`"),
            std::string::npos)
      << d.error().message();

  auto missing = manifest_of({{"format_version", u(6)}, {"store_id", id}, {"state_bytes", u(5)}});
  auto mm = decode_checkpoint_manifest(missing, "database checkpoint manifest");
  ASSERT_FALSE(mm);
  EXPECT_NE(mm.error().message().find("missing field `included`"), std::string::npos) << mm.error().message();

  auto wide = manifest_of({{"format_version", u(70000)}, {"store_id", id}, {"included", bm}, {"state_bytes", u(5)}});
  EXPECT_FALSE(decode_checkpoint_manifest(wide, "x"));
}

TEST(SnapshotFile, WritesAndPassesBothChecks) {
  TempDir dir;
  ToyState s;
  s.segments = {segment(3)};
  Written w = write_snapshot(dir, s);
  ASSERT_GT(w.size, 12u);
  EXPECT_EQ(std::filesystem::file_size(w.path), w.size);
  auto bytes = read_file(w.path);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "QVDBS007");

  auto m = read_standalone_snapshot_manifest(w.path);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(*m, w.manifest);
  EXPECT_EQ(check_error(w.path, SnapshotCheck::Completeness), "ok");
  EXPECT_EQ(check_error(w.path, SnapshotCheck::Installation), "ok");
  // Created exclusively: a second writer of the same name fails.
  auto again = write_standalone_snapshot_file(w.path, w.manifest, dir / ".state.tmp");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), types::ErrorCode::Io);
}

// The one-pass writer against the two-step one: the same bytes whether the
// header fits the room kept for it or the state is copied behind it (small
// states), across the writer's buffer boundaries; only the finished file is
// named, never over another, and nothing is named after a failed check.
TEST(SnapshotFile, OnePassWriterMatchesTwoStep) {
  const std::size_t big = kSnapshotWriteBufferBytes;
  struct Case {
    const char* name;
    std::size_t blob;
  } cases[] = {{"small, copied", 16}, {"just over 64 KiB", 65536}, {"over two buffers", 2 * big + 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ToyState s;
    s.blob.assign(c.blob, 0);
    for (std::size_t i = 0; i < c.blob; ++i) s.blob[i] = static_cast<std::uint8_t>(i * 131 + 7);
    s.segments = {segment(3)};
    Written w = write_snapshot(dir, s);
    ASSERT_GT(w.size, 0u);

    const std::string path = dir / "one-pass.qvdb";
    const std::string temp = dir / ".one-pass.tmp";
    DatabaseCheckpointManifest m;
    m.store_id = store();
    m.included = s.applied;
    m.broker_segments = s.segments;
    auto streamed = write_standalone_snapshot(path, temp, m, writer_of(s));
    ASSERT_TRUE(streamed) << streamed.error().display();
    EXPECT_EQ(streamed->file_bytes, w.size);
    EXPECT_EQ(streamed->state.bytes, w.manifest.state_bytes);
    EXPECT_EQ(streamed->state.digest, *w.manifest.state_digest);
    EXPECT_EQ(read_file(path), read_file(w.path));
    EXPECT_EQ(check_error(path, SnapshotCheck::Installation), "ok");
    std::filesystem::remove(temp);

    // Never over an existing file.
    auto again = write_standalone_snapshot(path, temp, m, writer_of(s));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), types::ErrorCode::Io);
    EXPECT_EQ(read_file(path), read_file(w.path));
    std::filesystem::remove(temp);

    // A failed check names nothing, and its error is the answer.
    const std::string refused = dir / "refused.qvdb";
    auto checked = write_standalone_snapshot(refused, temp, m, writer_of(s), [] -> types::Result<void> {
      return types::fail(types::ErrorCode::CorruptStorage, "state check failed");
    });
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), "state check failed");
    EXPECT_FALSE(std::filesystem::exists(refused));
    std::filesystem::remove(temp);
  }
}

TEST(SnapshotFile, OnePassWriterFailures) {
  TempDir dir;
  DatabaseCheckpointManifest m;
  m.store_id = store();
  const std::string path = dir / "s.qvdb";
  const std::string temp = dir / ".s.tmp";
  auto failing = [](cbor::Encoder& enc) -> types::Result<void> {
    QV_CHECK(enc.write_map_head(1));
    return types::fail(types::ErrorCode::InvalidData, "cannot encode");
  };
  auto r = write_standalone_snapshot(path, temp, m, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), types::ErrorCode::InvalidData);
  EXPECT_EQ(r.error().message(), "database checkpoint state encoding failed: InvalidData: cannot encode");
  EXPECT_FALSE(std::filesystem::exists(path));
  // The temporary name taken: nothing is written and nothing named.
  write_file(temp, {1, 2, 3});
  auto taken = write_standalone_snapshot(path, temp, m, writer_of(ToyState{}));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code(), types::ErrorCode::InvalidData);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(read_file(temp), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(SnapshotFile, HeaderFailures) {
  TempDir dir;
  ToyState s;
  Written w = write_snapshot(dir, s);
  const auto good = read_file(w.path);
  struct Case {
    std::string name;
    std::function<void(std::vector<std::uint8_t>&)> edit;
    std::string probe, complete, install;
  };
  auto set_len = [](std::vector<std::uint8_t>& b, std::uint32_t n) {
    b[8] = n >> 24;
    b[9] = (n >> 16) & 0xff;
    b[10] = (n >> 8) & 0xff;
    b[11] = n & 0xff;
  };
  const std::vector<Case> cases = {
      {"short", [](auto& b) { b.resize(11); }, "failed to fill whole buffer", "failed to fill whole buffer",
       "failed to fill whole buffer"},
      {"magic", [](auto& b) { b[7] = '8'; }, "standalone snapshot format is unsupported",
       "standalone snapshot format is unsupported", "database checkpoint format is unsupported"},
      {"zero length", [&](auto& b) { set_len(b, 0); }, "standalone snapshot manifest is oversized",
       "standalone snapshot manifest is oversized", "database checkpoint manifest is oversized"},
      {"length past bound", [&](auto& b) { set_len(b, kMaxManifestBytes + 1); },
       "standalone snapshot manifest is oversized", "standalone snapshot manifest is oversized",
       "database checkpoint manifest is oversized"},
      // Exactly 16 MiB passes the length check and then runs out of bytes.
      {"length at bound", [&](auto& b) { set_len(b, kMaxManifestBytes); }, "failed to fill whole buffer",
       "failed to fill whole buffer", "failed to fill whole buffer"},
      {"byte appended", [](auto& b) { b.push_back(0); }, "ok",
       "database checkpoint declared extent differs from its file",
       "database checkpoint declared extent differs from its file"},
  };
  for (const auto& c : cases) {
    auto b = good;
    c.edit(b);
    write_file(w.path, b);
    auto m = read_standalone_snapshot_manifest(w.path);
    EXPECT_EQ(m ? std::string("ok") : m.error().message().substr(0, c.probe.size()), c.probe) << c.name;
    EXPECT_EQ(check_error(w.path, SnapshotCheck::Completeness).substr(0, c.complete.size()), c.complete) << c.name;
    EXPECT_EQ(check_error(w.path, SnapshotCheck::Installation).substr(0, c.install.size()), c.install) << c.name;
  }
}

TEST(SnapshotFile, ManifestAndStateMismatches) {
  TempDir dir;
  ToyState s;
  s.segments = {segment(9)};
  struct Case {
    std::string name;
    std::function<void(DatabaseCheckpointManifest&)> tweak;
    std::string probe, complete, install;
    bool valid = true;
  };
  const std::vector<Case> cases = {
      {"version 5", [](auto& m) { m.format_version = 5; }, "standalone snapshot format version mismatch",
       "standalone snapshot format version or state length is invalid", "database checkpoint metadata is invalid"},
      {"version 8", [](auto& m) { m.format_version = 8; }, "standalone snapshot format version mismatch",
       "standalone snapshot format version or state length is invalid", "database checkpoint metadata is invalid"},
      {"other store", [](auto& m) { m.store_id = types::Uuid(); }, "ok", "ok",
       "database checkpoint metadata is invalid"},
      {"other bookmark", [](auto& m) { m.included.index += 1; }, "ok",
       "standalone snapshot state length or bookmark is invalid", "database checkpoint metadata is invalid"},
      {"segments differ", [](auto& m) { m.broker_segments.clear(); }, "ok",
       "standalone snapshot broker payload segment set is incomplete",
       "database checkpoint broker payload segment set is incomplete"},
      {"invalid state", {}, "ok", "toy state is invalid", "toy state is invalid", false},
  };
  for (const auto& c : cases) {
    Written w = write_snapshot(dir, s, true, c.tweak);
    auto m = read_standalone_snapshot_manifest(w.path);
    EXPECT_EQ(m ? std::string("ok") : m.error().message(), c.probe) << c.name;
    EXPECT_EQ(check_error(w.path, SnapshotCheck::Completeness, c.valid), c.complete) << c.name;
    EXPECT_EQ(check_error(w.path, SnapshotCheck::Installation, c.valid), c.install) << c.name;
  }
}

TEST(SnapshotFile, DeclaredStateLengthMustMatch) {
  TempDir dir;
  ToyState s;
  // The copy refuses a temporary state file longer than declared.
  Written shorter = write_snapshot(dir, s, false, [](auto& m) { m.state_bytes -= 1; });
  EXPECT_EQ(shorter.size, 0u);
  // A longer declared length cannot be copied from a shorter source.
  Written longer = write_snapshot(dir, s, false, [](auto& m) { m.state_bytes += 1; });
  EXPECT_EQ(longer.size, 0u);

  // Hand-made: the state region declared one byte longer than the item (then
  // padded) stops the decoder short; one shorter runs it out of bytes.
  Written w = write_snapshot(dir, s, false);
  auto bytes = read_file(w.path);
  for (int delta : {+1, -1}) {
    DatabaseCheckpointManifest m = w.manifest;
    m.state_bytes = static_cast<std::uint64_t>(static_cast<std::int64_t>(m.state_bytes) + delta);
    auto mb = *encode_checkpoint_manifest(m);
    std::uint32_t old_len = (bytes[8] << 24) | (bytes[9] << 16) | (bytes[10] << 8) | bytes[11];
    std::vector<std::uint8_t> state(bytes.begin() + 12 + old_len, bytes.end());
    if (delta > 0) state.push_back(0);
    if (delta < 0) state.pop_back();
    std::vector<std::uint8_t> file(bytes.begin(), bytes.begin() + 8);
    std::uint32_t l = static_cast<std::uint32_t>(mb.size());
    file.insert(file.end(), {static_cast<std::uint8_t>(l >> 24), static_cast<std::uint8_t>(l >> 16),
                             static_cast<std::uint8_t>(l >> 8), static_cast<std::uint8_t>(l)});
    file.insert(file.end(), mb.begin(), mb.end());
    file.insert(file.end(), state.begin(), state.end());
    write_file(w.path, file);
    std::string got = check_error(w.path, SnapshotCheck::Completeness);
    if (delta > 0) {
      EXPECT_EQ(got, "standalone snapshot state length or bookmark is invalid");
    } else {
      EXPECT_EQ(got.rfind("standalone snapshot state is invalid: ", 0), 0u) << got;
    }
  }
}

TEST(SnapshotFile, CopyRefusesGrownSource) {
  TempDir dir;
  write_file(dir / "src", std::vector<std::uint8_t>(3 * kCopyChunkBytes / 2 + 1, 7));
  auto fd = storage::open_path(dir / "dst", O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_TRUE(fd);
  storage::Fd dst(*fd);
  auto r = copy_exact_file(dir / "src", dst.get(), 3 * kCopyChunkBytes / 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), types::ErrorCode::CorruptStorage);
  EXPECT_EQ(r.error().message(), "checkpoint state exceeds its declared length");
  auto ok = copy_exact_file(dir / "src", dst.get(), 3 * kCopyChunkBytes / 2 + 1);
  EXPECT_TRUE(ok);
  auto short_src = copy_exact_file(dir / "src", dst.get(), 3 * kCopyChunkBytes / 2 + 2);
  ASSERT_FALSE(short_src);
  EXPECT_EQ(short_src.error().code(), types::ErrorCode::Io);
}

TEST(SnapshotFile, DigestCatchesFlippedStateByte) {
  TempDir dir;
  ToyState s;
  Written with = write_snapshot(dir, s, true);
  auto bytes = read_file(with.path);
  bytes[bytes.size() - 2000] ^= 0x01;  // inside the blob: still decodes
  write_file(with.path, bytes);
  EXPECT_EQ(check_error(with.path, SnapshotCheck::Installation),
            "database checkpoint state digest does not match its manifest");
  EXPECT_EQ(check_error(with.path, SnapshotCheck::Completeness),
            "standalone snapshot state digest does not match its manifest");

  // Without the digest the same flip goes unnoticed: the entry is optional.
  Written without = write_snapshot(dir, s, false);
  auto b2 = read_file(without.path);
  b2[b2.size() - 2000] ^= 0x01;
  write_file(without.path, b2);
  EXPECT_EQ(check_error(without.path, SnapshotCheck::Installation), "ok");
}

// A file of exactly its extent is checked from a mapping of it; any other
// file, or one read through a stand-in file system, through the stream
// reader. Damaged anywhere, cut or grown, both give the same verdict.
void mapped_and_streamed_agree(const Written& w);

TEST(SnapshotFile, MappedAndStreamedChecksAgree) {
  for (const std::uint16_t version : {kSnapshotFormatVersion, kSnapshotFormatWithoutSections}) {
    SCOPED_TRACE(version);
    TempDir dir;
    ToyState s;
    const Written w = write_snapshot(dir, s, true, [&](auto& m) { m.format_version = version; });
    ASSERT_EQ(read_standalone_snapshot_manifest(w.path)->format_version, version);
    mapped_and_streamed_agree(w);
  }
}

void mapped_and_streamed_agree(const Written& w) {
  const auto bytes = read_file(w.path);
  const auto both = [&](const std::vector<std::uint8_t>& file) {
    write_file(w.path, file);
    for (SnapshotCheck check : {SnapshotCheck::Completeness, SnapshotCheck::Installation}) {
      const std::string mapped = check_error(w.path, check);
      storage::test::FaultyIo streamed_io(storage::posix_io());
      storage::ScopedIo scoped(streamed_io);
      EXPECT_EQ(check_error(w.path, check), mapped);
    }
  };
  both(bytes);
  // The toy state's blob is long: its middle holds nothing the checks see
  // but the digest, so damage is spread over the head, the ends and a stride.
  for (std::size_t i = 0; i < bytes.size(); i += (i < 256 || i + 256 > bytes.size()) ? 1 : 997) {
    auto damaged = bytes;
    damaged[i] ^= i % 2 == 0 ? 0x01 : 0xff;
    SCOPED_TRACE(::testing::Message() << "byte " << i);
    both(damaged);
  }
  both(std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 1));
  auto grown = bytes;
  grown.push_back(0);
  both(grown);
}

}  // namespace
}  // namespace qv::server::snapshot_file_test

namespace qv::server::snapshot_file_test {
namespace {

// Writes the seed corpus of the manifest fuzz target with the writer itself:
// run with QV_WRITE_FUZZ_SEEDS=<repo>/tests/fuzz/corpus.
TEST(SnapshotFuzzSeeds, Write) {
  const char* root = std::getenv("QV_WRITE_FUZZ_SEEDS");
  if (!root) GTEST_SKIP() << "set QV_WRITE_FUZZ_SEEDS to write the seed corpora";
  const std::filesystem::path dir = std::filesystem::path(root) / "server_server_snapshot_manifest";
  std::filesystem::create_directories(dir);
  DatabaseCheckpointManifest plain;
  plain.store_id = store();
  plain.included = {1, 300};
  plain.state_bytes = 24;
  DatabaseCheckpointManifest full = plain;
  full.broker_segments = {segment(1), segment(200)};
  full.broker_segments[1].project_id = types::ProjectId{store()};
  full.state_digest = StateDigest{};
  full.state_digest->fill(0x42);
  write_file((dir / "plain").string(), *encode_checkpoint_manifest(plain));
  write_file((dir / "segments_and_digest").string(), *encode_checkpoint_manifest(full));

  // Whole files for the file target: with and without the digest.
  const std::filesystem::path files = std::filesystem::path(root) / "server_server_snapshot_file";
  std::filesystem::create_directories(files);
  TempDir tmp;
  ToyState s;
  s.blob.resize(16);
  for (bool digest : {true, false}) {
    const std::string state = tmp / (digest ? "s1" : "s2");
    auto info = write_snapshot_state_file(state, writer_of(s));
    ASSERT_TRUE(info);
    DatabaseCheckpointManifest m = plain;
    m.included = s.applied;
    m.state_bytes = info->bytes;
    if (digest) m.state_digest = info->digest;
    const std::string out = tmp / (digest ? "f1" : "f2");
    ASSERT_TRUE(write_standalone_snapshot_file(out, m, state));
    write_file((files / (digest ? "with_digest" : "without_digest")).string(), read_file(out));
  }
}

}  // namespace
}  // namespace qv::server::snapshot_file_test
