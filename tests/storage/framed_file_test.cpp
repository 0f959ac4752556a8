#include "storage/framed_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

#include "storage/temp_dir.h"
#include "support/hex.h"
#include "support/result_check.h"

namespace qv::storage {
namespace {

using test::bytes_of;
using test::read_file;
using test::TempDir;
using test::write_file;
using types::ErrorCode;
using qv::test_support::hex;

constexpr std::uint64_t kLimit = 1024;

std::vector<std::uint8_t> frame(const Magic& m, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> out(kFramedHeaderBytes);
  encode_header(m, payload, out.data());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

void expect_error(const auto& r, ErrorCode code, std::string_view message) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), code);
  EXPECT_EQ(r.error().message(), message);
  EXPECT_FALSE(r.error().retryable());
}

TEST(FramedHeader, BytesFollowTheLayout) {
  std::uint8_t h[kFramedHeaderBytes];
  encode_header(kWalMagic, bytes_of("123456789"), h);
  // CRC-32 of "123456789" is the standard check value cbf43926.
  std::vector<std::uint8_t> got(h, h + 24);
  EXPECT_EQ(got, hex("5156 57414c303031 0100 0000 0900000000000000 2639f4cb"));
  EXPECT_EQ(h[24] | (h[25] << 8) | (h[26] << 16) | (std::uint32_t{h[27]} << 24), crc32_ieee({h, 24}));
  EXPECT_EQ(std::vector<std::uint8_t>(h + 28, h + 32), hex("00000000"));
  // An empty payload's CRC is 0.
  encode_header(kSegmentMagic, {}, h);
  EXPECT_EQ(std::vector<std::uint8_t>(h + 12, h + 24), hex("0000000000000000 00000000"));
}

// The checksum of every length and start a frame can have: short inputs,
// the fold's block edges (64 bytes a block, 16-byte tails, a few leftover
// bytes) and a payload of megabytes, against the polynomial bit by bit.
TEST(FramedHeader, Crc32OfEveryLengthAndStart) {
  const auto bitwise = [](std::span<const std::uint8_t> bytes) {
    std::uint32_t crc = 0xffffffffu;
    for (std::uint8_t b : bytes) {
      crc ^= b;
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
  };
  std::vector<std::uint8_t> data(3 << 20);
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  for (auto& b : data) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    b = static_cast<std::uint8_t>(state >> 56);
  }
  for (std::size_t start = 0; start < 17; ++start) {
    for (std::size_t n = 0; n <= 1200; ++n) {
      const std::span<const std::uint8_t> piece(data.data() + start, n);
      ASSERT_EQ(crc32_ieee(piece), bitwise(piece)) << start << " " << n;
    }
  }
  for (std::size_t n : {std::size_t{4095}, std::size_t{65536 + 7}, data.size() - 3}) {
    const std::span<const std::uint8_t> piece(data.data() + 3, n);
    EXPECT_EQ(crc32_ieee(piece), bitwise(piece)) << n;
  }
  // All ones and all zeros, where a wrong fold constant cancels least.
  for (std::uint8_t fill : {std::uint8_t{0}, std::uint8_t{0xff}}) {
    const std::vector<std::uint8_t> flat(1000, fill);
    EXPECT_EQ(crc32_ieee(flat), bitwise(flat)) << int(fill);
  }
  EXPECT_EQ(crc32_ieee(bytes_of("123456789")), 0xcbf43926u);
}

TEST(FramedFile, AppendsAndHashesWhatItWrites) {
  TempDir dir;
  std::string path = dir / "seg/a.segment";
  auto f = FramedFile::create_staged(path, kLimit);
  ASSERT_TRUE(f.has_value()) << f.error().display();
  types::Blake3 hasher;
  std::vector<std::vector<std::uint8_t>> payloads = {bytes_of("one"), {}, bytes_of("three")};
  std::uint64_t framed = 0;
  for (const auto& p : payloads) framed += FramedFile::update_content_hash(kSegmentMagic, p, hasher);
  ASSERT_EQ(*f->append(payloads[0], false), 0u);
  std::vector<std::span<const std::uint8_t>> rest = {payloads[1], payloads[2]};
  auto offsets = f->append_batch(rest, true);
  ASSERT_TRUE(offsets.has_value());
  EXPECT_EQ(*offsets, (std::vector<std::uint64_t>{35, 67}));
  EXPECT_EQ(f->records(), (std::vector<RecordLocation>{{0, 3}, {35, 0}, {67, 5}}));

  auto bytes = read_file(path);
  EXPECT_EQ(bytes.size(), framed);
  EXPECT_EQ(bytes, concat({frame(kSegmentMagic, payloads[0]), frame(kSegmentMagic, payloads[1]),
                           frame(kSegmentMagic, payloads[2])}));
  std::uint8_t a[32], b[32];
  hasher.finalize(a);
  blake3_hasher whole;
  blake3_hasher_init(&whole);
  blake3_hasher_update(&whole, bytes.data(), bytes.size());
  blake3_hasher_finalize(&whole, b, 32);
  EXPECT_EQ(0, std::memcmp(a, b, 32));

  auto rec = FramedFile::read_record_at(path, kLimit, 67, 37);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->first, payloads[2]);
  EXPECT_EQ(rec->second, 67u);
}

