#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gpu/accelerator/csr_overlay.h"
#include "gpu/mtl/device.h"

namespace qv::gpu::test {
std::span<const mtl::KernelEntry> csr_overlay_kernel_table();
std::string_view csr_overlay_kernel_text();
}  // namespace qv::gpu::test

namespace qv::gpu::csr_overlay_resolve_test {
namespace {

using mtl::Rc;
using Lists = std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>;

constexpr std::uint32_t kMismatch = 0xfffffffeu;
constexpr std::uint64_t kMaxDegree = 8;

struct ResolveArgs {
  std::uint64_t row_count, entry_count, word_count, overlay_count, max_degree;
};

// Four nodes; relationships 0->1, 0->2, 1->2, 2->3 (rows 0 to 3).
struct Graph {
  std::vector<std::uint32_t> offsets{0, 2, 3, 4, 4};
  std::vector<std::uint32_t> neighbors{1, 2, 2, 3};
  std::vector<std::uint32_t> edges{0, 1, 2, 3};
  std::vector<std::uint32_t> words;
  std::uint64_t overlay_count = 0;
};

// Row 1 replaced by two entries, row 2 by none (its cold row is hidden).
Graph planned(ResidentCsrOverlay& overlay) {
  Graph g;
  const std::vector<graph::AdjacencyRowDeviceDelta> changes{{{3, 0}, {7, 8}, 1}, {{}, {}, 2}};
  auto plan =
      structure_delta::plan_overlay(overlay, structure_delta::ColdCsr{g.offsets, g.neighbors, g.edges}, changes, 4);
  EXPECT_TRUE(plan && plan->words) << (plan ? "" : plan.error().message());
  if (!plan || !plan->words) return g;
  g.words.assign(plan->words->word_count, 0);
  for (const auto& [w, v] : plan->words->writes) g.words.at(w) = v;
  std::copy(plan->words->run.begin(), plan->words->run.end(), g.words.begin() + plan->words->run_from);
  overlay = plan->overlay;
  overlay.pending.clear();
  g.overlay_count = overlay.rows.len();
  return g;
}

// The slot reached from the root after `levels` links along `row`'s bits.
std::uint32_t slot_after(const std::vector<std::uint32_t>& words, std::uint32_t row, int levels) {
  std::uint32_t link = words.at(1);
  for (int i = 0; i < levels; ++i) link = words.at(2 * link + ((row >> (31 - i)) & 1));
  return link;
}
std::uint32_t leaf_of(const std::vector<std::uint32_t>& words, std::uint32_t row) { return slot_after(words, row, 32); }

// What a row resolves to: none for the strict reading means it fails; for
// the lenient reading, that the caller's bound check refuses the row.
struct Expect {
  std::optional<Lists> strict;
  bool overlay = false;  // the lenient reading takes the overlay row
  std::optional<Lists> lenient;
};

struct Case {
  std::string name;
  std::function<void(Graph&)> damage;
  std::vector<Expect> rows;  // rows 0 to 3
  bool twin = false;         // the host twin reads the same (it reads no words)
};

const Lists kRow0{{1, 2}, {0, 1}}, kRow1Cold{{2}, {2}}, kRow2Cold{{3}, {3}}, kEmpty{}, kRow1{{3, 0}, {7, 8}};

std::vector<Case> cases() {
  const Expect row0{kRow0, false, kRow0}, row3{kEmpty, false, kEmpty};
  const Expect row1{kRow1, true, kRow1}, row2{kEmpty, true, kEmpty};
  const Expect fails_cold0{std::nullopt, false, kRow0}, fails_cold1{std::nullopt, false, kRow1Cold};
  const Expect fails_cold2{std::nullopt, false, kRow2Cold}, fails_cold3{std::nullopt, false, kEmpty};
  std::vector<Case> out;
  out.push_back({"the planned rows", [](Graph&) {}, {row0, row1, row2, row3}, true});
  out.push_back({"a row count of 0 reads the cold rows whatever the words hold",
                 [](Graph& g) { g.overlay_count = 0; },
                 {row0, {kRow1Cold, false, kRow1Cold}, {kRow2Cold, false, kRow2Cold}, row3}});
  out.push_back({"an absent overlay bound as one word",
                 [](Graph& g) { g.overlay_count = 0, g.words = {0}; },
                 {row0, {kRow1Cold, false, kRow1Cold}, {kRow2Cold, false, kRow2Cold}, row3}});
  out.push_back({"rows counted over a one-word column",
                 [](Graph& g) { g.words = {0}; },
                 {fails_cold0, fails_cold1, fails_cold2, fails_cold3}});
  out.push_back({"a root link at the slot count",
                 [](Graph& g) { g.words[1] = g.words[0]; },
                 {fails_cold0, fails_cold1, fails_cold2, fails_cold3}});
  // Rows 0 and 1 part from rows 2 and 3 at bit 1; row 0 leaves row 1's path
  // at bit 0, where it has no child, so a link there is row 0's alone.
  out.push_back({"a link past the slot count on one row's path",
                 [](Graph& g) { g.words[2 * slot_after(g.words, 1, 31) + 0] = g.words[0] + 3; },
                 {fails_cold0, row1, row2, row3}});
  out.push_back({"a leaf end past the slot count",
                 [](Graph& g) { g.words[2 * leaf_of(g.words, 1) + 1] = g.words[0] + 1; },
                 {row0, {std::nullopt, true, std::nullopt}, row2, row3}});
  out.push_back({"a leaf begin above its end",
                 [](Graph& g) { ++g.words[2 * leaf_of(g.words, 2)], g.words[2 * leaf_of(g.words, 2) + 1] = 0; },
                 {row0, row1, {std::nullopt, true, std::nullopt}, row3}});
  // The lenient reading keeps to the words bound and still finds the rows.
  out.push_back({"a slot count past the words",
                 [](Graph& g) { g.words[0] = static_cast<std::uint32_t>(g.words.size() / 2 + 1); },
                 {{std::nullopt, false, kRow0},
                  {std::nullopt, true, kRow1},
                  {std::nullopt, true, kEmpty},
                  {std::nullopt, false, kEmpty}}});
  out.push_back({"a cold row past the entry count",
                 [](Graph& g) { g.offsets[4] = 5; },
                 {row0, row1, row2, {std::nullopt, false, std::nullopt}},
                 true});
  out.push_back({"a damaged cold row under a replaced row is never read",
                 [](Graph& g) { g.offsets[1] = 4, g.offsets[2] = 3; },
                 {{Lists{{1, 2, 2, 3}, {0, 1, 2, 3}}, false, Lists{{1, 2, 2, 3}, {0, 1, 2, 3}}}, row1, row2, row3},
                 true});
  return out;
}

// Per row: (strict ok, begin, end, overlay), (lenient begin, end, overlay),
// then the entries of each reading.
std::vector<std::uint32_t> resolve_on_device(const Graph& g) {
  mtl::register_kernels(test::csr_overlay_kernel_table());
  mtl::DeviceOptions o;
  o.strict = true;
  Rc<mtl::Device> d = mtl::Device::create(o);
  mtl::Error e;
  Rc<mtl::Library> lib = d->new_library_with_source(test::csr_overlay_kernel_text(), nullptr, &e);
  EXPECT_TRUE(lib) << e.description();
  if (!lib) return {};
  Rc<mtl::ComputePipelineState> p = d->new_compute_pipeline_state(lib->new_function("qv_test_csr_resolve"), &e);
  EXPECT_TRUE(p) << e.description();
  if (!p) return {};
  const auto upload = [&](const std::vector<std::uint32_t>& v) {
    return d->new_buffer_with_bytes(v.data(), v.size() * 4, 0x100);
  };
  const std::uint64_t rows = 4, per = 7 + 4 * kMaxDegree;
  std::vector<std::uint32_t> init(rows * per, 0xffffffffu);
  Rc<mtl::Buffer> out = upload(init);
  const ResolveArgs args{rows, g.neighbors.size(), g.words.size(), g.overlay_count, kMaxDegree};
  Rc<mtl::CommandBuffer> cb = d->new_command_queue()->command_buffer();
  Rc<mtl::ComputeCommandEncoder> enc = cb->compute_command_encoder();
  enc->set_compute_pipeline_state(p);
  enc->set_buffer(upload(g.offsets), 0, 0);
  enc->set_buffer(upload(g.neighbors), 0, 1);
  enc->set_buffer(upload(g.edges), 0, 2);
  enc->set_buffer(upload(g.words), 0, 3);
  enc->set_buffer(out, 0, 4);
  enc->set_bytes(&args, sizeof args, 5);
  enc->dispatch_threadgroups({1, 1, 1}, {32, 1, 1});
  enc->end_encoding();
  cb->commit();
  cb->wait_until_completed();
  EXPECT_EQ(cb->status(), mtl::CommandBufferStatus::Completed) << (cb->error() ? cb->error()->description() : "");
  const auto* r = static_cast<const std::uint32_t*>(out->contents());
  return std::vector<std::uint32_t>(r, r + rows * per);
}

Lists entries(const std::uint32_t* at, std::uint32_t count) {
  Lists l;
  for (std::uint32_t k = 0; k < count; ++k) l.first.push_back(at[2 * k]), l.second.push_back(at[2 * k + 1]);
  return l;
}

// Both device readings, and the host twin where it applies, over hand-built
// overlays damaged one word class at a time.
TEST(CsrOverlayResolve, EveryReadingResolvesEachRowAsItsRuleSays) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    ResidentCsrOverlay overlay;
    Graph g = planned(overlay);
    ASSERT_FALSE(g.words.empty());
    c.damage(g);
    const std::vector<std::uint32_t> got = resolve_on_device(g);
    ASSERT_EQ(got.size(), 4 * (7 + 4 * kMaxDegree));
    for (std::uint32_t row = 0; row < 4; ++row) {
      SCOPED_TRACE("row " + std::to_string(row));
      const Expect& want = c.rows[row];
      const std::uint32_t* r = got.data() + row * (7 + 4 * kMaxDegree);
      EXPECT_EQ(r[0] == 1, want.strict.has_value());
      if (want.strict) {
        ASSERT_LE(r[1], r[2]);
        EXPECT_EQ(entries(r + 7, r[2] - r[1]), *want.strict);
        EXPECT_EQ(r[3] == 1, want.overlay);
      }
      EXPECT_EQ(r[6] == 1, want.overlay);
      const std::uint64_t bound =
          r[6] == 1 ? std::min<std::uint64_t>(g.words.at(0), g.words.size() / 2) : g.neighbors.size();
      const bool in_bound = r[4] <= r[5] && r[5] <= bound;
      EXPECT_EQ(in_bound, want.lenient.has_value());
      if (want.lenient && in_bound) {
        const Lists l = entries(r + 7 + 2 * kMaxDegree, r[5] - r[4]);
        EXPECT_EQ(l, *want.lenient);
        for (std::uint32_t v : l.first) EXPECT_NE(v, kMismatch);
      }
      if (c.twin) {
        const auto twin = csr_row(overlay, structure_delta::ColdCsr{g.offsets, g.neighbors, g.edges}, row);
        EXPECT_EQ(twin.has_value(), want.strict.has_value());
        if (twin && want.strict) {
          EXPECT_EQ(twin->overlay, want.overlay);
          EXPECT_EQ(Lists(std::vector<std::uint32_t>(twin->neighbors.begin(), twin->neighbors.end()),
                          std::vector<std::uint32_t>(twin->edges.begin(), twin->edges.end())),
                    *want.strict);
        }
      }
    }
  }
}

}  // namespace
}  // namespace qv::gpu::csr_overlay_resolve_test
