#include "storage/mutation_log.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <map>
#include <set>

#include "storage/compact.h"
#include "types/bounded_encoding.h"
#include "storage/temp_dir.h"
#include "support/hex.h"

namespace qv::storage {
namespace {

using qv::test_support::hex;
using test::bytes_of;
using test::read_file;
using test::TempDir;
using test::write_file;
using types::ErrorCode;

constexpr std::uint64_t kLimit = 1 << 20;

Uuid uuid(std::uint8_t n) {
  std::array<std::uint8_t, 16> b{};
  b[15] = n;
  b[0] = 0xA0;
  return Uuid(b);
}
ProjectId project(std::uint8_t n) { return ProjectId{uuid(static_cast<std::uint8_t>(n + 100))}; }

MutationEntry entry(std::uint64_t term, std::uint64_t index, std::optional<Uuid> request = std::nullopt,
                    std::string payload = "p") {
  auto e = MutationEntry::new_(term, index, MutationKind::ProjectWrite, project(1), request,
                               static_cast<std::int64_t>(index) * 1000, bytes_of(payload + std::to_string(index)));
  if (!e) ADD_FAILURE() << e.error().display();
  return *e;
}

template <typename R>
void expect_error(const R& r, ErrorCode code, std::string_view message) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), code);
  EXPECT_EQ(r.error().message(), message);
}

std::array<std::uint8_t, 32> blake3_bytes(const std::vector<std::uint8_t>& b) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, b.data(), b.size());
  std::array<std::uint8_t, 32> out;
  blake3_hasher_finalize(&h, out.data(), 32);
  return out;
}

TEST(MutationEntry, EncodesTheCompactBody) {
  auto e = MutationEntry::new_(1, 1, MutationKind::Control, std::nullopt, std::nullopt, 0, {0x41});
  ASSERT_TRUE(e.has_value());
  auto body = hex("01 01 02 00 00 00 01 41");
  auto want = body;
  auto sum = blake3_bytes(body);
  want.insert(want.end(), sum.begin(), sum.end());
  EXPECT_EQ(e->encode(), want);
  EXPECT_EQ(e->checksum(), sum);

  // Zigzag timestamps, UUIDs with their length, a two-byte varint.
  auto f = MutationEntry::new_(300, 2, MutationKind::Broker, project(1), uuid(7), -1, {0x42});
  ASSERT_TRUE(f.has_value());
  auto bytes = f->encode();
  std::vector<std::uint8_t> head(bytes.begin(), bytes.begin() + 4);
  EXPECT_EQ(head, hex("ac02 02 03"));
  EXPECT_EQ(bytes[4], 1);
  EXPECT_EQ(bytes[5], 16);
  EXPECT_EQ(bytes[5 + 17], 1);          // request id present
  EXPECT_EQ(bytes[5 + 17 + 18], 0x01);  // timestamp -1
  auto g = MutationEntry::new_(1, 1, MutationKind::Control, std::nullopt, std::nullopt, 1, {0x41});
  EXPECT_EQ(g->encode()[5], 0x02);

  auto back = MutationEntry::decode(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->verified());
  EXPECT_EQ(back->term(), 300u);
  EXPECT_EQ(back->project_id(), project(1));
  EXPECT_EQ(back->request_id(), uuid(7));
  EXPECT_EQ(back->timestamp_ms(), -1);
  EXPECT_EQ(std::vector<std::uint8_t>(back->payload().begin(), back->payload().end()), hex("42"));
  // Bytes after the checksum are ignored.
  bytes.push_back(9);
  EXPECT_TRUE(MutationEntry::decode(bytes).has_value());
}

TEST(MutationEntry, ArenaPayloadsEncodeAlikeAndOutliveTheArena) {
  types::drop_recycled_payloads();
  // Small, packed, larger than a block, and into the tail of the larger one.
  const std::size_t sizes[] = {100, 70'000, (std::size_t{3} << 20) + 5, 300'000, 1'900'000, 2'500'000};
  std::vector<MutationEntry> kept;
  std::vector<std::vector<std::uint8_t>> want;
  {
    PayloadArena arena;
    std::uint64_t index = 1;
    for (std::size_t n : sizes) {
      std::vector<std::uint8_t> payload(n);
      for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + n);
      want.push_back(payload);
      auto plain = MutationEntry::new_(2, index, MutationKind::ProjectWrite, project(1), uuid(3), 5, payload);
      auto packed = MutationEntry::new_(2, index, MutationKind::ProjectWrite, project(1), uuid(3), 5, payload, &arena);
      ASSERT_TRUE(plain.has_value() && packed.has_value());
      EXPECT_TRUE(packed->verified());
      EXPECT_EQ(packed->checksum(), plain->checksum()) << n;
      EXPECT_EQ(packed->encode(), plain->encode()) << n;
      kept.push_back(*packed);
      ++index;
    }
  }
  // The blocks live as long as an entry needs them (ASan sees any that do not).
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_TRUE(std::equal(want[i].begin(), want[i].end(), kept[i].payload().begin(), kept[i].payload().end()))
        << sizes[i];
  }
  // The large payloads' vectors went back for reuse.
  EXPECT_GE(types::recycled_payloads().buffers, 1u);
  types::drop_recycled_payloads();
}

