#include "server/protocol/events.h"

#include <nlohmann/json.hpp>

#include "server/protocol/json_text.h"
#include "server/protocol/wire_reader.h"
#include "types/error_json.h"

namespace qv::server {

namespace {

constexpr std::array<std::string_view, 5> kKinds = {"catalog", "schema", "batch", "summary", "error"};

constexpr std::array<std::string_view, 7> kCatalogFields = {
    "project_id", "schema_revision", "labels", "relationship_types", "properties", "functions", "indexes"};
constexpr std::array<std::string_view, 2> kSchemaFields = {"request_id", "columns"};
constexpr std::array<std::string_view, 4> kBatchFields = {"request_id", "sequence", "row_count", "columns"};
constexpr std::array<std::string_view, 5> kSummaryFields = {"request_id", "bookmark", "statistics", "truncated",
                                                            "truncation_reason"};
constexpr std::array<std::string_view, 5> kErrorFields = {"request_id", "code", "message", "retryable",
                                                          "retry_after_ms"};
constexpr std::array<std::string_view, 3> kQueryColumnFields = {"name", "value_type", "nullable"};
constexpr std::array<std::string_view, 3> kBatchColumnFields = {"name", "value_type", "values"};
constexpr std::array<std::string_view, 6> kStatisticsFields = {"elapsed_ms", "elapsed_us", "rows",
                                                               "nodes",      "edges",      "updates"};
constexpr std::array<std::string_view, 2> kBookmarkFields = {"term", "index"};

template <typename Out>
void write_key(Out& out, std::string_view key) {
  out += ',';
  append_json_string(out, key);
  out += ':';
}

template <typename Out>
void write_string_list(Out& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, list[i]);
  }
  out += ']';
}

template <typename Out>
void write_uuid(Out& out, const types::Uuid& id) {
  if constexpr (std::is_same_v<Out, JsonSize>) {
    out.bytes += 38;  // 36 hyphenated hex characters in quotes
  } else {
    out += '"';
    out += id.to_string();
    out += '"';
  }
}

template <typename Out>
void write_head(Out& out, std::string_view kind, const types::Uuid& request_id) {
  out += R"({"type":")";
  out += kind;
  out += R"(","request_id":)";
  write_uuid(out, request_id);
}

// ---- reading ----

using wire::ReadResult;

#define QV_READ(var, expr)                                          \
  auto var##_r = (expr);                                            \
  if (!var##_r) return std::unexpected(std::move(var##_r).error()); \
  auto var = std::move(*var##_r)

ReadResult<types::Uuid> read_uuid(const JsonValue& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a formatted UUID string"));
  auto id = types::Uuid::parse(v.text);
  if (!id) return std::unexpected("UUID parsing failed: " + id.error());
  return *id;
}

ReadResult<std::vector<std::string>> read_string_list(const JsonValue& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    QV_READ(s, wire::read_string(item));
    out.push_back(std::move(s));
  }
  return out;
}

// Only for the error code, whose reader lives beside the codes.
nlohmann::json to_library_json(const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::Null: return nullptr;
    case JsonValue::Kind::Bool: return v.boolean;
    case JsonValue::Kind::Int: return v.int_value;
    case JsonValue::Kind::UInt: return v.uint_value;
    case JsonValue::Kind::Float: return v.float_value;
    case JsonValue::Kind::String: return v.text;
    case JsonValue::Kind::Array: {
      auto a = nlohmann::json::array();
      for (const auto& item : v.items) a.push_back(to_library_json(item));
      return a;
    }
    case JsonValue::Kind::Object: {
      auto o = nlohmann::json::object();
      for (const auto& [k, m] : v.members) o[k] = to_library_json(m);
      return o;
    }
  }
  return nullptr;
}

template <std::size_t N>
ReadResult<void> require(const std::array<const JsonValue*, N>& slots, const std::array<std::string_view, N>& names,
                         std::initializer_list<std::size_t> optional) {
  for (std::size_t i = 0; i < N; ++i) {
    bool opt = false;
    for (std::size_t o : optional) opt |= (o == i);
    if (!opt && !slots[i]) return std::unexpected(wire::missing_field(names[i]));
  }
  return {};
}

ReadResult<types::Bookmark> read_bookmark(const JsonValue& v) {
  QV_READ(slots, wire::read_record<2>(v, {kBookmarkFields, false, true, "struct Bookmark", 0}));
  auto ok = require(slots, kBookmarkFields, {});
  if (!ok) return std::unexpected(ok.error());
  QV_READ(term, wire::read_u64(*slots[0]));
  QV_READ(index, wire::read_u64(*slots[1]));
  return types::Bookmark{term, index};
}