TEST(FramedFile, RefusesBadArguments) {
  TempDir dir;
  expect_error(FramedFile::create_staged(dir / "a", 0), ErrorCode::InvalidData,
               "framed payload limit must be non-zero");
  expect_error(FramedFile::open(dir / "a", kWalMagic, 0), ErrorCode::InvalidData,
               "framed payload limit must be non-zero");
  expect_error(FramedFile::create_staged("/", kLimit), ErrorCode::InvalidData, "framed file has no parent directory");
  expect_error(FramedFile::open(dir / std::string("a\0b", 3), kWalMagic, kLimit), ErrorCode::Io,
               "file name contained an unexpected NUL byte");
  ASSERT_TRUE(FramedFile::create_staged(dir / "a", kLimit).has_value());
  EXPECT_FALSE(FramedFile::create_staged(dir / "a", kLimit).has_value());  // exclusive

  auto f = FramedFile::open(dir / "log", kWalMagic, 4);
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->append(bytes_of("abcd"), false).has_value());  // exactly the limit
  expect_error(f->append(bytes_of("abcde"), false), ErrorCode::InvalidData, "framed payload exceeds configured limit");
  expect_error(f->append_batch({}, false), ErrorCode::InvalidData, "framed append batch is empty");
  auto ok = bytes_of("ab");
  auto big = bytes_of("abcde");
  std::vector<std::span<const std::uint8_t>> batch = {ok, big};
  expect_error(f->append_batch(batch, false), ErrorCode::InvalidData, "framed payload exceeds configured limit");
  EXPECT_EQ(std::filesystem::file_size(dir / "log"), 36u);  // nothing of the refused writes
}

struct ScanCase {
  const char* name;
  std::function<std::vector<std::uint8_t>()> bytes;
  // With recovery: records found and bytes cut, or the error; without: the error or none.
  std::size_t records;
  std::uint64_t cut;
  const char* recover_error;
  const char* strict_error;
};

std::vector<std::uint8_t> two_records() {
  return concat({frame(kWalMagic, bytes_of("first")), frame(kWalMagic, bytes_of("second"))});
}

