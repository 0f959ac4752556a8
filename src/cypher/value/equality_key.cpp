#include "cypher/value/equality_key.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "types/error.h"
#include "execution/result/number_compare.h"

namespace qv::cypher::equality_key {

using execution::ResultValue;
using types::DocumentItem;
using types::ScalarValue;
using types::ValueKind;

namespace {

constexpr char kNull = 0x00;
constexpr char kBoolean = 0x01;
constexpr char kInteger = 0x02;
constexpr char kFloat = 0x03;
constexpr char kString = 0x04;
constexpr char kBytes = 0x05;
constexpr char kDate = 0x06;
constexpr char kLocalTime = 0x07;
constexpr char kZonedTime = 0x08;
constexpr char kLocalDateTime = 0x09;
constexpr char kZonedDateTime = 0x0A;
constexpr char kDuration = 0x0B;
constexpr char kNode = 0x10;
constexpr char kRelationship = 0x11;
constexpr char kList = 0x12;
constexpr char kVector = 0x13;
constexpr char kMap = 0x14;

void put_u64(KeyBuffer& b, std::uint64_t v) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(v >> (56 - 8 * i));
  b.append(bytes, 8);
}

void put_u32(KeyBuffer& b, std::uint32_t v) {
  char bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(v >> (24 - 8 * i));
  b.append(bytes, 4);
}

void put_tag_u64(KeyBuffer& b, char tag, std::uint64_t v) {
  char bytes[9];
  bytes[0] = tag;
  for (int i = 0; i < 8; ++i) bytes[1 + i] = static_cast<char>(v >> (56 - 8 * i));
  b.append(bytes, 9);
}

void put_text(KeyBuffer& b, std::string_view s) {
  put_u64(b, s.size());
  b.append(s);
}

void put_float(KeyBuffer& b, double v) {
  if (const std::optional<std::int64_t> i = execution::number_compare::exact_integer(v)) {
    put_tag_u64(b, kInteger, static_cast<std::uint64_t>(*i));
    return;
  }
  put_tag_u64(b, kFloat, std::isnan(v) ? 0x7ff8000000000000ull : std::bit_cast<std::uint64_t>(v));
}

// What remains to be keyed: a result value, a document item, or a map
// entry's key text (written before its value).
struct Work {
  const ResultValue* value = nullptr;
  const DocumentItem* item = nullptr;
  std::string_view key;
};

class Writer {
 public:
  explicit Writer(KeyBuffer& b) : b_(b) {}

  void value(const ResultValue& root) {
    push_value(root);
    drain();
  }
  void item(const DocumentItem& root) {
    stack_.push_back({nullptr, &root, {}});
    drain();
  }
  void scalar(const ScalarValue& s) {
    write_scalar(s);
    drain();
  }

 private:
  void push_value(const ResultValue& v) { stack_.push_back({&v, nullptr, {}}); }

  void drain() {
    while (!stack_.empty()) {
      Work w = stack_.back();
      stack_.pop_back();
      if (w.value) {
        write_value(*w.value);
      } else if (w.item) {
        write_item(*w.item);
      } else {
        put_text(b_, w.key);
      }
    }
  }

  void write_value(const ResultValue& v) {
    switch (v.kind()) {
      case ResultValue::Kind::Scalar: write_scalar(*v.as_scalar()); return;
      case ResultValue::Kind::Node: put_tag_u64(b_, kNode, v.as_node()->id.value); return;
      case ResultValue::Kind::Relationship: put_tag_u64(b_, kRelationship, v.as_relationship()->id.value); return;
      case ResultValue::Kind::Path: {
        const auto& p = *v.as_path();
        if (p.nodes.size() != p.relationships.size() + 1) {
          types::panic("path result must contain exactly one more node than relationship");
        }
        put_tag_u64(b_, kList, p.nodes.size() + p.relationships.size());
        for (std::size_t i = 0; i < p.relationships.size(); ++i) {
          put_tag_u64(b_, kNode, p.nodes[i].id.value);
          put_tag_u64(b_, kRelationship, p.relationships[i].id.value);
        }
        put_tag_u64(b_, kNode, p.nodes.back().id.value);
        return;
      }
      case ResultValue::Kind::Vector: {
        const auto& vec = *v.as_vector();
        put_tag_u64(b_, kVector, vec.size());
        for (float f : vec) put_u32(b_, std::bit_cast<std::uint32_t>(f));
        return;
      }
      case ResultValue::Kind::List: {
        const auto& l = *v.as_list();
        put_tag_u64(b_, kList, l.size());
        for (std::size_t i = l.size(); i-- > 0;) push_value(l[i]);
        return;
      }
      case ResultValue::Kind::Map: {
        const auto& m = *v.as_map();
        put_tag_u64(b_, kMap, m.size());
        for (std::size_t i = m.size(); i-- > 0;) {
          push_value(m[i].second);
          stack_.push_back({nullptr, nullptr, m[i].first});
        }
        return;
      }
    }
  }

