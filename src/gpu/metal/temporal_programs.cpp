#include "gpu/metal/temporal_programs.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>
#include <unordered_set>

#include <fmt/format.h>

#include "execution/backend/execution_backend.h"
#include "execution/temporal/constructors.h"
#include "execution/temporal/iso_text.h"
#include "execution/temporal/named_zones.h"
#include "gpu/metal/device_work.h"
#include "gpu/shaders/temporal_pipelines.h"
#include "gpu/shaders/temporal_text_pipelines.h"
#include "types/document.h"
#include "types/parallel.h"

namespace qv::gpu {

using execution::ResidentTemporalValue;
using execution::ResidentTemporalValueInvocation;
using execution::ResidentTemporalValueProgramRequest;
using Family = execution::ResidentTemporalValueFunction;
using shaders::TemporalKernel;
using types::ErrorCode;
using types::fail;
using types::Result;
namespace in = execution::temporal_input;
namespace out = execution::temporal_value;

namespace {

struct TemporalValueArgs {
  std::uint64_t row_count;
};

// Record tags the kernels write.
enum RecordTag : std::uint32_t {
  kNull = 0,
  kDate = 1,
  kLocalTime = 2,
  kTime = 3,
  kLocalDateTime = 4,
  kDateTime = 5,
  kDuration = 6,
  kInvalid = 7,
  kInteger = 8,
  kNamedDateTime = 9,
  kBoolean = 10,
  kRefused = 15,
};
constexpr std::uint64_t kRecordWords = 8;
// Rows a host task encodes or decodes at a time.
constexpr std::uint64_t kRowGrain = 16384;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosPerDay = 86'400 * kNanosPerSecond;

// Input kinds of a row's tag byte.
constexpr std::uint8_t kInputNull = 0;
constexpr std::uint8_t kInputText = 1;
constexpr std::uint8_t kInputOther = 2;
constexpr std::uint8_t kInputMap = 3;

types::Error refused(std::string_view what) {
  return types::Error(ErrorCode::GpuAdmissionFailure, fmt::format("the device does not answer {}", what));
}

// Whether the device answers this invocation in its constructor's batch;
// the reason it does not otherwise.
std::optional<std::string_view> unanswered(const ResidentTemporalValueInvocation& i) {
  return std::visit(
      [](const auto& input) -> std::optional<std::string_view> {
        using T = std::decay_t<decltype(input)>;
        if constexpr (std::is_same_v<T, in::Null> || std::is_same_v<T, in::Map> || std::is_same_v<T, in::Other>)
          return std::nullopt;
        else if constexpr (std::is_same_v<T, in::String>) return std::nullopt;
        else if constexpr (std::is_same_v<T, in::Truncate> || std::is_same_v<T, in::DurationProperty> ||
                           std::is_same_v<T, in::DurationBetween> || std::is_same_v<T, in::Comparison> ||
                           std::is_same_v<T, in::ToString>)
          return std::nullopt;
        else return "temporal register programs";
      },
      i.input);
}

std::int64_t word_pair(const std::uint32_t* r) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(r[1]) | (static_cast<std::uint64_t>(r[2]) << 32));
}

Result<ResidentTemporalValue> decode_record(const std::uint32_t* r) {
  auto corrupt = [] {
    return fail(ErrorCode::CorruptStorage, "Metal temporal value program returned an invalid result record");
  };
  switch (r[0]) {
    case kNull: return out::Null{};
    case kDate: return execution::DateValue{word_pair(r)};
    case kLocalTime: {
      const std::int64_t n = word_pair(r);
      if (n < 0 || n >= kNanosPerDay) return corrupt();
      return execution::LocalTimeValue{n};
    }
    case kTime: {
      const std::int64_t n = word_pair(r);
      const auto offset = static_cast<std::int32_t>(r[3]);
      if (n < 0 || n >= kNanosPerDay || offset < -86'399 || offset > 86'399) return corrupt();
      return execution::ZonedTimeValue{n, offset};
    }
    case kLocalDateTime:
      if (r[3] >= kNanosPerSecond) return corrupt();
      return execution::LocalDateTimeValue{word_pair(r), r[3]};
    case kDateTime: {
      const auto offset = static_cast<std::int32_t>(r[4]);
      if (r[3] >= kNanosPerSecond || offset < -86'399 || offset > 86'399) return corrupt();
      return out::FixedOffsetDateTime{word_pair(r), r[3], offset};
    }
    case kDuration: {
      const std::int64_t days =
          static_cast<std::int64_t>(static_cast<std::uint64_t>(r[3]) | (static_cast<std::uint64_t>(r[4]) << 32));
      const std::int64_t seconds =
          static_cast<std::int64_t>(static_cast<std::uint64_t>(r[5]) | (static_cast<std::uint64_t>(r[6]) << 32));
      if (r[7] >= kNanosPerSecond) return corrupt();
      return execution::DurationValue{word_pair(r), days, seconds, static_cast<std::int32_t>(r[7])};
    }
    case kInvalid: return out::InvalidArgument{};
    case kInteger: return out::Integer{word_pair(r)};
    case kRefused: return fail(refused("this temporal map"));
    default: return fail(ErrorCode::CorruptStorage, "Metal temporal value program returned an invalid result tag");
  }
}

// Programs reading earlier registers other than through durations between
// values, duration fields, comparisons and toString go to the host; so do
// reads of a toString's text, whose record the device does not keep.
bool needs_registers(const ResidentTemporalValueProgramRequest& request) {
  auto is_text = [&](std::uint16_t r) { return std::holds_alternative<in::ToString>(request.invocations[r].input); };
  for (const auto& i : request.invocations) {
    if (std::holds_alternative<in::Register>(i.input) || std::holds_alternative<in::Current>(i.input)) return true;
    // toString of the values the constructors, truncations and durations
    // between values wrote; of an integer field, a truth or a text, the host's.
    if (const auto* t = std::get_if<in::ToString>(&i.input)) {
      const auto& source = request.invocations[t->source].input;
      if (std::holds_alternative<in::DurationProperty>(source) || std::holds_alternative<in::Comparison>(source) ||
          std::holds_alternative<in::ToString>(source))
        return true;
    }
    if (const auto* p = std::get_if<in::DurationProperty>(&i.input); p && is_text(p->source)) return true;
    if (const auto* c = std::get_if<in::Comparison>(&i.input); c && (is_text(c->left) || is_text(c->right)))
      return true;
    if (const auto* d = std::get_if<in::DurationBetween>(&i.input); d && (is_text(d->left) || is_text(d->right)))
      return true;
    // Comparisons of the values the constructors, truncations and durations
    // between values wrote; of an integer field or a truth, the host's.
    if (const auto* c = std::get_if<in::Comparison>(&i.input)) {
      for (std::uint16_t operand : {c->left, c->right}) {
        const auto& source = request.invocations[operand].input;
        if (std::holds_alternative<in::DurationProperty>(source) || std::holds_alternative<in::Comparison>(source))
          return true;
      }
    }
    // Durations between values the map, named-zone and truncation kernels
    // wrote; a duration of durations is the host's.
    if (const auto* d = std::get_if<in::DurationBetween>(&i.input)) {
      for (std::uint16_t operand : {d->left, d->right}) {
        const auto& source = request.invocations[operand].input;
        if (std::holds_alternative<in::DurationBetween>(source) || std::holds_alternative<in::DurationProperty>(source))
          return true;
      }
    }
  }
  return false;
}

}  // namespace

