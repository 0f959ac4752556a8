#include "types/document.h"

#include <bit>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "support/hex.h"
#include "support/result_check.h"

namespace qv::types::document_tests {

namespace {

using Bytes = std::vector<std::uint8_t>;

using qv::test_support::hex;

Bytes to_vec(const SharedBytes& b) { return Bytes(b.data(), b.data() + b.size()); }

void put_u64(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

DocumentItem scalar(ScalarValue v) { return DocumentItem(std::move(v)); }
DocumentItem list(std::vector<DocumentItem> items) { return DocumentItem(std::move(items)); }

template <typename... Items>
DocumentItem list_of(Items&&... items) {
  std::vector<DocumentItem> v;
  (v.push_back(std::forward<Items>(items)), ...);
  return list(std::move(v));
}

std::string error_of(const Result<void>& r) { return r ? "ok" : r.error().message(); }
template <typename T>
std::string error_of(const Result<T>& r) {
  return r ? "ok" : r.error().message();
}

// A tree with every scalar kind, nested lists and maps, and awkward keys.
DocumentItem rich_tree() {
  DocumentItemMap inner;
  inner.insert("b", scalar(ScalarValue::float_(-2.5)));
  inner.insert("ab", list_of(scalar(ScalarValue()), list_of()));
  inner.insert("a", scalar(ScalarValue::string("")));
  inner.insert(std::string_view("\xc3\xa9", 2), scalar(ScalarValue::boolean(false)));
  inner.insert("", scalar(ScalarValue::boolean(true)));
  std::vector<DocumentItem> items;
  items.push_back(scalar(ScalarValue()));
  items.push_back(scalar(ScalarValue::integer(-1)));
  items.push_back(scalar(ScalarValue::float_(0.1)));
  items.push_back(scalar(ScalarValue::string("text é")));
  items.push_back(scalar(ScalarValue::bytes(SharedBytes::copy_of(std::string_view("\0\xff", 2)))));
  items.push_back(scalar(ScalarValue::date(19000)));
  items.push_back(scalar(ScalarValue::local_time(123)));
  items.push_back(scalar(ScalarValue::zoned_time({5, -3600})));
  items.push_back(scalar(ScalarValue::local_date_time({-7, 999})));
  items.push_back(scalar(ScalarValue::zoned_date_time({1, 2, SharedText::copy_of("Europe/Berlin")})));
  items.push_back(scalar(ScalarValue::zoned_date_time({1, 2, SharedText()})));
  items.push_back(scalar(ScalarValue::duration({1, 2, 3, 4})));
  items.push_back(DocumentItem(std::move(inner)));
  items.push_back(DocumentItem(DocumentItemMap()));
  return list(std::move(items));
}

}  // namespace

TEST(Document, ExactBytesOfSmallDocuments) {
  EXPECT_EQ(to_vec(document::encode(list_of(), RootKind::List).value()), hex("03 0d 00 00 00 00 00 00 00 00"));
  EXPECT_EQ(to_vec(document::encode(DocumentItem(DocumentItemMap()), RootKind::Map).value()),
            hex("03 0e 00 00 00 00 00 00 00 00"));
  EXPECT_EQ(to_vec(document::encode(list_of(scalar(ScalarValue::integer(1))), RootKind::List).value()),
            hex("03 0d 01 00 00 00 00 00 00 00 03 01 00 00 00 00 00 00 00"));
  DocumentItemMap m;
  m.insert("a", scalar(ScalarValue::boolean(true)));
  EXPECT_EQ(to_vec(document::encode(DocumentItem(std::move(m)), RootKind::Map).value()),
            hex("03 0e 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 61 02"));
}

TEST(Document, FloatsAreCanonicalised) {
  auto enc = [](std::uint64_t bits) {
    return to_vec(
        document::encode(list_of(scalar(ScalarValue::float_(std::bit_cast<double>(bits)))), RootKind::List).value());
  };
  Bytes zero = hex("03 0d 01 00 00 00 00 00 00 00 04 00 00 00 00 00 00 00 00");
  EXPECT_EQ(enc(0x8000000000000000ULL), zero);
  EXPECT_EQ(enc(0), zero);
  Bytes nan = hex("03 0d 01 00 00 00 00 00 00 00 04 00 00 00 00 00 00 f8 7f");
  EXPECT_EQ(enc(0xfff8000000000000ULL), nan);
  EXPECT_EQ(enc(0x7ff0000000000001ULL), nan);

  auto item = document::decode(zero, RootKind::List).value();
  EXPECT_EQ(std::bit_cast<std::uint64_t>(item.list()[0].scalar().as_float()), 0u);

  for (const char* bad : {"03 0d 01 00 00 00 00 00 00 00 04 00 00 00 00 00 00 00 80",
                          "03 0d 01 00 00 00 00 00 00 00 04 00 00 00 00 00 00 f8 ff",
                          "03 0d 01 00 00 00 00 00 00 00 04 01 00 00 00 00 00 f0 7f"}) {
    EXPECT_EQ(error_of(document::decode(hex(bad), RootKind::List)), "document float encoding is not canonical");
  }
  // Infinity is an ordinary double.
  EXPECT_TRUE(
      document::validate_canonical(hex("03 0d 01 00 00 00 00 00 00 00 04 00 00 00 00 00 00 f0 7f"), RootKind::List));
}

TEST(Document, MalformedBytesGiveTheirMessages) {
  auto map_with_keys = [](std::vector<std::string> keys) {
    Bytes b = {3, 14};
    put_u64(b, keys.size());
    for (auto& k : keys) {
      put_u64(b, k.size());
      b.insert(b.end(), k.begin(), k.end());
      b.push_back(0);
    }
    return b;
  };
  Bytes long_count = hex("03 0d");
  put_u64(long_count, 1ULL << 63);
  Bytes map17 = hex("03 0e 02 00 00 00 00 00 00 00");
  map17.resize(map17.size() + 17, 0);
  Bytes map18 = hex("03 0e 02 00 00 00 00 00 00 00");
  map18.resize(map18.size() + 18, 0);

  struct Case {
    const char* what;
    Bytes bytes;
    RootKind root;
    std::string message;
  };
  const Case cases[] = {
      {"one byte", hex("03"), RootKind::List, "document is truncated before its root tag"},
      {"empty", {}, RootKind::List, "document is truncated before its root tag"},
      {"version 2", hex("02 0d 00 00 00 00 00 00 00 00"), RootKind::List, "document format version is unsupported"},
      {"list as map", hex("03 0d 00 00 00 00 00 00 00 00"), RootKind::Map, "document root kind is invalid"},
      {"map as list", hex("03 0e 00 00 00 00 00 00 00 00"), RootKind::List, "document root kind is invalid"},
      {"tag 15", hex("03 0d 01 00 00 00 00 00 00 00 0f"), RootKind::List, "document value tag is invalid"},
      {"trailing", hex("03 0d 00 00 00 00 00 00 00 00 00"), RootKind::List, "document contains trailing bytes"},
      {"short count", hex("03 0d 00 00 00"), RootKind::List, "document is truncated"},
      {"count 2, one value", hex("03 0d 02 00 00 00 00 00 00 00 03 01 00 00 00 00 00 00 00"), RootKind::List,
       "document is truncated"},
      {"count 2^63", long_count, RootKind::List, "document collection length exceeds the remaining canonical bytes"},
      {"map count 2, 17 bytes", map17, RootKind::Map,
       "document collection length exceeds the remaining canonical bytes"},
      // 18 bytes pass the count check: the zero-length first key is fine, its
      // value tag 0 too, then the second key repeats the empty key.
      {"map count 2, 18 bytes", map18, RootKind::Map, "document map keys are not canonical"},
      {"string past end", hex("03 0d 01 00 00 00 00 00 00 00 05 05 00 00 00 00 00 00 00 61 62"), RootKind::List,
       "document byte sequence is truncated"},
      {"string not utf-8", hex("03 0d 01 00 00 00 00 00 00 00 05 01 00 00 00 00 00 00 00 ff"), RootKind::List,
       "document string is not valid UTF-8"},
      {"zoned time cut at 10", hex("03 0d 01 00 00 00 00 00 00 00 09 00 00 00 00 00 00 00 00 00 00"), RootKind::List,
       "document is truncated"},
      {"zone name not utf-8",
       hex("03 0d 01 00 00 00 00 00 00 00 0b 00 00 00 00 00 00 00 00 00 00 00 00 "
           "02 00 00 00 00 00 00 00 c0 80"),
       RootKind::List, "document string is not valid UTF-8"},
      {"key not utf-8", hex("03 0e 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 80 00"), RootKind::Map,
       "document string is not valid UTF-8"},
      {"key cut", hex("03 0e 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 61"), RootKind::Map,
       "document is truncated"},
      {"keys b, a", map_with_keys({"b", "a"}), RootKind::Map, "document map keys are not canonical"},
      {"keys a, a", map_with_keys({"a", "a"}), RootKind::Map, "document map keys are not canonical"},
      {"keys a, ab", map_with_keys({"a", "ab"}), RootKind::Map, "ok"},
      {"keys ab, b", map_with_keys({"ab", "b"}), RootKind::Map, "ok"},
      {"keys ascii, high byte", map_with_keys({"z", "\xc3\xa9"}), RootKind::Map, "ok"},
      {"keys high byte, ascii", map_with_keys({"\xc3\xa9", "z"}), RootKind::Map, "document map keys are not canonical"},
  };
  for (const auto& c : cases) {
    auto decoded = document::decode(c.bytes, c.root);
    EXPECT_EQ(error_of(decoded), c.message) << c.what;
    EXPECT_EQ(error_of(document::validate_canonical(c.bytes, c.root)), c.message) << c.what;
    if (!decoded) {
      EXPECT_EQ(test_support::error_of(decoded).code(), ErrorCode::CorruptStorage) << c.what;
      EXPECT_FALSE(test_support::error_of(decoded).retryable()) << c.what;
    }
  }
}

TEST(Document, EncoderRefusesTreesOfTheWrongShape) {
  auto wrapped = document::encode(
      list_of(scalar(ScalarValue::integer(1)), list_of(scalar(ScalarValue::list(DocumentList::new_({}).value())))),
      RootKind::List);
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().code(), ErrorCode::QueryType);
  EXPECT_EQ(wrapped.error().message(), "nested document must use a list or map item, not a scalar wrapper");

