#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <numeric>
#include <thread>

#include "execution/backend/resident_reference.h"
#include "gpu/accelerator/gpu_resident.h"
#include "graph/columns/mixed.h"
#include "graph/index/vector/vector_types.h"
#include "types/document.h"

namespace qv::gpu::gpu_resident_test {
namespace {

using types::ErrorCode;
using types::ScalarValue;

tensor::Device strict_metal() {
  mtl::DeviceOptions o;
  o.strict = true;
  o.max_buffer_length = 1024 * machvm::page_size();
  return tensor::Device::metal(tensor::MetalDevice::over(mtl::Device::create(o)));
}

template <typename T>
std::vector<T> host(const OptTensor& t) {
  if (!t) return {};
  auto v = tensor_to_host<T>(*t);
  EXPECT_TRUE(v) << v.error().message();
  return v ? *v : std::vector<T>{};
}
template <typename T>
std::vector<T> host(const tensor::Tensor& t) {
  return host<T>(OptTensor(t));
}

// --- stores of every kind of content ---------------------------------------

struct Node {
  std::uint64_t id;
  std::vector<std::uint64_t> labels;
  std::vector<graph::PropertyPair> properties;
  std::uint8_t live = 1;
  types::Layer layer = types::Layer::OBSERVED;
};
struct Edge {
  std::uint64_t id;
  std::uint32_t source, target;
  std::uint64_t type = 1;
  std::vector<graph::PropertyPair> properties = {};
  std::uint8_t live = 1;
};

types::Rc<graph::GraphSnapshot> store(const std::vector<Node>& nodes, const std::vector<Edge>& edges) {
  auto g = types::Rc<graph::GraphSnapshot>::make();
  for (const auto& n : nodes) {
    g->node_ids.push_back(graph::NodeId{n.id});
    g->node_layers.push_back(n.layer);
    g->node_revisions.push_back(n.id * 3 + 1);
    g->node_live.push_back(n.live);
    std::vector<types::LabelId> labels;
    for (auto l : n.labels) labels.push_back(types::LabelId{l});
    EXPECT_TRUE(g->node_labels.push(labels));
    auto pushed = g->node_properties.push_row(n.properties);
    EXPECT_TRUE(pushed) << pushed.error().message();
  }
  std::vector<graph::EdgeTriple> triples;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const auto& e = edges[i];
    g->edge_ids.push_back(graph::EdgeId{e.id});
    g->edge_sources.push_back(e.source);
    g->edge_targets.push_back(e.target);
    g->edge_types.push_back(graph::StoreRelationshipTypeId(e.type));
    g->edge_layers.push_back(i % 3 == 0 ? types::Layer::KNOWLEDGE : types::Layer::OBSERVED);
    g->edge_revisions.push_back(UINT64_MAX - i);  // top bit set: travels as a signed bit pattern
    g->edge_live.push_back(e.live);
    auto pushed = g->edge_properties.push_row(e.properties);
    EXPECT_TRUE(pushed) << pushed.error().message();
    triples.push_back(graph::EdgeTriple{e.source, e.target, static_cast<std::uint32_t>(i)});
  }
  g->outgoing = *graph::Csr::build_from(nodes.size(), triples, false);
  g->incoming = *graph::Csr::build_from(nodes.size(), triples, true);
  g->revision = 17;
  g->layout_version = 3;
  return g;
}

graph::PropertyPair prop(std::uint64_t p, ScalarValue v) { return {types::PropertyId{p}, std::move(v)}; }

ScalarValue list_value(std::int64_t i) {
  std::vector<types::DocumentItem> items;
  items.emplace_back(ScalarValue::integer(i));
  items.emplace_back(ScalarValue::integer(-i));
  return ScalarValue::list(types::DocumentList::new_(std::move(items)).value());
}
ScalarValue map_value(std::int64_t i) {
  types::DocumentItemMap m;
  m.insert("k", types::DocumentItem(ScalarValue::integer(i)));
  return ScalarValue::map(types::DocumentMap::new_(std::move(m)).value());
}

// Row r's value of every kind, NULL on every third row from `skip`.
std::vector<graph::PropertyPair> every_kind(std::uint64_t r) {
  std::vector<graph::PropertyPair> out;
  auto put = [&](std::uint64_t p, ScalarValue v) {
    if ((r + p) % 3 != 0) out.push_back(prop(p, std::move(v)));
  };
  const auto i = static_cast<std::int64_t>(r);
  put(1, ScalarValue::boolean(r % 2 == 0));
  put(2, ScalarValue::integer(i * -7 + 3));
  const double floats[] = {-0.0, 0.0, std::nan(""), -1.5, 2.0, 1e300};
  put(3, ScalarValue::float_(floats[r % 6]));
  const char* texts[] = {"", "a", "ab", "b", "\xc3\xa9t\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac", "Zebra"};
  put(4, ScalarValue::string(texts[r % 7]));
  const std::uint8_t raw[] = {0, 255, static_cast<std::uint8_t>(r)};
  put(5, ScalarValue::bytes(std::span<const std::uint8_t>(raw, r % 4)));
  put(6, ScalarValue::date(i - 40000));
  put(7, ScalarValue::local_time(i * 1'000'000'007));
  put(8, ScalarValue::zoned_time(types::ZonedTime{i * 1000, static_cast<std::int32_t>(-3600 * (r % 5))}));
  put(9, ScalarValue::local_date_time(types::LocalDateTime{-i * 86400, static_cast<std::uint32_t>(r % 999'999'999)}));
  put(10, ScalarValue::zoned_date_time(
              types::ZonedDateTime{i, 5, types::SharedText::copy_of(r % 2 ? "Europe/Z\xc3\xbcrich" : "+02:00")}));
  put(11, ScalarValue::duration(types::Duration{i, -i, i * 60, static_cast<std::int32_t>(-i)}));
  put(12, list_value(i));
  put(13, map_value(i));
  return out;
}

struct Store {
  std::string name;
  std::function<types::Rc<graph::GraphSnapshot>()> make;
};

std::vector<Store> stores() {
  return {
      {"empty project", [] { return store({}, {}); }},
      {"labels types and directions",
       [] {
         return store({{10, {1, 2}, {}},
                       {11, {2}, {}, 0},
                       {12, {}, {}},
                       {13, {3, 3, 1}, {}, 1, types::Layer::WORKSPACE},
                       {UINT64_MAX, {1}, {}}},
                      {{100, 0, 1, 7}, {101, 1, 0, 8}, {102, 2, 2, 7}, {103, 0, 4, 9, {}, 0}, {104, 4, 0, 7}});
       }},
      {"every property kind with nulls",
       [] {
         std::vector<Node> nodes;
         std::vector<Edge> edges;
         for (std::uint64_t r = 0; r < 40; ++r) nodes.push_back({r + 1, {r % 4}, every_kind(r)});
         for (std::uint32_t r = 0; r < 30; ++r) edges.push_back({r + 500, r, (r * 7) % 40, r % 3, every_kind(r + 1)});
         return store(nodes, edges);
       }},
      {"a property whose kind changed",
       [] {
         return store({{1, {}, {prop(4, ScalarValue::integer(1))}},
                       {2, {}, {prop(4, ScalarValue::string("\xe2\x82\xac uro"))}},
                       {3, {}, {}},
                       {4, {}, {prop(4, ScalarValue::float_(0.5))}}},
                      {});
       }},
      {"several pages",
       [] {
         std::vector<Node> nodes;
         std::vector<Edge> edges;
         for (std::uint64_t r = 0; r < 5000; ++r) {
           std::vector<graph::PropertyPair> p = {prop(2, ScalarValue::integer(static_cast<std::int64_t>(r)))};
           if (r % 5) p.push_back(prop(4, ScalarValue::string("n" + std::to_string(r % 700))));
           nodes.push_back({r * 2 + 1, {r % 3, 5}, std::move(p), static_cast<std::uint8_t>(r % 11 != 0)});
         }
         for (std::uint32_t r = 0; r < 12000; ++r) edges.push_back({r + 1, r % 5000, (r * 31) % 5000, r % 4});
         return store(nodes, edges);
       }},
      // Long enough that the columns are converted, read and copied in
      // pieces side by side and the id filings built beside them (node ids
      // out of order, so that the filing sorts them).
      {"long tables",
       [] {
         constexpr std::uint64_t kNodes = 70'000;
         constexpr std::uint32_t kEdges = 300'000;
         std::vector<Node> nodes;
         std::vector<Edge> edges;
         for (std::uint64_t r = 0; r < kNodes; ++r) {
           nodes.push_back({(r * 7919) % kNodes + 100, {r % 3}, every_kind(r), static_cast<std::uint8_t>(r % 13 != 0)});
         }
         for (std::uint32_t r = 0; r < kEdges; ++r) {
           std::vector<graph::PropertyPair> p;
           if (r % 5 != 0) p.push_back(prop(2, ScalarValue::integer(-static_cast<std::int64_t>(r))));
           if (r % 3 != 0) {
             p.push_back(prop(10, ScalarValue::zoned_date_time(types::ZonedDateTime{
                                      r, 9, types::SharedText::copy_of(r % 2 ? "Europe/Z\xc3\xbcrich" : "+02:00")})));
           }
           edges.push_back({r + 1, static_cast<std::uint32_t>(r % kNodes),
                            static_cast<std::uint32_t>((r * 31) % kNodes), r % 4, std::move(p),
                            static_cast<std::uint8_t>(r % 17 != 0)});
         }
         return store(nodes, edges);
       }},
  };
}

// --- reading the device image back ------------------------------------------

// Every row's value of one device property as the device holds it.
std::vector<std::optional<ScalarValue>> device_column(const UploadedPropertyColumns& u, const HostStringDictionary& d,
                                                      types::PropertyId p, std::uint64_t rows) {
  std::vector<std::optional<ScalarValue>> out(rows);
  auto each = [&](const OptTensor& validity, auto&& value_of) {
    const auto valid = host<std::uint8_t>(validity);
    EXPECT_EQ(valid.size(), rows);
    for (std::uint64_t r = 0; r < rows && r < valid.size(); ++r)
      if (valid[r]) out[r] = value_of(r);
  };
  auto text = [&](std::uint32_t id) { return id < d.size() ? std::string(d.text(id)) : std::string("<foreign>"); };
  auto docs = [&](const DocumentColumn& c) {
    const auto spans = host<std::uint32_t>(c.spans);
    const auto payload = host<std::uint8_t>(c.payload);
    return [spans, payload](std::uint64_t r) {
      return std::vector<std::uint8_t>(payload.begin() + spans[2 * r], payload.begin() + spans[2 * r + 1]);
    };
  };
  if (auto it = u.integers.find(p); it != u.integers.end()) {
    const auto v = host<std::int64_t>(it->second.values);
    each(it->second.validity, [&](std::uint64_t r) { return ScalarValue::integer(v[r]); });
  } else if (auto it = u.booleans.find(p); it != u.booleans.end()) {
    const auto v = host<std::uint8_t>(it->second.values);
    each(it->second.validity, [&](std::uint64_t r) { return ScalarValue::boolean(v[r] != 0); });
  } else if (auto it = u.floats.find(p); it != u.floats.end()) {
    const auto v = host<std::int64_t>(it->second.values);
    const auto k = host<std::int64_t>(it->second.order_keys);
    for (std::size_t r = 0; r < v.size(); ++r) EXPECT_EQ(k[r], float_order_key(std::bit_cast<double>(v[r])));
    each(it->second.validity, [&](std::uint64_t r) { return ScalarValue::float_(std::bit_cast<double>(v[r])); });
  } else if (auto it = u.strings.find(p); it != u.strings.end()) {
    const auto v = host<std::uint32_t>(it->second.ids);
    each(it->second.validity, [&](std::uint64_t r) { return ScalarValue::string(text(v[r])); });
  } else if (auto it = u.dates.find(p); it != u.dates.end()) {
    const auto v = host<std::int64_t>(it->second.values);
    each(it->second.validity, [&](std::uint64_t r) { return ScalarValue::date(v[r]); });
  } else if (auto it = u.local_times.find(p); it != u.local_times.end()) {
    const auto v = host<std::int64_t>(it->second.values);
    each(it->second.validity, [&](std::uint64_t r) { return ScalarValue::local_time(v[r]); });
  } else if (auto it = u.zoned_times.find(p); it != u.zoned_times.end()) {
    const auto n = host<std::int64_t>(it->second.nanos);
    const auto o = host<std::int64_t>(it->second.offsets);
    each(it->second.validity, [&](std::uint64_t r) {
      return ScalarValue::zoned_time(types::ZonedTime{n[r], static_cast<std::int32_t>(o[r])});
    });
  } else if (auto it = u.local_date_times.find(p); it != u.local_date_times.end()) {
    const auto s = host<std::int64_t>(it->second.seconds);
    const auto n = host<std::uint32_t>(it->second.nanos);
    each(it->second.validity, [&](std::uint64_t r) {
      return ScalarValue::local_date_time(types::LocalDateTime{s[r], n[r]});
    });
  } else if (auto it = u.zoned_date_times.find(p); it != u.zoned_date_times.end()) {
    const auto s = host<std::int64_t>(it->second.seconds);
    const auto n = host<std::uint32_t>(it->second.nanos);
    const auto z = host<std::uint32_t>(it->second.timezones);
    each(it->second.validity, [&](std::uint64_t r) {
      return ScalarValue::zoned_date_time(types::ZonedDateTime{s[r], n[r], types::SharedText::copy_of(text(z[r]))});
    });
  } else if (auto it = u.durations.find(p); it != u.durations.end()) {
    const auto mo = host<std::int64_t>(it->second.months), da = host<std::int64_t>(it->second.days),
               se = host<std::int64_t>(it->second.seconds), na = host<std::int64_t>(it->second.nanos);
    each(it->second.validity, [&](std::uint64_t r) {
      return ScalarValue::duration(types::Duration{mo[r], da[r], se[r], static_cast<std::int32_t>(na[r])});
    });
  } else if (auto it = u.bytes.find(p); it != u.bytes.end()) {
    auto row = docs(it->second);
    each(it->second.validity, [&](std::uint64_t r) { return ScalarValue::bytes(row(r)); });
  } else if (auto it = u.lists.find(p); it != u.lists.end()) {
    auto row = docs(it->second);
    each(it->second.validity,
         [&](std::uint64_t r) { return ScalarValue::list(types::DocumentList::from_bytes(row(r)).value()); });
  } else if (auto it = u.maps.find(p); it != u.maps.end()) {
    auto row = docs(it->second);
    each(it->second.validity,
         [&](std::uint64_t r) { return ScalarValue::map(types::DocumentMap::from_bytes(row(r)).value()); });
  } else if (auto it = u.mixed.find(p); it != u.mixed.end()) {
    const auto spans = host<std::uint32_t>(it->second.spans);
    const auto payload = host<std::uint8_t>(it->second.payload);
    each(it->second.validity, [&](std::uint64_t r) {
      std::vector<std::uint8_t> bytes(payload.begin() + spans[2 * r], payload.begin() + spans[2 * r + 1]);
      return graph::mixed_value(bytes).value();
    });
  } else {
    ADD_FAILURE() << "property " << p.value << " has no device column";
  }
  return out;
}

bool same(const std::optional<ScalarValue>& a, const std::optional<ScalarValue>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->kind() == types::ValueKind::Float && b->kind() == types::ValueKind::Float)
    return std::bit_cast<std::uint64_t>(a->as_float()) == std::bit_cast<std::uint64_t>(b->as_float());
  return *a == *b;
}

void expect_same_properties(const graph::PropertyColumns& cpu, UploadedPropertyColumns& dev, bool reserve,
                            const std::string& what) {
  ASSERT_TRUE(dev.dictionary) << what;
  auto view = resident_string_dictionary_host(*dev.dictionary);
  ASSERT_TRUE(view) << view.error().message();
  // The dictionary, entry by entry, and its byte-order ranks.
  ASSERT_EQ((*view)->size(), cpu.strings().size()) << what;
  for (std::uint32_t id = 0; id < cpu.strings().size(); ++id)
    EXPECT_EQ((*view)->text(id), *cpu.strings().resolve(id)) << what << " dictionary entry " << id;
  const auto ranks = host<std::uint32_t>(dev.dictionary->made_ranks);
  EXPECT_EQ(ranks, *resident_string_dictionary_ranks((*view)->values())) << what;
  for (std::size_t i = 0; i + 1 < ranks.size(); ++i) {
    for (std::size_t j = i + 1; j < ranks.size(); ++j)
      EXPECT_EQ(ranks[i] < ranks[j], (*view)->text(i) <= (*view)->text(j)) << what;
  }
  for (const auto& [p, column] : cpu.columns()) {
    const auto values = device_column(dev, **view, p, cpu.rows());
    const bool composite = dev.composite_properties.contains(p);
    const auto kind = column->kind();
    const bool mixed = cpu.is_mixed(p);
    EXPECT_EQ(composite, !mixed && (kind == graph::ColumnKind::Bytes || kind == graph::ColumnKind::List ||
                                    kind == graph::ColumnKind::Map || kind == graph::ColumnKind::Duration))
        << what;
    std::uint64_t longest_text = 0;
    for (std::uint64_t r = 0; r < cpu.rows(); ++r) {
      const auto want = cpu.get(r, p);
      EXPECT_TRUE(same(values[r], want)) << what << " property " << p.value << " row " << r;
      if (want && want->kind() == types::ValueKind::String) {
        longest_text = std::max<std::uint64_t>(longest_text, want->as_string().view().size());
      }
    }
    if (auto it = dev.strings.find(p); it != dev.strings.end()) {
      EXPECT_EQ(it->second.max_bytes, longest_text) << what;
    }
    if (auto it = dev.mixed.find(p); it != dev.mixed.end()) {
      EXPECT_EQ(it->second.max_string_bytes, longest_text) << what;
    }
  }
  if (auto it = dev.integers.begin(); it != dev.integers.end() && it->second.validity) {
    auto buffer = std::get_if<tensor::MetalStorage>(&it->second.validity->storage_and_layout().storage);
    if (buffer != nullptr) {
      const std::uint64_t rows = cpu.rows();
      const std::uint64_t capacity = reserve ? std::max<std::uint64_t>(64, std::bit_ceil(rows)) : rows;
      EXPECT_GE(buffer->buffer->length(), capacity) << what;  // room to grow in place
      EXPECT_EQ(buffer->buffer->label(), "quorvanta reserved property validity");
    }
  }
}

// The image equality test: the CPU image and the device image of one store,
// entry by entry.
TEST(GpuResident, DeviceImageEqualsTheCpuImage) {
  const tensor::Device devices[] = {strict_metal(), tensor::Device::cpu()};
  for (const Store& s : stores()) {
    for (const tensor::Device& device : devices) {
      const std::string what = s.name + (device.is_metal() ? " on Metal" : " on the host device");
      auto image = execution::ResidentProjectImage::graph_only(s.make());
      image.bookmark = types::Bookmark{4, 9};
      const execution::ResidentReference cpu = execution::ResidentReference::from_image(image);
      const graph::GraphSnapshot& g = cpu.base();
      const std::uint64_t planned = GpuResident::planned_bytes(image);
      auto uploaded = GpuResident::upload(image, device);
      ASSERT_TRUE(uploaded) << what << ": " << uploaded.error().message();
      GpuResident& d = *uploaded;
      const std::uint64_t n = g.node_ids.size(), m = g.edge_ids.size();

      EXPECT_EQ(d.bookmark, (types::Bookmark{4, 9})) << what;
      EXPECT_EQ(d.graph_revision, 17u);
      EXPECT_EQ(d.layout_version, 3u);
      EXPECT_EQ(d.node_count, n) << what;
      EXPECT_EQ(d.edge_count, m) << what;
      EXPECT_EQ(d.node_count, cpu.node_count) << what;
      EXPECT_EQ(d.edge_count, cpu.edge_count) << what;
      EXPECT_EQ(d.active_node_count, static_cast<std::uint64_t>(std::count(g.node_live.begin(), g.node_live.end(), 1)));
      EXPECT_EQ(d.active_edge_count, static_cast<std::uint64_t>(std::count(g.edge_live.begin(), g.edge_live.end(), 1)));
      EXPECT_GT(d.resident_bytes, 0u);
      EXPECT_LE(d.resident_bytes, planned) << what;

      // Node columns.
      const auto ids = host<std::int64_t>(d.node_ids);
      const auto keys = host<std::int64_t>(d.node_order_keys);
      const auto layers = host<std::uint8_t>(d.node_layers);
      const auto revisions = host<std::int64_t>(d.node_revisions);
      const auto active = host<std::uint8_t>(d.node_active);
      ASSERT_EQ(ids.size(), n) << what;
      ASSERT_EQ(keys.size(), n);
      for (std::uint64_t r = 0; r < n; ++r) {
        EXPECT_EQ(static_cast<std::uint64_t>(ids[r]), g.node_ids[r].value);
        EXPECT_EQ(static_cast<std::uint64_t>(keys[r]), g.node_ids[r].value ^ (std::uint64_t{1} << 63));
        EXPECT_EQ(layers[r], static_cast<std::uint8_t>(g.node_layers[r]));
        EXPECT_EQ(static_cast<std::uint64_t>(revisions[r]), g.node_revisions[r]);
        EXPECT_EQ(active[r], g.node_live[r]);
      }
      for (std::uint64_t i = 0; i + 1 < keys.size(); ++i)  // signed key order is unsigned id order
        EXPECT_EQ(keys[i] < keys[i + 1], g.node_ids[i].value < g.node_ids[i + 1].value);

      // Labels: lists and bitmaps.
      const auto label_offsets = host<std::uint32_t>(d.node_label_offsets);
      const auto label_values = host<std::int64_t>(d.node_label_values);
      const auto want_offsets = g.node_labels.offsets();
      ASSERT_EQ(label_offsets.size(), n + 1) << what;
      for (std::uint64_t i = 0; i < want_offsets.size(); ++i) EXPECT_EQ(label_offsets[i], want_offsets[i]);
      ASSERT_EQ(label_values.size(), g.node_labels.values().size());
      for (std::size_t i = 0; i < label_values.size(); ++i)
        EXPECT_EQ(static_cast<std::uint64_t>(label_values[i]), g.node_labels.values()[i].value);
      std::set<types::LabelId> carried(g.node_labels.values().begin(), g.node_labels.values().end());
      EXPECT_EQ(d.label_bitmaps.size(), carried.size()) << what;
      for (const auto& [label, bitmap] : d.label_bitmaps) {
        const auto bits = host<std::uint8_t>(bitmap);
        ASSERT_EQ(bits.size(), n);
        for (std::uint64_t r = 0; r < n; ++r) {
          const auto list = *g.node_labels.get(r);
          EXPECT_EQ(bits[r], std::find(list.begin(), list.end(), label) != list.end() ? 1 : 0)
              << what << " label " << label.value << " row " << r;
        }
      }

      // Relationship columns.
      const auto edge_ids = host<std::int64_t>(d.edge_ids);
      const auto sources = host<std::uint32_t>(d.edge_sources);
      const auto targets = host<std::uint32_t>(d.edge_targets);
      const auto types_ = host<std::int64_t>(d.edge_types);
      const auto edge_layers = host<std::uint8_t>(d.edge_layers);
      const auto edge_revisions = host<std::int64_t>(d.edge_revisions);
      const auto edge_active = host<std::uint8_t>(d.edge_active);
      ASSERT_EQ(edge_ids.size(), m) << what;
      for (std::uint64_t r = 0; r < m; ++r) {
        EXPECT_EQ(static_cast<std::uint64_t>(edge_ids[r]), g.edge_ids[r].value);
        EXPECT_EQ(sources[r], g.edge_sources[r]);
        EXPECT_EQ(targets[r], g.edge_targets[r]);
        EXPECT_EQ(static_cast<std::uint64_t>(types_[r]), g.edge_types[r].value);
        EXPECT_EQ(edge_layers[r], static_cast<std::uint8_t>(g.edge_layers[r]));
        EXPECT_EQ(static_cast<std::uint64_t>(edge_revisions[r]), g.edge_revisions[r]);
        EXPECT_EQ(edge_active[r], g.edge_live[r]);
      }

      // Adjacency, both directions, row by row.
      for (bool outgoing : {true, false}) {
        const graph::CsrView want = (outgoing ? g.outgoing : g.incoming).view();
        const auto offsets = host<std::uint32_t>(outgoing ? d.outgoing_offsets : d.incoming_offsets);
        const auto neighbors = host<std::uint32_t>(outgoing ? d.outgoing_neighbors : d.incoming_neighbors);
        const auto edges = host<std::uint32_t>(outgoing ? d.outgoing_edges : d.incoming_edges);
        ASSERT_EQ(offsets.size(), n + 1) << what;
        for (std::uint64_t r = 0; r < n; ++r) {
          std::uint32_t b = 0, e = 0;
          want.row_range(r, b, e);
          ASSERT_EQ(offsets[r + 1] - offsets[r], e - b) << what << " row " << r;
          for (std::uint32_t i = 0; i < e - b; ++i) {
            EXPECT_EQ(neighbors[offsets[r] + i], want.neighbors[b + i]);
            EXPECT_EQ(edges[offsets[r] + i], want.edges[b + i]);
          }
        }
        const auto& views = *(outgoing ? d.outgoing_row_views : d.incoming_row_views);
        if (device.is_metal()) {
          EXPECT_TRUE(views.empty());  // shared buffers: no per-row views
        } else {
          ASSERT_EQ(views.size(), n);
          for (std::uint64_t r = 0; r < n; ++r) {
            if (offsets[r] == offsets[r + 1]) {
              EXPECT_FALSE(views[r]);
            } else {
              ASSERT_TRUE(views[r]);
              EXPECT_EQ(host<std::uint32_t>(views[r]->first),
                        std::vector<std::uint32_t>(neighbors.begin() + offsets[r], neighbors.begin() + offsets[r + 1]));
            }
          }
        }
      }

      expect_same_properties(g.node_properties, d.node_properties, true, what + " nodes");
      expect_same_properties(g.edge_properties, d.edge_properties, false, what + " relationships");

      // Owners hold only what no field holds: on Metal everything is shared.
      if (device.is_metal()) {
        EXPECT_TRUE(d.owners.empty()) << what;
      }
      std::set<std::uint64_t> owner_ids;
      for (const auto& t : d.owners) owner_ids.insert(t.id());
      d.node_properties.for_each_tensor([&](const tensor::Tensor& t) { EXPECT_FALSE(owner_ids.contains(t.id())); });
    }
  }
}

// A node integer series with a NULL sample, a relationship float series and
// one rollup; the device columns carry the same samples.
execution::ResidentProjectImage temporal_image() {
  auto image = execution::ResidentProjectImage::graph_only(store({{1, {}, {}}, {2, {}, {}}}, {{9, 0, 1}}));
  auto add = [&](bool relationship, std::uint64_t target, std::uint64_t property, graph::TemporalType type,
                 std::vector<ScalarValue> values) {
    graph::TemporalCanonicalColumn c;
    c.target = target;
    c.property = types::PropertyId{property};
    c.value_type = type;
    c.relationship = relationship;
    graph::TemporalDeviceColumn d;
    d.target = target;
    d.property = c.property;
    d.entity_kind = relationship ? 1 : 0;
    d.value_type = type;
    std::vector<std::int64_t> ints;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const graph::TemporalSample sample{i % 2 + 1, c.property, static_cast<std::int64_t>(i) * -1000, UINT64_MAX - i,
                                         values[i]};
      EXPECT_TRUE(c.append_samples(std::span(&sample, 1)));
      d.entity_ids.push_back(sample.entity_id);
      d.event_time_nanos.push_back(sample.event_time_nanos);
      d.sequence_indexes.push_back(sample.sequence_index);
      d.valid.push_back(values[i].is_null() ? 0 : 1);
      ints.push_back(values[i].kind() == types::ValueKind::Integer ? values[i].as_integer() : 0);
    }
    if (type == graph::TemporalType::Integer) {
      d.values = graph::TemporalDeviceI64s<graph::TemporalType::Integer>{ints};
    } else {
      d.values = graph::TemporalDeviceFloats{std::vector<double>(values.size(), 0.5)};
    }
    d.current_entity_ids = {1, 2};
    d.current_rows = {0, 1};
    image.temporal_columns.push_back(std::move(c));
    image.temporal.columns.push_back(std::move(d));
  };
  add(false, 3, 20, graph::TemporalType::Integer,
      {ScalarValue::integer(5), ScalarValue::null(), ScalarValue::integer(-7), ScalarValue::integer(INT64_MIN)});
  add(true, 4, 21, graph::TemporalType::Float, {ScalarValue::float_(0.5), ScalarValue::float_(0.5)});
  graph::RollupDeviceColumn rollup;
  rollup.name = {'d'};
  rollup.entity_ids = {1};
  rollup.start_nanos = {0};
  rollup.end_nanos = {10};
  rollup.count = {2};
  rollup.sum = rollup.min = rollup.max = rollup.avg = {1.0};
  rollup.present = {15};
  image.temporal.rollups.push_back(rollup);
  return image;
}

TEST(GpuResident, TemporalColumnsEqualTheirSource) {
  const auto flip = [](std::uint64_t v) { return static_cast<std::int64_t>(v ^ (std::uint64_t{1} << 63)); };
  for (const tensor::Device& device : {strict_metal(), tensor::Device::cpu()}) {
    const auto image = temporal_image();
    const std::uint64_t planned = GpuResident::planned_bytes(image);
    auto uploaded = GpuResident::upload(image, device);
    ASSERT_TRUE(uploaded) << uploaded.error().message();
    EXPECT_LE(uploaded->resident_bytes, planned);
    const TemporalKey ints{0, 3, types::PropertyId{20}}, floats{1, 4, types::PropertyId{21}};
    ASSERT_EQ(uploaded->integer_temporal_columns.size(), 1u);  // only the integer series
    const IntegerTemporalColumn& c = uploaded->integer_temporal_columns.at(ints);
    const graph::TemporalCanonicalColumn& source = image.temporal_columns[0];
    EXPECT_EQ(c.rows, 4u);
    std::vector<std::int64_t> entity_keys, times, sequence_keys;
    for (std::uint64_t r = 0; r < 4; ++r) {
      entity_keys.push_back(flip(source.entity_ids.index(r)));
      times.push_back(source.event_time_nanos.index(r));
      sequence_keys.push_back(flip(source.sequence_indexes.index(r)));
    }
    EXPECT_EQ(host<std::int64_t>(c.entity_keys), entity_keys);
    EXPECT_EQ(host<std::int64_t>(c.times), times);
    EXPECT_EQ(host<std::int64_t>(c.sequence_keys), sequence_keys);
    EXPECT_EQ(host<std::uint8_t>(c.validity), (std::vector<std::uint8_t>{1, 0, 1, 1}));
    const auto values = host<std::int64_t>(c.values);
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(values[0], 5);
    EXPECT_EQ(values[2], -7);
    EXPECT_EQ(values[3], INT64_MIN);
    if (device.is_metal()) {
      // The value tables as property tables with their shared sample columns.
      ASSERT_EQ(uploaded->temporal_properties.size(), 2u);
      const UploadedPropertyColumns& t = uploaded->temporal_properties.at(ints);
      ASSERT_TRUE(t.temporal);
      EXPECT_EQ(t.temporal->times->id(), c.times->id());  // one tensor over one buffer
      std::vector<std::int64_t> ids;
      for (std::uint64_t r = 0; r < 4; ++r) ids.push_back(static_cast<std::int64_t>(source.entity_ids.index(r)));
      EXPECT_EQ(host<std::int64_t>(t.temporal->entity_ids), ids);
      EXPECT_TRUE(uploaded->temporal_properties.at(floats).floats.contains(types::PropertyId{21}));
      EXPECT_EQ(uploaded->temporal_canonical_columns.size(), 2u);
    } else {
      EXPECT_TRUE(uploaded->temporal_properties.empty());
      EXPECT_TRUE(uploaded->temporal_canonical_columns.empty());
    }
  }

  // Metal matches each canonical column with its device column.
  auto unmatched = temporal_image();
  unmatched.temporal.columns[1].target = 99;
  auto refused = GpuResident::upload(unmatched, strict_metal());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::CorruptStorage);
  EXPECT_EQ(refused.error().message(), "canonical temporal column has no device image");
  auto fewer = temporal_image();
  fewer.temporal.columns.pop_back();
  EXPECT_EQ(GpuResident::upload(fewer, strict_metal()).error().message(),
            "canonical and device temporal column sets differ");
  auto shorter = temporal_image();
  shorter.temporal.columns[0].entity_ids.pop_back();
  EXPECT_EQ(GpuResident::upload(shorter, strict_metal()).error().message(),
            "canonical temporal row count differs from its device image");
}