namespace {

// The zone a datetime map names, when it names one by its database name
// rather than as UTC or a fixed offset (those stay with the fixed-offset
// kernel). A name the database does not know is still returned: the kernel
// finds it in no table and the row is an invalid argument, as on the host.
// The text points into the invocation's packet.
std::optional<std::string_view> named_zone_of(const ResidentTemporalValueInvocation& i) {
  if (i.function != Family::DateTime) return std::nullopt;
  const auto* m = std::get_if<in::Map>(&i.input);
  if (!m) return std::nullopt;
  auto entries = execution::parse_temporal_map_packet(m->bytes);
  if (!entries) return std::nullopt;
  static const std::uint8_t kTimezone = execution::resident_temporal_map_key_code("timezone");
  for (const auto& e : *entries) {
    if (e.key != kTimezone) continue;
    if (e.tag != execution::TemporalMapTag::String) return std::nullopt;
    // UTC and anything that reads as an offset (in range or not) stay with
    // the fixed-offset kernel, which leaves them to the host.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    const std::string_view t = e.text;
    const bool utc = (t.size() == 3 && lower(t[0]) == 'u' && lower(t[1]) == 't' && lower(t[2]) == 'c') ||
                     (t.size() == 1 && lower(t[0]) == 'z');
    if (utc || execution::scan_offset(t)) return std::nullopt;
    return t;
  }
  return std::nullopt;
}

struct NamedZoneArgs {
  std::uint64_t row_count;
  std::uint32_t table_start;
  std::uint32_t table_end;
  std::uint32_t zone_count;
  std::uint32_t reserved;
};

// The zones a batch names that the database knows, in byte order, and the
// table of their offsets the kernel searches.
struct NamedZoneTable {
  std::vector<std::string> names;
  std::vector<std::uint8_t> bytes;
  // Per name, the offset a zone named as a fixed offset ("UTC") denotes:
  // the host publishes a datetime there at that offset, and a name that is
  // another spelling of it ("-00:00" as "+00:00") is no register value.
  std::vector<std::optional<std::int32_t>> fixed;
  std::vector<std::uint8_t> respelled;
};

Result<NamedZoneTable> named_zone_table(std::span<const std::string_view> zones) {
  // Rows name few zones: each distinct name is kept once, in byte order.
  std::unordered_set<std::string_view> distinct;
  std::string_view last;
  for (std::string_view zone : zones)
    if (zone != last || distinct.empty()) {
      distinct.insert(zone);
      last = zone;
    }
  std::vector<std::string> wanted(distinct.begin(), distinct.end());
  std::sort(wanted.begin(), wanted.end());
  NamedZoneTable table;
  for (auto& name : wanted)
    if (execution::cached_named_zone_rules(name)) table.names.push_back(std::move(name));
  table.bytes = QV_TRY(execution::resident_named_zone_table_bytes(table.names));
  for (const auto& name : table.names) {
    auto fixed = execution::parse_fixed_timezone_seconds(name);
    const bool as_fixed = fixed.has_value();
    auto text = as_fixed ? execution::resident_fixed_offset_timezone(*fixed) : Result<std::string>();
    table.fixed.push_back(as_fixed ? std::optional<std::int32_t>(*fixed) : std::nullopt);
    table.respelled.push_back(as_fixed && (!text || *text != name));
  }
  return table;
}

Result<ResidentTemporalValue> decode_named_record(const std::uint32_t* r, std::span<const std::string> names) {
  if (r[0] != kNamedDateTime) {
    auto v = QV_TRY(decode_record(r));
    // Besides named datetimes the kernel writes nulls and invalid arguments only.
    if (!std::holds_alternative<out::Null>(v) && !std::holds_alternative<out::InvalidArgument>(v))
      return fail(ErrorCode::CorruptStorage, "Metal named datetime program returned an invalid result tag");
    return v;
  }
  if (r[4] >= names.size())
    return fail(ErrorCode::CorruptStorage, "Metal named datetime program returned an unknown zone index");
  if (r[3] >= kNanosPerSecond)
    return fail(ErrorCode::CorruptStorage, "Metal temporal value program returned an invalid result record");
  return out::NamedDateTime{word_pair(r), r[3], names[r[4]]};
}

// The zone a datetime text names in brackets ("...[Europe/Paris]"), known
// to the database or not: the kernel finds an unknown name in no table and
// the row is an invalid argument, as on the host. Points into the text.
std::optional<std::string_view> text_zone_of(const ResidentTemporalValueInvocation& i) {
  if (i.function != Family::DateTime) return std::nullopt;
  const auto* s = std::get_if<in::String>(&i.input);
  if (!s) return std::nullopt;
  auto suffix = execution::resident_named_zone_suffix(s->text);
  if (!suffix || suffix->zone.empty()) return std::nullopt;
  return suffix->zone;
}

// A datetime placed in a zone whose name is a fixed offset as the host
// publishes it: at that offset, or no register value for another spelling.
// `zone` is an index the record was checked to hold.
ResidentTemporalValue as_published(ResidentTemporalValue v, std::uint32_t zone, const NamedZoneTable& table) {
  if (table.respelled[zone]) return out::InvalidArgument{};
  const auto* named = std::get_if<out::NamedDateTime>(&v);
  if (!named || !table.fixed[zone]) return v;
  return out::FixedOffsetDateTime{named->seconds, named->nanos, *table.fixed[zone]};
}

// The bytes a row ships: a map or truncation packet, or a text.
std::optional<std::span<const std::uint8_t>> row_bytes(const ResidentTemporalValueInvocation& i) {
  if (const auto* m = std::get_if<in::Map>(&i.input)) return std::span<const std::uint8_t>(m->bytes);
  if (const auto* t = std::get_if<in::Truncate>(&i.input)) return std::span<const std::uint8_t>(t->bytes);
  if (const auto* s = std::get_if<in::String>(&i.input))
    return std::span(reinterpret_cast<const std::uint8_t*>(s->text.data()), s->text.size());
  return std::nullopt;
}

// The record tag a text of each constructor becomes when it is a value.
constexpr std::array<std::uint32_t, 6> kTextTags = {kDate, kLocalTime, kTime, kLocalDateTime, kDateTime, kDuration};

// Besides its constructor's value, a text row comes back null or invalid
// only; a datetime's may be in a named zone.
bool text_record_fits(const ResidentTemporalValueInvocation& i, std::uint32_t tag) {
  if (tag == kNull || tag == kInvalid || tag == kRefused) return true;
  if (tag == kNamedDateTime) return i.function == Family::DateTime;
  const auto f = static_cast<std::size_t>(i.function);
  return f < kTextTags.size() && kTextTags[f] == tag;
}

// Text rows run the text kernel; every other batch its temporal kernel.
constexpr std::uint32_t kTextKernel = std::numeric_limits<std::uint32_t>::max();

// A batch's rows, in the program's invocations (not copied).
using Rows = std::span<const ResidentTemporalValueInvocation* const>;

std::vector<const ResidentTemporalValueInvocation*> rows_of(std::span<const ResidentTemporalValueInvocation> all) {
  std::vector<const ResidentTemporalValueInvocation*> rows(all.size());
  for (std::size_t r = 0; r < all.size(); ++r) rows[r] = &all[r];
  return rows;
}

// Text rows see `zones`, the table of the zones their datetimes name (none
// when they name none), after their bytes in the payload.
Result<std::vector<ResidentTemporalValue>> run_batch(const tensor::MetalDevice& device, Rows invocations,
                                                     TemporalKernel kernel, const types::CancellationToken& cancel,
                                                     std::vector<std::uint32_t>* raw = nullptr,
                                                     const NamedZoneTable* zones = nullptr,
                                                     std::span<const std::uint32_t> sources = {}) {
  if (invocations.empty()) return fail(ErrorCode::Internal, "Metal temporal value batch is empty");
  const std::uint64_t n = invocations.size();
  // Eight words a row, addressed by 32-bit grid positions.
  if (n >= (std::uint64_t{1} << 29))
    return fail(ErrorCode::GpuAdmissionFailure, "Metal temporal value output length overflow");
  const bool text = static_cast<std::uint32_t>(kernel) == kTextKernel;
  // Texts and truncations of texts may name zones, through `zones`.
  const bool zoned = text || kernel == TemporalKernel::TruncateText;
  // Tags and offsets first; the payload's bytes are then copied in parallel.
  std::vector<std::uint8_t> tags(n);
  std::vector<std::uint32_t> offsets(n + 1);
  std::uint64_t total = 0;
  for (std::uint64_t r = 0; r < n; ++r) {
    const auto& i = *invocations[r];
    std::uint8_t kind = kInputOther;
    if (std::holds_alternative<in::Null>(i.input)) {
      kind = kInputNull;
    } else if (const auto bytes = row_bytes(i)) {
      kind = std::holds_alternative<in::Map>(i.input)      ? kInputMap
             : std::holds_alternative<in::String>(i.input) ? kInputText
                                                           : kInputOther;
      // Texts go to the text kernel and only texts: another kernel would
      // call a text invalid.
      if ((kind == kInputText) != text)
        return fail(ErrorCode::Internal, "Metal temporal batch mixes texts with another kernel's rows");
      total += bytes->size();
      if (total > std::numeric_limits<std::uint32_t>::max()) {
        return fail(ErrorCode::GpuAdmissionFailure, "Metal temporal value UTF-8 input exceeds u32 addressing");
      }
    } else if (unanswered(i)) {
      return fail(ErrorCode::Internal, "typed temporal register reached the independent Metal constructor path");
    }
    tags[r] = static_cast<std::uint8_t>((static_cast<std::uint8_t>(i.function) << 2) | kind);
    offsets[r + 1] = static_cast<std::uint32_t>(total);
  }
  std::vector<std::uint8_t> payload(total);
  types::parallel_for(tbb::blocked_range<std::uint64_t>(0, n, kRowGrain),
                      [&](const tbb::blocked_range<std::uint64_t>& range) {
                        for (std::uint64_t r = range.begin(); r != range.end(); ++r) {
                          if (const auto bytes = row_bytes(*invocations[r]); bytes && !bytes->empty())
                            std::memcpy(payload.data() + offsets[r], bytes->data(), bytes->size());
                        }
                      });
  // The zone table follows the rows' bytes; the kernel reads no row past its start.
  const std::uint64_t table_start = payload.size();
  if (zoned && zones) {
    payload.insert(payload.end(), zones->bytes.begin(), zones->bytes.end());
    if (payload.size() > std::numeric_limits<std::uint32_t>::max())
      return fail(ErrorCode::GpuAdmissionFailure, "Metal temporal text zone table exceeds u32 addressing");
  }
  const NamedZoneArgs text_args{n, static_cast<std::uint32_t>(table_start), static_cast<std::uint32_t>(payload.size()),
                                zones ? static_cast<std::uint32_t>(zones->names.size()) : 0, 0};
  if (payload.empty()) payload.push_back(0);
  const shaders::PipelineRef* pipeline = nullptr;
  std::optional<shaders::MetalTemporalPipelines> value_set;
  std::optional<shaders::MetalTemporalTextPipelines> text_set;
  if (text) {
    auto pipelines = shaders::metal_temporal_text_pipelines(device);
    if (!pipelines) return fail(tensor::tensor_error(pipelines.error()));
    text_set = std::move(*pipelines);
    pipeline = &(*text_set)[shaders::TemporalTextKernel::Parse];
  } else {
    auto pipelines = shaders::metal_temporal_pipelines(device);
    if (!pipelines) return fail(tensor::tensor_error(pipelines.error()));
    value_set = std::move(*pipelines);
    pipeline = &(*value_set)[kernel];
  }
  DeviceWork work(device);
  mtl::Rc<mtl::Buffer> tag_buffer = QV_TRY(work.upload(std::as_bytes(std::span(tags))));
  mtl::Rc<mtl::Buffer> offset_buffer = QV_TRY(work.upload(std::as_bytes(std::span(offsets))));
  mtl::Rc<mtl::Buffer> payload_buffer = QV_TRY(work.upload(std::as_bytes(std::span(payload))));
  mtl::Rc<mtl::Buffer> output = QV_TRY(work.scratch(n * kRecordWords * sizeof(std::uint32_t)));
  if (text) {
    work.dispatch(*pipeline, {tag_buffer, offset_buffer, payload_buffer, output}, text_args, n);
  } else if (kernel == TemporalKernel::TruncateText) {
    if (sources.size() != n * kRecordWords)
      return fail(ErrorCode::Internal, "Metal temporal truncation batch lacks its source records");
    mtl::Rc<mtl::Buffer> source_buffer = QV_TRY(work.upload(std::as_bytes(sources)));
    work.dispatch(*pipeline, {tag_buffer, offset_buffer, payload_buffer, source_buffer, output}, text_args, n);
  } else {
    work.dispatch(*pipeline, {tag_buffer, offset_buffer, payload_buffer, output}, TemporalValueArgs{n}, n);
  }
  QV_CHECK(work.run());
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  const auto* records = static_cast<const std::uint32_t*>(output->contents());
  // Rows decode in parallel; the first row that fails gives the error.
  std::vector<ResidentTemporalValue> values(n);
  std::vector<std::uint8_t> failed(n, 0);
  types::parallel_for(tbb::blocked_range<std::uint64_t>(0, n, kRowGrain),
                      [&](const tbb::blocked_range<std::uint64_t>& range) {
                        static const std::vector<std::string> kNoZones;
                        const std::span<const std::string> names = zones ? zones->names : kNoZones;
                        for (std::uint64_t r = range.begin(); r != range.end(); ++r) {
                          const std::uint32_t* record = records + r * kRecordWords;
                          const bool named = zoned && record[0] == kNamedDateTime;
                          auto v = named ? decode_named_record(record, names) : decode_record(record);
                          if (v && named) v = as_published(*v, record[4], *zones);
                          if (v && zoned && !text_record_fits(*invocations[r], record[0])) {
                            failed[r] = 2;
                          } else if (v) {
                            values[r] = std::move(*v);
                          } else {
                            failed[r] = 1;
                          }
                        }
                      });
  const auto first = std::find_if(failed.begin(), failed.end(), [](std::uint8_t f) { return f != 0; });
  if (first != failed.end()) {
    if (*first == 2)
      return fail(ErrorCode::CorruptStorage, "Metal temporal text program returned a value of another family");
    const std::uint32_t* record = records + (first - failed.begin()) * kRecordWords;
    if (zoned && record[0] == kNamedDateTime)
      return fail(decode_named_record(
                      record, zones ? std::span<const std::string>(zones->names) : std::span<const std::string>())
                      .error());
    return fail(decode_record(record).error());
  }
  if (raw) {
    raw->assign(records, records + n * kRecordWords);
    // Registers read later see the records of the values published.
    if (zoned && zones)
      for (std::uint64_t r = 0; r < n; ++r) {
        std::uint32_t* record = raw->data() + r * kRecordWords;
        if (record[0] != kNamedDateTime) continue;
        if (zones->respelled[record[4]]) {
          std::fill_n(record, kRecordWords, 0);
          record[0] = kInvalid;
        } else if (const auto fixed = zones->fixed[record[4]]) {
          record[0] = kDateTime;
          record[4] = static_cast<std::uint32_t>(*fixed);
        }
      }
  }
  return values;
}

// Field reads of durations: `sources` holds each row's source record as the
// device wrote it, `properties` the property byte the kernel takes.
Result<std::vector<ResidentTemporalValue>> run_property_batch(const tensor::MetalDevice& device,
                                                              std::span<const std::uint8_t> properties,
                                                              std::span<const std::uint32_t> sources,
                                                              const types::CancellationToken& cancel) {
  const std::uint64_t n = properties.size();
  if (n == 0 || sources.size() != n * kRecordWords)
    return fail(ErrorCode::Internal, "Metal temporal property batch is malformed");
  if (n >= (std::uint64_t{1} << 29))
    return fail(ErrorCode::GpuAdmissionFailure, "Metal temporal value output length overflow");
  auto pipelines = shaders::metal_temporal_pipelines(device);
  if (!pipelines) return fail(tensor::tensor_error(pipelines.error()));
  DeviceWork work(device);
  mtl::Rc<mtl::Buffer> property_buffer = QV_TRY(work.upload(std::as_bytes(properties)));
  mtl::Rc<mtl::Buffer> source_buffer = QV_TRY(work.upload(std::as_bytes(sources)));
  mtl::Rc<mtl::Buffer> output = QV_TRY(work.scratch(n * kRecordWords * sizeof(std::uint32_t)));
  work.dispatch((*pipelines)[TemporalKernel::DurationProperty], {property_buffer, source_buffer, output},
                TemporalValueArgs{n}, n);
  QV_CHECK(work.run());
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  const auto* records = static_cast<const std::uint32_t*>(output->contents());
  std::vector<ResidentTemporalValue> values;
  values.reserve(n);
  for (std::uint64_t r = 0; r < n; ++r) {
    auto v = decode_record(records + r * kRecordWords);
    if (!v) return fail(v.error());
    // The kernel writes integers, nulls and invalid arguments only.
    if (!std::holds_alternative<out::Integer>(*v) && !std::holds_alternative<out::Null>(*v) &&
        !std::holds_alternative<out::InvalidArgument>(*v))
      return fail(ErrorCode::CorruptStorage, "Metal temporal value program returned an invalid result record");
    values.push_back(std::move(*v));
  }
  return values;
}

// Appends the zone table to `payload` and runs `kernel` over `n` rows of a
// tag and a span of the payload each, a record of kRecordWords written a
// row: the records' buffer, which lives as long as `work`.
Result<mtl::Rc<mtl::Buffer>> run_zoned_text_rows(DeviceWork& work, const mtl::Rc<mtl::ComputePipelineState>& kernel,
                                                 std::span<const std::uint8_t> tags,
                                                 std::span<const std::uint32_t> offsets,
                                                 std::vector<std::uint8_t>& payload, const NamedZoneTable& table,
                                                 std::uint64_t n, const char* table_too_large,
                                                 const types::CancellationToken& cancel) {
  const std::uint64_t table_start = payload.size();
  payload.insert(payload.end(), table.bytes.begin(), table.bytes.end());
  if (payload.size() > std::numeric_limits<std::uint32_t>::max())
    return fail(ErrorCode::GpuAdmissionFailure, table_too_large);
  const NamedZoneArgs args{n, static_cast<std::uint32_t>(table_start), static_cast<std::uint32_t>(payload.size()),
                           static_cast<std::uint32_t>(table.names.size()), 0};
  mtl::Rc<mtl::Buffer> tag_buffer = QV_TRY(work.upload(std::as_bytes(tags)));
  mtl::Rc<mtl::Buffer> offset_buffer = QV_TRY(work.upload(std::as_bytes(offsets)));
  mtl::Rc<mtl::Buffer> payload_buffer = QV_TRY(work.upload(std::as_bytes(std::span(payload))));
  mtl::Rc<mtl::Buffer> output = QV_TRY(work.scratch(n * kRecordWords * sizeof(std::uint32_t)));
  work.dispatch(kernel, {tag_buffer, offset_buffer, payload_buffer, output}, args, n);
  QV_CHECK(work.run());
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  return output;
}

// Datetime maps in named zones: the rows' packets, then the table of their
// zones in the same payload.
// `table` holds the program's zones, which the zone indices of its records name.
Result<std::vector<ResidentTemporalValue>> run_named_batch(const tensor::MetalDevice& device, Rows invocations,
                                                           const NamedZoneTable& table,
                                                           const types::CancellationToken& cancel,
                                                           std::vector<std::uint32_t>* raw) {
  if (invocations.empty()) return fail(ErrorCode::Internal, "Metal named datetime batch is empty");
  const std::uint64_t n = invocations.size();
  if (n >= (std::uint64_t{1} << 29))
    return fail(ErrorCode::GpuAdmissionFailure, "Metal named datetime output length overflow");
  std::vector<std::uint8_t> tags(n);
  std::vector<std::uint32_t> offsets(n + 1);
  std::vector<std::uint8_t> payload;
  for (std::uint64_t r = 0; r < n; ++r) {
    const auto& i = *invocations[r];
    std::uint8_t kind = kInputOther;
    if (std::holds_alternative<in::Null>(i.input)) {
      kind = kInputNull;
    } else if (const auto* m = std::get_if<in::Map>(&i.input)) {
      kind = kInputMap;
      payload.insert(payload.end(), m->bytes.begin(), m->bytes.end());
      if (payload.size() > std::numeric_limits<std::uint32_t>::max())
        return fail(ErrorCode::GpuAdmissionFailure, "Metal named datetime UTF-8 input exceeds u32 addressing");
    } else if (unanswered(i)) {
      return fail(ErrorCode::Internal, "typed temporal register reached the independent Metal named-zone path");
    }
    tags[r] = static_cast<std::uint8_t>((static_cast<std::uint8_t>(i.function) << 2) | kind);
    offsets[r + 1] = static_cast<std::uint32_t>(payload.size());
  }
  auto pipelines = shaders::metal_temporal_pipelines(device);
  if (!pipelines) return fail(tensor::tensor_error(pipelines.error()));
  DeviceWork work(device);
  const mtl::Rc<mtl::Buffer> output =
      QV_TRY(run_zoned_text_rows(work, (*pipelines)[TemporalKernel::NamedDateTime], tags, offsets, payload, table, n,
                                 "Metal named datetime table exceeds u32 addressing", cancel));
  const auto* records = static_cast<const std::uint32_t*>(output->contents());
  std::vector<ResidentTemporalValue> values;
  values.reserve(n);
  for (std::uint64_t r = 0; r < n; ++r)
    values.push_back(QV_TRY(decode_named_record(records + r * kRecordWords, table.names)));
  if (raw) raw->assign(records, records + n * kRecordWords);
  return values;
}

// Durations between registers: each row's mode and its two operands'
// records as the device wrote them, and the table of the zones the named
// datetimes among them were built in. `raw` receives the records written.
Result<std::vector<ResidentTemporalValue>> run_between_batch(
    const tensor::MetalDevice& device, std::span<const std::uint8_t> modes, std::span<const std::uint32_t> lefts,
    std::span<const std::uint32_t> rights, const NamedZoneTable& table, const types::CancellationToken& cancel,
    std::vector<std::uint32_t>& raw) {
  const std::uint64_t n = modes.size();
  if (n == 0 || lefts.size() != n * kRecordWords || rights.size() != n * kRecordWords)
    return fail(ErrorCode::Internal, "Metal temporal duration batch is malformed");
  if (n >= (std::uint64_t{1} << 29))
    return fail(ErrorCode::GpuAdmissionFailure, "Metal temporal value output length overflow");
  auto pipelines = shaders::metal_temporal_pipelines(device);
  if (!pipelines) return fail(tensor::tensor_error(pipelines.error()));
  DeviceWork work(device);
  mtl::Rc<mtl::Buffer> mode_buffer = QV_TRY(work.upload(std::as_bytes(modes)));
  mtl::Rc<mtl::Buffer> left_buffer = QV_TRY(work.upload(std::as_bytes(lefts)));
  mtl::Rc<mtl::Buffer> right_buffer = QV_TRY(work.upload(std::as_bytes(rights)));
  mtl::Rc<mtl::Buffer> table_buffer = QV_TRY(work.upload(std::as_bytes(std::span(table.bytes))));
  mtl::Rc<mtl::Buffer> output = QV_TRY(work.scratch(n * kRecordWords * sizeof(std::uint32_t)));
  const NamedZoneArgs args{n, 0, static_cast<std::uint32_t>(table.bytes.size()),
                           static_cast<std::uint32_t>(table.names.size()), 0};
  work.dispatch((*pipelines)[TemporalKernel::DurationBetween],
                {mode_buffer, left_buffer, right_buffer, output, table_buffer}, args, n);
  QV_CHECK(work.run());
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  const auto* records = static_cast<const std::uint32_t*>(output->contents());
  std::vector<ResidentTemporalValue> values;
  values.reserve(n);
  for (std::uint64_t r = 0; r < n; ++r) {
    auto v = QV_TRY(decode_record(records + r * kRecordWords));
    // The kernel writes durations, nulls and invalid arguments only.
    if (!std::holds_alternative<execution::DurationValue>(v) && !std::holds_alternative<out::Null>(v) &&
        !std::holds_alternative<out::InvalidArgument>(v))
      return fail(ErrorCode::CorruptStorage, "Metal temporal value program returned an invalid result record");
    values.push_back(std::move(v));
  }
  raw.assign(records, records + n * kRecordWords);
  return values;
}

// Comparisons of two registers' records: truths, nulls and invalid
// arguments; a row the kernel leaves to the host refuses the program.
Result<std::vector<ResidentTemporalValue>> run_compare_batch(const tensor::MetalDevice& device,
                                                             std::span<const std::uint8_t> operations,
                                                             std::span<const std::uint32_t> lefts,
                                                             std::span<const std::uint32_t> rights,
                                                             const types::CancellationToken& cancel) {
  const std::uint64_t n = operations.size();
  if (n == 0 || lefts.size() != n * kRecordWords || rights.size() != n * kRecordWords)
    return fail(ErrorCode::Internal, "Metal temporal comparison batch is malformed");
  if (n >= (std::uint64_t{1} << 29))
    return fail(ErrorCode::GpuAdmissionFailure, "Metal temporal value output length overflow");
  auto pipelines = shaders::metal_temporal_pipelines(device);
  if (!pipelines) return fail(tensor::tensor_error(pipelines.error()));
  DeviceWork work(device);
  mtl::Rc<mtl::Buffer> operation_buffer = QV_TRY(work.upload(std::as_bytes(operations)));
  mtl::Rc<mtl::Buffer> left_buffer = QV_TRY(work.upload(std::as_bytes(lefts)));
  mtl::Rc<mtl::Buffer> right_buffer = QV_TRY(work.upload(std::as_bytes(rights)));
  mtl::Rc<mtl::Buffer> output = QV_TRY(work.scratch(n * kRecordWords * sizeof(std::uint32_t)));
  work.dispatch((*pipelines)[TemporalKernel::Compare], {operation_buffer, left_buffer, right_buffer, output},
                TemporalValueArgs{n}, n);
  QV_CHECK(work.run());
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  const auto* records = static_cast<const std::uint32_t*>(output->contents());
  std::vector<ResidentTemporalValue> values;
  values.reserve(n);
  for (std::uint64_t r = 0; r < n; ++r) {
    const std::uint32_t* record = records + r * kRecordWords;
    if (record[0] == kBoolean && record[1] <= 1) {
      values.push_back(out::Boolean{record[1] == 1});
      continue;
    }
    auto v = QV_TRY(decode_record(record));
    if (!std::holds_alternative<out::Null>(v) && !std::holds_alternative<out::InvalidArgument>(v))
      return fail(ErrorCode::CorruptStorage, "Metal temporal value program returned an invalid result record");
    values.push_back(std::move(v));
  }
  return values;
}

// Where a truncation packet's source text lies and its constructor, when
// the source is a text (version 1: the unit's run, the constructor, the
// source's kind and run); none for a map or a malformed packet, which the
// kernel judges.
struct TextSource {
  Family family;
  std::size_t at;
  std::size_t size;
};
std::optional<TextSource> truncate_text_source(std::span<const std::uint8_t> p) {
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint64_t>(p[at]) | (static_cast<std::uint64_t>(p[at + 1]) << 8) |
           (static_cast<std::uint64_t>(p[at + 2]) << 16) | (static_cast<std::uint64_t>(p[at + 3]) << 24);
  };
  if (p.size() < 6 || p[0] != 1 || p[1] != kInputText) return std::nullopt;
  const std::uint64_t unit = u32(2);
  if (p.size() - 6 < unit) return std::nullopt;
  const std::size_t at = 6 + unit;
  if (p.size() - at < 6 || p[at + 1] != kInputText || p[at] > 4) return std::nullopt;
  const std::uint64_t n = u32(at + 2);
  if (p.size() - at - 6 < n) return std::nullopt;
  return TextSource{static_cast<Family>(p[at]), at + 6, n};
}

