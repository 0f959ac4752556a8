#include "graph/persistent/paged_vec_builder.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv::graph::paged_vec_builder_test {
using Bytes = std::vector<std::uint8_t>;

namespace {

template <typename T>
PagedVec<T> pushed(std::uint64_t n) {
  PagedVec<T> v;
  for (std::uint64_t i = 0; i < n; ++i) v.push(static_cast<T>(i * 7 + 1));
  return v;
}

template <typename T>
PagedVec<T> built(std::uint64_t n, std::optional<std::uint64_t> announced) {
  PagedVecBuilder<T> b;
  if (announced) b.expect(*announced);
  for (std::uint64_t i = 0; i < n; ++i) b.push(static_cast<T>(i * 7 + 1));
  return std::move(b).finish();
}

// Same length, same elements, the same page numbers holding the same counts,
// and no page past its capacity.
template <typename T>
void expect_same_layout(const PagedVec<T>& got, const PagedVec<T>& want) {
  ASSERT_EQ(got.len(), want.len());
  EXPECT_EQ(got.to_vec(), want.to_vec());
  if (want.len() == 0) return;
  ASSERT_NE(got.directory(), nullptr);
  EXPECT_EQ(got.directory()->base_page, want.directory()->base_page);
  EXPECT_EQ(got.directory()->fill_value(), nullptr);
  EXPECT_EQ(got.directory()->pages.len(), want.directory()->pages.len());
  const std::uint64_t pages = (want.len() + PagedVec<T>::kPageCapacity - 1) / PagedVec<T>::kPageCapacity;
  for (std::uint64_t p = 0; p < pages + 1; ++p) {
    const ValuePage<T>* g = got.directory()->page(p);
    const ValuePage<T>* w = want.directory()->page(p);
    ASSERT_EQ(g == nullptr, w == nullptr) << "page " << p;
    if (g == nullptr) continue;
    EXPECT_EQ(g->size(), w->size()) << "page " << p;
    EXPECT_FALSE(g->is_shared());
    EXPECT_LE(g->owned().capacity(), PagedVec<T>::kPageCapacity);
    EXPECT_GE(g->owned().capacity(), g->size());
  }
}

template <typename T>
void check_lengths() {
  constexpr std::uint64_t cap = PagedVec<T>::kPageCapacity;
  struct Case {
    std::uint64_t n;
    std::optional<std::uint64_t> announced;  // none: no length given
  };
  const Case cases[] = {
      {0, std::nullopt},
      {0, 0},
      {1, 1},
      {1, std::nullopt},
      {cap - 1, cap - 1},
      {cap, cap},
      {cap + 1, cap + 1},
      {3 * cap + 17, 3 * cap + 17},
      {3 * cap + 17, std::nullopt},
      // A length that is short or long of what follows, as a hint only.
      {2 * cap + 5, 3},
      {2 * cap + 5, cap + 1},
      {5, 3 * cap},
      {cap + 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "n=" << c.n
                                      << " announced=" << (c.announced ? std::to_string(*c.announced) : "none"));
    const PagedVec<T> want = pushed<T>(c.n);
    PagedVec<T> got = built<T>(c.n, c.announced);
    expect_same_layout(got, want);
    // The built vector goes on like a pushed one: appends, element writes
    // through a copy, and the copy's source left as it was.
    PagedVec<T> copy = got;
    for (std::uint64_t i = 0; i < cap + 3; ++i) copy.push(static_cast<T>(i + 2));
    if (c.n > 0) *copy.get_mut(c.n - 1) = static_cast<T>(99);
    EXPECT_EQ(got.to_vec(), want.to_vec());
    PagedVec<T> twin = want;
    for (std::uint64_t i = 0; i < cap + 3; ++i) twin.push(static_cast<T>(i + 2));
    if (c.n > 0) *twin.get_mut(c.n - 1) = static_cast<T>(99);
    EXPECT_EQ(copy.to_vec(), twin.to_vec());
    got.push(static_cast<T>(5));
    EXPECT_EQ(*got.get(c.n), static_cast<T>(5));
    EXPECT_EQ(got.len(), c.n + 1);
  }
}

TEST(PagedVecBuilder, BuildsTheVectorPushesBuild) {
  check_lengths<std::uint64_t>();
  check_lengths<std::uint32_t>();
  check_lengths<std::uint8_t>();
}

std::string outcome(const cbor::DecodeResult<PagedVec<std::uint32_t>>& r) {
  if (!r) return "error: " + r.error().message();
  std::string s = "ok:";
  for (std::uint32_t v : r->to_vec()) s += " " + std::to_string(v);
  return s;
}

// Every input read by the builder's reader and by the vector's own: the same
// elements or the same error, and the decoder left at the same place.
TEST(PagedVecBuilder, ReadsWhatTheVectorsReaderReads) {
  Bytes long_array{0x99, 0x10, 0x01};  // 4097 elements, one past a page of u32
  for (int i = 0; i < 4097; ++i) long_array.push_back(static_cast<std::uint8_t>(i % 24));
  Bytes long_bad = long_array;
  long_bad[3 + 4096] = 0x20;  // the last element negative
  Bytes long_short(long_array.begin(), long_array.end() - 1);
  const Bytes cases[] = {
      {0x80},
      {0x83, 0x01, 0x18, 0x40, 0x1A, 0xFF, 0xFF, 0xFF, 0xFF},
      {0x9F, 0x01, 0x02, 0xFF},
      {0x9F, 0xFF},
      {0xC6, 0x82, 0xC6, 0x01, 0x02},
      {0x43, 0x01, 0x02, 0x03},
      {0x5F, 0x41, 0x07, 0x41, 0x08, 0xFF},
      {0x40},
      {0x61, 0x61},
      {0x81, 0x1B, 0, 0, 0, 1, 0, 0, 0, 0},
      {0x82, 0x01},
      {0x82, 0x01, 0x20},
      {0x9F, 0x01, 0x61, 0x61, 0xFF},
      {0xA1, 0x01, 0x02},
      long_array,
      long_bad,
      long_short,
  };
  for (const Bytes& bytes : cases) {
    SCOPED_TRACE(
        ::testing::PrintToString(Bytes(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), 12))));
    cbor::Decoder a{std::span<const std::uint8_t>(bytes)};
    cbor::Decoder b{std::span<const std::uint8_t>(bytes)};
    const auto got = read_paged_vec<std::uint32_t>(a);
    const auto want = PagedVec<std::uint32_t>::deserialize(b);
    EXPECT_EQ(outcome(got), outcome(want));
    if (got && want) {
      EXPECT_EQ(a.expect_end().has_value(), b.expect_end().has_value());
      expect_same_layout(*got, *want);
    }
  }
}

}  // namespace

}  // namespace qv::graph::paged_vec_builder_test