// Two nodes with a vector each plus one without a row; an IVF-PQ index that
// coded rows 0 and 2, row 2 since edited.
execution::ResidentProjectImage vector_image() {
  auto image = execution::ResidentProjectImage::graph_only(store({{10, {}, {}}, {11, {}, {}}}, {}));
  graph::EmbeddingProfile profile =
      graph::EmbeddingProfile::new_({1}, {2}, 2, graph::EmbeddingDType::F16, false, graph::Similarity::Cosine).value();
  image.indexes.profile = profile;
  graph::VectorDeviceImage v;
  v.property = types::PropertyId{30};
  v.dimension = 2;
  v.similarity = profile.similarity;
  v.dtype = profile.dtype;
  v.entity_ids = {11, 99, 10, 12};
  for (float f : {1.0f, 2.0f, -0.5f, 0.0f, 3.0f, 4.0f, 0.25f, 0.25f}) v.values.push_back(graph::f32_to_f16(f));
  v.versions = {5, 6, 7, 8};
  v.active = {1, 1, 1, 0};
  image.indexes.vectors.push_back(v);
  graph::DerivedIndexDeviceImage d;
  d.name = "by_embedding";
  d.kind = types::GraphIndexKind::Vector;
  d.property = v.property;
  graph::IvfPqDeviceImage p;
  p.dimension = 2;
  p.similarity = v.similarity;
  p.config.coarse_centroids = 1;
  p.config.subquantizers = 1;
  p.config.bits_per_code = 3;
  p.coarse_values = {0.0f, 0.0f};
  p.codebook_offsets = {0, 2};
  p.centroid_offsets = {0, 2, 4};
  p.centroid_values = {1, 2, 3, 4};
  p.rows = {0, 2};
  p.codes = {0, 1};
  p.list_offsets = {0, 2};
  p.list_positions = {0, 1};
  p.built_versions = {5, 6};  // row 2 is at version 7 now
  d.approximate = p;
  image.indexes.indexes.push_back(d);
  graph::DerivedIndexDeviceImage eq;
  eq.name = "by_name";
  eq.postings.key_offsets = {0, 1};
  eq.postings.key_bytes = {'a'};
  eq.postings.posting_offsets = {0, 1};
  eq.postings.posting_rows = {0};
  image.indexes.indexes.push_back(eq);
  return image;
}

