#pragma once
// Builders and printers for the temporal tests: arguments from literals, and
// results as their text form (or "!Code: message" for an error).

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "execution/temporal/calendar.h"
#include "execution/temporal/constructors.h"
#include "execution/temporal/shared.h"
#include "execution/temporal/values.h"

namespace qv::execution::testing {

inline TemporalArg S(std::string s) { return TemporalScalar(StringValue{std::move(s)}); }
inline TemporalArg I(std::int64_t v) { return TemporalScalar(IntValue{v}); }
inline TemporalArg Fl(double v) { return TemporalScalar(FloatValue{v}); }
inline TemporalArg Null() { return TemporalScalar(NullValue{}); }
inline TemporalArg M(std::initializer_list<std::pair<std::string, TemporalArg>> entries) {
  return make_arg_map(std::vector<std::pair<std::string, TemporalArg>>(entries));
}

inline std::string error_text(const types::Error& e) { return fmt::format("!{}", e); }

inline std::string text(const TemporalScalar& v) {
  if (auto* i = std::get_if<IntValue>(&v)) return std::to_string(i->value);
  if (auto* s = std::get_if<StringValue>(&v)) return s->value;
  if (std::holds_alternative<NullValue>(v)) return "null";
  auto r = format_temporal_scalar(v);
  if (!r) return error_text(r.error());
  return r->value_or("null");
}
inline std::string text(const types::Result<TemporalScalar>& r) { return r ? text(*r) : error_text(r.error()); }

// A constructor call evaluated with a fixed statement clock of 0.
inline std::string ctor(std::string_view name, std::vector<TemporalArg> args, std::int64_t clock = 0) {
  return text(temporal_constructor(name, args, clock));
}
inline TemporalScalar value(std::string_view name, std::string arg) {
  std::vector<TemporalArg> args{S(std::move(arg))};
  auto r = temporal_constructor(name, args, 0);
  if (!r) throw std::runtime_error(r.error().message());
  return *r;
}

}  // namespace qv::execution::testing
