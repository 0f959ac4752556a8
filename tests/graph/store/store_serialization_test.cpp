#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>

#include "graph/store/graph_snapshot.h"
#include "graph/store/mutation_serialization.h"
#include "graph/store/past_last_id.h"
#include "graph/store/store_serialization.h"
#include "graph/store/whole_filing.h"
#include "graph/store_test_util.h"
#include "support/result_check.h"
#include "types/value_serialization.h"
#include "types/bounded_encoding.h"
#include "support/cbor_builder.h"

namespace qv::graph::store_serialization_test {
namespace {

using namespace store_test;
namespace cbor = types::cbor;

std::vector<std::uint8_t> encode_graph(const GraphStore& g) {
  std::vector<std::uint8_t> out;
  cbor::Encoder enc(out);
  EXPECT_TRUE(serialize_graph(enc, g));
  return out;
}

cbor::DecodeResult<GraphStore> decode_graph(std::span<const std::uint8_t> bytes) {
  cbor::Decoder d(bytes);
  return deserialize_graph(d);
}

GraphStore sample_graph() {
  GraphStore g = declared_store();
  EXPECT_TRUE(g.insert_node(node(1, {L(1), L(2)}, {{P(1), I(5)}, {P(2), S("x")}}, 1, Layer::KNOWLEDGE)));
  EXPECT_TRUE(g.insert_node(node(2, {}, {}, 1)));
  EXPECT_TRUE(g.insert_node(node(3, {L(3)}, {}, 1)));
  EXPECT_TRUE(g.insert_edge(edge(7, 1, 2, 2, {{P(3), I(1)}})));
  EXPECT_TRUE(g.insert_edge(edge(8, 2, 3)));
  EXPECT_TRUE(g.delete_edge(E(8), 2));
  EXPECT_TRUE(g.delete_node(N(3), false, 2));
  EXPECT_TRUE(g.remove_node_labels(N(1), {L(2)}, 2));
  return g;
}

TEST(StoreSerialization, GraphRoundTrip) {
  const GraphStore g = sample_graph();
  const auto bytes = encode_graph(g);
  auto back = decode_graph(bytes);
  ASSERT_TRUE(back) << back.error().describe();
  EXPECT_EQ(back->revision(), 2u);
  EXPECT_TRUE(back->validate_structure());
  EXPECT_EQ(back->live_counts(), (LiveCounts{2, 1}));
  EXPECT_TRUE(back->label_counts_filled());
  EXPECT_EQ(label_values(back->node(N(1))->labels()), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(back->node(N(1))->properties(), g.node(N(1))->properties());
  EXPECT_EQ(back->node(N(1))->layer(), Layer::KNOWLEDGE);
  EXPECT_FALSE(back->node(N(3)));
  EXPECT_EQ(back->edge(E(7))->properties(), g.edge(E(7))->properties());
  EXPECT_EQ(back->catalog().optimizer_generation(), g.catalog().optimizer_generation());
  EXPECT_EQ(back->change_journal().revision, 0u);
  EXPECT_EQ(encode_graph(*back), bytes);  // a loaded store writes the same bytes
}

// The stored form is canonical: read back as a generic item tree and written
// again, it is the same bytes. The long columns (ids, rows, the filing, the
// delta log) are written in blocks; this holds them to the one-call-per-item
// form across every head width (rows past 24, 256 and 65,536, filing keys of
// several bignum lengths) and across block ends.
TEST(StoreSerialization, StoredFormIsItsOwnCanonicalEncoding) {
  GraphStore g = declared_store();
  std::vector<std::uint64_t> ids;
  for (std::uint64_t i = 1; i <= 66'000; ++i) ids.push_back(i);
  for (std::uint64_t i = 0; i < 40; ++i) ids.push_back((std::uint64_t{1} << 32) + i * 977);
  for (std::uint64_t i = 0; i < 40; ++i) ids.push_back((std::uint64_t{1} << 56) + i);
  for (std::uint64_t id : ids) ASSERT_TRUE(g.insert_node(node(id, {}, {}, 1)));
  std::uint64_t edge_id = 1;
  for (std::size_t k = 0; k < 700; ++k) {
    const std::uint64_t source = ids[(k * 7919) % ids.size()];
    const std::uint64_t target = ids[ids.size() - 1 - (k * 31) % 200];
    ASSERT_TRUE(g.insert_edge(edge(edge_id++, source, target)));
  }
  ASSERT_TRUE(g.delete_edge(E(5), 2));
  const auto bytes = encode_graph(g);
  cbor::Decoder d(bytes);
  auto item = d.read_item();
  ASSERT_TRUE(item) << item.error().describe();
  std::vector<std::uint8_t> again;
  cbor::Encoder enc(again);
  ASSERT_TRUE(item->encode(enc));
  EXPECT_EQ(again, bytes);
  auto back = decode_graph(bytes);
  ASSERT_TRUE(back) << back.error().describe();
  EXPECT_EQ(encode_graph(*back), bytes);
  EXPECT_EQ(back->live_counts(), (LiveCounts{ids.size(), 699}));
}

// Ids filed by their ascending order and ids filed in the map (once an id
// comes out of order) are found alike, before and after a round trip, and
// the stored lookup is the one map: the same bytes as a store that filed
// every row in the map.
TEST(StoreSerialization, IdFilingByOrderAndByMap) {
  const std::vector<std::uint64_t> ids = {0, 5, 9, 100, 101, UINT64_MAX, 3, 50, 7};  // ascending up to the largest
  GraphStore g = declared_store();
  for (std::uint64_t id : ids) ASSERT_TRUE(g.insert_node(node(id)));
  ASSERT_TRUE(g.insert_edge(edge(20, 5, 7)));
  ASSERT_TRUE(g.insert_edge(edge(10, 7, UINT64_MAX)));
  EXPECT_EQ(g.nodes().ordered_rows, 6u);
  EXPECT_EQ(g.nodes().lookup.len(), 3u);
  GraphStore::Parts explicit_parts = g.to_parts();
  explicit_parts.nodes.lookup = g.nodes().lookup_map();
  explicit_parts.nodes.ordered_rows = 0;
  explicit_parts.edges.lookup = g.edges().lookup_map();
  explicit_parts.edges.ordered_rows = 0;
  const GraphStore by_map = GraphStore::from_parts(std::move(explicit_parts));
  EXPECT_EQ(by_map.nodes().lookup.len(), ids.size());
  const auto bytes = encode_graph(g);
  EXPECT_EQ(encode_graph(by_map), bytes);
  auto back = decode_graph(bytes);
  ASSERT_TRUE(back) << back.error().describe();
  for (const GraphStore* s : std::initializer_list<const GraphStore*>{&g, &by_map, &*back}) {
    for (std::size_t r = 0; r < ids.size(); ++r) EXPECT_EQ(s->nodes().row_of(N(ids[r])), r) << ids[r];
    for (std::uint64_t absent : std::initializer_list<std::uint64_t>{1, 4, 6, 8, 99, 102, 999, UINT64_MAX - 1}) {
      EXPECT_FALSE(s->nodes().row_of(N(absent))) << absent;
    }
    EXPECT_EQ(s->edges().row_of(E(20)), 0u);
    EXPECT_EQ(s->edges().row_of(E(10)), 1u);
    EXPECT_TRUE(s->validate_structure());
  }
  // Compaction orders the rows by id: every row is then filed by order.
  ASSERT_TRUE(g.compact());
  EXPECT_EQ(g.nodes().ordered_rows, ids.size());
  EXPECT_TRUE(g.nodes().lookup.empty());
  EXPECT_EQ(g.node(N(3))->id(), N(3));
  EXPECT_EQ(g.edge(E(10))->source(), N(7));
  EXPECT_TRUE(g.validate_structure());
  // Every row filed by order: the whole filing, built at once from the ids,
  // is the map of filing each row in turn.
  const auto entries = [](const IdRowMap& m) {
    std::vector<std::pair<MapKey, std::uint32_t>> out;
    for (auto [key, row] : m) out.emplace_back(key, row);
    return out;
  };
  EXPECT_EQ(entries(whole_filing(g.nodes())), entries(g.nodes().lookup_map()));
  EXPECT_EQ(entries(whole_filing(g.edges())), entries(g.edges().lookup_map()));
  EXPECT_EQ(whole_filing(g.nodes()).len(), ids.size());
}

// The shortcut for a new id claims absence only where no row can hold the
// id: past the largest id of a table whose rows are all ordered. A table
// filed partly by map (an id inserted out of order), an empty one, a deleted
// last row (it keeps its id) and a round trip each keep the claim sound.
TEST(StoreSerialization, PastLastIdOnlyWhereNoRowHoldsIt) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> ids;
    bool delete_last;
    std::optional<std::uint64_t> claimed_from;  // the smallest id claimed absent; none: no claim
  };
  const Case cases[] = {
      {"empty", {}, false, std::nullopt},
      {"dense", {1, 2, 3, 4}, false, 5},
      {"gaps", {2, 9, 40}, false, 41},
      {"last row deleted", {1, 2, 3}, true, 4},
      {"one out of order", {5, 6, 3}, false, std::nullopt},
      {"largest id", {7, UINT64_MAX}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GraphStore g = declared_store();
    for (std::uint64_t id : c.ids) ASSERT_TRUE(g.insert_node(node(id)));
    if (c.delete_last) {
      ASSERT_TRUE(g.delete_node(N(c.ids.back()), false, 2));
    }
    auto back = decode_graph(encode_graph(g));
    ASSERT_TRUE(back) << back.error().describe();
    for (const GraphStore* s : std::initializer_list<const GraphStore*>{&g, &*back}) {
      for (std::uint64_t id :
           std::initializer_list<std::uint64_t>{0, 1, 3, 4, 5, 6, 8, 40, 41, 42, UINT64_MAX - 1, UINT64_MAX}) {
        const bool claimed = past_last_id(s->nodes(), N(id));
        EXPECT_EQ(claimed, c.claimed_from && id >= *c.claimed_from) << id;
        if (claimed) {
          EXPECT_FALSE(s->nodes().row_of(N(id))) << id;
        }
      }
    }
  }
}

// Ordered rows whose ids have no gaps are found by arithmetic alone; the
// first gap, an id out of order, a round trip and a compaction each end or
// recompute that run, and every id is still found at its row.
TEST(StoreSerialization, DenseIdRunsFoundByArithmetic) {
  const std::vector<std::uint64_t> ids = {4, 5, 6, 7, 9, 10, 2};
  GraphStore g = declared_store();
  for (std::uint64_t id : ids) ASSERT_TRUE(g.insert_node(node(id)));
  EXPECT_EQ(g.nodes().dense_rows, 4u);
  EXPECT_EQ(g.nodes().ordered_rows, 6u);
  auto back = decode_graph(encode_graph(g));
  ASSERT_TRUE(back) << back.error().describe();
  EXPECT_EQ(back->nodes().dense_rows, 0u);  // read back as one map: nothing filed by order
  GraphStore compacted = g;
  ASSERT_TRUE(compacted.compact());
  EXPECT_EQ(compacted.nodes().dense_rows, 1u);  // 2, then 4
  GraphStore shifted = declared_store();
  for (std::uint64_t id : {3, 4, 5, 8}) ASSERT_TRUE(shifted.insert_node(node(id)));
  auto shifted_back = decode_graph(encode_graph(shifted));
  ASSERT_TRUE(shifted_back) << shifted_back.error().describe();
  EXPECT_EQ(shifted_back->nodes().dense_rows, 3u);
  // The reader settles a filing in its one pass over the ids as assembling
  // the parts does.
  for (const GraphStore* s : std::initializer_list<const GraphStore*>{&*back, &*shifted_back}) {
    const GraphStore again = GraphStore::from_parts(s->to_parts());
    EXPECT_EQ(s->nodes().ordered_rows, again.nodes().ordered_rows);
    EXPECT_EQ(s->nodes().dense_rows, again.nodes().dense_rows);
    EXPECT_EQ(s->nodes().ids_ascend, again.nodes().ids_ascend);
  }
  EXPECT_FALSE(back->nodes().ids_ascend);
  EXPECT_TRUE(shifted_back->nodes().ids_ascend);
  for (const GraphStore* s : std::initializer_list<const GraphStore*>{&g, &*back, &compacted}) {
    for (std::uint64_t id : ids) {
      ASSERT_TRUE(s->nodes().row_of(N(id))) << id;
      EXPECT_EQ(s->nodes().id_at(*s->nodes().row_of(N(id))), N(id));
    }
    for (std::uint64_t absent : std::initializer_list<std::uint64_t>{0, 1, 3, 8, 11, 12}) {
      EXPECT_FALSE(s->nodes().row_of(N(absent))) << absent;
    }
  }
}

TEST(StoreSerialization, EmptyGraphRoundTrip) {
  auto back = decode_graph(encode_graph(GraphStore()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->node_rows(), 0u);
  EXPECT_EQ(back->layout_version(), 0u);
  EXPECT_EQ(back->live_counts(), (LiveCounts{0, 0}));
}

// Rewrites the stored graph map through items so single entries can be
// dropped, repeated or replaced.
std::vector<std::uint8_t> edit_graph(const GraphStore& g, const std::function<void(std::vector<cbor::Item>&)>& edit) {
  auto bytes = encode_graph(g);
  auto item = cbor::decode_item(bytes);
  EXPECT_TRUE(item);
  std::vector<cbor::Item> kv;
  for (std::size_t i = 0; i < item->map_size(); ++i) {
    std::vector<std::uint8_t> k;
    std::vector<std::uint8_t> v;
    cbor::Encoder ek(k);
    cbor::Encoder ev(v);
    EXPECT_TRUE(item->key(i).encode(ek));
    EXPECT_TRUE(item->value(i).encode(ev));
    kv.push_back(*cbor::decode_item(k));
    kv.push_back(*cbor::decode_item(v));
  }
  edit(kv);
  std::vector<std::uint8_t> out;
  cbor::Encoder enc(out);
  EXPECT_TRUE(cbor::Item::map(std::move(kv)).encode(enc));
  return out;
}

// The position of `key` among the keys of a flattened map.
std::ptrdiff_t key_at(const std::vector<cbor::Item>& kv, std::string_view key) {
  for (std::size_t i = 0; i < kv.size(); i += 2) {
    if (kv[i].str() == key) return static_cast<std::ptrdiff_t>(i);
  }
  ADD_FAILURE() << "no key " << key;
  return 0;
}

void drop_key(std::vector<cbor::Item>& kv, std::string_view key) {
  for (std::size_t i = 0; i < kv.size(); i += 2) {
    if (kv[i].str() == key) {
      kv.erase(kv.begin() + static_cast<std::ptrdiff_t>(i), kv.begin() + static_cast<std::ptrdiff_t>(i + 2));
      return;
    }
  }
}

TEST(StoreSerialization, GraphReaderKeys) {
  const GraphStore g = sample_graph();
  auto optional_absent = decode_graph(edit_graph(g, [](auto& kv) {
    drop_key(kv, "node_label_deltas");
    drop_key(kv, "node_tombstones");
    drop_key(kv, "edge_tombstones");
    drop_key(kv, "layout_version");
  }));
  ASSERT_TRUE(optional_absent);
  EXPECT_EQ(optional_absent->layout_version(), 0u);
  EXPECT_EQ(optional_absent->nodes().label_deltas.len(), 0u);

  auto missing = decode_graph(edit_graph(g, [](auto& kv) {
    drop_key(kv, "edge_ids");
    drop_key(kv, "catalog");
  }));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `catalog`");

  auto twice = decode_graph(edit_graph(g, [](auto& kv) {
    kv.push_back(cbor::Item::text("revision"));
    kv.push_back(cbor::Item::uint(2));
  }));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "duplicate field `revision`");

  auto extra = decode_graph(edit_graph(g, [](auto& kv) {
    kv.insert(kv.begin(), cbor::Item::map({}));
    kv.insert(kv.begin(), cbor::Item::bytes("comment"));
  }));
  EXPECT_TRUE(extra);

  auto int_key = decode_graph(edit_graph(g, [](auto& kv) {
    kv.push_back(cbor::Item::uint(7));
    kv.push_back(cbor::Item::uint(7));
  }));
  EXPECT_FALSE(int_key);
}

// A graph read from a byte buffer has its entries found by skipping and
// decoded side by side; read from a stream, in order. Whole, edited or
// damaged, both roads give the same answer: the same store (its bytes) or the
// same error, having read the same bytes.
cbor::DecodeResult<GraphStore> decode_streamed(std::span<const std::uint8_t> bytes, std::uint64_t* read) {
  std::size_t pos = 0;
  cbor::Decoder d(
      [&](std::span<std::uint8_t> buf) -> types::Result<std::size_t> {
        const std::size_t n = std::min(buf.size(), bytes.size() - pos);
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(pos), n, buf.begin());
        pos += n;
        return n;
      },
      bytes.size());
  auto g = deserialize_graph(d);
  *read = d.offset();
  return g;
}

void expect_same_on_both_roads(std::span<const std::uint8_t> bytes, std::size_t side_by_side_bytes = 0) {
  cbor::Decoder buffered(bytes);
  auto a = deserialize_graph(buffered, side_by_side_bytes);
  std::uint64_t streamed_read = 0;
  auto b = decode_streamed(bytes, &streamed_read);
  ASSERT_EQ(a.has_value(), b.has_value()) << (a ? b.error().describe() : a.error().describe());
  if (!a) {
    EXPECT_EQ(a.error().describe(), b.error().describe());
    return;
  }
  EXPECT_EQ(buffered.offset(), streamed_read);
  EXPECT_EQ(encode_graph(*a), encode_graph(*b));
  EXPECT_EQ(a->live_counts(), b->live_counts());
  EXPECT_EQ(a->validate_structure().has_value(), b->validate_structure().has_value());
}

GraphStore wide_graph(std::uint64_t nodes, std::uint64_t edges_per_node) {
  GraphStore g = declared_store();
  for (std::uint64_t i = 1; i <= nodes; ++i) {
    EXPECT_TRUE(g.insert_node(node(i, {L(1 + i % 3)},
                                   {{P(1), I(static_cast<std::int64_t>(i))}, {P(2), S("n" + std::to_string(i))}}, 1,
                                   i % 7 == 0 ? Layer::KNOWLEDGE : Layer::OBSERVED)));
  }
  std::uint64_t id = 0;
  for (std::uint64_t i = 1; i <= nodes; ++i)
    for (std::uint64_t k = 0; k < edges_per_node; ++k)
      EXPECT_TRUE(g.insert_edge(
          edge(++id, i, (i * 31 + k * 17) % nodes + 1, 1 + k % 2, {{P(3), I(static_cast<std::int64_t>(k))}})));
  EXPECT_TRUE(g.delete_edge(E(3), 2));
  EXPECT_TRUE(g.delete_node(N(nodes), true, 2));
  EXPECT_TRUE(g.remove_node_labels(N(2), {L(3)}, 2));
  return g;
}

TEST(StoreSerialization, SideBySideAboveItsThreshold) {
  // Above the default threshold, the reader takes the side-by-side road itself.
  const auto big = encode_graph(wide_graph(20'000, 3));
  ASSERT_GT(big.size(), std::size_t{1} << 20);
  expect_same_on_both_roads(big, std::size_t{1} << 20);
  // A relationship log long enough to be indexed while the rest decodes.
  expect_same_on_both_roads(encode_graph(wide_graph(7'000, 10)), std::size_t{1} << 20);
}

// A long relationship log that only inserts its relationships in row order
// (a store loaded since its last compaction) is left unindexed by the read
// and indexed by the first row read. The answers are those of the in-order
// road whether the log is the relationships or differs from them: the
// check's verdict and message, and every row's expansion afterwards.
TEST(StoreSerialization, ALongLogOfInsertsReadBackAnswersAsInOrder) {
  constexpr std::uint64_t kNodes = 7'000;
  GraphStore loaded = declared_store();
  for (std::uint64_t i = 1; i <= kNodes; ++i) ASSERT_TRUE(loaded.insert_node(node(i)));
  std::uint64_t id = 0;
  for (std::uint64_t i = 1; i <= kNodes; ++i)
    for (std::uint64_t k = 0; k < 10; ++k)
      ASSERT_TRUE(loaded.insert_edge(edge(++id, i, (i * 31 + k * 17) % kNodes + 1)));
  ASSERT_GE(loaded.adjacency().deltas().len(), std::uint64_t{1} << 16);
  struct Case {
    const char* name;
    void (*edit)(DeltaLog&);
    const char* validation;  // none: passes
  };
  const Case cases[] = {
      {"as loaded", [](DeltaLog&) {}, nullptr},
      {"another target in the middle",
       [](DeltaLog& l) {
         AdjacencyDelta& d = *l.get_mut(40'000);
         d.target = (d.target + 1) % kNodes;
       },
       "canonical outgoing adjacency differs at node row 4000"},
      {"an insert repeated at the end", [](DeltaLog& l) { l.push(*l.get(l.len() - 1)); }, nullptr},
      {"the last change a deletion", [](DeltaLog& l) { l.get_mut(l.len() - 1)->kind = AdjacencyDelta::Kind::Delete; },
       "canonical incoming adjacency differs at node row 153"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphStore::Parts p = loaded.to_parts();
    DeltaLog log = p.adjacency->value.deltas();
    c.edit(log);
    auto box = types::Rc<AdjacencyBox>::make();
    box->value = Adjacency(Csr(), Csr(), std::move(log));
    p.adjacency = std::move(box);
    const auto bytes = encode_graph(GraphStore::from_parts(std::move(p)));
    cbor::Decoder buffered(bytes);
    auto side_by_side = deserialize_graph(buffered, 0);
    std::uint64_t streamed_read = 0;
    auto in_order = decode_streamed(bytes, &streamed_read);
    ASSERT_TRUE(side_by_side) << side_by_side.error().describe();
    ASSERT_TRUE(in_order) << in_order.error().describe();
    for (const GraphStore* g : {&*side_by_side, &*in_order}) {
      auto v = g->validate_structure();
      if (c.validation == nullptr) {
        EXPECT_TRUE(v) << v.error().message();
      } else {
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().message(), c.validation);
      }
    }
    std::vector<NeighborEdge> a, b;
    for (std::uint32_t row = 0; row < kNodes; ++row) {
      side_by_side->adjacency().expand_out(row, a);
      in_order->adjacency().expand_out(row, b);
      ASSERT_EQ(a, b) << "outgoing row " << row;
      side_by_side->adjacency().expand_in(row, a);
      in_order->adjacency().expand_in(row, b);
      ASSERT_EQ(a, b) << "incoming row " << row;
    }
  }
}

// A long relationship log read in pieces side by side: each piece after the
// first starts at a record head found by its fixed bytes and is kept only
// when the piece before ends exactly on it. Every form the pieces do not take
// (a record in another form, a false head inside one, one record more or
// fewer than the array says) gives the in-order answer, error or store.
TEST(StoreSerialization, ALongLogReadInPiecesAnswersAsInOrder) {
  const std::vector<std::uint8_t> written = encode_graph(wide_graph(7'000, 10));
  static constexpr std::uint8_t kHead[] = {0xA1, 0x66, 'I', 'n', 's', 'e', 'r', 't',
                                           0xA3, 0x66, 's', 'o', 'u', 'r', 'c', 'e'};
  // The byte offsets of the writer's insert records.
  std::vector<std::size_t> records;
  for (auto it = written.begin();
       (it = std::search(it, written.end(), std::begin(kHead), std::end(kHead))) != written.end(); ++it)
    records.push_back(static_cast<std::size_t>(it - written.begin()));
  ASSERT_GT(records.size(), std::size_t{60'000});
  const std::size_t middle = records[records.size() / 2];
  const std::size_t last = records.back();
  const std::size_t record_len = records[records.size() / 2 + 1] - middle;
  // Bytes `at`..`at + len` replaced by `with`.
  const auto spliced = [&](std::size_t at, std::size_t len, const std::vector<std::uint8_t>& with) {
    std::vector<std::uint8_t> out(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(at));
    out.insert(out.end(), with.begin(), with.end());
    out.insert(out.end(), written.begin() + static_cast<std::ptrdiff_t>(at + len), written.end());
    return out;
  };
  const std::vector<std::uint8_t> the_middle(written.begin() + static_cast<std::ptrdiff_t>(middle),
                                             written.begin() + static_cast<std::ptrdiff_t>(middle + record_len));
  // {"Insert": [1, 2, 3]}, the general form of a change.
  const std::vector<std::uint8_t> as_array = {0xA1, 0x66, 'I', 'n', 's', 'e', 'r', 't', 0x83, 0x01, 0x02, 0x03};
  // The middle record with a fourth entry whose text holds record heads.
  std::vector<std::uint8_t> with_false_head = the_middle;
  with_false_head[8] = 0xA4;
  with_false_head.insert(with_false_head.end(), {0x64, 'j', 'u', 'n', 'k', 0x78, 64});
  for (int i = 0; i < 2; ++i)
    with_false_head.insert(with_false_head.end(), the_middle.begin(), the_middle.begin() + 32);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool in_pieces;  // whether the pieces take the log
  };
  const Case cases[] = {
      {"as written", written, true},
      {"a record in the general form", spliced(middle, record_len, as_array), false},
      {"a record with record heads inside a text", spliced(middle, record_len, with_false_head), false},
      {"a record fewer than the array says", spliced(middle, record_len, {}), false},
      {"a record more than the array says", spliced(last, 0, the_middle), false},
  };
  for (const Case& c : cases) {
    // Sixteen pieces, as many of 4,096 changes, two pieces.
    for (const std::uint64_t piece : {std::uint64_t{1}, std::uint64_t{4'096}, std::uint64_t{30'000}}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", pieces of " << piece);
      cbor::Decoder buffered(c.bytes);
      auto a = deserialize_graph(buffered, 0, piece);
      std::uint64_t streamed_read = 0;
      auto b = decode_streamed(c.bytes, &streamed_read);
      ASSERT_EQ(a.has_value(), b.has_value()) << (a ? b.error().describe() : a.error().describe());
      if (!a) {
        EXPECT_EQ(a.error().describe(), b.error().describe());
        continue;
      }
      EXPECT_EQ(buffered.offset(), streamed_read);
      EXPECT_EQ(encode_graph(*a), encode_graph(*b));
      EXPECT_EQ(a->validate_structure().has_value(), b->validate_structure().has_value());
      // Pieces leave the log's pages inside a piece as views of its buffer.
      const auto* dir = a->adjacency().deltas().directory();
      ASSERT_NE(dir, nullptr);
      EXPECT_EQ(dir->page(1)->is_shared(), c.in_pieces);
      // A log read in pieces takes appends and changes like any other.
      GraphStore grown = std::move(*a);
      auto grown_ok = grown.insert_edge(edge(1'000'000, 1, 2, 1, {}, 3));
      ASSERT_TRUE(grown_ok) << grown_ok.error().message();
      ASSERT_TRUE(b->insert_edge(edge(1'000'000, 1, 2, 1, {}, 3)));
      EXPECT_EQ(encode_graph(grown), encode_graph(*b));
    }
  }
}

// A graph kept in sections reads back as the graph written, its word
// columns and its log (inserts and deletes) included; the log's full pages
// view the record buffer and take appends like any other.
TEST(StoreSerialization, SectionsReadBackAsTheGraph) {
  for (const bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "wide" : "sample");
    const GraphStore g = wide ? wide_graph(7'000, 10) : sample_graph();
    std::vector<std::uint8_t> map;
    cbor::Encoder enc(map);
    ASSERT_TRUE(serialize_graph_without_sections(enc, g));
    cbor::Decoder d(map);
    auto reader = deserialize_graph_map(d);
    ASSERT_TRUE(reader) << reader.error().describe();
    ASSERT_EQ((*reader)->null_entries().size(), graph_section_names().size());
    for (const std::string_view name : graph_section_names()) {
      std::vector<std::uint8_t> bytes;
      cbor::Encoder section(bytes);
      ASSERT_TRUE(serialize_graph_section(section, g, name));
      cbor::Decoder sd(bytes);
      auto read = (*reader)->read_section(name, sd);
      ASSERT_TRUE(read) << name << ": " << read.error().describe();
      EXPECT_EQ(sd.offset(), bytes.size()) << name;
    }
    auto back = (*reader)->finish();
    ASSERT_TRUE(back) << back.error().describe();
    EXPECT_TRUE(back->validate_structure());
    EXPECT_EQ(encode_graph(*back), encode_graph(g));
    if (!wide) continue;
    const auto* dir = back->adjacency().deltas().directory();
    ASSERT_NE(dir, nullptr);
    EXPECT_TRUE(dir->page(0)->is_shared());
    GraphStore grown = std::move(*back);
    GraphStore expected = g;
    ASSERT_TRUE(grown.insert_edge(edge(1'000'000, 1, 2, 1, {}, 3)));
    ASSERT_TRUE(expected.insert_edge(edge(1'000'000, 1, 2, 1, {}, 3)));
    EXPECT_EQ(encode_graph(grown), encode_graph(expected));
  }
}

// A property section is the table's record as the table itself writes it
// after its key, byte for byte: tables of many buffers' worth of values, a
// text longer than a buffer, an empty table.
TEST(StoreSerialization, PropertySectionsAreTheTablesRecords) {
  GraphStore many = wide_graph(20'000, 10);
  ASSERT_TRUE(many.insert_node(node(30'000, {}, {{P(1), I(-7)}, {P(2), S(std::string(100'000, 'x'))}}, 3)));
  const GraphStore empty = declared_store();
  for (const GraphStore* g : {static_cast<const GraphStore*>(&many), &empty}) {
    for (const bool nodes : {true, false}) {
      const std::string_view name = nodes ? "node_properties" : "edge_properties";
      SCOPED_TRACE(::testing::Message() << name << (g == &empty ? ", empty" : ""));
      std::vector<std::uint8_t> section;
      cbor::Encoder enc(section);
      ASSERT_TRUE(serialize_graph_section(enc, *g, name));
      std::vector<std::uint8_t> keyed;
      cbor::Encoder whole(keyed);
      ASSERT_TRUE((nodes ? g->nodes().properties : g->edges().properties).serialize(whole, name));
      std::vector<std::uint8_t> key;
      cbor::Encoder key_enc(key);
      ASSERT_TRUE(key_enc.write_text(name));
      ASSERT_GT(keyed.size(), key.size());
      EXPECT_TRUE(std::equal(key.begin(), key.end(), keyed.begin()));
      EXPECT_EQ(section,
                std::vector<std::uint8_t>(keyed.begin() + static_cast<std::ptrdiff_t>(key.size()), keyed.end()));
      if (g == &many) {
        EXPECT_GT(section.size(), std::size_t{200'000});
      }
    }
  }
}

// The store read back by its sections, as a format 7 snapshot holds it.
cbor::DecodeResult<GraphStore> read_back_by_sections(const GraphStore& g) {
  std::vector<std::uint8_t> map;
  cbor::Encoder enc(map);
  EXPECT_TRUE(serialize_graph_without_sections(enc, g));
  cbor::Decoder d(map);
  auto reader = QV_TRY(deserialize_graph_map(d));
  for (const std::string_view name : graph_section_names()) {
    std::vector<std::uint8_t> bytes;
    cbor::Encoder section(bytes);
    EXPECT_TRUE(serialize_graph_section(section, g, name));
    cbor::Decoder sd(bytes);
    QV_CHECK(reader->read_section(name, sd));
  }
  return reader->finish();
}

void expect_same_columns(const GraphSnapshot& a, const GraphSnapshot& b) {
  EXPECT_EQ(a.node_ids, b.node_ids);
  EXPECT_EQ(a.node_layers, b.node_layers);
  EXPECT_EQ(a.node_revisions, b.node_revisions);
  EXPECT_EQ(a.node_live, b.node_live);
  EXPECT_EQ(a.edge_ids, b.edge_ids);
  EXPECT_EQ(a.edge_sources, b.edge_sources);
  EXPECT_EQ(a.edge_targets, b.edge_targets);
  EXPECT_EQ(a.edge_types, b.edge_types);
  EXPECT_EQ(a.edge_layers, b.edge_layers);
  EXPECT_EQ(a.edge_revisions, b.edge_revisions);
  EXPECT_EQ(a.edge_live, b.edge_live);
  EXPECT_TRUE(std::ranges::equal(a.outgoing.neighbors(), b.outgoing.neighbors()));
  EXPECT_TRUE(std::ranges::equal(a.incoming.edges(), b.incoming.edges()));
}

// Long columns read back (on every road) are one block each, which the
// store's capture views instead of copying; a write to the store after that
// copies what it changes, so the capture taken before reads what it read, and
// the capture taken after reads the write, as on a store never written out.
TEST(StoreSerialization, LongColumnsReadBackAreSharedWithTheCaptureUntilWritten) {
  const GraphStore g = wide_graph(7'000, 10);
  ASSERT_GE(g.edge_rows(), std::uint64_t{1} << 16);
  const auto made = g.snapshot();
  ASSERT_TRUE(made);
  struct Road {
    const char* name;
    std::function<cbor::DecodeResult<GraphStore>()> read;
  };
  const std::vector<Road> roads = {
      {"whole map", [&] { return decode_graph(encode_graph(g)); }},
      {"streamed",
       [&] {
         std::uint64_t read = 0;
         return decode_streamed(encode_graph(g), &read);
       }},
      {"sections", [&] { return read_back_by_sections(g); }},
  };
  struct Edit {
    const char* name;
    std::function<types::Result<void>(GraphStore&)> apply;
  };
  const std::vector<Edit> edits = {
      {"a middle relationship's property set",
       [](GraphStore& s) { return s.set_edge_property(E(35'001), P(3), I(99), 5); }},
      {"a relationship added",
       [](GraphStore& s) -> types::Result<void> {
         QV_CHECK(s.insert_edge(edge(1'000'000, 1, 2, 1, {}, 5)));
         return {};
       }},
      {"a relationship deleted", [](GraphStore& s) { return s.delete_edge(E(20), 5); }},
      {"a node's property set", [](GraphStore& s) { return s.set_node_property(N(3'500), P(1), I(-1), 5); }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    auto back = road.read();
    ASSERT_TRUE(back) << back.error().describe();
    const auto shared = back->snapshot();
    ASSERT_TRUE(shared);
    EXPECT_TRUE(shared->edge_ids.is_view());
    EXPECT_TRUE(shared->edge_sources.is_view());
    EXPECT_TRUE(shared->edge_targets.is_view());
    EXPECT_TRUE(shared->edge_types.is_view());
    EXPECT_TRUE(shared->edge_revisions.is_view());
    EXPECT_FALSE(made->edge_ids.is_view());
    expect_same_columns(*shared, *made);
    for (const Edit& edit : edits) {
      SCOPED_TRACE(edit.name);
      GraphStore written = *back;
      GraphStore expected = g;
      ASSERT_TRUE(edit.apply(written));
      ASSERT_TRUE(edit.apply(expected));
      const auto after = written.snapshot();
      const auto want = expected.snapshot();
      ASSERT_TRUE(after && want);
      expect_same_columns(*after, *want);
      expect_same_columns(*shared, *made);
      EXPECT_EQ(encode_graph(written), encode_graph(expected));
    }
  }
  // Cut inside the long columns: refused alike on both roads.
  const auto bytes = encode_graph(g);
  for (const std::size_t tenth : {3, 5, 7, 9}) {
    const auto cut = std::span(bytes).first(bytes.size() * tenth / 10);
    SCOPED_TRACE(::testing::Message() << "cut at " << cut.size());
    EXPECT_FALSE(decode_graph(cut));
    expect_same_on_both_roads(cut);
  }
}

TEST(StoreSerialization, SideBySideAndInOrderAgree) {
  const GraphStore g = sample_graph();
  const std::vector<std::function<void(std::vector<cbor::Item>&)>> edits = {
      [](auto&) {},
      [](auto& kv) {
        drop_key(kv, "node_label_deltas");
        drop_key(kv, "layout_version");
      },
      [](auto& kv) { drop_key(kv, "catalog"); },
      [](auto& kv) {
        kv.push_back(cbor::Item::text("revision"));
        kv.push_back(cbor::Item::uint(2));
      },
      [](auto& kv) {
        kv.insert(kv.begin(), cbor::Item::map({}));
        kv.insert(kv.begin(), cbor::Item::bytes("comment"));
      },
      [](auto& kv) {
        kv.push_back(cbor::Item::uint(7));
        kv.push_back(cbor::Item::uint(7));
      },
      [](auto& kv) { kv[5] = cbor::Item::text("not a column"); },
      // The entries from the first of the relationships' on are read in
      // order: the adjacency first, a node entry after them, a repeat of an
      // entry before them or among them, an unknown key or a missing one
      // after them (each in place of an optional entry: a map of more
      // entries than there are keys is read in order anyway).
      [](auto& kv) {
        const auto at = kv.begin() + key_at(kv, "adjacency");
        std::rotate(kv.begin(), at, at + 2);
      },
      [](auto& kv) {
        const auto at = kv.begin() + key_at(kv, "node_properties");
        std::rotate(at, at + 2, kv.end());
      },
      [](auto& kv) {
        drop_key(kv, "layout_version");
        kv.push_back(cbor::Item::text("node_ids"));
        kv.push_back(cbor::Item::array({}));
      },
      [](auto& kv) {
        drop_key(kv, "layout_version");
        kv.push_back(cbor::Item::text("adjacency"));
        kv.push_back(cbor::Item::map({}));
      },
      [](auto& kv) {
        drop_key(kv, "layout_version");
        kv.push_back(cbor::Item::text("edge_columns"));
        kv.push_back(cbor::Item::uint(1));
      },
      [](auto& kv) {
        const auto at = kv.begin() + key_at(kv, "adjacency");
        std::rotate(kv.begin(), at, at + 2);
        drop_key(kv, "edge_ids");
      },
  };
  for (const auto& edit : edits) expect_same_on_both_roads(edit_graph(g, edit));

  // Every byte of a small wide graph damaged, and every cut.
  const auto bytes = encode_graph(wide_graph(12, 2));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A reserved head byte and a flipped low bit, by turns.
    const std::uint8_t v = i % 2 == 0 ? std::uint8_t{0xff} : std::uint8_t(bytes[i] ^ 0x01);
    auto damaged = bytes;
    damaged[i] = v;
    SCOPED_TRACE(::testing::Message() << "byte " << i << " = " << int{v});
    expect_same_on_both_roads(damaged);
    expect_same_on_both_roads(std::span(bytes).first(i));
  }
}

// The stored id filing read back. One that names every row's own id becomes
// ordered rows (in key order as the writer has it, or in any other); any other
// filing is held as the map it states; a repeated key is refused wherever it
// comes, as the map's own reader refuses it.
TEST(StoreSerialization, StoredIdFilingReadBack) {
  GraphStore g = declared_store();
  for (std::uint64_t id : {1, 2, 3}) ASSERT_TRUE(g.insert_node(node(id)));
  using Filing = std::vector<std::pair<std::uint64_t, std::uint32_t>>;
  const auto with_filing = [&](const Filing& filing) {
    std::vector<std::uint8_t> bytes;
    cbor::Encoder enc(bytes);
    EXPECT_TRUE(enc.write_map_head(filing.size()));
    for (const auto& [id, row] : filing) {
      EXPECT_TRUE(enc.write_u128(map_key(id, 0)));
      EXPECT_TRUE(enc.write_uint(row));
    }
    return decode_graph(edit_graph(g, [&](std::vector<cbor::Item>& kv) {
      for (std::size_t i = 0; i < kv.size(); i += 2) {
        if (kv[i].str() == "node_lookup") kv[i + 1] = *cbor::decode_item(bytes);
      }
    }));
  };
  struct Case {
    const char* what;
    Filing filing;
    std::uint64_t ordered_rows;
    std::vector<std::pair<std::uint64_t, std::optional<std::uint32_t>>> rows;
  };
  const std::vector<Case> cases = {
      {"every row in key order", {{1, 0}, {2, 1}, {3, 2}}, 3, {{1, 0}, {2, 1}, {3, 2}, {4, std::nullopt}}},
      {"every row out of key order", {{1, 0}, {3, 2}, {2, 1}}, 3, {{1, 0}, {2, 1}, {3, 2}}},
      {"fewer entries than rows", {{1, 0}, {2, 1}}, 0, {{1, 0}, {2, 1}, {3, std::nullopt}}},
      {"an id the rows do not hold", {{1, 0}, {2, 1}, {4, 2}}, 0, {{2, 1}, {3, std::nullopt}, {4, 2}}},
      {"rows off their places", {{1, 0}, {2, 2}, {3, 1}}, 0, {{1, 0}, {2, 2}, {3, 1}}},
      {"an empty filing", {}, 0, {{1, std::nullopt}}},
  };
  for (const Case& c : cases) {
    auto back = with_filing(c.filing);
    ASSERT_TRUE(back) << c.what << ": " << back.error().describe();
    EXPECT_EQ(back->nodes().ordered_rows, c.ordered_rows) << c.what;
    EXPECT_EQ(back->nodes().lookup.len(), c.ordered_rows == 0 ? c.filing.size() : 0u) << c.what;
    for (const auto& [id, row] : c.rows) EXPECT_EQ(back->nodes().row_of(N(id)), row) << c.what << ", id " << id;
  }
  for (const Filing& repeated :
       {Filing{{1, 0}, {1, 0}}, Filing{{1, 0}, {2, 1}, {2, 1}}, Filing{{2, 1}, {1, 0}, {2, 1}}}) {
    auto back = with_filing(repeated);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().message(), "persistent map contains a duplicate key");
  }
}

// The graph's bytes with the value of `key` replaced by `raw`, spelled as
// given (a re-encoded item tree would put every integer in its shortest form).
std::vector<std::uint8_t> splice_graph_value(const GraphStore& g, std::string_view key,
                                             const std::vector<std::uint8_t>& raw) {
  static constexpr std::string_view kMarker = "@@spliced-value@@";
  auto bytes = edit_graph(g, [&](std::vector<cbor::Item>& kv) {
    for (std::size_t i = 0; i < kv.size(); i += 2) {
      if (kv[i].str() == key) kv[i + 1] = cbor::Item::text(kMarker);
    }
  });
  std::vector<std::uint8_t> marker = {static_cast<std::uint8_t>(0x60 + kMarker.size())};
  marker.insert(marker.end(), kMarker.begin(), kMarker.end());
  auto at = std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end());
  EXPECT_NE(at, bytes.end());
  if (at == bytes.end()) return bytes;
  at = bytes.erase(at, at + static_cast<std::ptrdiff_t>(marker.size()));
  bytes.insert(at, raw.begin(), raw.end());
  return bytes;
}

// Filing entries in every spelling the general readers take (bignum keys
// with leading zeros or in chunks, tags in front, plain integer keys, wide
// row heads) read as the writer's own; the readers' errors stand, at ids of
// every width and with fewer bytes left than an entry can take.
TEST(StoreSerialization, StoredIdFilingSpellings) {
  const std::vector<std::uint64_t> ids = {1, 24, 300, 70000, 1ULL << 33, (1ULL << 56) + 5, UINT64_MAX};
  GraphStore g = declared_store();
  for (std::uint64_t id : ids) ASSERT_TRUE(g.insert_node(node(id)));
  using Bytes = std::vector<std::uint8_t>;
  const auto be = [](cbor::u128 v, std::size_t n) {
    Bytes out(n);
    // Bytes past the value's sixteen are leading zeros (a shift of 128 or more is undefined).
    for (std::size_t i = 0; i < n && i < 16; ++i) out[n - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
    return out;
  };
  const auto append = [](Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); };
  const auto writer_key = [](cbor::u128 key) {
    Bytes out;
    cbor::Encoder enc(out);
    EXPECT_TRUE(enc.write_u128(key));
    return out;
  };
  enum class Spelling { Writer, LeadingZeros, Chunked, Tagged, WideRow };
  const auto entry = [&](Spelling how, cbor::u128 key, std::uint32_t row) {
    Bytes out;
    switch (how) {
      case Spelling::Writer:
      case Spelling::WideRow: append(out, writer_key(key)); break;
      case Spelling::LeadingZeros:
        append(out, {0xC2, 0x50});
        append(out, be(key, 16));
        break;
      case Spelling::Chunked: {
        const Bytes full = be(key, 16);
        append(out, {0xC2, 0x5F, 0x48});
        append(out, Bytes(full.begin(), full.begin() + 8));
        append(out, {0x48});
        append(out, Bytes(full.begin() + 8, full.end()));
        append(out, {0xFF});
        break;
      }
      case Spelling::Tagged:
        append(out, {0xD9, 0xD9, 0xF7});
        append(out, writer_key(key));
        break;
    }
    if (how == Spelling::WideRow) {
      append(out, {0x1B});
      append(out, be(row, 8));
    } else {
      Bytes r;
      cbor::Encoder enc(r);
      EXPECT_TRUE(enc.write_uint(row));
      append(out, r);
    }
    return out;
  };
  for (Spelling how :
       {Spelling::Writer, Spelling::LeadingZeros, Spelling::Chunked, Spelling::Tagged, Spelling::WideRow}) {
    Bytes filing;
    append(filing, {static_cast<std::uint8_t>(0xA0 + ids.size())});
    for (std::size_t r = 0; r < ids.size(); ++r) append(filing, entry(how, map_key(ids[r], 0), r));
    auto back = decode_graph(splice_graph_value(g, "node_lookup", filing));
    ASSERT_TRUE(back) << static_cast<int>(how) << ": " << back.error().describe();
    EXPECT_EQ(back->nodes().ordered_rows, ids.size()) << static_cast<int>(how);
    for (std::size_t r = 0; r < ids.size(); ++r) EXPECT_EQ(back->nodes().row_of(N(ids[r])), r);
  }
  // Keys below 2^64 file nothing the rows hold: the map as stored. Also as
  // bignums of no byte, one byte and nine bytes with a leading zero.
  const std::pair<Bytes, cbor::u128> small_keys[] = {
      {writer_key(7), 7},
      {{0xC2, 0x40}, 0},
      {{0xC2, 0x41, 0x07}, 7},
      {{0xC2, 0x49, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x07}, 0x107},
  };
  for (const auto& [small_key, value] : small_keys) {
    Bytes filing = {0xA2};
    append(filing, small_key);
    append(filing, {0x00});
    append(filing, entry(Spelling::Writer, map_key(1, 0), 1));
    auto back = decode_graph(splice_graph_value(g, "node_lookup", filing));
    ASSERT_TRUE(back) << back.error().describe();
    EXPECT_EQ(back->nodes().ordered_rows, 0u);
    EXPECT_EQ(back->nodes().row_of(N(1)), 1u);
    EXPECT_EQ(back->nodes().lookup.len(), 2u);
    const std::uint32_t* row = back->nodes().lookup.get(value);
    ASSERT_NE(row, nullptr) << static_cast<std::uint64_t>(value);
    EXPECT_EQ(*row, 0u);
  }
  struct Bad {
    const char* what;
    Bytes entry;
    const char* message;
  };
  Bytes wide_row = writer_key(map_key(1, 0));
  append(wide_row, {0x1B, 0, 0, 0, 1, 0, 0, 0, 0});
  Bytes negative_key = {0x20, 0x00};
  Bytes long_bignum = {0xC2, 0x51};
  append(long_bignum, be(map_key(1, 0), 17));
  append(long_bignum, {0x00});
  long_bignum[2] = 1;
  Bytes negative_bignum = {0xC3, 0x49};
  append(negative_bignum, be(map_key(1, 0), 9));
  append(negative_bignum, {0x00});
  Bytes text_key = {0x61, 'a', 0x00};
  const std::vector<Bad> bad = {
      {"a row past 32 bits", wide_row, "invalid value: integer `4294967296`, expected u32"},
      {"a negative key", negative_key, "unexpected negative integer"},
      {"a bignum of 17 significant bytes", long_bignum, "bigint too large"},
      {"a negative bignum", negative_bignum, "unexpected negative integer"},
      {"a text key", text_key, "invalid type: string, expected integer"},
  };
  for (const Bad& b : bad) {
    Bytes filing = {0xA1};
    append(filing, b.entry);
    EXPECT_EQ(test_support::error_of(decode_graph(splice_graph_value(g, "node_lookup", filing))).message(), b.message)
        << b.what;
  }
}

// The long integer columns in every spelling their reader takes (heads wider
// than needed, tags in front, bignums, indefinite arrays, byte strings), split
// anywhere across the reader's window, read as the writer's own; a value past
// the column's width is refused at its element.
TEST(StoreSerialization, StoredIntegerColumnSpellings) {
  GraphStore g = declared_store();
  constexpr std::uint64_t kNodes = 3000;
  for (std::uint64_t id = 1; id <= kNodes; ++id) ASSERT_TRUE(g.insert_node(node(id)));
  using Bytes = std::vector<std::uint8_t>;
  enum class Spelling { Shortest, Wide, Tagged, Bignum, Indefinite };
  const auto column = [](Spelling how, const std::vector<std::uint64_t>& values) {
    Bytes out;
    cbor::Encoder enc(out);
    if (how == Spelling::Indefinite) {
      out.push_back(0x9F);
    } else {
      EXPECT_TRUE(enc.write_array_head(values.size()));
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::uint64_t v = values[i];
      // Every third element spelled otherwise, so runs of both kinds meet.
      const Spelling here = i % 3 == 1 ? how : Spelling::Shortest;
      switch (here) {
        case Spelling::Wide:
          out.push_back(0x1B);
          for (int b = 7; b >= 0; --b) out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
          break;
        case Spelling::Tagged:
          out.push_back(0xC6);
          EXPECT_TRUE(enc.write_uint(v));
          break;
        case Spelling::Bignum:
          out.push_back(0xC2);
          out.push_back(0x48);
          for (int b = 7; b >= 0; --b) out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
          break;
        default: EXPECT_TRUE(enc.write_uint(v)); break;
      }
    }
    if (how == Spelling::Indefinite) out.push_back(0xFF);
    return out;
  };
  std::vector<std::uint64_t> ids, revisions;
  for (std::uint64_t r = 0; r < kNodes; ++r) {
    ids.push_back(r + 1);
    revisions.push_back((r * 2654435761u) % 100000);
  }
  for (Spelling how : {Spelling::Shortest, Spelling::Wide, Spelling::Tagged, Spelling::Bignum, Spelling::Indefinite}) {
    auto bytes = splice_graph_value(g, "node_revisions", column(how, revisions));
    auto back = decode_graph(bytes);
    ASSERT_TRUE(back) << static_cast<int>(how) << ": " << back.error().describe();
    for (std::uint64_t r = 0; r < kNodes; ++r) {
      ASSERT_EQ(*back->nodes().revisions.get(r), revisions[r]) << static_cast<int>(how) << ", row " << r;
    }
    // Read through a stream of a few bytes a call, so that elements straddle
    // every refill of the window.
    std::size_t pos = 0;
    cbor::Decoder streamed(
        [&](std::span<std::uint8_t> buf) -> types::Result<std::size_t> {
          const std::size_t n = std::min({buf.size(), bytes.size() - pos, std::size_t{7}});
          std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(pos), n, buf.begin());
          pos += n;
          return n;
        },
        bytes.size());
    auto again = deserialize_graph(streamed);
    ASSERT_TRUE(again) << static_cast<int>(how) << ": " << again.error().describe();
    EXPECT_EQ(encode_graph(*again), encode_graph(*back)) << static_cast<int>(how);
  }
  // A negative element anywhere in a run, and a value past the 32 bits of a
  // relationship's endpoint column, are refused as the element reader refuses
  // them.
  for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{kNodes - 1}}) {
    for (bool endpoint : {false, true}) {
      Bytes out;
      cbor::Encoder enc(out);
      EXPECT_TRUE(enc.write_array_head(kNodes));
      for (std::size_t i = 0; i < kNodes; ++i) {
        if (i != at) {
          EXPECT_TRUE(enc.write_uint(revisions[i]));
        } else if (endpoint) {
          EXPECT_TRUE(enc.write_uint(std::uint64_t{1} << 32));
        } else {
          out.push_back(0x20);
        }
      }
      const std::string key = endpoint ? "edge_sources" : "node_revisions";
      EXPECT_EQ(test_support::error_of(decode_graph(splice_graph_value(g, key, out))).message(),
                endpoint ? "invalid value: integer `4294967296`, expected u32" : "unexpected negative integer")
          << at << " " << key;
    }
  }
}

// Layer columns name each row's layer, in any mix; a name that is no layer
// is refused wherever it comes, after rows of the same or another layer.
TEST(StoreSerialization, StoredLayerColumns) {
  GraphStore g = declared_store();
  for (std::uint64_t id : {1, 2, 3, 4}) ASSERT_TRUE(g.insert_node(node(id)));
  using Names = std::vector<const char*>;
  const auto with_layers = [&](const Names& names, bool as_bytes = false) {
    return decode_graph(edit_graph(g, [&](std::vector<cbor::Item>& kv) {
      std::vector<cbor::Item> items;
      for (const char* n : names) items.push_back(as_bytes ? cbor::Item::bytes(n) : cbor::Item::text(n));
      for (std::size_t i = 0; i < kv.size(); i += 2) {
        if (kv[i].str() == "node_layers") kv[i + 1] = cbor::Item::array(std::move(items));
      }
    }));
  };
  const std::vector<Names> good = {{"OBSERVED", "OBSERVED", "OBSERVED", "OBSERVED"},
                                   {"KNOWLEDGE", "WORKSPACE", "KNOWLEDGE", "OBSERVED"},
                                   {"WORKSPACE", "WORKSPACE", "OBSERVED", "OBSERVED"}};
  for (const Names& names : good) {
    for (bool as_bytes : {false, true}) {
      auto back = with_layers(names, as_bytes);
      ASSERT_TRUE(back) << back.error().describe();
      for (std::size_t r = 0; r < names.size(); ++r) {
        EXPECT_EQ(types::layer_names()[static_cast<std::size_t>(*back->nodes().layers.get(r))], names[r]) << r;
      }
    }
  }
  for (const Names& names :
       {Names{"Observed", "OBSERVED", "OBSERVED", "OBSERVED"}, Names{"OBSERVED", "OBSERVED", "KNOWLEDGE", "observed"},
        Names{"KNOWLEDGE", "KNOWLEDGE", "KNOWLEDGE", ""}}) {
    const std::string message = test_support::error_of(with_layers(names)).message();
    EXPECT_TRUE(message.starts_with("unknown variant")) << message;
  }
}

// Long layer columns, runs of one name taken in place: runs of several
// lengths, elements spelled as bytes or behind a tag inside a run, read at
// once and through a stream of seven bytes a call (runs cut by every refill);
// a wrong name deep in a run is refused as the element reader refuses it.
TEST(StoreSerialization, LongStoredLayerColumns) {
  constexpr std::size_t kNodes = 3000;
  GraphStore g = declared_store();
  for (std::uint64_t id = 1; id <= kNodes; ++id) ASSERT_TRUE(g.insert_node(node(id)));
  using Bytes = std::vector<std::uint8_t>;
  const std::string_view names[] = {"OBSERVED", "KNOWLEDGE", "WORKSPACE"};
  enum class Form { Text, Bytes, Tagged };
  const auto column = [&](const std::vector<std::size_t>& which, const std::vector<Form>& forms,
                          std::string_view wrong_at_1500 = {}) {
    Bytes out;
    cbor::Encoder enc(out);
    EXPECT_TRUE(enc.write_array_head(which.size()));
    for (std::size_t i = 0; i < which.size(); ++i) {
      const std::string_view name = i == 1500 && !wrong_at_1500.empty() ? wrong_at_1500 : names[which[i]];
      if (forms[i] == Form::Tagged) {
        EXPECT_TRUE(enc.write_tag(55799));
      }
      if (forms[i] == Form::Bytes) {
        EXPECT_TRUE(enc.write_bytes(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(name.data()), name.size())));
      } else {
        EXPECT_TRUE(enc.write_text(name));
      }
    }
    return out;
  };
  std::vector<std::vector<std::size_t>> patterns;
  patterns.emplace_back(kNodes, 0);
  {
    std::vector<std::size_t> runs;
    for (std::size_t i = 0, len = 1, k = 0; i < kNodes; ++k, len = len * 3 % 97 + 1) {
      for (std::size_t j = 0; j < len && i < kNodes; ++j, ++i) runs.push_back(k % 3);
    }
    patterns.push_back(runs);
  }
  for (const auto& which : patterns) {
    for (int mixed = 0; mixed < 2; ++mixed) {
      std::vector<Form> forms(kNodes, Form::Text);
      if (mixed == 1) {
        for (std::size_t i = 5; i < kNodes; i += 211) forms[i] = Form::Bytes;
        for (std::size_t i = 17; i < kNodes; i += 307) forms[i] = Form::Tagged;
      }
      SCOPED_TRACE(::testing::Message() << "pattern " << (&which - patterns.data()) << " mixed " << mixed);
      const Bytes bytes = splice_graph_value(g, "node_layers", column(which, forms));
      auto back = decode_graph(bytes);
      ASSERT_TRUE(back) << back.error().describe();
      ASSERT_EQ(back->nodes().layers.len(), kNodes);
      for (std::size_t r = 0; r < kNodes; ++r) {
        ASSERT_EQ(types::layer_names()[static_cast<std::size_t>(*back->nodes().layers.get(r))], names[which[r]]) << r;
      }
      std::size_t pos = 0;
      cbor::Decoder streamed(
          [&](std::span<std::uint8_t> buf) -> types::Result<std::size_t> {
            const std::size_t n = std::min({buf.size(), bytes.size() - pos, std::size_t{7}});
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(pos), n, buf.begin());
            pos += n;
            return n;
          },
          bytes.size());
      auto again = deserialize_graph(streamed);
      ASSERT_TRUE(again) << again.error().describe();
      EXPECT_EQ(encode_graph(*again), encode_graph(*back));
      for (std::string_view wrong : {"OBSERVEE", "observed", "OBSERVED2"}) {
        auto refused = decode_graph(splice_graph_value(g, "node_layers", column(which, forms, wrong)));
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().message().starts_with("unknown variant")) << refused.error().message();
      }
    }
  }
}

// Long label override maps, entries in the writer's form taken in place:
// keys and labels of every head width, lists of up to 30 labels, entries
// spelled otherwise (a wide or tagged key, labels as bytes or behind a tag, a
// key out of order) among them, read at once and through a stream of seven
// bytes a call; a repeated key deep in the map is refused as before.
TEST(StoreSerialization, LongStoredLabelOverrides) {
  constexpr std::uint64_t kNodes = 3000;
  GraphStore g = declared_store();
  for (std::uint64_t id = 1; id <= kNodes; ++id) ASSERT_TRUE(g.insert_node(node(id)));
  using Bytes = std::vector<std::uint8_t>;
  using Labels = std::vector<std::uint64_t>;
  enum class Spelling { Writer, WideKey, TaggedKey, LabelBytes, TaggedLabel };
  struct Entry {
    std::uint64_t key;
    Labels labels;
    Spelling spelling = Spelling::Writer;
  };
  const auto overrides = [](const std::vector<Entry>& entries) {
    Bytes out;
    cbor::Encoder enc(out);
    EXPECT_TRUE(enc.write_map_head(entries.size()));
    for (const Entry& e : entries) {
      if (e.spelling == Spelling::WideKey) {
        const std::uint8_t wide[] = {
            0x1B, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(e.key >> 8), static_cast<std::uint8_t>(e.key)};
        out.insert(out.end(), std::begin(wide), std::end(wide));
      } else if (e.spelling == Spelling::TaggedKey) {
        const std::uint8_t big[] = {static_cast<std::uint8_t>(e.key >> 8), static_cast<std::uint8_t>(e.key)};
        EXPECT_TRUE(enc.write_tag(2));
        EXPECT_TRUE(enc.write_bytes(big));
      } else {
        EXPECT_TRUE(enc.write_uint(e.key));
      }
      if (e.spelling == Spelling::LabelBytes) {
        Bytes b;
        for (std::uint64_t l : e.labels) b.push_back(static_cast<std::uint8_t>(l));
        EXPECT_TRUE(enc.write_bytes(b));
        continue;
      }
      EXPECT_TRUE(enc.write_array_head(e.labels.size()));
      for (std::size_t i = 0; i < e.labels.size(); ++i) {
        if (e.spelling == Spelling::TaggedLabel && i == 0) {
          EXPECT_TRUE(enc.write_tag(55799));
        }
        EXPECT_TRUE(enc.write_uint(e.labels[i]));
      }
    }
    return out;
  };
  auto bare = decode_graph(splice_graph_value(g, "node_label_deltas", overrides({})));
  ASSERT_TRUE(bare) << bare.error().describe();
  const std::uint64_t widths[] = {3, 200, 60000, 70000, std::uint64_t{1} << 40};
  std::vector<Entry> writer;
  for (std::uint64_t row = 0; row < kNodes; row += 1 + row % 3) {
    Labels labels;
    for (std::uint64_t k = 0; k < row % 31; ++k) labels.push_back(widths[(row + k) % 5] + k);
    writer.push_back({row, labels});
  }
  std::vector<Entry> mixed = writer;
  for (std::size_t i = 7; i < mixed.size(); i += 97) mixed[i].spelling = Spelling::WideKey;
  for (std::size_t i = 11; i < mixed.size(); i += 131) mixed[i].spelling = Spelling::TaggedKey;
  for (std::size_t i = 13; i < mixed.size(); i += 101) {
    mixed[i].labels = {1, 2, 200};
    mixed[i].spelling = Spelling::LabelBytes;
  }
  for (std::size_t i = 17; i < mixed.size(); i += 89) {
    if (!mixed[i].labels.empty()) mixed[i].spelling = Spelling::TaggedLabel;
  }
  std::vector<Entry> unordered = writer;
  std::swap(unordered[900], unordered[901]);
  const std::vector<std::vector<Entry>> accepted = {writer, mixed, unordered};
  for (const auto& entries : accepted) {
    SCOPED_TRACE(::testing::Message() << "map " << (&entries - accepted.data()));
    std::map<std::uint64_t, Labels> want;
    for (const Entry& e : entries) want[e.key] = e.labels;
    const Bytes bytes = splice_graph_value(g, "node_label_deltas", overrides(entries));
    auto back = decode_graph(bytes);
    ASSERT_TRUE(back) << back.error().describe();
    for (std::uint64_t row = 0; row < kNodes; ++row) {
      const auto it = want.find(row);
      ASSERT_EQ(label_values(back->node(N(row + 1))->labels()),
                it == want.end() ? label_values(bare->node(N(row + 1))->labels()) : it->second)
          << "row " << row;
    }
    std::size_t pos = 0;
    cbor::Decoder streamed(
        [&](std::span<std::uint8_t> buf) -> types::Result<std::size_t> {
          const std::size_t n = std::min({buf.size(), bytes.size() - pos, std::size_t{7}});
          std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(pos), n, buf.begin());
          pos += n;
          return n;
        },
        bytes.size());
    auto again = deserialize_graph(streamed);
    ASSERT_TRUE(again) << again.error().describe();
    EXPECT_EQ(encode_graph(*again), encode_graph(*back));
  }
  for (std::size_t at : {std::size_t{1}, std::size_t{600}, writer.size() - 1}) {
    std::vector<Entry> repeated = writer;
    repeated[at].key = repeated[at - 1].key;
    auto refused = decode_graph(splice_graph_value(g, "node_label_deltas", overrides(repeated)));
    ASSERT_FALSE(refused) << at;
    EXPECT_EQ(refused.error().message(), "persistent map contains a duplicate key") << at;
  }
}

// Filings longer than the blocks their leading run is kept in: the whole run
// becomes ordered rows; an entry off the run, or a run whose ids are not the
// rows' own, files every entry in the map, blocks past the first included.
TEST(StoreSerialization, LongStoredFilings) {
  constexpr std::uint64_t kNodes = 10000;
  GraphStore g = declared_store();
  for (std::uint64_t r = 0; r < kNodes; ++r) ASSERT_TRUE(g.insert_node(node(2 * r + 1)));
  struct Case {
    const char* name;
    std::uint64_t at;      // the entry spelled otherwise (kNodes: none)
    cbor::u128 key_there;  // its key
    bool ordered;          // read as ordered rows
  };
  const Case cases[] = {
      {"the writer's run", kNodes, 0, true},
      {"a key with a low half past the first block", 6000, map_key(2 * 6000 + 1, 1), false},
      {"an id that is not the row's, in the last block", 9999, map_key(2 * 9999 + 2, 0), false},
      {"an id that is not the row's, in the first block", 3, map_key(2 * 3 + 2, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> filing;
    cbor::Encoder enc(filing);
    ASSERT_TRUE(enc.write_map_head(kNodes));
    for (std::uint64_t r = 0; r < kNodes; ++r) {
      ASSERT_TRUE(enc.write_u128(r == c.at ? c.key_there : map_key(2 * r + 1, 0)));
      ASSERT_TRUE(enc.write_uint(r));
    }
    auto back = decode_graph(splice_graph_value(g, "node_lookup", filing));
    ASSERT_TRUE(back) << back.error().describe();
    const auto& nodes = back->nodes();
    EXPECT_EQ(nodes.ordered_rows, c.ordered ? kNodes : 0u);
    EXPECT_EQ(nodes.lookup.len(), c.ordered ? 0u : kNodes);
    for (std::uint64_t r : {std::uint64_t{0}, std::uint64_t{4095}, std::uint64_t{4096}, std::uint64_t{8191},
                            std::uint64_t{8192}, kNodes - 1}) {
      if (r == c.at) continue;
      EXPECT_EQ(nodes.filed_row(2 * r + 1), r) << r;
    }
    if (!c.ordered) {
      const std::uint32_t* there = nodes.lookup.get(c.key_there);
      ASSERT_NE(there, nullptr);
      EXPECT_EQ(*there, c.at);
    }
  }
}

// The same where the ids run without gaps for all the rows or for the first
// of them, the run kept as its first id up to its first gap.
TEST(StoreSerialization, LongStoredFilingsOfConsecutiveIds) {
  constexpr std::uint64_t kNodes = 10000;
  struct Spelling {
    const char* name;
    std::uint64_t (*id)(std::uint64_t row);
  };
  const Spelling spellings[] = {
      {"consecutive", [](std::uint64_t r) { return r + 1; }},
      {"consecutive, then odd", [](std::uint64_t r) { return r < 5000 ? r + 1 : 2 * r + 1; }},
      {"consecutive from a high id", [](std::uint64_t r) { return UINT64_MAX - kNodes + r; }},
  };
  struct Case {
    const char* name;
    std::uint64_t at;   // the entry spelled otherwise (kNodes: none)
    std::uint64_t low;  // the low half of its key
    bool past;          // its id one that no row holds, past them all
    bool ordered;       // read as ordered rows
  };
  const Case cases[] = {
      {"the writer's run", kNodes, 0, false, true},
      {"a key with a low half past the first block", 6000, 1, false, false},
      {"an id that is not the row's, in the last block", 9999, 0, true, false},
      {"an id that is not the row's, in the first block", 3, 0, true, false},
  };
  for (const Spelling& sp : spellings) {
    GraphStore g = declared_store();
    for (std::uint64_t r = 0; r < kNodes; ++r) ASSERT_TRUE(g.insert_node(node(sp.id(r))));
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << sp.name << ": " << c.name);
      const std::uint64_t id_there =
          c.past ? (sp.id(kNodes - 1) == UINT64_MAX - 1 ? UINT64_MAX : sp.id(kNodes - 1) + 1) : sp.id(c.at);
      const cbor::u128 key_there = map_key(id_there, c.low);
      std::vector<std::uint8_t> filing;
      cbor::Encoder enc(filing);
      ASSERT_TRUE(enc.write_map_head(kNodes));
      for (std::uint64_t r = 0; r < kNodes; ++r) {
        ASSERT_TRUE(enc.write_u128(r == c.at ? key_there : map_key(sp.id(r), 0)));
        ASSERT_TRUE(enc.write_uint(r));
      }
      auto back = decode_graph(splice_graph_value(g, "node_lookup", filing));
      ASSERT_TRUE(back) << back.error().describe();
      const auto& nodes = back->nodes();
      EXPECT_EQ(nodes.ordered_rows, c.ordered ? kNodes : 0u);
      EXPECT_EQ(nodes.lookup.len(), c.ordered ? 0u : kNodes);
      for (std::uint64_t r : {std::uint64_t{0}, std::uint64_t{4095}, std::uint64_t{4096}, std::uint64_t{4999},
                              std::uint64_t{5000}, std::uint64_t{8192}, kNodes - 1}) {
        if (r == c.at) continue;
        EXPECT_EQ(nodes.filed_row(sp.id(r)), r) << r;
      }
      if (!c.ordered) {
        const std::uint32_t* there = nodes.lookup.get(key_there);
        ASSERT_NE(there, nullptr);
        EXPECT_EQ(*there, c.at);
      }
    }
  }
}

// Label overrides by row, as stored: in the writer's key order or in any
// other each row takes its labels; a repeated row is refused wherever it
// comes, before or after a key out of order.
TEST(StoreSerialization, StoredLabelOverridesReadBack) {
  GraphStore g = declared_store();
  for (std::uint64_t id : {1, 2, 3}) ASSERT_TRUE(g.insert_node(node(id)));
  using Overrides = std::vector<std::pair<std::uint32_t, std::uint64_t>>;  // row, its one label
  const auto with_overrides = [&](const Overrides& overrides) {
    std::vector<std::uint8_t> bytes;
    cbor::Encoder enc(bytes);
    EXPECT_TRUE(enc.write_map_head(overrides.size()));
    for (const auto& [row, label] : overrides) {
      EXPECT_TRUE(enc.write_u128(row));
      EXPECT_TRUE(enc.write_array_head(1));
      EXPECT_TRUE(enc.write_uint(label));
    }
    return decode_graph(edit_graph(g, [&](std::vector<cbor::Item>& kv) {
      for (std::size_t i = 0; i < kv.size(); i += 2) {
        if (kv[i].str() == "node_label_deltas") kv[i + 1] = *cbor::decode_item(bytes);
      }
    }));
  };
  for (const Overrides& fine : {Overrides{{0, 1}, {1, 2}, {2, 3}}, Overrides{{2, 3}, {0, 1}, {1, 2}}}) {
    auto back = with_overrides(fine);
    ASSERT_TRUE(back) << back.error().describe();
    for (std::uint64_t id : {1, 2, 3}) {
      EXPECT_EQ(label_values(back->node(N(id))->labels()), (std::vector<std::uint64_t>{id}));
    }
  }
  for (const Overrides& repeated : {Overrides{{0, 1}, {0, 1}}, Overrides{{0, 1}, {1, 2}, {1, 2}},
                                    Overrides{{1, 2}, {0, 1}, {1, 2}}, Overrides{{2, 3}, {0, 1}, {2, 3}}}) {
    auto back = with_overrides(repeated);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().message(), "persistent map contains a duplicate key");
  }
}

// Overrides of several lengths, out of order, with rows between them that
// have none (they read the stored lists), rows past the node rows and keys no
// row can have (both dropped): each row takes exactly its own labels.
TEST(StoreSerialization, StoredLabelOverridesOfManyShapes) {
  GraphStore g = declared_store();
  for (std::uint64_t id = 1; id <= 6; ++id) ASSERT_TRUE(g.insert_node(node(id, {L(5)})));
  ASSERT_TRUE(g.compact());  // the labels into the stored lists, no override left
  using Labels = std::vector<std::uint64_t>;
  using Overrides = std::vector<std::pair<cbor::u128, Labels>>;  // key, its labels
  const auto with_overrides = [&](const Overrides& overrides) {
    std::vector<std::uint8_t> bytes;
    cbor::Encoder enc(bytes);
    EXPECT_TRUE(enc.write_map_head(overrides.size()));
    for (const auto& [key, labels] : overrides) {
      EXPECT_TRUE(enc.write_u128(key));
      EXPECT_TRUE(enc.write_array_head(labels.size()));
      for (std::uint64_t l : labels) EXPECT_TRUE(enc.write_uint(l));
    }
    return decode_graph(edit_graph(g, [&](std::vector<cbor::Item>& kv) {
      for (std::size_t i = 0; i < kv.size(); i += 2) {
        if (kv[i].str() == "node_label_deltas") kv[i + 1] = *cbor::decode_item(bytes);
      }
    }));
  };
  auto bare = with_overrides({});
  ASSERT_TRUE(bare) << bare.error().describe();
  std::vector<Labels> stored;  // what each row reads without an override
  for (std::uint64_t id = 1; id <= 6; ++id) stored.push_back(label_values(bare->node(N(id))->labels()));
  ASSERT_EQ(stored[0], Labels{5});
  struct Case {
    const char* name;
    Overrides overrides;
    std::vector<std::optional<Labels>> want;  // by row; none: the stored lists
  };
  const cbor::u128 beyond = cbor::u128{1} << 40;
  const Case cases[] = {
      {"ascending with gaps",
       {{0, {1, 2}}, {2, {}}, {5, {3}}},
       {Labels{1, 2}, std::nullopt, Labels{}, std::nullopt, std::nullopt, Labels{3}}},
      {"out of order, lengths differ",
       {{4, {1, 2, 3}}, {0, {}}, {2, {3}}, {1, {2, 1}}},
       {Labels{}, Labels{2, 1}, Labels{3}, std::nullopt, Labels{1, 2, 3}, std::nullopt}},
      {"past the rows and beyond any row",
       {{3, {4}}, {6, {1}}, {beyond, {2, 2}}, {1, {1, 3}}, {9, {}}},
       {std::nullopt, Labels{1, 3}, std::nullopt, Labels{4}, std::nullopt, std::nullopt}},
      {"only rows past the end",
       {{7, {1}}, {beyond, {2}}},
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto back = with_overrides(c.overrides);
    ASSERT_TRUE(back) << back.error().describe();
    for (std::uint64_t row = 0; row < 6; ++row) {
      EXPECT_EQ(label_values(back->node(N(row + 1))->labels()), c.want[row].value_or(stored[row])) << "row " << row;
    }
    EXPECT_LE(back->nodes().label_deltas.len(), 6u);
  }
}

TEST(StoreSerialization, LabelListsAndBitVectors) {
  auto read_labels_value = [](cbor::Item value) {
    GraphStore g;
    auto bytes = edit_graph(g, [&](auto& kv) {
      for (std::size_t i = 0; i < kv.size(); i += 2) {
        if (kv[i].str() == "node_labels") kv[i + 1] = std::move(value);
      }
    });
    return decode_graph(bytes);
  };
  auto lists = [](std::vector<std::uint64_t> offsets, std::vector<std::uint64_t> values) {
    std::vector<cbor::Item> o;
    for (auto v : offsets) o.push_back(cbor::Item::uint(v));
    std::vector<cbor::Item> vs;
    for (auto v : values) vs.push_back(cbor::Item::uint(v));
    std::vector<cbor::Item> kv;
    kv.push_back(cbor::Item::text("offsets"));
    kv.push_back(cbor::Item::array(std::move(o)));
    kv.push_back(cbor::Item::text("values"));
    kv.push_back(cbor::Item::array(std::move(vs)));
    return cbor::Item::map(std::move(kv));
  };
  for (auto [offsets, values] : std::vector<std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>>>{
           {{0, 2}, {5}}, {{}, {}}, {{1, 1}, {}}, {{0, 1, 0}, {9}}}) {
    auto r = read_labels_value(lists(offsets, values));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "packed-list offsets are invalid");
  }
  EXPECT_TRUE(read_labels_value(lists({0}, {})));

  auto read_bits = [](std::uint64_t index, std::uint64_t bits, std::vector<std::uint64_t> words) {
    std::vector<std::uint8_t> out;
    cbor::Encoder enc(out);
    EXPECT_TRUE(enc.write_map_head(4));
    EXPECT_TRUE(enc.write_field("order", kBitOrderTag));
    EXPECT_TRUE(enc.write_text("head"));
    EXPECT_TRUE(enc.write_map_head(2));
    EXPECT_TRUE(enc.write_field("width", std::uint64_t{64}));
    EXPECT_TRUE(enc.write_field("index", index));
    EXPECT_TRUE(enc.write_field("bits", bits));
    EXPECT_TRUE(enc.write_text("data"));
    EXPECT_TRUE(enc.write_array_head(words.size()));
    for (auto w : words) EXPECT_TRUE(enc.write_uint(w));
    cbor::Decoder d(out);
    return deserialize_bit_vector(d);
  };
  EXPECT_FALSE(read_bits(0, 65, {1}));
  auto full = read_bits(0, 64, {0x8000000000000001ULL});
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->test(0));
  EXPECT_TRUE(full->test(63));
  auto shifted = read_bits(3, 61, {0b1000});
  ASSERT_TRUE(shifted);
  EXPECT_TRUE(shifted->test(0));
  EXPECT_EQ(shifted->len(), 61u);
}

TEST(StoreSerialization, CatalogChecks) {
  auto read = [](std::vector<std::pair<std::string, std::uint64_t>> labels,
                 std::vector<std::pair<std::uint64_t, std::string>> label_names, std::uint64_t next_label) {
    std::vector<std::uint8_t> out;
    cbor::Encoder enc(out);
    EXPECT_TRUE(enc.write_map_head(9));
    EXPECT_TRUE(enc.write_text("labels"));
    EXPECT_TRUE(enc.write_map_head(labels.size()));
    for (auto& [n, id] : labels) {
      EXPECT_TRUE(enc.write_text(n));
      EXPECT_TRUE(enc.write_uint(id));
    }
    EXPECT_TRUE(enc.write_text("label_names"));
    EXPECT_TRUE(enc.write_map_head(label_names.size()));
    for (auto& [id, n] : label_names) {
      EXPECT_TRUE(enc.write_uint(id));
      EXPECT_TRUE(enc.write_text(n));
    }
    for (const char* key : {"properties", "relationship_types", "property_names", "relationship_names"}) {
      EXPECT_TRUE(enc.write_text(key));
      EXPECT_TRUE(enc.write_map_head(0));
    }
    EXPECT_TRUE(enc.write_field("next_label", next_label));
    EXPECT_TRUE(enc.write_field("next_property", std::uint64_t{0}));
    EXPECT_TRUE(enc.write_field("next_relationship_type", std::uint64_t{0}));
    cbor::Decoder d(out);
    return deserialize_catalog(d);
  };
  const std::string inconsistent = "schema name dictionaries are inconsistent";
  EXPECT_EQ(test_support::error_of(read({{"A", 1}, {"B", 2}}, {{1, "A"}}, 3)).message(), inconsistent);
  EXPECT_EQ(test_support::error_of(read({{"A", 1}}, {{1, "B"}}, 3)).message(), inconsistent);
  EXPECT_EQ(test_support::error_of(read({{"A", 2}}, {{1, "A"}}, 3)).message(), inconsistent);
  EXPECT_EQ(test_support::error_of(read({{"Person", 5}}, {{5, "Person"}}, 5)).message(),
            "schema next ID precedes an assigned ID");
  auto ok = read({{"Person", 5}}, {{5, "Person"}}, 9);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->next_label(), 9u);
  EXPECT_EQ(test_support::error_of(read({{"X", UINT64_MAX}}, {{UINT64_MAX, "X"}}, UINT64_MAX)).message(),
            "ResultBudgetExceeded: label ID space exhausted");
}

// A stored adjacency with empty CSRs and the given delta log.
cbor::DecodeResult<Adjacency> adjacency_with_deltas(std::vector<cbor::Item> deltas) {
  std::vector<cbor::Item> kv;
  kv.push_back(cbor::Item::text("deltas"));
  kv.push_back(cbor::Item::array(std::move(deltas)));
  for (const char* k : {"outgoing", "incoming"}) {
    std::vector<cbor::Item> csr;
    for (const char* c : {"offsets", "neighbors", "edges"}) {
      csr.push_back(cbor::Item::text(c));
      csr.push_back(cbor::Item::array({}));
    }
    kv.push_back(cbor::Item::text(k));
    kv.push_back(cbor::Item::map(std::move(csr)));
  }
  std::vector<std::uint8_t> out;
  cbor::Encoder enc(out);
  EXPECT_TRUE(cbor::Item::map(std::move(kv)).encode(enc));
  cbor::Decoder d(out);
  return deserialize_adjacency(d);
}

cbor::Item delta_item(cbor::Item name, cbor::Item body) {
  std::vector<cbor::Item> kv;
  kv.push_back(std::move(name));
  kv.push_back(std::move(body));
  return cbor::Item::map(std::move(kv));
}

TEST(StoreSerialization, AdjacencyForms) {
  auto delta = [](const char* name, cbor::Item body) { return delta_item(cbor::Item::text(name), std::move(body)); };
  auto arr = [](std::vector<std::uint64_t> v) {
    std::vector<cbor::Item> items;
    for (auto x : v) items.push_back(cbor::Item::uint(x));
    return cbor::Item::array(std::move(items));
  };
  std::vector<cbor::Item> ok;
  ok.push_back(delta("Insert", arr({0, 1, 7})));
  ok.push_back(delta("Delete", arr({0, 1, 7})));
  auto a = adjacency_with_deltas(std::move(ok));
  ASSERT_TRUE(a) << a.error().describe();
  ASSERT_EQ(a->deltas().len(), 2u);
  EXPECT_EQ(*a->deltas().get(1), AdjacencyDelta::remove(0, 1, 7));
  std::vector<NeighborEdge> pairs;
  a->expand_out(0, pairs);
  EXPECT_TRUE(pairs.empty());

  std::vector<cbor::Item> short_body;
  short_body.push_back(delta("Insert", arr({0, 1})));
  EXPECT_EQ(test_support::error_of(adjacency_with_deltas(std::move(short_body))).message(),
            "invalid length 2, expected struct variant AdjacencyDelta::Insert with 3 elements");
  std::vector<cbor::Item> unknown;
  unknown.push_back(delta("Upsert", arr({0, 1, 2})));
  EXPECT_EQ(test_support::error_of(adjacency_with_deltas(std::move(unknown))).message(),
            "unknown variant `Upsert`, expected `Insert` or `Delete`");
  std::vector<cbor::Item> too_big;
  too_big.push_back(delta("Insert", arr({0, 1, 4294967296ULL})));
  EXPECT_EQ(test_support::error_of(adjacency_with_deltas(std::move(too_big))).message(),
            "invalid value: integer `4294967296`, expected u32");
}

// Deltas spelt as the writer spells them are read in place; any other
// spelling of a delta goes to the general reader. Both give the same deltas
// at every integer head width, and the same error for a value past 32 bits.
TEST(StoreSerialization, AdjacencyDeltaSpellings) {
  const std::vector<std::uint64_t> widths = {0, 23, 24, 255, 256, 65535, 65536, 70000};
  enum class Spelling { Writer, KeysReordered, KeysAsBytes, NameAsBytes, Tagged };
  const auto body = [](Spelling how, std::uint64_t s, std::uint64_t t, std::uint64_t e) {
    const auto key = [how](const char* k) {
      return how == Spelling::KeysAsBytes ? cbor::Item::bytes(k) : cbor::Item::text(k);
    };
    std::vector<cbor::Item> kv;
    if (how == Spelling::KeysReordered) {
      for (auto [k, v] : {std::pair{"edge", e}, std::pair{"source", s}, std::pair{"target", t}}) {
        kv.push_back(key(k));
        kv.push_back(cbor::Item::uint(v));
      }
    } else {
      for (auto [k, v] : {std::pair{"source", s}, std::pair{"target", t}, std::pair{"edge", e}}) {
        kv.push_back(key(k));
        kv.push_back(cbor::Item::uint(v));
      }
    }
    return cbor::Item::map(std::move(kv));
  };
  for (Spelling how :
       {Spelling::Writer, Spelling::KeysReordered, Spelling::KeysAsBytes, Spelling::NameAsBytes, Spelling::Tagged}) {
    std::vector<cbor::Item> items;
    std::vector<AdjacencyDelta> expected;
    for (std::size_t i = 0; i < widths.size() * 2; ++i) {
      const bool insert = i % 2 == 0;
      const auto s = widths[i % widths.size()], t = widths[(i + 3) % widths.size()],
                 e = widths[(i + 5) % widths.size()];
      const char* name = insert ? "Insert" : "Delete";
      cbor::Item d = delta_item(how == Spelling::NameAsBytes ? cbor::Item::bytes(name) : cbor::Item::text(name),
                                body(how, s, t, e));
      items.push_back(how == Spelling::Tagged ? cbor::Item::tag(55799, std::move(d)) : std::move(d));
      const auto s32 = static_cast<std::uint32_t>(s), t32 = static_cast<std::uint32_t>(t),
                 e32 = static_cast<std::uint32_t>(e);
      expected.push_back(insert ? AdjacencyDelta::insert(s32, t32, e32) : AdjacencyDelta::remove(s32, t32, e32));
    }
    auto a = adjacency_with_deltas(std::move(items));
    ASSERT_TRUE(a) << static_cast<int>(how) << ": " << a.error().describe();
    ASSERT_EQ(a->deltas().len(), expected.size()) << static_cast<int>(how);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(*a->deltas().get(i), expected[i]) << i;
  }
  for (std::uint64_t at : {0, 1, 2}) {
    std::vector<std::uint64_t> v = {1, 2, 3};
    v[at] = 4294967296ULL;
    std::vector<cbor::Item> items;
    items.push_back(delta_item(cbor::Item::text("Insert"), body(Spelling::Writer, v[0], v[1], v[2])));
    EXPECT_EQ(test_support::error_of(adjacency_with_deltas(std::move(items))).message(),
              "invalid value: integer `4294967296`, expected u32")
        << at;
  }
}

TEST(StoreSerialization, MutationRecords) {
  const std::vector<GraphMutation> list = {
      mutation::DeclareLabel{"Person", L(1)},
      mutation::InsertNode{node(7, {L(1)}, {{P(2), S("x")}}, 3)},
      mutation::InsertEdge{edge(4, 7, 7, 2, {}, 3, Layer::WORKSPACE)},
      mutation::SetNodeProperty{N(7), P(2), ScalarValue::null(), 3},
      mutation::AddNodeLabels{N(7), {L(1), L(2)}, 3},
      mutation::RemoveNodeLabels{N(7), {L(2)}, 3},
      mutation::SetEdgeProperty{E(4), P(1), I(-3), 3},
      mutation::DeleteNode{N(7), true, 3},
      mutation::DeleteEdge{E(4), 3},
  };
  std::vector<std::uint8_t> out;
  cbor::Encoder enc(out);
  ASSERT_TRUE(serialize_mutation_list(enc, list));
  auto item = cbor::decode_item(out);
  ASSERT_TRUE(item);
  auto back = deserialize_mutation_list(*item);
  ASSERT_TRUE(back) << back.error().describe();
  EXPECT_EQ(*back, list);
}

// A created node's record, field by field as the readers take it, for ids,
// revisions and labels at every head width, each layer, and more labels than
// the one-piece head holds; a bounded sink takes it whole at its exact size
// and refuses it, flagged, at every smaller bound.
TEST(StoreSerialization, NodeRecordBytesAtEveryWidthAndBound) {
  std::vector<StoreLabelId> many;
  for (std::uint64_t l = 0; l < 17; ++l) many.push_back(L(l * 1000));
  std::vector<StoreLabelId> sixteen(many.begin(), many.begin() + 16);
  const std::vector<NodeInput> cases = {
      node(0, {}, {}, 0),
      node(23, {L(24)}, {{P(2), S("x")}}, 24, Layer::KNOWLEDGE),
      node(1ull << 40, {L(1ull << 35), L(255), L(65536)}, {{P(1), I(-5)}, {P(300), ScalarValue::null()}}, 1ull << 33,
           Layer::WORKSPACE),
      node(UINT64_MAX, sixteen, {{P(7), ScalarValue::float_(2.5)}}, UINT64_MAX),
      node(9, many, {{P(7), S("y")}}, 3),
  };
  for (const NodeInput& in : cases) {
    const GraphMutation m = mutation::InsertNode{in};
    const auto expected = test_support::cbor_bytes([&](cbor::Encoder& e) -> types::Result<void> {
      QV_CHECK(e.write_map_head(1));
      QV_CHECK(e.write_text("InsertNode"));
      QV_CHECK(e.write_map_head(5));
      QV_CHECK(e.write_field("id", in.id.value));
      QV_CHECK(e.write_field("layer", types::layer_name(in.layer)));
      QV_CHECK(e.write_field("revision", in.revision));
      QV_CHECK(e.write_text("labels"));
      QV_CHECK(e.write_array_head(in.labels.size()));
      for (StoreLabelId l : in.labels) QV_CHECK(e.write_uint(l.value));
      QV_CHECK(e.write_text("properties"));
      return types::serialize_property_list(e, in.properties);
    });
    const std::string what = std::to_string(in.id.value) + " with " + std::to_string(in.labels.size()) + " labels";
    std::vector<std::uint8_t> out;
    cbor::Encoder enc(out);
    ASSERT_TRUE(serialize(enc, m)) << what;
    EXPECT_EQ(out, expected) << what;
    auto back = deserialize_mutation(cbor::decode_item(out).value());
    ASSERT_TRUE(back) << what;
    EXPECT_EQ(*back, m) << what;

    for (std::size_t bound = 0; bound <= expected.size(); ++bound) {
      types::BoundedEncoding sink(bound);
      auto r = serialize(sink, m);
      if (bound == expected.size()) {
        ASSERT_TRUE(r) << what;
        EXPECT_EQ(sink.bytes(), expected) << what;
      } else {
        ASSERT_FALSE(r) << what << " at " << bound;
        EXPECT_TRUE(sink.exceeded()) << what << " at " << bound;
      }
    }
  }
}

TEST(StoreSerialization, MutationRecordErrors) {
  auto read = [](std::string_view hex_free_description, cbor::Item item) {
    (void)hex_free_description;
    return deserialize_mutation(item);
  };
  auto one = [](cbor::Item key, cbor::Item body) {
    std::vector<cbor::Item> kv;
    kv.push_back(std::move(key));
    kv.push_back(std::move(body));
    return cbor::Item::map(std::move(kv));
  };
  auto uints = [](std::vector<std::uint64_t> v) {
    std::vector<cbor::Item> items;
    for (auto x : v) items.push_back(cbor::Item::uint(x));
    return cbor::Item::array(std::move(items));
  };
  auto fields = [](std::vector<std::pair<cbor::Item, cbor::Item>> entries) {
    std::vector<cbor::Item> kv;
    for (auto& [k, v] : entries) {
      kv.push_back(std::move(k));
      kv.push_back(std::move(v));
    }
    return cbor::Item::map(std::move(kv));
  };
  using cbor::Item;
  const GraphMutation expected = mutation::DeleteEdge{E(4), 9};
  {
    std::vector<std::pair<Item, Item>> e;
    e.emplace_back(Item::text("revision"), Item::uint(9));
    e.emplace_back(Item::text("edge"), Item::uint(4));
    e.emplace_back(Item::text("note"), uints({1, 2}));
    EXPECT_EQ(*read("", one(Item::text("DeleteEdge"), fields(std::move(e)))), expected);
  }
  EXPECT_EQ(*read("", one(Item::text("DeleteEdge"), uints({4, 9}))), expected);
  {
    std::vector<std::pair<Item, Item>> e;
    e.emplace_back(Item::uint(0), Item::uint(4));
    e.emplace_back(Item::uint(1), Item::uint(9));
    EXPECT_EQ(*read("", one(Item::uint(10), fields(std::move(e)))), expected);
  }
  struct Case {
    const char* name;
    Item item;
    const char* message;
  };
  std::vector<Case> cases;
  cases.push_back({"index 11", one(Item::uint(11), uints({4, 9})),
                   "invalid value: integer `11`, expected variant index 0 <= i < 11"});
  {
    std::vector<std::pair<Item, Item>> e;
    e.emplace_back(Item::text("edge"), Item::uint(4));
    cases.push_back({"missing", one(Item::text("DeleteEdge"), fields(std::move(e))), "missing field `revision`"});
  }
  cases.push_back({"short", one(Item::text("DeleteEdge"), uints({4})),
                   "invalid length 1, expected struct variant GraphMutation::DeleteEdge with 2 elements"});
  cases.push_back(
      {"long", one(Item::text("DeleteEdge"), uints({4, 9, 1})), "invalid length 3, expected 2 elements in sequence"});
  cases.push_back({"bare name", Item::text("DeleteEdge"), "invalid type: unit variant, expected struct variant"});
  cases.push_back({"bare insert", Item::text("InsertNode"), "invalid type: unit variant, expected newtype variant"});
  cases.push_back({"unknown", one(Item::text("Upsert"), uints({})),
                   "unknown variant `Upsert`, expected one of `DeclareLabel`, `DeclareProperty`, "
                   "`DeclareRelationshipType`, `InsertNode`, `InsertEdge`, `SetNodeProperty`, `AddNodeLabels`, "
                   "`RemoveNodeLabels`, `SetEdgeProperty`, `DeleteNode`, `DeleteEdge`"});
  {
    std::vector<Item> kv;
    kv.push_back(Item::text("DeleteEdge"));
    kv.push_back(uints({4, 9}));
    kv.push_back(Item::text("DeleteNode"));
    kv.push_back(uints({4, 0, 9}));
    cases.push_back({"two keys", Item::map(std::move(kv)), "invalid value: map, expected map with a single key"});
  }
  {
    std::vector<Item> props;
    props.push_back(uints({1, 2, 3}));
    std::vector<Item> body;
    body.push_back(Item::uint(7));
    body.push_back(Item::text("OBSERVED"));
    body.push_back(Item::uint(1));
    body.push_back(uints({}));
    body.push_back(Item::array(std::move(props)));
    cases.push_back({"three-element pair", one(Item::text("InsertNode"), Item::array(std::move(body))),
                     "invalid length 3, expected 2 elements in sequence"});
  }
  cases.push_back({"short node input", one(Item::text("InsertNode"), uints({7})),
                   "invalid length 1, expected struct NodeInput with 5 elements"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read("", std::move(c.item));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace qv::graph::store_serialization_test