TEST(GpuResident, VectorColumnsAndAnnIndexesEqualTheirSource) {
  for (const tensor::Device& device : {strict_metal(), tensor::Device::cpu()}) {
    const auto image = vector_image();
    auto uploaded = GpuResident::upload(image, device);
    ASSERT_TRUE(uploaded) << uploaded.error().message();
    EXPECT_LE(uploaded->resident_bytes, GpuResident::planned_bytes(image));
    const VectorColumn& c = uploaded->vector_columns.at(types::PropertyId{30});
    const auto& v = image.indexes.vectors[0];
    EXPECT_EQ(c.rows, 4u);
    EXPECT_EQ(c.dimension, 2u);
    EXPECT_EQ(host<std::uint32_t>(c.entity_rows), (std::vector<std::uint32_t>{1, 0, 0, 0}));
    EXPECT_EQ(host<std::uint8_t>(c.present), (std::vector<std::uint8_t>{1, 0, 1, 0}));
    EXPECT_EQ(host<std::uint8_t>(c.active), v.active);
    EXPECT_EQ(c.values->dtype(), tensor::DType::F16);
    // One block of eight rows, coordinate by coordinate, the four rows past
    // the last one zero.
    std::vector<std::uint16_t> interleaved(16, 0);
    for (std::size_t r = 0; r < 4; ++r)
      for (std::size_t t = 0; t < 2; ++t) interleaved[t * 8 + r] = v.values[r * 2 + t];
    const auto words = host<std::uint8_t>(c.values);
    ASSERT_EQ(words.size(), 32u);
    EXPECT_EQ(std::memcmp(words.data(), interleaved.data(), 32), 0);
    const auto norms = host<float>(c.squared_norms);
    EXPECT_EQ(norms, (std::vector<float>{5.0f, 0.25f, 25.0f, 0.125f}));
    std::vector<std::int64_t> keys;
    for (auto id : v.entity_ids) keys.push_back(static_cast<std::int64_t>(id ^ (std::uint64_t{1} << 63)));
    EXPECT_EQ(host<std::int64_t>(c.order_keys), keys);
    EXPECT_EQ(*c.positions.get(graph::id_row_key(10)), 2u);

    const AnnIndex& a = uploaded->ann_indexes.at(types::PropertyId{30});
    EXPECT_EQ(a.stale_rows, (std::set<std::uint32_t>{1, 2}));  // never coded, and edited; row 3 is inactive
    EXPECT_EQ(host<std::uint32_t>(a.stale_positions), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(host<std::uint8_t>(a.codes), (std::vector<std::uint8_t>{0, 1}));
    EXPECT_EQ(a.trained_lists, 1u);
  }

  // Refusals, each on a copy with one defect.
  struct Case {
    std::string name;
    std::function<void(execution::ResidentProjectImage&)> spoil;
    std::string message;
  };
  const Case cases[] = {
      {"no profile", [](auto& i) { i.indexes.profile.reset(); },
       "canonical vector columns require one active embedding profile"},
      {"profile hash", [](auto& i) { i.indexes.profile->profile_hash[0] ^= 1; }, "embedding profile hash is invalid"},
      {"activity byte 2", [](auto& i) { i.indexes.vectors[0].active[0] = 2; },
       "canonical vector image is structurally inconsistent with its profile"},
      {"duplicate entity", [](auto& i) { i.indexes.vectors[0].entity_ids[1] = 11; },
       "canonical vector image contains duplicate entity IDs"},
      {"9 bits per code", [](auto& i) { i.indexes.indexes[0].approximate->config.bits_per_code = 9; },
       "resident IVF-PQ image is structurally inconsistent"},
      {"rows out of order",
       [](auto& i) {
         i.indexes.indexes[0].approximate->rows = {2, 0};
       },
       "resident IVF-PQ offsets or row references are invalid"},
      {"code past its centroids",
       [](auto& i) {
         i.indexes.indexes[0].approximate->codes = {0, 2};
       },
       "resident PQ code references an invalid centroid"},
      {"codebook width",
       [](auto& i) {
         i.indexes.indexes[0].approximate->centroid_offsets = {0, 1, 4};
       },
       "resident PQ codebook has an invalid subspace shape"},
      {"no column", [](auto& i) { i.indexes.indexes[0].property = types::PropertyId{31}; },
       "ANN index has no canonical vector column"},
      {"no posting offsets", [](auto& i) { i.indexes.indexes[1].postings.posting_offsets.clear(); },
       "required resident tensor cannot be empty"},
  };
  for (const Case& c : cases) {
    auto image = vector_image();
    c.spoil(image);
    auto refused = GpuResident::upload(image, strict_metal());
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message(), c.message) << c.name;
  }
}