// The blocks of entries that are gone serve later payloads, and a block an
// entry still holds is never handed out again: every payload kept reads
// back as written, each in a block of its own.
TEST(MutationEntry, ArenaBlocksServeAgainOnlyOnceTheirEntriesAreGone) {
  // Two huge pages each, too large for another's tail; mixed with one that
  // takes blocks of three.
  const std::size_t sizes[] = {2'500'000, 2'500'000, 5'000'000, 2'500'000};
  std::vector<MutationEntry> kept;
  std::vector<std::vector<std::uint8_t>> want;
  std::uint64_t index = 1;
  for (int round = 0; round < 6; ++round) {
    PayloadArena arena;
    for (std::size_t k = 0; k < std::size(sizes); ++k) {
      const std::size_t n = sizes[(k + round) % std::size(sizes)];
      std::vector<std::uint8_t> payload(n);
      for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + index);
      auto e =
          MutationEntry::new_(2, index++, MutationKind::ProjectWrite, project(1), std::nullopt, 5, payload, &arena);
      ASSERT_TRUE(e.has_value());
      // Every other one is kept; the rest go with their round.
      if (k % 2 == 0) {
        kept.push_back(*e);
        want.push_back(std::move(payload));
      }
    }
  }
  std::set<const std::uint8_t*> starts;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    ASSERT_TRUE(kept[i].verify());
    EXPECT_TRUE(std::equal(want[i].begin(), want[i].end(), kept[i].payload().begin(), kept[i].payload().end())) << i;
    EXPECT_TRUE(starts.insert(kept[i].payload().data()).second) << i;
  }
}

TEST(MutationEntry, ALargePayloadIsRecycledWhenItsLastEntryGoes) {
  types::drop_recycled_payloads();
  std::vector<std::uint8_t> payload(200'000, 9);
  const std::uint8_t* at = payload.data();
  {
    auto made = MutationEntry::new_(1, 1, MutationKind::ProjectWrite, project(1), std::nullopt, 0, std::move(payload));
    ASSERT_TRUE(made.has_value());
    std::optional<MutationEntry> e = std::move(*made);
    MutationEntry copy = *e;
    e.reset();
    EXPECT_EQ(types::recycled_payloads().buffers, 0u);  // the copy still reads it
    EXPECT_EQ(copy.payload().size(), 200'000u);
  }
  EXPECT_EQ(types::recycled_payloads().buffers, 1u);
  EXPECT_EQ(types::payload_buffer(200'000).data(), at);
}

TEST(MutationEntry, NewChecksItsArguments) {
  struct Case {
    std::uint64_t term, index;
    MutationKind kind;
    bool with_project;
    std::vector<std::uint8_t> payload;
    const char* error;
  } cases[] = {
      {0, 1, MutationKind::Control, false, {1}, "mutation term, index, and payload must be non-zero"},
      {1, 0, MutationKind::Control, false, {1}, "mutation term, index, and payload must be non-zero"},
      {1, 1, MutationKind::Control, false, {}, "mutation term, index, and payload must be non-zero"},
      {1, 1, MutationKind::ProjectWrite, false, {1}, "project-scoped mutation is missing project ID"},
      {1, 1, MutationKind::Broker, false, {1}, "project-scoped mutation is missing project ID"},
      {1, 1, MutationKind::ProjectLifecycle, false, {1}, "project-scoped mutation is missing project ID"},
      {1, 1, MutationKind::StoreWrite, true, {1}, "store-wide mutation must not carry a project ID"},
      {1, 1, MutationKind::Control, true, {1}, "store-wide mutation must not carry a project ID"},
  };
  for (const auto& c : cases) {
    expect_error(MutationEntry::new_(c.term, c.index, c.kind, c.with_project ? std::optional(project(1)) : std::nullopt,
                                     std::nullopt, 0, c.payload),
                 ErrorCode::InvalidData, c.error);
  }
}

TEST(MutationEntry, DecodingFailuresAreCorruptStorage) {
  auto good = MutationEntry::new_(1, 1, MutationKind::Control, std::nullopt, std::nullopt, 0, {0x41})->encode();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"kind 5", hex("01 01 05 00 00 00 01 41")},
      {"kind varint of six bytes", hex("01 01 80 80 80 80 80 00")},
      {"kind 5th byte above 15", hex("01 01 80 80 80 80 10")},
      {"term of 11 bytes", hex("80 80 80 80 80 80 80 80 80 80 00")},
      {"term 10th byte above 1", hex("ff ff ff ff ff ff ff ff ff 02")},
      {"option tag 2", hex("01 01 02 02")},
      {"uuid length 15", hex("01 01 00 01 0f")},
      {"payload longer than the input", hex("01 01 02 00 00 00 05 41")},
      {"checksum cut short", std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = MutationEntry::decode(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage);
    EXPECT_NE(r.error().message(), "mutation checksum mismatch");
  }
  auto flipped = good;
  flipped[7] ^= 1;
  expect_error(MutationEntry::decode(flipped), ErrorCode::CorruptStorage, "mutation checksum mismatch");
}

// The checksum covers the body's own encoding: an entry spelled with a longer
// varint than needed does not pass on a hash of those bytes (a rewrite would
// store it in its shortest form), only on the hash of its shortest form.
TEST(MutationEntry, ChecksumCoversTheShortestEncoding) {
  auto canonical = hex("01 01 02 00 00 00 01 41");
  auto padded = hex("81 00 01 02 00 00 00 01 41");
  auto with = [](std::vector<std::uint8_t> body, const std::array<std::uint8_t, 32>& sum) {
    body.insert(body.end(), sum.begin(), sum.end());
    return body;
  };
  expect_error(MutationEntry::decode(with(padded, blake3_bytes(padded))), ErrorCode::CorruptStorage,
               "mutation checksum mismatch");
  auto e = MutationEntry::decode(with(padded, blake3_bytes(canonical)));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->encode(), with(canonical, blake3_bytes(canonical)));
}

TEST(DurableLog, OpensEmptyAndRoundTrips) {
  TempDir dir;
  std::string path = dir / "write/standalone.wal";
  {
    auto log = DurableLog::open(path, kLimit);
    ASSERT_TRUE(log.has_value()) << log.error().display();
    EXPECT_EQ(log->base(), (Bookmark{0, 0}));
    EXPECT_EQ(log->tail(), (Bookmark{0, 0}));
    EXPECT_TRUE(std::filesystem::exists(path));
    ASSERT_EQ(*log->append_with_durability(entry(1, 1, uuid(1)), true), (Bookmark{1, 1}));
    std::vector<MutationEntry> batch = {entry(1, 2), entry(2, 3, uuid(3)), entry(2, 4)};
    ASSERT_EQ(*log->append_batch_with_durability(batch, false), (Bookmark{2, 4}));
    ASSERT_TRUE(log->sync().has_value());
  }
  auto log = DurableLog::open(path, kLimit);
  ASSERT_TRUE(log.has_value());
  ASSERT_EQ(log->entries().size(), 4u);
  EXPECT_EQ(log->tail(), (Bookmark{2, 4}));
  EXPECT_EQ(log->request_index(), (std::map<Uuid, std::uint64_t>{{uuid(1), 1}, {uuid(3), 3}}));
  auto tail = *log->replay_from(3);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].index(), 3u);
  EXPECT_TRUE(tail[0].body().same(log->entries()[2].body()));  // shared, not copied
  EXPECT_EQ(log->replay_from(0)->size(), 4u);
  EXPECT_TRUE(log->replay_from(9)->empty());
}