TEST(FramedScan, TornTailsAreCutAndDamageIsNot) {
  auto first = frame(kWalMagic, bytes_of("first"));
  std::vector<ScanCase> cases = {
      {"empty file", [] { return std::vector<std::uint8_t>{}; }, 0, 0, nullptr, nullptr},
      {"two records", two_records, 2, 0, nullptr, nullptr},
      {"10 bytes of a header",
       [&] {
         auto b = two_records();
         auto h = frame(kWalMagic, bytes_of("third"));
         b.insert(b.end(), h.begin(), h.begin() + 10);
         return b;
       },
       2, 10, nullptr, "framed file has a truncated tail at byte offset 75"},
      {"payload one byte short",
       [&] {
         auto b = two_records();
         b.pop_back();
         return b;
       },
       1, 32 + 5, nullptr, "framed file has a truncated tail at byte offset 37"},
      {"flipped length bit of the short record",
       [&] {
         auto b = two_records();
         b.pop_back();
         b[first.size() + 12] ^= 0x01;
         return b;
       },
       0, 0, "framed header checksum mismatch at byte offset 37", "framed header checksum mismatch at byte offset 37"},
      {"damaged payload of the last record",
       [&] {
         auto b = two_records();
         b.back() ^= 0x40;
         return b;
       },
       0, 0, "framed payload checksum mismatch at byte offset 37",
       "framed payload checksum mismatch at byte offset 37"},
      {"other magic",
       [&] {
         return concat({first, frame(kSegmentMagic, bytes_of("x"))});
       },
       0, 0, "framed file magic mismatch at byte offset 37", "framed file magic mismatch at byte offset 37"},
      {"version 2",
       [&] {
         auto b = first;
         b[8] = 2;
         return b;
       },
       0, 0, "unsupported framed file version at byte offset 0", "unsupported framed file version at byte offset 0"},
      {"reserved word set",
       [&] {
         auto b = first;
         b[29] = 1;
         return b;
       },
       0, 0, "framed header reserved bytes are non-zero at byte offset 0",
       "framed header reserved bytes are non-zero at byte offset 0"},
      {"payload above the limit", [&] { return frame(kWalMagic, std::vector<std::uint8_t>(kLimit + 1, 7)); }, 0, 0,
       "framed payload length exceeds configured limit at byte offset 0",
       "framed payload length exceeds configured limit at byte offset 0"},
      // A power loss can leave the file's new length without its data.
      {"zeros after the last record",
       [&] {
         auto b = two_records();
         b.resize(b.size() + 4096, 0);
         return b;
       },
       2, 4096, nullptr, "framed file has a truncated tail at byte offset 75"},
      {"a file of zeros", [] { return std::vector<std::uint8_t>(100, 0); }, 0, 100, nullptr,
       "framed file has a truncated tail at byte offset 0"},
      {"zeros, then a record",
       [&] {
         return concat({first, std::vector<std::uint8_t>(64, 0), first});
       },
       0, 0, "framed file magic mismatch at byte offset 37", "framed file magic mismatch at byte offset 37"},
      {"zeros ending in one other byte",
       [&] {
         auto b = concat({first, std::vector<std::uint8_t>(64, 0)});
         b.back() = 1;
         return b;
       },
       0, 0, "framed file magic mismatch at byte offset 37", "framed file magic mismatch at byte offset 37"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / "f";
    const auto original = c.bytes();
    write_file(path, original);
    {
      Fd fd(*open_path(path, O_RDWR));
      auto strict = scan_and_recover(fd.get(), kWalMagic, kLimit, false);
      if (c.strict_error) {
        expect_error(strict, ErrorCode::CorruptStorage, c.strict_error);
        EXPECT_EQ(read_file(path), original);  // a failed scan cuts nothing
      } else {
        ASSERT_TRUE(strict.has_value());
      }
    }
    auto f = FramedFile::open(path, kWalMagic, kLimit);
    if (c.recover_error) {
      // The open names the file too.
      expect_error(f, ErrorCode::CorruptStorage, std::string(c.recover_error) + " in " + path);
      EXPECT_EQ(read_file(path), original);
      continue;
    }
    ASSERT_TRUE(f.has_value()) << f.error().display();
    EXPECT_EQ(f->scanned_records(), c.records);
    EXPECT_EQ(f->truncated_bytes(), c.cut);
    EXPECT_EQ(read_file(path).size(), original.size() - c.cut);
    // Appending after a cut continues cleanly.
    ASSERT_TRUE(f->append(bytes_of("next"), true).has_value());
    auto again = FramedFile::open(path, kWalMagic, kLimit);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->scanned_records(), c.records + 1);
  }
}

TEST(FramedScan, LargeFilesCrossTheReadWindow) {
  TempDir dir;
  std::string path = dir / "big";
  auto f = FramedFile::open(path, kWalMagic, 3 << 20);
  ASSERT_TRUE(f.has_value());
  std::vector<std::vector<std::uint8_t>> payloads;
  for (std::size_t n : {100u, 700000u, 2500000u, 1u, 900000u}) {
    payloads.emplace_back(n, static_cast<std::uint8_t>(n));
    ASSERT_TRUE(f->append(payloads.back(), false).has_value());
  }
  std::vector<std::vector<std::uint8_t>> seen;
  auto again = FramedFile::open(path, kWalMagic, 3 << 20, [&](std::uint64_t, std::span<const std::uint8_t> p) {
    seen.emplace_back(p.begin(), p.end());
  });
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(seen, payloads);
  EXPECT_EQ(again->records(), f->records());
}

