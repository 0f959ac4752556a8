#include "types/entropy.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

namespace qv::types {
namespace {

bool is_v4(const types::Uuid& id) {
  const auto& b = id.bytes();
  return (b[6] & 0xF0) == 0x40 && (b[8] & 0xC0) == 0x80;
}

// Past several refills of the buffer, on two threads at once: every identity
// is a version-4 UUID and none repeats.
TEST(Entropy, BufferedIdentitiesAreDistinctVersionFourUuids) {
  std::vector<types::Uuid> a, b;
  auto draw = [](std::vector<types::Uuid>& out) {
    for (int i = 0; i < 2000; ++i) {
      auto id = buffered_uuid_v4();
      ASSERT_TRUE(id);
      out.push_back(*id);
    }
  };
  std::thread other(draw, std::ref(b));
  draw(a);
  other.join();
  std::set<types::Uuid> seen;
  for (const auto* list : {&a, &b}) {
    for (const auto& id : *list) {
      EXPECT_TRUE(is_v4(id));
      EXPECT_TRUE(seen.insert(id).second);
    }
  }
  auto direct = random_uuid_v4();
  ASSERT_TRUE(direct);
  EXPECT_TRUE(is_v4(*direct));
}

// A forked child must not hand out the bytes its parent's buffer still holds.
TEST(Entropy, ForkedChildDoesNotRepeatTheParentsNextIdentity) {
  ASSERT_TRUE(buffered_uuid_v4());  // the buffer is filled
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto id = buffered_uuid_v4();
    const auto ok = id && ::write(fds[1], id->bytes().data(), 16) == 16;
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  auto mine = buffered_uuid_v4();
  ASSERT_TRUE(mine);
  std::array<std::uint8_t, 16> theirs{};
  ASSERT_EQ(::read(fds[0], theirs.data(), theirs.size()), 16);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(types::Uuid(theirs), *mine);
}

}  // namespace
}  // namespace qv::types
