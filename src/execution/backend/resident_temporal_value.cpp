#include "execution/backend/resident_temporal_value.h"

#include "execution/backend/resident_temporal_value_check.h"
#include "execution/backend/resident_temporal_arithmetic_functions.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "execution/backend/resident_temporal_value_feed.h"
#include "execution/temporal/named_zones.h"
#include "types/ascii.h"
#include "types/document.h"

namespace qv::execution {

namespace {

using types::ErrorCode;
using types::Result;
using Family = ResidentTemporalValueFunction;
namespace in = temporal_input;
namespace kind = temporal_kind;

std::unexpected<types::Error> admission(const char* message) {
  return types::fail(ErrorCode::GpuAdmissionFailure, std::string(message));
}

static_assert(std::endian::native == std::endian::little, "packets and hashes are little-endian");

constexpr const char* kNonPrior = "resident temporal value program reads a non-prior register";

template <typename T>
bool read_le(std::span<const std::uint8_t> b, std::size_t& at, T& out) {
  if (b.size() - at < sizeof(T)) return false;
  std::memcpy(&out, b.data() + at, sizeof(T));
  at += sizeof(T);
  return true;
}

// Deep enough for every packet the compiler writes (seven levels below the
// outermost map); a deeper packet's bound is unknown rather than recursed into.
constexpr int kMaxPacketDepth = 16;

std::uint64_t prior_zone_bound(std::span<const ResidentTemporalRegisterKind> prior, std::uint16_t r) {
  if (r >= prior.size()) return kUnknownZoneNameBytes;
  if (auto* t = std::get_if<kind::Temporal>(&prior[r])) return t->zone_name_bytes;
  if (auto* s = std::get_if<kind::String>(&prior[r])) return s->zone_name_bytes;
  return 0;
}

std::uint64_t text_zone_bound(std::string_view text) { return resident_temporal_named_suffix_bytes(text); }

std::uint64_t map_zone_bound(std::span<const std::uint8_t> packet, std::span<const ResidentTemporalRegisterKind> prior,
                             int depth) {
  if (depth > kMaxPacketDepth) return kUnknownZoneNameBytes;
  auto entries = parse_temporal_map_packet(packet);
  if (!entries) return kUnknownZoneNameBytes;
  std::uint64_t bound = 0;
  for (const TemporalMapEntry& e : *entries) {
    if (e.key == 15 && e.tag == TemporalMapTag::String) {
      bool fixed = types::ascii_iequals(e.text, "z") || types::ascii_iequals(e.text, "utc") ||
                   (!e.text.empty() && (e.text.front() == '+' || e.text.front() == '-'));
      if (!fixed) bound = std::max<std::uint64_t>(bound, e.text.size());
    } else if (e.tag == TemporalMapTag::Register) {
      bound = std::max(bound, prior_zone_bound(prior, e.register_id));
    } else if (e.tag == TemporalMapTag::Nested) {
      switch (e.nested_argument) {
        case TemporalNestedArgument::Text:
          if (e.nested_family == static_cast<std::uint8_t>(Family::DateTime))
            bound = std::max(bound,
                             types::document::is_valid_utf8(e.text) ? text_zone_bound(e.text) : kUnknownZoneNameBytes);
          break;
        case TemporalNestedArgument::Register: bound = std::max(bound, prior_zone_bound(prior, e.register_id)); break;
        case TemporalNestedArgument::Map: {
          auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(e.text.data()), e.text.size());
          bound = std::max(bound, map_zone_bound(bytes, prior, depth + 1));
          break;
        }
        case TemporalNestedArgument::None: break;
      }
    }
  }
  return std::min(bound, kUnknownZoneNameBytes);
}

std::optional<std::uint64_t> to_string_capacity(Family family, std::uint64_t zone_bound) {
  switch (family) {
    case Family::Date: return 16;
    case Family::LocalTime: return 18;
    case Family::Time: return 27;
    case Family::LocalDateTime: return 35;
    case Family::Duration: return 83;
    case Family::DateTime:
      if (zone_bound == 0) return 44;
      if (zone_bound > std::numeric_limits<std::uint64_t>::max() - 48) return std::nullopt;
      return zone_bound + 46;
  }
  return std::nullopt;
}

const kind::Temporal* as_temporal(const ResidentTemporalRegisterKind& k) { return std::get_if<kind::Temporal>(&k); }

std::span<const std::uint8_t> input_bytes(const ResidentTemporalValueInput& input) {
  if (auto* s = std::get_if<in::String>(&input))
    return {reinterpret_cast<const std::uint8_t*>(s->text.data()), s->text.size()};
  if (auto* m = std::get_if<in::Map>(&input)) return m->bytes;
  if (auto* t = std::get_if<in::Truncate>(&input)) return t->bytes;
  return {};
}

bool is_byte_input(const ResidentTemporalValueInput& input) {
  return std::holds_alternative<in::String>(input) || std::holds_alternative<in::Map>(input) ||
         std::holds_alternative<in::Truncate>(input);
}

// Stride from the kinds: max(8, ceil(C / 4) + 2) words, C the widest text.
std::uint64_t stride_of(std::span<const ResidentTemporalRegisterKind> kinds) {
  std::uint64_t widest = 0;
  for (const auto& k : kinds)
    if (auto* s = std::get_if<kind::String>(&k)) widest = std::max(widest, s->capacity_bytes);
  return std::max<std::uint64_t>(8, widest / 4 + (widest % 4 != 0) + 2);
}

bool mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

}  // namespace