  for (auto [item, root] : {std::pair{0, RootKind::List}, {1, RootKind::Map}, {2, RootKind::List}}) {
    DocumentItem tree = item == 0   ? DocumentItem(DocumentItemMap())
                        : item == 1 ? list_of()
                                    : scalar(ScalarValue::integer(1));
    auto r = document::encode(std::move(tree), root);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::QueryType);
    EXPECT_EQ(r.error().message(), "document root does not match its property type");
  }
}

TEST(Document, EncoderRefusesTextThatCouldNotBeReadBack) {
  // The reader refuses text that is not UTF-8, so the writer must never produce it.
  const std::string bad("\xff\xfe", 2);
  auto zoned = ScalarValue::zoned_date_time({0, 0, SharedText::copy_of(bad)});
  DocumentItemMap bad_key;
  bad_key.insert_or_assign(SharedText::copy_of(bad), scalar(ScalarValue::integer(1)));
  std::vector<std::pair<DocumentItem, RootKind>> cases;
  cases.emplace_back(list_of(scalar(ScalarValue::string(bad))), RootKind::List);
  cases.emplace_back(list_of(scalar(std::move(zoned))), RootKind::List);
  cases.emplace_back(DocumentItem(std::move(bad_key)), RootKind::Map);
  for (auto& [tree, root] : cases) {
    auto r = document::encode(std::move(tree), root);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidData);
    EXPECT_EQ(r.error().message(), "document text is not valid UTF-8");
  }
}

