#include "query/query.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "server/protocol/json_text.h"
#include "server/protocol/wire_reader.h"
#include "types/fresh_ids.h"

namespace qv::query {

using server::JsonValue;

Query::Query() = default;
Query::Query(const Query&) = default;
Query::Query(Query&&) noexcept = default;
Query& Query::operator=(const Query&) = default;
Query& Query::operator=(Query&&) noexcept = default;
Query::~Query() = default;

namespace {

// The characters with the Unicode White_Space property.
bool is_white_space(utf8proc_int32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
}

bool blank(std::string_view text) {
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0 || !is_white_space(cp)) return false;
    p += n;
    left -= n;
  }
  return true;
}

constexpr std::string_view kOptionsExpectation = "struct QueryOptions with 3 elements";
constexpr std::array<std::string_view, 3> kOptionFields = {"bookmark", "consistency", "limits"};
constexpr std::array<std::string_view, 2> kBookmarkFields = {"term", "index"};

ClientError decode_error(std::string text) { return ClientError::decode(std::move(text)); }

ClientResult<std::optional<types::Bookmark>> read_bookmark(const JsonValue* v) {
  if (!v || v->is_null()) return std::nullopt;
  auto slots = server::wire::read_record<2>(*v, {kBookmarkFields, false, true, "struct Bookmark", 0});
  if (!slots) return fail(decode_error(std::move(slots).error()));
  types::Bookmark out;
  std::uint64_t* fields[2] = {&out.term, &out.index};
  for (std::size_t i = 0; i < 2; ++i) {
    if (!(*slots)[i]) return fail(decode_error(server::wire::missing_field(kBookmarkFields[i])));
    auto n = server::wire::read_u64(*(*slots)[i]);
    if (!n) return fail(decode_error(std::move(n).error()));
    *fields[i] = *n;
  }
  return out;
}

ClientResult<void> read_consistency(const JsonValue* v) {
  if (!v) return {};
  if (!v->is_string()) return fail(decode_error(server::invalid_type(*v, "variant identifier")));
  if (!types::commit_acknowledgement_from_name(v->text)) {
    static constexpr std::array<std::string_view, 1> kNames = {"PUBLISHED"};
    return fail(decode_error(types::unknown_variant_message(v->text, kNames)));
  }
  return {};
}

// Python-side documents arrive as plain JSON trees; the options reader works
// on the order-keeping form.
ClientResult<JsonValue> to_tree(const nlohmann::json& j, std::size_t depth) {
  if (depth > server::kJsonMaxDepth) return fail(decode_error("recursion limit exceeded"));
  JsonValue out;
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: break;
    case nlohmann::json::value_t::boolean:
      out.kind = JsonValue::Kind::Bool;
      out.boolean = j.get<bool>();
      break;
    case nlohmann::json::value_t::number_integer: {
      auto n = j.get<std::int64_t>();
      if (n < 0) {
        out.kind = JsonValue::Kind::Int;
        out.int_value = n;
      } else {
        out.kind = JsonValue::Kind::UInt;
        out.uint_value = static_cast<std::uint64_t>(n);
      }
      break;
    }
    case nlohmann::json::value_t::number_unsigned:
      out.kind = JsonValue::Kind::UInt;
      out.uint_value = j.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_float:
      out.kind = JsonValue::Kind::Float;
      out.float_value = j.get<double>();
      break;
    case nlohmann::json::value_t::string:
      out.kind = JsonValue::Kind::String;
      out.text = j.get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::binary: return fail(decode_error("invalid type: byte array"));
    case nlohmann::json::value_t::array:
      out.kind = JsonValue::Kind::Array;
      out.items.reserve(j.size());
      for (const auto& item : j) {
        auto v = to_tree(item, depth + 1);
        if (!v) return fail(std::move(v).error());
        out.items.push_back(std::move(*v));
      }
      break;
    case nlohmann::json::value_t::object:
      out.kind = JsonValue::Kind::Object;
      for (const auto& [key, item] : j.items()) {
        auto v = to_tree(item, depth + 1);
        if (!v) return fail(std::move(v).error());
        out.members.push_back(server::JsonMember{key, std::move(*v)});
      }
      break;
  }
  return out;
}

void append_strings(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    server::append_json_string(out, items[i]);
  }
  out += ']';
}

bool add(std::uint64_t& total, std::uint64_t n) noexcept { return !__builtin_add_overflow(total, n, &total); }