std::optional<std::vector<TemporalMapEntry>> parse_temporal_map_packet(std::span<const std::uint8_t> packet) {
  if (packet.size() < 2 || packet[0] != 1) return std::nullopt;
  std::size_t count = packet[1];
  std::size_t at = 2;
  std::vector<TemporalMapEntry> entries;
  entries.reserve(count);
  std::array<bool, 31> seen{};
  auto text_at = [&](std::size_t from, std::size_t size) {
    return std::string_view(reinterpret_cast<const char*>(packet.data() + from), size);
  };
  for (std::size_t i = 0; i < count; ++i) {
    TemporalMapEntry e;
    std::uint8_t tag = 0;
    if (!read_le(packet, at, e.key) || !read_le(packet, at, tag)) return std::nullopt;
    if (e.key < 1 || e.key > 30 || seen[e.key]) return std::nullopt;
    seen[e.key] = true;
    if (tag > static_cast<std::uint8_t>(TemporalMapTag::Register)) return std::nullopt;
    e.tag = static_cast<TemporalMapTag>(tag);
    switch (e.tag) {
      case TemporalMapTag::Null:
      case TemporalMapTag::Unrepresentable: break;
      case TemporalMapTag::Integer:
        if (!read_le(packet, at, e.integer)) return std::nullopt;
        break;
      case TemporalMapTag::Float:
        if (!read_le(packet, at, e.float_bits)) return std::nullopt;
        break;
      case TemporalMapTag::String: {
        std::uint32_t size = 0;
        if (!read_le(packet, at, size) || packet.size() - at < size) return std::nullopt;
        e.text = text_at(at, size);
        at += size;
        break;
      }
      case TemporalMapTag::Register:
        if (!read_le(packet, at, e.register_id)) return std::nullopt;
        break;
      case TemporalMapTag::Nested: {
        std::uint8_t argument = 0;
        std::uint32_t size = 0;
        if (!read_le(packet, at, e.nested_family) || !read_le(packet, at, argument) || !read_le(packet, at, size))
          return std::nullopt;
        if (e.nested_family > kMaxTemporalFamilyCode || argument > 3 || packet.size() - at < size) return std::nullopt;
        e.nested_argument = static_cast<TemporalNestedArgument>(argument);
        if (e.nested_argument == TemporalNestedArgument::Register) {
          std::size_t r = at;
          if (size != 2 || !read_le(packet, r, e.register_id)) return std::nullopt;
        }
        e.text = text_at(at, size);
        at += size;
        break;
      }
    }
    entries.push_back(e);
  }
  if (at != packet.size()) return std::nullopt;
  return entries;
}

namespace {
// Key code k is entry k - 1.
constexpr std::string_view kMapKeys[] = {
    "year",  "month",    "day",          "week",         "dayOfWeek",    "ordinalDay", "quarter",  "dayOfQuarter",
    "hour",  "minute",   "second",       "millisecond",  "microsecond",  "nanosecond", "timezone", "date",
    "time",  "datetime", "epochSeconds", "epochMillis",  "years",        "months",     "weeks",    "days",
    "hours", "minutes",  "seconds",      "milliseconds", "microseconds", "nanoseconds"};
}  // namespace

std::uint8_t resident_temporal_map_key_code(std::string_view key) noexcept {
  for (std::size_t i = 0; i < std::size(kMapKeys); ++i)
    if (kMapKeys[i] == key) return static_cast<std::uint8_t>(i + 1);
  return 0;
}

