#include "storage/segment_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "storage/durable_file.h"
#include "storage/sim_disk.h"
#include "storage/temp_dir.h"
#include "support/hex.h"
#include "support/result_check.h"

namespace qv::storage {
namespace {

namespace cbor = types::cbor;
using test::bytes_of;
using test::read_file;
using test::TempDir;
using test::write_file;
using types::ErrorCode;

constexpr std::uint64_t kLimit = 1 << 20;

ProjectId project() {
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(i + 1);
  return ProjectId{types::Uuid(b)};
}

// The bytes of a segment file holding `records`, and its descriptor.
std::pair<std::vector<std::uint8_t>, SegmentDescriptor> make_segment(
    const std::vector<SegmentRecord>& records, SegmentFamily family = SegmentFamily::BrokerPayload) {
  std::vector<std::uint8_t> bytes;
  types::Blake3 h;
  for (const auto& r : records) {
    auto payload = r.encode();
    FramedFile::update_content_hash(kSegmentMagic, payload, h);
    std::uint8_t header[kFramedHeaderBytes];
    encode_header(kSegmentMagic, payload, header);
    bytes.insert(bytes.end(), header, header + sizeof header);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
  }
  SegmentDescriptor d;
  d.family = family;
  if (family_project_scoped(family)) d.project_id = project();
  h.finalize(d.checksum);
  d.file_name = segment_file_name(d.checksum);
  d.bytes = bytes.size();
  return {bytes, d};
}

const std::vector<SegmentRecord> kRecords = {{1, bytes_of("first payload")}, {2, {}}, {3, bytes_of("third")}};

template <typename R>
void expect_error(const R& r, ErrorCode code, std::string_view message) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), code);
  EXPECT_EQ(r.error().message(), message);
}

// A source over bytes that counts what it handed out.
struct ByteSource {
  std::vector<std::uint8_t> bytes;
  std::size_t pos = 0;
  SegmentSource fn() {
    return [this](std::span<std::uint8_t> buf) -> types::Result<std::size_t> {
      std::size_t n = std::min(buf.size(), bytes.size() - pos);
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(pos), n, buf.begin());
      pos += n;
      return n;
    };
  }
};

TEST(SegmentStore, ImportsReadsValidatesAndLinks) {
  TempDir dir;
  auto store = SegmentStore::open(dir / "database/segments", kLimit);
  ASSERT_TRUE(store.has_value());
  auto [bytes, d] = make_segment(kRecords);
  auto [bytes2, d2] = make_segment({{7, bytes_of("other")}}, SegmentFamily::Catalog);
  ByteSource src{bytes};
  src.bytes.insert(src.bytes.end(), bytes2.begin(), bytes2.end());
  auto fn = src.fn();
  ASSERT_TRUE(store->import_raw_from(d, fn).has_value());
  EXPECT_EQ(src.pos, bytes.size());
  ASSERT_TRUE(store->import_raw_from(d2, fn).has_value());
  EXPECT_EQ(src.pos, bytes.size() + bytes2.size());

  std::string path = *store->path_for(d);
  EXPECT_EQ(path, dir / "database/segments/" + d.file_name);
  EXPECT_EQ(read_file(path), bytes);
  EXPECT_TRUE(store->validate(d).has_value());
  EXPECT_TRUE(store->validate(d2).has_value());
  auto hashed = hash_file(path);
  ASSERT_TRUE(hashed.has_value());
  EXPECT_EQ(hashed->first, bytes.size());
  EXPECT_EQ(hashed->second, d.checksum);

  std::uint64_t offset = 0;
  for (const auto& r : kRecords) {
    std::uint64_t framed = 32 + r.encode().size();
    auto got = store->read_record_at(d, {offset, framed});
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, r);
    offset += framed;
  }

  {
    auto pin = store->pin(d);
    ASSERT_TRUE(pin.has_value());
    auto again = store->pin(d);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(store->pin_count(d.file_name), 2u);
    std::filesystem::create_directories(dir / "snap");
    ASSERT_TRUE(pin->link_raw_to(dir / "snap/" + d.file_name).has_value());
    EXPECT_EQ(read_file(dir / "snap/" + d.file_name), bytes);
  }
  EXPECT_EQ(store->pin_count(d.file_name), 0u);
}

