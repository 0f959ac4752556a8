#include "server/server/typed_measure.h"

#include <cmath>

#include "server/protocol/json_text.h"
#include "server/protocol/typed_payload.h"
#include "server/protocol/typed_value.h"
#include "server/server/conversion.h"

namespace qv::server {

using execution::ResultValue;
using types::ErrorCode;
using types::fail;
using types::Result;
using types::ScalarValue;

namespace {

// Each step mirrors the conversion into a typed value (its depth rule and
// failures) and that value's writer (its text), in one walk.
template <typename Out>
class Writer {
 public:
  Writer(Out& out, TypedCounts& counts) : out_(out), counts_(counts) {}

  Result<void> envelope(const ResultValue& value, std::size_t depth) {
    if (depth > kMaxValueDepth) return fail(too_deep());
    switch (value.kind()) {
      case ResultValue::Kind::Scalar: return scalar(*value.as_scalar(), depth);
      case ResultValue::Kind::Node:
        ++counts_.nodes;
        open(TypedTag::Node);
        QV_CHECK(node(*value.as_node(), depth));
        out_ += '}';
        return {};
      case ResultValue::Kind::Relationship:
        ++counts_.relationships;
        open(TypedTag::Relationship);
        QV_CHECK(relationship(*value.as_relationship(), depth));
        out_ += '}';
        return {};
      case ResultValue::Kind::Path: {
        const auto& path = *value.as_path();
        counts_.nodes += path.nodes.size();
        counts_.relationships += path.relationships.size();
        open(TypedTag::Path);
        out_ += R"({"nodes":[)";
        for (std::size_t i = 0; i < path.nodes.size(); ++i) {
          if (i) out_ += ',';
          QV_CHECK(node(path.nodes[i], depth));
        }
        out_ += R"(],"relationships":[)";
        for (std::size_t i = 0; i < path.relationships.size(); ++i) {
          if (i) out_ += ',';
          QV_CHECK(relationship(path.relationships[i], depth));
        }
        out_ += "]}}";
        return {};
      }
      case ResultValue::Kind::Vector: {
        open(TypedTag::Vector);
        out_ += '[';
        const auto& v = *value.as_vector();
        for (std::size_t i = 0; i < v.size(); ++i) {
          if (i) out_ += ',';
          if (std::isfinite(v[i])) {
            append_f32(out_, v[i]);
          } else {
            out_ += "null";
          }
        }
        out_ += "]}";
        return {};
      }
      case ResultValue::Kind::List: {
        open(TypedTag::List);
        out_ += '[';
        bool first = true;
        for (const auto& item : *value.as_list()) {
          if (!first) out_ += ',';
          first = false;
          QV_CHECK(envelope(item, depth + 1));
        }
        out_ += "]}";
        return {};
      }
      case ResultValue::Kind::Map: {
        open(TypedTag::Map);
        out_ += '{';
        bool first = true;
        for (const auto& [key, item] : *value.as_map()) {
          if (!first) out_ += ',';
          first = false;
          append_json_string(out_, key);
          out_ += ':';
          QV_CHECK(envelope(item, depth + 1));
        }
        out_ += "}}";
        return {};
      }
    }
    return fail(types::Error(ErrorCode::Internal, "unknown result value kind"));
  }

 private:
  static types::Error too_deep() {
    return types::Error(ErrorCode::InvalidData, "result value nests deeper than 128 levels");
  }

  // {"type":"<tag>","value": — the caller writes the payload and the brace.
  void open(TypedTag tag) {
    out_ += R"({"type":")";
    out_ += tag_text(tag);
    out_ += R"(","value":)";
  }

