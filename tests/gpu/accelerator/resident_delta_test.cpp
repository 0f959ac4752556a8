#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <optional>
#include <set>
#include <variant>

#include "gpu/accelerator/csr_overlay.h"
#include "gpu/accelerator/metal_pages/mapping.h"
#include "gpu/accelerator/metal_pages/spare_column.h"
#include "gpu/accelerator/metal_pages/write_pages.h"
#include "gpu/accelerator/resident_delta.h"
#include "gpu/accelerator/resident_image_fixture.h"
#include "gpu/metal/resident_rebuild.h"
#include "types/document.h"

namespace qv::gpu::resident_delta_test {
namespace {

using types::ErrorCode;
using types::ScalarValue;
using namespace resident_image_testing;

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
      {"relationships deleted and set in turns over many rows, the rows at each end of a page set",
       [](const auto& g, auto& d) {
         // Enough rows for the stored values to be compared on all cores: a
         // set row names its own flag, endpoints and type, a deleted one
         // changes its flag, in runs that cross the comparison's words.
         const auto m = static_cast<std::uint32_t>(std::min<std::size_t>(g.edge_ids.size(), 16'000));
         for (std::uint32_t r = 0; r < m; ++r) {
           if (g.edge_live[r] == 0) continue;
           const bool set = r % 4096 == 0 || r % 4096 == 4095 || (r / 3) % 5 != 1;
           d.relationships.push_back(edge(
               r, g.edge_ids[r].value, g.edge_sources[r], g.edge_targets[r],
               set ? std::vector{prop(2, ScalarValue::integer(r))} : std::vector<graph::PropertyPair>{}, set, false));
         }
         adjacency_of(g, d);
       },
       true, true},
      {"many relationships set, the last one naming another id, is rebuilt",
       [](const auto& g, auto& d) {
         const auto m = static_cast<std::uint32_t>(std::min<std::size_t>(g.edge_ids.size(), 16'000));
         for (std::uint32_t r = 0; r < m; ++r) {
           const std::uint64_t id = g.edge_ids[r].value + (r + 1 == m ? 1'000'000 : 0);
           d.relationships.push_back(edge(r, id, g.edge_sources[r], g.edge_targets[r],
                                          {prop(2, ScalarValue::integer(r))}, g.edge_live[r] != 0, false));
         }
       },
       false, true},
      {"many relationships set, one in the middle naming another id, is rebuilt",
       [](const auto& g, auto& d) {
         const auto m = static_cast<std::uint32_t>(std::min<std::size_t>(g.edge_ids.size(), 16'000));
         for (std::uint32_t r = 0; r < m; ++r) {
           const std::uint64_t id = g.edge_ids[r].value + (r == m / 2 + 1 ? 1'000'000 : 0);
           d.relationships.push_back(edge(r, id, g.edge_sources[r], g.edge_targets[r],
                                          {prop(2, ScalarValue::integer(r))}, g.edge_live[r] != 0, false));
         }
       },
       false, true},
      {"a value into a column of another kind is rebuilt",
       [](const auto& g, auto& d) {
         d.nodes.push_back(node(1, g.node_ids[1].value, {1}, {prop(12, ScalarValue::integer(3))}, true, false));
       },
       false},
  };
}

// Stages `d` onto `current`, which becomes the staged generation, moves
// `store` past the delta and returns a fresh upload of the store after it,
// the generation the staged one must equal (nothing after a failure, which
// it reports).
std::optional<GpuResident> stage_beside_a_fresh_build(GpuResident& current, types::Rc<graph::GraphSnapshot>& store,
                                                      const execution::ResidentProjectDelta& d,
                                                      const tensor::Device& device, const std::string& at) {
  metal_pages::write_capture().emplace(false);
  auto staged = stage_delta(current, d, device);
  metal_pages::write_capture().reset();
  if (!staged || !staged->image) {
    ADD_FAILURE() << at << ": " << (staged ? staged->declined : staged.error().message());
    return std::nullopt;
  }
  current = std::move(*staged->image);
  store = *snapshot_after_delta(*store, d);
  auto next_image = image_of(store);
  next_image.bookmark = d.bookmark;
  auto fresh = GpuResident::upload(next_image, device);
  if (!fresh) {
    ADD_FAILURE() << at << ": " << fresh.error().message();
    return std::nullopt;
  }
  return std::move(*fresh);
}

// Step `step` of a chain of deltas over `project`: its bookmark and graph
// revision move on with the step.
execution::ResidentProjectDelta chain_step(const types::ProjectId& project, std::uint32_t step) {
  execution::ResidentProjectDelta d;
  d.project = project;
  d.bookmark = types::Bookmark{4, 10 + step};
  d.graph_revision = 18 + step;
  return d;
}

std::uintptr_t contents_of(const OptTensor& t) {
  if (!t) return 0;
  tensor::Tensor::StorageRead read = t->storage_and_layout();
  const auto* m = std::get_if<tensor::MetalStorage>(&read.storage);
  return m != nullptr ? reinterpret_cast<std::uintptr_t>(m->buffer->contents()) : 0;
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
      // Existing rows keep their endpoints: columns none of whose values
      // change keep their buffers.
      if (d.edge_count == g->edge_ids.size()) {
        EXPECT_EQ(contents_of(staged->image->edge_sources), contents_of(published->edge_sources)) << what;
        EXPECT_EQ(contents_of(staged->image->edge_targets), contents_of(published->edge_targets)) << what;
      }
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
    execution::ResidentProjectDelta d = chain_step(current.project, step);
    const auto n = static_cast<std::uint32_t>(store->node_ids.size());
    d.node_count = n + 20;
    d.edge_count = step;
    for (std::uint32_t i = 0; i < 20; ++i) d.nodes.push_back(node(n + i, 5000 + 100 * step + i, {1}, simple_kinds(i)));
    if (step == 1) d.relationships.push_back(edge(0, 9000, 3, n + 2, {prop(2, ScalarValue::integer(7))}));
    adjacency_of(*store, d);
    auto fresh = stage_beside_a_fresh_build(current, store, d, device, what);
    ASSERT_TRUE(fresh);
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
    execution::ResidentProjectDelta d = chain_step(current.project, step);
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
    auto fresh = stage_beside_a_fresh_build(current, store, d, device, "step " + std::to_string(step));
    ASSERT_TRUE(fresh);
    expect_same_image(current, *fresh, "step " + std::to_string(step));
  }
}

// Bulk loads, statement after statement, equal a fresh build: each row's
// texts new to the dictionary, repeated within the load and across loads,
// held by the store already, a text that is also a zone name (the zones
// are interned from buffers of their own), nulls and absent values, and a
// property of a text in some rows and an integer in others. The loads'
// sizes make the new texts' ranks take both roads (most ranks moving, and
// few), and the host view's runs of new texts merge.
TEST(ResidentDelta, LoadsOfTextsEqualAFreshBuild) {
  const tensor::Device device = strict_metal();
  types::Rc<graph::GraphSnapshot> store = base_store(60, 90);
  auto image = GpuResident::upload(image_of(store), device);
  ASSERT_TRUE(image) << image.error().message();
  GpuResident current = *image;
  const struct {
    std::uint32_t rows;
    const char* mark;  // sorts the load's new texts among the held ones
  } loads[] = {{1, "m"}, {40, "\x01"}, {2500, "b"}, {7, "\xf4\x8f\xbf\xbf"}, {3000, "zz"}, {2, "ab"}, {600, "a"}};
  for (std::uint32_t step = 0; step < std::size(loads); ++step) {
    const std::string what = "load " + std::to_string(step);
    execution::ResidentProjectDelta d = chain_step(current.project, step);
    const auto n = static_cast<std::uint32_t>(store->node_ids.size());
    d.node_count = n + loads[step].rows;
    d.edge_count = store->edge_ids.size();
    for (std::uint32_t i = 0; i < loads[step].rows; ++i) {
      const std::string fresh_text = loads[step].mark + std::to_string(i * 7919 % 10007) + "-" + std::to_string(step);
      const char* repeated[] = {"rep", "rep2", "Zebra", "Europe/Paris", "+02:00", ""};
      std::vector<graph::PropertyPair> props = {prop(2, ScalarValue::integer(i)),
                                                prop(4, ScalarValue::string(fresh_text)),
                                                prop(40, ScalarValue::string(repeated[(i + step) % 6]))};
      if (i % 3 == 1) props.push_back(prop(41, ScalarValue::null()));
      if (i % 3 == 2) props.push_back(prop(41, ScalarValue::string(fresh_text)));
      props.push_back(prop(42, i % 2 ? ScalarValue::integer(i) : ScalarValue::string(repeated[i % 6])));
      if (i % 4 != 3) {
        const char* zones[] = {"Europe/Paris", "Europe/Z\xc3\xbcrich", "Asia/Tokyo"};
        props.push_back(prop(10, ScalarValue::zoned_date_time(
                                     types::ZonedDateTime{i, 5, types::SharedText::copy_of(zones[(i + step) % 3])})));
      }
      d.nodes.push_back(node(n + i, 50'000 + 10'000 * step + i, {i % 2}, std::move(props)));
    }
    adjacency_of(*store, d);
    auto fresh = stage_beside_a_fresh_build(current, store, d, device, what);
    ASSERT_TRUE(fresh);
    expect_same_image(current, *fresh, what);
    auto view = resident_string_dictionary_host(*current.node_properties.dictionary);
    ASSERT_TRUE(view) << view.error().message();
    EXPECT_TRUE((*view)->unique_texts()) << what;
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
    execution::ResidentProjectDelta d = chain_step(current.project, step);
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
    auto fresh = stage_beside_a_fresh_build(current, store, d, device, "step " + std::to_string(step));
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

// A chain of DETACH DELETEs, each staged on the one before: each removes
// a few nodes with every relationship at them, so rows replaced in earlier
// generations are replaced again (shrinking in their spans), while row 0
// gains a relationship a step and outgrows its span, which later rows take.
// The writer may list a row twice: its last listing is what reads. Every
// generation, and the first one kept while the rest are staged, equals a
// fresh build.
TEST(ResidentDelta, DetachDeleteChainsEqualAFreshBuild) {
  const tensor::Device device = strict_metal();
  const auto g = base_store(300, 1200);
  auto uploaded = GpuResident::upload(image_of(g), device);
  ASSERT_TRUE(uploaded);
  GpuResident current = *uploaded;
  std::optional<std::pair<GpuResident, GpuResident>> kept;  // a generation and its fresh build
  types::Rc<graph::GraphSnapshot> store = g;
  for (std::uint32_t step = 0; step < 8; ++step) {
    const std::string at = "step " + std::to_string(step);
    execution::ResidentProjectDelta d = chain_step(current.project, step);
    const auto n = static_cast<std::uint32_t>(store->node_ids.size());
    const auto m = static_cast<std::uint32_t>(store->edge_ids.size());
    d.node_count = n;
    d.edge_count = m + 1;
    std::set<std::uint32_t> gone;
    for (std::uint32_t k = 0; k < 3; ++k) gone.insert(1 + step + 37 * k);
    for (std::uint32_t r : gone) d.nodes.push_back(node(r, store->node_ids[r].value, {}, {}, false));
    for (std::uint32_t r = 0; r < m; ++r) {
      if (store->edge_live[r] == 0) continue;
      if (gone.contains(store->edge_sources[r]) || gone.contains(store->edge_targets[r])) {
        d.relationships.push_back(
            edge(r, store->edge_ids[r].value, store->edge_sources[r], store->edge_targets[r], {}, false));
      }
    }
    d.relationships.push_back(edge(m, 9000 + step, 0, 200 + step));
    adjacency_of(*store, d);
    ASSERT_GE(d.outgoing_adjacency.size(), 2u) << at;
    // Listed twice: a stale listing of a row first (another row's lists),
    // and the first row again after its own listing.
    auto stale = d.outgoing_adjacency[1];
    stale.row = d.outgoing_adjacency[0].row;
    d.outgoing_adjacency.insert(d.outgoing_adjacency.begin(), stale);
    d.incoming_adjacency.push_back(d.incoming_adjacency.front());
    auto fresh = stage_beside_a_fresh_build(current, store, d, device, at);
    ASSERT_TRUE(fresh);
    expect_same_image(current, *fresh, at);
    if (step == 1) kept.emplace(current, std::move(*fresh));
    if (kept) expect_same_image(kept->first, kept->second, at + ": the kept generation");
  }
  EXPECT_GT(current.outgoing_overlay.rows.len(), 8u);
}

// Revisions written to rows the image has stay beside the revision columns
// until they pass their bound, then fold into a copy of the column; either
// way every generation reads as a fresh build, rows written in several
// generations with the newest revision, and the runs stay few. Bounds: the
// default (nothing folds at this size), one step's writes (every later
// step folds), and one between (folds now and then).
TEST(ResidentDelta, RevisionsBesideTheColumnsReadAsAFreshBuild) {
  const tensor::Device device = strict_metal();
  const auto g = base_store(300, 900);
  for (const std::uint64_t bound : {std::uint64_t{0}, std::uint64_t{12}, std::uint64_t{70}}) {
    const std::string what = "bound " + std::to_string(bound);
    auto uploaded = GpuResident::upload(image_of(g), device);
    ASSERT_TRUE(uploaded);
    GpuResident current = *uploaded;
    types::Rc<graph::GraphSnapshot> store = g;
    bool folded = false, kept = false;
    testing::limit_row_values(bound);
    for (std::uint32_t step = 0; step < 9; ++step) {
      const std::string at = what + " step " + std::to_string(step);
      execution::ResidentProjectDelta d = chain_step(current.project, step);
      const auto n = static_cast<std::uint32_t>(store->node_ids.size());
      const auto m = static_cast<std::uint32_t>(store->edge_ids.size());
      d.node_count = n + 1;
      d.edge_count = m + 1;
      // Rows written again in later steps (a stride of 7 over a window
      // that moves by 5), a row gained, and a relationship removed.
      std::set<std::uint32_t> rows;
      for (std::uint32_t k = 0; k < 12; ++k) rows.insert((step * 5 + k * 7) % n);
      for (std::uint32_t r : rows) {
        d.nodes.push_back(
            node(r, store->node_ids[r].value, {r % 3}, {prop(2, ScalarValue::integer(step))}, true, false));
      }
      d.nodes.push_back(node(n, 60'000 + step, {1}, {}));
      const std::uint32_t gone = (step * 97 + 11) % m;
      if (store->edge_live[gone]) {
        d.relationships.push_back(
            edge(gone, store->edge_ids[gone].value, store->edge_sources[gone], store->edge_targets[gone], {}, false));
      }
      d.relationships.push_back(edge(m, 70'000 + step, step % n, n));
      for (auto& e : d.nodes) e.revision = 1000 + step;
      for (auto& e : d.relationships) e.revision = 2000 + step;
      adjacency_of(*store, d);
      metal_pages::write_capture().emplace(false);
      auto staged = stage_delta(current, d, device);
      metal_pages::write_capture().reset();
      ASSERT_TRUE(staged && staged->image) << at;
      const GpuResident& next = *staged->image;
      for (const ResidentRowValues* v : {&next.node_revision_rows, &next.edge_revision_rows}) {
        if (bound != 0) {
          EXPECT_LE(v->entries(), bound) << at;
        }
        EXPECT_LE(v->run_count(), 5u) << at;
      }
      (next.node_revision_rows.empty() ? folded : kept) = true;  // every step writes 12 rows the image has
      current = std::move(*staged->image);
      store = *snapshot_after_delta(*store, d);
      auto next_image = image_of(store);
      next_image.bookmark = d.bookmark;
      auto fresh = GpuResident::upload(next_image, device);
      ASSERT_TRUE(fresh);
      expect_same_image(current, *fresh, at);
      // One row at a time, as a reader asks.
      const auto base = host<std::int64_t>(current.node_revisions);
      for (std::uint64_t r = 0; r < store->node_revisions.size(); ++r) {
        const auto v = current.node_revision_rows.find(r);
        EXPECT_EQ(static_cast<std::uint64_t>(v ? *v : base[r]), store->node_revisions[r]) << at << " row " << r;
      }
    }
    testing::limit_row_values(0);
    EXPECT_TRUE(kept) << what;
    EXPECT_EQ(folded, bound != 0) << what;
    // The image staged from is as it was.
    auto before = GpuResident::upload(image_of(g), device);
    ASSERT_TRUE(before);
    expect_same_image(*uploaded, *before, what + " (uploaded)");
  }
}

// Writes spread over whole columns (a SET of an integer and of labels on
// every fifth node, relationships removed over the whole column) go into a
// spare buffer that takes turns with the column. Every generation of a
// chain equals a fresh build of its store entry by entry, and generations a
// reader keeps while later ones are staged keep their own values (their
// buffers are never the spare written), also after a staging that failed
// past its writes in place.
TEST(ResidentDelta, SpreadWritesBesideASpareReadAsAFreshBuild) {
  const tensor::Device device = strict_metal();
  const auto g = base_store(3000, 9000);
  metal_pages::testing::spare_pages(1);
  auto uploaded = GpuResident::upload(image_of(g), device);
  ASSERT_TRUE(uploaded);
  struct Kept {
    std::shared_ptr<GpuResident> image, fresh;
    std::string what;
  };
  std::vector<Kept> kept;
  auto current = std::make_shared<GpuResident>(*uploaded);
  auto current_fresh = std::make_shared<GpuResident>(*uploaded);  // a fresh build of `current`'s store
  types::Rc<graph::GraphSnapshot> store = g;
  const std::uint64_t writes_before = metal_pages::testing::spare_writes();
  for (std::uint32_t step = 0; step < 10; ++step) {
    const std::string at = "step " + std::to_string(step);
    execution::ResidentProjectDelta d = chain_step(current->project, step);
    const auto n = static_cast<std::uint32_t>(store->node_ids.size());
    const auto m = static_cast<std::uint32_t>(store->edge_ids.size());
    d.node_count = n;
    d.edge_count = m;
    // Rows the step before wrote are written again by every other step.
    for (std::uint32_t r = step / 2 % 5; r < n; r += 5) {
      d.nodes.push_back(node(r, store->node_ids[r].value, {(r + step) % 3},
                             {prop(2, ScalarValue::integer(static_cast<std::int64_t>(r * 10 + step)))},
                             store->node_live[r] != 0, false));
    }
    for (std::uint32_t r = step; r < m; r += 23) {
      if (!store->edge_live[r]) continue;
      d.relationships.push_back(
          edge(r, store->edge_ids[r].value, store->edge_sources[r], store->edge_targets[r], {}, false));
    }
    for (auto& e : d.nodes) e.revision = 1000 + step;
    for (auto& e : d.relationships) e.revision = 2000 + step;
    adjacency_of(*store, d);
    if (step == 7) {
      // A staging that fails after writing spares in place: the generation
      // it started from is as it was, and the next staging copies instead.
      // It writes other rows than the staging after it.
      execution::ResidentProjectDelta other = d;
      other.nodes.clear();
      for (std::uint32_t r = 1; r < n; r += 4) {
        other.nodes.push_back(node(r, store->node_ids[r].value, {(r + 1) % 3}, {prop(2, ScalarValue::integer(-1))},
                                   store->node_live[r] != 0, false));
      }
      const std::uint64_t writes = metal_pages::testing::spare_writes();
      testing::fail_column_patch(12);
      metal_pages::write_capture().emplace(false);
      auto failed = stage_delta(*current, other, device);
      metal_pages::write_capture().reset();
      testing::fail_column_patch(0);
      ASSERT_FALSE(failed) << at;
      EXPECT_GT(metal_pages::testing::spare_writes(), writes) << at;
      expect_same_image(*current, *current_fresh, at + " (after a failed staging)");
    }
    metal_pages::write_capture().emplace(false);
    auto staged = stage_delta(*current, d, device);
    metal_pages::write_capture().reset();
    ASSERT_TRUE(staged && staged->image) << at << (staged ? staged->declined : staged.error().message());
    store = *snapshot_after_delta(*store, d);
    auto next_image = image_of(store);
    next_image.bookmark = d.bookmark;
    auto fresh = GpuResident::upload(next_image, device);
    ASSERT_TRUE(fresh) << at;
    // A reader keeps the generation staged from at steps 3 and 4, and the
    // new one at step 6.
    if (step == 3 || step == 4) kept.push_back({current, current_fresh, at + " (kept before)"});
    current = std::make_shared<GpuResident>(std::move(*staged->image));
    current_fresh = std::make_shared<GpuResident>(std::move(*fresh));
    if (step == 6) kept.push_back({current, current_fresh, at + " (kept)"});
    expect_same_image(*current, *current_fresh, at);
    for (Kept& k : kept) expect_same_image(*k.image, *k.fresh, at + ": " + k.what);
  }
  metal_pages::testing::spare_pages(0);
  EXPECT_GT(metal_pages::testing::spare_writes(), writes_before + 3);
  // The image staged from is as it was.
  auto before = GpuResident::upload(image_of(g), device);
  ASSERT_TRUE(before);
  expect_same_image(*uploaded, *before, "uploaded");
}

// The bytes of an image its buffers, spares and revision values do not
// explain: a delta that adds no text leaves them as they were.
std::uint64_t unexplained_bytes(const GpuResident& image) {
  std::uint64_t named = 0;
  image.for_each_named_tensor([&](const tensor::Tensor& t) { named += metal_pages::buffer_bytes(t); });
  for (const auto& [key, slot] : image.spare_columns) {
    if (slot->spare) named += slot->spare->length();
  }
  named += image.node_revision_rows.bytes() + image.edge_revision_rows.bytes();
  return image.resident_bytes - named;
}

// The overlay's word column grows every generation (new rows' trie slots
// and spans) while its links and word 0 are written all over it, so it
// takes turns with a spare buffer lengthened in place. Each generation
// equals a fresh build: nodes deleted with their relationships (rows
// replaced, some again), a hub gaining relationships every step (its span
// outgrown), new nodes attached to it (the replaced-row bitmap grown),
// readers keeping two generations while later ones are staged, and a
// staging made to fail at each of its column patches in turn.
TEST(ResidentDelta, OverlayWordsBesideASpareReadAsAFreshBuild) {
  const tensor::Device device = strict_metal();
  const auto g = base_store(2000, 6000);
  metal_pages::testing::spare_pages(1);
  auto uploaded = GpuResident::upload(image_of(g), device);
  ASSERT_TRUE(uploaded);
  GpuResident current = *uploaded;
  std::optional<GpuResident> current_fresh;
  std::vector<std::pair<GpuResident, GpuResident>> kept;  // generations a reader holds, with their fresh builds
  types::Rc<graph::GraphSnapshot> store = g;
  std::vector<std::uintptr_t> words_at;  // the outgoing words' buffer, by generation
  std::uint64_t reused = 0;
  std::optional<std::uint64_t> unexplained;
  constexpr std::uint32_t kHub = 0;
  for (std::uint32_t step = 0; step < 12; ++step) {
    const std::string at = "step " + std::to_string(step);
    execution::ResidentProjectDelta d = chain_step(current.project, step);
    const auto n = static_cast<std::uint32_t>(store->node_ids.size());
    const auto m = static_cast<std::uint32_t>(store->edge_ids.size());
    constexpr std::uint32_t kNewNodes = 40, kHubEdges = 24;
    d.node_count = n + kNewNodes;
    d.edge_count = m + kHubEdges + kNewNodes;
    std::set<std::uint32_t> gone;
    for (std::uint32_t k = 0; k < 4; ++k) {
      const std::uint32_t r = 1 + (step * 7 + k * 401) % 1900;
      if (store->node_live[r] != 0) gone.insert(r);
    }
    for (std::uint32_t r : gone) d.nodes.push_back(node(r, store->node_ids[r].value, {}, {}, false));
    for (std::uint32_t r = 0; r < m; ++r) {
      if (store->edge_live[r] == 0) continue;
      if (gone.contains(store->edge_sources[r]) || gone.contains(store->edge_targets[r])) {
        d.relationships.push_back(
            edge(r, store->edge_ids[r].value, store->edge_sources[r], store->edge_targets[r], {}, false));
      }
    }
    for (std::uint32_t k = 0; k < kHubEdges; ++k) {
      std::uint32_t target = 1 + (step * 131 + k * 83) % 1999;
      while (gone.contains(target) || store->node_live[target] == 0) target = target % 1999 + 1;
      d.relationships.push_back(edge(m + k, 50'000 + step * 100 + k, kHub, target));
    }
    for (std::uint32_t k = 0; k < kNewNodes; ++k) {
      d.nodes.push_back(node(n + k, 900'000 + step * 100 + k, {k % 3}, {}));
      d.relationships.push_back(edge(m + kHubEdges + k, 60'000 + step * 100 + k, n + k, kHub));
    }
    adjacency_of(*store, d);
    if (step == 6) {
      // Failing at each patch in turn: the generation staged from reads as
      // before, and so does every kept one.
      for (std::uint64_t fail_at = 1;; ++fail_at) {
        const std::string why = at + " failing at patch " + std::to_string(fail_at);
        testing::fail_column_patch(fail_at);
        metal_pages::write_capture().emplace(false);
        auto failed = stage_delta(current, d, device);
        metal_pages::write_capture().reset();
        testing::fail_column_patch(0);
        if (failed) break;  // past the last patch
        expect_same_image(current, *current_fresh, why);
        for (auto& [image, fresh] : kept) expect_same_image(image, fresh, why + ": a kept generation");
      }
    }
    auto fresh = stage_beside_a_fresh_build(current, store, d, device, at);
    ASSERT_TRUE(fresh);
    expect_same_image(current, *fresh, at);
    const std::uint64_t left = unexplained_bytes(current);
    if (unexplained) {
      EXPECT_EQ(left, *unexplained) << at << ": the byte account";
    }
    unexplained = left;
    words_at.push_back(contents_of(current.outgoing_overlay.words));
    if (words_at.size() > 2 && words_at.back() == words_at[words_at.size() - 3]) ++reused;
    if (step == 2 || step == 3) kept.emplace_back(current, *fresh);
    for (auto& [image, kept_fresh] : kept) expect_same_image(image, kept_fresh, at + ": a kept generation");
    current_fresh = std::move(*fresh);
  }
  metal_pages::testing::spare_pages(0);
  // The words went into the buffer of two generations before on most steps
  // (not while a reader held it, nor after the failed stagings took it).
  EXPECT_GE(reused, 4u);
  const auto* hub = current.outgoing_overlay.rows.get(csr_overlay_key(kHub));
  ASSERT_NE(hub, nullptr);
  EXPECT_GT((*hub)->neighbors.size(), 12u * 20u);
}

// A text column's longest length is carried from generation to generation
// with the number of rows at it, so each step below lands on another road:
// a longest text overwritten while others stay, one cleared while another
// row gains it, a row written twice, the last ones gone (the column read
// again), a longer text that comes and goes in one delta, gained rows, and
// the same for a zoned date-time's zone names. Each generation, staged on
// the one before, equals a fresh build.
TEST(ResidentDelta, GenerationsKeepTheLongestTextAsAFreshBuild) {
  const tensor::Device device = strict_metal();
  const auto g = base_store(80, 120);
  using Store = graph::GraphSnapshot;
  // The rows whose value of `p` is a text or zone name of `bytes` bytes.
  auto rows_at = [](const Store& s, std::uint32_t p, std::size_t bytes) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t r = 0; r < s.node_ids.size(); ++r) {
      const std::optional<ScalarValue> v = s.node_properties.get(r, types::PropertyId{p});
      if (!v) continue;
      if (v->kind() == types::ValueKind::String && v->as_string().view().size() == bytes) out.push_back(r);
      if (v->kind() == types::ValueKind::ZonedDateTime && v->as_zoned_date_time().timezone.view().size() == bytes)
        out.push_back(r);
    }
    return out;
  };
  const std::string longest = "longest text of all", zurich = "Europe/Z\xc3\xbcrich";
  auto text = [](const std::string& t) { return ScalarValue::string(t); };
  auto zone = [](const std::string& z) {
    return ScalarValue::zoned_date_time(types::ZonedDateTime{1, 2, types::SharedText::copy_of(z)});
  };
  struct Step {
    std::string what;
    std::function<void(const Store&, execution::ResidentProjectDelta&)> make;
  };
  // An entry setting `p` on row r; of a property named twice in one entry
  // the later value stands (so the edit writes the row twice).
  auto set = [](const Store& s, execution::ResidentProjectDelta& d, std::uint32_t r, std::uint32_t p, ScalarValue v,
                std::optional<ScalarValue> then = std::nullopt) {
    std::vector<graph::PropertyPair> pairs{prop(p, std::move(v))};
    if (then) pairs.push_back(prop(p, std::move(*then)));
    d.nodes.push_back(node(r, s.node_ids[r].value, {r % 3}, std::move(pairs), s.node_live[r] != 0, false));
  };
  const std::vector<Step> steps = {
      {"one of several longest texts overwritten",
       [&](const Store& s, auto& d) { set(s, d, rows_at(s, 4, longest.size()).at(0), 4, text("a")); }},
      {"a longest text cleared while another row gains one",
       [&](const Store& s, auto& d) {
         set(s, d, rows_at(s, 4, longest.size()).at(0), 4, ScalarValue::null());
         set(s, d, 1, 4, text(longest));
       }},
      {"a row written twice: first to the longest text, then to a short one",
       [&](const Store& s, auto& d) { set(s, d, 2, 4, text(longest), text("b")); }},
      {"every longest text but one overwritten",
       [&](const Store& s, auto& d) {
         const auto at = rows_at(s, 4, longest.size());
         ASSERT_GT(at.size(), 2u);
         for (std::size_t i = 1; i < at.size(); ++i) set(s, d, at[i], 4, text(i % 2 ? "ab" : "Zebr"));
       }},
      {"the last longest text removed then given again in one delta",
       [&](const Store& s, auto& d) {
         const auto at = rows_at(s, 4, longest.size());
         ASSERT_EQ(at.size(), 1u);
         set(s, d, at[0], 4, ScalarValue::null(), text(longest));
       }},
      {"the last longest text gone: the next length's rows counted",
       [&](const Store& s, auto& d) {
         for (std::uint32_t r : rows_at(s, 4, longest.size())) set(s, d, r, 4, text("zz"));
       }},
      {"a longer text set and overwritten in one delta, one at the longest length added",
       [&](const Store& s, auto& d) {
         set(s, d, 3, 4, text("a text longer than any held"), text("a"));
         set(s, d, 4, 4, text("Zebra"));
       }},
      {"gained rows, one with a longer text, beside the old longest removed",
       [&](const Store& s, auto& d) {
         const auto n = static_cast<std::uint32_t>(s.node_ids.size());
         d.node_count = n + 3;
         d.nodes.push_back(node(n, 900'000, {1}, {prop(4, text("Zebra"))}));
         d.nodes.push_back(node(n + 2, 900'002, {1}, {prop(4, text("now the longest"))}));
         for (std::uint32_t r : rows_at(s, 4, 5)) set(s, d, r, 4, ScalarValue::null());
       }},
      {"zone names: all but one of the longest overwritten",
       [&](const Store& s, auto& d) {
         const auto at = rows_at(s, 10, zurich.size());
         ASSERT_GT(at.size(), 1u);
         for (std::size_t i = 1; i < at.size(); ++i) set(s, d, at[i], 10, zone("+02:00"));
       }},
      {"zone names: the last of the longest cleared",
       [&](const Store& s, auto& d) {
         for (std::uint32_t r : rows_at(s, 10, zurich.size())) set(s, d, r, 10, ScalarValue::null());
       }},
  };
  auto image = GpuResident::upload(image_of(g), device);
  ASSERT_TRUE(image);
  GpuResident current = *image;
  types::Rc<graph::GraphSnapshot> store = g;
  for (std::uint32_t step = 0; step < steps.size(); ++step) {
    const std::string& at = steps[step].what;
    execution::ResidentProjectDelta d = chain_step(current.project, step);
    d.node_count = store->node_ids.size();
    d.edge_count = store->edge_ids.size();
    steps[step].make(*store, d);
    if (::testing::Test::HasFatalFailure()) return;
    adjacency_of(*store, d);
    auto fresh = stage_beside_a_fresh_build(current, store, d, device, at);
    ASSERT_TRUE(fresh);
    expect_same_image(current, *fresh, at);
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

// Deltas changing hundreds of rows in each direction, whose two overlays
// are planned side by side: every generation reads as a fresh build, also
// one a reader keeps while later ones are staged, and a delta failing in
// both directions fails as the outgoing direction does, planned first. The
// plans start before the columns are patched: a column's refusal still
// comes first, whatever the plans meet.
TEST(ResidentDelta, DirectionsPlannedSideBySideEqualAFreshBuild) {
  const tensor::Device device = strict_metal();
  constexpr std::uint32_t kNodes = 3000;
  const auto g = base_store(kNodes, 9000);
  auto uploaded = GpuResident::upload(image_of(g), device);
  ASSERT_TRUE(uploaded);
  // New relationships between spread rows; `hub_source` / `hub_target`
  // give one row of each direction 60 of them.
  const auto grown = [&](const types::Rc<graph::GraphSnapshot>& store, std::uint32_t step,
                         std::optional<std::uint32_t> hub_source, std::optional<std::uint32_t> hub_target) {
    execution::ResidentProjectDelta d = chain_step(uploaded->project, step);
    const auto m = static_cast<std::uint32_t>(store->edge_ids.size());
    d.node_count = kNodes;
    std::uint64_t x = 0x9E3779B97F4A7C15ull + step;
    for (std::uint32_t i = 0; i < 700; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::uint32_t s = static_cast<std::uint32_t>(x % kNodes), t = static_cast<std::uint32_t>((x >> 32) % kNodes);
      if (i < 60 && hub_source) s = *hub_source;
      if (i < 60 && hub_target) t = *hub_target;
      d.relationships.push_back(edge(m + i, 100000 + 1000 * step + i, s, t));
    }
    d.edge_count = m + 700;
    adjacency_of(*store, d);
    return d;
  };
  {
    GpuResident current = *uploaded;
    types::Rc<graph::GraphSnapshot> store = g;
    std::optional<std::pair<GpuResident, GpuResident>> kept;  // a generation and its fresh build
    for (std::uint32_t step = 0; step < 5; ++step) {
      const std::string at = "step " + std::to_string(step);
      const execution::ResidentProjectDelta d = grown(store, step, std::nullopt, std::nullopt);
      ASSERT_GE(d.outgoing_adjacency.size(), 256u) << at;
      ASSERT_GE(d.incoming_adjacency.size(), 256u) << at;
      auto fresh = stage_beside_a_fresh_build(current, store, d, device, at);
      ASSERT_TRUE(fresh);
      expect_same_image(current, *fresh, at);
      if (step == 1) kept.emplace(current, std::move(*fresh));
      if (kept) expect_same_image(kept->first, kept->second, at + ": the kept generation");
    }
  }
  // A hub row past the lowered degree bound fills its direction's overlay;
  // a neighbour past the nodes makes a row invalid.
  enum Fault { kNone, kFull, kInvalid };
  const struct {
    Fault out, in;
    std::optional<ErrorCode> error;  // none: declined as full
    bool stale_node = false;         // a stored node's row names another id: declined by the node columns
  } outcomes[] = {
      {kInvalid, kFull, ErrorCode::CorruptStorage},
      {kFull, kInvalid, std::nullopt},
      {kNone, kInvalid, ErrorCode::CorruptStorage},
      {kNone, kFull, std::nullopt},
      {kFull, kFull, std::nullopt},
      {kInvalid, kInvalid, ErrorCode::CorruptStorage},
      {kInvalid, kInvalid, std::nullopt, true},
      {kFull, kInvalid, std::nullopt, true},
      {kNone, kNone, std::nullopt, true},
  };
  for (const auto& o : outcomes) {
    const std::string at = "outgoing " + std::to_string(o.out) + ", incoming " + std::to_string(o.in) +
                           (o.stale_node ? ", a stale node" : "");
    execution::ResidentProjectDelta d = grown(g, 7, o.out == kFull ? std::optional<std::uint32_t>(11) : std::nullopt,
                                              o.in == kFull ? std::optional<std::uint32_t>(17) : std::nullopt);
    if (o.out == kInvalid) d.outgoing_adjacency[200].neighbors[0] = kNodes;
    if (o.in == kInvalid) d.incoming_adjacency[200].neighbors[0] = kNodes;
    if (o.stale_node) d.nodes.push_back(node(5, g->node_ids[5].value + 100000, {}, {}));
    testing::limit_overlays({48, UINT32_MAX, 1ull << 31});
    metal_pages::write_capture().emplace(false);
    auto staged = stage_delta(*uploaded, d, device);
    metal_pages::write_capture().reset();
    testing::limit_overlays({});
    if (o.error) {
      ASSERT_FALSE(staged) << at;
      EXPECT_EQ(staged.error().code(), *o.error) << at << ": " << staged.error().message();
    } else {
      ASSERT_TRUE(staged) << at << ": " << staged.error().message();
      EXPECT_FALSE(staged->image) << at;
      EXPECT_NE(staged->declined.find(o.stale_node ? "a node row changed its id" : "the adjacency overlay is full"),
                std::string::npos)
          << at << ": " << staged->declined;
    }
  }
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