TEST(Document, RichTreeRoundTrips) {
  SharedBytes bytes = document::encode(rich_tree(), RootKind::List).value();
  ASSERT_TRUE(document::validate_canonical(bytes.span(), RootKind::List));
  DocumentItem back = document::decode(bytes.span(), RootKind::List).value();
  EXPECT_TRUE(back == rich_tree());
  EXPECT_EQ(back.list()[10].scalar().zone_name().size(), 0u);
  // Re-encoding the decoded tree gives the same bytes.
  EXPECT_EQ(document::encode(std::move(back), RootKind::List).value(), bytes);
  // Key order is by unsigned bytes: "" < "a" < "ab" < "b" < "é".
  DocumentItem again = document::decode(bytes.span(), RootKind::List).value();
  const auto& m = again.list()[12].map();
  std::vector<std::string_view> keys;
  for (const auto& [k, v] : m) keys.push_back(k.view());
  EXPECT_EQ(keys, (std::vector<std::string_view>{"", "a", "ab", "b", "\xc3\xa9"}));
}

// The validator must accept exactly what the decoder accepts and report the
// same first failure: compare them on every truncation and many corruptions of
// a valid document.
TEST(Document, ValidatorAgreesWithDecoderOnDamagedBytes) {
  Bytes good = to_vec(document::encode(rich_tree(), RootKind::List).value());
  std::mt19937 rng(7);
  int checked = 0;
  auto compare = [&](const Bytes& b) {
    auto d = document::decode(b, RootKind::List);
    auto v = document::validate_canonical(b, RootKind::List);
    ASSERT_EQ(error_of(d), error_of(v));
    ++checked;
  };
  for (std::size_t len = 0; len <= good.size(); ++len) compare(Bytes(good.begin(), good.begin() + len));
  for (int i = 0; i < 20000; ++i) {
    Bytes b = good;
    int flips = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < flips; ++k) {
      std::size_t at = rng() % b.size();
      b[at] = static_cast<std::uint8_t>(rng() % 4 == 0 ? b[at] ^ (1u << (rng() % 8)) : rng());
    }
    compare(b);
  }
  EXPECT_GT(checked, 20000);
}

