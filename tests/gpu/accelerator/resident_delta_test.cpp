#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>

#include "gpu/accelerator/csr_overlay.h"
#include "gpu/accelerator/metal_pages/mapping.h"
#include "gpu/accelerator/metal_pages/write_pages.h"
#include "gpu/accelerator/resident_delta.h"
#include "gpu/metal/resident_rebuild.h"
#include "types/document.h"

namespace qv::gpu::resident_delta_test {
namespace {

using types::ErrorCode;
using types::ScalarValue;

tensor::Device strict_metal() {
  mtl::DeviceOptions o;
  o.strict = true;
  o.max_buffer_length = 4096 * machvm::page_size();
  return tensor::Device::metal(tensor::MetalDevice::over(mtl::Device::create(o)));
}

template <typename T>
std::vector<T> host(const OptTensor& t) {
  if (!t) return {};
  auto v = tensor_to_host<T>(*t);
  EXPECT_TRUE(v) << v.error().message();
  return v ? *v : std::vector<T>{};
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

template <typename T>
void same_lane(const OptTensor& a, const OptTensor& b, const std::string& what) {
  EXPECT_EQ(host<T>(a), host<T>(b)) << what;
}
template <typename T>
void same_masked(const OptTensor& a, const OptTensor& b, const std::vector<std::uint8_t>& valid,
                 const std::string& what) {
  const auto x = host<T>(a), y = host<T>(b);
  ASSERT_EQ(x.size(), y.size()) << what;
  for (std::size_t r = 0; r < x.size() && r < valid.size(); ++r)
    if (valid[r]) {
      EXPECT_EQ(x[r], y[r]) << what << " row " << r;
    }
}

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
  same_lane<std::uint32_t>(a.dictionary->ranks, b.dictionary->ranks, what + " dictionary ranks");
  EXPECT_EQ(a.dictionary->max_entry_bytes, b.dictionary->max_entry_bytes) << what;
}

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
    const auto* span = o.spans.get(csr_overlay_key(r));
    if (begin != end) {
      ASSERT_TRUE(span != nullptr) << what << " row " << r;
      EXPECT_EQ(span->start, begin) << what << " row " << r;
      EXPECT_LE(end - begin, span->capacity) << what << " row " << r;
    }
    for (std::uint32_t p = begin; p < end; ++p) {
      ASSERT_EQ(words[2ull * p], (*row)->neighbors[p - begin]) << what << " row " << r;
      ASSERT_EQ(words[2ull * p + 1], (*row)->edges[p - begin]) << what << " row " << r;
    }
  }
  EXPECT_EQ(replaced, o.rows.len()) << what;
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
  EXPECT_EQ(a.node_rows.len(), b.node_rows.len()) << what;
  EXPECT_EQ(a.edge_rows.len(), b.edge_rows.len()) << what;
  const auto ids = host<std::int64_t>(b.node_ids);
  for (std::int64_t id : ids) {
    EXPECT_EQ(graph::stable_id_row(a.node_rows, static_cast<std::uint64_t>(id)),
              graph::stable_id_row(b.node_rows, static_cast<std::uint64_t>(id)))
        << what;
  }
  for (std::int64_t id : host<std::int64_t>(b.edge_ids)) {
    EXPECT_EQ(graph::stable_id_row(a.edge_rows, static_cast<std::uint64_t>(id)),
              graph::stable_id_row(b.edge_rows, static_cast<std::uint64_t>(id)))
        << what;
  }
  same_lane<std::int64_t>(a.node_ids, b.node_ids, what + " node ids");
  same_lane<std::int64_t>(a.node_order_keys, b.node_order_keys, what + " node order keys");
  same_lane<std::int64_t>(a.node_revisions, b.node_revisions, what + " node revisions");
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
  same_lane<std::int64_t>(a.edge_revisions, b.edge_revisions, what + " edge revisions");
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
                            std::vector<graph::PropertyPair> props, bool live = true, bool complete = true) {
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
                            std::vector<graph::PropertyPair> props = {}, bool live = true, bool complete = true) {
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

struct Case {
  std::string name;
  std::function<void(const graph::GraphSnapshot&, execution::ResidentProjectDelta&)> make;
  bool patched = true;
  bool large = false;  // also over the store whose columns span many pages
};

std::vector<Case> cases() {
  return {
      {"bookmark only", [](const auto&, auto&) {}},
      {"create a node with every carried kind and new strings",
       [](const auto& g, auto& d) {
         const auto r = static_cast<std::uint32_t>(g.node_ids.size());
         d.node_count = r + 1;
         d.nodes.push_back(node(r, 5001, {1, 12},
                                {prop(1, ScalarValue::boolean(true)), prop(2, ScalarValue::integer(-5)),
                                 prop(3, ScalarValue::float_(-0.0)), prop(4, ScalarValue::string("aardvark")),
                                 prop(6, ScalarValue::date(3)), prop(7, ScalarValue::local_time(9))}));
       }},
      {"create relationships between existing nodes",
       [](const auto& g, auto& d) {
         const auto m = static_cast<std::uint32_t>(g.edge_ids.size());
         d.edge_count = m + 2;
         d.relationships.push_back(edge(m, 90001, 0, 5, {prop(2, ScalarValue::integer(1))}));
         d.relationships.push_back(edge(m + 1, 90002, 7, 7, {prop(4, ScalarValue::string("self loop"))}));
         adjacency_of(g, d);
       }},
      {"delete a node and its relationships",
       [](const auto& g, auto& d) {
         d.nodes.push_back(node(3, g.node_ids[3].value, {}, {}, false));
         for (std::uint32_t r = 0; r < g.edge_ids.size(); ++r) {
           if (g.edge_sources[r] == 3 || g.edge_targets[r] == 3)
             d.relationships.push_back(edge(r, g.edge_ids[r].value, g.edge_sources[r], g.edge_targets[r], {}, false));
         }
         adjacency_of(g, d);
       }},
      {"set each carried kind on existing rows",
       [](const auto& g, auto& d) {
         d.nodes.push_back(node(1, g.node_ids[1].value, {1},
                                {prop(1, ScalarValue::boolean(false)), prop(2, ScalarValue::integer(INT64_MIN)),
                                 prop(3, ScalarValue::float_(std::nan(""))), prop(4, ScalarValue::string("b")),
                                 prop(6, ScalarValue::date(-1)), prop(7, ScalarValue::local_time(0))},
                                true, false));
         d.relationships.push_back(edge(2, g.edge_ids[2].value, g.edge_sources[2], g.edge_targets[2],
                                        {prop(3, ScalarValue::float_(7.25))}, true, false));
       }},
      {"remove properties and the longest text",
       [](const auto& g, auto& d) {
         for (std::uint32_t r = 0; r < g.node_ids.size(); ++r) {
           if (r % 7 == 5) {
             d.nodes.push_back(node(r, g.node_ids[r].value, {r % 3},
                                    {prop(4, ScalarValue::null()), prop(3, ScalarValue::null())}, true, false));
           }
         }
       },
       true, true},
      {"labels set and removed, the last carrier of a label gone",
       [](const auto& g, auto& d) {
         d.nodes.push_back(node(0, g.node_ids[0].value, {0, 5, 6}, {}, true, false));
         d.nodes.push_back(node(3, g.node_ids[3].value, {0}, {}, true, false));
         d.nodes.push_back(node(4, g.node_ids[4].value, {}, {}, true, false));
       }},
      {"labels replaced in place, their lists keeping their lengths",
       [](const auto& g, auto& d) {
         d.nodes.push_back(node(2, g.node_ids[2].value, {1}, {}, true, false));
         d.nodes.push_back(node(3, g.node_ids[3].value, {0, 12}, {}, true, false));  // the last of label 9 goes
         const auto n = static_cast<std::uint32_t>(g.node_ids.size());
         d.node_count = n + 2;
         d.nodes.push_back(node(n + 1, 777, {2, 3, 4}, {}));  // row n stays an empty appended row
       }},
      {"a new property and a complete entry replacing a row",
       [](const auto& g, auto& d) {
         d.nodes.push_back(node(2, g.node_ids[2].value, {2}, {prop(40, ScalarValue::integer(4))}, true, true));
         d.nodes.push_back(node(6, g.node_ids[6].value, {0}, {prop(41, ScalarValue::string("zz top"))}, true, false));
       }},
      {"strings sorting among the dictionary",
       [](const auto& g, auto& d) {
         const char* texts[] = {"", "A", "aa", "ab0", "zzzz", "\xc3\xa9", "Zebra", "Zebr", "m"};
         std::uint32_t r = 0;
         for (const char* t : texts) {
           d.nodes.push_back(node(r, g.node_ids[r].value, {r % 3}, {prop(4, ScalarValue::string(t))}, true, false));
           r += 2;
         }
       }},
      {"16,384 new nodes with relationships in one delta",
       [](const auto& g, auto& d) {
         const auto n = static_cast<std::uint32_t>(g.node_ids.size());
         const auto m = static_cast<std::uint32_t>(g.edge_ids.size());
         d.node_count = n + 12'000;
         d.edge_count = m + 4'384;
         for (std::uint32_t i = 0; i < 12'000; ++i) {
           d.nodes.push_back(node(
               n + i, 100'000 + i, {i % 4},
               {prop(2, ScalarValue::integer(i)), prop(4, ScalarValue::string("new " + std::to_string(i % 300)))}));
         }
         for (std::uint32_t i = 0; i < 4'384; ++i) d.relationships.push_back(edge(m + i, 200'000 + i, i % n, n + i));
         adjacency_of(g, d);
       },
       true, true},
      {"a larger delta is rebuilt",
       [](const auto& g, auto& d) {
         const auto n = static_cast<std::uint32_t>(g.node_ids.size());
         d.node_count = n + 16'385;
         for (std::uint32_t i = 0; i < 16'385; ++i) d.nodes.push_back(node(n + i, 300'000 + i, {1}, {}));
       },
       false},
      {"properties turning mixed, and a mixed column patched",
       [](const auto& g, auto& d) {
         d.nodes.push_back(node(0, g.node_ids[0].value, {1}, {prop(3, ScalarValue::float_(2.5))}, true, false));
         d.nodes.push_back(node(1, g.node_ids[1].value, {1},
                                {prop(2, ScalarValue::string("now the longest text")),
                                 prop(10, ScalarValue::integer(1)), prop(15, ScalarValue::float_(-1.0))},
                                true, false));
         d.nodes.push_back(node(2, g.node_ids[2].value, {1},
                                {prop(3, ScalarValue::integer(7)), prop(15, ScalarValue::null())}, true, false));
         d.nodes.push_back(
             node(4, g.node_ids[4].value, {1}, {prop(15, ScalarValue::string("longer mixed text here"))}, true, false));
       },
       true, true},
      {"entries out of row order, a row named twice, a column turning mixed among them",
       [](const auto& g, auto& d) {
         d.nodes.push_back(node(5, g.node_ids[5].value, {1}, {prop(2, ScalarValue::integer(11))}, true, false));
         d.nodes.push_back(node(1, g.node_ids[1].value, {1}, {prop(2, ScalarValue::string("mixed now"))}, true, false));
         d.nodes.push_back(node(3, g.node_ids[3].value, {0}, {prop(2, ScalarValue::null())}, true, false));
         // The later entry of row 5 stands, and of one property named twice
         // in an entry, the later value.
         d.nodes.push_back(node(5, g.node_ids[5].value, {2},
                                {prop(2, ScalarValue::integer(12)), prop(4, ScalarValue::string("first")),
                                 prop(4, ScalarValue::string("second"))},
                                true, false));
         d.nodes.push_back(node(0, g.node_ids[0].value, {1}, {prop(2, ScalarValue::integer(13))}, true, false));
       }},
      {"integer entries out of row order, a row named twice",
       [](const auto& g, auto& d) {
         for (std::uint32_t r : {9u, 2u, 9u, 4u, 0u, 2u}) {
           d.nodes.push_back(node(r, g.node_ids[r].value, {r % 3},
                                  {prop(2, ScalarValue::integer(100 + r + d.nodes.size()))}, true, false));
         }
       }},
      {"temporal kinds set, a new zone name among them",
       [](const auto& g, auto& d) {
         d.nodes.push_back(node(1, g.node_ids[1].value, {1},
                                {prop(11, ScalarValue::duration(types::Duration{1, 2, 3, -4})),
                                 prop(8, ScalarValue::zoned_time(types::ZonedTime{5, 3600})),
                                 prop(9, ScalarValue::local_date_time(types::LocalDateTime{-9, 7})),
                                 prop(10, ScalarValue::zoned_date_time(types::ZonedDateTime{
                                              1, 2, types::SharedText::copy_of("America/Argentina/Buenos_Aires")}))},
                                true, false));
         d.nodes.push_back(node(3, g.node_ids[3].value, {0, 9}, {prop(10, ScalarValue::null())}, true, false));
         d.nodes.push_back(node(5, g.node_ids[5].value, {2}, {prop(2, ScalarValue::integer(5))}, true, true));
       }},
      {"documents set, removed and new",
       [](const auto& g, auto& d) {
         std::vector<types::DocumentItem> items;
         for (int k = 0; k < 40; ++k) items.emplace_back(ScalarValue::string("a long list entry"));
         d.nodes.push_back(node(1, g.node_ids[1].value, {1},
                                {prop(12, ScalarValue::list(types::DocumentList::new_(std::move(items)).value())),
                                 prop(5, ScalarValue::null())},
                                true, false));
         const std::uint8_t raw[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
         d.nodes.push_back(
             node(4, g.node_ids[4].value, {1},
                  {prop(5, ScalarValue::bytes(std::span<const std::uint8_t>(raw))), prop(13, ScalarValue::null()),
                   prop(14, ScalarValue::bytes(std::span<const std::uint8_t>()))},
                  true, false));
         d.nodes.push_back(node(7, g.node_ids[7].value, {1}, {}, true, true));  // every document removed
       }},
      {"new rows naming their properties in changing orders and subsets, texts repeated across rows",
       [](const auto& g, auto& d) {
         const auto n = static_cast<std::uint32_t>(g.node_ids.size());
         d.node_count = n + 600;
         for (std::uint32_t i = 0; i < 600; ++i) {
           std::vector<graph::PropertyPair> props;
           const ScalarValue text = ScalarValue::string(i % 5 == 0 ? "ab" : "repeat " + std::to_string(i % 7));
           // Each row names the properties in another order; some rows skip
           // one, a property first seen late, one text under two properties.
           switch (i % 4) {
             case 0:
               props = {prop(2, ScalarValue::integer(i)), prop(4, text), prop(3, ScalarValue::float_(i * 0.25))};
               break;
             case 1: props = {prop(3, ScalarValue::float_(-1.0 * i)), prop(2, ScalarValue::integer(-7))}; break;
             case 2: props = {prop(4, text), prop(41, text), prop(2, ScalarValue::null())}; break;
             default:
               props = {prop(42, ScalarValue::integer(i)), prop(4, ScalarValue::null()),
                        prop(3, ScalarValue::float_(0.5))};
           }
           d.nodes.push_back(node(n + i, 400'000 + i, {i % 3}, std::move(props)));
         }
       },
       true, true},
      {"new rows with gaps and out of row order, beside changed existing rows",
       [](const auto& g, auto& d) {
         const auto n = static_cast<std::uint32_t>(g.node_ids.size());
         const auto m = static_cast<std::uint32_t>(g.edge_ids.size());
         d.node_count = n + 9;  // rows n+1, n+3, n+4, n+7 and n+8 stay empty
         d.edge_count = m + 6;  // relationship rows m+1 and m+4 and m+5 stay empty
         for (std::uint32_t k : {5u, 0u, 6u, 2u}) {
           d.nodes.push_back(
               node(n + k, 500'000 + k, {k % 2, 7},
                    {prop(2, ScalarValue::integer(k)), prop(4, ScalarValue::string("gap " + std::to_string(k)))}));
         }
         d.nodes.push_back(node(4, g.node_ids[4].value, {1}, {prop(2, ScalarValue::integer(-4))}, true, false));
         for (std::uint32_t k : {3u, 0u, 2u})
           d.relationships.push_back(edge(m + k, 600'000 + k, k, n + 5, {prop(2, ScalarValue::integer(k))}));
         adjacency_of(g, d);
       },
       true, true},
      {"a few new rows far apart, most rows gained left empty",
       [](const auto& g, auto& d) {
         const auto n = static_cast<std::uint32_t>(g.node_ids.size());
         d.node_count = n + 300;
         for (std::uint32_t k : {299u, 3u, 150u}) {
           d.nodes.push_back(node(n + k, 800'000 + k, {1},
                                  {prop(2, ScalarValue::integer(k)), prop(3, ScalarValue::float_(k * 0.5)),
                                   prop(4, ScalarValue::string("far " + std::to_string(k)))}));
         }
       },
       true, true},
      {"new rows write a typed column until one turns it mixed",
       [](const auto& g, auto& d) {
         const auto n = static_cast<std::uint32_t>(g.node_ids.size());
         d.node_count = n + 40;
         for (std::uint32_t i = 0; i < 40; ++i) {
           ScalarValue v = i == 25 ? ScalarValue::string("now mixed") : ScalarValue::integer(i * 3);
           d.nodes.push_back(node(n + i, 700'000 + i, {1}, {prop(43, std::move(v)), prop(3, ScalarValue::float_(i))}));
         }
       },
       true, true},
      {"one kind per property, nulls before and after its values, on existing and new rows",
       [](const auto& g, auto& d) {
         const auto n = static_cast<std::uint32_t>(g.node_ids.size());
         d.node_count = n + 30;
         // Existing rows: an integer column nulled, set and nulled again; a
         // new float column first named by a null; a text column set and
         // cleared by a complete entry.
         d.nodes.push_back(node(0, g.node_ids[0].value, {1},
                                {prop(2, ScalarValue::null()), prop(50, ScalarValue::null())}, true, false));
         d.nodes.push_back(node(1, g.node_ids[1].value, {1},
                                {prop(2, ScalarValue::integer(-1)), prop(50, ScalarValue::float_(0.5)),
                                 prop(4, ScalarValue::string("set on an old row"))},
                                true, false));
         d.nodes.push_back(node(2, g.node_ids[2].value, {2}, {prop(50, ScalarValue::float_(-2))}, true, true));
         d.nodes.push_back(node(3, g.node_ids[3].value, {0},
                                {prop(2, ScalarValue::null()), prop(4, ScalarValue::null())}, true, false));
         for (std::uint32_t i = 0; i < 30; ++i) {
           std::vector<graph::PropertyPair> props;
           props.push_back(prop(2, i % 4 == 0 ? ScalarValue::null() : ScalarValue::integer(i)));
           props.push_back(prop(50, i < 3 || i % 5 == 0 ? ScalarValue::null() : ScalarValue::float_(i * 0.25)));
           props.push_back(prop(4, i % 3 ? ScalarValue::string("kind " + std::to_string(i % 4)) : ScalarValue::null()));
           props.push_back(prop(51, i % 2 ? ScalarValue::boolean(i % 3 == 0) : ScalarValue::null()));
           d.nodes.push_back(node(n + i, 710'000 + i, {1}, std::move(props)));
         }
       },
       true, true},
      {"texts sharing one buffer, of lengths around eight bytes, alike in their first eight",
       [](const auto& g, auto& d) {
         const auto n = static_cast<std::uint32_t>(g.node_ids.size());
         const ScalarValue shared = ScalarValue::string("one buffer");
         const char* texts[] = {
             "",   "abcdefg", "abcdefgh",           "abcdefgh1", "abcdefgh2", "abcdefgh12345678", "abcdefgh12345679",
             "ab", "a",       "longest text of all"};
         d.node_count = n + 40;
         for (std::uint32_t i = 0; i < 40; ++i) {
           d.nodes.push_back(node(n + i, 720'000 + i, {i % 2},
                                  {prop(4, ScalarValue::string(texts[(i * 7) % 10])), prop(41, shared),
                                   prop(42, i % 3 ? shared : ScalarValue::string(texts[i % 10]))}));
         }
         d.nodes.push_back(node(5, g.node_ids[5].value, {1},
                                {prop(4, shared), prop(41, ScalarValue::string("abcdefgh2"))}, true, false));
       },
       true, true},
      {"new texts before, between and after the held ones, repeated, empty and non-ASCII",
       [](const auto& g, auto& d) {
         const auto n = static_cast<std::uint32_t>(g.node_ids.size());
         // The held texts are "", "a", "ab", "b", "Zebra", "longest text of
         // all" and a non-ASCII one; a new text below every one of them
         // moves every rank.
         const char* texts[] = {"\x01",
                                "aa",
                                "abc",
                                "aa",
                                "",
                                "\xc3\xa9",
                                "\xf0\x9f\x98\x80",
                                "Zebra\x01",
                                "b",
                                "zz",
                                "\x01",
                                "A",
                                "\xc3\xa9t\xc3\xa9\xc3\xa9"};
         d.node_count = n + 13;
         for (std::uint32_t i = 0; i < 13; ++i)
           d.nodes.push_back(node(n + i, 740'000 + i, {1}, {prop(4, ScalarValue::string(texts[i]))}));
         d.nodes.push_back(node(2, g.node_ids[2].value, {1},
                                {prop(41, ScalarValue::string("\xc3\xa9"
                                                              "a"))},
                                true, false));
       },
       true, true},
      {"gained rows repeating their label lists, one naming a label twice",
       [](const auto& g, auto& d) {
         const auto n = static_cast<std::uint32_t>(g.node_ids.size());
         d.node_count = n + 12;
         const std::vector<std::vector<std::uint64_t>> lists = {{2, 5}, {2, 5}, {2, 5}, {5, 2, 2}, {5, 2, 2}, {},
                                                                {},     {2, 5}, {7},    {7},       {2, 5},    {5}};
         for (std::uint32_t i = 0; i < 12; ++i) {
           d.nodes.push_back(node(n + i, 730'000 + i, lists[i], {prop(2, ScalarValue::integer(i))}));
         }
         d.nodes.push_back(node(1, g.node_ids[1].value, {5, 7}, {}, true, false));
       },
       true, true},
      {"a value into a column of another kind is rebuilt",
       [](const auto& g, auto& d) {
         d.nodes.push_back(node(1, g.node_ids[1].value, {1}, {prop(12, ScalarValue::integer(3))}, true, false));
       },
       false},
  };
}

// Every write kind: the staged generation equals a fresh build of the
// store after the delta, and the published one is untouched.
TEST(ResidentDelta, PatchedImageEqualsAFreshBuild) {
  const tensor::Device device = strict_metal();
  for (const auto& [nodes, edges] : {std::pair<std::uint64_t, std::uint64_t>{40, 60}, {3000, 9000}, {40000, 80000}}) {
    const auto g = base_store(nodes, edges);
    auto published = GpuResident::upload(image_of(g), device);
    ASSERT_TRUE(published) << published.error().message();
    for (const Case& c : cases()) {
      if (nodes > 10'000 && !c.large) continue;
      const std::string what = c.name + " over " + std::to_string(nodes) + " nodes";
      execution::ResidentProjectDelta d;
      d.project = published->project;
      d.bookmark = types::Bookmark{4, 10};
      d.graph_revision = 18;
      d.node_count = g->node_ids.size();
      d.edge_count = g->edge_ids.size();
      c.make(*g, d);
      metal_pages::write_capture().emplace(false);
      auto staged = stage_delta(*published, d, device);
      metal_pages::write_capture().reset();
      ASSERT_TRUE(staged) << what << ": " << staged.error().message();
      EXPECT_EQ(staged->image.has_value(), c.patched) << what << ": " << staged->declined;
      if (!staged->image) continue;
      auto after = snapshot_after_delta(*g, d);
      ASSERT_TRUE(after) << after.error().message();
      auto next_image = image_of(*after);
      next_image.bookmark = d.bookmark;
      auto fresh = GpuResident::upload(next_image, device);
      ASSERT_TRUE(fresh) << fresh.error().message();
      expect_same_image(*staged->image, *fresh, what);
      // The published generation still equals the store before the delta.
      auto before = GpuResident::upload(image_of(g), device);
      ASSERT_TRUE(before);
      expect_same_image(*published, *before, what + " (published)");
    }
  }
}

// An image without relationships gains nodes (its adjacency offsets grow,
// its entries stay absent) and then its first relationship.
TEST(ResidentDelta, AnImageWithoutRelationshipsGainsRows) {
  const tensor::Device device = strict_metal();
  types::Rc<graph::GraphSnapshot> store = base_store(50, 0);
  auto image = GpuResident::upload(image_of(store), device);
  ASSERT_TRUE(image) << image.error().message();
  GpuResident current = *image;
  for (std::uint32_t step = 0; step < 2; ++step) {
    const std::string what = step == 0 ? "nodes gained" : "a first relationship";
    execution::ResidentProjectDelta d;
    d.project = current.project;
    d.bookmark = types::Bookmark{4, 10 + step};
    d.graph_revision = 18 + step;
    const auto n = static_cast<std::uint32_t>(store->node_ids.size());
    d.node_count = n + 20;
    d.edge_count = step;
    for (std::uint32_t i = 0; i < 20; ++i) d.nodes.push_back(node(n + i, 5000 + 100 * step + i, {1}, simple_kinds(i)));
    if (step == 1) d.relationships.push_back(edge(0, 9000, 3, n + 2, {prop(2, ScalarValue::integer(7))}));
    adjacency_of(*store, d);
    metal_pages::write_capture().emplace(false);
    auto staged = stage_delta(current, d, device);
    metal_pages::write_capture().reset();
    ASSERT_TRUE(staged && staged->image) << what << ": " << (staged ? staged->declined : staged.error().message());
    current = std::move(*staged->image);
    store = *snapshot_after_delta(*store, d);
    auto next_image = image_of(store);
    next_image.bookmark = d.bookmark;
    auto fresh = GpuResident::upload(next_image, device);
    ASSERT_TRUE(fresh) << what;
    expect_same_image(current, *fresh, what);
  }
}

// A delta of more entities than the least a patch carries is patched while
// it names no more than the image has rows, and rebuilt beyond.
TEST(ResidentDelta, ADeltaBeyondTheLeastPatchFollowsTheImageSize) {
  const tensor::Device device = strict_metal();
  const auto g = base_store(12'000, 6'000);
  auto published = GpuResident::upload(image_of(g), device);
  ASSERT_TRUE(published) << published.error().message();
  for (const std::uint32_t nodes : {17'500u, 18'001u}) {
    const std::string what = std::to_string(nodes) + " new nodes";
    execution::ResidentProjectDelta d;
    d.project = published->project;
    d.bookmark = types::Bookmark{4, 10};
    d.graph_revision = 18;
    d.node_count = 12'000 + nodes;
    d.edge_count = 6'000;
    for (std::uint32_t i = 0; i < nodes; ++i)
      d.nodes.push_back(node(12'000 + i, 100'000 + i, {i % 3}, simple_kinds(i)));
    adjacency_of(*g, d);
    metal_pages::write_capture().emplace(false);
    auto staged = stage_delta(*published, d, device);
    metal_pages::write_capture().reset();
    ASSERT_TRUE(staged) << what << ": " << staged.error().message();
    ASSERT_EQ(staged->image.has_value(), nodes <= 18'000u) << what << ": " << staged->declined;
    if (!staged->image) continue;
    auto after = snapshot_after_delta(*g, d);
    ASSERT_TRUE(after);
    auto next_image = image_of(*after);
    next_image.bookmark = d.bookmark;
    auto fresh = GpuResident::upload(next_image, device);
    ASSERT_TRUE(fresh);
    expect_same_image(*staged->image, *fresh, what);
  }
}

// The first rows of an empty project: every column is made from nothing.
TEST(ResidentDelta, AnEmptyProjectTakesItsFirstRows) {
  const tensor::Device device = strict_metal();
  const auto g = base_store(0, 0);
  auto published = GpuResident::upload(image_of(g), device);
  ASSERT_TRUE(published) << published.error().message();
  execution::ResidentProjectDelta d;
  d.project = published->project;
  d.bookmark = types::Bookmark{4, 10};
  d.graph_revision = 18;
  d.node_count = 3;
  d.edge_count = 1;
  for (std::uint32_t r = 0; r < 3; ++r) d.nodes.push_back(node(r, 10 + r, {r, 4}, simple_kinds(r + 1)));
  d.relationships.push_back(edge(0, 20, 0, 2, simple_kinds(2)));
  adjacency_of(*g, d);
  metal_pages::write_capture().emplace(false);
  auto staged = stage_delta(*published, d, device);
  metal_pages::write_capture().reset();
  ASSERT_TRUE(staged) << staged.error().message();
  ASSERT_TRUE(staged->image) << staged->declined;
  auto after = snapshot_after_delta(*g, d);
  ASSERT_TRUE(after);
  auto next_image = image_of(*after);
  next_image.bookmark = d.bookmark;
  auto fresh = GpuResident::upload(next_image, device);
  ASSERT_TRUE(fresh);
  expect_same_image(*staged->image, *fresh, "first rows");
}

// Generations that each add texts around the held ones (so the host
// view's runs of new texts merge again and again) equal a fresh build.
TEST(ResidentDelta, GenerationsAddingTextsEqualAFreshBuild) {
  const tensor::Device device = strict_metal();
  const auto g = base_store(60, 90);
  auto image = GpuResident::upload(image_of(g), device);
  ASSERT_TRUE(image);
  GpuResident current = *image;
  types::Rc<graph::GraphSnapshot> store = g;
  for (std::uint32_t step = 0; step < 12; ++step) {
    execution::ResidentProjectDelta d;
    d.project = current.project;
    d.bookmark = types::Bookmark{4, 10 + step};
    d.graph_revision = 18 + step;
    const auto n = static_cast<std::uint32_t>(store->node_ids.size());
    const std::uint32_t added = 1 + step % 4;
    d.node_count = n + added;
    d.edge_count = store->edge_ids.size();
    // Texts below all held ones, among them, after them, and one text
    // an earlier step added.
    const std::string mark = std::to_string(step);
    const std::string texts[] = {"\x01" + mark, "ab" + mark, "\xf4\x8f\xbf\xbf" + mark,
                                 "ab" + std::to_string(step / 2)};
    for (std::uint32_t i = 0; i < added; ++i)
      d.nodes.push_back(node(n + i, 9000 + 10 * step + i, {1}, {prop(4, ScalarValue::string(texts[(i + step) % 4]))}));
    adjacency_of(*store, d);
    metal_pages::write_capture().emplace(false);
    auto staged = stage_delta(current, d, device);
    metal_pages::write_capture().reset();
    ASSERT_TRUE(staged && staged->image) << step << (staged ? staged->declined : staged.error().message());
    current = std::move(*staged->image);
    store = *snapshot_after_delta(*store, d);
    auto next_image = image_of(store);
    next_image.bookmark = d.bookmark;
    auto fresh = GpuResident::upload(next_image, device);
    ASSERT_TRUE(fresh);
    expect_same_image(current, *fresh, "step " + std::to_string(step));
  }
}

// Deltas patched one after another equal one rebuild from their merge.
TEST(ResidentDelta, SuccessiveGenerationsEqualAFreshBuild) {
  const tensor::Device device = strict_metal();
  const auto g = base_store(200, 500);
  auto image = GpuResident::upload(image_of(g), device);
  ASSERT_TRUE(image);
  GpuResident current = *image;
  types::Rc<graph::GraphSnapshot> store = g;
  std::vector<execution::ResidentProjectDelta> applied;
  for (std::uint32_t step = 0; step < 6; ++step) {
    execution::ResidentProjectDelta d;
    d.project = current.project;
    d.bookmark = types::Bookmark{4, 10 + step};
    d.graph_revision = 18 + step;
    d.node_count = store->node_ids.size() + 1;
    d.edge_count = store->edge_ids.size() + 2;
    const auto n = static_cast<std::uint32_t>(store->node_ids.size());
    const auto m = static_cast<std::uint32_t>(store->edge_ids.size());
    d.nodes.push_back(node(n, 7000 + step, {step % 2}, {prop(4, ScalarValue::string("step " + std::to_string(step)))}));
    d.nodes.push_back(node(step, store->node_ids[step].value, {}, {prop(2, ScalarValue::integer(step))}, true, false));
    // A row gained with its first relationship, and row 1 growing each step
    // past its payload span's capacity (4, then 8): replaced rows of earlier
    // generations move, and their old spans are taken by later rows.
    d.relationships.push_back(edge(m, 8000 + step, n, step));
    d.relationships.push_back(edge(m + 1, 8100 + step, 1, step + 2));
    // Then a relationship of an earlier generation's replaced row removed.
    if (step == 4) d.relationships.push_back(edge(m - 3, 8102, 1, 4, {}, false));
    adjacency_of(*store, d);
    metal_pages::write_capture().emplace(false);
    auto staged = stage_delta(current, d, device);
    metal_pages::write_capture().reset();
    ASSERT_TRUE(staged && staged->image) << step;
    current = std::move(*staged->image);
    store = *snapshot_after_delta(*store, d);
    auto next_image = image_of(store);
    next_image.bookmark = d.bookmark;
    auto fresh = GpuResident::upload(next_image, device);
    ASSERT_TRUE(fresh);
    expect_same_image(current, *fresh, "step " + std::to_string(step));
    applied.push_back(std::move(d));
  }
  // The merge of the chain builds the same graph (strings may be interned
  // in another order, so the graph columns are compared).
  std::vector<const execution::ResidentProjectDelta*> chain;
  for (const auto& d : applied) chain.push_back(&d);
  auto merged = snapshot_after_delta(*g, merged_deltas(chain));
  ASSERT_TRUE(merged);
  EXPECT_EQ((*merged)->node_ids, store->node_ids);
  EXPECT_EQ((*merged)->edge_sources, store->edge_sources);
  for (std::uint64_t r = 0; r < store->node_ids.size(); ++r) {
    EXPECT_EQ((*merged)->node_properties.get(r, types::PropertyId{4}),
              store->node_properties.get(r, types::PropertyId{4}));
    EXPECT_EQ((*merged)->node_properties.get(r, types::PropertyId{2}),
              store->node_properties.get(r, types::PropertyId{2}));
  }
}

// Generations staged side by side from one published image (a view's
// private change beside a commit, a staging dropped and made again) and
// from each other: each equals a fresh build of its own store, whichever
// of them took the columns' rows in place.
TEST(ResidentDelta, SiblingGenerationsEachEqualAFreshBuild) {
  const tensor::Device device = strict_metal();
  const auto g = base_store(3000, 9000);
  auto published = GpuResident::upload(image_of(g), device);
  ASSERT_TRUE(published) << published.error().message();
  struct Staged {
    std::optional<GpuResident> image;
    types::Rc<graph::GraphSnapshot> store;
  };
  // New rows from the store's end, `named` of every `every` of them with
  // properties shifted by `shift`, and one existing row's value changed.
  auto stage = [&](const GpuResident& from, const types::Rc<graph::GraphSnapshot>& store, std::uint32_t added,
                   std::uint32_t every, std::uint64_t shift, const std::string& what) -> Staged {
    execution::ResidentProjectDelta d;
    d.project = from.project;
    d.bookmark = types::Bookmark{4, 10};
    d.graph_revision = 18;
    const auto n = static_cast<std::uint32_t>(store->node_ids.size());
    const auto m = static_cast<std::uint32_t>(store->edge_ids.size());
    d.node_count = n + added;
    d.edge_count = m + 4;
    for (std::uint32_t i = 0; i < added; i += every) {
      d.nodes.push_back(node(n + i, 900'000 + shift * 10'000 + i, {i % 3}, simple_kinds(n + i + shift)));
    }
    // Relationships on row 0 in every sibling (each its own replacement of
    // one row over shared words), and on rows that differ between them.
    for (std::uint32_t k = 0; k < 4; ++k) {
      const auto s = static_cast<std::uint32_t>(k == 0 ? 0 : (shift * 37 + k * 13) % n);
      d.relationships.push_back(edge(m + k, 950'000 + shift * 10'000 + k, s, n + k % added));
    }
    adjacency_of(*store, d);
    metal_pages::write_capture().emplace(false);
    auto staged = stage_delta(from, d, device);
    metal_pages::write_capture().reset();
    EXPECT_TRUE(staged && staged->image) << what << ": " << (staged ? staged->declined : staged.error().message());
    if (!staged || !staged->image) return {};
    auto after = snapshot_after_delta(*store, d);
    EXPECT_TRUE(after) << what;
    return {std::move(*staged->image), *after};
  };
  auto expect_fresh = [&](Staged& s, const std::string& what) {
    ASSERT_TRUE(s.image) << what;
    auto next_image = image_of(s.store);
    next_image.bookmark = s.image->bookmark;
    auto fresh = GpuResident::upload(next_image, device);
    ASSERT_TRUE(fresh) << what;
    expect_same_image(*s.image, *fresh, what);
  };
  Staged first = stage(*published, g, 300, 1, 1, "first");
  Staged sibling = stage(*published, g, 500, 3, 2, "sibling beside the first");
  Staged child = stage(*sibling.image, sibling.store, 200, 1, 3, "child of the sibling");
  expect_fresh(first, "first");
  expect_fresh(sibling, "sibling beside the first");
  expect_fresh(child, "child of the sibling");
  first = {}, child = {};
  Staged again = stage(*published, g, 100, 2, 4, "staged again after the first was dropped");
  Staged grandchild = stage(*sibling.image, sibling.store, 50, 1, 5, "child of the sibling, made again");
  expect_fresh(again, "staged again after the first was dropped");
  expect_fresh(grandchild, "child of the sibling, made again");
  expect_fresh(sibling, "sibling, after its children");
  auto before = GpuResident::upload(image_of(g), device);
  ASSERT_TRUE(before);
  expect_same_image(*published, *before, "published, after every sibling");
}

// A staging that fails at any column leaves nothing behind: the published
// generation reads as before and every mapping it made is released. Every
// patch is made to fail in turn, the overlay word extensions of both
// directions among them, over an image without replaced rows (the words
// made) and over one with them (the words extended by copy-on-write).
TEST(ResidentDelta, AFailedPatchLeavesThePublishedGeneration) {
  const tensor::Device device = strict_metal();
  const auto g = base_store(300, 900);
  auto uploaded = GpuResident::upload(image_of(g), device);
  ASSERT_TRUE(uploaded);
  auto write = [&](const graph::GraphSnapshot& store, std::uint32_t step) {
    execution::ResidentProjectDelta d;
    d.project = uploaded->project;
    d.bookmark = types::Bookmark{4, 10 + step};
    const auto n = static_cast<std::uint32_t>(store.node_ids.size());
    const auto m = static_cast<std::uint32_t>(store.edge_ids.size());
    d.node_count = n + 1;
    d.edge_count = m + 2;
    d.nodes.push_back(
        node(n, 4242 + step, {1, 77}, {prop(4, ScalarValue::string("fresh text")), prop(3, ScalarValue::float_(1))}));
    d.nodes.push_back(node(3 + step, store.node_ids[3 + step].value, {}, {}, false));
    d.relationships.push_back(edge(m, 4343 + step, n, 2));
    d.relationships.push_back(edge(m + 1, 5343 + step, 7, 2 + step));
    adjacency_of(store, d);
    return d;
  };
  // The second published image: the first write staged, overlay rows in
  // both directions.
  const execution::ResidentProjectDelta first = write(*g, 0);
  metal_pages::write_capture().emplace(false);
  auto replaced = stage_delta(*uploaded, first, device);
  metal_pages::write_capture().reset();
  ASSERT_TRUE(replaced && replaced->image);
  ASSERT_FALSE(replaced->image->outgoing_overlay.rows.empty());
  auto after_first = snapshot_after_delta(*g, first);
  ASSERT_TRUE(after_first);
  struct Published {
    const GpuResident* image;
    types::Rc<graph::GraphSnapshot> store;
    std::string what;
  };
  for (const Published& p :
       {Published{&*uploaded, g, "uploaded"}, Published{&*replaced->image, *after_first, "with replaced rows"}}) {
    const execution::ResidentProjectDelta d = write(*p.store, 1);
    const std::uint64_t mappings = metal_pages::registered_mappings();
    std::uint64_t failures = 0;
    for (std::uint64_t k = 1;; ++k) {
      testing::fail_column_patch(k);
      metal_pages::write_capture().emplace(false);
      auto staged = stage_delta(*p.image, d, device);
      metal_pages::write_capture().reset();
      testing::fail_column_patch(0);
      if (staged) {
        EXPECT_TRUE(staged->image) << p.what;
        break;
      }
      ++failures;
      EXPECT_EQ(staged.error().code(), ErrorCode::Internal) << p.what;
      EXPECT_EQ(metal_pages::registered_mappings(), mappings) << p.what << ": failure at patch " << k;
    }
    EXPECT_GT(failures, 20u) << p.what;  // every column kind's patch was made to fail
    auto next_image = image_of(p.store);
    next_image.bookmark = p.image->bookmark;
    auto before = GpuResident::upload(next_image, device);
    ASSERT_TRUE(before);
    GpuResident published = *p.image;
    expect_same_image(published, *before, p.what + ", after the failures");
  }
}

// An overlay its arena cannot hold declines the delta (the image is then
// rebuilt), whichever bound it meets; a delta that changes no adjacency row
// is patched under the same bounds.
TEST(ResidentDelta, AnOverlayBeyondItsArenaDeclinesTheDelta) {
  const tensor::Device device = strict_metal();
  const auto g = base_store(40, 60);
  auto published = GpuResident::upload(image_of(g), device);
  ASSERT_TRUE(published);
  execution::ResidentProjectDelta d;
  d.project = published->project;
  d.bookmark = types::Bookmark{4, 10};
  d.node_count = 40;
  d.edge_count = 61;
  d.relationships.push_back(edge(60, 9060, 5, 6));  // rows of degree 2 and up
  adjacency_of(*g, d);
  execution::ResidentProjectDelta nodes_only;
  nodes_only.project = published->project;
  nodes_only.bookmark = types::Bookmark{4, 10};
  nodes_only.node_count = 41;
  nodes_only.edge_count = 60;
  nodes_only.nodes.push_back(node(40, 9999, {1}, {}));
  const struct {
    structure_delta::OverlayLimits limits;
    const char* reason;
  } bounds[] = {
      {{1, UINT32_MAX, 1ull << 31}, "CSR replacement degree size exceeds u32"},
      {{UINT32_MAX, 1, 1ull << 31}, "CSR degree capacity exhausted"},
      {{UINT32_MAX, UINT32_MAX, 36}, "CSR arena exceeds u32 words"},
  };
  for (const auto& b : bounds) {
    testing::limit_overlays(b.limits);
    metal_pages::write_capture().emplace(false);
    auto staged = stage_delta(*published, d, device);
    auto others = stage_delta(*published, nodes_only, device);
    metal_pages::write_capture().reset();
    testing::limit_overlays({});
    ASSERT_TRUE(staged) << b.reason << ": " << staged.error().message();
    EXPECT_FALSE(staged->image) << b.reason;
    EXPECT_NE(staged->declined.find(b.reason), std::string::npos) << staged->declined;
    ASSERT_TRUE(others && others->image) << b.reason;
  }
  metal_pages::write_capture().emplace(false);
  auto staged = stage_delta(*published, d, device);
  metal_pages::write_capture().reset();
  ASSERT_TRUE(staged && staged->image) << "under the default bounds";
}

// Refusals: the same as the full build's, and the active-count checks.
TEST(ResidentDelta, Refusals) {
  const tensor::Device device = strict_metal();
  const auto g = base_store(10, 10);
  auto published = GpuResident::upload(image_of(g), device);
  ASSERT_TRUE(published);
  auto attempt = [&](auto&& make) {
    execution::ResidentProjectDelta d;
    d.project = published->project;
    d.node_count = 10;
    d.edge_count = 10;
    make(d);
    metal_pages::write_capture().emplace(false);
    auto staged = stage_delta(*published, d, device);
    metal_pages::write_capture().reset();
    return staged;
  };
  auto r = attempt([](auto& d) { d.outgoing_adjacency.push_back(graph::AdjacencyRowDeviceDelta{{0}, {0}, 10}); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage);
  EXPECT_EQ(r.error().message(), "resident delta adjacency row lies outside its graph");
  r = attempt([](auto& d) { d.relationships.push_back(edge(3, 1003, 0, 11)); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "resident delta relationship endpoint lies outside its graph");
  r = attempt([](auto& d) {
    const std::uint8_t bytes[16] = {5};
    d.project = *types::ProjectId::from_bytes(bytes);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "resident device delta has an invalid project or bookmark");
  // Activating an inactive row and adding one: more active rows than rows.
  r = attempt([&](auto& d) {
    d.node_count = 11;
    for (std::uint32_t row = 0; row < 11; ++row)
      d.nodes.push_back(node(row, row < 10 ? g->node_ids[row].value : 77, {}, {}));
    d.node_count = 10;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "resident delta node row lies outside its graph");
  // An existing inactive row activated counts once; deactivating counts down.
  r = attempt([&](auto& d) {
    d.nodes.push_back(node(5, g->node_ids[5].value, {}, {}, true));   // row 5 was inactive
    d.nodes.push_back(node(6, g->node_ids[6].value, {}, {}, false));  // row 6 was active
    d.nodes.push_back(node(7, g->node_ids[7].value, {}, {}, true));   // still active
  });
  ASSERT_TRUE(r && r->image) << (r ? r->declined : r.error().message());
  EXPECT_EQ(r->image->active_node_count, published->active_node_count);
}

}  // namespace
}  // namespace qv::gpu::resident_delta_test