TEST(GpuResident, MetalColumnsAreReservedSharedBuffers) {
  const tensor::Device device = strict_metal();
  auto one = GpuResident::upload(execution::ResidentProjectImage::graph_only(store({{5, {1}, {}}}, {})), device);
  ASSERT_TRUE(one) << one.error().message();
  auto buffer_of = [](const tensor::Tensor& t) {
    return std::get<tensor::MetalStorage>(t.storage_and_layout().storage).buffer;
  };
  const auto ids = buffer_of(*one->node_ids);
  EXPECT_EQ(ids->label(), "quorvanta reserved node ids");
  EXPECT_GE(ids->length(), 64u * 8);  // one node reserves 64 rows
  EXPECT_EQ(ids->storage_mode(), mtl::StorageMode::Shared);
  EXPECT_EQ(buffer_of(*one->outgoing_offsets)->label(), "quorvanta reserved outgoing offsets");
  EXPECT_EQ(buffer_of(one->label_bitmaps.at(types::LabelId{1}))->label(), "quorvanta reserved node label bitmap");

  // No nodes: no node tensors, one label offset and one CSR offset each.
  auto empty = GpuResident::upload(execution::ResidentProjectImage::graph_only(store({}, {})), device);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->node_ids);
  EXPECT_FALSE(empty->edge_ids);
  EXPECT_EQ(empty->node_label_offsets->elem_count(), 1u);
  EXPECT_EQ(empty->incoming_offsets->elem_count(), 1u);
  EXPECT_TRUE(empty->label_bitmaps.empty());
}