std::string_view temporal_arithmetic_map_key_name(std::uint8_t code) noexcept {
  return code >= 1 && code <= std::size(kMapKeys) ? kMapKeys[code - 1] : std::string_view();
}

Result<std::vector<ResidentTemporalRegisterKind>> infer_register_kinds(
    std::span<const ResidentTemporalValueInvocation> invocations) {
  std::vector<ResidentTemporalRegisterKind> kinds;
  kinds.reserve(invocations.size());
  for (std::size_t i = 0; i < invocations.size(); ++i) {
    const auto& inv = invocations[i];
    const Family family = inv.function;
    const bool datetime = family == Family::DateTime;
    auto prior = [&](std::uint16_t r) { return r < i; };
    std::optional<ResidentTemporalRegisterKind> k;
    std::optional<types::Error> error;
    auto fail_with = [&](const char* message) { error = types::Error(ErrorCode::GpuAdmissionFailure, message); };
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, in::Null> || std::is_same_v<T, in::Current> || std::is_same_v<T, in::Other>) {
            k = kind::Temporal{family, 0};
          } else if constexpr (std::is_same_v<T, in::String>) {
            k = kind::Temporal{family, datetime ? text_zone_bound(v.text) : 0};
          } else if constexpr (std::is_same_v<T, in::Map>) {
            k = kind::Temporal{family, datetime ? map_zone_bound(v.bytes, kinds, 0) : 0};
          } else if constexpr (std::is_same_v<T, in::Truncate>) {
            k = kind::Temporal{family, datetime ? kUnknownZoneNameBytes : 0};
          } else if constexpr (std::is_same_v<T, in::Register>) {
            if (!prior(v.source)) return fail_with(kNonPrior);
            const auto& source = kinds[v.source];
            std::uint64_t bound = 0;
            if (auto* t = as_temporal(source)) {
              if (datetime && t->family == Family::DateTime) bound = t->zone_name_bytes;
            } else if (auto* s = std::get_if<kind::String>(&source)) {
              if (datetime) bound = s->zone_name_bytes;
            } else {
              return fail_with("resident temporal constructor register is neither temporal nor String");
            }
            k = kind::Temporal{family, bound};
          } else if constexpr (std::is_same_v<T, in::DurationBetween>) {
            if (!prior(v.left) || !prior(v.right)) return fail_with(kNonPrior);
            if (family != Family::Duration || !as_temporal(kinds[v.left]) || !as_temporal(kinds[v.right]))
              return fail_with("resident temporal duration reads a non-temporal prior register");
            k = kind::Temporal{Family::Duration, 0};
          } else if constexpr (std::is_same_v<T, in::DurationProperty>) {
            constexpr const char* kNotDuration = "resident temporal duration property reads a non-duration register";
            if (family != Family::Duration) return fail_with(kNotDuration);
            if (!prior(v.source)) return fail_with(kNonPrior);
            auto* t = as_temporal(kinds[v.source]);
            if (!t || t->family != Family::Duration) return fail_with(kNotDuration);
            k = kind::Integer{};
          } else if constexpr (std::is_same_v<T, in::Comparison>) {
            if (!prior(v.left) || !prior(v.right)) return fail_with(kNonPrior);
            auto* left = as_temporal(kinds[v.left]);
            if (!left || !as_temporal(kinds[v.right]))
              return fail_with("resident temporal comparison reads a non-temporal register");
            if (left->family != family)
              return fail_with("resident temporal comparison register families are inconsistent");
            k = kind::Boolean{};
          } else if constexpr (std::is_same_v<T, in::ToString>) {
            if (!prior(v.source)) return fail_with(kNonPrior);
            auto* t = as_temporal(kinds[v.source]);
            if (!t) return fail_with("resident temporal toString source is not a typed temporal register");
            if (t->family != family) return fail_with("resident temporal toString source family is inconsistent");
            auto capacity = to_string_capacity(family, t->zone_name_bytes);
            if (!capacity) return fail_with("resident temporal DateTime string capacity overflow");
            k = kind::String{*capacity, t->zone_name_bytes};
          }
        },
        inv.input);
    if (error) return std::unexpected(std::move(*error));
    kinds.push_back(*k);
  }
  return kinds;
}

std::vector<std::uint16_t> effective_output_registers(const ResidentTemporalValueProgramRequest& request) {
  if (!request.output_registers.empty()) return request.output_registers;
  std::vector<std::uint16_t> all(std::min<std::size_t>(request.invocations.size(), 65536));
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint16_t>(i);
  return all;
}