ReadResult<QueryStatistics> read_statistics(const JsonValue& v) {
  QV_READ(slots, wire::read_record<6>(v, {kStatisticsFields, true, true, "struct QueryStatistics", 0}));
  auto ok = require(slots, kStatisticsFields, {1});
  if (!ok) return std::unexpected(ok.error());
  std::uint64_t values[6] = {};
  for (std::size_t i = 0; i < 6; ++i) {
    if (!slots[i]) continue;
    QV_READ(n, wire::read_u64(*slots[i]));
    values[i] = n;
  }
  return QueryStatistics{values[0], values[1], values[2], values[3], values[4], values[5]};
}

ReadResult<std::vector<QueryColumn>> read_query_columns(const JsonValue& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<QueryColumn> out;
  for (const auto& item : v.items) {
    QV_READ(slots, wire::read_record<3>(item, {kQueryColumnFields, true, true, "struct QueryColumn", 0}));
    auto ok = require(slots, kQueryColumnFields, {});
    if (!ok) return std::unexpected(ok.error());
    QV_READ(name, wire::read_string(*slots[0]));
    QV_READ(type, wire::read_string(*slots[1]));
    QV_READ(nullable, wire::read_bool(*slots[2]));
    out.push_back(QueryColumn{std::move(name), std::move(type), nullable});
  }
  return out;
}

ReadResult<std::vector<BatchColumn>> read_batch_columns(const JsonValue& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<BatchColumn> out;
  for (const auto& item : v.items) {
    QV_READ(slots, wire::read_record<3>(item, {kBatchColumnFields, true, true, "struct BatchColumn", 0}));
    auto ok = require(slots, kBatchColumnFields, {});
    if (!ok) return std::unexpected(ok.error());
    QV_READ(name, wire::read_string(*slots[0]));
    QV_READ(type, wire::read_string(*slots[1]));
    const JsonValue& values = *slots[2];
    if (!values.is_array()) return std::unexpected(invalid_type(values, "a sequence"));
    BatchColumn column{std::move(name), std::move(type), {}};
    column.values.reserve(values.items.size());
    for (const auto& x : values.items) {
      QV_READ(value, TypedValue::deserialize(x));
      column.values.push_back(std::move(value));
    }
    out.push_back(std::move(column));
  }
  return out;
}

ReadResult<QueryStreamEvent> read_catalog(const JsonValue& v) {
  QV_READ(slots,
          wire::read_record<7>(v, {kCatalogFields, false, false, "struct variant QueryStreamEvent::Catalog", 0}));
  auto ok = require(slots, kCatalogFields, {0});
  if (!ok) return std::unexpected(ok.error());
  CatalogEvent c;
  if (slots[0] && !slots[0]->is_null()) {
    QV_READ(id, read_uuid(*slots[0]));
    c.project_id = types::ProjectId{id};
  }
  QV_READ(rev, wire::read_u64(*slots[1]));
  c.schema_revision = rev;
  std::vector<std::string>* lists[5] = {&c.labels, &c.relationship_types, &c.properties, &c.functions, &c.indexes};
  for (std::size_t i = 0; i < 5; ++i) {
    QV_READ(list, read_string_list(*slots[i + 2]));
    *lists[i] = std::move(list);
  }
  return QueryStreamEvent(std::move(c));
}

// Fields of the four kinds with a request id, by name from an object or in
// order from the positional form.
template <std::size_t N>
ReadResult<std::array<const JsonValue*, N>> kind_fields(const JsonValue& v, std::span<const JsonValue> positional,
                                                        bool is_positional,
                                                        const std::array<std::string_view, N>& names,
                                                        std::string_view variant,
                                                        std::initializer_list<std::size_t> optional) {
  std::array<const JsonValue*, N> slots{};
  if (is_positional) {
    if (positional.size() != N) {
      if (positional.size() < N) {
        return std::unexpected(
            fmt::format("invalid length {}, expected struct variant QueryStreamEvent::{} with {} elements",
                        positional.size(), variant, N));
      }
      return std::unexpected(fmt::format("invalid length {}, expected {} elements in sequence", positional.size(), N));
    }
    for (std::size_t i = 0; i < N; ++i) slots[i] = &positional[i];
    return slots;
  }
  for (const auto& [name, value] : v.members) {
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == name) {
        if (slots[i]) return std::unexpected(wire::duplicate_field(name));
        slots[i] = &value;
      }
    }
  }
  auto ok = require(slots, names, optional);
  if (!ok) return std::unexpected(ok.error());
  return slots;
}