TEST(SegmentStore, DescriptorsMustMatchTheirFiles) {
  TempDir dir;
  auto store = SegmentStore::open(dir.path(), kLimit);
  auto [bytes, d] = make_segment(kRecords);
  ByteSource src{bytes};
  ASSERT_TRUE(store->import_raw_from(d, src.fn()).has_value());

  // Upper-case digits name a path but fail every other operation.
  auto upper = d;
  for (std::size_t i = 0; i < 64; ++i) upper.file_name[i] = static_cast<char>(std::toupper(upper.file_name[i]));
  ASSERT_NE(upper.file_name, d.file_name);
  EXPECT_TRUE(store->path_for(upper).has_value());
  expect_error(store->read_record_at(upper, {0, 32 + kRecords[0].encode().size()}), ErrorCode::CorruptStorage,
               "indexed segment metadata differs from its descriptor");
  expect_error(store->validate(upper), ErrorCode::CorruptStorage,
               "segment file name does not match its content address");
  expect_error(store->pin(upper), ErrorCode::CorruptStorage, "segment pin metadata differs from its descriptor");
  ByteSource none{};
  expect_error(store->import_raw_from(upper, none.fn()), ErrorCode::CorruptStorage,
               "imported segment descriptor is invalid");

  for (std::string bad : {std::string("x.segment"), d.file_name.substr(0, 71), "g" + d.file_name.substr(1),
                          d.file_name.substr(0, 64) + ".segmenx"}) {
    auto named = d;
    named.file_name = bad;
    expect_error(store->path_for(named), ErrorCode::CorruptStorage, "invalid segment file name");
    expect_error(store->validate(named), ErrorCode::CorruptStorage, "invalid segment file name");
  }

  auto catalog_with_project = d;
  catalog_with_project.family = SegmentFamily::Catalog;
  expect_error(store->validate(catalog_with_project), ErrorCode::CorruptStorage,
               "segment project scope does not match family");
  auto payload_without_project = d;
  payload_without_project.project_id.reset();
  expect_error(store->validate(payload_without_project), ErrorCode::CorruptStorage,
               "segment project scope does not match family");
  expect_error(store->read_record_at(payload_without_project, {0, 32}), ErrorCode::CorruptStorage,
               "indexed segment metadata differs from its descriptor");

  auto longer = d;
  longer.bytes += 1;
  expect_error(store->validate(longer), ErrorCode::CorruptStorage, "checkpoint segment size or checksum mismatch");
  expect_error(store->read_record_at(longer, {0, 32}), ErrorCode::CorruptStorage,
               "indexed segment metadata differs from its descriptor");
  expect_error(store->pin(longer), ErrorCode::CorruptStorage, "segment pin metadata differs from its descriptor");

  auto [other_bytes, missing] = make_segment({{9, bytes_of("absent")}});
  EXPECT_EQ(test_support::error_of(store->validate(missing)).code(), ErrorCode::Io);
  EXPECT_EQ(test_support::error_of(store->read_record_at(missing, {0, 32})).code(), ErrorCode::Io);

  // The right length with one byte changed: only the content hash tells.
  auto path = store->path_for(d);
  ASSERT_TRUE(test_support::succeeded(path));
  auto changed = read_file(*path);
  changed.back() ^= 0x01;
  std::filesystem::permissions(*path, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
  write_file(*path, changed);
  expect_error(store->validate(d), ErrorCode::CorruptStorage, "checkpoint segment size or checksum mismatch");
}

TEST(SegmentStore, ImportReplacesDamagedFilesAndSkipsValidOnes) {
  TempDir dir;
  auto store = SegmentStore::open(dir.path(), kLimit);
  auto [bytes, d] = make_segment(kRecords);
  std::string path = *store->path_for(d);
  write_file(path, bytes_of("garbage"));
  ByteSource src{bytes};
  ASSERT_TRUE(store->import_raw_from(d, src.fn()).has_value());
  EXPECT_EQ(read_file(path), bytes);

  // Present and valid: nothing is written, the source still advances.
  auto inode = std::filesystem::status(path);
  const auto mtime = std::filesystem::last_write_time(path);
  ByteSource again{bytes};
  ASSERT_TRUE(store->import_raw_from(d, again.fn()).has_value());
  EXPECT_EQ(again.pos, bytes.size());
  EXPECT_EQ(std::filesystem::last_write_time(path), mtime);
  (void)inode;
}

TEST(SegmentStore, FailedImportsLeaveNothingBehind) {
  TempDir dir;
  auto store = SegmentStore::open(dir.path(), kLimit);
  auto [bytes, d] = make_segment(kRecords);
  ByteSource short_src{std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 1)};
  expect_error(store->import_raw_from(d, short_src.fn()), ErrorCode::Io, "failed to fill whole buffer");
  auto wrong = bytes;
  wrong[40] ^= 1;
  ByteSource wrong_src{wrong};
  expect_error(store->import_raw_from(d, wrong_src.fn()), ErrorCode::CorruptStorage,
               "imported segment checksum mismatch");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(SegmentStore, OpenRemovesStrayTemporaries) {
  TempDir dir;
  write_file(dir / ".0f0e.segment.tmp", {1});
  write_file(dir / "keep", {1});
  ASSERT_TRUE(SegmentStore::open(dir.path(), kLimit).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / ".0f0e.segment.tmp"));
  EXPECT_TRUE(std::filesystem::exists(dir / "keep"));
}