// The payloads a log left in its file (once appended, or released after the
// replay at open) come back for a replay and for every kind of rewrite.
TEST(DurableLog, PayloadsLeftInTheFileAreReadBackForReplayAndRewrites) {
  TempDir dir;
  std::string path = dir / "wal";
  auto payload_of = [](std::uint64_t index) {
    return "payload " + std::string(index * 100, 'x') + std::to_string(index);
  };
  auto made = [&](std::uint64_t index) {
    return entry(1, index, uuid(static_cast<std::uint8_t>(index)), payload_of(index));
  };
  // Entry `index` as the log gives it back, with its payload.
  auto expect_entries = [&](const std::vector<MutationEntry>& got, std::uint64_t from, std::uint64_t to) {
    ASSERT_EQ(got.size(), to + 1 - from);
    for (std::uint64_t i = from; i <= to; ++i) {
      const MutationEntry& e = got[i - from];
      EXPECT_EQ(e.encode(), made(i).encode()) << "entry " << i;
      EXPECT_EQ(e.payload().size(), made(i).payload().size()) << "entry " << i;
    }
  };
  auto log = DurableLog::open(path, kLimit);
  ASSERT_TRUE(log.has_value());
  ASSERT_TRUE(log->append_with_durability(made(1), false).has_value());
  std::vector<MutationEntry> batch = {made(2), made(3), made(4), made(5), made(6)};
  ASSERT_TRUE(log->append_batch_with_durability(batch, false).has_value());
  for (const MutationEntry& e : log->entries()) {
    EXPECT_FALSE(e.payload_resident());
    EXPECT_TRUE(e.payload().empty());
  }
  expect_entries(*log->replay_from(2), 2, 6);
  // A prefix dropped, through the old file, before it was ever synced.
  ASSERT_TRUE(log->compact_prefix({1, 2}).has_value());
  expect_entries(*log->replay_from(0), 3, 6);
  EXPECT_EQ(log->request_index().size(), 4u);

  auto reopened = DurableLog::open(path, kLimit);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_TRUE(reopened->entries()[0].payload_resident());
  reopened->release_payloads();
  EXPECT_FALSE(reopened->entries()[0].payload_resident());
  ASSERT_TRUE(reopened->truncate_uncommitted(5).has_value());
  expect_entries(*reopened->replay_from(0), 3, 5);
  ASSERT_TRUE(reopened->append_with_durability(made(6), true).has_value());
  expect_entries(*DurableLog::open(path, kLimit)->replay_from(0), 3, 6);

  // A record changed behind the log's back is named, and no rewrite takes it.
  auto damaged = DurableLog::open(path, kLimit);
  ASSERT_TRUE(damaged.has_value());
  damaged->release_payloads();
  std::vector<std::uint8_t> bytes = read_file(path);
  const std::string marker = payload_of(4);
  auto at = std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end());
  ASSERT_NE(at, bytes.end());
  at[10] ^= 1;
  write_file(path, bytes);
  auto replayed = damaged->replay_from(0);
  ASSERT_FALSE(replayed.has_value());
  EXPECT_EQ(replayed.error().code(), ErrorCode::CorruptStorage);
  EXPECT_TRUE(replayed.error().message().starts_with("mutation log record at offset ")) << replayed.error().message();
  EXPECT_FALSE(damaged->compact_prefix({1, 3}).has_value());
  EXPECT_EQ(read_file(path), bytes);
  EXPECT_EQ(damaged->base(), (Bookmark{1, 2}));
}

TEST(DurableLog, AppendsOnlyTheNextEntries) {
  TempDir dir;
  std::string path = dir / "wal";
  auto log = DurableLog::open(path, kLimit);
  ASSERT_TRUE(log.has_value());
  std::vector<MutationEntry> first = {entry(2, 1, uuid(1)), entry(2, 2), entry(3, 3)};
  ASSERT_TRUE(log->append_batch_with_durability(first, true).has_value());
  const auto size = std::filesystem::file_size(path);

  expect_error(log->append_with_durability(entry(3, 5), false), ErrorCode::InvalidData,
               "mutation index is not the next log index");
  expect_error(log->append_with_durability(entry(2, 4), false), ErrorCode::InvalidData,
               "mutation term is older than the log tail");
  expect_error(log->append_with_durability(entry(3, 4, uuid(1)), false), ErrorCode::InvalidData,
               "request ID already exists in mutation log");
  std::vector<MutationEntry> gap = {entry(3, 5)};
  expect_error(log->append_batch_with_durability(gap, false), ErrorCode::InvalidData,
               "mutation batch is not the next contiguous log suffix");
  std::vector<MutationEntry> backwards = {entry(3, 4), entry(2, 5)};
  expect_error(log->append_batch_with_durability(backwards, false), ErrorCode::InvalidData,
               "mutation batch term moves backwards");
  std::vector<MutationEntry> twice = {entry(3, 4, uuid(9)), entry(3, 5, uuid(9))};
  expect_error(log->append_batch_with_durability(twice, false), ErrorCode::InvalidData,
               "request ID already exists in mutation log or batch");
  std::vector<MutationEntry> known = {entry(3, 4, uuid(1))};
  expect_error(log->append_batch_with_durability(known, false), ErrorCode::InvalidData,
               "request ID already exists in mutation log or batch");
  expect_error(log->append_batch_with_durability({}, false), ErrorCode::InvalidData, "mutation batch is empty");

  // An entry whose claimed checksum does not match its body.
  auto good = entry(3, 4);
  Checksum wrong = good.checksum();
  wrong[0] ^= 1;
  expect_error(log->append_with_durability(MutationEntry::from_parts(good.body(), wrong), false),
               ErrorCode::CorruptStorage, "mutation checksum mismatch");
  auto unverified = MutationEntry::from_parts(good.body(), good.checksum());
  EXPECT_FALSE(unverified.verified());

  EXPECT_EQ(std::filesystem::file_size(path), size);  // nothing of the refused writes
  EXPECT_EQ(log->tail(), (Bookmark{3, 3}));
  EXPECT_EQ(*log->append_with_durability(unverified, false), (Bookmark{3, 4}));
  EXPECT_TRUE(log->entries().back().verified());
}

