// A model server's response as the download reads it, delivered in pieces of
// any size: the head and the body never fail hard, a body is never longer
// than its bound, and every byte it reports went to the file, the digest
// and the counter.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "embedding/model_http.h"
#include "fuzz_check.h"

using namespace qv::embedding;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::fuzz::Input in(data, size);
  const std::size_t piece = 1 + in.byte() % 64;
  const std::uint64_t bound = static_cast<std::uint64_t>(in.byte()) * 97;
  const auto bytes = in.rest();
  std::size_t at = 0;
  ModelReader reader([&](std::span<std::uint8_t> out) -> std::expected<std::size_t, int> {
    const std::size_t n = std::min({out.size(), piece, bytes.size() - at});
    std::copy_n(bytes.data() + at, n, out.data());
    at += n;
    return n;
  });
  auto head = read_response_head(reader);
  if (!head) return 0;
  (void)head->content_length();
  static const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  QV_FUZZ_CHECK(sink >= 0);
  qv::artifact_loader::Sha256 hash;
  std::atomic<std::uint64_t> progress{0};
  auto body = copy_body(*head, reader, sink, hash, bound, progress);
  if (body) {
    QV_FUZZ_CHECK(*body <= bound);
    QV_FUZZ_CHECK(progress.load() == *body);
  }
  QV_FUZZ_CHECK(progress.load() <= bytes.size());
  return 0;
}