bool count_into(const server::TypedValue& value, std::uint64_t& nodes, std::uint64_t& rels) {
  // Explicit stack: values from a remote peer may nest deeply.
  std::vector<const server::TypedValue*> stack{&value};
  while (!stack.empty()) {
    const server::TypedValue* v = stack.back();
    stack.pop_back();
    switch (v->tag()) {
      case server::TypedTag::Node:
        if (!add(nodes, 1)) return false;
        break;
      case server::TypedTag::Relationship:
        if (!add(rels, 1)) return false;
        break;
      case server::TypedTag::Path: {
        const auto* p = v->get_if<server::PathValue>();
        if (!add(nodes, p->nodes.size()) || !add(rels, p->relationships.size())) return false;
        break;
      }
      case server::TypedTag::List:
        for (const auto& item : v->get_if<server::ListValue>()->items) stack.push_back(&item);
        break;
      case server::TypedTag::Map:
        for (const auto& [key, item] : v->get_if<server::MapValue>()->entries) stack.push_back(&item);
        break;
      default: break;
    }
  }
  return true;
}

}  // namespace

ClientResult<void> Query::validate() const {
  if (blank(cypher)) return fail(ClientError::invalid_configuration("Cypher is empty"));
  if (limits.rows == 0 || limits.bytes == 0 || limits.nodes == 0 || limits.edges == 0) {
    return fail(ClientError::invalid_configuration("query result limits must be non-zero"));
  }
  return {};
}

server::QueryRequest Query::into_protocol() && {
  server::QueryRequest request;
  request.request_id = types::fresh_uuid();
  request.project_id = project_id;
  request.query = std::move(cypher);
  request.parameters = std::move(parameters);
  request.resolved = std::move(resolved);
  request.consistency = types::CommitAcknowledgement::PUBLISHED;
  request.bookmark = bookmark;
  request.limits = limits;
  request.deadline.reset();
  request.cancellation = types::CancellationToken();
  request.connection = types::fresh_connection_id();
  return request;
}

ClientResult<void> configure_query(Query& query, const JsonValue& options) {
  std::array<const JsonValue*, 3> slots{};
  if (options.is_object()) {
    auto read = server::wire::read_record<3>(options, {kOptionFields, true, false, kOptionsExpectation, 0});
    if (!read) return fail(decode_error(std::move(read).error()));
    slots = *read;
  } else if (options.is_array()) {
    const std::size_t n = options.items.size();
    if (n == 0 || n > 3)
      return fail(decode_error(fmt::format("invalid length {}, expected {}", n, kOptionsExpectation)));
    for (std::size_t i = 0; i < n; ++i) slots[i] = &options.items[i];
  } else {
    return fail(decode_error(server::invalid_type(options, kOptionsExpectation)));
  }
  auto bookmark = read_bookmark(slots[0]);
  if (!bookmark) return fail(std::move(bookmark).error());
  if (auto c = read_consistency(slots[1]); !c) return c;
  QueryLimits limits;
  if (slots[2]) {
    auto read = QueryLimits::deserialize(*slots[2]);
    if (!read) return fail(decode_error(std::move(read).error()));
    limits = *read;
  }
  query.bookmark = *bookmark;
  query.limits = limits;
  return query.validate();
}

ClientResult<void> configure_query(Query& query, const nlohmann::json& options) {
  auto tree = to_tree(options, 0);
  if (!tree) return fail(std::move(tree).error());
  return configure_query(query, *tree);
}

namespace {

// What every folded batch must be: `row_count` values in each column, and
// no more rows than a result can hold after the `held` ones.
ClientResult<void> check_batch(std::uint64_t held, std::uint64_t row_count,
                               const std::vector<server::BatchColumn>& columns) {
  for (const auto& column : columns) {
    if (column.values.size() != row_count) {
      return fail(ClientError::malformed("column lengths do not match the batch row count"));
    }
  }
  if (row_count > std::vector<Row>().max_size() - held) {
    return fail(ClientError::malformed("batch row count exceeds what a result can hold"));
  }
  return {};
}

}  // namespace

ClientResult<void> append_batch(QueryResult& result, std::uint64_t row_count,
                                std::vector<server::BatchColumn> columns) {
  if (auto checked = check_batch(result.rows.size(), row_count, columns); !checked) return checked;
  const auto rows = static_cast<std::size_t>(row_count);
  // No exact reserve: a result folds hundreds of batches, and room made for
  // exactly one more would move every row held at each of them; push_back
  // grows geometrically.
  for (std::size_t r = 0; r < rows; ++r) {
    Row row;
    row.reserve(columns.size());
    // Each value is read once, so it can be moved rather than copied.
    for (auto& column : columns) row.push_back(std::move(column.values[r]));
    result.rows.push_back(std::move(row));
  }
  return {};
}

