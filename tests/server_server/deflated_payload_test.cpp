// The deflated log form of large payloads: which payloads take it, that every
// piece size reads back the same mutation, and the reader's refusals.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "fixture.h"
#include "server/server/database_mutation.h"
#include "server/server/deflated_payload.h"
#include "types/bounded_encoding.h"
#include "support/result_check.h"

namespace qv::server::deflated_payload_test {
namespace {

using testing::graph_write;
using testing::insert_node;

types::ProjectId project() {
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(0x30 + i);
  return types::ProjectId{types::Uuid(b)};
}

DatabaseMutation bulk(std::uint64_t nodes) {
  std::vector<graph::GraphMutation> ms;
  for (std::uint64_t i = 0; i < nodes; ++i) ms.push_back(insert_node(1 + i));
  return graph_write(project(), {1, 1}, {}, std::move(ms));
}

Bytes cbor(const DatabaseMutation& m) {
  auto out = encode_database_mutation(m);
  EXPECT_TRUE(out);
  return out ? *out : Bytes{};
}

void put_varint(Bytes& out, std::uint64_t v) {
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<std::uint8_t>(v | 0x80));
  out.push_back(static_cast<std::uint8_t>(v));
}

// A payload of the form from its header fields and already framed pieces.
Bytes framed(std::uint64_t n, std::uint64_t piece, const Bytes& pieces) {
  Bytes out{'Q', 'V', 'D', 'F', '1'};
  put_varint(out, n);
  put_varint(out, piece);
  out.insert(out.end(), pieces.begin(), pieces.end());
  return out;
}

TEST(DeflatedPayload, WhichPayloadsAreDeflated) {
  const Bytes large = cbor(bulk(4000));
  ASSERT_GE(large.size(), kDeflateFromBytes);
  const Bytes logged = deflate_logged_payload(large);
  ASSERT_TRUE(is_deflated_payload(logged));
  EXPECT_LT(logged.size() * 8, large.size());  // a bulk write's CBOR shrinks well past an eighth
  auto back = decode_database_mutation(logged);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, bulk(4000));
  // Admission charges what the write holds before deflating.
  EXPECT_EQ(admitted_payload_bytes(logged), large.size());
  EXPECT_EQ(admitted_payload_bytes(large), large.size());

  const Bytes small = cbor(bulk(3));
  EXPECT_EQ(deflate_logged_payload(small), small);
  // Bytes deflating cannot shrink by an eighth stay as they are.
  Bytes noise(kDeflateFromBytes * 3);
  std::mt19937_64 rng(7);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  EXPECT_EQ(deflate_logged_payload(noise), noise);
  // Never deflated twice.
  EXPECT_EQ(deflate_logged_payload(logged), logged);
}

TEST(DeflatedPayload, EveryPieceSizeReadsTheSameMutation) {
  const DatabaseMutation m = bulk(1500);
  const Bytes inner = cbor(m);
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, kDeflatePieceBytes, inner.size() - 1,
                            inner.size(), inner.size() + 5}) {
    SCOPED_TRACE(piece);
    const Bytes payload = deflate_payload_pieces(inner, piece);
    auto back = inflate_logged_payload(payload);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, inner);
    auto decoded = decode_database_mutation(payload);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, m);
  }
}

