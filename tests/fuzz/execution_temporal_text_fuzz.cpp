// Temporal text (constructor arguments and stored text forms): the first byte
// picks date, localtime, time, localdatetime, datetime or duration. Any text
// parses or fails cleanly; a value read and written as text reads back to a
// value that writes the same text.

#include "execution/temporal/constructors.h"
#include "execution/temporal/duration.h"
#include "execution/temporal/shared.h"
#include "fuzz_check.h"

using namespace qv::execution;

namespace {
constexpr std::string_view kNames[] = {"date", "localtime", "time", "localdatetime", "datetime"};

qv::types::Result<TemporalScalar> read(std::size_t which, std::string text) {
  std::vector<TemporalArg> args{TemporalScalar(StringValue{std::move(text)})};
  if (which < std::size(kNames)) return temporal_constructor(kNames[which], args, 0);
  return duration_constructor(args[0]);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::fuzz::Input input(data, size);
  const std::size_t which = input.byte() % (std::size(kNames) + 1);
  const auto rest = input.rest();
  auto value = read(which, std::string(rest.begin(), rest.end()));
  if (!value) return 0;
  auto written = format_temporal_scalar(*value);
  // Text reads dates over the wide civil calendar, but the writer covers only
  // the zone library's years: a date beyond them is refused with a range
  // error, never written wrongly.
  if (!written) {
    QV_FUZZ_CHECK(written.error().code() == qv::types::ErrorCode::TemporalRange);
    return 0;
  }
  if (!*written) return 0;
  auto again = read(which, **written);
  QV_FUZZ_CHECK(again.has_value());
  auto rewritten = format_temporal_scalar(*again);
  QV_FUZZ_CHECK(rewritten.has_value() && *rewritten == *written);
  return 0;
}