ReadResult<QueryStreamEvent> read_event(const JsonValue& v) {
  const JsonValue* tag = nullptr;
  std::span<const JsonValue> positional;
  bool is_positional = false;
  if (v.is_object()) {
    for (const auto& [name, value] : v.members) {
      if (name != "type") continue;
      if (tag) return std::unexpected(wire::duplicate_field("type"));
      tag = &value;
    }
    if (!tag) return std::unexpected(wire::missing_field("type"));
  } else if (v.is_array()) {
    if (v.items.empty()) return std::unexpected(wire::missing_field("type"));
    tag = &v.items.front();
    positional = std::span<const JsonValue>(v.items).subspan(1);
    is_positional = true;
  } else {
    return std::unexpected(invalid_type(v, "internally tagged enum QueryStreamEvent"));
  }
  if (!tag->is_string()) return std::unexpected(invalid_type(*tag, "variant identifier"));
  std::size_t kind = 0;
  while (kind < kKinds.size() && kKinds[kind] != tag->text) ++kind;
  if (kind == kKinds.size()) {
    return std::unexpected(fmt::format(
        "unknown variant `{}`, expected one of `catalog`, `schema`, `batch`, `summary`, `error`", tag->text));
  }
  switch (kind) {
    case 0:
      if (is_positional) return std::unexpected(invalid_type(v, "struct variant QueryStreamEvent::Catalog"));
      return read_catalog(v);
    case 1: {
      QV_READ(s, kind_fields(v, positional, is_positional, kSchemaFields, "Schema", {}));
      QV_READ(id, read_uuid(*s[0]));
      QV_READ(columns, read_query_columns(*s[1]));
      return QueryStreamEvent(SchemaEvent{id, std::move(columns)});
    }
    case 2: {
      QV_READ(s, kind_fields(v, positional, is_positional, kBatchFields, "Batch", {}));
      QV_READ(id, read_uuid(*s[0]));
      QV_READ(sequence, wire::read_u64(*s[1]));
      QV_READ(rows, wire::read_u64(*s[2]));
      QV_READ(columns, read_batch_columns(*s[3]));
      return QueryStreamEvent(BatchEvent{id, sequence, rows, std::move(columns)});
    }
    case 3: {
      QV_READ(s, kind_fields(v, positional, is_positional, kSummaryFields, "Summary", {4}));
      QV_READ(id, read_uuid(*s[0]));
      QV_READ(bookmark, read_bookmark(*s[1]));
      QV_READ(stats, read_statistics(*s[2]));
      QV_READ(truncated, wire::read_bool(*s[3]));
      SummaryEvent e{id, bookmark, stats, truncated, std::nullopt};
      if (s[4] && !s[4]->is_null()) {
        QV_READ(reason, wire::read_string(*s[4]));
        e.truncation_reason = std::move(reason);
      }
      return QueryStreamEvent(std::move(e));
    }
    default: {
      QV_READ(s, kind_fields(v, positional, is_positional, kErrorFields, "Error", {4}));
      QV_READ(id, read_uuid(*s[0]));
      auto code = types::error_code_from_json(to_library_json(*s[1]));
      if (!code) return std::unexpected(code.error());
      QV_READ(message, wire::read_string(*s[2]));
      QV_READ(retryable, wire::read_bool(*s[3]));
      ErrorEvent e{id, *code, std::move(message), retryable, std::nullopt};
      if (s[4] && !s[4]->is_null()) {
        QV_READ(after, wire::read_u64(*s[4]));
        e.retry_after_ms = after;
      }
      return QueryStreamEvent(std::move(e));
    }
  }
}

}  // namespace

std::string EventReadError::display() const { return fmt::format("{} at line {} column {}", message, line, column); }

std::string_view QueryStreamEvent::tag() const noexcept { return kKinds[storage_.index()]; }

