// The fuzz targets linked into the one corpus-replay executable of the
// ordinary build, each under its own entry name (the build renames each
// target's LLVMFuzzerTestOneInput), listed by a file the build generates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::fuzz_replay {

struct Entry {
  const char* name;
  int (*run)(const std::uint8_t* data, std::size_t size);
};

extern const Entry entries[];
extern const std::size_t entry_count;

}  // namespace qv::fuzz_replay