TEST(Document, DeepNestingNeverRecurses) {
  for (RootKind root : {RootKind::List, RootKind::Map}) {
    constexpr int kDepth = 200'000;  // far beyond what a recursive walk survives
    DocumentItem tree = list_of(scalar(ScalarValue::integer(42)));
    for (int i = 0; i < kDepth; ++i) {
      if (i % 2 == 0) {
        DocumentItemMap m;
        m.insert("k", std::move(tree));
        tree = DocumentItem(std::move(m));
      } else {
        tree = list_of(std::move(tree), scalar(ScalarValue()));
      }
    }
    if (root == RootKind::List) {
      tree = list_of(std::move(tree));
    } else {
      DocumentItemMap m;
      m.insert("top", std::move(tree));
      tree = DocumentItem(std::move(m));
    }
    DocumentItem copy = tree.clone();
    ASSERT_TRUE(copy == tree);
    SharedBytes bytes = document::encode(std::move(tree), root).value();
    ASSERT_TRUE(document::validate_canonical(bytes.span(), root));
    DocumentItem back = document::decode(bytes.span(), root).value();
    EXPECT_TRUE(back == copy);
    // A damaged deep document fails cleanly with its partial tree released.
    Bytes cut(bytes.data(), bytes.data() + bytes.size() - 1);
    EXPECT_EQ(error_of(document::decode(cut, root)), "document is truncated");
  }
}

TEST(Document, TenThousandLevelsRoundTrip) {
  DocumentItem tree = list_of();
  for (int i = 0; i < 10'000; ++i) tree = list_of(std::move(tree));
  SharedBytes bytes = document::encode(std::move(tree), RootKind::List).value();
  EXPECT_EQ(bytes.size(), 1 + 9 * 10'001u);
  EXPECT_TRUE(document::validate_canonical(bytes.span(), RootKind::List));
  EXPECT_TRUE(document::decode(bytes.span(), RootKind::List));
}

TEST(Document, ItemMapKeepsKeysSortedAndUnique) {
  DocumentItemMap m;
  EXPECT_TRUE(m.insert("b", scalar(ScalarValue::integer(1))));
  EXPECT_TRUE(m.insert("a", scalar(ScalarValue::integer(2))));
  EXPECT_FALSE(m.insert("b", scalar(ScalarValue::integer(3))));
  EXPECT_EQ(m.find("b")->scalar(), ScalarValue::integer(1));
  m.insert_or_assign(SharedText::copy_of("b"), scalar(ScalarValue::integer(3)));
  EXPECT_EQ(m.find("b")->scalar(), ScalarValue::integer(3));
  EXPECT_EQ(m.find("c"), nullptr);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].first.view(), "a");
}