// The records the text kernel reads from the source texts of truncations
// (a null record for a row without one), datetimes in named zones placed
// through a table of their zones. The bytes are copied straight from the
// packets.
Result<std::vector<std::uint32_t>> truncate_source_records(const tensor::MetalDevice& device, Rows invocations,
                                                           std::span<const std::optional<TextSource>> sources,
                                                           const NamedZoneTable& table,
                                                           const types::CancellationToken& cancel) {
  const std::uint64_t n = invocations.size();
  std::vector<std::uint8_t> tags(n, kInputNull);
  std::vector<std::uint32_t> offsets(n + 1, 0);
  std::uint64_t total = 0;
  for (std::uint64_t r = 0; r < n; ++r) {
    if (const auto& s = sources[r]) {
      tags[r] = static_cast<std::uint8_t>((static_cast<std::uint8_t>(s->family) << 2) | kInputText);
      total += s->size;
      if (total > std::numeric_limits<std::uint32_t>::max())
        return fail(ErrorCode::GpuAdmissionFailure, "Metal temporal value UTF-8 input exceeds u32 addressing");
    }
    offsets[r + 1] = static_cast<std::uint32_t>(total);
  }
  std::vector<std::uint8_t> payload(total);
  types::parallel_for(tbb::blocked_range<std::uint64_t>(0, n, kRowGrain),
                      [&](const tbb::blocked_range<std::uint64_t>& range) {
                        for (std::uint64_t r = range.begin(); r != range.end(); ++r)
                          if (const auto& s = sources[r]; s && s->size != 0)
                            std::memcpy(payload.data() + offsets[r],
                                        std::get<in::Truncate>(invocations[r]->input).bytes.data() + s->at, s->size);
                      });
  auto pipelines = shaders::metal_temporal_text_pipelines(device);
  if (!pipelines) return fail(tensor::tensor_error(pipelines.error()));
  DeviceWork work(device);
  const mtl::Rc<mtl::Buffer> output =
      QV_TRY(run_zoned_text_rows(work, (*pipelines)[shaders::TemporalTextKernel::Parse], tags, offsets, payload, table,
                                 n, "Metal temporal text zone table exceeds u32 addressing", cancel));
  const auto* records = static_cast<const std::uint32_t*>(output->contents());
  std::vector<std::uint32_t> out(records, records + n * kRecordWords);
  // The truncation kernel reads a source text's value, an invalid argument
  // or a refusal; any other record is corrupt.
  for (std::uint64_t r = 0; r < n; ++r) {
    const std::uint32_t tag = out[r * kRecordWords];
    const bool fits = !sources[r] ? tag == kNull
                                  : tag == kInvalid || tag == kRefused ||
                                        tag == kTextTags[static_cast<std::size_t>(sources[r]->family)] ||
                                        (tag == kNamedDateTime && sources[r]->family == Family::DateTime);
    if (!fits) return fail(ErrorCode::CorruptStorage, "Metal temporal text program returned a value of another family");
    // A zone named as a fixed offset reads as the host publishes it; the
    // truncation kernel places the others through the same table.
    std::uint32_t* record = out.data() + r * kRecordWords;
    if (tag != kNamedDateTime) continue;
    if (record[4] >= table.names.size())
      return fail(ErrorCode::CorruptStorage, "Metal named datetime program returned an unknown zone index");
    if (table.respelled[record[4]]) {
      std::fill_n(record, kRecordWords, 0);
      record[0] = kInvalid;
    } else if (const auto fixed = table.fixed[record[4]]) {
      record[0] = kDateTime;
      record[4] = static_cast<std::uint32_t>(*fixed);
    }
  }
  return out;
}