TEST(DeflatedPayload, ReaderRefusals) {
  const Bytes inner = cbor(bulk(600));
  const std::size_t piece = inner.size() / 3 + 1;  // three pieces, the last shorter
  const Bytes good = deflate_payload_pieces(inner, piece);
  ASSERT_TRUE(decode_database_mutation(good));
  // Where the pieces begin: after the magic and the two varints.
  Bytes head;
  put_varint(head, inner.size());
  put_varint(head, piece);
  const std::size_t body = 5 + head.size();
  const Bytes pieces(good.begin() + static_cast<std::ptrdiff_t>(body), good.end());
  auto first_piece_stream = [&] {
    std::size_t at = 0;
    while (pieces[at] & 0x80) ++at;
    return body + at + 1;
  }();

  struct Case {
    const char* name;
    Bytes payload;
    std::string message;
  };
  Bytes cut = good;
  cut.pop_back();
  Bytes longer = good;
  longer.push_back(0);
  Bytes bad_block = good;
  bad_block[first_piece_stream] |= 0x06;  // block type 3 does not exist
  const std::string prefix = "deflated mutation payload is invalid: ";
  const std::vector<Case> cases = {
      {"magic only", {'Q', 'V', 'D', 'F', '1'}, prefix + "truncated header"},
      {"no inner bytes", framed(0, piece, pieces), prefix + "empty inner bytes or pieces"},
      {"no piece length", framed(inner.size(), 0, pieces), prefix + "empty inner bytes or pieces"},
      {"a claim past deflate's ratio", framed(pieces.size() * 2000, piece, pieces),
       prefix + "inner length exceeds what its pieces can hold"},
      {"more pieces than bytes", framed(inner.size(), 1, pieces), prefix + "more pieces than stored bytes"},
      {"cut in the last piece", cut, prefix + "piece 2 is truncated"},
      {"bytes after the last piece", longer, prefix + "bytes after the last piece"},
      {"a damaged piece", bad_block, prefix + "piece 0 does not inflate to its length"},
      // One inner byte more: the last piece inflates short of its length.
      {"a longer claim", framed(inner.size() + 1, piece, pieces), prefix + "piece 2 does not inflate to its length"},
      // One fewer: the last piece inflates past it.
      {"a shorter claim", framed(inner.size() - 1, piece, pieces), prefix + "piece 2 does not inflate to its length"},
      {"deflated twice", deflate_payload_pieces(good, 4096), prefix + "it holds another deflated payload"},
  };
  for (const Case& c : cases) {
    auto r = decode_database_mutation(c.payload);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(test_support::error_of(r).code(), types::ErrorCode::CorruptStorage) << c.name;
    EXPECT_EQ(test_support::error_of(r).message(), c.message) << c.name;
  }
  // Inner bytes that are no mutation fail as the plain payload would.
  const Bytes junk{0xa1, 0x61, 'x', 0x01};
  auto plain = decode_database_mutation(junk);
  auto wrapped = decode_database_mutation(deflate_payload_pieces(junk, 2));
  ASSERT_FALSE(plain);
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(test_support::error_of(wrapped).message(), test_support::error_of(plain).message());
}

// The deflated form and the payload it leaves behind go through the payload
// pool, so a later statement deflates into memory an earlier one wrote: the
// bytes must not depend on what the pool held. Each round starts from the
// pool the round before left (plus buffers of junk), and its payload is
// compared with the one made from fresh memory.
TEST(DeflatedPayload, PooledBuffersLeaveTheLoggedBytesUnchanged) {
  // nodes 0: bytes deflating cannot shrink, whose deflated form is as large
  // as the pieces' own buffer.
  struct Round {
    std::uint64_t nodes;
    std::size_t piece;
  };
  const std::vector<Round> rounds = {{4000, kDeflatePieceBytes},
                                     {0, kDeflatePieceBytes},
                                     {4000, kDeflatePieceBytes},
                                     {9000, 64 * 1024},
                                     {0, 64 * 1024},
                                     {2500, kDeflatePieceBytes},
                                     {9000, kDeflatePieceBytes},
                                     {600, 4096}};
  const auto inner_of = [](const Round& r) {
    if (r.nodes > 0) return cbor(bulk(r.nodes));
    Bytes noise(kDeflatePieceBytes * 3 + 17);
    std::mt19937_64 rng(r.piece);
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
    return noise;
  };
  std::vector<Bytes> fresh;
  for (const Round& r : rounds) {
    types::drop_recycled_payloads();
    fresh.push_back(deflate_payload_pieces(inner_of(r), r.piece));
  }
  types::drop_recycled_payloads();
  for (std::size_t size : {std::size_t{96} << 10, std::size_t{700} << 10, std::size_t{3} << 20}) {
    Bytes junk(size, 0xA5);
    types::recycle_payload(std::move(junk));
  }
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes inner = inner_of(rounds[i]);
    EXPECT_EQ(deflate_payload_pieces(inner, rounds[i].piece), fresh[i]);
    // The commit's road: the payload moved in, the form not kept recycled.
    const Bytes logged = deflate_logged_payload(inner_of(rounds[i]));
    if (rounds[i].nodes == 0) {
      EXPECT_EQ(logged, inner);
      continue;
    }
    ASSERT_TRUE(is_deflated_payload(logged));
    auto back = inflate_logged_payload(logged);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, inner);
  }
  types::drop_recycled_payloads();
}

TEST(DeflatedPayload, WriteFuzzSeeds) {
  const char* root = std::getenv("QV_WRITE_FUZZ_SEEDS");
  if (!root) GTEST_SKIP() << "set QV_WRITE_FUZZ_SEEDS to write the seed corpora";
  const auto dir = std::filesystem::path(root) / "server_server_database_mutation";
  std::filesystem::create_directories(dir);
  const std::vector<std::pair<std::string, Bytes>> seeds = {
      {"deflated_graph", deflate_payload_pieces(cbor(bulk(40)), 1024)},
      {"deflated_graph_pieces", deflate_payload_pieces(cbor(bulk(12)), 97)},
  };
  for (const auto& [name, b] : seeds) {
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
}

}  // namespace
}  // namespace qv::server::deflated_payload_test