TEST(SegmentPin, LinkingRefusesAChangedFile) {
  TempDir dir;
  auto store = SegmentStore::open(dir / "segments", kLimit);
  auto [bytes, d] = make_segment(kRecords);
  ByteSource src{bytes};
  ASSERT_TRUE(store->import_raw_from(d, src.fn()).has_value());
  auto pin = store->pin(d);
  ASSERT_TRUE(pin.has_value());
  std::filesystem::resize_file(*store->path_for(d), bytes.size() + 1);
  expect_error(pin->link_raw_to(dir / "linked"), ErrorCode::CorruptStorage,
               "pinned segment length changed before snapshot linking");
  EXPECT_FALSE(std::filesystem::exists(dir / "linked"));
}

TEST(SegmentStore, AnExceptionUnderTheRegistryLockPoisonsIt) {
  TempDir dir;
  auto store = SegmentStore::open(dir.path(), kLimit);
  auto [bytes, d] = make_segment(kRecords);
  try {
    auto guard = store->lock_file_registry();
    ASSERT_TRUE(guard.has_value());
    types::panic("publication failed half way");
  } catch (const types::Panic&) {}
  expect_error(store->pin(d), ErrorCode::Internal, "segment file registry is poisoned");
  ByteSource src{bytes};
  expect_error(store->import_raw_from(d, src.fn()), ErrorCode::Internal, "segment file registry is poisoned");
}

// An import interrupted anywhere leaves no file or the complete one.
TEST(SegmentStore, ImportSurvivesACrashAtEveryBoundary) {
  auto [bytes, d] = make_segment(kRecords);
  for (int b = 1;; ++b) {
    SCOPED_TRACE(fmt::format("boundary {}", b));
    test::SimDisk disk;
    test::FaultyIo faulty(disk);
    faulty.crash_at_boundary(b);
    {
      ScopedIo seam(faulty);
      auto store = SegmentStore::open("/data/segments", kLimit);
      if (store) {
        ByteSource src{bytes};
        (void)store->import_raw_from(d, src.fn());
      }
    }
    const bool crashed = faulty.crashed();
    disk.crash();
    ScopedIo seam(disk);
    auto store = SegmentStore::open("/data/segments", kLimit);
    ASSERT_TRUE(store.has_value());
    const std::string path = "/data/segments/" + d.file_name;
    if (disk.exists(path)) {
      EXPECT_EQ(disk.contents(path), bytes);
      EXPECT_TRUE(store->validate(d).has_value());
    } else {
      EXPECT_TRUE(crashed);
    }
    std::vector<DirEntry> entries;
    disk.list_dir("/data/segments", &entries);
    EXPECT_LE(entries.size(), 1u);  // no temporary survives the reopening
    if (!crashed) {
      EXPECT_TRUE(disk.exists(path));
      break;
    }
  }
}