ClientResult<void> EventFold::add(server::QueryStreamEvent event) {
  return std::visit(
      [&](auto& e) -> ClientResult<void> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, server::CatalogEvent>) {
          result_.catalog = std::move(e);
        } else if constexpr (std::is_same_v<T, server::SchemaEvent>) {
          result_.columns = std::move(e.columns);
        } else if constexpr (std::is_same_v<T, server::BatchEvent>) {
          if (!consumer_) return append_batch(result_, e.row_count, std::move(e.columns));
          if (auto checked = check_batch(consumed_rows_, e.row_count, e.columns); !checked) return checked;
          consumed_rows_ += e.row_count;
          return consumer_(e.row_count, e.columns);
        } else if constexpr (std::is_same_v<T, server::SummaryEvent>) {
          result_.summary = QuerySummary{e.bookmark, e.statistics, e.truncated, std::move(e.truncation_reason)};
        } else {
          return fail(
              ClientError::database(types::wire_name(e.code), std::move(e.message), e.retryable, e.retry_after_ms));
        }
        return {};
      },
      event.storage());
}

ClientResult<QueryResult> fold_events(std::vector<server::QueryStreamEvent> events, BatchConsumer consumer) {
  EventFold fold(std::move(consumer));
  if (!fold.consumer_) {
    // Room for every batch's rows at once (counted by their values, so a
    // malformed count claims nothing), not grown batch by batch.
    std::size_t held = 0;
    for (const auto& event : events) {
      if (const auto* batch = event.get_if<server::BatchEvent>(); batch && !batch->columns.empty())
        held += batch->columns.front().values.size();
    }
    fold.result_.rows.reserve(held);
  }
  for (auto& event : events) {
    if (auto r = fold.add(std::move(event)); !r) return fail(std::move(r).error());
  }
  return std::move(fold).take();
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> typed_graph_counts(const server::TypedValue& value) {
  std::uint64_t nodes = 0;
  std::uint64_t rels = 0;
  if (!count_into(value, nodes, rels)) return std::nullopt;
  return std::pair{nodes, rels};
}

namespace {

// The document, with its rows or with an empty rows array in their place.
std::string result_document(const QueryResult& result, bool with_rows) {
  const auto& [catalog, columns, rows, summary] = result;
  std::string out = R"({"catalog":)";
  if (catalog) {
    out += R"({"project_id":)";
    if (catalog->project_id) {
      server::append_json_string(out, catalog->project_id->to_string());
    } else {
      out += "null";
    }
    out += R"(,"schema_revision":)";
    server::append_u64(out, catalog->schema_revision);
    out += R"(,"labels":)";
    append_strings(out, catalog->labels);
    out += R"(,"relationship_types":)";
    append_strings(out, catalog->relationship_types);
    out += R"(,"properties":)";
    append_strings(out, catalog->properties);
    out += R"(,"functions":)";
    append_strings(out, catalog->functions);
    out += R"(,"indexes":)";
    append_strings(out, catalog->indexes);
    out += '}';
  } else {
    out += "null";
  }
  out += R"(,"columns":[)";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ',';
    out += R"({"name":)";
    server::append_json_string(out, columns[i].name);
    out += R"(,"value_type":)";
    server::append_json_string(out, columns[i].value_type);
    out += columns[i].nullable ? R"(,"nullable":true})" : R"(,"nullable":false})";
  }
  out += R"(],"rows":[)";
  for (std::size_t r = 0; with_rows && r < rows.size(); ++r) {
    if (r) out += ',';
    out += '[';
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      if (c) out += ',';
      rows[r][c].serialize(out);
    }
    out += ']';
  }
  out += R"(],"summary":{"bookmark":)";
  if (summary.bookmark) {
    out += R"({"term":)";
    server::append_u64(out, summary.bookmark->term);
    out += R"(,"index":)";
    server::append_u64(out, summary.bookmark->index);
    out += '}';
  } else {
    out += "null";
  }
  const auto& s = summary.statistics;
  out += R"(,"statistics":{"elapsed_ms":)";
  server::append_u64(out, s.elapsed_ms);
  out += R"(,"elapsed_us":)";
  server::append_u64(out, s.elapsed_us);
  out += R"(,"rows":)";
  server::append_u64(out, s.rows);
  out += R"(,"nodes":)";
  server::append_u64(out, s.nodes);
  out += R"(,"edges":)";
  server::append_u64(out, s.edges);
  out += R"(,"updates":)";
  server::append_u64(out, s.updates);
  out +=
      summary.truncated ? R"(},"truncated":true,"truncation_reason":)" : R"(},"truncated":false,"truncation_reason":)";
  if (summary.truncation_reason) {
    server::append_json_string(out, *summary.truncation_reason);
  } else {
    out += "null";
  }
  out += "}}";
  return out;
}