Result<std::vector<ResidentTemporalRegisterKind>> output_kinds(const ResidentTemporalValueProgramRequest& request) {
  auto kinds = infer_register_kinds(request.invocations);
  if (!kinds) return std::unexpected(std::move(kinds.error()));
  std::vector<ResidentTemporalRegisterKind> out;
  for (std::uint16_t r : effective_output_registers(request)) {
    if (r >= kinds->size()) return admission("resident temporal output register kind is unavailable");
    out.push_back((*kinds)[r]);
  }
  return out;
}

Result<std::uint64_t> register_stride_words(const ResidentTemporalValueProgramRequest& request) {
  auto kinds = infer_register_kinds(request.invocations);
  if (!kinds) return std::unexpected(std::move(kinds.error()));
  std::uint64_t stride = stride_of(*kinds), words = 0;
  if (!mul(stride, kinds->size(), words)) return admission("resident temporal register file shape overflow");
  return stride;
}

namespace {

// The clock is split into a day and a time of day by floor division; the
// start of its day must be a 64-bit second, which leaves out only the
// partial day at the bottom of the range.
constexpr std::int64_t kEarliestClockSeconds = std::numeric_limits<std::int64_t>::min() / 86'400 * 86'400;

// The operand rules of invocation `i` (after the kinds were inferred),
// adding its byte input to `input_total`; none when it passes.
const char* operand_rule_failure(const ResidentTemporalValueInvocation& inv, std::size_t i,
                                 std::uint64_t& input_total) {
  auto prior = [&](std::uint16_t r) { return r < i; };
  if (is_byte_input(inv.input)) {
    auto size = input_bytes(inv.input).size();
    if (size > std::numeric_limits<std::uint32_t>::max()) return "resident temporal value input exceeds u32 addressing";
    if (!add(input_total, size, input_total)) return "resident temporal value input size overflow";
  } else if (auto* r = std::get_if<in::Register>(&inv.input)) {
    if (!prior(r->source)) return kNonPrior;
  } else if (auto* d = std::get_if<in::DurationBetween>(&inv.input)) {
    if (inv.function != Family::Duration || !prior(d->left) || !prior(d->right))
      return "resident temporal duration reads a non-prior register";
  } else if (auto* p = std::get_if<in::DurationProperty>(&inv.input)) {
    if (inv.function != Family::Duration || !prior(p->source))
      return "resident temporal duration property reads a non-prior register";
  } else if (auto* c = std::get_if<in::Comparison>(&inv.input)) {
    if (!prior(c->left) || !prior(c->right)) return "resident temporal comparison reads a non-prior register";
  } else if (auto* now = std::get_if<in::Current>(&inv.input)) {
    if (inv.function == Family::Duration || now->nanos > 999'999'999 || now->seconds < kEarliestClockSeconds)
      return "resident temporal current-time input is invalid";
  } else if (auto* s = std::get_if<in::ToString>(&inv.input)) {
    if (!prior(s->source)) return "resident temporal toString reads a non-prior register";
  }
  return nullptr;
}

// The inference's verdict on the first register: nothing is prior to it, so
// every input that reads a register fails, with the message the inference
// gives; the other inputs always infer (their zone bounds cannot fail).
const char* first_register_inference_failure(const ResidentTemporalValueInvocation& inv) {
  if (std::holds_alternative<in::DurationProperty>(inv.input) && inv.function != Family::Duration)
    return "resident temporal duration property reads a non-duration register";
  if (std::holds_alternative<in::Register>(inv.input) || std::holds_alternative<in::DurationBetween>(inv.input) ||
      std::holds_alternative<in::DurationProperty>(inv.input) || std::holds_alternative<in::Comparison>(inv.input) ||
      std::holds_alternative<in::ToString>(inv.input))
    return kNonPrior;
  return nullptr;
}

// Every rule of `validate`; the kinds it inferred, which scratch accounting
// reads too, so that one check infers them once.
Result<std::vector<ResidentTemporalRegisterKind>> validated_kinds(
    std::span<const ResidentTemporalValueInvocation> invocations, std::span<const std::uint16_t> output_registers) {
  if (invocations.empty())
    return types::fail(ErrorCode::QueryType, std::string("resident temporal value program has no invocations"));
  if (invocations.size() > 65536) return admission("resident temporal value program exceeds u16 register addressing");
  auto kinds = infer_register_kinds(invocations);
  if (!kinds) return std::unexpected(std::move(kinds.error()));
  std::uint64_t input_total = 0;
  for (std::size_t i = 0; i < invocations.size(); ++i)
    if (const char* failure = operand_rule_failure(invocations[i], i, input_total)) return admission(failure);
  if (input_total > std::numeric_limits<std::uint32_t>::max())
    return admission("resident temporal value UTF-8 input exceeds u32 addressing");
  for (std::uint16_t r : output_registers)
    if (r >= invocations.size()) return admission("resident temporal value program names an unknown output register");
  std::uint64_t words = 0;
  if (!mul(stride_of(*kinds), invocations.size(), words) || words > (std::uint64_t{1} << 62) - 1)
    return admission("resident temporal register byte shape overflow");
  // Every output's kind is the one inferred for its register: `output_kinds`
  // reads the same inference, a function of the invocations alone, and every
  // output register was checked to exist above.
  return kinds;
}

}  // namespace