// The zone a truncation's source text names in brackets, known or not;
// points into the packet.
std::optional<std::string_view> truncate_zone_of(const ResidentTemporalValueInvocation& i) {
  const auto* t = std::get_if<in::Truncate>(&i.input);
  if (!t) return std::nullopt;
  const auto source = truncate_text_source(t->bytes);
  if (!source || source->family != Family::DateTime) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(t->bytes.data() + source->at), source->size);
  auto suffix = execution::resident_named_zone_suffix(text);
  if (!suffix || suffix->zone.empty()) return std::nullopt;
  return suffix->zone;
}

// Truncations: sources given as texts are read by the text kernel first
// (the grammar lives in its library), and the truncation kernel takes their
// records; sources given as maps it builds itself. `zones`, when given,
// holds every zone the sources name (the program's table, whose indices
// later registers read); otherwise the batch builds its own.
Result<std::vector<ResidentTemporalValue>> run_truncate_batch(const tensor::MetalDevice& device, Rows invocations,
                                                              const types::CancellationToken& cancel,
                                                              std::vector<std::uint32_t>* raw,
                                                              const NamedZoneTable* zones = nullptr) {
  if (invocations.empty()) return fail(ErrorCode::Internal, "Metal temporal value batch is empty");
  if (invocations.size() >= (std::uint64_t{1} << 29))
    return fail(ErrorCode::GpuAdmissionFailure, "Metal temporal value output length overflow");
  std::vector<std::optional<TextSource>> sources(invocations.size());
  std::atomic<bool> any = false;
  types::parallel_for(tbb::blocked_range<std::size_t>(0, invocations.size(), kRowGrain),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        for (std::size_t r = range.begin(); r != range.end(); ++r)
                          if (const auto* t = std::get_if<in::Truncate>(&invocations[r]->input))
                            if ((sources[r] = truncate_text_source(t->bytes))) any.store(true);
                      });
  if (!any.load()) return run_batch(device, invocations, TemporalKernel::Truncate, cancel, raw);
  NamedZoneTable own{{}, {0, 0, 0, 0}, {}, {}};
  if (!zones) {
    std::vector<std::string_view> named;
    for (const auto* i : invocations)
      if (auto zone = truncate_zone_of(*i)) named.push_back(*zone);
    if (!named.empty()) own = QV_TRY(named_zone_table(named));
    zones = &own;
  }
  const std::vector<std::uint32_t> records =
      QV_TRY(truncate_source_records(device, invocations, sources, *zones, cancel));
  return run_batch(device, invocations, TemporalKernel::TruncateText, cancel, raw, zones, records);
}