TEST(GpuResident, PlannedBytesTerms) {
  // One node without labels or properties: the reserves the plan names.
  auto one = execution::ResidentProjectImage::graph_only(store({{5, {}, {}}}, {}));
  auto none = execution::ResidentProjectImage::graph_only(store({}, {}));
  const std::uint64_t page = machvm::page_size();
  // Canonical 16 + 1 + 1 + 8 + 4 × (2 label offsets + 2 × 2 CSR offsets);
  // 8 × 63 CSR reserve, 26 × 63 node reserve, 4 × 63 label-offset reserve;
  // the label values reserve 8 × 64; two empty dictionaries.
  // The property reserve scales the node table's 4 bytes to 64 rows.
  const std::uint64_t one_node =
      26 + 4 * 6 + 8 * 63 + 26 * 63 + 4 * 63 + 8 * 64 + (4 * 64 - 4) + 2 * 4 + 4096 + page * 40;
  EXPECT_EQ(GpuResident::planned_bytes(one), one_node);
  EXPECT_EQ(GpuResident::planned_bytes(none), 4 * 1 + 4 * 2 + 8 * 64 + 2 * 4 + 4096 + page * 40);

  graph::PropertyColumns table;
  ASSERT_TRUE(table.push_row(std::vector<graph::PropertyPair>{prop(1, ScalarValue::string("ab"))}));
  ASSERT_TRUE(table.push_row({}));
  // 8 + 2 mask bytes + 8 validity words + 4 × 2 ids; dictionary 4 × 2 + 2 + 40.
  EXPECT_EQ(planned_property_bytes(table), 8 + 2 + 8 + 8 + 8 + 2 + 40);
}

