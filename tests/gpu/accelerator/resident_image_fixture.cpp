#include "gpu/accelerator/resident_image_fixture.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "gpu/accelerator/csr_overlay.h"
#include "gpu/accelerator/metal_pages/mapping.h"
#include "types/document.h"

namespace qv::gpu::resident_image_testing {

using types::ScalarValue;

tensor::Device strict_metal() {
  mtl::DeviceOptions o;
  o.strict = true;
  o.max_buffer_length = 4096 * machvm::page_size();
  return tensor::Device::metal(tensor::MetalDevice::over(mtl::Device::create(o)));
}

graph::PropertyPair prop(std::uint64_t p, ScalarValue v) { return {types::PropertyId{p}, std::move(v)}; }

// Row r's values of the kinds a patch carries, some left out.
std::vector<graph::PropertyPair> simple_kinds(std::uint64_t r) {
  std::vector<graph::PropertyPair> out;
  const auto i = static_cast<std::int64_t>(r);
  if (r % 3) out.push_back(prop(1, ScalarValue::boolean(r % 2 == 0)));
  out.push_back(prop(2, ScalarValue::integer(i * -7 + 3)));
  const double floats[] = {-0.0, 0.0, std::nan(""), -1.5, 2.0, 1e300};
  if (r % 4) out.push_back(prop(3, ScalarValue::float_(floats[r % 6])));
  const char* texts[] = {"", "a", "ab", "b", "\xc3\xa9t\xc3\xa9", "longest text of all", "Zebra"};
  if (r % 5) out.push_back(prop(4, ScalarValue::string(texts[r % 7])));
  out.push_back(prop(6, ScalarValue::date(i - 40000)));
  if (r % 2) out.push_back(prop(7, ScalarValue::local_time(i * 1'000'000'007)));
  if (r % 3 != 1) {
    out.push_back(
        prop(8, ScalarValue::zoned_time(types::ZonedTime{i * 1000, static_cast<std::int32_t>(-3600 * (r % 5))})));
  }
  out.push_back(
      prop(9, ScalarValue::local_date_time(types::LocalDateTime{-i * 86400, static_cast<std::uint32_t>(r % 999)})));
  if (r % 4 != 2) {
    out.push_back(prop(10, ScalarValue::zoned_date_time(types::ZonedDateTime{
                               i, 5, types::SharedText::copy_of(r % 2 ? "Europe/Z\xc3\xbcrich" : "+02:00")})));
  }
  if (r % 3 != 2) {
    std::vector<types::DocumentItem> items;
    for (std::uint64_t k = 0; k < r % 4; ++k)
      items.emplace_back(ScalarValue::integer(i + static_cast<std::int64_t>(k)));
    out.push_back(prop(12, ScalarValue::list(types::DocumentList::new_(std::move(items)).value())));
  }
  if (r % 2) {
    types::DocumentItemMap m;
    m.insert("k", types::DocumentItem(ScalarValue::integer(i)));
    out.push_back(prop(13, ScalarValue::map(types::DocumentMap::new_(std::move(m)).value())));
  }
  const std::uint8_t raw[] = {0, 255, static_cast<std::uint8_t>(r)};
  if (r % 6) out.push_back(prop(5, ScalarValue::bytes(std::span<const std::uint8_t>(raw, r % 4))));
  if (r % 3 != 0) {
    out.push_back(prop(15, r % 2 ? ScalarValue::integer(i) : ScalarValue::string("mixed " + std::to_string(r % 9))));
  }
  if (r % 5 != 3)
    out.push_back(prop(11, ScalarValue::duration(types::Duration{i, -i, i * 60, static_cast<std::int32_t>(-i)})));
  return out;
}

types::Rc<graph::GraphSnapshot> base_store(std::uint64_t nodes, std::uint64_t edges) {
  auto g = types::Rc<graph::GraphSnapshot>::make();
  for (std::uint64_t r = 0; r < nodes; ++r) {
    g->node_ids.push_back(graph::NodeId{r * 2 + 1});
    g->node_layers.push_back(r % 7 == 0 ? types::Layer::KNOWLEDGE : types::Layer::OBSERVED);
    g->node_revisions.push_back(r + 1);
    g->node_live.push_back(r % 11 != 5 ? 1 : 0);
    std::vector<types::LabelId> labels{types::LabelId{r % 3}};
    if (r == 3) labels.push_back(types::LabelId{9});  // the only carrier of label 9
    EXPECT_TRUE(g->node_labels.push(labels));
    EXPECT_TRUE(g->node_properties.push_row(simple_kinds(r)));
  }
  std::vector<graph::EdgeTriple> triples;
  for (std::uint64_t i = 0; i < edges; ++i) {
    const auto s = static_cast<std::uint32_t>(i % nodes), t = static_cast<std::uint32_t>((i * 31 + 7) % nodes);
    g->edge_ids.push_back(graph::EdgeId{i + 1000});
    g->edge_sources.push_back(s);
    g->edge_targets.push_back(t);
    g->edge_types.push_back(graph::StoreRelationshipTypeId(i % 4));
    g->edge_layers.push_back(types::Layer::OBSERVED);
    g->edge_revisions.push_back(UINT64_MAX - i);
    g->edge_live.push_back(1);
    EXPECT_TRUE(g->edge_properties.push_row(simple_kinds(i + 1)));
    triples.push_back(graph::EdgeTriple{s, t, static_cast<std::uint32_t>(i)});
  }
  g->outgoing = *graph::Csr::build_from(nodes, triples, false);
  g->incoming = *graph::Csr::build_from(nodes, triples, true);
  g->revision = 17;
  g->layout_version = 3;
  return g;
}

execution::ResidentProjectImage image_of(types::Rc<graph::GraphSnapshot> g) {
  auto image = execution::ResidentProjectImage::graph_only(std::move(g));
  image.bookmark = types::Bookmark{4, 9};
  return image;
}

// --- comparing two device images ---------------------------------------------

namespace {

void same_table(UploadedPropertyColumns& a, UploadedPropertyColumns& b, const std::string& what) {
  auto keys = [](const auto& m) {
    std::vector<std::uint64_t> k;
    for (const auto& [p, c] : m) k.push_back(p.value);
    return k;
  };
  auto each = [&](auto& ma, auto& mb, const std::string& kind, auto&& lanes) {
    ASSERT_EQ(keys(ma), keys(mb)) << what << " " << kind;
    for (auto& [p, ca] : ma) {
      auto& cb = mb.at(p);
      const std::string w = what + " " + kind + " " + std::to_string(p.value);
      same_lane<std::uint8_t>(ca.validity, cb.validity, w + " validity");
      lanes(ca, cb, host<std::uint8_t>(ca.validity), w);
    }
  };
  auto ints = [](IntegerColumn& x, IntegerColumn& y, const auto& v, const std::string& w) {
    EXPECT_EQ(x.rows, y.rows) << w;
    same_masked<std::int64_t>(x.values, y.values, v, w);
  };
  each(a.integers, b.integers, "integer", ints);
  each(a.dates, b.dates, "date", ints);
  each(a.local_times, b.local_times, "local time", ints);
  each(a.booleans, b.booleans, "boolean", [](BooleanColumn& x, BooleanColumn& y, const auto& v, const auto& w) {
    EXPECT_EQ(x.rows, y.rows) << w;
    same_masked<std::uint8_t>(x.values, y.values, v, w);
  });
  each(a.floats, b.floats, "float", [](FloatColumn& x, FloatColumn& y, const auto& v, const auto& w) {
    EXPECT_EQ(x.rows, y.rows) << w;
    same_masked<std::int64_t>(x.values, y.values, v, w);
    same_masked<std::int64_t>(x.order_keys, y.order_keys, v, w + " keys");
  });
  each(a.strings, b.strings, "string", [](StringColumn& x, StringColumn& y, const auto& v, const auto& w) {
    EXPECT_EQ(x.rows, y.rows) << w;
    EXPECT_EQ(x.max_bytes, y.max_bytes) << w;
    EXPECT_EQ(x.max_bytes_rows, y.max_bytes_rows) << w;
    same_masked<std::uint32_t>(x.ids, y.ids, v, w);
  });
  each(a.zoned_times, b.zoned_times, "zoned time",
       [](ZonedTimeColumn& x, ZonedTimeColumn& y, const auto& v, const auto& w) {
         EXPECT_EQ(x.rows, y.rows) << w;
         same_masked<std::int64_t>(x.nanos, y.nanos, v, w);
         same_masked<std::int64_t>(x.offsets, y.offsets, v, w + " offsets");
       });
  each(a.local_date_times, b.local_date_times, "local date-time",
       [](LocalDateTimeColumn& x, LocalDateTimeColumn& y, const auto& v, const auto& w) {
         EXPECT_EQ(x.rows, y.rows) << w;
         same_masked<std::int64_t>(x.seconds, y.seconds, v, w);
         same_masked<std::uint32_t>(x.nanos, y.nanos, v, w + " nanos");
       });
  each(a.zoned_date_times, b.zoned_date_times, "zoned date-time",
       [](ZonedDateTimeColumn& x, ZonedDateTimeColumn& y, const auto& v, const auto& w) {
         EXPECT_EQ(x.rows, y.rows) << w;
         EXPECT_EQ(x.max_timezone_bytes, y.max_timezone_bytes) << w;
         EXPECT_EQ(x.max_timezone_rows, y.max_timezone_rows) << w;
         same_masked<std::int64_t>(x.seconds, y.seconds, v, w);
         same_masked<std::uint32_t>(x.nanos, y.nanos, v, w + " nanos");
         same_masked<std::uint32_t>(x.timezones, y.timezones, v, w + " zones");
       });
  each(a.durations, b.durations, "duration", [](DurationColumn& x, DurationColumn& y, const auto& v, const auto& w) {
    EXPECT_EQ(x.rows, y.rows) << w;
    same_masked<std::int64_t>(x.months, y.months, v, w);
    same_masked<std::int64_t>(x.days, y.days, v, w + " days");
    same_masked<std::int64_t>(x.seconds, y.seconds, v, w + " seconds");
    same_masked<std::int64_t>(x.nanos, y.nanos, v, w + " nanos");
  });
  auto docs = [](DocumentColumn& x, DocumentColumn& y, const auto&, const std::string& w) {
    EXPECT_EQ(x.rows, y.rows) << w;
    EXPECT_EQ(x.max_entry_bytes, y.max_entry_bytes) << w;
    EXPECT_EQ(host<std::uint32_t>(OptTensor(x.spans)), host<std::uint32_t>(OptTensor(y.spans))) << w << " spans";
    same_lane<std::uint8_t>(x.payload, y.payload, w + " payload");
  };
  each(a.lists, b.lists, "list", docs);
  each(a.maps, b.maps, "map", docs);
  each(a.bytes, b.bytes, "bytes", docs);
  EXPECT_EQ(keys(a.byte_validity), keys(b.byte_validity)) << what;
  for (auto& [p, v] : a.byte_validity) same_lane<std::uint8_t>(v, a.bytes.at(p).validity, what + " byte validity");
  each(a.mixed, b.mixed, "mixed", [](MixedColumn& x, MixedColumn& y, const auto&, const std::string& w) {
    EXPECT_EQ(x.max_string_bytes, y.max_string_bytes) << w;
    EXPECT_EQ(x.max_order_bytes, y.max_order_bytes) << w;
    EXPECT_EQ(x.zoned_date_times, y.zoned_date_times) << w;
    EXPECT_EQ(host<std::uint32_t>(OptTensor(x.spans)), host<std::uint32_t>(OptTensor(y.spans))) << w << " spans";
    same_lane<std::uint8_t>(x.payload, y.payload, w + " payload");
  });
  EXPECT_EQ(a.composite_properties, b.composite_properties) << what;
  ASSERT_TRUE(a.dictionary && b.dictionary) << what;
  auto da = resident_string_dictionary_host(*a.dictionary);
  auto db = resident_string_dictionary_host(*b.dictionary);
  ASSERT_TRUE(da && db);
  EXPECT_EQ((*da)->values(), (*db)->values()) << what << " dictionary";
  // The cached view a patch keeps equals what the device holds.
  StringDictionary reread = *a.dictionary;
  reread.host.reset();
  EXPECT_EQ((*resident_string_dictionary_host(reread))->values(), (*db)->values()) << what;
  same_lane<std::uint32_t>(a.dictionary->offsets, b.dictionary->offsets, what + " dictionary offsets");
  same_lane<std::uint8_t>(a.dictionary->bytes, b.dictionary->bytes, what + " dictionary bytes");
  // Ranks a patch owes are made from its host view at the first read.
  auto ra = resident_string_dictionary_rank_column(*a.dictionary);
  auto rb = resident_string_dictionary_rank_column(*b.dictionary);
  ASSERT_TRUE(ra && rb) << what;
  EXPECT_EQ(resident_string_dictionary_has_ranks(*a.dictionary), resident_string_dictionary_has_ranks(*b.dictionary))
      << what;
  same_lane<std::uint32_t>(*ra, *rb, what + " dictionary ranks");
  EXPECT_EQ(a.dictionary->max_entry_bytes, b.dictionary->max_entry_bytes) << what;
}

}  // namespace

// One direction's overlay as staged: nothing left pending, the slot count
// in word 0, and the device words resolving exactly the host copy's rows,
// each inside its payload span; every other row reads as not replaced.
void expect_sound_overlay(const GpuResident& image, bool outgoing, const std::string& what) {
  const ResidentCsrOverlay& o = outgoing ? image.outgoing_overlay : image.incoming_overlay;
  EXPECT_TRUE(o.pending.empty()) << what;
  const auto words = host<std::uint32_t>(o.words);
  if (!o.words) {
    EXPECT_TRUE(o.rows.empty()) << what;
    return;
  }
  ASSERT_GE(words.size(), 2u) << what;
  ASSERT_EQ(words.size() % 2, 0u) << what;
  ASSERT_EQ(words[0], words.size() / 2) << what;
  const std::uint32_t slots = words[0];
  std::uint64_t replaced = 0;
  for (std::uint64_t r = 0; r < image.node_count; ++r) {
    std::uint32_t link = words[1];
    for (int bit = 31; bit >= 0 && link != 0; --bit) {
      ASSERT_LT(link, slots) << what << " row " << r;
      link = words[2ull * link + ((r >> bit) & 1)];
    }
    ASSERT_LT(link, slots) << what << " row " << r;
    const auto* row = o.rows.get(csr_overlay_key(r));
    ASSERT_EQ(row != nullptr, link != 0) << what << " row " << r << " replaced in one copy only";
    if (row == nullptr) continue;
    ++replaced;
    const std::uint32_t begin = words[2ull * link], end = words[2ull * link + 1];
    ASSERT_LE(begin, end) << what << " row " << r;
    ASSERT_LE(end, slots) << what << " row " << r;
    ASSERT_EQ(end - begin, (*row)->neighbors.size()) << what << " row " << r;
    const structure_delta::PayloadSpan span = (*row)->span;
    if (begin != end) {
      ASSERT_NE(span.capacity, 0u) << what << " row " << r;
      EXPECT_EQ(span.start, begin) << what << " row " << r;
      EXPECT_LE(end - begin, span.capacity) << what << " row " << r;
    }
    for (std::uint32_t p = begin; p < end; ++p) {
      ASSERT_EQ(words[2ull * p], (*row)->neighbors[p - begin]) << what << " row " << r;
      ASSERT_EQ(words[2ull * p + 1], (*row)->edges[p - begin]) << what << " row " << r;
    }
  }
  EXPECT_EQ(replaced, o.rows.len()) << what;
}

// A revision column as a reader sees it: the values kept beside it laid on.
std::vector<std::int64_t> revisions_of(const OptTensor& column, const ResidentRowValues& kept) {
  std::vector<std::int64_t> v = host<std::int64_t>(column);
  kept.lay_on(v);
  return v;
}

// The patched image against one built from scratch, entry by entry.
void expect_same_image(GpuResident& a, GpuResident& b, const std::string& what) {
  EXPECT_EQ(a.project, b.project) << what;
  EXPECT_EQ(a.bookmark, b.bookmark) << what;
  EXPECT_EQ(a.graph_revision, b.graph_revision) << what;
  EXPECT_EQ(a.layout_version, b.layout_version) << what;
  EXPECT_EQ(a.node_count, b.node_count) << what;
  EXPECT_EQ(a.edge_count, b.edge_count) << what;
  EXPECT_EQ(a.active_node_count, b.active_node_count) << what;
  EXPECT_EQ(a.active_edge_count, b.active_edge_count) << what;
  same_lane<std::int64_t>(a.node_ids, b.node_ids, what + " node ids");
  same_lane<std::int64_t>(a.node_order_keys, b.node_order_keys, what + " node order keys");
  EXPECT_TRUE(b.node_revision_rows.empty() && b.edge_revision_rows.empty()) << what << " (fresh build)";
  EXPECT_EQ(revisions_of(a.node_revisions, a.node_revision_rows), host<std::int64_t>(b.node_revisions))
      << what << " node revisions";
  same_lane<std::uint8_t>(a.node_active, b.node_active, what + " node active");
  same_lane<std::uint8_t>(a.node_layers, b.node_layers, what + " node layers");
  same_lane<std::uint32_t>(a.node_label_offsets, b.node_label_offsets, what + " label offsets");
  same_lane<std::int64_t>(a.node_label_values, b.node_label_values, what + " label values");
  EXPECT_EQ(a.label_counts, b.label_counts) << what;
  ASSERT_EQ(a.label_bitmaps.size(), b.label_bitmaps.size()) << what;
  for (const auto& [label, bits] : b.label_bitmaps) {
    ASSERT_TRUE(a.label_bitmaps.contains(label)) << what << " label " << label.value;
    same_lane<std::uint8_t>(a.label_bitmaps.at(label), bits, what + " bitmap");
  }
  same_lane<std::int64_t>(a.edge_ids, b.edge_ids, what + " edge ids");
  same_lane<std::uint32_t>(a.edge_sources, b.edge_sources, what + " edge sources");
  same_lane<std::uint32_t>(a.edge_targets, b.edge_targets, what + " edge targets");
  same_lane<std::int64_t>(a.edge_types, b.edge_types, what + " edge types");
  EXPECT_EQ(revisions_of(a.edge_revisions, a.edge_revision_rows), host<std::int64_t>(b.edge_revisions))
      << what << " edge revisions";
  same_lane<std::uint8_t>(a.edge_layers, b.edge_layers, what + " edge layers");
  same_lane<std::uint8_t>(a.edge_active, b.edge_active, what + " edge active");
  for (const bool outgoing : {true, false}) {
    const std::string side = what + (outgoing ? " outgoing" : " incoming");
    expect_sound_overlay(a, outgoing, side);
    EXPECT_TRUE((outgoing ? b.outgoing_overlay : b.incoming_overlay).rows.empty()) << side << " (fresh build)";
    EXPECT_EQ(host<std::uint32_t>(outgoing ? a.outgoing_offsets : a.incoming_offsets).size(), a.node_count + 1) << side;
    for (std::uint64_t r = 0; r < b.node_count; ++r) {
      auto x = csr_row(a, outgoing, r);
      auto y = csr_row(b, outgoing, r);
      ASSERT_TRUE(x && y && *x && *y) << side << " row " << r;
      ASSERT_TRUE(std::ranges::equal((*x)->neighbors, (*y)->neighbors)) << side << " neighbours of row " << r;
      ASSERT_TRUE(std::ranges::equal((*x)->edges, (*y)->edges)) << side << " relationships of row " << r;
    }
  }
  same_table(a.node_properties, b.node_properties, what + " nodes");
  same_table(a.edge_properties, b.edge_properties, what + " relationships");
}

// --- the deltas ---------------------------------------------------------------

graph::NodeDeviceDelta node(std::uint32_t row, std::uint64_t id, std::vector<std::uint64_t> labels,
                            std::vector<graph::PropertyPair> props, bool live, bool complete) {
  graph::NodeDeviceDelta n;
  for (auto l : labels) n.labels.push_back(types::LabelId{l});
  n.properties = std::move(props);
  n.id = graph::NodeId{id};
  n.revision = 99;
  n.row = row;
  n.live = live;
  n.complete = complete;
  n.layer = types::Layer::WORKSPACE;
  return n;
}

graph::EdgeDeviceDelta edge(std::uint32_t row, std::uint64_t id, std::uint32_t s, std::uint32_t t,
                            std::vector<graph::PropertyPair> props, bool live, bool complete) {
  return graph::EdgeDeviceDelta{
      std::move(props), graph::EdgeId{id},      graph::StoreRelationshipTypeId(2), 98, row, s, t, live,
      complete,         types::Layer::KNOWLEDGE};
}

// The adjacency rows of `rows` after the delta's relationships, as the
// writer sends them.
void adjacency_of(const graph::GraphSnapshot& g, execution::ResidentProjectDelta& d) {
  std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>> out, in;
  std::set<std::uint32_t> touched_out, touched_in;
  std::map<std::uint32_t, const graph::EdgeDeviceDelta*> changed;
  for (const auto& e : d.relationships) changed[e.row] = &e;
  for (const auto& [row, e] : changed) touched_out.insert(e->source), touched_in.insert(e->target);
  const std::uint64_t edges = std::max<std::uint64_t>(d.edge_count, g.edge_ids.size());
  for (std::uint32_t r = 0; r < edges; ++r) {
    std::uint32_t s, t;
    if (auto it = changed.find(r); it != changed.end()) {
      if (!it->second->live) continue;
      s = it->second->source, t = it->second->target;
    } else {
      if (r < g.edge_sources.size() && r < g.edge_ids.size()) {
        s = g.edge_sources[r], t = g.edge_targets[r];
        if (r < g.edge_ids.size() && (g.edge_live[r] == 0)) continue;
      } else {
        continue;
      }
    }
    out[s].push_back({t, r});
    in[t].push_back({s, r});
  }
  for (std::uint32_t r : touched_out) {
    graph::AdjacencyRowDeviceDelta a;
    a.row = r;
    for (auto [n, e] : out[r]) a.neighbors.push_back(n), a.edges.push_back(e);
    d.outgoing_adjacency.push_back(std::move(a));
  }
  for (std::uint32_t r : touched_in) {
    graph::AdjacencyRowDeviceDelta a;
    a.row = r;
    for (auto [n, e] : in[r]) a.neighbors.push_back(n), a.edges.push_back(e);
    d.incoming_adjacency.push_back(std::move(a));
  }
}

}  // namespace qv::gpu::resident_image_testing