// Faults under an import: transparent ones are absorbed, the others fail the
// import and leave neither a temporary nor a partial segment file.
TEST(SegmentStore, ImportUnderInjectedFaults) {
  using test::Fault;
  using test::Op;
  using K = Fault::Kind;
  auto [bytes, d] = make_segment({{1, std::vector<std::uint8_t>(3 << 20, 0x42)}});  // several copy chunks
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    bool succeeds;
  } cases[] = {
      {"EINTR on writes", {{Op::Write, 1, K::Errno, EINTR}, {Op::Write, 3, K::Errno, EINTR}}, true},
      {"short writes", {{Op::Write, 1, K::Short, 4096}, {Op::Write, 2, K::Short, 1}}, true},
      {"EIO on a write", {{Op::Write, 2, K::Errno, EIO}}, false},
      {"ENOSPC after a short write", {{Op::Write, 2, K::Short, 100}, {Op::Write, 3, K::Errno, ENOSPC}}, false},
      {"EIO on the file sync", {{Op::Fsync, 1, K::Errno, EIO}}, false},
      {"ENOSPC on the file sync", {{Op::Fsync, 1, K::Errno, ENOSPC}}, false},
      {"EINTR on the file sync", {{Op::Fsync, 1, K::Errno, EINTR}}, false},
      {"EIO on the rename", {{Op::Rename, 1, K::Errno, EIO}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::SimDisk disk;
    test::FaultyIo faulty(disk);
    ScopedIo seam(faulty);
    auto store = SegmentStore::open("/data/segments", kLimit);
    ASSERT_TRUE(store.has_value());
    for (const auto& f : c.faults) faulty.add(f);
    ByteSource src{bytes};
    auto r = store->import_raw_from(d, src.fn());
    EXPECT_EQ(r.has_value(), c.succeeds) << (r ? "" : r.error().display());
    std::vector<DirEntry> entries;
    disk.list_dir("/data/segments", &entries);
    if (c.succeeds) {
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(disk.contents("/data/segments/" + d.file_name), bytes);
    } else {
      EXPECT_TRUE(entries.empty());
    }
  }
}

TEST(SegmentDescriptor, CborForm) {
  auto [bytes, d] = make_segment(kRecords);
  std::vector<std::uint8_t> out;
  cbor::Encoder enc(out);
  ASSERT_TRUE(serialize(enc, d).has_value());
  // Map of five, "family" first with the variant name.
  std::vector<std::uint8_t> head(out.begin(), out.begin() + 22);
  EXPECT_EQ(head, qv::test_support::hex("a5 66 66616d696c79 6d 42726f6b65725061796c6f6164"));
  cbor::Decoder dec(out);
  auto back = read_segment_descriptor(dec);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, d);
  auto item = cbor::Decoder(out).read_item();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(*segment_descriptor_from_item(*item), d);

  // Store-wide: null project; keys as byte strings; unknown keys skipped.
  std::vector<std::uint8_t> alt;
  cbor::Encoder e2(alt);
  ASSERT_TRUE(e2.write_map_head(6).has_value());
  ASSERT_TRUE(e2.write_bytes(std::span<const std::uint8_t>(bytes_of("family"))).has_value());
  ASSERT_TRUE(e2.write_text("Catalog").has_value());
  ASSERT_TRUE(e2.write_field("extra", 5).has_value());
  ASSERT_TRUE(e2.write_text("project_id").has_value());
  ASSERT_TRUE(e2.write_null().has_value());
  ASSERT_TRUE(e2.write_field("file_name", std::string_view(d.file_name)).has_value());
  ASSERT_TRUE(e2.write_field("bytes", d.bytes).has_value());
  ASSERT_TRUE(e2.write_text("checksum").has_value());
  ASSERT_TRUE(e2.write_byte_array(d.checksum).has_value());
  cbor::Decoder dec2(alt);
  auto store_wide = read_segment_descriptor(dec2);
  ASSERT_TRUE(store_wide.has_value()) << store_wide.error().message();
  EXPECT_EQ(store_wide->family, SegmentFamily::Catalog);
  EXPECT_FALSE(store_wide->project_id.has_value());

  std::vector<std::uint8_t> bad;
  cbor::Encoder e3(bad);
  ASSERT_TRUE(e3.write_map_head(1).has_value());
  ASSERT_TRUE(e3.write_field("family", std::string_view("Vertices")).has_value());
  cbor::Decoder dec3(bad);
  auto unknown = read_segment_descriptor(dec3);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().message().starts_with("unknown variant `Vertices`")) << unknown.error().message();

  std::vector<std::uint8_t> partial;
  cbor::Encoder e4(partial);
  ASSERT_TRUE(e4.write_map_head(1).has_value());
  ASSERT_TRUE(e4.write_field("family", std::string_view("Nodes")).has_value());
  cbor::Decoder dec4(partial);
  EXPECT_EQ(test_support::error_of(read_segment_descriptor(dec4)).message(), "missing field `project_id`");

  SegmentRecordLocation loc{64, 37};
  std::vector<std::uint8_t> lb;
  cbor::Encoder e5(lb);
  ASSERT_TRUE(serialize(e5, loc).has_value());
  EXPECT_EQ(lb, qv::test_support::hex("a2 666f6666736574 1840 656279746573 1825"));
  cbor::Decoder dec5(lb);
  EXPECT_EQ(*read_segment_record_location(dec5), loc);
}

TEST(SegmentDescriptor, OrdersByFamilyThenProject) {
  SegmentDescriptor a, b, c;
  a.family = SegmentFamily::Nodes;
  a.project_id = project();
  b.family = SegmentFamily::Nodes;  // absent project sorts first
  c.family = SegmentFamily::Edges;
  EXPECT_LT(b, a);
  EXPECT_LT(a, c);
}

TEST(SegmentRecord, KindIsASixteenBitVarint) {
  SegmentRecord r{65535, {1, 2}};
  auto enc = r.encode();
  EXPECT_EQ(enc, qv::test_support::hex("ffff03 02 0102"));
  EXPECT_EQ(*SegmentRecord::decode(enc), r);
  auto bad = SegmentRecord::decode(qv::test_support::hex("ffff04 00"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), ErrorCode::CorruptStorage);
  EXPECT_EQ(test_support::error_of(SegmentRecord::decode(qv::test_support::hex("01 05 00"))).code(),
            ErrorCode::CorruptStorage);
}

}  // namespace
}  // namespace qv::storage