namespace {

template <typename Out>
void write_event(Out& out, const QueryStreamEvent::Storage& storage) {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, CatalogEvent>) {
          out += R"({"type":"catalog","project_id":)";
          if (e.project_id) {
            write_uuid(out, e.project_id->uuid);
          } else {
            out += "null";
          }
          write_key(out, "schema_revision");
          append_u64(out, e.schema_revision);
          write_key(out, "labels");
          write_string_list(out, e.labels);
          write_key(out, "relationship_types");
          write_string_list(out, e.relationship_types);
          write_key(out, "properties");
          write_string_list(out, e.properties);
          write_key(out, "functions");
          write_string_list(out, e.functions);
          write_key(out, "indexes");
          write_string_list(out, e.indexes);
          out += '}';
        } else if constexpr (std::is_same_v<T, SchemaEvent>) {
          write_head(out, "schema", e.request_id);
          out += R"(,"columns":[)";
          for (std::size_t i = 0; i < e.columns.size(); ++i) {
            if (i) out += ',';
            out += R"({"name":)";
            append_json_string(out, e.columns[i].name);
            out += R"(,"value_type":)";
            append_json_string(out, e.columns[i].value_type);
            out += e.columns[i].nullable ? R"(,"nullable":true})" : R"(,"nullable":false})";
          }
          out += "]}";
        } else if constexpr (std::is_same_v<T, BatchEvent>) {
          write_head(out, "batch", e.request_id);
          write_key(out, "sequence");
          append_u64(out, e.sequence);
          write_key(out, "row_count");
          append_u64(out, e.row_count);
          out += R"(,"columns":[)";
          for (std::size_t i = 0; i < e.columns.size(); ++i) {
            if (i) out += ',';
            out += R"({"name":)";
            append_json_string(out, e.columns[i].name);
            out += R"(,"value_type":)";
            append_json_string(out, e.columns[i].value_type);
            out += R"(,"values":[)";
            const auto& values = e.columns[i].values;
            for (std::size_t j = 0; j < values.size(); ++j) {
              if (j) out += ',';
              if constexpr (std::is_same_v<Out, JsonSize>) {
                out.bytes += values[j].serialized_size();
              } else {
                values[j].serialize(out);
              }
            }
            out += "]}";
          }
          out += "]}";
        } else if constexpr (std::is_same_v<T, SummaryEvent>) {
          write_head(out, "summary", e.request_id);
          out += R"(,"bookmark":{"term":)";
          append_u64(out, e.bookmark.term);
          out += R"(,"index":)";
          append_u64(out, e.bookmark.index);
          out += R"(},"statistics":{"elapsed_ms":)";
          append_u64(out, e.statistics.elapsed_ms);
          out += R"(,"elapsed_us":)";
          append_u64(out, e.statistics.elapsed_us);
          out += R"(,"rows":)";
          append_u64(out, e.statistics.rows);
          out += R"(,"nodes":)";
          append_u64(out, e.statistics.nodes);
          out += R"(,"edges":)";
          append_u64(out, e.statistics.edges);
          out += R"(,"updates":)";
          append_u64(out, e.statistics.updates);
          out += e.truncated ? R"(},"truncated":true,"truncation_reason":)"
                             : R"(},"truncated":false,"truncation_reason":)";
          if (e.truncation_reason) {
            append_json_string(out, *e.truncation_reason);
          } else {
            out += "null";
          }
          out += '}';
        } else if constexpr (std::is_same_v<T, ErrorEvent>) {
          write_head(out, "error", e.request_id);
          out += R"(,"code":")";
          out += types::wire_name_view(e.code);
          out += R"(","message":)";
          append_json_string(out, e.message);
          out += e.retryable ? R"(,"retryable":true,"retry_after_ms":)" : R"(,"retryable":false,"retry_after_ms":)";
          if (e.retry_after_ms) {
            append_u64(out, *e.retry_after_ms);
          } else {
            out += "null";
          }
          out += '}';
        }
      },
      storage);
}

}  // namespace

void QueryStreamEvent::serialize_into(std::string& out) const { write_event(out, storage_); }

std::uint64_t QueryStreamEvent::serialized_size() const {
  JsonSize size;
  write_event(size, storage_);
  return size.bytes;
}

std::expected<QueryStreamEvent, EventReadError> QueryStreamEvent::deserialize(std::string_view text) {
  auto tree = parse_json(text);
  if (!tree) return std::unexpected(EventReadError{tree.error().message, tree.error().line, tree.error().column});
  auto event = read_event(*tree);
  if (!event) {
    // Field errors are found once the event object has been read: report
    // its end.
    std::size_t end = text.size();
    while (end > 0 &&
           (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' || text[end - 1] == '\r')) {
      --end;
    }
    auto [line, column] = line_column(text, end);
    return std::unexpected(EventReadError{std::move(event).error(), line, column});
  }
  return std::move(*event);
}

}  // namespace qv::server