// Writes a log file record by record, for the open checks.
std::string write_log(const TempDir& dir, const std::vector<std::vector<std::uint8_t>>& payloads) {
  std::string path = dir / "crafted.wal";
  std::filesystem::remove(path);
  auto f = FramedFile::open(path, kWalMagic, kLimit);
  for (const auto& p : payloads) EXPECT_TRUE(f->append(p, false).has_value());
  return path;
}

TEST(DurableLog, OpenChecksTheSequence) {
  TempDir dir;
  auto e = [](std::uint64_t term, std::uint64_t index, std::optional<Uuid> id = std::nullopt) {
    return entry(term, index, id).encode();
  };
  auto flipped = [](std::vector<std::uint8_t> encoded) {
    encoded.back() ^= 1;  // a byte of the entry's checksum
    return encoded;
  };
  {
    auto log = DurableLog::open(write_log(dir, {hex("00 05 09"), e(5, 10)}), kLimit);
    ASSERT_TRUE(log.has_value()) << log.error().display();
    EXPECT_EQ(log->base(), (Bookmark{5, 9}));
    EXPECT_EQ(log->tail(), (Bookmark{5, 10}));
    expect_error(log->append_with_durability(entry(5, 12), false), ErrorCode::InvalidData,
                 "mutation index is not the next log index");
  }
  {
    auto log = DurableLog::open(write_log(dir, {hex("00 05 09 ff")}), kLimit);  // trailing bytes ignored
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(log->tail(), (Bookmark{5, 9}));
  }
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> payloads;
    const char* error;
    std::size_t record;  // the one the error names
  };
  std::vector<Case> cases = {
      {"gap", {e(1, 1), e(1, 3)}, "mutation log contains a gap or duplicate index", 1},
      {"repeat", {e(1, 1), e(1, 1)}, "mutation log contains a gap or duplicate index", 1},
      {"not starting at one", {e(1, 2)}, "mutation log contains a gap or duplicate index", 0},
      {"after a base", {hex("00 01 05"), e(1, 5)}, "mutation log contains a gap or duplicate index", 1},
      {"term backwards", {e(2, 1), e(1, 2)}, "mutation log term moved backwards", 1},
      {"term below the base", {hex("00 03 05"), e(2, 6)}, "mutation log term moved backwards", 1},
      {"request id twice", {e(1, 1, uuid(4)), e(1, 2, uuid(4))}, "mutation log contains a duplicate request ID", 1},
      {"base at the last index", {hex("00 01 ff ff ff ff ff ff ff ff ff 01")}, "compacted log index overflow", 0},
      {"base record in the middle", {e(1, 1), hex("00 01 05")}, nullptr, 0},
      // Framed whole, but the entry's own checksum does not match its body.
      {"entry checksum", {e(1, 1), flipped(e(1, 2)), e(1, 3)}, "mutation checksum mismatch", 1},
      {"entry checksum after a base", {hex("00 01 05"), e(1, 6), flipped(e(1, 7))}, "mutation checksum mismatch", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write_log(dir, c.payloads);
    auto log = DurableLog::open(path, kLimit);
    ASSERT_FALSE(log.has_value());
    EXPECT_EQ(log.error().code(), ErrorCode::CorruptStorage);
    if (c.error) {
      // Where the damaged record starts, and the log it is in.
      std::uint64_t offset = 0;
      for (std::size_t k = 0; k < c.record; ++k) offset += 32 + c.payloads[k].size();
      EXPECT_EQ(log.error().message(), fmt::format("{} at byte offset {} in {}", c.error, offset, path));
    }
  }
}