struct ToStringArgs {
  std::uint64_t row_count;
  std::uint32_t table_start;
  std::uint32_t table_end;
  std::uint32_t zone_count;
  std::uint32_t capacity;
};
constexpr std::uint32_t kStringTag = 11;
// Bytes of the longest text besides a zone's name: a duration of 64-bit
// months, days and seconds (83), a datetime and its offset (41).
constexpr std::size_t kToStringBytes = 96;

// toString of the records in `rows` (eight words a row, as the device
// wrote them; respelled in place), datetimes in named zones read through
// `table`.
Result<std::vector<ResidentTemporalValue>> run_to_string_batch(const tensor::MetalDevice& device,
                                                               std::vector<std::uint32_t> rows,
                                                               const NamedZoneTable& table,
                                                               const types::CancellationToken& cancel) {
  const std::uint64_t n = rows.size() / kRecordWords;
  if (n == 0 || rows.size() != n * kRecordWords)
    return fail(ErrorCode::Internal, "Metal temporal toString batch is malformed");
  std::size_t longest = 0;
  for (const auto& name : table.names) longest = std::max(longest, name.size());
  const std::uint64_t capacity = (kToStringBytes + longest + 3) / 4 * 4;
  if (n >= (std::uint64_t{1} << 29) || capacity > std::numeric_limits<std::uint32_t>::max() ||
      n * capacity > std::numeric_limits<std::uint32_t>::max())
    return fail(ErrorCode::GpuAdmissionFailure, "Metal temporal toString output length overflow");
  // A datetime placed in a zone named as a fixed offset is written as the
  // host publishes it: at that offset, or not at all for another spelling.
  for (std::uint64_t r = 0; r < n; ++r) {
    std::uint32_t* record = rows.data() + r * kRecordWords;
    if (record[0] != kNamedDateTime) continue;
    if (record[4] >= table.names.size())
      return fail(ErrorCode::CorruptStorage, "Metal named datetime program returned an unknown zone index");
    if (table.respelled[record[4]]) {
      std::fill_n(record, kRecordWords, 0);
      record[0] = kInvalid;
    } else if (const auto fixed = table.fixed[record[4]]) {
      record[0] = kDateTime;
      record[4] = static_cast<std::uint32_t>(*fixed);
    }
  }
  auto pipelines = shaders::metal_temporal_pipelines(device);
  if (!pipelines) return fail(tensor::tensor_error(pipelines.error()));
  DeviceWork work(device);
  mtl::Rc<mtl::Buffer> source_buffer = QV_TRY(work.upload(std::as_bytes(std::span(rows))));
  mtl::Rc<mtl::Buffer> table_buffer = QV_TRY(work.upload(std::as_bytes(std::span(table.bytes))));
  mtl::Rc<mtl::Buffer> output = QV_TRY(work.scratch(n * kRecordWords * sizeof(std::uint32_t)));
  mtl::Rc<mtl::Buffer> text = QV_TRY(work.scratch(n * capacity));
  const ToStringArgs args{n, 0, static_cast<std::uint32_t>(table.bytes.size()),
                          static_cast<std::uint32_t>(table.names.size()), static_cast<std::uint32_t>(capacity)};
  work.dispatch((*pipelines)[TemporalKernel::ToString], {source_buffer, table_buffer, output, text}, args, n);
  QV_CHECK(work.run());
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  const auto* records = static_cast<const std::uint32_t*>(output->contents());
  const auto* bytes = static_cast<const char*>(text->contents());
  std::vector<ResidentTemporalValue> values;
  values.reserve(n);
  for (std::uint64_t r = 0; r < n; ++r) {
    const std::uint32_t* record = records + r * kRecordWords;
    if (record[0] != kStringTag) {
      auto v = QV_TRY(decode_record(record));
      if (!std::holds_alternative<out::Null>(v) && !std::holds_alternative<out::InvalidArgument>(v))
        return fail(ErrorCode::CorruptStorage, "Metal temporal toString program returned an invalid result tag");
      values.push_back(std::move(v));
      continue;
    }
    if (!std::all_of(record + 2, record + kRecordWords, [](std::uint32_t w) { return w == 0; }))
      return fail(ErrorCode::CorruptStorage, "Metal temporal toString record has non-canonical trailing words");
    if (record[1] > capacity)
      return fail(ErrorCode::CorruptStorage, "Metal temporal String length exceeds its register capacity");
    const std::string_view row(bytes + r * capacity, capacity);
    const std::string_view written = row.substr(0, record[1]);
    // One pass over the slot's tail without an early exit, which the
    // compiler vectorizes.
    unsigned char tail = 0;
    for (std::size_t b = record[1]; b < capacity; ++b) tail |= static_cast<unsigned char>(row[b]);
    if (tail != 0)
      return fail(ErrorCode::CorruptStorage, "Metal temporal String register has non-canonical trailing bytes");
    if (!types::document::is_valid_utf8(written))
      return fail(ErrorCode::CorruptStorage, "Metal temporal String register is not valid UTF-8");
    values.push_back(out::String{std::string(written)});
  }
  return values;
}

}  // namespace

