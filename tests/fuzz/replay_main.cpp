// Runs a fuzz target over files instead of under libFuzzer:
// qv_fuzz_replay <target> <file or folder>..., each file one input. The
// ordinary build links every target into this one executable (one link of the
// library stack instead of one a target), so the seed corpora and the saved
// crash inputs are regression tests on every run.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

#include "replay_entries.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using qv::fuzz_replay::entries;
  using qv::fuzz_replay::entry_count;
  const qv::fuzz_replay::Entry* target = nullptr;
  if (argc > 1) {
    for (std::size_t i = 0; i < entry_count; ++i)
      if (std::string_view(entries[i].name) == argv[1]) target = &entries[i];
  }
  if (target == nullptr) {
    std::fprintf(stderr, "usage: %s <target> <file or folder>...\n%s; the targets:\n", argv[0],
                 argc > 1 ? "no such target" : "no target named");
    for (std::size_t i = 0; i < entry_count; ++i) std::fprintf(stderr, "  %s\n", entries[i].name);
    return 2;
  }
  std::vector<fs::path> files;
  for (int i = 2; i < argc; ++i) {
    const fs::path arg(argv[i]);
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
      for (const auto& entry : fs::recursive_directory_iterator(arg))
        if (entry.is_regular_file()) files.push_back(entry.path());
    } else if (fs::exists(arg, ec)) {
      files.push_back(arg);
    } else {
      std::fprintf(stderr, "no such file or folder: %s\n", argv[i]);
      return 2;
    }
  }
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 2;
    }
    // A block of exactly the input's size (never null, as under libFuzzer),
    // so reads past its end are caught by the sanitizers.
    std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), data.get());
    std::fprintf(stderr, "%s\n", path.c_str());
    target->run(data.get(), bytes.size());
  }
  std::fprintf(stderr, "%zu inputs ran\n", files.size());
  return 0;
}
