#include <cstring>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "graph/persistent/paged_vec.h"
#include "graph/persistent/radix_map.h"
#include "graph/persistent/shared_flat.h"
#include "types/bounded_encoding.h"

namespace qv::graph::container_serialization_test {
using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;

namespace {

template <typename C>
Bytes write(const C& container) {
  Bytes out;
  cbor::Encoder enc(out);
  EXPECT_TRUE(container.serialize(enc).has_value());
  return out;
}

template <typename C>
cbor::DecodeResult<C> read(const Bytes& bytes) {
  cbor::Decoder d{std::span<const std::uint8_t>(bytes)};
  auto r = C::deserialize(d);
  if (r) {
    EXPECT_TRUE(d.expect_end().has_value());
  }
  return r;
}

template <typename C>
std::string read_error(const Bytes& bytes) {
  auto r = read<C>(bytes);
  return r ? std::string("ok") : r.error().message();
}

template <typename T>
PagedVec<T> vec_of(std::initializer_list<T> values) {
  PagedVec<T> v;
  for (const T& x : values) v.push(x);
  return v;
}

}  // namespace

TEST(ContainerSerialization, WritesEmptyContainers) {
  EXPECT_EQ(write(PagedVec<std::uint32_t>()), Bytes{0x80});
  EXPECT_EQ(write(FlatColumn<std::uint32_t>()), Bytes{0x80});
  EXPECT_EQ(write(PersistentMap<Unit>()), Bytes{0xA0});
}

TEST(ContainerSerialization, PagedVecElementForms) {
  EXPECT_EQ(write(vec_of<bool>({true, false})), (Bytes{0x82, 0xF5, 0xF4}));
  EXPECT_EQ(write(vec_of<std::int64_t>({-1})), (Bytes{0x81, 0x20}));
  EXPECT_EQ(write(vec_of<std::uint64_t>({24, 1ull << 32})), (Bytes{0x82, 0x18, 0x18, 0x1B, 0, 0, 0, 1, 0, 0, 0, 0}));
  struct FloatCase {
    double value;
    Bytes bytes;
  };
  const FloatCase floats[] = {
      {1.5, {0x81, 0xF9, 0x3E, 0x00}},
      {100000.0, {0x81, 0xFA, 0x47, 0xC3, 0x50, 0x00}},
      {0.1, {0x81, 0xFB, 0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}},
      {-0.0, {0x81, 0xF9, 0x80, 0x00}},
  };
  for (const auto& c : floats) EXPECT_EQ(write(vec_of<double>({c.value})), c.bytes) << c.value;
}

TEST(ContainerSerialization, FillAndPagesAreWrittenAsElements) {
  const auto zeros = PagedVec<std::int32_t>::repeat(3, 0);
  const Bytes bytes = write(zeros);
  EXPECT_EQ(bytes, (Bytes{0x83, 0x00, 0x00, 0x00}));
  auto back = read<PagedVec<std::int32_t>>(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->to_vec(), std::vector<std::int32_t>(3, 0));
  EXPECT_EQ(back->directory()->fill_value(), nullptr);
  EXPECT_NE(back->directory()->page(0), nullptr);

  // One more element than a page: a full first page, then one element.
  PagedVec<std::uint8_t> v;
  for (int i = 0; i <= 4096; ++i) v.push(static_cast<std::uint8_t>(i % 7));
  const Bytes big = write(v);
  EXPECT_EQ((Bytes{big.begin(), big.begin() + 3}), (Bytes{0x99, 0x10, 0x01}));
  auto big_back = read<PagedVec<std::uint8_t>>(big);
  ASSERT_TRUE(big_back.has_value());
  EXPECT_EQ(big_back->to_vec(), v.to_vec());

  // Shared pages read like owned ones.
  auto block = HostAllocation::create(5000 * 4);
  for (std::uint32_t i = 0; i < 5000; ++i) std::memcpy(block->data() + 4 * i, &i, 4);
  auto shared =
      PagedVec<std::uint32_t>::from_shared(SharedFlat<std::uint32_t>::new_(SharedAllocationRef(block), 0, 5000).value())
          .value();
  PagedVec<std::uint32_t> owned;
  for (std::uint32_t i = 0; i < 5000; ++i) owned.push(i);
  EXPECT_EQ(write(shared), write(owned));
  auto column =
      FlatColumn<std::uint32_t>::shared(SharedFlat<std::uint32_t>::new_(SharedAllocationRef(block), 0, 3).value());
  EXPECT_EQ(write(column), (Bytes{0x83, 0x00, 0x01, 0x02}));
  EXPECT_EQ(write(FlatColumn<std::uint32_t>::owned({0, 1, 2})), (Bytes{0x83, 0x00, 0x01, 0x02}));
}

TEST(ContainerSerialization, IdentifiersAndLayers) {
  using qv::types::Layer;
  using qv::types::NodeId;
  EXPECT_EQ(write(vec_of<Layer>({Layer::OBSERVED})), (Bytes{0x81, 0x68, 'O', 'B', 'S', 'E', 'R', 'V', 'E', 'D'}));
  const auto layers = vec_of<Layer>({Layer::WORKSPACE, Layer::KNOWLEDGE});
  auto layers_back = read<PagedVec<Layer>>(write(layers));
  ASSERT_TRUE(layers_back.has_value());
  EXPECT_EQ(layers_back->to_vec(), layers.to_vec());
  EXPECT_THAT(read_error<PagedVec<Layer>>(Bytes{0x41, 0x01}), HasSubstr("expected enum Layer"));
  auto no_layers = read<PagedVec<Layer>>(Bytes{0x40});
  ASSERT_TRUE(no_layers.has_value());
  EXPECT_EQ(no_layers->len(), 0u);
  EXPECT_THAT(read_error<PagedVec<Layer>>(Bytes{0x81, 0x63, 'B', 'A', 'D'}), HasSubstr("unknown variant `BAD`"));

  const auto ids = vec_of<NodeId>({NodeId(7), NodeId(1ull << 40)});
  EXPECT_EQ(write(ids), (Bytes{0x82, 0x07, 0x1B, 0, 0, 1, 0, 0, 0, 0, 0}));
  auto ids_back = read<PagedVec<NodeId>>(write(ids));
  ASSERT_TRUE(ids_back.has_value());
  EXPECT_EQ(ids_back->to_vec(), ids.to_vec());
  auto id_bytes = read<PagedVec<qv::types::EdgeId>>(Bytes{0x42, 0x05, 0x06});
  ASSERT_TRUE(id_bytes.has_value());
  EXPECT_EQ(id_bytes->get(1)->value, 6u);
}

TEST(ContainerSerialization, MapKeysAndOrder) {
  PersistentMap<std::uint32_t> big;
  big.insert_cow(map_key(1, 0), 1);
  EXPECT_EQ(write(big), (Bytes{0xA1, 0xC2, 0x49, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}));
  PersistentMap<std::uint32_t> max64;
  max64.insert_cow(map_key(0, ~0ull), 2);
  EXPECT_EQ(write(max64), (Bytes{0xA1, 0x1B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}));
  PersistentMap<Unit> set;
  set.insert_cow(5, Unit{});
  EXPECT_EQ(write(set), (Bytes{0xA1, 0x05, 0xF6}));

  auto unordered = read<PersistentMap<Unit>>(Bytes{0xA2, 0x09, 0xF6, 0x03, 0xF7});
  ASSERT_TRUE(unordered.has_value());
  EXPECT_EQ(write(*unordered), (Bytes{0xA2, 0x03, 0xF6, 0x09, 0xF6}));

  auto tagged_key = read<PersistentMap<bool>>(Bytes{0xBF, 0xC2, 0x41, 0x05, 0xF5, 0xFF});
  ASSERT_TRUE(tagged_key.has_value());
  EXPECT_EQ(*tagged_key->get(5), true);
  EXPECT_EQ(tagged_key->len(), 1u);
}

TEST(ContainerSerialization, ReadFailures) {
  struct Case {
    std::string (*reader)(const Bytes&);
    Bytes bytes;
    std::string expect;
  };
  const Case cases[] = {
      {read_error<PersistentMap<Unit>>, {0xA2, 0x05, 0xF6, 0x05, 0xF6}, "persistent map contains a duplicate key"},
      {read_error<PersistentMap<Unit>>, {0xA1, 0x20, 0xF6}, "unexpected negative integer"},
      {read_error<PersistentMap<Unit>>, {0xA1, 0x05, 0x01}, "expected unit"},
      {read_error<PersistentMap<Unit>>, {0x01}, "expected map"},
      {read_error<PersistentMap<bool>>, {0xA1, 0x05, 0x01}, "expected bool"},
      {read_error<PersistentMap<Unit>>,
       {0xA1, 0xC2, 0x51, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF6},
       "bigint too large"},
      {read_error<PagedVec<std::uint32_t>>, {0x61, 0x61}, "expected array"},
      {read_error<PagedVec<std::uint32_t>>, {0x81, 0x1B, 0, 0, 0, 1, 0, 0, 0, 0}, "expected u32"},
      {read_error<PagedVec<std::uint64_t>>, {0x81, 0xC2, 0x49, 1, 0, 0, 0, 0, 0, 0, 0, 0}, "integer too large"},
      {read_error<PagedVec<std::uint64_t>>, {0x81, 0x20}, "unexpected negative integer"},
      {read_error<PagedVec<std::int32_t>>, {0x81, 0x3A, 0x80, 0, 0, 0}, "expected i32"},
      {read_error<PagedVec<bool>>, {0x81, 0x01}, "expected bool"},
      {read_error<PagedVec<bool>>, {0x41, 0x01}, "expected a boolean"},
      {read_error<PagedVec<double>>, {0x81, 0x01}, "expected float"},
      {read_error<PagedVec<std::uint32_t>>, {0x82, 0x01}, "unexpected end of input"},
  };
  for (const Case& c : cases) EXPECT_THAT(c.reader(c.bytes), HasSubstr(c.expect)) << ::testing::PrintToString(c.bytes);
}

TEST(ContainerSerialization, PagedVecReaderForms) {
  auto bytes = read<PagedVec<std::uint32_t>>(Bytes{0x43, 0x01, 0x02, 0x03});
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->to_vec(), (std::vector<std::uint32_t>{1, 2, 3}));
  auto chunked = read<PagedVec<double>>(Bytes{0x5F, 0x41, 0x07, 0x41, 0x08, 0xFF});
  ASSERT_TRUE(chunked.has_value());
  EXPECT_EQ(chunked->to_vec(), (std::vector<double>{7.0, 8.0}));
  auto no_bools = read<PagedVec<bool>>(Bytes{0x40});
  ASSERT_TRUE(no_bools.has_value());
  EXPECT_EQ(no_bools->len(), 0u);
  auto indefinite = read<PagedVec<std::int64_t>>(Bytes{0x9F, 0x01, 0x02, 0xFF});
  ASSERT_TRUE(indefinite.has_value());
  EXPECT_EQ(indefinite->to_vec(), (std::vector<std::int64_t>{1, 2}));
  auto tagged = read<PagedVec<std::int64_t>>(Bytes{0xC6, 0x82, 0xC6, 0x01, 0x22});
  ASSERT_TRUE(tagged.has_value());
  EXPECT_EQ(tagged->to_vec(), (std::vector<std::int64_t>{1, -3}));
  auto halves = read<PagedVec<double>>(Bytes{0x82, 0xF9, 0x3E, 0x00, 0xFA, 0x47, 0xC3, 0x50, 0x00});
  ASSERT_TRUE(halves.has_value());
  EXPECT_EQ(halves->to_vec(), (std::vector<double>{1.5, 100000.0}));
}