// An open that leaves the payloads in the file gives the resident open's
// verdict, message and entries on sound and damaged logs alike, and its
// entries read back to the same bytes.
TEST(DurableLog, PayloadsLeftInTheFileAtOpenGiveTheResidentVerdict) {
  TempDir dir;
  auto e = [](std::uint64_t term, std::uint64_t index, std::optional<Uuid> id = std::nullopt,
              std::string payload = "p") { return entry(term, index, id, std::move(payload)).encode(); };
  auto flipped = [](std::vector<std::uint8_t> encoded, std::size_t from_end) {
    encoded[encoded.size() - from_end] ^= 1;
    return encoded;
  };
  auto cut = [](std::vector<std::uint8_t> encoded) {
    encoded.pop_back();
    return encoded;
  };
  const std::string big(300'000, 'b');
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> payloads;
    std::vector<std::uint8_t> trailing;  // raw bytes after the records
  };
  std::vector<Case> cases = {
      {"empty", {}, {}},
      {"sound", {e(1, 1, uuid(1)), e(1, 2), e(2, 3, uuid(2), big), e(2, 4)}, {}},
      {"after a base", {hex("00 03 07"), e(3, 8), e(4, 9, uuid(9))}, {}},
      {"base alone", {hex("00 05 09")}, {}},
      {"torn tail", {e(1, 1), e(1, 2)}, hex("51 56 57")},
      {"checksum of a payload byte", {e(1, 1), flipped(e(1, 2, std::nullopt, big), 40), e(1, 3)}, {}},
      {"checksum bytes", {e(1, 1), flipped(e(1, 2), 1)}, {}},
      {"checksum before a gap", {flipped(e(1, 1), 1), e(1, 3)}, {}},
      {"gap before a checksum", {e(1, 1), e(1, 3), flipped(e(1, 4), 1)}, {}},
      {"gap at a bad checksum", {e(1, 1), flipped(e(1, 3), 1)}, {}},
      {"term backwards", {e(2, 1), e(1, 2)}, {}},
      {"request id twice", {e(1, 1, uuid(4)), e(1, 2, uuid(4))}, {}},
      {"undecodable body", {e(1, 1), hex("01 01 05 00 00 00 01 41")}, {}},
      {"checksum cut short", {e(1, 1), cut(e(1, 2))}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = [&] {
      const std::string path = write_log(dir, c.payloads);
      if (!c.trailing.empty()) {
        std::vector<std::uint8_t> bytes = read_file(path);
        bytes.insert(bytes.end(), c.trailing.begin(), c.trailing.end());
        write_file(path, bytes);
      }
      return path;
    };
    const std::string path = written();
    auto resident = DurableLog::open(path, kLimit);
    const std::uint64_t resident_size = std::filesystem::file_size(path);
    written();
    auto in_file = DurableLog::open(path, kLimit, DurableLog::Payloads::InFile);
    EXPECT_EQ(std::filesystem::file_size(path), resident_size);
    ASSERT_EQ(in_file.has_value(), resident.has_value());
    if (!resident) {
      EXPECT_EQ(in_file.error().code(), resident.error().code());
      EXPECT_EQ(in_file.error().message(), resident.error().message());
      continue;
    }
    EXPECT_EQ(in_file->base(), resident->base());
    EXPECT_EQ(in_file->tail(), resident->tail());
    EXPECT_EQ(in_file->request_index(), resident->request_index());
    EXPECT_EQ(in_file->file().truncated_bytes(), resident->file().truncated_bytes());
    ASSERT_EQ(in_file->entries().size(), resident->entries().size());
    for (std::size_t i = 0; i < resident->entries().size(); ++i) {
      const MutationEntry& got = in_file->entries()[i];
      const MutationEntry& want = resident->entries()[i];
      EXPECT_FALSE(got.payload_resident());
      EXPECT_TRUE(got.payload().empty());
      EXPECT_TRUE(got.verified());
      EXPECT_EQ(got.bookmark(), want.bookmark());
      EXPECT_EQ(got.checksum(), want.checksum());
      EXPECT_EQ(got.kind(), want.kind());
      EXPECT_EQ(got.project_id(), want.project_id());
      EXPECT_EQ(got.request_id(), want.request_id());
      EXPECT_EQ(got.timestamp_ms(), want.timestamp_ms());
    }
    auto read_back = in_file->replay_from(0);
    auto kept = resident->replay_from(0);
    ASSERT_TRUE(read_back && kept);
    ASSERT_EQ(read_back->size(), kept->size());
    for (std::size_t i = 0; i < kept->size(); ++i) EXPECT_EQ((*read_back)[i].encode(), (*kept)[i].encode()) << i;
  }
}

TEST(DurableLog, CompactionTruncationDiscardAndRepairRewriteTheFile) {
  TempDir dir;
  std::string path = dir / "wal";
  auto log = DurableLog::open(path, kLimit);
  ASSERT_TRUE(log.has_value());
  std::vector<MutationEntry> batch;
  for (std::uint64_t i = 1; i <= 6; ++i) batch.push_back(entry(i < 4 ? 1 : 2, i, uuid(static_cast<std::uint8_t>(i))));
  ASSERT_TRUE(log->append_batch_with_durability(batch, true).has_value());

  // Compacting at the current base keeps every entry but writes a base record.
  ASSERT_TRUE(log->compact_prefix({0, 0}).has_value());
  EXPECT_EQ(log->entries().size(), 6u);
  EXPECT_EQ(log->file().records().size(), 7u);

  expect_error(log->compact_prefix({1, 7}), ErrorCode::InvalidData, "checkpoint bookmark is outside mutation log");
  expect_error(log->compact_prefix({2, 3}), ErrorCode::InvalidData, "checkpoint term does not match mutation log");
  ASSERT_TRUE(log->compact_prefix({1, 3}).has_value());
  EXPECT_EQ(log->base(), (Bookmark{1, 3}));
  EXPECT_EQ(log->request_index().size(), 3u);
  expect_error(log->compact_prefix({1, 2}), ErrorCode::InvalidData, "checkpoint bookmark is outside mutation log");

  // Truncating at the last index leaves the file alone.
  auto before = read_file(path);
  ASSERT_TRUE(log->truncate_uncommitted(6).has_value());
  EXPECT_EQ(read_file(path), before);
  expect_error(log->truncate_uncommitted(2), ErrorCode::InvalidData, "cannot truncate before compacted checkpoint");
  ASSERT_TRUE(log->truncate_uncommitted(4).has_value());
  EXPECT_EQ(log->tail(), (Bookmark{2, 4}));
  EXPECT_FALSE(log->request_index().contains(uuid(5)));
  // The truncated request id may be used again.
  ASSERT_TRUE(log->append_with_durability(entry(2, 5, uuid(5)), true).has_value());

  {
    auto reopened = DurableLog::open(path, kLimit);
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(reopened->base(), (Bookmark{1, 3}));
    EXPECT_EQ(reopened->tail(), (Bookmark{2, 5}));
    EXPECT_EQ(reopened->entries().size(), 2u);
  }

  expect_error(log->repair_base({1, 1}), ErrorCode::CorruptStorage,
               "cannot repair a non-empty or older standalone WAL base");
  expect_error(log->discard_snapshot_covered_entries({2, 4}), ErrorCode::InvalidData,
               "cannot discard log entries beyond the restored snapshot");
  ASSERT_TRUE(log->discard_snapshot_covered_entries({3, 8}).has_value());
  EXPECT_TRUE(log->entries().empty());
  EXPECT_EQ(log->tail(), (Bookmark{3, 8}));
  expect_error(log->repair_base({3, 9}), ErrorCode::CorruptStorage,
               "cannot repair a non-empty or older standalone WAL base");
  ASSERT_TRUE(log->repair_base({2, 6}).has_value());
  auto reopened = DurableLog::open(path, kLimit);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->base(), (Bookmark{2, 6}));
  EXPECT_TRUE(reopened->entries().empty());
  // No temporary file is left beside the log.
  std::size_t files = 0;
  for (auto it = std::filesystem::directory_iterator(dir.path()); it != std::filesystem::directory_iterator(); ++it) {
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

// What a compaction would leave is known before it runs: the file's length
// now, and the length the rewrite then leaves, to the byte; whether the
// entries were appended in this session or reopened and left in the file,
// with or without a base record before them.
TEST(DurableLog, PrefixRewriteBytesAreTheFileBeforeAndAfterCompaction) {
  struct Case {
    bool base_record;  // an earlier compaction wrote one through entry 2
    bool reopened;     // payloads left in the file, as after open's replay
    std::uint64_t through;
  };
  const Case cases[] = {{false, false, 0}, {false, false, 4}, {false, true, 9}, {true, false, 2},
                        {true, true, 5},   {true, true, 9},   {true, false, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.base_record << c.reopened << " through " << c.through);
    TempDir dir;
    std::string path = dir / "wal";
    {
      auto log = DurableLog::open(path, kLimit);
      ASSERT_TRUE(log.has_value());
      // Sizes that differ entry by entry, one past a varint's byte.
      for (std::uint64_t i = 1; i <= 9; ++i) {
        const std::string payload(static_cast<std::size_t>((i * 977) % 3000), 'x');
        ASSERT_TRUE(log->append_with_durability(entry(1, i, std::nullopt, payload), i % 2 == 0).has_value());
      }
      ASSERT_TRUE(log->sync().has_value());
      if (c.base_record) {
        ASSERT_TRUE(log->compact_prefix({1, 2}).has_value());
      }
    }
    auto log = DurableLog::open(path, kLimit);
    ASSERT_TRUE(log.has_value());
    if (c.reopened) log->release_payloads();
    const Bookmark through{c.through == 0 ? 0u : 1u, c.through};
    auto bytes = log->prefix_rewrite_bytes(through);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
    EXPECT_EQ(bytes->file_bytes, std::filesystem::file_size(path));
    ASSERT_TRUE(log->compact_prefix(through).has_value());
    EXPECT_EQ(bytes->rewritten_bytes, std::filesystem::file_size(path));
    // And as the compaction does, a bookmark it refuses.
    expect_error(log->prefix_rewrite_bytes({1, 10}), ErrorCode::InvalidData,
                 "checkpoint bookmark is outside mutation log");
    expect_error(log->prefix_rewrite_bytes({2, 9}), ErrorCode::InvalidData,
                 "checkpoint term does not match mutation log");
  }
}

// The share a compaction frees, at its edge: a rewrite that would not
// shrink the file frees nothing at any share.
TEST(DurableLog, PrefixRewriteFreesAShareAtLeastAsAsked) {
  struct Case {
    std::uint64_t file, rewritten;
    double share;
    bool frees;
  };
  const Case cases[] = {{400, 300, 0.25, true},
                        {400, 301, 0.25, false},
                        {400, 0, 1.0, true},
                        {400, 1, 1.0, false},
                        {400, 400, 0.25, false},
                        {400, 436, 0.25, false},
                        {0, 36, 0.25, false},
                        {0, 36, 0.0, false},
                        {1ull << 40, (3ull << 38) - 1, 0.25, true},
                        {1ull << 40, 3ull << 38, 0.25, true},
                        {1ull << 40, (3ull << 38) + 1, 0.25, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.file << " -> " << c.rewritten << " at " << c.share);
    EXPECT_EQ((DurableLog::PrefixRewrite{c.file, c.rewritten}.frees(c.share)), c.frees);
  }
}

TEST(DurableLog, AFailedRewriteLeavesTheFileAlone) {
  TempDir dir;
  std::string path = dir / "wal";
  // Under a 2-byte limit not even the base record {0, 0} (3 bytes) fits.
  auto log = DurableLog::open(path, 2);
  ASSERT_TRUE(log.has_value());
  expect_error(log->compact_prefix({0, 0}), ErrorCode::InvalidData, "rewritten payload exceeds configured limit");
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
  EXPECT_FALSE(log->poisoned().has_value());  // a failed compaction leaves a log that still opens
  // After a failed discard the file and memory disagree: no more writes.
  expect_error(log->discard_snapshot_covered_entries({0, 0}), ErrorCode::InvalidData,
               "rewritten payload exceeds configured limit");
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  EXPECT_TRUE(log->poisoned().has_value());
}

// --- Rewrites from the file ---------------------------------------------------

// A record of the hand-written logs below: an entry's encoding as the log
// writes it, or spelled otherwise (a longer term varint than needed, bytes
// after the checksum), which opens as the same entry.
enum class Spelling { Plain, LongVarint, TrailingBytes };

std::vector<std::uint8_t> frame_of(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out(kFramedHeaderBytes);
  encode_header(kWalMagic, payload, out.data());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

MutationEntry sized_entry(std::uint64_t index, std::size_t bytes) {
  std::vector<std::uint8_t> payload(bytes);
  for (std::size_t i = 0; i < bytes; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + index);
  auto e = MutationEntry::new_(1, index, MutationKind::Control, std::nullopt, std::nullopt,
                               static_cast<std::int64_t>(index), std::move(payload));
  if (!e) ADD_FAILURE() << e.error().display();
  return *e;
}

// Writes a log of an optional base record and entries 1.. (after the base)
// of the given payload sizes and spellings; returns each record's offset.
std::vector<std::uint64_t> write_log(const std::string& path, std::optional<Bookmark> base,
                                     const std::vector<std::size_t>& sizes,
                                     const std::map<std::size_t, Spelling>& spellings = {}) {
  std::vector<std::uint8_t> file;
  std::vector<std::uint64_t> offsets;
  if (base) {
    offsets.push_back(file.size());
    auto f = frame_of(encode_base_record(*base));
    file.insert(file.end(), f.begin(), f.end());
  }
  const std::uint64_t first = base ? base->index + 1 : 1;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::vector<std::uint8_t> payload = sized_entry(first + i, sizes[i]).encode();
    auto spelled = spellings.find(i);
    if (spelled != spellings.end() && spelled->second == Spelling::LongVarint) {
      EXPECT_EQ(payload[0], 0x01);  // term 1
      payload[0] = 0x81;
      payload.insert(payload.begin() + 1, 0x00);
    } else if (spelled != spellings.end() && spelled->second == Spelling::TrailingBytes) {
      payload.insert(payload.end(), {0xEE, 0xEE, 0xEE});
    }
    offsets.push_back(file.size());
    auto f = frame_of(payload);
    file.insert(file.end(), f.begin(), f.end());
  }
  write_file(path, file);
  return offsets;
}

// What a rewrite writes: the base record, then each kept entry's own
// encoding, framed.
std::vector<std::uint8_t> rewritten_bytes(const Bookmark& base, std::span<const MutationEntry> kept) {
  std::vector<std::uint8_t> out = frame_of(encode_base_record(base));
  for (const MutationEntry& e : kept) {
    auto f = frame_of(e.encode());
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// A rewrite copies the records that are already what it writes and encodes
// the others again; either way the file is the framing of the base record
// and the kept entries' encodings, and the records the log keeps are the
// ones a scan of the new file finds. Logs of small records (one window, no
// parallel check), windows of large records checked side by side, a record
// larger than a window, records spelled otherwise amid plain ones, and
// entries the log holds in memory before entries it left in the file.
TEST(DurableLog, RewritesFromTheFileWriteTheEntriesEncodings) {
  constexpr std::uint64_t kBig = std::uint64_t{64} << 20;
  constexpr std::size_t MiB = std::size_t{1} << 20;
  enum class Op { RewriteAll, CompactThrough, TruncateAfter };
  struct Case {
    const char* name;
    std::optional<Bookmark> base;
    std::vector<std::size_t> sizes;
    std::map<std::size_t, Spelling> spellings;
    Op op;
    std::uint64_t at;          // the bookmark index the op takes
    std::size_t resident = 0;  // entries opened in memory; the rest appended
  };
  const std::vector<Case> cases = {
      {"small records", std::nullopt, std::vector<std::size_t>(20, 100), {}, Op::RewriteAll, 0},
      {"small records spelled otherwise",
       std::nullopt,
       std::vector<std::size_t>(20, 100),
       {{0, Spelling::LongVarint},
        {5, Spelling::TrailingBytes},
        {6, Spelling::LongVarint},
        {19, Spelling::TrailingBytes}},
       Op::RewriteAll,
       0},
      {"windows of large records", std::nullopt, std::vector<std::size_t>(40, MiB), {}, Op::CompactThrough, 3},
      {"large records spelled otherwise",
       Bookmark{1, 4},
       std::vector<std::size_t>(40, MiB),
       {{2, Spelling::LongVarint}, {17, Spelling::TrailingBytes}, {39, Spelling::LongVarint}},
       Op::CompactThrough,
       6},
      {"mid-sized records checked side by side",
       std::nullopt,
       std::vector<std::size_t>(60, 64 << 10),
       {{30, Spelling::TrailingBytes}},
       Op::TruncateAfter,
       50},
      {"a record larger than a window", std::nullopt, {1000, 17 * MiB, 1000, 2 * MiB, 5}, {}, Op::RewriteAll, 0},
      {"entries in memory, then appended ones",
       std::nullopt,
       {100, 3 * MiB, 200, 300000, 300000, 64, 300000},
       {{1, Spelling::LongVarint}, {5, Spelling::TrailingBytes}},
       Op::CompactThrough,
       1,
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "wal";
    const std::size_t on_disk = c.resident != 0 ? c.resident : c.sizes.size();
    std::vector<std::size_t> written_sizes(c.sizes.begin(), c.sizes.begin() + static_cast<std::ptrdiff_t>(on_disk));
    write_log(path, c.base, written_sizes, c.spellings);
    auto log =
        DurableLog::open(path, kBig, c.resident != 0 ? DurableLog::Payloads::Resident : DurableLog::Payloads::InFile);
    ASSERT_TRUE(log.has_value()) << log.error().display();
    const std::uint64_t first = c.base ? c.base->index + 1 : 1;
    for (std::size_t i = on_disk; i < c.sizes.size(); ++i) {
      ASSERT_TRUE(log->append_with_durability(sized_entry(first + i, c.sizes[i]), false).has_value());
    }
    ASSERT_EQ(log->entries().size(), c.sizes.size());
    // The entries with their payloads, as an open that keeps them reads them.
    auto loaded = DurableLog::open(path, kBig);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    const std::vector<MutationEntry> all = *loaded->replay_from(0);
    ASSERT_EQ(all.size(), c.sizes.size());
    Bookmark base = c.base.value_or(Bookmark{0, 0});
    std::span<const MutationEntry> kept(all);
    switch (c.op) {
      case Op::RewriteAll: ASSERT_TRUE(log->rewrite_entries().has_value()); break;
      case Op::CompactThrough:
        ASSERT_TRUE(log->compact_prefix({1, c.at}).has_value());
        kept = kept.subspan(static_cast<std::size_t>(c.at + 1 - first));
        base = {1, c.at};
        break;
      case Op::TruncateAfter:
        ASSERT_TRUE(log->truncate_uncommitted(c.at).has_value());
        kept = kept.first(static_cast<std::size_t>(c.at + 1 - first));
        break;
    }
    const std::vector<std::uint8_t> bytes = read_file(path);
    EXPECT_TRUE(bytes == rewritten_bytes(base, kept)) << "the rewritten file differs";
    {
      Fd fd(*open_path(path, O_RDONLY));
      auto scan = scan_and_recover(fd.get(), kWalMagic, kBig, false);
      ASSERT_TRUE(scan.has_value());
      EXPECT_EQ(scan->records, log->file().records());
    }
    // The log goes on in the new file, and a rewrite of a file that holds
    // only what rewrites write leaves its bytes as they are.
    log->release_payloads();
    ASSERT_TRUE(log->rewrite_entries().has_value());
    EXPECT_TRUE(read_file(path) == bytes) << "a second rewrite changed the file";
    auto next = sized_entry(log->tail().index + 1, 10);
    ASSERT_TRUE(log->append_with_durability(next, true).has_value());
    auto reopened = DurableLog::open(path, kBig);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
    EXPECT_EQ(reopened->base(), base);
    const auto back = *reopened->replay_from(0);
    ASSERT_EQ(back.size(), kept.size() + 1);
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(back[i].encode(), kept[i].encode()) << i;
  }
}

// A record changed behind the log's back fails a rewrite from the file with
// the verdict of the first changed entry, whatever window it falls in and
// whether the window was checked side by side; the file is left as it was,
// no temporary file stays and the log still takes writes.
TEST(DurableLog, ARewriteFromAChangedFileNamesTheFirstChangedEntry) {
  constexpr std::uint64_t kBig = std::uint64_t{64} << 20;
  enum class Damage { PayloadByte, PayloadByteUnderItsCrc, ChecksumUnderItsCrc, CutShort };
  struct Case {
    const char* name;
    std::size_t size;
    std::vector<std::pair<std::size_t, Damage>> damage;  // entry position, kind
    ErrorCode code;
    std::string message;  // {offset} and {index} of the first damaged entry
  };
  const std::string changed = "mutation log record at offset {offset} changed since the log was read";
  const std::vector<Case> cases = {
      {"a flipped byte", 100, {{7, Damage::PayloadByte}}, ErrorCode::CorruptStorage, changed},
      {"a flipped byte, side by side", 64 << 10, {{7, Damage::PayloadByte}}, ErrorCode::CorruptStorage, changed},
      {"a flipped byte in a later window", 1 << 20, {{25, Damage::PayloadByte}}, ErrorCode::CorruptStorage, changed},
      {"two changed entries",
       64 << 10,
       {{33, Damage::PayloadByte}, {9, Damage::ChecksumUnderItsCrc}},
       ErrorCode::CorruptStorage,
       "mutation log record of entry {index} changed since the log was read"},
      {"two changed entries, small",
       100,
       {{30, Damage::ChecksumUnderItsCrc}, {4, Damage::PayloadByteUnderItsCrc}},
       ErrorCode::CorruptStorage,
       "mutation checksum mismatch"},
      {"a body changed under a good CRC",
       1 << 20,
       {{20, Damage::PayloadByteUnderItsCrc}},
       ErrorCode::CorruptStorage,
       "mutation checksum mismatch"},
      {"a checksum changed under a good CRC",
       100,
       {{12, Damage::ChecksumUnderItsCrc}},
       ErrorCode::CorruptStorage,
       "mutation log record of entry {index} changed since the log was read"},
      {"a file cut short", 1 << 20, {{22, Damage::CutShort}}, ErrorCode::Io, "failed to fill whole buffer"},
      {"a file cut short, small", 100, {{22, Damage::CutShort}}, ErrorCode::Io, "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "wal";
    const std::vector<std::uint64_t> offsets = write_log(path, std::nullopt, std::vector<std::size_t>(40, c.size));
    auto log = DurableLog::open(path, kBig, DurableLog::Payloads::InFile);
    ASSERT_TRUE(log.has_value()) << log.error().display();
    std::vector<std::uint8_t> bytes = read_file(path);
    std::size_t first_damaged = bytes.size();
    for (const auto& [at, kind] : c.damage) {
      first_damaged = std::min(first_damaged, at);
      const std::size_t start = static_cast<std::size_t>(offsets[at]);
      const std::size_t end = at + 1 < offsets.size() ? static_cast<std::size_t>(offsets[at + 1]) : bytes.size();
      switch (kind) {
        case Damage::PayloadByte: bytes[start + kFramedHeaderBytes + 40] ^= 1; break;
        case Damage::PayloadByteUnderItsCrc: bytes[start + kFramedHeaderBytes + 40] ^= 1; break;
        case Damage::ChecksumUnderItsCrc: bytes[end - 5] ^= 1; break;
        case Damage::CutShort: bytes.resize(start + kFramedHeaderBytes + 10); break;
      }
      if (kind == Damage::PayloadByteUnderItsCrc || kind == Damage::ChecksumUnderItsCrc) {
        encode_header(
            kWalMagic,
            std::span<const std::uint8_t>(bytes).subspan(start + kFramedHeaderBytes, end - start - kFramedHeaderBytes),
            bytes.data() + start);
      }
    }
    write_file(path, bytes);
    std::string message = c.message;
    auto fill = [&](std::string_view key, std::uint64_t v) {
      if (auto p = message.find(key); p != std::string::npos) message.replace(p, key.size(), std::to_string(v));
    };
    fill("{offset}", offsets[first_damaged]);
    fill("{index}", first_damaged + 1);
    expect_error(log->compact_prefix({1, 2}), c.code, message);
    EXPECT_TRUE(read_file(path) == bytes);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
    EXPECT_EQ(log->base(), (Bookmark{0, 0}));
    EXPECT_FALSE(log->poisoned().has_value());
  }
}

}  // namespace
}  // namespace qv::storage
