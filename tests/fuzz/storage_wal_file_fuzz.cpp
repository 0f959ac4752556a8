// Whole log files: the frame scan (strict and recovering) and the log's
// loading never crash, recovery cuts only a torn tail, an open that leaves
// the payloads in the file agrees with one that loads them, payloads left in
// the file read back as they were loaded, and a loaded log rewrites (from the
// file) to the framing of its entries' encodings, which loads back the same.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "storage/framed_file.h"
#include "storage/mutation_log.h"

namespace {

// False when the scratch file cannot be written (a full disk, say): that is
// the machine's fault, not the log's, so the input is skipped.
bool put(const std::string& path, const uint8_t* data, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  for (size_t off = 0; off < size;) {
    ssize_t w = ::write(fd, data + off, size - off);
    if (w <= 0) {
      ::close(fd);
      return false;
    }
    off += static_cast<size_t>(w);
  }
  return ::close(fd) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::storage;
  const std::string path = (qv::fuzz::scratch_dir("qv-wal-fuzz") / "standalone.wal").string();
  constexpr std::uint64_t kLimit = 1 << 16;
  if (!put(path, data, size)) return 0;
  {
    qv::storage::Fd fd(::open(path.c_str(), O_RDONLY));
    auto strict = scan_and_recover(fd.get(), kWalMagic, kLimit, false);
    if (strict) {
      std::uint64_t end = 0;
      for (const auto& r : strict->records) {
        if (r.offset != end) std::abort();
        end = r.offset + kFramedHeaderBytes + r.length;
      }
      if (end != size) std::abort();
    }
  }
  // An open that leaves the payloads in the file gives the same verdict.
  auto in_file = DurableLog::open(path, kLimit, DurableLog::Payloads::InFile);
  if (!put(path, data, size)) return 0;
  auto log = DurableLog::open(path, kLimit);
  if (in_file.has_value() != log.has_value()) std::abort();
  if (!log) {
    if (in_file.error().code() != log.error().code() || in_file.error().message() != log.error().message()) {
      std::abort();
    }
    return 0;
  }
  if (std::filesystem::file_size(path) + log->file().truncated_bytes() != size) std::abort();
  if (!(in_file->tail() == log->tail()) || in_file->entries().size() != log->entries().size()) std::abort();
  const auto tail = log->tail();
  auto encodings = [](const std::vector<MutationEntry>& entries) {
    std::vector<std::vector<std::uint8_t>> out;
    for (const MutationEntry& e : entries) out.push_back(e.encode());
    return out;
  };
  auto loaded = log->replay_from(0);
  if (!loaded) std::abort();
  const auto want = encodings(*loaded);
  auto from_file = in_file->replay_from(0);
  if (!from_file || encodings(*from_file) != want) std::abort();
  log->release_payloads();
  auto read_back = log->replay_from(0);
  if (!read_back || encodings(*read_back) != want) std::abort();
  if (!log->rewrite_entries()) return 0;
  {
    // The new file is the base record and each entry's own encoding, framed,
    // and the log knows its records as a scan of it finds them.
    std::vector<std::uint8_t> expected;
    auto frame = [&](std::span<const std::uint8_t> payload) {
      std::uint8_t header[kFramedHeaderBytes];
      encode_header(kWalMagic, payload, header);
      expected.insert(expected.end(), header, header + sizeof header);
      expected.insert(expected.end(), payload.begin(), payload.end());
    };
    frame(encode_base_record(log->base()));
    for (const auto& w : want) frame(w);
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> got{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (got != expected) std::abort();
    qv::storage::Fd fd(::open(path.c_str(), O_RDONLY));
    auto scan = scan_and_recover(fd.get(), kWalMagic, kLimit, false);
    if (!scan || scan->records != log->file().records()) std::abort();
  }
  auto again = DurableLog::open(path, kLimit);
  if (!again || !(again->tail() == tail)) std::abort();
  auto reloaded = again->replay_from(0);
  if (!reloaded || encodings(*reloaded) != want) std::abort();
  return 0;
}