// The length of the document's text, its rows measured without writing
// them: a large answer's check makes no copy of it as text.
std::uint64_t document_bytes(const QueryResult& result) {
  std::uint64_t bytes = result_document(result, false).size();
  for (std::size_t r = 0; r < result.rows.size(); ++r) {
    const Row& row = result.rows[r];
    // The row's brackets and the commas between its values, and before it
    // unless it is the first.
    std::uint64_t row_bytes = 2 + (r > 0 ? 1 : 0) + (row.empty() ? 0 : row.size() - 1);
    for (const auto& value : row) {
      if (!add(row_bytes, value.serialized_size())) return UINT64_MAX;
    }
    if (!add(bytes, row_bytes)) return UINT64_MAX;
  }
  return bytes;
}

}  // namespace

std::string QueryResult::to_json() const { return result_document(*this, true); }

namespace {

std::unexpected<ClientError> limit_exceeded(std::string_view name, std::uint64_t actual, std::uint64_t limit) {
  return fail(ClientError::database(
      "RESULT_BUDGET_EXCEEDED", fmt::format("query result exceeds the caller's {} limit ({}/{})", name, actual, limit),
      false, std::nullopt));
}

}  // namespace

ClientResult<ResultCounts> enforce_result_limits(const QueryResult& result, const QueryLimits& limits) {
  const std::uint64_t bytes = document_bytes(result);
  ResultCounts counts;
  counts.rows = result.rows.size();
  for (const auto& row : result.rows) {
    for (const auto& value : row) {
      auto c = query::typed_graph_counts(value);
      if (!c || !add(counts.nodes, c->first) || !add(counts.relationships, c->second)) {
        return fail(ClientError::malformed("graph result accounting overflow"));
      }
    }
  }
  const std::tuple<std::string_view, std::uint64_t, std::uint64_t> checks[] = {
      {"rows", counts.rows, limits.rows},
      {"bytes", bytes, limits.bytes},
      {"nodes", counts.nodes, limits.nodes},
      {"relationships", counts.relationships, limits.edges}};
  for (const auto& [name, actual, limit] : checks) {
    if (actual > limit) return limit_exceeded(name, actual, limit);
  }
  return counts;
}

ResultLimitGuard::ResultLimitGuard(const QueryLimits& limits, const QueryResult& head, std::uint64_t default_bytes)
    : limits_(limits), default_bytes_(default_bytes), bytes_(head.to_json().size()) {}

ClientResult<void> ResultLimitGuard::add_row(const Row& row) {
  // The row's array, and the comma before it unless it is the first; the
  // summary of the finished result can only be longer than the head's.
  std::uint64_t row_bytes = 2 + (rows_ > 0 ? 1 : 0) + (row.empty() ? 0 : row.size() - 1);
  for (const auto& value : row) {
    if (!add(row_bytes, value.serialized_size())) return limit_exceeded("bytes", UINT64_MAX, limits_.bytes);
  }
  ++rows_;
  if (rows_ > limits_.rows) return limit_exceeded("rows", rows_, limits_.rows);
  if (!add(bytes_, row_bytes)) bytes_ = UINT64_MAX;
  if (bytes_ > limits_.bytes) return limit_exceeded("bytes", bytes_, limits_.bytes);
  if (limits_.bytes == server::kNoLimit && bytes_ > default_bytes_) {
    return fail(ClientError::database("RESULT_BUDGET_EXCEEDED",
                                      fmt::format("query result exceeds the client's default bytes limit ({}/{}); "
                                                  "a bytes limit of the query's own raises it",
                                                  bytes_, default_bytes_),
                                      false, std::nullopt));
  }
  return {};
}

}  // namespace qv::query