TEST(ContainerSerialization, NestingBudgetAndRecordArrays) {
  const Bytes nested{0x82, 0x81, 0x01, 0x80};  // a record given as an array of two vectors
  cbor::Decoder d{std::span<const std::uint8_t>(nested)};
  auto seq = d.begin_array();
  ASSERT_TRUE(seq.has_value());
  auto first = PagedVec<std::uint32_t>::next_element(d, *seq);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->to_vec(), std::vector<std::uint32_t>{1});
  auto second = PagedVec<std::uint32_t>::next_element(d, *seq);
  ASSERT_TRUE(second.has_value() && second->has_value());
  auto none = PagedVec<std::uint32_t>::next_element(d, *seq);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(d.nesting_left(), cbor::kDefaultNesting);

  const Bytes one{0x81, 0x01};
  cbor::Decoder tight(std::span<const std::uint8_t>(one), 0);
  auto r = PagedVec<std::uint32_t>::deserialize(tight);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), cbor::DecodeError::Kind::NestingLimit);
}

TEST(ContainerSerialization, NestedContainersAndFailedWrites) {
  // A map of paged vectors round-trips through the containers' own forms.
  PersistentMap<PagedVec<std::uint16_t>> m;
  m.insert_cow(map_key(3, 0), vec_of<std::uint16_t>({1, 2}));
  m.insert_cow(7, PagedVec<std::uint16_t>());
  const Bytes bytes = write(m);
  auto back = read<PersistentMap<PagedVec<std::uint16_t>>>(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->get(map_key(3, 0))->to_vec(), (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(write(*back), bytes);

  // Record field write through the encoder's generic value path.
  Bytes out;
  cbor::Encoder enc(out);
  ASSERT_TRUE(enc.write_map_head(1).has_value());
  ASSERT_TRUE(enc.write_field("edge_sources", vec_of<std::uint32_t>({4})).has_value());
  EXPECT_EQ(out, (Bytes{0xA1, 0x6C, 'e', 'd', 'g', 'e', '_', 's', 'o', 'u', 'r', 'c', 'e', 's', 0x81, 0x04}));

  // A bounded sink refuses part way: the error comes back unchanged.
  qv::types::BoundedEncoding bounded(3);
  auto failed = vec_of<std::uint64_t>({1, 2, 3, 4}).serialize(bounded);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "bounded encoding limit exceeded");
}

TEST(ContainerSerialization, RandomRoundTrips) {
  std::mt19937_64 rng(11);
  PersistentMap<std::uint64_t> m;
  PagedVec<std::int64_t> v = PagedVec<std::int64_t>::repeat(1000, -5);
  for (int i = 0; i < 5000; ++i) {
    m.insert_cow(map_key(rng() % 4 == 0 ? rng() : 0, rng() % 100000), rng());
    v.push(static_cast<std::int64_t>(rng()));
  }
  auto m_back = read<PersistentMap<std::uint64_t>>(write(m));
  ASSERT_TRUE(m_back.has_value());
  std::vector<std::pair<MapKey, std::uint64_t>> a, b;
  for (auto [k, x] : m) a.emplace_back(k, x);
  for (auto [k, x] : *m_back) b.emplace_back(k, x);
  EXPECT_EQ(a, b);
  auto v_back = read<PagedVec<std::int64_t>>(write(v));
  ASSERT_TRUE(v_back.has_value());
  EXPECT_EQ(v_back->to_vec(), v.to_vec());
}

}  // namespace qv::graph::container_serialization_test
