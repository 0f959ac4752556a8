#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "gpu/accelerator/metal_pages/fresh_bytes.h"
#include "gpu/accelerator/metal_pages/mapping.h"
#include "gpu/accelerator/metal_pages/spare_column.h"
#include "gpu/accelerator/metal_pages/write_pages.h"

namespace qv::gpu::metal_pages {
namespace {

// Ranges below, at and past the size written in pieces, each at an offset
// that is not a piece's: every byte inside is written, none outside.
TEST(FreshBytes, WriteExactlyTheirRange) {
  constexpr std::uint64_t kPiece = std::uint64_t{1} << 16;
  constexpr std::uint64_t kGuard = 4096;
  const std::uint64_t sizes[] = {0, 1, kPiece - 1, 4 * kPiece - 1, 4 * kPiece, 4 * kPiece + 1, 37 * kPiece + 5};
  for (const std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{13}}) {
    for (const std::uint64_t bytes : sizes) {
      const std::string at = "offset " + std::to_string(offset) + ", bytes " + std::to_string(bytes);
      std::vector<std::uint8_t> from(bytes + 2 * kGuard), to(bytes + 2 * kGuard + offset, 0xab);
      for (std::uint64_t i = 0; i < from.size(); ++i) from[i] = static_cast<std::uint8_t>(i * 131 + i / 251);
      copy_fresh(to.data() + kGuard + offset, from.data() + kGuard + offset, bytes);
      std::uint64_t wrong = 0;
      for (std::uint64_t i = 0; i < to.size(); ++i) {
        const bool inside = i >= kGuard + offset && i < kGuard + offset + bytes;
        wrong += to[i] != (inside ? from[i] : 0xab);
      }
      EXPECT_EQ(wrong, 0u) << "copy, " << at;
      zero_fresh(to.data() + kGuard + offset, bytes);
      wrong = 0;
      for (std::uint64_t i = 0; i < to.size(); ++i) {
        const bool inside = i >= kGuard + offset && i < kGuard + offset + bytes;
        wrong += to[i] != (inside ? 0 : 0xab);
      }
      EXPECT_EQ(wrong, 0u) << "zero, " << at;
    }
  }
}

// Into a fresh reservation, ranges of many pieces starting and ending
// inside a page: the bytes are exact and no page wholly outside the range
// is brought in (the pages a write faults in whole are its range's alone).
TEST(FreshBytes, BringInOnlyThePagesOfTheirRange) {
  const std::uint64_t ps = machvm::page_size();
  const std::uint64_t span = 64 * ps;
  std::vector<std::uint8_t> from(span);
  for (std::uint64_t i = 0; i < span; ++i) from[i] = static_cast<std::uint8_t>(i * 131 + i / 251 + 1);
  struct Case {
    std::uint64_t begin, bytes;
    bool zero;
  };
  const Case cases[] = {{3 * ps + 17, 40 * ps + 5, false}, {ps, 48 * ps, false}, {5 * ps - 1, 33 * ps + 2, true}};
  for (const Case& c : cases) {
    const std::string at =
        "begin " + std::to_string(c.begin) + ", bytes " + std::to_string(c.bytes) + (c.zero ? ", zero" : ", copy");
    machvm::release_kept();  // a kept reservation would hold pages already
    std::uint64_t address = 0;
    ASSERT_EQ(machvm::allocate(machvm::task_self(), &address, span, machvm::kFlagsAnywhere), machvm::kSuccess);
    auto* base = reinterpret_cast<std::uint8_t*>(address);
    if (c.zero) {
      zero_fresh(base + c.begin, c.bytes);
    } else {
      copy_fresh(base + c.begin, from.data(), c.bytes);
    }
    std::vector<unsigned char> resident(span / ps);
    ASSERT_EQ(::mincore(base, span, resident.data()), 0) << at;
    const std::uint64_t first = c.begin / ps, last = (c.begin + c.bytes - 1) / ps;
    for (std::uint64_t p = 0; p < resident.size(); ++p) {
      if (p < first || p > last) {
        EXPECT_EQ(resident[p] & 1, 0) << at << ", page " << p;
      }
    }
    std::uint64_t wrong = 0;
    for (std::uint64_t i = 0; i < c.bytes; ++i) wrong += base[c.begin + i] != (c.zero ? 0 : from[i]);
    EXPECT_EQ(wrong, 0u) << at;
    ASSERT_EQ(machvm::deallocate(machvm::task_self(), address, span), machvm::kSuccess);
  }
  machvm::release_kept();
}

tensor::Device metal_of(std::uint64_t pages) {
  mtl::DeviceOptions o;
  o.max_buffer_length = pages * machvm::page_size();
  return tensor::Device::metal(tensor::MetalDevice::over(mtl::Device::create(o)));
}

std::vector<std::uint32_t> host(const tensor::Tensor& t) {
  auto bytes = *t.to_host_bytes();
  std::vector<std::uint32_t> out(bytes.size() / sizeof(std::uint32_t));
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

struct Generation {
  tensor::Tensor column;
  SpareSlots slots;
  std::vector<std::uint32_t> model;
};

// A column growing by runs large enough to be written in pieces, with
// writes spread over every page it had, each generation made from the one
// before while readers keep some of the older ones: the spare is written in
// place only where no reader holds it, lengthened over its own mapping, and
// every generation, kept or newest, reads exactly its own words.
TEST(SpareColumn, GenerationsGrownInPiecesReadTheirOwnWords) {
  const std::uint64_t ps = machvm::page_size();
  const tensor::Device d = metal_of(4096);
  // Which generations a reader keeps until the end; the others go once the
  // next one is made.
  const std::vector<bool> kept = {false, true, false, false, true, true, false, false, false, true, false, false};
  const std::uint64_t first = 64 * ps / 4;  // 64 pages of u32
  std::vector<Generation> held;
  std::optional<Generation> last;
  {
    std::vector<std::uint32_t> model(first);
    for (std::uint64_t i = 0; i < first; ++i) model[i] = static_cast<std::uint32_t>(i * 7 + 1);
    tensor::Tensor z = *zeros(tensor::DType::U32, first, d);
    auto* p =
        static_cast<std::uint32_t*>(std::get<tensor::MetalStorage>(z.storage_and_layout().storage).buffer->contents());
    std::memcpy(p, model.data(), first * 4);
    last = Generation{std::move(z), {}, std::move(model)};
  }
  const std::uint64_t writes_before = testing::spare_writes();
  for (std::size_t g = 0; g < kept.size(); ++g) {
    const std::string at = "generation " + std::to_string(g + 1);
    const Generation& from = *last;
    const std::uint64_t had = from.model.size();
    // One write a page of what it had, a gap of zeros, then a run of five
    // pieces and a few pages; an odd generation also grows past its run.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> updates;
    for (std::uint64_t row = g % 5; row < had; row += ps / 4) {
      updates.emplace_back(row, static_cast<std::uint32_t>(0x10000000u + g * 1000003u + row));
    }
    const std::uint64_t gap = 3 + g, run_len = (5u << 16) / 4 + 3 * ps / 4 + 11 * g;
    const std::uint64_t from_row = had + gap, n = from_row + run_len + (g % 2 == 1 ? 70 * ps / 4 + 5 : 0);
    std::vector<std::uint32_t> run(run_len);
    for (std::uint64_t i = 0; i < run_len; ++i) run[i] = static_cast<std::uint32_t>(0x20000000u + g * 7919u + i);
    SpareSlots slots = from.slots;
    std::vector<std::uint32_t> model = from.model;
    model.resize(n, 0);
    for (const auto& [row, value] : updates) model[row] = value;
    std::copy(run.begin(), run.end(), model.begin() + static_cast<std::ptrdiff_t>(from_row));
    write_capture().emplace(false);
    auto patched = patch_with_spare<std::uint32_t>(from.column, updates, from_row, std::span<const std::uint32_t>(run),
                                                   n, slots, d);
    write_capture().reset();
    ASSERT_TRUE(patched) << at << ": " << patched.error().message();
    ASSERT_TRUE(patched->has_value()) << at << ": the spare road declined";
    Generation next{std::move((*patched)->column), std::move(slots), std::move(model)};
    EXPECT_EQ(host(next.column), next.model) << at;
    if (kept[g]) held.push_back(std::move(*last));
    last = std::move(next);
    for (std::size_t k = 0; k < held.size(); ++k) {
      EXPECT_EQ(host(held[k].column), held[k].model) << at << ", kept generation " << k;
    }
  }
  EXPECT_EQ(host(last->column), last->model);
  // Most generations wrote a spare in place; the rest copied.
  EXPECT_GE(testing::spare_writes() - writes_before, 4u);
}

}  // namespace
}  // namespace qv::gpu::metal_pages
