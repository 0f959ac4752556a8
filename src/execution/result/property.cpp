// Conversion between result values and stored property values. List and map
// properties are canonical documents; a query works with nested List and Map
// values. Both directions walk the tree with a heap stack, since documents may
// nest without limit.

#include <deque>
#include <memory>

#include "execution/result/value.h"

namespace qv::execution {

using types::DocumentItem;
using types::DocumentItemMap;
using types::ErrorCode;
using types::Result;
using types::RootKind;
using types::ScalarValue;
using types::SharedText;
using types::ValueKind;

namespace {

constexpr std::string_view kNotStorable = "property documents may contain only scalar, list, and map values";

// Decodes a list or map document into its root item, checking the root kind.
Result<DocumentItem> decode_document(const ScalarValue& value) {
  if (value.kind() == ValueKind::List) {
    DocumentItem root = QV_TRY(types::document::decode(value.as_list().bytes().span(), RootKind::List));
    if (!root.is_list()) return types::fail(ErrorCode::CorruptStorage, "list document has a non-list root");
    return root;
  }
  DocumentItem root = QV_TRY(types::document::decode(value.as_map().bytes().span(), RootKind::Map));
  if (!root.is_map()) return types::fail(ErrorCode::CorruptStorage, "map document has a non-map root");
  return root;
}

bool is_document_scalar(const ScalarValue& v) noexcept {
  return v.kind() == ValueKind::List || v.kind() == ValueKind::Map;
}

// Converts a document item tree (consumed) into a result value. Documents met
// as scalar items are decoded and converted in the same walk.
Result<ResultValue> convert_item_tree(DocumentItem root) {
  struct Work {
    DocumentItem* src;
    ResultValue* dst;
  };
  // Items decoded along the way; a deque keeps their addresses stable.
  std::deque<DocumentItem> decoded;
  std::vector<Work> work;
  ResultValue out;

  auto convert = [&](DocumentItem& src, ResultValue& dst) -> Result<void> {
    DocumentItem* item = &src;
    if (item->is_scalar()) {
      const ScalarValue& s = item->scalar();
      if (!is_document_scalar(s)) {
        dst = ResultValue(s);
        return {};
      }
      decoded.push_back(QV_TRY(decode_document(s)));
      item = &decoded.back();
    }
    if (item->is_list()) {
      auto& items = item->list();
      ResultValue::List list(items.size());
      dst = ResultValue(std::move(list));
      ResultValue::List& dl = *dst.as_list();
      for (std::size_t i = items.size(); i-- > 0;) work.push_back({&items[i], &dl[i]});
      return {};
    }
    DocumentItemMap& entries = item->map();
    std::vector<ResultValue::Map::Entry> converted;
    converted.reserve(entries.size());
    for (const auto& e : entries) converted.emplace_back(std::string(e.first.view()), ResultValue());
    // The decoded entries are already in key order, so the sort keeps them
    // where they are and index i still names entry i.
    dst = ResultValue(ResultValue::Map::from_entries(std::move(converted)));
    ResultValue::Map& dm = *dst.as_map();
    for (std::size_t i = entries.size(); i-- > 0;) work.push_back({&entries.value_at(i), &dm.value_at(i)});
    return {};
  };

  QV_CHECK(convert(root, out));
  // Children are pushed last first, so they are converted in document order
  // and the error returned is the first one met in that order.
  while (!work.empty()) {
    Work w = work.back();
    work.pop_back();
    QV_CHECK(convert(*w.src, *w.dst));
  }
  return out;
}

// Converts a result value tree (consumed) into a document item tree.
Result<DocumentItem> convert_value_tree(ResultValue root) {
  struct Work {
    const ResultValue* src;
    DocumentItem* dst;
  };
  std::vector<Work> work;
  DocumentItem out;

  auto convert = [&](const ResultValue& src, DocumentItem& dst) -> Result<void> {
    switch (src.kind()) {
      case ResultValue::Kind::Scalar: {
        const ScalarValue& s = *src.as_scalar();
        if (is_document_scalar(s)) {
          // A nested document becomes nested items: encode rejects a scalar
          // item that wraps document bytes.
          dst = QV_TRY(decode_document(s));
        } else {
          dst = DocumentItem(s);
        }
        return {};
      }
      case ResultValue::Kind::List: {
        const auto& list = *src.as_list();
        dst = DocumentItem(std::vector<DocumentItem>(list.size()));
        auto& items = dst.list();
        for (std::size_t i = list.size(); i-- > 0;) work.push_back({&list[i], &items[i]});
        return {};
      }
      case ResultValue::Kind::Map: {
        const auto& map = *src.as_map();
        DocumentItemMap entries;
        entries.reserve(map.size());
        // Keys arrive in ascending order, so each insert appends.
        for (const auto& e : map) entries.insert(SharedText::copy_of(e.first), DocumentItem());
        dst = DocumentItem(std::move(entries));
        auto& dm = dst.map();
        for (std::size_t i = map.size(); i-- > 0;) work.push_back({&map[i].second, &dm.value_at(i)});
        return {};
      }
      case ResultValue::Kind::Node:
      case ResultValue::Kind::Relationship:
      case ResultValue::Kind::Path:
      case ResultValue::Kind::Vector: return types::fail(ErrorCode::QueryType, std::string(kNotStorable));
    }
    return {};
  };

  QV_CHECK(convert(root, out));
  while (!work.empty()) {
    Work w = work.back();
    work.pop_back();
    QV_CHECK(convert(*w.src, *w.dst));
  }
  return out;
}

}  // namespace

Result<ResultValue> ResultValue::from_property(ScalarValue value) {
  if (!is_document_scalar(value)) return ResultValue(std::move(value));
  DocumentItem root = QV_TRY(decode_document(value));
  return convert_item_tree(std::move(root));
}

Result<ResultValue> document_item_to_result(DocumentItem item) { return convert_item_tree(std::move(item)); }

Result<DocumentItem> result_to_document_item(ResultValue value) { return convert_value_tree(std::move(value)); }

Result<ScalarValue> ResultValue::into_property(ResultValue value) {
  switch (value.kind()) {
    case Kind::Scalar:
      // A document keeps its bytes: it is not decoded and encoded again.
      return *value.as_scalar();
    case Kind::List: {
      DocumentItem root = QV_TRY(convert_value_tree(std::move(value)));
      types::SharedBytes bytes = QV_TRY(types::document::encode(std::move(root), RootKind::List));
      return ScalarValue::list(types::DocumentList::from_trusted(std::move(bytes)));
    }
    case Kind::Map: {
      DocumentItem root = QV_TRY(convert_value_tree(std::move(value)));
      types::SharedBytes bytes = QV_TRY(types::document::encode(std::move(root), RootKind::Map));
      return ScalarValue::map(types::DocumentMap::from_trusted(std::move(bytes)));
    }
    case Kind::Node:
    case Kind::Relationship:
    case Kind::Path:
    case Kind::Vector: break;
  }
  return types::fail(ErrorCode::QueryType, std::string(kNotStorable));
}

}  // namespace qv::execution
