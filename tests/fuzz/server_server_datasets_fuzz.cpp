// The readers of the shipped dataset files: CSV records and the flights
// rules, gzip number files, submission dates and the abstract archive.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/server/dataset_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the reader; the rest is its input.
  const std::uint8_t pick = data[0];
  std::span<const std::uint8_t> input(data + 1, size - 1);
  std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  using namespace qv::server;
  switch (pick % 5) {
    case 0: {
      // Airports, airlines and routes split at the first two NUL bytes.
      auto a = text.find('\0');
      auto b = a == std::string_view::npos ? a : text.find('\0', a + 1);
      std::string_view airports = text.substr(0, a);
      std::string_view airlines =
          a == std::string_view::npos ? "" : text.substr(a + 1, b == std::string_view::npos ? b : b - a - 1);
      std::string_view routes = b == std::string_view::npos ? "" : text.substr(b + 1);
      (void)flight_rows(airports, airlines, routes);
      break;
    }
    case 1: (void)gzip_numbers(input); break;
    case 2: (void)citation_dates(input, nullptr); break;
    case 3: (void)citation_metadata(input, nullptr); break;
    default:
      (void)read_csv(text);
      (void)parse(text);
      break;
  }
  return 0;
}
