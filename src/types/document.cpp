#include "types/document.h"

#include "types/cbor.h"
#include "types/float_bits.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>

namespace qv::types {

static_assert(std::endian::native == std::endian::little,
              "document fields are read and written as host little-endian words");

// ---------------------------------------------------------------- items

bool DocumentItemMap::insert(SharedText key, DocumentItem value) {
  std::string_view k = key.view();
  if (entries_.empty() || entries_.back().first.view() < k) {
    entries_.emplace_back(std::move(key), std::move(value));
    return true;
  }
  std::size_t i = lower_bound(k);
  if (i < entries_.size() && entries_[i].first.view() == k) return false;
  entries_.emplace(entries_.begin() + static_cast<std::ptrdiff_t>(i), std::move(key), std::move(value));
  return true;
}

bool DocumentItemMap::insert(std::string_view key, DocumentItem value) {
  return insert(SharedText::copy_of(key), std::move(value));
}

void DocumentItemMap::insert_or_assign(SharedText key, DocumentItem value) {
  std::string_view k = key.view();
  std::size_t i = lower_bound(k);
  if (i < entries_.size() && entries_[i].first.view() == k) {
    entries_[i].second = std::move(value);
    return;
  }
  entries_.emplace(entries_.begin() + static_cast<std::ptrdiff_t>(i), std::move(key), std::move(value));
}

std::size_t DocumentItemMap::lower_bound(std::string_view key) const noexcept {
  // std::string_view compares as unsigned bytes with a proper prefix first,
  // which is the document key order.
  std::size_t lo = 0, hi = entries_.size();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (entries_[mid].first.view() < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

const DocumentItem* DocumentItemMap::find(std::string_view key) const noexcept {
  std::size_t i = lower_bound(key);
  if (i < entries_.size() && entries_[i].first.view() == key) return &entries_[i].second;
  return nullptr;
}

DocumentItem* DocumentItemMap::find(std::string_view key) noexcept {
  return const_cast<DocumentItem*>(std::as_const(*this).find(key));
}

DocumentItem& DocumentItemMap::value_at(std::size_t i) noexcept { return entries_[i].second; }

namespace {

bool has_children(const DocumentItem& item) noexcept {
  if (item.is_list()) return !item.list().empty();
  if (item.is_map()) return !item.map().empty();
  return false;
}

}  // namespace

DocumentItem& DocumentItem::operator=(DocumentItem&& o) noexcept {
  // o may live inside this tree: take it out before the old tree goes.
  DocumentItem taken(std::move(o));
  v_.swap(taken.v_);
  return *this;
}

DocumentItem::~DocumentItem() {
  if (has_children(*this)) dismantle();
}

// Moves every nested container with children onto a heap stack before the
// containers are freed, so each destructor call frees one level only.
void DocumentItem::dismantle() noexcept {
  std::vector<DocumentItem> pending;
  auto detach = [&pending](DocumentItem& node) {
    if (node.is_list()) {
      for (DocumentItem& child : std::get<1>(node.v_))
        if (has_children(child)) pending.push_back(std::move(child));
    } else if (node.is_map()) {
      for (auto& entry : std::get<2>(node.v_).entries_)
        if (has_children(entry.second)) pending.push_back(std::move(entry.second));
    }
  };
  detach(*this);
  while (!pending.empty()) {
    DocumentItem node = std::move(pending.back());
    pending.pop_back();
    detach(node);
    // Free its level now, so its own destructor does not walk it again.
    node.v_.emplace<0>();
  }
}

const ScalarValue& DocumentItem::scalar() const {
  if (!is_scalar()) panic("document item is not a scalar");
  return std::get<0>(v_);
}
const std::vector<DocumentItem>& DocumentItem::list() const {
  if (!is_list()) panic("document item is not a list");
  return std::get<1>(v_);
}
std::vector<DocumentItem>& DocumentItem::list() {
  if (!is_list()) panic("document item is not a list");
  return std::get<1>(v_);
}
const DocumentItemMap& DocumentItem::map() const {
  if (!is_map()) panic("document item is not a map");
  return std::get<2>(v_);
}
DocumentItemMap& DocumentItem::map() {
  if (!is_map()) panic("document item is not a map");
  return std::get<2>(v_);
}

DocumentItem DocumentItem::clone() const {
  DocumentItem root;
  std::vector<std::pair<const DocumentItem*, DocumentItem*>> work{{this, &root}};
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    if (src->is_scalar()) {
      dst->v_ = std::get<0>(src->v_);
    } else if (src->is_list()) {
      const auto& items = std::get<1>(src->v_);
      // Sized up front, so the children's addresses stay put while queued.
      dst->v_ = std::vector<DocumentItem>(items.size());
      auto& out = std::get<1>(dst->v_);
      for (std::size_t i = 0; i < items.size(); ++i) work.emplace_back(&items[i], &out[i]);
    } else {
      const auto& entries = std::get<2>(src->v_).entries_;
      dst->v_ = DocumentItemMap();
      auto& out = std::get<2>(dst->v_).entries_;
      out.reserve(entries.size());
      for (const auto& e : entries) out.emplace_back(e.first, DocumentItem());
      for (std::size_t i = 0; i < entries.size(); ++i) work.emplace_back(&entries[i].second, &out[i].second);
    }
  }
  return root;
}

bool operator==(const DocumentItem& a, const DocumentItem& b) noexcept {
  std::vector<std::pair<const DocumentItem*, const DocumentItem*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (x->v_.index() != y->v_.index()) return false;
    if (x->is_scalar()) {
      if (!(std::get<0>(x->v_) == std::get<0>(y->v_))) return false;
    } else if (x->is_list()) {
      const auto& xs = std::get<1>(x->v_);
      const auto& ys = std::get<1>(y->v_);
      if (xs.size() != ys.size()) return false;
      for (std::size_t i = 0; i < xs.size(); ++i) work.emplace_back(&xs[i], &ys[i]);
    } else {
      const auto& xs = std::get<2>(x->v_).entries_;
      const auto& ys = std::get<2>(y->v_).entries_;
      if (xs.size() != ys.size()) return false;
      for (std::size_t i = 0; i < xs.size(); ++i) {
        if (!(xs[i].first == ys[i].first)) return false;
        work.emplace_back(&xs[i].second, &ys[i].second);
      }
    }
  }
  return true;
}

// ---------------------------------------------------------------- helpers

namespace document {
namespace {

constexpr std::uint64_t kNegativeZero = 0x8000000000000000ULL;
constexpr std::string_view kAllocFailure =
    "document bytes or traversal state cannot be allocated in the host address space";

enum Tag : std::uint8_t {
  TagNull = 0,
  TagFalse = 1,
  TagTrue = 2,
  TagInteger = 3,
  TagFloat = 4,
  TagString = 5,
  TagBytes = 6,
  TagDate = 7,
  TagLocalTime = 8,
  TagZonedTime = 9,
  TagLocalDateTime = 10,
  TagZonedDateTime = 11,
  TagDuration = 12,
  TagList = kListTag,
  TagMap = kMapTag,
};

std::unexpected<Error> corrupt(std::string_view message) {
  return std::unexpected<Error>(Error(ErrorCode::CorruptStorage, std::string(message)));
}
std::unexpected<Error> alloc_failure() {
  return std::unexpected<Error>(Error(ErrorCode::ResultBudgetExceeded, std::string(kAllocFailure)));
}

template <typename T>
T load(const std::uint8_t* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::uint8_t root_tag(RootKind k) noexcept { return k == RootKind::Map ? TagMap : TagList; }

// Growing output: doubles its capacity when full and never zero-fills.
class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() { std::free(data_); }

  std::uint8_t* grow(std::size_t n) {
    if (cap_ - size_ < n) reserve_more(n);
    std::uint8_t* p = data_ + size_;
    size_ += n;
    return p;
  }
  void byte(std::uint8_t b) { *grow(1) = b; }
  template <typename T>
  void word(T v) {
    std::memcpy(grow(sizeof v), &v, sizeof v);
  }
  // push_bytes: a length-prefixed byte string.
  void push_bytes(const std::uint8_t* p, std::size_t n) {
    std::uint8_t* out = grow(8 + n);
    std::uint64_t len = n;
    std::memcpy(out, &len, 8);
    if (n != 0) std::memcpy(out + 8, p, n);
  }
  std::size_t size() const noexcept { return size_; }
  const std::uint8_t* data() const noexcept { return data_; }

 private:
  void reserve_more(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / 2 - size_) throw std::bad_alloc();
    std::size_t cap = cap_ == 0 ? 64 : cap_;
    while (cap - size_ < n) cap *= 2;
    void* p = std::realloc(data_, cap);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(p);
    cap_ = cap;
  }
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

std::uint64_t canonical_float_bits(double d) noexcept {
  if (std::isnan(d)) return kCanonicalNanBits;
  if (d == 0.0) return 0;
  return std::bit_cast<std::uint64_t>(d);
}

// Writes a scalar item's tag and payload.
std::unexpected<Error> invalid_text() { return fail(ErrorCode::InvalidData, "document text is not valid UTF-8"); }

Result<void> write_scalar(Output& out, const ScalarValue& v) {
  switch (v.kind()) {
    case ValueKind::Null: out.byte(TagNull); break;
    case ValueKind::Boolean: out.byte(v.as_boolean() ? TagTrue : TagFalse); break;
    case ValueKind::Integer: {
      std::uint8_t* p = out.grow(9);
      p[0] = TagInteger;
      std::int64_t i = v.as_integer();
      std::memcpy(p + 1, &i, 8);
      break;
    }
    case ValueKind::Float: {
      std::uint8_t* p = out.grow(9);
      p[0] = TagFloat;
      std::uint64_t bits = canonical_float_bits(v.as_float());
      std::memcpy(p + 1, &bits, 8);
      break;
    }
    case ValueKind::String:
      // The reader refuses text that is not UTF-8: never write what cannot be read back.
      if (!is_valid_utf8(v.as_string().data(), v.as_string().size())) return invalid_text();
      out.byte(TagString);
      out.push_bytes(v.as_string().data(), v.as_string().size());
      break;
    case ValueKind::Bytes:
      out.byte(TagBytes);
      out.push_bytes(v.as_bytes().data(), v.as_bytes().size());
      break;
    case ValueKind::Date:
      out.byte(TagDate);
      out.word(v.as_date());
      break;
    case ValueKind::LocalTime:
      out.byte(TagLocalTime);
      out.word(v.as_local_time());
      break;
    case ValueKind::ZonedTime: {
      ZonedTime t = v.as_zoned_time();
      out.byte(TagZonedTime);
      out.word(t.nanos);
      out.word(t.offset_seconds);
      break;
    }
    case ValueKind::LocalDateTime: {
      LocalDateTime t = v.as_local_date_time();
      out.byte(TagLocalDateTime);
      out.word(t.seconds);
      out.word(t.nanos);
      break;
    }
    case ValueKind::ZonedDateTime: {
      ZonedDateTime t = v.as_zoned_date_time();
      if (!is_valid_utf8(t.timezone.data(), t.timezone.size())) return invalid_text();
      out.byte(TagZonedDateTime);
      out.word(t.seconds);
      out.word(t.nanos);
      out.push_bytes(t.timezone.data(), t.timezone.size());
      break;
    }
    case ValueKind::Duration: {
      Duration d = v.as_duration();
      out.byte(TagDuration);
      out.word(d.months);
      out.word(d.days);
      out.word(d.seconds);
      out.word(d.nanos);
      break;
    }
    case ValueKind::List:
    case ValueKind::Map:
      return fail(ErrorCode::QueryType, "nested document must use a list or map item, not a scalar wrapper");
  }
  return {};
}

struct EncodeFrame {
  const DocumentItem* container;  // a list or map in progress
  std::size_t next;               // index of the next child to write
};

Result<SharedBytes> encode_tree(const DocumentItem& root, RootKind root_kind) {
  if (root_kind == RootKind::List ? !root.is_list() : !root.is_map())
    return fail(ErrorCode::QueryType, "document root does not match its property type");
  Output out;
  out.byte(kFormatVersion);
  std::vector<EncodeFrame> stack;
  stack.reserve(4);
  // Writes a container's tag and count; its children follow from a frame.
  auto open = [&](const DocumentItem& item) {
    if (item.is_list()) {
      out.byte(TagList);
      out.word<std::uint64_t>(item.list().size());
      if (!item.list().empty()) stack.push_back({&item, 0});
    } else {
      out.byte(TagMap);
      out.word<std::uint64_t>(item.map().size());
      if (!item.map().empty()) stack.push_back({&item, 0});
    }
  };
  open(root);
  while (!stack.empty()) {
    EncodeFrame& f = stack.back();
    if (f.container->is_list()) {
      const auto& items = f.container->list();
      std::size_t i = f.next;
      // Scalars are written in place; only a nested container takes a frame.
      while (i < items.size() && items[i].is_scalar()) {
        QV_CHECK(write_scalar(out, items[i].scalar()));
        ++i;
      }
      if (i == items.size()) {
        stack.pop_back();
        continue;
      }
      f.next = i + 1;
      open(items[i]);  // may move the stack: f is not used after this
    } else {
      const auto& entries = f.container->map();
      std::size_t i = f.next;
      bool opened = false;
      while (i < entries.size()) {
        const auto& [key, value] = entries[i];
        if (!is_valid_utf8(key.data(), key.size())) return invalid_text();
        out.push_bytes(key.data(), key.size());
        ++i;
        if (value.is_scalar()) {
          QV_CHECK(write_scalar(out, value.scalar()));
        } else {
          f.next = i;
          open(value);
          opened = true;
          break;
        }
      }
      if (!opened) stack.pop_back();
    }
  }
  return SharedBytes::copy_of(out.data(), out.size());
}

// Reads a map key at pos: length, bytes, UTF-8, and its rank against the
// previous key. Returns the failure message or nullptr.
const char* read_key(const std::uint8_t* d, std::size_t n, std::size_t& pos, const KeyRange* previous,
                     KeyRange& out) noexcept {
  if (pos > std::numeric_limits<std::size_t>::max() - 8) return "document offset overflow";
  if (n - pos < 8) return "document is truncated";
  std::uint64_t len = load<std::uint64_t>(d + pos);
  pos += 8;
  if (len > n - pos) return "document byte sequence is truncated";
  std::size_t start = pos;
  pos += static_cast<std::size_t>(len);
  if (!is_valid_utf8(d + start, static_cast<std::size_t>(len))) return "document string is not valid UTF-8";
  if (previous != nullptr) {
    std::string_view prev(reinterpret_cast<const char*>(d + previous->start), previous->end - previous->start);
    std::string_view cur(reinterpret_cast<const char*>(d + start), static_cast<std::size_t>(len));
    if (!(prev < cur)) return "document map keys are not canonical";
  }
  out = {start, pos};
  return nullptr;
}

struct ValidateFrame {
  bool is_map;
  std::uint64_t remaining;
  KeyRange last;
};

struct DecodeFrame {
  bool is_map;
  std::uint64_t remaining;
  KeyRange last;
  std::vector<DocumentItem> items;
  DocumentItemMap map;
  SharedText pending_key;
  bool has_pending_key = false;
};

// One walk for both the decoder (Build) and the validator, so they accept the
// same bytes and report the same first failure.
template <bool Build>
class Reader {
 public:
  Reader(std::span<const std::uint8_t> bytes, RootKind root_kind) noexcept
      : d_(bytes.data()), n_(bytes.size()), root_kind_(root_kind) {}