Result<void> validate(const ResidentTemporalValueProgramRequest& request) {
  return validate_temporal_value_invocations(request.invocations, request.output_registers);
}

Result<void> validate_temporal_value_invocations(std::span<const ResidentTemporalValueInvocation> invocations,
                                                 std::span<const std::uint16_t> output_registers) {
  auto kinds = validated_kinds(invocations, output_registers);
  if (!kinds) return std::unexpected(std::move(kinds.error()));
  return {};
}

Result<void> validate_single_temporal_value_invocation(const ResidentTemporalValueInvocation& invocation) {
  // One invocation: the count rules, the summed input bound, the output
  // register and the register shape (one row of at least eight words, no
  // text register) all hold; what is left are the inference and the
  // operand rules of register 0.
  if (const char* failure = first_register_inference_failure(invocation)) return admission(failure);
  std::uint64_t input_total = 0;
  if (const char* failure = operand_rule_failure(invocation, 0, input_total)) return admission(failure);
  return {};
}

Result<std::uint64_t> scratch_bytes(const ResidentTemporalValueProgramRequest& request) {
  auto validated = validated_kinds(request.invocations, request.output_registers);
  if (!validated) return std::unexpected(std::move(validated.error()));
  const auto& kinds = *validated;
  auto outputs = effective_output_registers(request);
  const std::uint64_t n = request.invocations.size(), m = outputs.size(), s = stride_of(kinds);
  std::uint64_t u = 0;
  for (const auto& inv : request.invocations)
    if (!add(u, input_bytes(inv.input).size(), u))
      return admission("resident temporal value UTF-8 scratch size overflow");
  std::uint64_t sn = 0, sm = 0, retained = 0, selected = 0;
  if (!mul(s, n, sn)) return admission("resident temporal register file shape overflow");
  if (!mul(s, m, sm)) return admission("resident temporal selected-output scratch shape overflow");
  for (const auto& k : kinds)
    if (auto* str = std::get_if<kind::String>(&k); str && !add(retained, str->capacity_bytes, retained))
      return admission("resident temporal retained String scratch overflow");
  for (std::uint16_t r : outputs)
    if (auto* str = std::get_if<kind::String>(&kinds[r]); str && !add(selected, str->capacity_bytes, selected))
      return admission("resident temporal selected String scratch overflow");
  std::uint64_t typed = 0, forty_n = 0;
  if (!mul(40, n, forty_n) || !add(u, forty_n, typed) || !add(typed, retained, typed) || !add(typed, selected, typed))
    return admission("resident temporal typed-value scratch size overflow");
  constexpr std::uint64_t kWordLimit = std::uint64_t{1} << 62;
  std::uint64_t file = 0, picked = 0, total = 0;
  if (sn >= kWordLimit || sm >= kWordLimit || !mul(12, sn, file) || !mul(4, sm, picked) || !add(typed, file, total) ||
      !add(total, picked, total))
    return admission("resident temporal value scratch size overflow");
  return total;
}

namespace {
// Feeds the canonical invocation stream straight into a hasher.
struct HasherSink {
  types::Blake3& h;
  void u8(std::uint8_t v) { h.update_byte(v); }
  template <class T>
  void le(T v) {
    h.update(&v, sizeof v);
  }
  void bytes(const void* data, std::size_t size) { h.update(data, size); }
};
}  // namespace

void resident_hash_temporal_value_invocations(types::Blake3& hasher,
                                              std::span<const ResidentTemporalValueInvocation> invocations) {
  HasherSink sink{hasher};
  feed_temporal_value_invocations(sink, invocations);
}

}  // namespace qv::execution
