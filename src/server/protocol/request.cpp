#include "server/protocol/request.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utf8proc.h>

#include <array>
#include <cmath>

#include "server/protocol/json_size.h"
#include "server/protocol/json_text.h"
#include "server/protocol/wire_reader.h"

namespace qv::server {

using types::ErrorCode;
using types::fail;
using types::Result;

QueryRequest::QueryRequest() = default;
QueryRequest::QueryRequest(const QueryRequest&) = default;
QueryRequest::QueryRequest(QueryRequest&&) noexcept = default;
QueryRequest& QueryRequest::operator=(const QueryRequest&) = default;
QueryRequest& QueryRequest::operator=(QueryRequest&&) noexcept = default;
QueryRequest::~QueryRequest() = default;

namespace {

constexpr std::array<std::string_view, 4> kLimitFields = {"rows", "bytes", "nodes", "edges"};

// Unicode white space at both ends; the query is blank when nothing else is left.
bool is_blank(std::string_view text) {
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return false;  // not UTF-8: certainly not white space
    bool space = (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
                 (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
                 cp == 0x3000;
    if (!space) return false;
    p += n;
    left -= n;
  }
  return true;
}

types::Error budget_error(std::string message) {
  return types::Error(ErrorCode::ResultBudgetExceeded, std::move(message));
}

bool add(std::uint64_t& total, std::uint64_t v) { return !__builtin_add_overflow(total, v, &total); }

// Depth of a result value is bounded by its producer (and by the JSON
// reader's nesting limit), so plain recursion is safe here.
Result<void> count(const TypedValue& value, std::uint64_t& nodes, std::uint64_t& rels);

Result<void> count_map(const TypedMap& map, std::uint64_t& nodes, std::uint64_t& rels) {
  for (const auto& [k, v] : map) QV_CHECK(count(v, nodes, rels));
  return {};
}

Result<void> count(const TypedValue& value, std::uint64_t& nodes, std::uint64_t& rels) {
  switch (value.tag()) {
    case TypedTag::Node: {
      if (!add(nodes, 1)) return fail(budget_error("query node accounting overflow"));
      return count_map(value.get_if<ResultNode>()->properties, nodes, rels);
    }
    case TypedTag::Relationship: {
      if (!add(rels, 1)) return fail(budget_error("query relationship accounting overflow"));
      return count_map(value.get_if<RelationshipValue>()->properties, nodes, rels);
    }
    case TypedTag::Path: {
      const auto& path = *value.get_if<PathValue>();
      if (!add(nodes, path.nodes.size())) return fail(budget_error("path node accounting overflow"));
      if (!add(rels, path.relationships.size())) return fail(budget_error("path relationship accounting overflow"));
      for (const auto& n : path.nodes) QV_CHECK(count_map(n.properties, nodes, rels));
      for (const auto& r : path.relationships) QV_CHECK(count_map(r.properties, nodes, rels));
      return {};
    }
    case TypedTag::List:
      for (const auto& item : value.get_if<ListValue>()->items) QV_CHECK(count(item, nodes, rels));
      return {};
    case TypedTag::Map: return count_map(value.get_if<MapValue>()->entries, nodes, rels);
    default: return {};
  }
}

}  // namespace

std::uint64_t dumped_text_size(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return nlohmann::json(std::string(text)).dump().size();
  }
  return text.size() + 2;
}

// A float as dump() writes it: the library's own shortest form into a
// buffer on the stack, so a bulk row's float costs no string of its own.
std::uint64_t dumped_float_size(double v) noexcept {
  if (!std::isfinite(v)) return 4;
  std::array<char, 64> buffer{};
  return static_cast<std::uint64_t>(nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), v) -
                                    buffer.data());
}

std::uint64_t dumped_unsigned_size(std::uint64_t u) noexcept {
  std::uint64_t n = 1;
  while (u >= 10) {
    u /= 10;
    ++n;
  }
  return n;
}

std::uint64_t dumped_integer_size(std::int64_t v) noexcept {
  const std::uint64_t u = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  return dumped_unsigned_size(u) + (v < 0 ? 1 : 0);
}