  void write_item(const DocumentItem& item) {
    switch (item.kind()) {
      case DocumentItem::Kind::Scalar: write_scalar(item.scalar()); return;
      case DocumentItem::Kind::List: {
        const auto& l = item.list();
        put_tag_u64(b_, kList, l.size());
        for (std::size_t i = l.size(); i-- > 0;) stack_.push_back({nullptr, &l[i], {}});
        return;
      }
      case DocumentItem::Kind::Map: {
        const auto& m = item.map();
        put_tag_u64(b_, kMap, m.size());
        for (std::size_t i = m.size(); i-- > 0;) {
          stack_.push_back({nullptr, &m[i].second, {}});
          stack_.push_back({nullptr, nullptr, m[i].first.view()});
        }
        return;
      }
    }
  }

  // A stored document is decoded and keyed item by item; one that does not
  // decode keys as its raw bytes so that equal bytes still group together.
  void write_document(const types::SharedBytes& bytes, types::RootKind root, char tag) {
    auto decoded = types::document::decode(bytes.span(), root);
    bool ok = decoded && (root == types::RootKind::List ? decoded->is_list() : decoded->is_map());
    if (!ok) {
      b_.push_back(tag);
      put_text(b_, bytes.view());
      return;
    }
    // The tree must outlive the pending work that points into it.
    owned_.push_back(std::make_unique<DocumentItem>(std::move(*decoded)));
    stack_.push_back({nullptr, owned_.back().get(), {}});
  }

  void write_scalar(const ScalarValue& s) {
    switch (s.kind()) {
      case ValueKind::Null: b_.push_back(kNull); return;
      case ValueKind::Boolean: {
        char bytes[2] = {kBoolean, static_cast<char>(s.as_boolean() ? 1 : 0)};
        b_.append(bytes, 2);
        return;
      }
      case ValueKind::Integer: put_tag_u64(b_, kInteger, static_cast<std::uint64_t>(s.as_integer())); return;
      case ValueKind::Float: put_float(b_, s.as_float()); return;
      case ValueKind::String:
        b_.push_back(kString);
        put_text(b_, s.as_string().view());
        return;
      case ValueKind::Bytes:
        b_.push_back(kBytes);
        put_text(b_, s.as_bytes().view());
        return;
      case ValueKind::Date: put_tag_u64(b_, kDate, static_cast<std::uint64_t>(s.as_date())); return;
      case ValueKind::LocalTime: put_tag_u64(b_, kLocalTime, static_cast<std::uint64_t>(s.as_local_time())); return;
      case ValueKind::ZonedTime: {
        auto t = s.as_zoned_time();
        put_tag_u64(b_, kZonedTime, static_cast<std::uint64_t>(t.nanos));
        put_u32(b_, static_cast<std::uint32_t>(t.offset_seconds));
        return;
      }
      case ValueKind::LocalDateTime: {
        auto t = s.as_local_date_time();
        put_tag_u64(b_, kLocalDateTime, static_cast<std::uint64_t>(t.seconds));
        put_u32(b_, t.nanos);
        return;
      }
      case ValueKind::ZonedDateTime: {
        auto t = s.as_zoned_date_time();
        put_tag_u64(b_, kZonedDateTime, static_cast<std::uint64_t>(t.seconds));
        put_u32(b_, t.nanos);
        put_text(b_, t.timezone.view());
        return;
      }
      case ValueKind::Duration: {
        auto d = s.as_duration();
        put_tag_u64(b_, kDuration, static_cast<std::uint64_t>(d.months));
        put_u64(b_, static_cast<std::uint64_t>(d.days));
        put_u64(b_, static_cast<std::uint64_t>(d.seconds));
        put_u32(b_, static_cast<std::uint32_t>(d.nanos));
        return;
      }
      case ValueKind::List: write_document(s.as_list().bytes(), types::RootKind::List, kList); return;
      case ValueKind::Map: write_document(s.as_map().bytes(), types::RootKind::Map, kMap); return;
    }
  }

  KeyBuffer& b_;
  std::vector<Work> stack_;
  std::vector<std::unique_ptr<DocumentItem>> owned_;
};

}  // namespace

void append_value(KeyBuffer& buffer, const ResultValue& value) {
  // Plain scalars need neither the work stack nor its allocation.
  if (const ScalarValue* s = value.as_scalar(); s && s->kind() != ValueKind::List && s->kind() != ValueKind::Map) {
    append_scalar(buffer, *s);
    return;
  }
  Writer w(buffer);
  w.value(value);
}

void append_scalar(KeyBuffer& buffer, const ScalarValue& scalar) {
  Writer w(buffer);
  w.scalar(scalar);
}

void append_document_item(KeyBuffer& buffer, const DocumentItem& item) {
  Writer w(buffer);
  w.item(item);
}

}  // namespace qv::cypher::equality_key
