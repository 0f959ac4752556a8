// Durable file primitives: appends with and without group syncs, recovery
// scans of the log, and segment import and reads.
//
// Files go to $QV_BENCH_DIR (default: the system temporary directory), which
// should be on the disk whose figures are wanted. The recovery scan builds a
// log of $QV_BENCH_LOG_MIB MiB (default 1024) once per run.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <ctime>
#include <cstring>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/durable_file.h"
#include "storage/framed_file.h"
#include "storage/mutation_log.h"
#include "storage/segment_store.h"

namespace {

using namespace qv::storage;

std::string bench_dir() {
  const char* env = std::getenv("QV_BENCH_DIR");
  std::string base = env ? env : std::filesystem::temp_directory_path().string();
  std::string dir = base + "/qv-storage-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  return dir;
}

const std::string g_dir = bench_dir();
const std::string& dir() { return g_dir; }

// Declared after g_dir, so destroyed before it.
struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
  }
} cleanup;

std::uint64_t log_mib() {
  const char* env = std::getenv("QV_BENCH_LOG_MIB");
  return env ? std::strtoull(env, nullptr, 10) : 1024;
}

// Appends groups of 1,000 100-byte records through append_batch; with
// `sync`, one full sync per group. Reports records/s and, with sync, the
// mean sync latency.
void BM_FramedAppendBatch100B(benchmark::State& state) {
  const bool sync = state.range(0) != 0;
  std::string path = dir() + "/append.wal";
  std::filesystem::remove(path);
  std::optional<FramedFile> f(*FramedFile::open(path, kWalMagic, 1 << 20));
  std::vector<std::vector<std::uint8_t>> payloads(1000, std::vector<std::uint8_t>(100, 0x5A));
  std::vector<std::span<const std::uint8_t>> spans(payloads.begin(), payloads.end());
  double sync_seconds = 0;
  std::int64_t groups = 0;
  for (auto _ : state) {
    auto r = f->append_batch(spans, false);
    if (!r) state.SkipWithError(r.error().message().c_str());
    if (sync) {
      auto t0 = std::chrono::steady_clock::now();
      if (!f->sync()) state.SkipWithError("sync failed");
      sync_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    ++groups;
    // Keep the file from growing without bound.
    if (f->records().size() >= 2'000'000) {
      state.PauseTiming();
      f.reset();
      std::filesystem::remove(path);
      f.emplace(*FramedFile::open(path, kWalMagic, 1 << 20));
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(groups * 1000);
  state.SetBytesProcessed(groups * 1000 * 132);
  if (sync) state.counters["sync_us"] = benchmark::Counter(sync_seconds * 1e6 / static_cast<double>(groups));
  f.reset();
  std::filesystem::remove(path);
}
BENCHMARK(BM_FramedAppendBatch100B)->Arg(0)->Arg(1)->ArgName("sync")->Unit(benchmark::kMicrosecond)->UseRealTime();

// The log's own batch append (entry encoding and BLAKE3 included), groups of
// 1,000 entries with 100-byte payloads; with `sync`, one sync per group.
void BM_LogAppendBatch100B(benchmark::State& state) {
  const bool sync = state.range(0) != 0;
  std::string path = dir() + "/log-append.wal";
  std::filesystem::remove(path);
  std::optional<DurableLog> log(*DurableLog::open(path, 1 << 20));
  std::vector<std::uint8_t> payload(100, 0x33);
  std::vector<MutationEntry> batch;
  batch.reserve(1000);
  std::int64_t groups = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (log->entries().size() >= 1'000'000) {
      log.reset();
      std::filesystem::remove(path);
      log.emplace(*DurableLog::open(path, 1 << 20));
    }
    state.ResumeTiming();
    batch.clear();
    std::uint64_t next = log->tail().index + 1;
    for (std::uint64_t i = 0; i < 1000; ++i) {
      batch.push_back(*MutationEntry::new_(1, next + i, MutationKind::Control, std::nullopt, std::nullopt, 0, payload));
    }
    if (!log->append_batch_with_durability(batch, false)) state.SkipWithError("append failed");
    if (sync && !log->sync()) state.SkipWithError("sync failed");
    ++groups;
  }
  state.SetItemsProcessed(groups * 1000);
  log.reset();
  std::filesystem::remove(path);
}
BENCHMARK(BM_LogAppendBatch100B)->Arg(0)->Arg(1)->ArgName("sync")->Unit(benchmark::kMicrosecond)->UseRealTime();

// Writes a log of `total` bytes of entries with `payload`-byte payloads.
std::string build_log(std::uint64_t total, std::size_t payload_bytes) {
  std::string path = dir() + "/recover-" + std::to_string(payload_bytes) + ".wal";
  if (std::filesystem::exists(path)) return path;
  auto log = DurableLog::open(path, 1 << 20);
  std::vector<std::uint8_t> payload(payload_bytes);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
  std::vector<MutationEntry> batch;
  std::uint64_t written = 0;
  while (written < total) {
    batch.clear();
    std::uint64_t next = log->tail().index + 1;
    for (int i = 0; i < 256; ++i) {
      batch.push_back(*MutationEntry::new_(1, next + static_cast<std::uint64_t>(i), MutationKind::Control, std::nullopt,
                                           std::nullopt, 0, payload));
      written += payload_bytes + 32 + 40;
    }
    (void)log->append_batch_with_durability(batch, false);
  }
  (void)log->sync();
  return path;
}

// Recovery: open the log, every frame's CRC and every entry's BLAKE3 checked.
void BM_LogRecoveryScan(benchmark::State& state) {
  const std::size_t payload = static_cast<std::size_t>(state.range(0));
  // 100-byte entries are kept smaller: memory holds every entry.
  const std::uint64_t total = (payload >= 4096 ? log_mib() : std::min<std::uint64_t>(log_mib(), 256)) << 20;
  std::string path = build_log(total, payload);
  const std::uint64_t size = std::filesystem::file_size(path);
  for (auto _ : state) {
    auto log = DurableLog::open(path, 1 << 20);
    if (!log) state.SkipWithError(log.error().message().c_str());
    benchmark::DoNotOptimize(log->tail());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
  state.counters["file_MiB"] = static_cast<double>(size >> 20);
}
BENCHMARK(BM_LogRecoveryScan)
    ->Arg(4096)
    ->Arg(100)
    ->ArgName("payload")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// Segment put: a staged segment file of one 1 MiB record written and named
// by the hash computed while writing, then published by rename.
void BM_SegmentPut1MiB(benchmark::State& state) {
  auto store = SegmentStore::open(dir() + "/segments", 2 << 20);
  SegmentRecord record{1, std::vector<std::uint8_t>(1 << 20)};
  std::uint64_t n = 0;
  for (auto _ : state) {
    record.payload[0] = static_cast<std::uint8_t>(n);
    record.payload[1] = static_cast<std::uint8_t>(n >> 8);
    ++n;
    auto payload = record.encode();
    std::string staged = dir() + "/segments/.staged.segment.tmp";
    auto f = FramedFile::create_staged(staged, 2 << 20);
    qv::types::Blake3 h;
    SegmentDescriptor d;
    d.family = SegmentFamily::BrokerPayload;
    d.project_id = ProjectId{};
    d.bytes = FramedFile::update_content_hash(kSegmentMagic, payload, h);
    h.finalize(d.checksum);
    d.file_name = segment_file_name(d.checksum);
    std::span<const std::uint8_t> one[] = {payload};
    if (!f->append_batch(one, true)) state.SkipWithError("append failed");
    auto lock = store->lock_file_registry();
    std::string final_path = *store->path_for(d);
    std::filesystem::rename(staged, final_path);
    (void)sync_parent(final_path);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(n) << 20);
}
BENCHMARK(BM_SegmentPut1MiB)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Segment import from memory: copy, hash while copying, sync, rename.
void BM_SegmentImport1MiB(benchmark::State& state) {
  auto store = SegmentStore::open(dir() + "/imports", 2 << 20);
  SegmentRecord record{1, std::vector<std::uint8_t>(1 << 20, 7)};
  std::uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    record.payload[0] = static_cast<std::uint8_t>(n);
    record.payload[1] = static_cast<std::uint8_t>(n >> 8);
    record.payload[2] = static_cast<std::uint8_t>(n >> 16);
    ++n;
    auto payload = record.encode();
    std::vector<std::uint8_t> bytes(kFramedHeaderBytes);
    encode_header(kSegmentMagic, payload, bytes.data());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    SegmentDescriptor d;
    d.family = SegmentFamily::Catalog;
    d.bytes = bytes.size();
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, bytes.data(), bytes.size());
    blake3_hasher_finalize(&h, d.checksum.data(), 32);
    d.file_name = segment_file_name(d.checksum);
    std::size_t pos = 0;
    state.ResumeTiming();
    auto r = store->import_raw_from(d, [&](std::span<std::uint8_t> buf) -> qv::types::Result<std::size_t> {
      std::size_t k = std::min(buf.size(), bytes.size() - pos);
      std::memcpy(buf.data(), bytes.data() + pos, k);
      pos += k;
      return k;
    });
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(n) << 20);
}
BENCHMARK(BM_SegmentImport1MiB)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Segment get: one 1 MiB record read and checked; and a whole-file validation.
void BM_SegmentGet1MiB(benchmark::State& state) {
  const bool validate = state.range(0) != 0;
  auto store = SegmentStore::open(dir() + "/reads", 2 << 20);
  SegmentRecord record{1, std::vector<std::uint8_t>(1 << 20, 9)};
  auto payload = record.encode();
  std::vector<std::uint8_t> bytes(kFramedHeaderBytes);
  encode_header(kSegmentMagic, payload, bytes.data());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  SegmentDescriptor d;
  d.family = SegmentFamily::Catalog;
  d.bytes = bytes.size();
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  blake3_hasher_finalize(&h, d.checksum.data(), 32);
  d.file_name = segment_file_name(d.checksum);
  std::size_t pos = 0;
  (void)store->import_raw_from(d, [&](std::span<std::uint8_t> buf) -> qv::types::Result<std::size_t> {
    std::size_t k = std::min(buf.size(), bytes.size() - pos);
    std::memcpy(buf.data(), bytes.data() + pos, k);
    pos += k;
    return k;
  });
  for (auto _ : state) {
    if (validate) {
      if (!store->validate(d)) state.SkipWithError("validate failed");
    } else {
      auto r = store->read_record_at(d, {0, bytes.size()});
      if (!r) state.SkipWithError(r.error().message().c_str());
      benchmark::DoNotOptimize(r->payload.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size()) * state.iterations());
}
BENCHMARK(BM_SegmentGet1MiB)->Arg(0)->Arg(1)->ArgName("validate")->Unit(benchmark::kMicrosecond);

// The durable publication of a small file (LATEST).
void BM_AtomicWriteSmall(benchmark::State& state) {
  std::vector<std::uint8_t> bytes(64, 1);
  std::string path = dir() + "/LATEST";
  for (auto _ : state) {
    if (!atomic_write(path, bytes, false)) state.SkipWithError("atomic write failed");
  }
}
BENCHMARK(BM_AtomicWriteSmall)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A frame's checksum by size (a frame header, one node's record, a bulk
// statement's record): the log's checksum, libdeflate's (`folded:1`), and
// zlib's table walk it replaced (`folded:0`), one run.
void BM_FrameChecksum(benchmark::State& state) {
  std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  const bool folded = state.range(1) != 0;
  for (auto _ : state) {
    std::uint32_t crc = folded ? crc32_ieee(data) : static_cast<std::uint32_t>(::crc32(0, data.data(), data.size()));
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FrameChecksum)->ArgNames({"bytes", "folded"})->ArgsProduct({{24, 200, 4096, 2 << 20}, {0, 1}});

// A log of about $QV_BENCH_REWRITE_MIB MiB (default 512) of entries with
// `payload`-byte payloads, written once per run.
std::string build_rewrite_log(std::uint64_t total, std::size_t payload_bytes) {
  std::string path = dir() + "/rewrite-" + std::to_string(payload_bytes) + ".wal";
  if (std::filesystem::exists(path)) return path;
  auto log = DurableLog::open(path, std::uint64_t{64} << 20);
  std::vector<std::uint8_t> payload(payload_bytes);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& b : payload) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  std::vector<MutationEntry> batch;
  std::uint64_t written = 0;
  while (written < total) {
    batch.clear();
    const std::uint64_t next = log->tail().index + 1;
    for (std::uint64_t i = 0; i < 16 && written < total; ++i) {
      payload[0] = static_cast<std::uint8_t>(next + i);
      batch.push_back(*MutationEntry::new_(1, next + i, MutationKind::ProjectWrite, ProjectId{}, std::nullopt,
                                           static_cast<std::int64_t>(next + i), payload));
      written += payload_bytes + 32 + 80;
    }
    (void)log->append_batch_with_durability(batch, false);
  }
  (void)log->sync();
  return path;
}

// The POSIX calls, with the time spent in syncs added up: the syncs wait
// for the disk, which the rest of a rewrite does not.
class SyncTimingIo final : public Io {
 public:
  double sync_seconds = 0;
  int open(const char* path, int flags, mode_t mode) override { return posix_io().open(path, flags, mode); }
  int close(int fd) override { return posix_io().close(fd); }
  ssize_t read(int fd, void* buf, std::size_t n) override { return posix_io().read(fd, buf, n); }
  ssize_t write(int fd, const void* buf, std::size_t n) override { return posix_io().write(fd, buf, n); }
  off_t lseek(int fd, off_t offset, int whence) override { return posix_io().lseek(fd, offset, whence); }
  int fstat(int fd, FileStat* out) override { return posix_io().fstat(fd, out); }
  int stat(const char* path, FileStat* out) override { return posix_io().stat(path, out); }
  int ftruncate(int fd, off_t length) override { return posix_io().ftruncate(fd, length); }
  int fsync(int fd) override {
    return timed([&] { return posix_io().fsync(fd); });
  }
  int fdatasync(int fd) override {
    return timed([&] { return posix_io().fdatasync(fd); });
  }
  int start_writeback(int fd, off_t offset, off_t n) override { return posix_io().start_writeback(fd, offset, n); }
  int rename(const char* from, const char* to) override { return posix_io().rename(from, to); }
  int link(const char* from, const char* to) override { return posix_io().link(from, to); }
  int unlink(const char* path) override { return posix_io().unlink(path); }
  int mkdir(const char* path, mode_t mode) override { return posix_io().mkdir(path, mode); }
  int rmdir(const char* path) override { return posix_io().rmdir(path); }
  int list_dir(const char* path, std::vector<DirEntry>* out) override { return posix_io().list_dir(path, out); }

 private:
  template <typename F>
  int timed(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    const int r = f();
    sync_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return r;
  }
};

// The rewrite of a log whose payloads are in its file, as the close runs it
// behind the final snapshot: every kept record read back and checked (CRC
// and BLAKE3), the temporary sibling written and synced, renamed over the
// log and the directory synced (`sync_ms` the syncs, `process_cpu_ms` the
// CPU of every thread). Here every entry is kept, so the file
// after each iteration is the file before it. Payload shapes: a bulk
// statement's record (3 MiB), a mid-sized one (64 KiB) and a small one.
void BM_LogRewriteFromFile(benchmark::State& state) {
  const std::size_t payload = static_cast<std::size_t>(state.range(0));
  const char* env = std::getenv("QV_BENCH_REWRITE_MIB");
  const std::uint64_t total = (env ? std::strtoull(env, nullptr, 10) : 512) << 20;
  const std::string path = build_rewrite_log(total, payload);
  const std::uint64_t size = std::filesystem::file_size(path);
  auto log = DurableLog::open(path, std::uint64_t{64} << 20, DurableLog::Payloads::InFile);
  if (!log) {
    state.SkipWithError(log.error().message().c_str());
    return;
  }
  SyncTimingIo timing;
  ScopedIo seam(timing);
  double process_seconds = 0;
  for (auto _ : state) {
    const std::clock_t cpu_before = std::clock();
    auto r = log->rewrite_entries();
    process_seconds += static_cast<double>(std::clock() - cpu_before) / CLOCKS_PER_SEC;
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["sync_ms"] = timing.sync_seconds * 1e3 / runs;
  state.counters["process_cpu_ms"] = process_seconds * 1e3 / runs;
  state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
  state.counters["file_MiB"] = static_cast<double>(size >> 20);
  state.counters["records"] = static_cast<double>(log->entries().size());
}
BENCHMARK(BM_LogRewriteFromFile)
    ->Arg(3 << 20)
    ->Arg(64 << 10)
    ->Arg(4096)
    ->ArgName("payload")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