  // nullptr on success, else the failure message.
  const char* run();
  DocumentItem take_root() { return std::move(finished_); }

 private:
  using Frame = std::conditional_t<Build, DecodeFrame, ValidateFrame>;

  const char* need(std::size_t w) const noexcept {
    if (pos_ > std::numeric_limits<std::size_t>::max() - w) return "document offset overflow";
    if (n_ - pos_ < w) return "document is truncated";
    return nullptr;
  }
  // A length-prefixed string whose length field is already known to fit.
  const char* string_body(bool utf8, std::size_t& start, std::size_t& len) noexcept {
    std::uint64_t l = load<std::uint64_t>(d_ + pos_);
    pos_ += 8;
    if (l > n_ - pos_) return "document byte sequence is truncated";
    start = pos_;
    len = static_cast<std::size_t>(l);
    pos_ += len;
    if (utf8 && !is_valid_utf8(d_ + start, len)) return "document string is not valid UTF-8";
    return nullptr;
  }
  void finish(ScalarValue v) {
    if constexpr (Build) finished_ = DocumentItem(std::move(v));
  }
  const char* read_value(bool& opened);

  const std::uint8_t* d_;
  std::size_t n_;
  RootKind root_kind_;
  std::size_t pos_ = 0;
  std::vector<Frame> stack_;
  DocumentItem finished_;
};

#define QV_DOC_TRY(expr)                    \
  do {                                      \
    if (const char* e_ = (expr)) return e_; \
  } while (0)

template <bool Build>
const char* Reader<Build>::read_value(bool& opened) {
  opened = false;
  std::uint8_t tag = d_[pos_++];
  switch (tag) {
    case TagNull: finish(ScalarValue()); return nullptr;
    case TagFalse:
    case TagTrue: finish(ScalarValue::boolean(tag == TagTrue)); return nullptr;
    case TagInteger:
    case TagDate:
    case TagLocalTime: {
      QV_DOC_TRY(need(8));
      std::int64_t i = load<std::int64_t>(d_ + pos_);
      pos_ += 8;
      if constexpr (Build) {
        finish(tag == TagInteger ? ScalarValue::integer(i)
               : tag == TagDate  ? ScalarValue::date(i)
                                 : ScalarValue::local_time(i));
      }
      return nullptr;
    }
    case TagFloat: {
      QV_DOC_TRY(need(8));
      std::uint64_t bits = load<std::uint64_t>(d_ + pos_);
      pos_ += 8;
      bool nan = (bits & 0x7ff0000000000000ULL) == 0x7ff0000000000000ULL && (bits & 0x000fffffffffffffULL) != 0;
      if (bits == kNegativeZero || (nan && bits != kCanonicalNanBits))
        return "document float encoding is not canonical";
      finish(ScalarValue::float_(std::bit_cast<double>(bits)));
      return nullptr;
    }
    case TagString:
    case TagBytes: {
      QV_DOC_TRY(need(8));
      std::size_t start, len;
      QV_DOC_TRY(string_body(tag == TagString, start, len));
      if constexpr (Build) {
        SharedBytes b = SharedBytes::copy_of(d_ + start, len);
        finish(tag == TagString ? ScalarValue::string(std::move(b)) : ScalarValue::bytes(std::move(b)));
      }
      return nullptr;
    }
    case TagZonedTime: {
      QV_DOC_TRY(need(12));
      ZonedTime t{load<std::int64_t>(d_ + pos_), load<std::int32_t>(d_ + pos_ + 8)};
      pos_ += 12;
      finish(ScalarValue::zoned_time(t));
      return nullptr;
    }
    case TagLocalDateTime: {
      QV_DOC_TRY(need(12));
      LocalDateTime t{load<std::int64_t>(d_ + pos_), load<std::uint32_t>(d_ + pos_ + 8)};
      pos_ += 12;
      finish(ScalarValue::local_date_time(t));
      return nullptr;
    }
    case TagZonedDateTime: {
      QV_DOC_TRY(need(20));
      std::int64_t seconds = load<std::int64_t>(d_ + pos_);
      std::uint32_t nanos = load<std::uint32_t>(d_ + pos_ + 8);
      pos_ += 12;
      std::size_t start, len;
      QV_DOC_TRY(string_body(true, start, len));
      if constexpr (Build) {
        finish(ScalarValue::zoned_date_time({seconds, nanos, SharedText::copy_of(d_ + start, len)}));
      }
      return nullptr;
    }
    case TagDuration: {
      QV_DOC_TRY(need(28));
      Duration dur{load<std::int64_t>(d_ + pos_), load<std::int64_t>(d_ + pos_ + 8), load<std::int64_t>(d_ + pos_ + 16),
                   load<std::int32_t>(d_ + pos_ + 24)};
      pos_ += 28;
      finish(ScalarValue::duration(dur));
      return nullptr;
    }
    case TagList:
    case TagMap: {
      QV_DOC_TRY(need(8));
      std::uint64_t count = load<std::uint64_t>(d_ + pos_);
      pos_ += 8;
      std::size_t left = n_ - pos_;
      bool is_map = tag == TagMap;
      // Every value takes a tag byte; every entry also takes a key length.
      if (count > (is_map ? left / 9 : left)) return "document collection length exceeds the remaining canonical bytes";
      if (count == 0) {
        if constexpr (Build) {
          if (is_map) {
            finished_ = DocumentItem(DocumentItemMap());
          } else {
            finished_ = DocumentItem(std::vector<DocumentItem>());
          }
        }
        return nullptr;
      }
      if (stack_.capacity() == 0) stack_.reserve(4);
      Frame& f = stack_.emplace_back();
      f.is_map = is_map;
      f.remaining = count;
      if constexpr (Build) {
        if (is_map) {
          f.map.reserve(static_cast<std::size_t>(count));
        } else {
          f.items.reserve(static_cast<std::size_t>(count));
        }
      }
      if (is_map) {
        KeyRange r;
        QV_DOC_TRY(read_key(d_, n_, pos_, nullptr, r));
        f.last = r;
        if constexpr (Build) {
          f.pending_key = SharedText::copy_of(d_ + r.start, r.end - r.start);
          f.has_pending_key = true;
        }
      }
      opened = true;
      return nullptr;
    }
    default: return "document value tag is invalid";
  }
}

template <bool Build>
const char* Reader<Build>::run() {
  if (n_ < 2) return "document is truncated before its root tag";
  if (d_[0] != kFormatVersion) return "document format version is unsupported";
  if (d_[1] != root_tag(root_kind_)) return "document root kind is invalid";
  pos_ = 1;
  bool opened;
  QV_DOC_TRY(read_value(opened));
  for (;;) {
    if (!opened) {
      // Attach the finished item to its parent, closing every frame it completes.
      for (;;) {
        if (stack_.empty()) {
          if (pos_ != n_) return "document contains trailing bytes";
          if constexpr (Build) {
            if (root_kind_ == RootKind::List ? !finished_.is_list() : !finished_.is_map())
              return "document root kind is invalid";
          }
          return nullptr;
        }
        Frame& f = stack_.back();
        if (!f.is_map) {
          if constexpr (Build) f.items.push_back(std::move(finished_));
          if (f.remaining == 0) return "document list accounting underflow";
          if (--f.remaining > 0) break;
          if constexpr (Build) finished_ = DocumentItem(std::move(f.items));
        } else {
          if constexpr (Build) {
            if (!f.has_pending_key) return "document map key is missing";
            f.has_pending_key = false;
            if (!f.map.insert(std::move(f.pending_key), std::move(finished_)))
              return "document map keys are not canonical";
          }
          if (f.remaining == 0) return "document map accounting underflow";
          if (--f.remaining > 0) {
            KeyRange r;
            QV_DOC_TRY(read_key(d_, n_, pos_, &f.last, r));
            f.last = r;
            if constexpr (Build) {
              f.pending_key = SharedText::copy_of(d_ + r.start, r.end - r.start);
              f.has_pending_key = true;
            }
            break;
          }
          if constexpr (Build) finished_ = DocumentItem(std::move(f.map));
        }
        if (stack_.empty()) return "document decoder frame disappeared";
        stack_.pop_back();
      }
    }
    if (pos_ == std::numeric_limits<std::size_t>::max()) return "document offset overflow";
    if (pos_ >= n_) return "document is truncated";
    QV_DOC_TRY(read_value(opened));
  }
}

#undef QV_DOC_TRY

}  // namespace

bool is_valid_utf8(const std::uint8_t* s, std::size_t n) noexcept {
  return cbor::valid_utf8(std::string_view(reinterpret_cast<const char*>(s), n));
}

Result<KeyRange> Cursor::map_key_range(std::optional<KeyRange> previous) {
  KeyRange out;
  if (const char* e = read_key(bytes_.data(), bytes_.size(), pos_, previous ? &*previous : nullptr, out))
    return corrupt(e);
  return out;
}

Result<std::pair<SharedText, KeyRange>> Cursor::map_key(std::optional<KeyRange> previous) {
  KeyRange r = QV_TRY(map_key_range(previous));
  return std::pair<SharedText, KeyRange>(SharedText::copy_of(bytes_.data() + r.start, r.end - r.start), r);
}

Result<SharedBytes> encode(DocumentItem root, RootKind root_kind) {
  try {
    return encode_tree(root, root_kind);
  } catch (const std::bad_alloc&) {
    return alloc_failure();
  } catch (const std::length_error&) {
    return alloc_failure();
  }
}

Result<DocumentItem> decode(std::span<const std::uint8_t> bytes, RootKind root_kind) {
  try {
    Reader<true> reader(bytes, root_kind);
    if (const char* e = reader.run()) return corrupt(e);
    return reader.take_root();
  } catch (const std::bad_alloc&) {
    return alloc_failure();
  } catch (const std::length_error&) {
    return alloc_failure();
  }
}

Result<void> validate_canonical(std::span<const std::uint8_t> bytes, RootKind root_kind) {
  try {
    Reader<false> reader(bytes, root_kind);
    if (const char* e = reader.run()) return corrupt(e);
    return {};
  } catch (const std::bad_alloc&) {
    return alloc_failure();
  } catch (const std::length_error&) {
    return alloc_failure();
  }
}

}  // namespace document

// ---------------------------------------------------------------- wrappers

Result<DocumentList> DocumentList::new_(std::vector<DocumentItem> items) {
  SharedBytes b = QV_TRY(document::encode(DocumentItem(std::move(items)), RootKind::List));
  return DocumentList(std::move(b));
}

Result<DocumentList> DocumentList::from_bytes(std::span<const std::uint8_t> bytes) {
  QV_CHECK(document::validate_canonical(bytes, RootKind::List));
  return DocumentList(SharedBytes::copy_of(bytes));
}

Result<std::vector<DocumentItem>> DocumentList::items() const {
  // decode checked the root kind.
  DocumentItem root = QV_TRY(document::decode(bytes_.span(), RootKind::List));
  return std::move(root.list());
}

Result<DocumentMap> DocumentMap::new_(DocumentItemMap entries) {
  SharedBytes b = QV_TRY(document::encode(DocumentItem(std::move(entries)), RootKind::Map));
  return DocumentMap(std::move(b));
}

Result<DocumentMap> DocumentMap::from_bytes(std::span<const std::uint8_t> bytes) {
  QV_CHECK(document::validate_canonical(bytes, RootKind::Map));
  return DocumentMap(SharedBytes::copy_of(bytes));
}

Result<DocumentItemMap> DocumentMap::entries() const {
  DocumentItem root = QV_TRY(document::decode(bytes_.span(), RootKind::Map));
  return std::move(root.map());
}

}  // namespace qv::types