// Damage and torn tails beyond the first read window are found the same way.
TEST(FramedScan, ChecksEveryWindowOfALongFile) {
  TempDir dir;
  std::string path = dir / "long";
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 40000; ++i) {
    auto rec = frame(kWalMagic, std::vector<std::uint8_t>(100 + i % 50, static_cast<std::uint8_t>(i)));
    bytes.insert(bytes.end(), rec.begin(), rec.end());
  }
  ASSERT_GT(bytes.size(), 5u << 20);
  write_file(path, bytes);
  {
    auto f = FramedFile::open(path, kWalMagic, kLimit);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->scanned_records(), 40000u);
  }
  auto torn = bytes;
  torn.erase(torn.end() - 20, torn.end());
  write_file(path, torn);
  {
    auto f = FramedFile::open(path, kWalMagic, kLimit);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->scanned_records(), 39999u);
    EXPECT_GT(f->truncated_bytes(), 20u);
  }
  {
    // A zero tail longer than the read window, with one byte set at its end.
    auto zeros = bytes;
    zeros.resize(bytes.size() + (5 << 20), 0);
    write_file(path, zeros);
    auto f = FramedFile::open(path, kWalMagic, kLimit);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->scanned_records(), 40000u);
    EXPECT_EQ(f->truncated_bytes(), 5u << 20);
    zeros.resize(bytes.size() + (5 << 20), 0);
    zeros.back() = 1;
    write_file(path, zeros);
    EXPECT_FALSE(FramedFile::open(path, kWalMagic, kLimit).has_value());
    EXPECT_EQ(read_file(path), zeros);
  }
  // The start of the record holding each damaged byte, which the error names.
  std::vector<std::uint64_t> starts;
  for (std::uint64_t p = 0; p < bytes.size(); p += kFramedHeaderBytes + (bytes[p + 12] | (bytes[p + 13] << 8))) {
    starts.push_back(p);
  }
  for (std::size_t at : {std::size_t{5} << 20, bytes.size() - 3}) {
    auto damaged = bytes;
    damaged[at] ^= 0x10;
    write_file(path, damaged);
    auto f = FramedFile::open(path, kWalMagic, kLimit);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().code(), ErrorCode::CorruptStorage);
    const std::uint64_t start = *std::prev(std::upper_bound(starts.begin(), starts.end(), at));
    EXPECT_TRUE(f.error().message().ends_with(" at byte offset " + std::to_string(start) + " in " + path))
        << f.error().message();
    EXPECT_EQ(read_file(path), damaged);
  }
}

TEST(FramedReadRecordAt, ChecksTheExtent) {
  TempDir dir;
  std::string path = dir / "s.segment";
  auto f = FramedFile::create_staged(path, kLimit);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(f->append(bytes_of("abc"), false).has_value());
  ASSERT_TRUE(f->append(bytes_of("defg"), false).has_value());
  expect_error(FramedFile::read_record_at(path, kLimit, 0, 31), ErrorCode::CorruptStorage,
               "framed record extent exceeds the immutable file");
  expect_error(FramedFile::read_record_at(path, kLimit, 35, 37), ErrorCode::CorruptStorage,
               "framed record extent exceeds the immutable file");
  expect_error(FramedFile::read_record_at(path, kLimit, UINT64_MAX, 40), ErrorCode::CorruptStorage,
               "framed record extent exceeds the immutable file");
  expect_error(FramedFile::read_record_at(path, kLimit, 0, 36), ErrorCode::CorruptStorage,
               "framed record length differs from its canonical extent");
  expect_error(FramedFile::read_record_at(path, 2, 0, 35), ErrorCode::CorruptStorage,
               "framed payload length exceeds configured limit");
  auto bytes = read_file(path);
  bytes[33] ^= 1;
  write_file(path, bytes);
  expect_error(FramedFile::read_record_at(path, kLimit, 0, 35), ErrorCode::CorruptStorage,
               "framed payload checksum mismatch");
  // A write-ahead log is not a segment file.
  std::string wal = dir / "w";
  write_file(wal, frame(kWalMagic, bytes_of("x")));
  expect_error(FramedFile::read_record_at(wal, kLimit, 0, 33), ErrorCode::CorruptStorage, "framed file magic mismatch");
  EXPECT_EQ(test_support::error_of(FramedFile::read_record_at(dir / "missing", kLimit, 0, 33)).code(), ErrorCode::Io);
}

}  // namespace
}  // namespace qv::storage