// The kernel reads the shared grammar itself, datetimes in named zones
// through the zone table; a duration text whose sums leave 64 bits it
// refuses row by row.
bool device_reads_temporal_text(Family, std::string_view) { return true; }

Result<std::vector<ResidentTemporalValue>> device_temporal_map_batch(
    const tensor::MetalDevice& device, std::span<const ResidentTemporalValueInvocation> invocations, Family function,
    const types::CancellationToken& cancel) {
  return run_batch(device, rows_of(invocations), static_cast<TemporalKernel>(static_cast<std::uint32_t>(function)),
                   cancel);
}

Result<std::vector<ResidentTemporalValue>> device_temporal_text_batch(
    const tensor::MetalDevice& device, std::span<const ResidentTemporalValueInvocation> invocations,
    const types::CancellationToken& cancel) {
  std::vector<std::string_view> zones;
  for (const auto& i : invocations)
    if (auto zone = text_zone_of(i)) zones.push_back(*zone);
  const NamedZoneTable table = QV_TRY(named_zone_table(zones));
  return run_batch(device, rows_of(invocations), static_cast<TemporalKernel>(kTextKernel), cancel, nullptr,
                   zones.empty() ? nullptr : &table);
}

Result<std::vector<ResidentTemporalValue>> device_temporal_truncate_batch(
    const tensor::MetalDevice& device, std::span<const ResidentTemporalValueInvocation> invocations,
    const types::CancellationToken& cancel) {
  return run_truncate_batch(device, rows_of(invocations), cancel, nullptr);
}