namespace {

// Integers, floats, booleans, null and plain ASCII text are counted; text
// that needs escaping or checking, and deep nesting are dumped on their own
// (which throws as dump() would).
std::uint64_t dumped_size(const nlohmann::json& j, int depth) {
  if (depth > 8) return j.dump().size();
  switch (j.type()) {
    case nlohmann::json::value_t::number_float:
      return dumped_float_size(j.get_ref<const nlohmann::json::number_float_t&>());
    case nlohmann::json::value_t::null: return 4;
    case nlohmann::json::value_t::boolean: return j.get_ref<const nlohmann::json::boolean_t&>() ? 4 : 5;
    case nlohmann::json::value_t::number_integer:
      return dumped_integer_size(j.get_ref<const nlohmann::json::number_integer_t&>());
    case nlohmann::json::value_t::number_unsigned:
      return dumped_unsigned_size(j.get_ref<const nlohmann::json::number_unsigned_t&>());
    case nlohmann::json::value_t::string: return dumped_text_size(j.get_ref<const nlohmann::json::string_t&>());
    case nlohmann::json::value_t::array: {
      std::uint64_t n = 2;
      for (const auto& e : j) n += dumped_size(e, depth + 1);
      if (j.size() > 1) n += j.size() - 1;
      return n;
    }
    case nlohmann::json::value_t::object: {
      std::uint64_t n = 2;
      for (const auto& [key, value] : j.items()) n += dumped_text_size(key) + 1 + dumped_size(value, depth + 1);
      if (j.size() > 1) n += j.size() - 1;
      return n;
    }
    default: return j.dump().size();
  }
}

}  // namespace

std::uint64_t dumped_json_size(const nlohmann::json& j) { return dumped_size(j, 0); }

std::expected<QueryLimits, std::string> QueryLimits::deserialize(const JsonValue& json) {
  if (!json.is_object() && !json.is_array()) return std::unexpected(invalid_type(json, "struct QueryLimits"));
  auto slots = wire::read_record<4>(json, {kLimitFields, true, true, "struct QueryLimits", 1});
  if (!slots && json.is_array() && json.items.empty()) slots = std::array<const JsonValue*, 4>{};
  if (!slots) return std::unexpected(std::move(slots).error());
  QueryLimits limits;
  std::uint64_t* fields[4] = {&limits.rows, &limits.bytes, &limits.nodes, &limits.edges};
  for (std::size_t i = 0; i < 4; ++i) {
    if (!(*slots)[i]) continue;
    auto v = wire::read_u64(*(*slots)[i]);
    if (!v) return std::unexpected(std::move(v).error());
    *fields[i] = *v;
  }
  return limits;
}

Result<void> QueryRequest::validate() const {
  if (query.size() > kMaxQueryBytes || is_blank(query)) {
    return fail(ErrorCode::InvalidData, "query is empty or exceeds 4 MiB");
  }
  if (parameters.size() > kMaxQueryParameters) return fail(ErrorCode::InvalidData, "query has too many parameters");
  // The compact object: braces, commas, quoted names, colons, values.
  std::size_t bytes = 2;
  try {
    bool first = true;
    for (const auto& [name, value] : parameters) {
      if (!first) ++bytes;
      first = false;
      bytes += dumped_text_size(name) + 1 + dumped_json_size(value);
      if (bytes > kMaxParameterBytes) break;
    }
  } catch (const nlohmann::json::exception& e) {
    return fail(ErrorCode::InvalidData, fmt::format("parameter encoding failed: {}", e.what()));
  }
  if (bytes > kMaxParameterBytes) return fail(ErrorCode::InvalidData, std::string(kParameterBytesExceeded));
  if (limits.rows == 0 || limits.bytes == 0 || limits.nodes == 0 || limits.edges == 0) {
    return fail(ErrorCode::InvalidData, "query result limits must be non-zero");
  }
  return {};
}

std::string QueryRequest::to_json() const {
  std::string out = R"({"request_id":")";
  out += request_id.to_string();
  out += R"(","project_id":)";
  if (project_id) {
    out += '"' + project_id->to_string() + '"';
  } else {
    out += "null";
  }
  out += R"(,"query":)";
  append_json_string(out, query);
  out += R"(,"parameters":{)";
  bool first = true;
  for (const auto& [name, value] : parameters) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, name);
    out += ':';
    out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  out += R"(},"consistency":"PUBLISHED","bookmark":)";
  if (bookmark) {
    out += R"({"term":)";
    append_u64(out, bookmark->term);
    out += R"(,"index":)";
    append_u64(out, bookmark->index);
    out += '}';
  } else {
    out += "null";
  }
  out += R"(,"limits":{"rows":)";
  append_u64(out, limits.rows);
  out += R"(,"bytes":)";
  append_u64(out, limits.bytes);
  out += R"(,"nodes":)";
  append_u64(out, limits.nodes);
  out += R"(,"edges":)";
  append_u64(out, limits.edges);
  out += "}}";
  return out;
}