TEST(GpuResident, UploadRefusals) {
  const tensor::Device device = strict_metal();
  TensorUpload up(device, true);
  // A string id outside its dictionary.
  graph::PropertyColumns strings;
  ASSERT_TRUE(strings.push_row(std::vector<graph::PropertyPair>{prop(1, ScalarValue::string("x"))}));
  auto column = types::Rc<graph::TypedColumn>::make(*strings.columns()[0].second);
  std::get<graph::StringColumn>(column.make_mut().storage_mut()).values.index_mut(0) = 9;
  const auto foreign = graph::PropertyColumns::from_parts(types::Rc<graph::Dictionary>::make(strings.strings()), 1,
                                                          {{types::PropertyId{1}, column}}, {});
  auto refused = upload_properties(up, foreign, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::CorruptStorage);
  EXPECT_EQ(refused.error().message(), "resident string property ID is outside its dictionary");
  // The tensors made before the refusal stay with the caller's context.
  EXPECT_GT(up.uploaded_bytes(), 0u);
}

TEST(AdjacencyRowViews, EdgeCases) {
  const tensor::Device cpu = tensor::Device::cpu();
  const std::vector<std::uint32_t> rows = {7, 8, 9};
  auto t = tensor::Tensor::from_bytes(std::as_bytes(std::span(rows)), tensor::DType::U32, cpu).value();
  struct Case {
    std::vector<std::uint32_t> offsets;
    bool neighbors, edges;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{}, true, true, "adjacency offsets are empty"},
      {{0, 0, 0}, false, false, ""},
      {{0}, false, false, ""},
      {{0, 2, 1}, true, true, "adjacency offsets are not monotonic"},
      {{0, 3}, true, false, "adjacency edges are absent"},
      {{0, 3}, false, true, "adjacency neighbors are absent"},
      {{0, 1, 1, 3}, true, true, ""},
  };
  for (const Case& c : cases) {
    auto views = adjacency_row_views(c.offsets, c.neighbors ? OptTensor(t) : std::nullopt,
                                     c.edges ? OptTensor(t) : std::nullopt);
    if (!c.error.empty()) {
      ASSERT_FALSE(views);
      EXPECT_EQ(views.error().code(), ErrorCode::CorruptStorage);
      EXPECT_EQ(views.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(views) << views.error().message();
    ASSERT_EQ((*views)->size(), c.offsets.empty() ? 0 : c.offsets.size() - 1);
  }
  auto views = *adjacency_row_views(std::vector<std::uint32_t>{0, 1, 1, 3}, t, t);
  EXPECT_EQ(host<std::uint32_t>((*views)[0]->first), (std::vector<std::uint32_t>{7}));
  EXPECT_FALSE((*views)[1]);
  EXPECT_EQ(host<std::uint32_t>((*views)[2]->second), (std::vector<std::uint32_t>{8, 9}));
}

TEST(StringDictionary, RanksLookupsAndReplacement) {
  const std::vector<std::string> texts = {"b", "a", "ab"};
  EXPECT_EQ(*resident_string_dictionary_ranks(texts), (std::vector<std::uint32_t>{2, 0, 1}));
  const std::vector<std::string> ties = {"x", "", "x"};
  EXPECT_EQ(*resident_string_dictionary_ranks(ties), (std::vector<std::uint32_t>{1, 0, 2}));

  for (const tensor::Device& device : {strict_metal(), tensor::Device::cpu()}) {
    StringDictionary d{tensor::Tensor::zeros(1, tensor::DType::U32, device).value(), {}, {}, 0, nullptr, false};
    const std::vector<std::string> words = {"", "\xc3\xa9", "zz", "a"};
    auto ids = replace_resident_string_dictionary(d, words, device);
    ASSERT_TRUE(ids) << ids.error().message();
    EXPECT_EQ(ids->at("zz"), 2u);
    EXPECT_EQ(d.max_entry_bytes, 2u);
    EXPECT_EQ(host<std::uint32_t>(d.made_ranks), (std::vector<std::uint32_t>{0, 3, 2, 1}));
    auto found = resident_string_dictionary_lookup(d, {1, 3});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->at(1), "\xc3\xa9");
    EXPECT_EQ(found->at(3), "a");
    EXPECT_EQ(resident_string_dictionary_lookup(d, {0})->at(0), "");
    auto foreign = resident_string_dictionary_lookup(d, {4});
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().message(), "resident STRING property output names a foreign dictionary ID");
    EXPECT_TRUE(resident_string_dictionary_lookup(d, {})->empty());

    // A cached view is returned while the count matches; a rebuilt one reads
    // the device bytes.
    d.host = nullptr;
    auto view = resident_string_dictionary_host(d);
    ASSERT_TRUE(view);
    EXPECT_EQ((*view)->values(), words);
    EXPECT_EQ((*view)->find("a"), 3u);
    EXPECT_EQ(resident_string_dictionary_host(d)->get(), view->get());

    const std::vector<std::string> repeated = {"q", "q"};
    auto dup = replace_resident_string_dictionary(d, repeated, device);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().code(), ErrorCode::CorruptStorage);
    EXPECT_EQ(dup.error().message(), "resident string dictionary contains a duplicate entry");
    ASSERT_TRUE(replace_resident_string_dictionary(d, {}, device));
    EXPECT_FALSE(d.bytes);
    EXPECT_FALSE(d.made_ranks);
    EXPECT_EQ(d.max_entry_bytes, 0u);
    EXPECT_TRUE((*resident_string_dictionary_host(d))->size() == 0);

    // Bytes that are not UTF-8, and offsets that do not end at the bytes.
    const std::vector<std::uint32_t> offsets = {0, 2};
    const std::vector<std::uint8_t> bad = {0xff, 0xfe};
    StringDictionary broken{
        tensor::Tensor::from_bytes(std::as_bytes(std::span(offsets)), tensor::DType::U32, device).value(),
        tensor::Tensor::from_bytes(std::as_bytes(std::span(bad)), tensor::DType::U8, device).value(),
        {},
        2,
        nullptr};
    auto invalid = resident_string_dictionary_host(broken);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().message(), "resident string dictionary contains invalid UTF-8");
    broken.bytes.reset();
    EXPECT_EQ(resident_string_dictionary_host(broken).error().message(),
              "resident string dictionary has invalid byte offsets");
    EXPECT_EQ(resident_string_dictionary_lookup(broken, {0}).error().message(),
              "resident string dictionary has offsets but no bytes");

    // The ids by text whatever the ranks say: in byte order, out of it, not
    // a permutation, or none; a repeated text keeps its last id. Only
    // ranks in byte order (ties by id) may be extended by a patch.
    const std::vector<std::uint32_t> three = {0, 1, 2, 3};
    const std::vector<std::uint8_t> bab = {'b', 'a', 'b'};
    const std::vector<std::pair<std::vector<std::uint32_t>, bool>> rank_cases = {
        {{1, 0, 2}, true}, {{2, 1, 0}, false}, {{0, 2, 1}, false}, {{0, 0, 1}, false}, {{}, false}};
    for (const auto& [ranks, ranked] : rank_cases) {
      StringDictionary repeats{
          tensor::Tensor::from_bytes(std::as_bytes(std::span(three)), tensor::DType::U32, device).value(),
          tensor::Tensor::from_bytes(std::as_bytes(std::span(bab)), tensor::DType::U8, device).value(),
          ranks.empty()
              ? std::nullopt
              : std::optional(
                    tensor::Tensor::from_bytes(std::as_bytes(std::span(ranks)), tensor::DType::U32, device).value()),
          1, nullptr};
      auto ids = resident_string_dictionary_host(repeats);
      ASSERT_TRUE(ids) << ids.error().message();
      EXPECT_EQ((*ids)->find("a"), 1u) << ranks.size();
      EXPECT_EQ((*ids)->find("b"), 2u) << ranks.size();
      EXPECT_EQ((*ids)->find("c"), std::nullopt) << ranks.size();
      EXPECT_EQ((*ids)->ranked(), ranked) << ::testing::PrintToString(ranks);
    }
  }
}

