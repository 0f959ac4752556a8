#include "storage/entropy.h"

#include <sys/random.h>

#include <array>
#include <cerrno>

#include "storage/io.h"

namespace qv::storage {

types::Result<types::Uuid> random_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    ssize_t r = ::getrandom(b.data() + got, b.size() - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    got += static_cast<std::size_t>(r);
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return types::Uuid(b);
}

}  // namespace qv::storage