Result<std::pair<std::uint64_t, std::uint64_t>> typed_graph_counts(const TypedValue& value) {
  std::uint64_t nodes = 0;
  std::uint64_t rels = 0;
  QV_CHECK(count(value, nodes, rels));
  return std::pair{nodes, rels};
}

QueryResultBudget::QueryResultBudget(const QueryLimits& limits)
    : limits_(limits), started_at_(types::MonotonicClock::now()) {}

Result<void> QueryResultBudget::observe(const QueryStreamEvent& event) {
  const auto* batch = event.get_if<BatchEvent>();
  if (!batch) return admit(event.serialized_size(), nullptr);
  MeasuredBatch measured;
  measured.rows = batch->row_count;
  for (const auto& column : batch->columns) {
    for (const auto& value : column.values) {
      if (!measured.count(value)) break;
    }
    if (measured.failure) break;
  }
  return admit(event.serialized_size(), &measured);
}

bool MeasuredBatch::count(const TypedValue& value) {
  auto counted = typed_graph_counts(value);
  if (!counted) {
    failure = std::move(counted).error();
    return false;
  }
  return add_counts(counted->first, counted->second);
}

bool MeasuredBatch::add_counts(std::uint64_t value_nodes, std::uint64_t value_relationships) {
  if (!add(nodes, value_nodes)) {
    failure = budget_error("query node accounting overflow");
  } else if (!add(relationships, value_relationships)) {
    failure = budget_error("query relationship accounting overflow");
  }
  return !failure;
}

Result<void> QueryResultBudget::observe_batch(std::uint64_t event_bytes, const MeasuredBatch& batch) {
  return admit(event_bytes, &batch);
}

bool QueryResultBudget::bound_decides(std::uint64_t event_bytes_bound) const noexcept {
  std::uint64_t total = bytes_seen_;
  return limits_.bytes == kNoLimit && add(total, event_bytes_bound) && add(total, 1);
}

Result<void> QueryResultBudget::observe_batch_bound(std::uint64_t event_bytes_bound, const MeasuredBatch& batch) {
  if (!bound_decides(event_bytes_bound)) {
    return fail(types::Error(ErrorCode::Internal, "a batch's length bound cannot decide the result budget"));
  }
  QV_CHECK(admit(event_bytes_bound, &batch));
  bytes_exact_ = false;
  return {};
}

Result<void> QueryResultBudget::admit(std::uint64_t event_bytes, const MeasuredBatch* batch) {
  std::uint64_t new_bytes = bytes_seen_;
  if (!add(new_bytes, event_bytes) || !add(new_bytes, 1)) {
    return fail(budget_error("query result byte accounting overflow"));
  }
  std::uint64_t new_rows = rows_seen_;
  std::uint64_t new_nodes = nodes_seen_;
  std::uint64_t new_rels = relationships_seen_;
  if (batch) {
    if (batch->failure) return fail(*batch->failure);
    if (!add(new_rows, batch->rows)) return fail(budget_error("query row accounting overflow"));
    if (!add(new_nodes, batch->nodes)) return fail(budget_error("query node accounting overflow"));
    if (!add(new_rels, batch->relationships)) return fail(budget_error("query relationship accounting overflow"));
  }
  const std::pair<std::string_view, std::pair<std::uint64_t, std::uint64_t>> checks[] = {
      {"rows", {new_rows, limits_.rows}},
      {"bytes", {new_bytes, limits_.bytes}},
      {"nodes", {new_nodes, limits_.nodes}},
      {"relationships", {new_rels, limits_.edges}}};
  for (const auto& [name, totals] : checks) {
    if (totals.first > totals.second) {
      return fail(budget_error(
          fmt::format("query result exceeds the caller's {} limit ({}/{})", name, totals.first, totals.second)));
    }
  }
  rows_seen_ = new_rows;
  bytes_seen_ = new_bytes;
  nodes_seen_ = new_nodes;
  relationships_seen_ = new_rels;
  return {};
}

void QueryResultBudget::finish_summary(SummaryEvent& summary) const {
  auto now = types::MonotonicClock::now();
  auto elapsed = now > started_at_ ? now - started_at_ : types::MonotonicClock::duration::zero();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  summary.statistics.elapsed_ms = static_cast<std::uint64_t>(ms < 0 ? 0 : ms);
  summary.statistics.elapsed_us = static_cast<std::uint64_t>(us < 0 ? 0 : us);
  summary.statistics.nodes = nodes_seen_;
  summary.statistics.edges = relationships_seen_;
}

}  // namespace qv::server