// A view grown batch by batch answers every lookup as one built from all
// its texts at once, and the views it grew from keep their own answers.
TEST(StringDictionary, GrownViewsAnswerAsOneBuiltWhole) {
  const tensor::Device device = tensor::Device::cpu();
  StringDictionary d{tensor::Tensor::zeros(1, tensor::DType::U32, device).value(), {}, {}, 0, nullptr, false};
  std::vector<std::string> all = {"m", "c", "x", "\xc3\xa9"};
  ASSERT_TRUE(replace_resident_string_dictionary(d, all, device));
  // Batches before, between and after the held texts, the empty text,
  // non-ASCII bytes and proper prefixes; then enough single texts that the
  // runs merge many times.
  std::vector<std::vector<std::string>> batches = {
      {"a"}, {"n", "b", "\xf0\x9f\x98\x80"}, {""}, {"mm", "m\x01", "\xc3\xa8", "\xc3\xa9\xc3\xa9"}, {"zz", "ca"}};
  // Texts alike in their first eight bytes or more, the null byte after
  // them, and a proper prefix of eight bytes.
  batches.push_back({"prefix-shared-b", "prefix-shared", "abcdefgh", std::string("abcdefgh\0", 9)});
  batches.push_back({"prefix-shared-a", "abcdefg", "prefix-s", "abcdefgh\x01", "prefix-shared-c"});
  for (int i = 0; i < 300; ++i) batches.push_back({std::to_string((i * 7919) % 1000) + "k"});
  batches.push_back({"0", "~", "d1", "d2", "d3"});
  std::shared_ptr<const HostStringDictionary> view = d.host;
  std::vector<std::pair<std::shared_ptr<const HostStringDictionary>, std::vector<std::string>>> kept;
  std::uint64_t most_runs = 0;
  const auto check = [&](const HostStringDictionary& v, const std::vector<std::string>& texts,
                         const std::string& what) {
    ASSERT_EQ(v.size(), texts.size()) << what;
    EXPECT_EQ(v.values(), texts) << what;
    EXPECT_EQ(*resident_string_dictionary_ranks(texts), *resident_string_dictionary_ranks(v.values())) << what;
    // The ranks a patch owes, merged from the view's runs.
    EXPECT_EQ(v.ranks(), *resident_string_dictionary_ranks(texts)) << what << " in " << v.run_count() << " runs";
    std::vector<std::string> probes = texts;
    for (const auto& t : texts) probes.push_back(t + "\x01");
    probes.insert(probes.end(), {"", "\xff", "l", "5"});
    for (const auto& t : probes) {
      const auto at = std::find(texts.begin(), texts.end(), t);
      const std::optional<std::uint32_t> want =
          at == texts.end() ? std::nullopt : std::optional(static_cast<std::uint32_t>(at - texts.begin()));
      EXPECT_EQ(v.find(t), want) << what << " " << t;
      const auto below =
          static_cast<std::uint64_t>(std::count_if(texts.begin(), texts.end(), [&](const auto& x) { return x < t; }));
      EXPECT_EQ(v.count_below(t), below) << what << " " << t;
      const HostStringDictionary::Located located = v.locate(t);
      EXPECT_EQ(located.id, want) << what << " " << t;
      if (!want) {
        EXPECT_EQ(located.below, below) << what << " " << t;
      }
    }
    for (std::uint32_t id = 0; id < texts.size(); ++id) EXPECT_EQ(v.text(id), texts[id]) << what;
    // All the probes at once (unsorted, some twice) answer as one at a time
    // do, and come back in byte order, ties by index.
    probes.insert(probes.end(), texts.rbegin(), texts.rend());
    const std::vector<std::string_view> views(probes.begin(), probes.end());
    std::vector<std::uint32_t> order;
    const std::vector<HostStringDictionary::Located> all_at = v.locate_all(views, order);
    ASSERT_EQ(all_at.size(), probes.size()) << what;
    std::vector<std::uint32_t> want_order(probes.size());
    std::iota(want_order.begin(), want_order.end(), 0u);
    std::stable_sort(want_order.begin(), want_order.end(), [&](auto x, auto y) { return probes[x] < probes[y]; });
    EXPECT_EQ(order, want_order) << what;
    for (std::size_t i = 0; i < probes.size(); ++i) {
      const HostStringDictionary::Located one = v.locate(probes[i]);
      EXPECT_EQ(all_at[i].id, one.id) << what << " " << probes[i];
      if (!one.id) {
        EXPECT_EQ(all_at[i].below, one.below) << what << " " << probes[i];
      }
    }
  };
  for (std::size_t b = 0; b < batches.size(); ++b) {
    all.insert(all.end(), batches[b].begin(), batches[b].end());
    // Every other batch comes with its byte order, as a staging that
    // looked its texts up gives it; every fifth with a wrong one (reversed,
    // or naming an index twice), which is sorted again.
    std::vector<std::uint32_t> order(batches[b].size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](auto x, auto y) { return batches[b][x] < batches[b][y]; });
    if (b % 5 == 1) std::reverse(order.begin(), order.end());
    if (b % 5 == 3 && order.size() > 1) order[1] = order[0];
    if (b % 2) {
      // Views into buffers that go before the view does, as a staging's
      // do: the view keeps its own copy of the bytes.
      std::vector<std::string> scratch = batches[b];
      const std::vector<std::string_view> views(scratch.begin(), scratch.end());
      view = view->grown_located(views, order);
      for (std::string& t : scratch) std::fill(t.begin(), t.end(), '?');
    } else {
      view = view->grown(batches[b]);
    }
    most_runs = std::max(most_runs, view->run_count());
    EXPECT_TRUE(view->ranked());
    EXPECT_TRUE(view->unique_texts());
    if (b < 6 || b + 1 == batches.size()) {
      check(*view, all, "batch " + std::to_string(b));
      kept.emplace_back(view, all);
    }
  }
  for (std::size_t k = 0; k < kept.size(); ++k) check(*kept[k].first, kept[k].second, "kept " + std::to_string(k));
  // Run sizes fall by more than half from the first: a few runs for 300.
  EXPECT_LE(most_runs, 10u);
  EXPECT_GT(most_runs, 1u);
}

