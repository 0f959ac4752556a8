#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <numeric>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <tbb/task_arena.h>

#include "gpu/mtl/device.h"
#include "gpu/mtl/executor.h"
#include "gpu/mtl/source_scan.h"
#include "support/result_check.h"
#include "types/error.h"
#include "types/parallel.h"

namespace qv::gpu::test {
std::span<const mtl::KernelEntry> test_kernel_table();
std::string_view test_kernel_text();
}  // namespace qv::gpu::test

namespace qv::gpu::mtl {
namespace {

struct TestArgs {
  std::uint64_t count;
  std::uint32_t factor;
};

Rc<Device> device(ExecutionMode mode = ExecutionMode::Parallel, bool strict = false) {
  register_kernels(test::test_kernel_table());
  DeviceOptions o;
  o.mode = mode;
  o.strict = strict;
  return Device::create(o);
}

Rc<ComputePipelineState> pipeline(Device& d, std::string_view name) {
  Error e;
  Rc<Library> lib = d.new_library_with_source(test::test_kernel_text(), nullptr, &e);
  EXPECT_TRUE(lib) << e.description();
  if (!lib) return {};
  Rc<Function> f = lib->new_function(name);
  EXPECT_TRUE(f);
  return d.new_compute_pipeline_state(f, &e);
}

TEST(MtlDevice, BuffersAndTheirOptions) {
  Rc<Device> d = device();
  const auto ps = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_EQ(d->max_buffer_length() % ps, 0u);
  EXPECT_FALSE(d->new_buffer(0, kStorageModeShared));
  EXPECT_FALSE(d->new_buffer(d->max_buffer_length() + 1, kStorageModeShared));
  const std::uint32_t words[3] = {1, 2, 3};
  Rc<Buffer> b = d->new_buffer_with_bytes(words, sizeof words, kStorageModeShared | kHazardTrackingModeUntracked);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->length(), sizeof words);
  EXPECT_EQ(b->storage_mode(), StorageMode::Shared);
  EXPECT_EQ(b->resource_options(), 0x100u);
  EXPECT_EQ(std::memcmp(b->contents(), words, sizeof words), 0);
  b->set_label("quorvanta test");
  EXPECT_EQ(b->label(), "quorvanta test");
  EXPECT_EQ(storage_mode_of(2 << 4), StorageMode::Private);
}

TEST(MtlDevice, NoCopyBuffersRunTheirDeallocatorOnce) {
  Rc<Device> d = device();
  const auto ps = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  void* pages = ::mmap(nullptr, 2 * ps, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  int calls = 0;
  {
    Rc<Buffer> b = d->new_buffer_with_bytes_no_copy(pages, 2 * ps, 0x100, [&](void* p, std::uint64_t n) {
      ++calls;
      EXPECT_EQ(p, pages);
      EXPECT_EQ(n, 2 * ps);
    });
    ASSERT_TRUE(b);
    EXPECT_EQ(b->contents(), pages);
    Rc<Buffer> second = b;
  }
  EXPECT_EQ(calls, 1);
  // Not whole pages, or not page aligned: refused, the deallocator unused.
  EXPECT_FALSE(d->new_buffer_with_bytes_no_copy(pages, ps + 1, 0x100, [&](void*, std::uint64_t) { ++calls; }));
  EXPECT_FALSE(d->new_buffer_with_bytes_no_copy(static_cast<char*>(pages) + 8, ps, 0x100,
                                                [&](void*, std::uint64_t) { ++calls; }));
  EXPECT_EQ(calls, 1);
  ::munmap(pages, 2 * ps);
}

// A freed buffer's pages serve the next buffer of its size class: a zeroed
// buffer over them reads all zeros, one with bytes reads exactly them, a
// scratch buffer is only as long as asked, and a buffer past the largest
// kept class gets pages of its own. Each buffer is filled with a pattern,
// freed, and asked for again.
TEST(MtlDevice, ReusedPagesKeepEachKindOfBuffersContents) {
  enum class Kind { Zeroed, WithBytes, Scratch };
  struct Case {
    const char* name;
    std::uint64_t first, second;  // the freed buffer's length, then the new one's
    Kind kind;
    bool reused;
  };
  const Case cases[] = {
      {"a few bytes", 12, 12, Kind::Zeroed, true},
      {"a smaller buffer in the same class", 60'000, 1'000, Kind::Zeroed, true},
      {"a larger buffer in the same class", 70'000, 131'072, Kind::Zeroed, true},
      {"an odd length past a page", 1'000'003, 1'000'003, Kind::Zeroed, true},
      {"bytes over old bytes", 300'000, 280'001, Kind::WithBytes, true},
      {"scratch", 5'000, 9'000, Kind::Scratch, true},
      {"another class", 64 * 1024, 64 * 1024 + 1, Kind::Zeroed, false},
      {"past the largest class", 65ull << 20, 65ull << 20, Kind::Scratch, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rc<Device> d = device();  // a device of its own keeps no pages of another case
    void* freed = nullptr;
    {
      Rc<Buffer> b = d->new_buffer(c.first, kStorageModeShared);
      ASSERT_TRUE(b);
      std::memset(b->contents(), 0xA5, c.first);
      freed = b->contents();
    }
    std::vector<std::uint8_t> bytes(c.second);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{3});
    Rc<Buffer> b = c.kind == Kind::WithBytes ? d->new_buffer_with_bytes(bytes.data(), c.second, kStorageModeShared)
                   : c.kind == Kind::Scratch ? d->new_scratch_buffer(c.second, kStorageModeShared)
                                             : d->new_buffer(c.second, kStorageModeShared);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->length(), c.second);
    const auto* at = static_cast<const std::uint8_t*>(b->contents());
    if (!c.reused && c.kind == Kind::Scratch) {
      // The freed buffer was unmapped, and the kernel may hand its address
      // out again for a fresh mapping: only the contents tell, a fresh
      // mapping's pages reading zeros where kept ones keep the old bytes.
      EXPECT_EQ(std::count(at, at + c.second, 0), static_cast<std::ptrdiff_t>(c.second));
    } else {
      EXPECT_EQ(b->contents() == freed, c.reused);
    }
    if (c.kind == Kind::WithBytes) {
      EXPECT_EQ(std::memcmp(at, bytes.data(), c.second), 0);
    } else if (c.kind == Kind::Zeroed) {
      EXPECT_EQ(std::count(at, at + c.second, 0), static_cast<std::ptrdiff_t>(c.second));
    }
  }
}

// Buffers freed on other threads while others are taken: every live buffer
// keeps pages no other live buffer has, and each reads back what its owner
// wrote.
TEST(MtlDevice, PagesAreNeverSharedByLiveBuffers) {
  Rc<Device> d = device();
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      std::vector<std::pair<Rc<Buffer>, std::uint8_t>> live;  // with the byte its owner wrote
      for (int i = 0; i < 400; ++i) {
        if (!live.empty() && rng() % 3 == 0)
          live.erase(live.begin() + static_cast<std::ptrdiff_t>(rng() % live.size()));
        const std::uint64_t n = 1 + rng() % (300 * 1024);
        Rc<Buffer> b = i % 2 ? d->new_buffer(n, kStorageModeShared) : d->new_scratch_buffer(n, kStorageModeShared);
        if (!b) {
          ++wrong;
          continue;
        }
        const auto mark = static_cast<std::uint8_t>(1 + (t * 400 + i) % 251);
        std::memset(b->contents(), mark, n);
        live.emplace_back(std::move(b), mark);
        for (const auto& [buffer, byte] : live) {
          const auto* at = static_cast<const std::uint8_t*>(buffer->contents());
          const std::uint64_t len = buffer->length();
          if (at[0] != byte || at[len / 2] != byte || at[len - 1] != byte) ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(MtlDevice, LibrariesResolveKernelsByNameAndDigest) {
  Rc<Device> d = device();
  Error e;
  Rc<Library> lib = d->new_library_with_source(test::test_kernel_text(), nullptr, &e);
  ASSERT_TRUE(lib) << e.description();
  EXPECT_EQ(lib->function_names(),
            (std::vector<std::string>{"qv_test_scale", "qv_test_group_sum", "qv_test_divergent", "qv_test_count",
                                      "qv_test_group_scan", "qv_test_branch_barrier", "qv_test_helper_barrier",
                                      "qv_test_neighbour_rounds", "qv_test_helper_phases", "qv_test_rotate"}));
  EXPECT_FALSE(lib->new_function("qv_test_missing"));

  // A changed body no longer matches what was built.
  std::string changed(test::test_kernel_text());
  changed.replace(changed.find("input[gid] * args.factor"), 24, "input[gid] + args.factor");
  EXPECT_FALSE(d->new_library_with_source(changed, nullptr, &e));
  EXPECT_EQ(e.domain, "MTLLibraryErrorDomain");
  EXPECT_NE(e.localized_description.find("kernel 'qv_test_scale' differs from its built body"), std::string::npos);
  EXPECT_FALSE(
      d->new_library_with_source("kernel void qv_unknown(uint i [[thread_position_in_grid]]) {}\n", nullptr, &e));
  EXPECT_EQ(e.localized_description, "program_source:1: error: kernel 'qv_unknown' has no built body");

  // A kernel switched off by the preprocessor is not in the library; one
  // cut out of the text is not either.
  const std::string_view text = test::test_kernel_text();
  const std::size_t cut = text.find("// Sum of a group");
  std::string switched = "#define QV_HAVE_SCALE 0\n#if QV_HAVE_SCALE\n" + std::string(text.substr(0, cut)) + "#endif\n";
  lib = d->new_library_with_source(switched, nullptr, &e);
  ASSERT_TRUE(lib) << e.description();
  EXPECT_TRUE(lib->function_names().empty());
  lib = d->new_library_with_source(std::string(text.substr(0, cut)), nullptr, &e);
  ASSERT_TRUE(lib) << e.description();
  EXPECT_EQ(lib->function_names(), std::vector<std::string>{"qv_test_scale"});
}

TEST(MtlSourceScan, PreprocessorRules) {
  struct Case {
    std::string text;
    bool kept;
  };
  const std::string k = "kernel void qv_test_scale(device uint* o [[buffer(0)]]) { o[0] = 1; }\n";
  const Case cases[] = {
      {"#if 1\n" + k + "#endif\n", true},
      {"#if UNDEFINED_NAME\n" + k + "#endif\n", false},
      {"#define A 2\n#if A == 2 && !defined(B)\n" + k + "#endif\n", true},
      {"#ifdef B\n#else\n" + k + "#endif\n", true},
      {"#if 0\n#elif 1\n" + k + "#else\n#endif\n", true},
      {"/*\n#if 0\n*/\n" + k, true},
      {"// kernel void qv_x(uint i [[thread_position_in_grid]]) {}\n", false},
  };
  for (const Case& c : cases) {
    auto active = preprocess_shader_source(c.text);
    ASSERT_TRUE(active) << c.text << active.error();
    auto kernels = scan_kernels(*active);
    ASSERT_TRUE(kernels) << kernels.error();
    EXPECT_EQ(kernels->size(), c.kept ? 1u : 0u) << c.text;
  }
  EXPECT_FALSE(preprocess_shader_source("#if 1\n"));
  EXPECT_FALSE(preprocess_shader_source("#endif\n"));
  EXPECT_EQ(test_support::error_of(preprocess_shader_source("\n#error stop here\n")),
            "program_source:2: error: #error stop here");
}

// Many groups go to the pool a group at a time; fewer groups than the pool
// has threads have their lanes split over it.
TEST(MtlDispatch, BarrierFreeKernelOverManyGroups) {
  struct Grid {
    std::uint64_t n, groups, size;
  };
  const Grid grids[] = {{100'003, (100'003 + 255) / 256, 256}, {1000, 1, 1024}, {997, 3, 333}, {1, 1, 1}, {7, 2, 4}};
  for (const Grid& g : grids) {
    for (ExecutionMode mode : {ExecutionMode::Parallel, ExecutionMode::Serial}) {
      SCOPED_TRACE(
          fmt::format("{} groups of {}, {}", g.groups, g.size, mode == ExecutionMode::Serial ? "serial" : "parallel"));
      Rc<Device> d = device(mode);
      Rc<ComputePipelineState> p = pipeline(*d, "qv_test_scale");
      ASSERT_TRUE(p);
      EXPECT_EQ(p->max_total_threads_per_threadgroup(), 1024u);
      EXPECT_EQ(p->thread_execution_width(), 32u);
      const std::uint64_t n = g.n;
      std::vector<std::uint32_t> in(n);
      std::iota(in.begin(), in.end(), 0u);
      Rc<Buffer> input = d->new_buffer_with_bytes(in.data(), n * 4, 0x100);
      // One word past the rows, which no lane may write.
      Rc<Buffer> output = d->new_buffer(n * 4 + 4, 0x100);
      std::fill_n(static_cast<std::uint32_t*>(output->contents()), n + 1, 0xFFFF'FFFFu);
      TestArgs args{n, 3};
      Rc<CommandQueue> q = d->new_command_queue();
      Rc<CommandBuffer> cb = q->command_buffer();
      Rc<ComputeCommandEncoder> enc = cb->compute_command_encoder();
      enc->set_compute_pipeline_state(p);
      enc->set_buffer(input, 0, 0);
      enc->set_buffer(output, 0, 1);
      enc->set_bytes(&args, sizeof args, 2);
      enc->dispatch_threadgroups({g.groups, 1, 1}, {g.size, 1, 1});
      enc->end_encoding();
      cb->commit();
      cb->wait_until_completed();
      ASSERT_EQ(cb->status(), CommandBufferStatus::Completed);
      const auto* out = static_cast<const std::uint32_t*>(output->contents());
      for (std::uint64_t i = 0; i < n; ++i) ASSERT_EQ(out[i], 3 * in[i]) << i;
      EXPECT_EQ(out[n], 0xFFFF'FFFFu);
    }
  }
}

TEST(MtlDispatch, BarrierKernelSharesThreadgroupMemory) {
  for (ExecutionMode mode : {ExecutionMode::Parallel, ExecutionMode::Serial}) {
    Rc<Device> d = device(mode, true);
    Rc<ComputePipelineState> p = pipeline(*d, "qv_test_group_sum");
    ASSERT_TRUE(p);
    const std::uint32_t groups = 37, width = 256;
    std::vector<std::uint32_t> in(groups * width);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint32_t>(i * 7 + 1);
    Rc<Buffer> input = d->new_buffer_with_bytes(in.data(), in.size() * 4, 0x100);
    Rc<Buffer> output = d->new_buffer(groups * 4, 0x100);
    Rc<CommandBuffer> cb = d->new_command_queue()->command_buffer();
    Rc<ComputeCommandEncoder> enc = cb->compute_command_encoder();
    enc->set_compute_pipeline_state(p);
    enc->set_buffer(input, 0, 0);
    enc->set_buffer(output, 0, 1);
    enc->dispatch_threadgroups({groups, 1, 1}, {width, 1, 1});
    enc->end_encoding();
    cb->commit();
    ASSERT_EQ(cb->status(), CommandBufferStatus::Completed) << cb->error()->description();
    const auto* out = static_cast<const std::uint32_t*>(output->contents());
    for (std::uint32_t g = 0; g < groups; ++g) {
      std::uint32_t want = 0;
      for (std::uint32_t l = 0; l < width; ++l) want += in[g * width + l];
      EXPECT_EQ(out[g], want) << g;
    }
  }
}

const KernelEntry& test_kernel(std::string_view name) {
  for (const KernelEntry& k : test::test_kernel_table()) {
    if (k.name == name) return k;
  }
  ADD_FAILURE() << "no test kernel " << name;
  return test::test_kernel_table().front();
}

// Kernels with barriers, each with what its groups must compute. The build
// splits those whose barriers every lane meets at the same statement (also
// inside a function called right after a barrier); the others keep their
// fibers. Both ways must give the same words, in every
// mode and for group sizes that are and are not powers of two.
TEST(MtlDispatch, SplitAndFiberKernelsComputeTheSame) {
  using Reference = std::function<void(std::span<const std::uint32_t> in, std::span<std::uint32_t> out)>;
  struct Case {
    const char* kernel;
    bool phased;
    Reference reference;
  };
  const Reference reversed = [](std::span<const std::uint32_t> in, std::span<std::uint32_t> out) {
    for (std::size_t l = 0; l < in.size(); ++l) out[l] = in[in.size() - 1 - l];
  };
  const Case cases[] = {
      {"qv_test_group_sum", true,
       [](std::span<const std::uint32_t> in, std::span<std::uint32_t> out) {
         // The kernel's tree: halves, rounded down (a width that is not a
         // power of two drops values, on fibers as well as split).
         std::vector<std::uint32_t> partial(in.begin(), in.end());
         for (std::size_t stride = in.size() / 2; stride > 0; stride /= 2) {
           for (std::size_t l = 0; l < stride; ++l) partial[l] += partial[l + stride];
         }
         out[0] = partial[0];
       }},
      {"qv_test_group_scan", true,
       [](std::span<const std::uint32_t> in, std::span<std::uint32_t> out) {
         std::inclusive_scan(in.begin(), in.end(), out.begin());
       }},
      {"qv_test_branch_barrier", false, reversed},
      {"qv_test_helper_barrier", false, reversed},
      {"qv_test_helper_phases", true, reversed},
      {"qv_test_neighbour_rounds", false,
       [](std::span<const std::uint32_t> in, std::span<std::uint32_t> out) {
         const std::size_t n = in.size();
         std::vector<std::uint32_t> acc(in.begin(), in.end());
         for (int round = 0; round < 3; ++round) {
           std::vector<std::uint32_t> value = acc;
           for (std::size_t l = 0; l < n; ++l) acc[l] += value[(l + 1) % n];
         }
         std::copy(acc.begin(), acc.end(), out.begin());
       }},
  };
  std::mt19937 rng(51);
  for (const Case& c : cases) {
    const KernelEntry& built = test_kernel(c.kernel);
    EXPECT_TRUE(built.barriers) << c.kernel;
    EXPECT_EQ(built.phased, c.phased) << c.kernel;
    KernelEntry on_fibers = built;
    on_fibers.phased = false;
    for (std::uint32_t width : {1u, 7u, 256u, 1024u}) {
      const std::uint32_t groups = 3;
      std::vector<std::uint32_t> in(std::size_t{groups} * width);
      for (std::uint32_t& v : in) v = rng();
      std::vector<std::uint32_t> want(in.size());
      for (std::uint32_t g = 0; g < groups; ++g) {
        c.reference(std::span(in).subspan(std::size_t{g} * width, width),
                    std::span(want).subspan(std::size_t{g} * width, width));
      }
      // The sum kernel writes output[group]: compare it where it writes.
      const bool sum = std::string_view(c.kernel) == "qv_test_group_sum";
      for (const KernelEntry* k : {&built, static_cast<const KernelEntry*>(&on_fibers)}) {
        for (ExecutionMode mode : {ExecutionMode::Parallel, ExecutionMode::Serial}) {
          std::vector<std::uint32_t> out(in.size(), 0);
          DispatchArgs args;
          args.buffers[0] = in.data();
          args.lengths[0] = in.size() * 4;
          args.buffers[1] = out.data();
          args.lengths[1] = out.size() * 4;
          args.group_count = groups;
          args.group_size = width;
          ASSERT_EQ(run_dispatch(*k, args, mode, true), std::nullopt) << c.kernel;
          const std::string where = fmt::format("{} width {} {} {}", c.kernel, width, k->phased ? "split" : "fibers",
                                                mode == ExecutionMode::Serial ? "serial" : "parallel");
          if (sum) {
            for (std::uint32_t g = 0; g < groups; ++g) EXPECT_EQ(out[g], want[std::size_t{g} * width]) << where;
          } else {
            EXPECT_EQ(out, want) << where;
          }
        }
      }
    }
  }
}

TEST(MtlDispatch, AtomicsCountEveryLane) {
  Rc<Device> d = device();
  Rc<ComputePipelineState> p = pipeline(*d, "qv_test_count");
  Rc<Buffer> counter = d->new_buffer(4, 0x100);
  Rc<CommandBuffer> cb = d->new_command_queue()->command_buffer();
  Rc<ComputeCommandEncoder> enc = cb->compute_command_encoder();
  enc->set_compute_pipeline_state(p);
  enc->set_buffer(counter, 0, 0);
  enc->dispatch_threadgroups({1000, 1, 1}, {256, 1, 1});
  enc->end_encoding();
  cb->commit();
  EXPECT_EQ(*static_cast<const std::uint32_t*>(counter->contents()), 256'000u);
}

TEST(MtlDispatch, ReportsBrokenDispatches) {
  struct Case {
    const char* kernel;
    bool strict;
    bool bind;
    std::uint64_t width;
    const char* message;
  };
  const Case cases[] = {
      {"qv_test_scale", false, false, 256, "kernel qv_test_scale: buffer index 0 is not bound"},
      {"qv_test_count", false, true, 2048,
       "kernel qv_test_count: 2048 threads per threadgroup exceed the pipeline's limit of 1024"},
      {"qv_test_divergent", true, true, 8,
       "kernel qv_test_divergent: barrier divergence in threadgroup 0: 2 of 8 lanes reached barrier 1"},
  };
  for (const Case& c : cases) {
    Rc<Device> d = device(ExecutionMode::Serial, c.strict);
    Rc<ComputePipelineState> p = pipeline(*d, c.kernel);
    Rc<Buffer> b = d->new_buffer(4096, 0x100);
    Rc<CommandBuffer> cb = d->new_command_queue()->command_buffer();
    Rc<ComputeCommandEncoder> enc = cb->compute_command_encoder();
    enc->set_compute_pipeline_state(p);
    if (c.bind) enc->set_buffer(b, 0, 0);
    enc->dispatch_threadgroups({1, 1, 1}, {c.width, 1, 1});
    enc->end_encoding();
    cb->commit();
    ASSERT_EQ(cb->status(), CommandBufferStatus::Error) << c.kernel;
    EXPECT_EQ(cb->error()->localized_description, c.message);
  }
}

// An argument record is read whole: bytes bound for it that do not cover it
// stop a debug build at the binding instead of reading past them. Release
// builds do not check (the dispatch is the caller's to get right).
TEST(MtlDispatch, DebugBuildsStopAtAShortArgumentRecord) {
#if !defined(QV_DEBUG_CHECKS)
  GTEST_SKIP() << "debug checks are compiled out of this build";
#else
  struct Case {
    const char* name;
    bool as_bytes;        // set_bytes, else a buffer bound at an offset
    std::uint64_t bytes;  // what is left for the record
  };
  const Case cases[] = {
      {"set_bytes of half the record", true, sizeof(TestArgs) / 2},
      {"set_bytes of no bytes", true, 0},
      {"buffer bound short of its end", false, sizeof(TestArgs) - 4},
  };
  for (const Case& c : cases) {
    Rc<Device> d = device(ExecutionMode::Serial);
    Rc<ComputePipelineState> p = pipeline(*d, "qv_test_scale");
    ASSERT_TRUE(p);
    Rc<Buffer> io = d->new_buffer(4096, 0x100);
    Rc<Buffer> record = d->new_buffer(4096, 0x100);
    const TestArgs args{1, 3};
    Rc<CommandBuffer> cb = d->new_command_queue()->command_buffer();
    Rc<ComputeCommandEncoder> enc = cb->compute_command_encoder();
    enc->set_compute_pipeline_state(p);
    enc->set_buffer(io, 0, 0);
    enc->set_buffer(io, 0, 1);
    if (c.as_bytes) {
      enc->set_bytes(&args, c.bytes, 2);
    } else {
      enc->set_buffer(record, record->length() - c.bytes, 2);
    }
    enc->dispatch_threadgroups({1, 1, 1}, {32, 1, 1});
    enc->end_encoding();
    EXPECT_THROW(cb->commit(), types::Panic) << c.name;
  }
  // The whole record passes.
  Rc<Device> d = device(ExecutionMode::Serial);
  Rc<ComputePipelineState> p = pipeline(*d, "qv_test_scale");
  Rc<Buffer> io = d->new_buffer(4096, 0x100);
  const TestArgs args{1, 3};
  Rc<CommandBuffer> cb = d->new_command_queue()->command_buffer();
  Rc<ComputeCommandEncoder> enc = cb->compute_command_encoder();
  enc->set_compute_pipeline_state(p);
  enc->set_buffer(io, 0, 0);
  enc->set_buffer(io, 0, 1);
  enc->set_bytes(&args, sizeof args, 2);
  enc->dispatch_threadgroups({1, 1, 1}, {32, 1, 1});
  enc->end_encoding();
  cb->commit();
  EXPECT_EQ(cb->status(), CommandBufferStatus::Completed);
#endif
}

// One encoded command's effect, as the tests below build their buffers.
struct Encoded {
  Rc<CommandBuffer> commands;
  Rc<ComputeCommandEncoder> encoder;
};

Encoded begin(Device& d) {
  Encoded e;
  e.commands = d.new_command_queue()->command_buffer();
  e.encoder = e.commands->compute_command_encoder();
  return e;
}

Rc<Buffer> words(Device& d, std::uint64_t n, std::uint32_t first = 0) {
  std::vector<std::uint32_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return d.new_buffer_with_bytes(v.data(), n * 4, 0x100);
}

std::vector<std::uint32_t> read(const Rc<Buffer>& b, std::uint64_t n) {
  const auto* at = static_cast<const std::uint32_t*>(b->contents());
  return {at, at + n};
}

// A buffer's dispatches run in encoding order, each reading what the ones
// before it wrote, with the bindings each was encoded with: a dispatch that
// changes only its record keeps the buffers bound before it, one of no
// groups runs nothing and leaves the bindings as they were, a new encoder
// binds afresh, and a buffer is read from the offset it was bound at.
// Sizes on both sides of what runs on the calling thread, in both modes.
TEST(MtlCommandBuffer, DispatchesSeeEachOthersWritesInOrder) {
  struct Case {
    std::uint64_t threads;
    std::uint64_t width;
  };
  const Case cases[] = {{1, 1},      {7, 64},     {300, 256}, {512, 128}, {513, 64},
                        {1024, 256}, {1025, 256}, {5000, 64}, {3000, 1}};
  for (ExecutionMode mode : {ExecutionMode::Parallel, ExecutionMode::Serial}) {
    Rc<Device> d = device(mode, true);
    Rc<ComputePipelineState> scale = pipeline(*d, "qv_test_scale");
    Rc<ComputePipelineState> count = pipeline(*d, "qv_test_count");
    ASSERT_TRUE(scale && count);
    for (const Case& c : cases) {
      const std::uint64_t n = c.threads;
      SCOPED_TRACE(fmt::format("{} threads in groups of {}, {}", n, c.width,
                               mode == ExecutionMode::Serial ? "serial" : "parallel"));
      const auto groups = [&](std::uint64_t threads) { return Size{(threads + c.width - 1) / c.width, 1, 1}; };
      Rc<Buffer> a = words(*d, n, 1), b = d->new_buffer(n * 4 + 4, 0x100), x = d->new_buffer(n * 4, 0x100);
      Rc<Buffer> counter = d->new_buffer(4, 0x100);
      const Size width{c.width, 1, 1};
      Encoded e = begin(*d);
      const auto record = [&](std::uint64_t count_of, std::uint32_t factor) {
        const TestArgs args{count_of, factor};
        e.encoder->set_bytes(&args, sizeof args, 2);
      };
      e.encoder->set_compute_pipeline_state(scale);
      e.encoder->set_buffer(a, 0, 0);
      e.encoder->set_buffer(b, 0, 1);
      record(n, 2);
      e.encoder->dispatch_threadgroups(groups(n), width);  // b = 2a
      e.encoder->memory_barrier_with_scope(1);
      e.encoder->set_buffer(b, 0, 0);
      e.encoder->set_buffer(x, 0, 1);
      record(n, 3);
      e.encoder->dispatch_threadgroups(groups(n), width);  // x = 6a
      record(n, 1000);
      e.encoder->dispatch_threadgroups({0, 1, 1}, width);  // runs nothing
      e.encoder->set_buffer(x, 0, 0);
      e.encoder->set_buffer(a, 0, 1);
      record(n, 5);
      e.encoder->dispatch_threadgroups(groups(n), width);  // a = 30a
      record(n / 2, 7);
      e.encoder->dispatch_threadgroups(groups(n / 2), width);  // first half: a = 42a
      e.encoder->end_encoding();
      // A second encoder: another kernel at index 0, then the first kernel
      // writing b one word in.
      e.encoder = e.commands->compute_command_encoder();
      ASSERT_TRUE(e.encoder);
      e.encoder->set_compute_pipeline_state(count);
      e.encoder->set_buffer(counter, 0, 0);
      e.encoder->dispatch_threadgroups(groups(n), width);
      e.encoder->set_compute_pipeline_state(scale);
      e.encoder->set_buffer(a, 0, 0);
      e.encoder->set_buffer(b, 4, 1);
      record(n - 1, 11);
      e.encoder->dispatch_threadgroups(groups(n), width);  // b[i + 1] = 11 a[i]
      e.encoder->end_encoding();
      e.commands->commit();
      e.commands->wait_until_completed();
      ASSERT_EQ(e.commands->status(), CommandBufferStatus::Completed) << e.commands->error()->description();

      std::vector<std::uint32_t> want_a(n), want_b(n + 1), want_x(n);
      for (std::uint64_t i = 0; i < n; ++i) {
        const auto v = static_cast<std::uint32_t>(i + 1);
        want_x[i] = 6 * v;
        want_a[i] = (i < n / 2 ? 42 : 30) * v;
        want_b[i] = 2 * v;
      }
      want_b[n] = 0;
      for (std::uint64_t i = 0; i + 1 < n; ++i) want_b[i + 1] = 11 * want_a[i];
      EXPECT_EQ(read(a, n), want_a);
      EXPECT_EQ(read(x, n), want_x);
      EXPECT_EQ(read(b, n + 1), want_b);
      EXPECT_EQ(read(counter, 1)[0], groups(n).width * c.width);
    }
  }
}

// Where a buffer stops, and with which error: a failure found while
// encoding runs nothing; one found at commit runs the dispatches before it
// and none after. Small dispatches, run on the calling thread.
TEST(MtlCommandBuffer, FailuresStopTheBufferAtTheFailingDispatch) {
  enum class Fault {
    SecondEncoderLeavesIndexUnbound,
    SecondEncoderWithoutPipeline,
    UnboundByNull,
    PastTheEnd,
    Divergence,
    ZeroThreadsPerGroup,
    NoGroupsUnbound,
    UnboundAfterTwoOfManyGroups
  };
  struct Case {
    Fault fault;
    bool first_ran;
    const char* message;
  };
  const Case cases[] = {
      {Fault::SecondEncoderLeavesIndexUnbound, true, "kernel qv_test_scale: buffer index 0 is not bound"},
      {Fault::SecondEncoderWithoutPipeline, false, "dispatch without a compute pipeline state"},
      {Fault::UnboundByNull, true, "kernel qv_test_scale: buffer index 1 is not bound"},
      {Fault::PastTheEnd, true, "kernel qv_test_scale: offset 4100 of buffer index 0 is past its length 4096"},
      {Fault::Divergence, true,
       "kernel qv_test_divergent: barrier divergence in threadgroup 0: 2 of 8 lanes reached barrier 1"},
      {Fault::ZeroThreadsPerGroup, true,
       "kernel qv_test_scale: 0 threads per threadgroup exceed the pipeline's limit of 1024"},
      {Fault::NoGroupsUnbound, true, "kernel qv_test_scale: buffer index 2 is not bound"},
      {Fault::UnboundAfterTwoOfManyGroups, true, "kernel qv_test_scale: buffer index 1 is not bound"},
  };
  for (ExecutionMode mode : {ExecutionMode::Parallel, ExecutionMode::Serial}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.message);
      Rc<Device> d = device(mode, true);
      Rc<ComputePipelineState> scale = pipeline(*d, "qv_test_scale");
      Rc<ComputePipelineState> divergent = pipeline(*d, "qv_test_divergent");
      Rc<Buffer> in = words(*d, 1024, 1), first = d->new_buffer(4096, 0x100), last = d->new_buffer(4096, 0x100);
      Rc<Buffer> scratch = d->new_buffer(4096, 0x100);
      const TestArgs args{64, 3};
      Encoded e = begin(*d);
      e.encoder->set_compute_pipeline_state(scale);
      e.encoder->set_buffer(in, 0, 0);
      e.encoder->set_buffer(first, 0, 1);
      e.encoder->set_bytes(&args, sizeof args, 2);
      e.encoder->dispatch_threadgroups({2, 1, 1}, {32, 1, 1});
      switch (c.fault) {
        case Fault::SecondEncoderLeavesIndexUnbound:
        case Fault::SecondEncoderWithoutPipeline:
          e.encoder->end_encoding();
          e.encoder = e.commands->compute_command_encoder();
          if (c.fault == Fault::SecondEncoderLeavesIndexUnbound) e.encoder->set_compute_pipeline_state(scale);
          e.encoder->set_buffer(last, 0, 1);
          e.encoder->set_bytes(&args, sizeof args, 2);
          e.encoder->dispatch_threadgroups({2, 1, 1}, {32, 1, 1});
          break;
        case Fault::UnboundByNull:
          e.encoder->set_buffer(Rc<Buffer>(), 0, 1);
          e.encoder->dispatch_threadgroups({2, 1, 1}, {32, 1, 1});
          break;
        case Fault::PastTheEnd:
          e.encoder->set_buffer(in, 4100, 0);
          e.encoder->dispatch_threadgroups({2, 1, 1}, {32, 1, 1});
          break;
        case Fault::Divergence:
          e.encoder->set_compute_pipeline_state(divergent);
          e.encoder->set_buffer(scratch, 0, 0);
          e.encoder->dispatch_threadgroups({3, 1, 1}, {8, 1, 1});
          break;
        case Fault::ZeroThreadsPerGroup: e.encoder->dispatch_threadgroups({2, 1, 1}, {0, 1, 1}); break;
        case Fault::NoGroupsUnbound:
          // A dispatch of no groups still has its bindings checked.
          e.encoder->set_buffer(Rc<Buffer>(), 0, 2);
          e.encoder->dispatch_threadgroups({0, 1, 1}, {32, 1, 1});
          break;
        case Fault::UnboundAfterTwoOfManyGroups:
          // The two dispatches before the refused one run together.
          e.encoder->set_buffer(scratch, 0, 1);
          e.encoder->dispatch_threadgroups({2, 1, 1}, {32, 1, 1});
          e.encoder->set_buffer(Rc<Buffer>(), 0, 1);
          e.encoder->dispatch_threadgroups({2, 1, 1}, {32, 1, 1});
          break;
      }
      // Never runs: the buffer stopped before it.
      e.encoder->set_compute_pipeline_state(scale);
      e.encoder->set_buffer(in, 0, 0);
      e.encoder->set_buffer(last, 0, 1);
      e.encoder->set_bytes(&args, sizeof args, 2);
      e.encoder->dispatch_threadgroups({2, 1, 1}, {32, 1, 1});
      e.encoder->end_encoding();
      e.commands->commit();
      ASSERT_EQ(e.commands->status(), CommandBufferStatus::Error);
      EXPECT_EQ(e.commands->error()->localized_description, c.message);
      EXPECT_EQ(e.commands->error()->domain, kCommandBufferErrorDomain);
      EXPECT_EQ(read(first, 1)[0], c.first_ran ? 3u : 0u);
      if (c.fault == Fault::UnboundAfterTwoOfManyGroups) {
        EXPECT_EQ(read(scratch, 64), read(first, 64));
      }
      EXPECT_EQ(read(last, 64), std::vector<std::uint32_t>(64, 0));
    }
  }
}

struct RotateArgs {
  std::uint64_t count;
  std::uint32_t shift;
  std::uint32_t add;
};

// Encodes `steps` rotations from `a` to `b` and back, step k in groups of
// `widths[k % size]` lanes; the words the last one writes, as the host
// computes them from `a`'s.
std::vector<std::uint32_t> encode_rotations(ComputeCommandEncoder& enc, const Rc<ComputePipelineState>& rotate,
                                            const Rc<Buffer>& a, const Rc<Buffer>& b, std::uint64_t n,
                                            std::span<const std::uint64_t> widths, std::uint32_t steps) {
  std::vector<std::uint32_t> want = read(a, n), next(n);
  enc.set_compute_pipeline_state(rotate);
  for (std::uint32_t k = 0; k < steps; ++k) {
    const RotateArgs args{n, static_cast<std::uint32_t>((k * 7919 + 1) % n), k};
    const std::uint64_t width = widths[k % widths.size()];
    enc.set_buffer(k % 2 == 0 ? a : b, 0, 0);
    enc.set_buffer(k % 2 == 0 ? b : a, 0, 1);
    enc.set_bytes(&args, sizeof args, 2);
    enc.dispatch_threadgroups({(n + width - 1) / width, 1, 1}, {width, 1, 1});
    for (std::uint64_t i = 0; i < n; ++i) next[i] = want[(i + args.shift) % n] * 3 + args.add;
    want.swap(next);
  }
  return want;
}

// Chains of dispatches in one buffer, each lane reading words other groups
// of the dispatch before wrote: of many groups, of one (between ones of
// many), of fewer groups than the pool has threads, in both modes.
TEST(MtlCommandBuffer, EachDispatchOfAChainSeesEveryGroupOfTheOneBefore) {
  struct Case {
    std::uint64_t n;
    std::vector<std::uint64_t> widths;
    std::uint32_t steps;
  };
  const Case cases[] = {{100'003, {256}, 12},
                        {1000, {1024, 16, 1024, 250}, 9},
                        {3, {1, 2, 4}, 9},
                        {200'000, {128, 1024, 32}, 7},
                        {4096, {1024, 1024, 64}, 6}};
  for (ExecutionMode mode : {ExecutionMode::Parallel, ExecutionMode::Serial}) {
    Rc<Device> d = device(mode, true);
    Rc<ComputePipelineState> rotate = pipeline(*d, "qv_test_rotate");
    ASSERT_TRUE(rotate);
    for (const Case& c : cases) {
      SCOPED_TRACE(
          fmt::format("{} words, {} steps, {}", c.n, c.steps, mode == ExecutionMode::Serial ? "serial" : "parallel"));
      Rc<Buffer> a = words(*d, c.n, 5), b = d->new_buffer(c.n * 4, 0x100);
      Encoded e = begin(*d);
      const std::vector<std::uint32_t> want = encode_rotations(*e.encoder, rotate, a, b, c.n, c.widths, c.steps);
      e.encoder->end_encoding();
      e.commands->commit();
      ASSERT_EQ(e.commands->status(), CommandBufferStatus::Completed) << e.commands->error()->description();
      EXPECT_EQ(read(c.steps % 2 == 0 ? a : b, c.n), want);
    }
  }
}

// Buffers committed from the pool's own threads, many at once: each runs
// to its own results while the others hold the pool.
TEST(MtlCommandBuffer, BuffersCommittedFromThePoolsThreads) {
  Rc<Device> d = device(ExecutionMode::Parallel, true);
  Rc<ComputePipelineState> rotate = pipeline(*d, "qv_test_rotate");
  ASSERT_TRUE(rotate);
  const std::uint64_t widths[] = {64, 256, 1024};
  std::atomic<int> wrong{0};
  types::parallel_for(tbb::blocked_range<std::uint32_t>(0, 48, 1), [&](const tbb::blocked_range<std::uint32_t>& r) {
    for (std::uint32_t t = r.begin(); t != r.end(); ++t) {
      const std::uint64_t n = 2000 + 997 * t;
      Rc<Buffer> a = words(*d, n, t), b = d->new_buffer(n * 4, 0x100);
      Encoded e = begin(*d);
      const std::vector<std::uint32_t> want = encode_rotations(*e.encoder, rotate, a, b, n, widths, 5 + t % 3);
      e.encoder->end_encoding();
      e.commands->commit();
      if (e.commands->status() != CommandBufferStatus::Completed || read((5 + t % 3) % 2 == 0 ? a : b, n) != want)
        ++wrong;
    }
  });
  EXPECT_EQ(wrong.load(), 0);
}

// With every other thread of the pool held by other work, the committing
// thread runs the whole buffer alone: nothing waits for a thread to join.
TEST(MtlCommandBuffer, RunsWhenNoOtherThreadOfThePoolIsFree) {
  Rc<Device> d = device(ExecutionMode::Parallel, true);
  Rc<ComputePipelineState> rotate = pipeline(*d, "qv_test_rotate");
  ASSERT_TRUE(rotate);
  tbb::task_arena arena(2);  // the committing thread and one worker
  std::atomic<bool> held{false}, release{false}, left{false};
  arena.enqueue([&] {
    held = true;
    while (!release) std::this_thread::yield();
    left = true;
  });
  while (!held) std::this_thread::yield();
  const std::uint64_t n = 50'000, widths[] = {256, 64};
  Rc<Buffer> a = words(*d, n, 1), b = d->new_buffer(n * 4, 0x100);
  Encoded e = begin(*d);
  const std::vector<std::uint32_t> want = encode_rotations(*e.encoder, rotate, a, b, n, widths, 4);
  e.encoder->end_encoding();
  arena.execute([&] { e.commands->commit(); });
  release = true;
  ASSERT_EQ(e.commands->status(), CommandBufferStatus::Completed);
  EXPECT_EQ(read(a, n), want);
  while (!left) std::this_thread::yield();
}

// A command buffer's storage serves the next one: what an earlier buffer
// bound, encoded or left unrun (committed with a failure, or dropped
// uncommitted) is nothing to the next.
TEST(MtlCommandBuffer, ALaterBufferSeesNothingOfAnEarlierOne) {
  Rc<Device> d = device(ExecutionMode::Parallel, true);
  Rc<ComputePipelineState> scale = pipeline(*d, "qv_test_scale");
  Rc<ComputePipelineState> count = pipeline(*d, "qv_test_count");
  Rc<Buffer> in = words(*d, 64, 1), out = d->new_buffer(256, 0x100), counter = d->new_buffer(4, 0x100);
  const TestArgs args{64, 3};
  {
    // Fails at its second dispatch, with every index bound before it.
    Encoded e = begin(*d);
    e.encoder->set_compute_pipeline_state(scale);
    e.encoder->set_buffer(in, 0, 0);
    e.encoder->set_buffer(out, 0, 1);
    e.encoder->set_bytes(&args, sizeof args, 2);
    e.encoder->dispatch_threadgroups({1, 1, 1}, {64, 1, 1});
    e.encoder->set_buffer(Rc<Buffer>(), 0, 0);
    e.encoder->dispatch_threadgroups({1, 1, 1}, {64, 1, 1});
    e.encoder->end_encoding();
    e.commands->commit();
    ASSERT_EQ(e.commands->status(), CommandBufferStatus::Error);
  }
  {
    // Dropped with a dispatch encoded.
    Encoded e = begin(*d);
    e.encoder->set_compute_pipeline_state(count);
    e.encoder->set_buffer(counter, 0, 0);
    e.encoder->dispatch_threadgroups({100, 1, 1}, {64, 1, 1});
  }
  // Nothing encoded.
  Rc<CommandBuffer> empty = d->new_command_queue()->command_buffer();
  empty->commit();
  EXPECT_EQ(empty->status(), CommandBufferStatus::Completed);
  {
    // Binds no record: the earlier buffers' is not its.
    Encoded e = begin(*d);
    e.encoder->set_compute_pipeline_state(scale);
    e.encoder->set_buffer(in, 0, 0);
    e.encoder->set_buffer(out, 0, 1);
    e.encoder->dispatch_threadgroups({1, 1, 1}, {64, 1, 1});
    e.encoder->end_encoding();
    e.commands->commit();
    ASSERT_EQ(e.commands->status(), CommandBufferStatus::Error);
    EXPECT_EQ(e.commands->error()->localized_description, "kernel qv_test_scale: buffer index 2 is not bound");
  }
  Encoded e = begin(*d);
  e.encoder->set_compute_pipeline_state(count);
  e.encoder->set_buffer(counter, 0, 0);
  e.encoder->dispatch_threadgroups({1, 1, 1}, {5, 1, 1});
  e.encoder->end_encoding();
  e.commands->commit();
  ASSERT_EQ(e.commands->status(), CommandBufferStatus::Completed);
  EXPECT_EQ(read(counter, 1)[0], 5u);
}

// The buffers a dispatch names stay alive until the buffer has run, though
// the caller dropped them and rebound their indices; they are released
// once, after it.
TEST(MtlCommandBuffer, KeepsTheBuffersItsDispatchesNameUntilItHasRun) {
  Rc<Device> d = device(ExecutionMode::Serial, true);
  Rc<ComputePipelineState> scale = pipeline(*d, "qv_test_scale");
  const auto ps = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  int released[3] = {0, 0, 0};
  std::vector<void*> pages;
  const auto host_buffer = [&](int which, std::uint32_t first) {
    void* p = ::mmap(nullptr, ps, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    pages.push_back(p);
    auto* w = static_cast<std::uint32_t*>(p);
    for (std::uint32_t i = 0; i < 16; ++i) w[i] = first + i;
    return d->new_buffer_with_bytes_no_copy(p, ps, 0x100,
                                            [&released, which](void*, std::uint64_t) { ++released[which]; });
  };
  Rc<Buffer> out = d->new_buffer(256, 0x100);
  const TestArgs args{16, 2};
  Encoded e = begin(*d);
  e.encoder->set_compute_pipeline_state(scale);
  {
    Rc<Buffer> in = host_buffer(0, 1);
    e.encoder->set_buffer(in, 0, 0);
  }
  e.encoder->set_buffer(out, 0, 1);
  e.encoder->set_bytes(&args, sizeof args, 2);
  e.encoder->dispatch_threadgroups({1, 1, 1}, {16, 1, 1});
  {
    // Rebinds index 0 after the dispatch above named it; reads its own
    // words at half the count.
    Rc<Buffer> in = host_buffer(1, 100);
    e.encoder->set_buffer(in, 0, 0);
  }
  const TestArgs half{8, 2};
  e.encoder->set_bytes(&half, sizeof half, 2);
  e.encoder->dispatch_threadgroups({1, 1, 1}, {16, 1, 1});
  {
    // Bound and replaced before any dispatch named it.
    Rc<Buffer> unused = host_buffer(2, 0);
    e.encoder->set_buffer(unused, 0, 3);
    e.encoder->set_buffer(out, 0, 3);
  }
  e.encoder->end_encoding();
  EXPECT_EQ(released[0], 0);
  EXPECT_EQ(released[1], 0);
  e.commands->commit();
  ASSERT_EQ(e.commands->status(), CommandBufferStatus::Completed);
  std::vector<std::uint32_t> want(16);
  for (std::uint32_t i = 0; i < 16; ++i) want[i] = i < 8 ? 2 * (100 + i) : 2 * (1 + i);
  EXPECT_EQ(read(out, 16), want);
  e = {};
  EXPECT_EQ(released[0], 1);
  EXPECT_EQ(released[1], 1);
  EXPECT_EQ(released[2], 1);
  for (void* p : pages) ::munmap(p, ps);
}

// A chain of dispatches, each scaling the buffer the one before it wrote
// into a new one, the caller dropping every buffer but the last as soon as
// it is bound (each is bound twice: as an output, then as the next input).
// A retaining buffer keeps each alive until it has run and releases each
// once; its storage then serves the next buffer, whose buffers may sit at
// the addresses of the freed ones. An unretained buffer keeps nothing: its
// caller's references alone decide.
TEST(MtlCommandBuffer, ReferencesEachBoundBufferOnceUntilItHasRun) {
  struct Case {
    std::uint32_t buffers;
    std::uint32_t rounds;
    bool retains;
  };
  // 40 and 600 buffers outgrow the set of held objects, 600 past the size
  // it is cut back from once the buffer has run.
  const Case cases[] = {{2, 1, true}, {40, 3, true}, {600, 2, true}, {40, 2, false}};
  Rc<Device> d = device(ExecutionMode::Serial, true);
  Rc<ComputePipelineState> scale = pipeline(*d, "qv_test_scale");
  const auto ps = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  for (const Case& c : cases) {
    for (std::uint32_t round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE(fmt::format("{} buffers, round {}, {}", c.buffers, round, c.retains ? "retained" : "unretained"));
      std::vector<int> released(c.buffers + 1, 0);
      std::vector<void*> pages;
      std::vector<Rc<Buffer>> mine;  // what an unretained buffer's caller keeps
      const auto host_buffer = [&](std::uint32_t which, std::uint32_t first) {
        void* p = ::mmap(nullptr, ps, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(p, MAP_FAILED);
        pages.push_back(p);
        auto* w = static_cast<std::uint32_t*>(p);
        for (std::uint32_t i = 0; i < 16; ++i) w[i] = first + i;
        return d->new_buffer_with_bytes_no_copy(p, ps, 0x100,
                                                [&released, which](void*, std::uint64_t) { ++released[which]; });
      };
      Rc<CommandQueue> queue = d->new_command_queue();
      Rc<CommandBuffer> cb = c.retains ? queue->command_buffer() : queue->command_buffer_with_unretained_references();
      Rc<ComputeCommandEncoder> enc = cb->compute_command_encoder();
      enc->set_compute_pipeline_state(scale);
      const TestArgs args{16, 3};
      enc->set_bytes(&args, sizeof args, 2);
      Rc<Buffer> last = host_buffer(0, 1 + round);
      enc->set_buffer(last, 0, 0);
      if (!c.retains) mine.push_back(last);
      for (std::uint32_t k = 1; k <= c.buffers; ++k) {
        Rc<Buffer> next = host_buffer(k, 0);
        if (!c.retains) mine.push_back(next);
        enc->set_buffer(next, 0, 1);
        enc->dispatch_threadgroups({1, 1, 1}, {16, 1, 1});
        enc->set_buffer(next, 0, 0);
        last = std::move(next);
      }
      enc->end_encoding();
      EXPECT_EQ(std::count(released.begin(), released.end(), 0), c.buffers + 1);
      cb->commit();
      ASSERT_EQ(cb->status(), CommandBufferStatus::Completed);
      std::vector<std::uint32_t> want(16);
      for (std::uint32_t i = 0; i < 16; ++i) {
        std::uint32_t v = 1 + round + i;
        for (std::uint32_t k = 0; k < c.buffers; ++k) v *= 3;
        want[i] = v;
      }
      EXPECT_EQ(read(last, 16), want);
      // The run is over: a retaining buffer has let go of what it held.
      mine.clear();
      EXPECT_EQ(std::count(released.begin(), released.end(), 1), c.buffers);
      last = {};
      EXPECT_EQ(std::count(released.begin(), released.end(), 1), c.buffers + 1);
      cb = {};
      enc = {};
      EXPECT_EQ(std::count(released.begin(), released.end(), 1), c.buffers + 1);
      for (void* p : pages) ::munmap(p, ps);
    }
  }
}

// Threads encoding and committing buffers of their own on one device at
// once, some of them failing: each gets its own results and errors.
TEST(MtlCommandBuffer, BuffersCommittedFromManyThreadsAtOnce) {
  Rc<Device> d = device(ExecutionMode::Parallel, true);
  Rc<ComputePipelineState> scale = pipeline(*d, "qv_test_scale");
  Rc<CommandQueue> queue = d->new_command_queue();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < 60; ++i) {
        const std::uint64_t n = 1 + (t * 977 + i * 131) % 3000;
        const std::uint32_t factor = 2 + t, second = 3 + i % 5;
        const bool fail = i % 7 == 3;
        Rc<Buffer> a = words(*d, n, t * 10'000 + i), b = d->new_buffer(n * 4, 0x100), c = d->new_buffer(n * 4, 0x100);
        Rc<CommandBuffer> cb = queue->command_buffer();
        Rc<ComputeCommandEncoder> enc = cb->compute_command_encoder();
        enc->set_compute_pipeline_state(scale);
        enc->set_buffer(a, 0, 0);
        enc->set_buffer(b, 0, 1);
        const TestArgs first{n, factor}, next{n, second};
        enc->set_bytes(&first, sizeof first, 2);
        enc->dispatch_threadgroups({(n + 63) / 64, 1, 1}, {64, 1, 1});
        enc->set_buffer(fail ? Rc<Buffer>() : b, 0, 0);
        enc->set_buffer(c, 0, 1);
        enc->set_bytes(&next, sizeof next, 2);
        enc->dispatch_threadgroups({(n + 255) / 256, 1, 1}, {256, 1, 1});
        enc->end_encoding();
        cb->commit();
        const auto* ab = static_cast<const std::uint32_t*>(a->contents());
        const auto* bb = static_cast<const std::uint32_t*>(b->contents());
        const auto* cc = static_cast<const std::uint32_t*>(c->contents());
        if (fail) {
          if (cb->status() != CommandBufferStatus::Error ||
              cb->error()->localized_description != "kernel qv_test_scale: buffer index 0 is not bound")
            ++wrong;
        } else if (cb->status() != CommandBufferStatus::Completed) {
          ++wrong;
        }
        for (std::uint64_t k = 0; k < n; ++k) {
          if (bb[k] != factor * ab[k] || cc[k] != (fail ? 0 : second * factor * ab[k])) {
            ++wrong;
            break;
          }
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace qv::gpu::mtl
