#include "cypher/syntax/builtin.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace qv::cypher {

namespace {

using B = BuiltinFunction;
using Entry = std::pair<std::string_view, BuiltinFunction>;

constexpr Entry kNames[] = {
    {"e", B::E},
    {"pi", B::Pi},
    {"rand", B::Rand},
    {"abs", B::Abs},
    {"sign", B::Sign},
    {"ceil", B::Ceil},
    {"floor", B::Floor},
    {"round", B::Round},
    {"sqrt", B::Sqrt},
    {"exp", B::Exp},
    {"log", B::Log},
    {"log10", B::Log10},
    {"sin", B::Sin},
    {"cos", B::Cos},
    {"tan", B::Tan},
    {"cot", B::Cot},
    {"asin", B::Asin},
    {"acos", B::Acos},
    {"atan", B::Atan},
    {"degrees", B::Degrees},
    {"radians", B::Radians},
    {"atan2", B::Atan2},
    {"power", B::Power},
    {"lower", B::Lower},
    {"tolower", B::ToLower},
    {"upper", B::Upper},
    {"trim", B::Trim},
    {"ltrim", B::LTrim},
    {"rtrim", B::RTrim},
    {"left", B::Left},
    {"right", B::Right},
    {"substring", B::Substring},
    {"replace", B::Replace},
    {"split", B::Split},
    {"toboolean", B::ToBoolean},
    {"tointeger", B::ToInteger},
    {"tofloat", B::ToFloat},
    {"tostring", B::ToString},
    {"date", B::Date},
    {"time", B::Time},
    {"datetime", B::DateTime},
    {"localtime", B::LocalTime},
    {"localdatetime", B::LocalDateTime},
    {"date.truncate", B::DateTruncate},
    {"time.truncate", B::TimeTruncate},
    {"datetime.truncate", B::DateTimeTruncate},
    {"localtime.truncate", B::LocalTimeTruncate},
    {"localdatetime.truncate", B::LocalDateTimeTruncate},
    {"duration", B::Duration},
    {"duration.between", B::DurationBetween},
    {"duration.inmonths", B::DurationInMonths},
    {"duration.indays", B::DurationInDays},
    {"duration.inseconds", B::DurationInSeconds},
    {"datetime.fromepoch", B::DateTimeFromEpoch},
    {"datetime.fromepochmillis", B::DateTimeFromEpochMillis},
    {"size", B::Size},
    {"length", B::Length},
    {"isempty", B::IsEmpty},
    {"head", B::Head},
    {"last", B::Last},
    {"tail", B::Tail},
    {"reverse", B::Reverse},
    {"tolist", B::ToList},
    {"keys", B::Keys},
    {"properties", B::Properties},
    {"nodes", B::Nodes},
    {"relationships", B::Relationships},
    {"startnode", B::StartNode},
    {"endnode", B::EndNode},
    {"id", B::Id},
    {"revision", B::Revision},
    {"range", B::Range},
    {"type", B::Type},
    {"labels", B::Labels},
    {"coalesce", B::Coalesce},
    {"vector.dot", B::VectorDot},
    {"vector.cosine", B::VectorCosine},
    {"vector.distance", B::VectorDistance},
    {"vector.normalize", B::VectorNormalize},
};
constexpr std::size_t kCount = std::size(kNames);
static_assert(kCount == static_cast<std::size_t>(B::VectorNormalize) - static_cast<std::size_t>(B::E) + 1,
              "every built-in has one name");

constexpr std::array<Entry, kCount> sorted_by_name() {
  std::array<Entry, kCount> out{};
  std::copy(std::begin(kNames), std::end(kNames), out.begin());
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.first < b.first; });
  return out;
}
constexpr std::array<Entry, kCount> kByName = sorted_by_name();

constexpr std::array<std::string_view, kCount> names_by_value() {
  std::array<std::string_view, kCount> out{};
  for (const Entry& e : kNames) out[static_cast<std::size_t>(e.second) - static_cast<std::size_t>(B::E)] = e.first;
  return out;
}
constexpr std::array<std::string_view, kCount> kByValue = names_by_value();

// One name a built-in and one built-in a name: no value is left unnamed and
// no name is listed twice.
constexpr bool one_to_one() {
  for (std::string_view n : kByValue) {
    if (n.empty()) return false;
  }
  for (std::size_t i = 1; i < kCount; ++i) {
    if (!(kByName[i - 1].first < kByName[i].first)) return false;
  }
  return true;
}
static_assert(one_to_one(), "each built-in has exactly one name");

}  // namespace

BuiltinFunction builtin_of(std::string_view lowered) noexcept {
  auto it = std::lower_bound(kByName.begin(), kByName.end(), lowered,
                             [](const Entry& e, std::string_view n) { return e.first < n; });
  return it != kByName.end() && it->first == lowered ? it->second : B::Other;
}

std::string_view builtin_name(BuiltinFunction b) noexcept {
  const auto i = static_cast<std::size_t>(b);
  if (i < static_cast<std::size_t>(B::E)) return {};
  return kByValue[i - static_cast<std::size_t>(B::E)];
}

std::string lower_function_name(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('.');
    out += parts[i];
  }
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

BuiltinFunction resolve_builtin(const std::vector<std::string>& name) { return builtin_of(lower_function_name(name)); }

}  // namespace qv::cypher