// Ranks owed after texts were added are made once, by whichever reader
// comes first, and every generation sharing them reads the same column; a
// later generation owing others leaves them as they are.
TEST(StringDictionary, OwedRanksAreMadeOnceForEveryReader) {
  for (const tensor::Device& device : {strict_metal(), tensor::Device::cpu()}) {
    StringDictionary d{tensor::Tensor::zeros(1, tensor::DType::U32, device).value(), {}, {}, 0, nullptr, false};
    std::vector<std::string> texts = {"m", "c", "x"};
    ASSERT_TRUE(replace_resident_string_dictionary(d, texts, device));
    EXPECT_TRUE(resident_string_dictionary_has_ranks(d));
    const std::vector<std::string> added = {"b", "n", "", "zz", "c0"};
    const auto grown = d.host->grown(added);
    defer_resident_string_dictionary_ranks(d, grown, device);
    EXPECT_FALSE(d.made_ranks);
    EXPECT_TRUE(resident_string_dictionary_has_ranks(d));
    texts.insert(texts.end(), added.begin(), added.end());
    const StringDictionary shared = d;
    std::vector<std::optional<tensor::Tensor>> read(4);
    {
      std::vector<std::thread> readers;
      for (std::size_t i = 0; i < read.size(); ++i) {
        readers.emplace_back([&, i] {
          auto column = resident_string_dictionary_rank_column(i % 2 ? shared : d);
          if (column) read[i] = *column;
        });
      }
      for (auto& t : readers) t.join();
    }
    for (const auto& column : read) {
      ASSERT_TRUE(column);
      EXPECT_EQ(column->id(), read.front()->id());
      EXPECT_EQ(host<std::uint32_t>(column), *resident_string_dictionary_ranks(texts));
    }
    StringDictionary next = shared;
    defer_resident_string_dictionary_ranks(next, grown->grown({"a"}), device);
    EXPECT_EQ(host<std::uint32_t>(*resident_string_dictionary_rank_column(next)).size(), texts.size() + 1);
    EXPECT_EQ((*resident_string_dictionary_rank_column(d))->id(), read.front()->id());
  }
}

// A text held under two ids makes equal ids no test of equal texts: the
// view says so whether the repeat comes within a batch, against an earlier
// run, or in the texts a view is made from, and keeps saying so as it grows.
TEST(StringDictionary, ViewsTellWhetherATextHasTwoIds) {
  const tensor::Device device = tensor::Device::cpu();
  StringDictionary d{tensor::Tensor::zeros(1, tensor::DType::U32, device).value(), {}, {}, 0, nullptr, false};
  ASSERT_TRUE(replace_resident_string_dictionary(d, std::vector<std::string>{"m", "c", ""}, device));
  ASSERT_TRUE(d.host->unique_texts());
  EXPECT_TRUE(d.unique_texts);
  const struct {
    std::vector<std::string> added;
    bool unique;
  } cases[] = {
      {{}, true},          {{"a", "b"}, true}, {{"a", "a"}, false},
      {{"z", "c"}, false}, {{""}, false},      {{"m\x01", std::string("c\0", 2)}, true},
  };
  for (const auto& c : cases) {
    const auto grown = d.host->grown(c.added);
    EXPECT_EQ(grown->unique_texts(), c.unique) << ::testing::PrintToString(c.added);
    EXPECT_EQ(grown->grown({"q"})->unique_texts(), c.unique) << ::testing::PrintToString(c.added);
    // A text held twice ranks its lower id first, across runs as within one.
    std::vector<std::string> texts = {"m", "c", ""};
    texts.insert(texts.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(grown->ranks(), *resident_string_dictionary_ranks(texts)) << ::testing::PrintToString(c.added);
    // Looked up together, a text held twice names its later id, as alone.
    const std::vector<std::string_view> views(texts.begin(), texts.end());
    std::vector<std::uint32_t> order;
    const auto at = grown->locate_all(views, order);
    for (std::size_t i = 0; i < texts.size(); ++i)
      EXPECT_EQ(at[i].id, grown->find(texts[i])) << ::testing::PrintToString(c.added) << " " << texts[i];
  }
  // Grown twice, the repeat of the first batch's text in the second.
  EXPECT_FALSE(d.host->grown({"k"})->grown({"k"})->unique_texts());
  // Texts said to be looked up are not searched again, but a repeat among
  // them is still seen, in the given order or in one sorted here.
  EXPECT_TRUE(d.host->grown_located({"b", "a"}, {1, 0})->unique_texts());
  EXPECT_FALSE(d.host->grown_located({"b", "a", "b"}, {1, 0, 2})->unique_texts());
  EXPECT_FALSE(d.host->grown_located({"b", "a", "b"}, {2, 1, 0})->unique_texts());
  // An order right in the texts' first eight bytes and wrong past them (or
  // between a text and the same with a null byte after it) is sorted again.
  const std::vector<std::vector<std::string>> tied = {
      {"prefix-shared-b", "prefix-shared-a", "prefix-s"},
      {"abcdefg", std::string("abcdefg\0", 8), "abcdefgh"},
  };
  for (const auto& added : tied) {
    const auto grown = d.host->grown_located(added, {1, 0, 2});
    std::vector<std::string> texts = {"m", "c", ""};
    texts.insert(texts.end(), added.begin(), added.end());
    EXPECT_EQ(grown->ranks(), *resident_string_dictionary_ranks(texts)) << ::testing::PrintToString(added);
    for (std::uint32_t k = 0; k < added.size(); ++k) EXPECT_EQ(grown->find(added[k]), 3 + k);
  }
  // A view made from ids that kept one of two equal texts.
  const auto made = HostStringDictionary::make({"a", "b", "a"}, {0, 2, 1}, false);
  EXPECT_FALSE(made->unique_texts());
  // Of a text held twice the later id is found, and a text between or past
  // the held ones is not.
  EXPECT_EQ(made->find("a"), 2u);
  EXPECT_EQ(made->find("b"), 1u);
  EXPECT_EQ(made->find(""), std::nullopt);
  EXPECT_EQ(made->find("ab"), std::nullopt);
  EXPECT_EQ(made->find("c"), std::nullopt);
}

}  // namespace
}  // namespace qv::gpu::gpu_resident_test