  Result<void> scalar(const ScalarValue& s, std::size_t depth) {
    using types::ValueKind;
    switch (s.kind()) {
      case ValueKind::Null: out_ += R"({"type":"null"})"; return {};
      case ValueKind::Boolean:
        open(TypedTag::Boolean);
        out_ += s.as_boolean() ? "true}" : "false}";
        return {};
      case ValueKind::Integer:
        // The decimal text needs no escapes: quoted digits.
        open(TypedTag::Integer);
        out_ += '"';
        append_i64(out_, s.as_integer());
        out_ += "\"}";
        return {};
      case ValueKind::Float:
        open(TypedTag::Float);
        if (std::isfinite(s.as_float())) {
          append_f64(out_, s.as_float());
        } else {
          out_ += "null";
        }
        out_ += '}';
        return {};
      case ValueKind::String:
        open(TypedTag::String);
        append_json_string(out_, s.as_string().view());
        out_ += '}';
        return {};
      case ValueKind::Bytes: {
        open(TypedTag::Bytes);
        out_ += '[';
        const auto bytes = s.as_bytes().span();
        for (std::size_t i = 0; i < bytes.size(); ++i) {
          if (i) out_ += ',';
          append_u64(out_, bytes[i]);
        }
        out_ += "]}";
        return {};
      }
      case ValueKind::Date:
        open(TypedTag::Date);
        append_i64(out_, s.as_date());
        out_ += '}';
        return {};
      case ValueKind::LocalTime:
        open(TypedTag::Time);
        write_time_payload(out_, s.as_local_time(), std::nullopt);
        out_ += '}';
        return {};
      case ValueKind::ZonedTime: {
        const auto t = s.as_zoned_time();
        open(TypedTag::Time);
        write_time_payload(out_, t.nanos, t.offset_seconds);
        out_ += '}';
        return {};
      }
      case ValueKind::LocalDateTime: {
        const auto t = s.as_local_date_time();
        date_time(t.seconds, t.nanos, nullptr);
        return {};
      }
      case ValueKind::ZonedDateTime: {
        const auto t = s.as_zoned_date_time();
        const std::string_view zone = t.timezone.view();
        date_time(t.seconds, t.nanos, &zone);
        return {};
      }
      case ValueKind::Duration: {
        const auto d = s.as_duration();
        open(TypedTag::Duration);
        write_duration_payload(out_, d.months, d.days, d.seconds, d.nanos);
        out_ += '}';
        return {};
      }
      default: {
        // List and map documents: decoded, then written at the same depth.
        auto decoded = QV_TRY(ResultValue::from_property(s));
        return envelope(decoded, depth);
      }
    }
  }

  void date_time(std::int64_t seconds, std::uint32_t nanos, const std::string_view* zone) {
    open(TypedTag::DateTime);
    write_date_time_payload(out_, seconds, nanos, zone);
    out_ += '}';
  }

  Result<void> properties(const execution::PropertyMap& props, std::size_t depth) {
    out_ += '{';
    bool first = true;
    for (const auto& [key, value] : props) {
      if (!first) out_ += ',';
      first = false;
      append_json_string(out_, key);
      out_ += ':';
      if (depth + 1 > kMaxValueDepth) return fail(too_deep());
      QV_CHECK(scalar(value, depth + 1));
    }
    out_ += '}';
    return {};
  }

  void id_text(std::uint64_t id) {
    out_ += '"';
    append_u64(out_, id);
    out_ += '"';
  }

  Result<void> node(const execution::ResultNode& n, std::size_t depth) {
    out_ += R"({"id":)";
    id_text(n.id.value);
    out_ += R"(,"labels":[)";
    for (std::size_t i = 0; i < n.labels.size(); ++i) {
      if (i) out_ += ',';
      append_json_string(out_, n.labels[i]);
    }
    out_ += R"(],"properties":)";
    QV_CHECK(properties(n.properties, depth));
    out_ += '}';
    return {};
  }

  Result<void> relationship(const execution::ResultEdge& e, std::size_t depth) {
    out_ += R"({"id":)";
    id_text(e.id.value);
    out_ += R"(,"source":)";
    id_text(e.source.value);
    out_ += R"(,"target":)";
    id_text(e.target.value);
    out_ += R"(,"relationship_type":)";
    append_json_string(out_, e.relationship_type);
    out_ += R"(,"properties":)";
    QV_CHECK(properties(e.properties, depth));
    out_ += '}';
    return {};
  }

  Out& out_;
  TypedCounts& counts_;
};

}  // namespace

Result<std::uint64_t> typed_json_size(const ResultValue& value, TypedCounts& counts) {
  JsonSize size;
  Writer<JsonSize> writer(size, counts);
  QV_CHECK(writer.envelope(value, 0));
  return size.bytes;
}

Result<void> append_typed_json(std::string& out, const ResultValue& value, TypedCounts& counts) {
  Writer<std::string> writer(out, counts);
  return writer.envelope(value, 0);
}

}  // namespace qv::server