Result<std::vector<ResidentTemporalValue>> device_temporal_value_program(
    const tensor::MetalDevice& device, const ResidentTemporalValueProgramRequest& request,
    const types::CancellationToken& cancel) {
  QV_CHECK(execution::validate(request));
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  if (needs_registers(request)) return fail(refused("temporal register programs"));
  for (const auto& i : request.invocations)
    if (auto why = unanswered(i)) return fail(refused(*why));
  // One batch per constructor's map kernel, in the constructors' order,
  // then the truncations; each value goes back to its invocation's slot.
  const std::size_t count = request.invocations.size();
  std::vector<std::optional<ResidentTemporalValue>> slots(count);
  // The records of the registers a later step reads, as the device wrote them.
  std::vector<std::uint8_t> read_later(count, 0);
  bool reads_registers = false;
  for (const auto& i : request.invocations) {
    if (const auto* d = std::get_if<in::DurationBetween>(&i.input)) {
      read_later[d->left] = read_later[d->right] = 1;
      reads_registers = true;
    } else if (const auto* p = std::get_if<in::DurationProperty>(&i.input)) {
      read_later[p->source] = 1;
      reads_registers = true;
    } else if (const auto* c = std::get_if<in::Comparison>(&i.input)) {
      read_later[c->left] = read_later[c->right] = 1;
      reads_registers = true;
    } else if (const auto* t = std::get_if<in::ToString>(&i.input)) {
      read_later[t->source] = 1;
      reads_registers = true;
    }
  }
  // Only the registers a later step reads keep their records, each at its
  // place among them.
  std::vector<std::uint32_t> kept_at(reads_registers ? count : 0, 0);
  std::size_t kept_count = 0;
  for (std::size_t k = 0; k < kept_at.size(); ++k)
    if (read_later[k]) kept_at[k] = static_cast<std::uint32_t>(kept_count++);
  std::vector<std::uint32_t> registers(kept_count * kRecordWords, 0);
  auto record_of = [&](std::size_t reg) { return registers.begin() + kept_at[reg] * kRecordWords; };
  auto keep_records = [&](std::span<const std::size_t> rows, const std::vector<std::uint32_t>& raw) {
    for (std::size_t v = 0; v < rows.size(); ++v)
      if (read_later[rows[v]]) std::copy_n(raw.begin() + v * kRecordWords, kRecordWords, record_of(rows[v]));
  };
  std::vector<std::uint32_t> raw;
  constexpr std::uint32_t kTruncateBatch = static_cast<std::uint32_t>(TemporalKernel::Truncate);
  constexpr std::uint32_t kNamedBatch = static_cast<std::uint32_t>(TemporalKernel::NamedDateTime);
  // Maps naming a zone go to the named-zone kernel; texts naming one stay
  // with the text kernel, which sees the same table.
  // A byte an invocation (1 a map naming a zone, 2 a text, 4 a truncation
  // naming one), so that a program without zones keeps no views of them.
  constexpr std::uint8_t kNamedMap = 1, kTextZone = 2, kTruncateZone = 4;
  std::vector<std::uint8_t> named(count, 0);
  types::parallel_for(tbb::blocked_range<std::size_t>(0, count, kRowGrain),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        for (std::size_t k = range.begin(); k != range.end(); ++k) {
                          const auto& i = request.invocations[k];
                          named[k] = (named_zone_of(i) ? kNamedMap : 0) | (text_zone_of(i) ? kTextZone : 0) |
                                     (truncate_zone_of(i) ? kTruncateZone : 0);
                        }
                      });
  // One table of the program's zones: every record names its zone by an
  // index into it, so durations between registers read them alike.
  std::vector<std::string_view> zones;
  for (std::size_t k = 0; k < count; ++k) {
    if (named[k] == 0) continue;
    const auto& i = request.invocations[k];
    if (named[k] & kNamedMap) zones.push_back(*named_zone_of(i));
    if (named[k] & kTextZone) zones.push_back(*text_zone_of(i));
    if (named[k] & kTruncateZone) zones.push_back(*truncate_zone_of(i));
  }
  NamedZoneTable table{{}, {0, 0, 0, 0}, {}, {}};
  if (!zones.empty()) table = QV_TRY(named_zone_table(zones));
  // The invocations of each batch, in one pass.
  constexpr std::uint32_t kTextBatch = kNamedBatch + 1;
  std::array<std::vector<std::size_t>, kTextBatch + 1> buckets;
  for (std::size_t k = 0; k < count; ++k) {
    const auto& i = request.invocations[k];
    if (std::holds_alternative<in::DurationProperty>(i.input) || std::holds_alternative<in::DurationBetween>(i.input) ||
        std::holds_alternative<in::Comparison>(i.input) || std::holds_alternative<in::ToString>(i.input))
      continue;
    const std::uint32_t of = (named[k] & kNamedMap) != 0                     ? kNamedBatch
                             : std::holds_alternative<in::String>(i.input)   ? kTextBatch
                             : std::holds_alternative<in::Truncate>(i.input) ? kTruncateBatch
                                                                             : static_cast<std::uint32_t>(i.function);
    buckets[of].push_back(k);
  }
  for (std::uint32_t b = 0; b <= kTextBatch; ++b) {
    const auto& positions = buckets[b];
    if (positions.empty()) continue;
    std::vector<const ResidentTemporalValueInvocation*> batch(positions.size());
    for (std::size_t v = 0; v < positions.size(); ++v) batch[v] = &request.invocations[positions[v]];
    auto* kept = reads_registers ? &raw : nullptr;
    const auto kernel = static_cast<TemporalKernel>(b == kTextBatch ? kTextKernel : b);
    auto values = QV_TRY(b == kNamedBatch ? run_named_batch(device, batch, table, cancel, kept)
                         : b == kTruncateBatch
                             ? run_truncate_batch(device, batch, cancel, kept, &table)
                             : run_batch(device, batch, kernel, cancel, kept, zones.empty() ? nullptr : &table));
    for (std::size_t v = 0; v < values.size(); ++v) slots[positions[v]] = std::move(values[v]);
    if (reads_registers) keep_records(positions, raw);
  }
  // The two earlier registers each invocation of one kind reads, with the
  // code its kernel takes, in register order.
  struct Pairs {
    std::vector<std::uint8_t> codes;
    std::vector<std::uint32_t> lefts, rights;
    std::vector<std::size_t> rows;
  };
  auto pairs_of = [&]<typename T>(std::type_identity<T>, std::string_view what, auto code_of) -> Result<Pairs> {
    Pairs out;
    for (std::size_t k = 0; k < count; ++k) {
      const auto* d = std::get_if<T>(&request.invocations[k].input);
      if (!d) continue;
      if (d->left >= k || d->right >= k || !slots[d->left] || !slots[d->right])
        return fail(ErrorCode::Internal, "Metal temporal {} names a register not yet written", what);
      out.codes.push_back(static_cast<std::uint8_t>(code_of(*d)));
      out.lefts.insert(out.lefts.end(), record_of(d->left), record_of(d->left) + kRecordWords);
      out.rights.insert(out.rights.end(), record_of(d->right), record_of(d->right) + kRecordWords);
      out.rows.push_back(k);
    }
    return out;
  };
  // Durations between the values written so far.
  {
    const Pairs p = QV_TRY(pairs_of(std::type_identity<in::DurationBetween>{}, "duration",
                                    [](const in::DurationBetween& d) { return d.mode; }));
    if (!p.rows.empty()) {
      auto values = QV_TRY(run_between_batch(device, p.codes, p.lefts, p.rights, table, cancel, raw));
      for (std::size_t v = 0; v < values.size(); ++v) slots[p.rows[v]] = std::move(values[v]);
      keep_records(p.rows, raw);
    }
  }
  // Field reads last. The program's check holds each to an earlier
  // register of a duration's kind, so every source is written by now.
  std::vector<std::uint8_t> properties;
  std::vector<std::uint32_t> sources;
  std::vector<std::size_t> reads;
  for (std::size_t k = 0; k < count; ++k) {
    const auto* p = std::get_if<in::DurationProperty>(&request.invocations[k].input);
    if (!p) continue;
    if (p->source >= k || !slots[p->source])
      return fail(ErrorCode::Internal, "Metal temporal field read names a register not yet written");
    properties.push_back(static_cast<std::uint8_t>(p->property));
    sources.insert(sources.end(), record_of(p->source), record_of(p->source) + kRecordWords);
    reads.push_back(k);
  }
  if (!reads.empty()) {
    auto values = QV_TRY(run_property_batch(device, properties, sources, cancel));
    for (std::size_t v = 0; v < values.size(); ++v) slots[reads[v]] = std::move(values[v]);
  }
  // Comparisons of the values and durations written before.
  {
    const Pairs p = QV_TRY(pairs_of(std::type_identity<in::Comparison>{}, "comparison",
                                    [](const in::Comparison& c) { return c.operation; }));
    if (!p.rows.empty()) {
      auto values = QV_TRY(run_compare_batch(device, p.codes, p.lefts, p.rights, cancel));
      for (std::size_t v = 0; v < values.size(); ++v) slots[p.rows[v]] = std::move(values[v]);
    }
  }
  // toString of the values written before; the program's check holds each
  // to an earlier register, and the host takes those of fields and truths.
  {
    std::vector<std::uint32_t> texts;
    std::vector<std::size_t> rows;
    std::size_t to_strings = 0;
    for (const auto& i : request.invocations) to_strings += std::holds_alternative<in::ToString>(i.input) ? 1 : 0;
    texts.reserve(to_strings * kRecordWords);
    rows.reserve(to_strings);
    for (std::size_t k = 0; k < count; ++k) {
      const auto* t = std::get_if<in::ToString>(&request.invocations[k].input);
      if (!t) continue;
      if (t->source >= k || !slots[t->source])
        return fail(ErrorCode::Internal, "Metal temporal toString names a register not yet written");
      texts.insert(texts.end(), record_of(t->source), record_of(t->source) + kRecordWords);
      rows.push_back(k);
    }
    if (!rows.empty()) {
      auto values = QV_TRY(run_to_string_batch(device, std::move(texts), table, cancel));
      for (std::size_t v = 0; v < values.size(); ++v) slots[rows[v]] = std::move(values[v]);
    }
  }
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  for (const auto& s : slots)
    if (!s) return fail(ErrorCode::CorruptStorage, "Metal temporal value program did not materialize every result row");
  std::vector<ResidentTemporalValue> result;
  if (request.output_registers.empty()) {
    result.reserve(count);
    for (auto& s : slots) result.push_back(std::move(*s));
  } else {
    // A register output more than once is copied; its last output takes it.
    std::vector<std::size_t> last(count, 0);
    for (std::size_t o = 0; o < request.output_registers.size(); ++o) last[request.output_registers[o]] = o;
    result.reserve(request.output_registers.size());
    for (std::size_t o = 0; o < request.output_registers.size(); ++o) {
      auto& s = slots[request.output_registers[o]];
      if (last[request.output_registers[o]] == o) result.push_back(std::move(*s));
      else result.push_back(*s);
    }
  }
  return result;
}

}  // namespace qv::gpu