TEST(Document, MoveAssignFromOwnSubtree) {
  DocumentItem tree = list_of(list_of(scalar(ScalarValue::integer(1))), scalar(ScalarValue()));
  tree = std::move(tree.list()[0]);
  ASSERT_TRUE(tree.is_list());
  EXPECT_EQ(tree.list()[0].scalar(), ScalarValue::integer(1));
}

TEST(Document, CursorReadsKeysInOrder) {
  Bytes b = hex("01 00 00 00 00 00 00 00 61  02 00 00 00 00 00 00 00 61 62  01 00 00 00 00 00 00 00 61");
  document::Cursor c(b);
  auto k1 = c.map_key(std::nullopt).value();
  EXPECT_EQ(k1.first.view(), "a");
  EXPECT_EQ(k1.second.start, 8u);
  auto k2 = c.map_key(k1.second).value();
  EXPECT_EQ(k2.first.view(), "ab");
  EXPECT_EQ(c.position(), 19u);
  EXPECT_EQ(error_of(c.map_key_range(k2.second)), "document map keys are not canonical");
}

TEST(DocumentValues, WrappersEncodeDecodeAndValidate) {
  DocumentList l = DocumentList::new_([] {
                     std::vector<DocumentItem> v;
                     v.push_back(scalar(ScalarValue::string("x")));
                     return v;
                   }())
                       .value();
  auto items = l.items().value();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].scalar(), ScalarValue::string("x"));
  EXPECT_EQ(DocumentList::from_bytes(l.bytes().span()).value(), l);
  EXPECT_EQ(error_of(DocumentMap::from_bytes(l.bytes().span())), "document root kind is invalid");

  DocumentItemMap m;
  m.insert("k", scalar(ScalarValue::integer(9)));
  DocumentMap dm = DocumentMap::new_(std::move(m)).value();
  auto entries = dm.entries().value();
  EXPECT_EQ(entries.find("k")->scalar(), ScalarValue::integer(9));
}

TEST(DocumentUtf8, StrictValidation) {
  struct Case {
    const char* bytes;
    bool ok;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii text", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},
      {"\xc0\x80", false},
      {"\xc1\xbf", false},
      {"\xe0\x9f\xbf", false},
      {"\xed\xa0\x80", false},
      {"\xf0\x8f\xbf\xbf", false},
      {"\xf4\x90\x80\x80", false},
      {"\xf5\x80\x80\x80", false},
      {"\x80", false},
      {"abcdefgh\xc3", false},
      {"\xe2\x82", false},
      {"\xe2\x28\xa1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(document::is_valid_utf8(c.bytes), c.ok) << c.bytes;
}

// Short texts and the tails of longer ones are checked a word at a time: a
// bad byte, or a good sequence, at any place of any length up to two words
// must be seen.
TEST(DocumentUtf8, EveryPlaceOfShortTexts) {
  struct Insert {
    std::string_view bytes;
    bool ok;
  };
  const Insert inserts[] = {
      {"\x80", false},         // a lone continuation byte
      {"\xff", false},         // never in UTF-8
      {"\xc3", false},         // a lead byte cut off
      {"\xc3\xa9", true},      // two bytes
      {"\xe2\x82\xac", true},  // three bytes
      {"\x7f", true},          // the last ASCII byte
  };
  for (std::size_t len = 0; len <= 17; ++len) {
    EXPECT_TRUE(document::is_valid_utf8(std::string(len, 'a'))) << len;
    for (const Insert& ins : inserts) {
      for (std::size_t at = 0; at + ins.bytes.size() <= len; ++at) {
        std::string text(len, 'a');
        text.replace(at, ins.bytes.size(), ins.bytes);
        EXPECT_EQ(document::is_valid_utf8(text), ins.ok) << "length " << len << " at " << at;
      }
    }
  }
}

}  // namespace qv::types::document_tests
