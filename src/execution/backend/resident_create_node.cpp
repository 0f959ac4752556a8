#include "execution/backend/resident_create_node.h"

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstring>
#include <set>
#include <span>

#include "execution/backend/resident_temporal_value_feed.h"
#include "types/blake3_chunk.h"
#include "types/blake3_hash.h"
#include "types/blake3_le.h"
#include "types/document.h"
#include "execution/backend/resident_fingerprint_feed.h"

namespace qv::execution {
namespace {

using types::ErrorCode;
using types::Result;
using Kind = ResidentObligationKind;
using ScopeKind = ResidentObligationScope::Kind;
using Family = ResidentCreateTemporalFamily;

constexpr std::size_t kCompactLimit = 65535;

std::unexpected<types::Error> fail(ErrorCode code, const char* message) { return types::fail(code, message); }
std::unexpected<types::Error> query_type(const char* message) { return fail(ErrorCode::QueryType, message); }
std::unexpected<types::Error> admission(const char* message) { return fail(ErrorCode::GpuAdmissionFailure, message); }
std::unexpected<types::Error> budget(const char* message) { return fail(ErrorCode::ResultBudgetExceeded, message); }
std::unexpected<types::Error> corrupt(const char* message) { return fail(ErrorCode::CorruptStorage, message); }

constexpr const char* kOverflow = "resident create-node scratch accounting overflow";

bool add(std::uint64_t& total, std::uint64_t v) { return !__builtin_add_overflow(total, v, &total); }
bool mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// Few names a node: a quadratic walk costs less than any set, and
// allocates nothing; many are sorted.
bool names_valid(const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (n.empty()) return false;
  if (names.size() <= 32) {
    for (std::size_t i = 0; i < names.size(); ++i)
      for (std::size_t j = 0; j < i; ++j)
        if (names[i] == names[j]) return false;
    return true;
  }
  std::vector<std::string_view> sorted(names.begin(), names.end());
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

// The obligation ids met so far; a request holds a handful.
struct SeenIds {
  std::vector<std::uint64_t> ids;
  bool insert(std::uint64_t id) {
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) return false;
    ids.push_back(id);
    return true;
  }
};

// The fingerprint's stream: integers little-endian, counts and lengths as
// u64. A request is some sixty one- to eight-byte fields: they are written
// into a buffer and handed to the hasher in runs, as one call for a small
// request.
class Feed {
 public:
  explicit Feed(blake3_hasher& h) noexcept : h_(&h) {}
  // Into `out` instead of a hasher: a run of the stream kept for later
  // digests.
  explicit Feed(std::vector<std::uint8_t>& out) noexcept : out_(&out) {}
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  template <std::unsigned_integral T>
  void le(T v) noexcept {
    if (sizeof(T) > kSize - n_) flush();
    // One store where the host is little-endian; the byte loop is not
    // folded into one.
    if constexpr (std::endian::native == std::endian::little) std::memcpy(buf_ + n_, &v, sizeof(T));
    else types::store_le(v, buf_ + n_);
    n_ += sizeof(T);
  }
  void u8(std::uint8_t v) noexcept { le(v); }
  // `n` bytes of the stream's buffer for the caller to fill, the stream
  // handed on before them where they would not fit; none where `n` exceeds
  // the buffer (the caller writes its fields one by one).
  std::uint8_t* room(std::size_t n) noexcept {
    if (n > kSize - n_) flush();
    if (n > kSize) return nullptr;
    std::uint8_t* out = buf_ + n_;
    n_ += n;
    return out;
  }
  void bytes(const void* data, std::size_t size) noexcept {
    if (size > kSize - n_) {
      flush();
      if (size > kSize) {
        put(data, size);
        return;
      }
    }
    if (size != 0) std::memcpy(buf_ + n_, data, size);
    n_ += size;
  }
  void text(std::string_view s) noexcept {
    le<std::uint64_t>(s.size());
    bytes(s.data(), s.size());
  }
  void texts(const std::vector<std::string>& list) noexcept {
    le<std::uint64_t>(list.size());
    for (const auto& s : list) text(s);
  }
  void u16(std::uint16_t v) noexcept { le(v); }
  void u64(std::uint64_t v) noexcept { le(v); }
  void obligation(const ResidentExecutionObligation& o) noexcept { write_resident_obligation(*this, o); }
  void scalar(const types::ScalarValue& v) noexcept;
  void invocations(std::span<const ResidentTemporalValueInvocation> invocations) noexcept;
  void syntax(const ResidentCreateNodeTemporalSyntax& s) noexcept {
    le<std::uint64_t>(s.invocations.size());
    invocations(s.invocations);
    le<std::uint16_t>(s.output);
    le<std::uint32_t>(s.capacity);
  }
  ResidentCreateNodeFingerprint digest() noexcept {
    ResidentCreateNodeFingerprint out{};
    if (!handed_) {
      one_chunk(out);
      return out;
    }
    flush();
    blake3_hasher_finalize(h_, out.data(), out.size());
    return out;
  }
  void flush() noexcept {
    if (n_ != 0) put(buf_, n_);
    n_ = 0;
  }

 private:
  // One chunk of the hash, so a stream the buffer holds whole is one
  // chunk: its digest is the chain of its blocks' compressions, without
  // the hasher's buffering and output stages around them.
  static constexpr std::size_t kSize = 1024;
  static_assert(kSize == BLAKE3_CHUNK_LEN);
  void one_chunk(ResidentCreateNodeFingerprint& out) noexcept { out = types::blake3_one_chunk(*h_, buf_, n_); }
  void put(const void* data, std::size_t size) noexcept {
    if (h_) {
      handed_ = true;
      blake3_hasher_update(h_, data, size);
    } else {
      const auto* p = static_cast<const std::uint8_t*>(data);
      out_->insert(out_->end(), p, p + size);
    }
  }
  blake3_hasher* h_ = nullptr;
  std::vector<std::uint8_t>* out_ = nullptr;
  bool handed_ = false;  // whether a run went to the hasher
  std::size_t n_ = 0;
  std::uint8_t buf_[kSize];
};

// The canonical scalar hash of the mutation records: the kind byte and its
// payload (only the plain kinds reach it, validation refuses the others).
void Feed::scalar(const types::ScalarValue& v) noexcept {
  using types::ValueKind;
  u8(static_cast<std::uint8_t>(v.kind()));
  switch (v.kind()) {
    case ValueKind::Null: break;
    case ValueKind::Boolean: u8(v.as_boolean() ? 1 : 0); break;
    case ValueKind::Integer: le(static_cast<std::uint64_t>(v.as_integer())); break;
    case ValueKind::Float: le(std::bit_cast<std::uint64_t>(v.as_float())); break;
    case ValueKind::String: {
      const auto s = v.as_string().span();
      le<std::uint64_t>(s.size());
      bytes(s.data(), s.size());
      break;
    }
    case ValueKind::Bytes: {
      const auto s = v.as_bytes().span();
      le<std::uint64_t>(s.size());
      bytes(s.data(), s.size());
      break;
    }
    default: break;
  }
}

// The canonical invocation stream of temporal value programs, the one every
// fingerprint that carries them hashes.
void Feed::invocations(std::span<const ResidentTemporalValueInvocation> invocations) noexcept {
  feed_temporal_value_invocations(*this, invocations);
}

// The context's hasher, keyed once per thread: deriving the key is a hash
// of its own, and copying a keyed hasher copies its whole chaining stack; a
// reset keeps the key and the mode.
blake3_hasher& keyed_hasher() noexcept {
  thread_local blake3_hasher keyed = [] {
    blake3_hasher h;
    blake3_hasher_init_derive_key(&h, "quorvanta.resident-create-node.v1");
    return h;
  }();
  blake3_hasher_reset(&keyed);
  return keyed;
}

bool plain_kind(const types::ScalarValue& v) {
  return static_cast<std::uint8_t>(v.kind()) <= static_cast<std::uint8_t>(types::ValueKind::Bytes);
}

}  // namespace

ResidentTemporalValueProgramRequest ResidentCreateNodeTemporalSyntax::normalized_program() const {
  return ResidentTemporalValueProgramRequest{invocations, {output}};
}

std::uint64_t resident_create_temporal_element_width(Family family, std::uint32_t capacity) {
  switch (family) {
    case Family::Date:
    case Family::LocalTime: return 9;
    case Family::ZonedTime:
    case Family::LocalDateTime: return 13;
    case Family::ZonedDateTime: return 21 + std::uint64_t{capacity};
    case Family::Duration: return 29;
  }
  return 0;
}

Result<Family> resident_create_node_validate_temporal_syntax(const ResidentCreateNodeTemporalSyntax& syntax) {
  const auto program = syntax.normalized_program();
  QV_CHECK(validate(program));
  const auto kinds = infer_register_kinds(program.invocations);
  const auto* kind =
      kinds && syntax.output < kinds->size() ? std::get_if<temporal_kind::Temporal>(&(*kinds)[syntax.output]) : nullptr;
  if (!kind) return query_type("resident create-node temporal property produced a non-temporal register");
  const auto family = static_cast<Family>(kind->family);
  if ((syntax.capacity != 0) != (family == Family::ZonedDateTime))
    return admission("resident create-node temporal variable-width capacity is invalid");
  return family;
}

Result<Family> resident_create_node_validate_temporal_list(
    const std::vector<ResidentCreateNodeTemporalListElement>& elements, std::uint32_t capacity) {
  if (elements.empty() || elements.size() > 999999)
    return admission("resident create-node temporal LIST must contain 1..=999999 elements");
  std::optional<Family> family;
  for (const auto& e : elements) {
    if (!e) continue;
    const Family f = QV_TRY(resident_create_node_validate_temporal_syntax(*e));
    if (family && *family != f)
      return admission("resident create-node temporal LIST elements must have one temporal family");
    family = f;
  }
  if (!family) return admission("resident create-node all-NULL LIST has no native temporal element type");
  std::uint64_t total = 10;
  for (const auto& e : elements)
    if (!add(total, e ? resident_create_temporal_element_width(*family, e->capacity) : 1)) return budget(kOverflow);
  if (total != capacity) return admission("resident create-node temporal LIST canonical capacity is not exact");
  return *family;
}

bool resident_create_node_temporal_scalar_matches(Family family, const types::ScalarValue& value,
                                                  std::uint32_t capacity) {
  if (value.is_null()) return true;
  if (static_cast<std::uint8_t>(value.kind()) != 6 + static_cast<std::uint8_t>(family)) return false;
  return family != Family::ZonedDateTime || value.zone_name().size() <= capacity;
}

Result<std::vector<std::uint16_t>> resident_create_node_expression_scopes(
    const std::vector<ResidentCreateNodeProperty>& properties) {
  if (std::all_of(properties.begin(), properties.end(),
                  [](const auto& p) { return std::holds_alternative<types::ScalarValue>(p.value); }))
    return std::vector<std::uint16_t>{};
  constexpr const char* kIndex = "resident create-node property index exceeds u16";
  std::set<std::uint64_t> temporal;
  for (std::size_t j = 0; j < properties.size(); ++j)
    if (std::holds_alternative<ResidentCreateNodeTemporalSyntax>(properties[j].value)) {
      if (j > kCompactLimit) return budget(kIndex);
      temporal.insert(j);
    }
  std::set<std::uint64_t> used;
  std::vector<std::uint16_t> out;
  std::uint64_t k = 0;
  for (std::size_t j = 0; j < properties.size(); ++j) {
    const auto& value = properties[j].value;
    if (std::holds_alternative<ResidentCreateNodeTemporalSyntax>(value)) {
      if (j > kCompactLimit) return budget(kIndex);
      if (!used.insert(j).second)
        return fail(ErrorCode::Internal, "resident create-node temporal expression scope was reused");
      out.push_back(static_cast<std::uint16_t>(j));
    } else if (const auto* list = std::get_if<ResidentCreateNodeTemporalList>(&value)) {
      const auto present = static_cast<std::uint64_t>(
          std::count_if(list->elements.begin(), list->elements.end(), [](const auto& e) { return e.has_value(); }));
      for (std::uint64_t n = 0; n < present + 1; ++n) {
        while (k <= kCompactLimit && (temporal.contains(k) || used.contains(k))) ++k;
        if (k > kCompactLimit) return budget("resident create-node expression scopes exceed u16");
        out.push_back(static_cast<std::uint16_t>(k));
        used.insert(k);
        ++k;
      }
    }
  }
  return out;
}

Result<void> ResidentCreateNodeRequest::validate() const {
  if (property_names.size() > kCompactLimit || label_names.size() > kCompactLimit || labels.size() > kCompactLimit ||
      properties.size() > kCompactLimit)
    return budget("resident create-node request exceeds its compact name/property ABI");
  if (execution.high == 0 && execution.low == 0)
    return admission("resident create-node request requires a non-zero execution identity");
  SeenIds ids;
  ids.ids.reserve(expression_obligations.size() + 2);
  if (selection_obligation.kind != Kind::MutationSelect || selection_obligation.scope.kind != ScopeKind::Selection ||
      selection_obligation.id == 0)
    return query_type("resident create-node selection obligation is invalid");
  ids.insert(selection_obligation.id);
  if (rhs_obligation.kind != Kind::MutationRhs || rhs_obligation.scope.kind != ScopeKind::MutationCommand ||
      rhs_obligation.scope.index != 0 || rhs_obligation.id == 0 || !ids.insert(rhs_obligation.id))
    return query_type("resident create-node RHS obligation is invalid");
  if (!names_valid(property_names))
    return query_type("resident create-node property names must be non-empty and unique");
  if (!names_valid(label_names)) return query_type("resident create-node label names must be non-empty and unique");
  for (std::size_t i = 0; i < labels.size(); ++i)
    if ((i > 0 && labels[i - 1] >= labels[i]) || labels[i] >= label_names.size())
      return query_type("resident create-node labels must be sorted, unique, and in bounds");
  for (std::size_t i = 1; i < properties.size(); ++i)
    if (properties[i - 1].name >= properties[i].name)
      return query_type("resident create-node properties must be sorted and unique");
  for (const auto& p : properties) {
    if (p.name >= property_names.size()) return query_type("resident create-node property name is out of bounds");
    if (const auto* scalar = std::get_if<types::ScalarValue>(&p.value)) {
      if (!plain_kind(*scalar))
        return admission("resident create-node temporal and document properties require raw backend programs");
    } else if (const auto* syntax = std::get_if<ResidentCreateNodeTemporalSyntax>(&p.value)) {
      QV_CHECK(resident_create_node_validate_temporal_syntax(*syntax));
    } else {
      const auto& list = std::get<ResidentCreateNodeTemporalList>(p.value);
      QV_CHECK(resident_create_node_validate_temporal_list(list.elements, list.capacity));
    }
  }
  const auto scopes = QV_TRY(resident_create_node_expression_scopes(properties));
  if (scopes.size() != expression_obligations.size())
    return query_type("resident create-node expression obligations do not cover every temporal value and LIST builder");
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    const auto& o = expression_obligations[i];
    if (o.kind != Kind::Expression || o.scope.kind != ScopeKind::Expression || o.scope.index != scopes[i] ||
        o.id == 0 || !ids.insert(o.id))
      return query_type("resident create-node temporal/LIST expression obligation is invalid");
  }
  return {};
}

std::vector<ResidentExecutionObligation> ResidentCreateNodeRequest::obligations() const {
  std::vector<ResidentExecutionObligation> out;
  out.reserve(expression_obligations.size() + 2);
  out.push_back(selection_obligation);
  out.insert(out.end(), expression_obligations.begin(), expression_obligations.end());
  out.push_back(rhs_obligation);
  return out;
}

Result<ResidentCreateNodeFingerprint> ResidentCreateNodeRequest::fingerprint() const {
  QV_CHECK(validate());
  return fingerprint_unchecked();
}

namespace {

// Fields written straight into room the feed gave, in the feed's forms.
struct Cursor {
  std::uint8_t* p;
  template <std::unsigned_integral T>
  void le(T v) noexcept {
    if constexpr (std::endian::native == std::endian::little) std::memcpy(p, &v, sizeof(T));
    else types::store_le(v, p);
    p += sizeof(T);
  }
  void bytes(const void* data, std::size_t size) noexcept {
    if (size != 0) std::memcpy(p, data, size);
    p += size;
  }
};

// The stream in three parts: the stamps a run gives, the obligations and
// names (which no restamp changes), and the node with its values.
void feed_stamps(Feed& f, const ResidentCreateNodeRequest& q) noexcept {
  constexpr std::size_t kStamps = 8 + 16 + 6 * 8;
  Cursor c{f.room(kStamps)};
  c.le<std::uint64_t>(16);
  c.bytes(q.project.uuid.bytes().data(), 16);
  c.le(q.expected_bookmark.term);
  c.le(q.expected_bookmark.index);
  c.le(q.expected_graph_revision);
  c.le(q.expected_layout_version);
  c.le(q.execution.high);
  c.le(q.execution.low);
}

void feed_names(Feed& f, const ResidentCreateNodeRequest& q) noexcept {
  f.obligation(q.selection_obligation);
  f.le<std::uint64_t>(q.expression_obligations.size());
  for (const auto& o : q.expression_obligations) f.obligation(o);
  f.obligation(q.rhs_obligation);
  f.texts(q.property_names);
  f.texts(q.label_names);
}

// A node whose values are all plain scalars, the usual one, is written in
// one piece: its length is known before its first field. Zero where a value
// is a program or a list.
std::size_t plain_node_bytes(const ResidentCreateNodeRequest& q) noexcept {
  std::size_t size = 8 + 1 + 8 + 2 * q.labels.size() + 8;
  for (const auto& p : q.properties) {
    const auto* v = std::get_if<types::ScalarValue>(&p.value);
    if (!v) return 0;
    size += 2 + 1 + 1;  // name, tag, kind
    switch (v->kind()) {
      case types::ValueKind::Boolean: size += 1; break;
      case types::ValueKind::Integer:
      case types::ValueKind::Float: size += 8; break;
      case types::ValueKind::String: size += 8 + v->as_string().size(); break;
      case types::ValueKind::Bytes: size += 8 + v->as_bytes().size(); break;
      default: break;
    }
  }
  return size;
}

// The plain node into its room: the fields `feed_node` streams, in order.
void write_plain_node(Cursor c, const ResidentCreateNodeRequest& q) noexcept {
  using types::ValueKind;
  c.le(q.node_id);
  c.le(q.layer);
  c.le<std::uint64_t>(q.labels.size());
  for (auto l : q.labels) c.le(l);
  c.le<std::uint64_t>(q.properties.size());
  for (const auto& p : q.properties) {
    const auto& v = std::get<types::ScalarValue>(p.value);
    c.le(p.name);
    c.le(std::uint8_t{0});
    c.le(static_cast<std::uint8_t>(v.kind()));
    switch (v.kind()) {
      case ValueKind::Boolean: c.le(static_cast<std::uint8_t>(v.as_boolean() ? 1 : 0)); break;
      case ValueKind::Integer: c.le(static_cast<std::uint64_t>(v.as_integer())); break;
      case ValueKind::Float: c.le(std::bit_cast<std::uint64_t>(v.as_float())); break;
      case ValueKind::String: {
        const auto t = v.as_string().span();
        c.le<std::uint64_t>(t.size());
        c.bytes(t.data(), t.size());
        break;
      }
      case ValueKind::Bytes: {
        const auto t = v.as_bytes().span();
        c.le<std::uint64_t>(t.size());
        c.bytes(t.data(), t.size());
        break;
      }
      default: break;
    }
  }
}

void feed_node(Feed& f, const ResidentCreateNodeRequest& q) noexcept {
  if (const std::size_t size = plain_node_bytes(q)) {
    if (std::uint8_t* room = f.room(size)) {
      write_plain_node(Cursor{room}, q);
      return;
    }
  }
  f.le(q.node_id);
  f.u8(q.layer);
  f.le<std::uint64_t>(q.labels.size());
  for (auto l : q.labels) f.le(l);
  f.le<std::uint64_t>(q.properties.size());
  for (const auto& p : q.properties) {
    f.le(p.name);
    if (const auto* scalar = std::get_if<types::ScalarValue>(&p.value)) {
      f.u8(0);
      f.scalar(*scalar);
    } else if (const auto* syntax = std::get_if<ResidentCreateNodeTemporalSyntax>(&p.value)) {
      f.u8(1);
      f.syntax(*syntax);
    } else {
      const auto& list = std::get<ResidentCreateNodeTemporalList>(p.value);
      f.u8(2);
      f.le<std::uint64_t>(list.elements.size());
      for (const auto& e : list.elements) {
        f.u8(e ? 1 : 0);
        if (e) f.syntax(*e);
      }
      f.le(list.capacity);
    }
  }
}

}  // namespace

ResidentCreateNodeFingerprint ResidentCreateNodeRequest::fingerprint_unchecked() const {
  Feed f(keyed_hasher());
  feed_stamps(f, *this);
  feed_names(f, *this);
  feed_node(f, *this);
  return f.digest();
}

std::vector<std::uint8_t> ResidentCreateNodeRequest::fingerprint_names() const {
  std::vector<std::uint8_t> out;
  Feed f(out);
  feed_names(f, *this);
  f.flush();
  return out;
}

ResidentCreateNodeFingerprint ResidentCreateNodeRequest::fingerprint_unchecked(
    std::span<const std::uint8_t> names) const {
  Feed f(keyed_hasher());
  feed_stamps(f, *this);
  f.bytes(names.data(), names.size());
  feed_node(f, *this);
  return f.digest();
}

Result<std::uint64_t> ResidentCreateNodeRequest::scratch_bytes() const {
  QV_CHECK(validate());
  return scratch_bytes_unchecked();
}

Result<std::uint64_t> ResidentCreateNodeRequest::scratch_bytes_unchecked() const {
  std::uint64_t base = 34, term = 0;
  if (!mul(9, expression_obligations.size(), term) || !add(base, term) || !mul(2, labels.size(), term) ||
      !add(base, term) || !mul(14, properties.size(), term) || !add(base, term) || !mul(8, base, base))
    return budget(kOverflow);
  for (const auto& p : properties) QV_CHECK(resident_create_node_add_property_scratch(p.value, base));
  return base;
}

Result<void> resident_create_node_add_property_scratch(const ResidentCreateNodeValueInput& value,
                                                       std::uint64_t& total) {
  std::uint64_t term = 0;
  const auto program = [&](const ResidentCreateNodeTemporalSyntax& s) -> Result<void> {
    const std::uint64_t bytes = QV_TRY(execution::scratch_bytes(s.normalized_program()));
    if (!add(total, bytes) || !add(total, s.capacity)) return budget(kOverflow);
    return {};
  };
  if (const auto* scalar = std::get_if<types::ScalarValue>(&value)) {
    switch (scalar->kind()) {
      case types::ValueKind::Null:
      case types::ValueKind::Boolean:
      case types::ValueKind::Integer:
      case types::ValueKind::Float: break;
      case types::ValueKind::String:
        if (!mul(2, scalar->as_string().size(), term) || !add(total, term)) return budget(kOverflow);
        break;
      case types::ValueKind::Bytes:
        if (!mul(2, scalar->as_bytes().size(), term) || !add(total, term)) return budget(kOverflow);
        break;
      default: return admission("resident create-node temporal or document scalar bypassed its raw native program");
    }
  } else if (const auto* syntax = std::get_if<ResidentCreateNodeTemporalSyntax>(&value)) {
    QV_CHECK(program(*syntax));
  } else {
    const auto& list = std::get<ResidentCreateNodeTemporalList>(value);
    if (!mul(16, list.elements.size(), term) || !add(total, term) || !add(total, list.capacity))
      return budget(kOverflow);
    for (const auto& e : list.elements)
      if (e) QV_CHECK(program(*e));
  }
  return {};
}

Result<ResidentCreateNodeResult> ResidentCreateNodeResult::completed(const ResidentCreateNodeRequest& request,
                                                                     ResidentCreateNodeIntent intent,
                                                                     std::vector<ResidentExecutionReceipt> receipts) {
  QV_CHECK(request.validate());
  return completed_unchecked(request, std::move(intent), std::move(receipts));
}

ResidentCreateNodeResult ResidentCreateNodeResult::completed_unchecked(const ResidentCreateNodeRequest& request,
                                                                       ResidentCreateNodeIntent intent,
                                                                       std::vector<ResidentExecutionReceipt> receipts) {
  return completed_unchecked(request, request.fingerprint_unchecked(), std::move(intent), std::move(receipts));
}

ResidentCreateNodeResult ResidentCreateNodeResult::completed_unchecked(const ResidentCreateNodeRequest& request,
                                                                       const ResidentCreateNodeFingerprint& fingerprint,
                                                                       ResidentCreateNodeIntent intent,
                                                                       std::vector<ResidentExecutionReceipt> receipts) {
  ResidentCreateNodeResult r;
  r.request_fingerprint = fingerprint;
  r.intent = std::move(intent);
  r.receipts = std::move(receipts);
  r.project = request.project;
  r.bookmark = request.expected_bookmark;
  r.graph_revision = request.expected_graph_revision;
  r.layout_version = request.expected_layout_version;
  r.execution = request.execution;
  return r;
}

namespace {

// The family of a temporal value of a request that passed `validate`, as its
// syntax check gives it: the check proved the output register temporal, and
// such a register's family is its invocation's.
std::optional<Family> validated_family(const ResidentCreateNodeTemporalSyntax& syntax) {
  if (syntax.output >= syntax.invocations.size()) return std::nullopt;
  return static_cast<Family>(syntax.invocations[syntax.output].function);
}

// The publication check once the request passed its own validation,
// against the request's fingerprint.
Result<void> publication_check(const ResidentCreateNodeResult& r, const ResidentCreateNodeRequest& q,
                               const ResidentCreateNodeFingerprint& fingerprint, ResidentMutationBackend backend) {
  ResidentDeviceCompletion completion;
  switch (backend) {
    case ResidentMutationBackend::Cpu: completion = ResidentDeviceCompletion::CpuReference; break;
    case ResidentMutationBackend::Metal: completion = ResidentDeviceCompletion::Metal; break;
    default: return admission("selected backend has no validated native create-node completion status");
  }
  if (!(r.project == q.project) || !(r.bookmark == q.expected_bookmark) ||
      r.graph_revision != q.expected_graph_revision || r.layout_version != q.expected_layout_version ||
      !(r.execution == q.execution))
    return corrupt("resident create-node result belongs to a different immutable request");
  if (fingerprint != r.request_fingerprint)
    return corrupt("resident create-node result belongs to a different immutable request");
  // The obligations in order (selection, expressions, RHS), read in place.
  const std::size_t count = q.expression_obligations.size() + 2;
  const auto obligation = [&](std::size_t i) -> const ResidentExecutionObligation& {
    if (i == 0) return q.selection_obligation;
    if (i == count - 1) return q.rhs_obligation;
    return q.expression_obligations[i - 1];
  };
  bool receipts_ok = r.receipts.size() == count;
  for (std::size_t i = 0; receipts_ok && i < count; ++i) {
    const auto& receipt = r.receipts[i];
    receipts_ok = receipt.execution == q.execution && receipt.obligation == obligation(i) &&
                  receipt.input_cardinality == 1 && receipt.output_cardinality == 1 && receipt.completion == completion;
  }
  if (!receipts_ok) return corrupt("resident create-node result has invalid completion receipts");
  const auto& intent = r.intent;
  if (intent.node_id != q.node_id || intent.layer != q.layer || intent.labels != q.labels ||
      intent.properties.size() != q.properties.size())
    return corrupt("resident create-node intent does not match its compiled operation");
  for (std::size_t i = 0; i < q.properties.size(); ++i) {
    const auto& want = q.properties[i];
    const auto& got = intent.properties[i];
    if (got.name != want.name) return corrupt("resident create-node intent changed a property name");
    if (const auto* scalar = std::get_if<types::ScalarValue>(&want.value)) {
      if (!(got.value == *scalar)) return corrupt("resident create-node intent changed an immutable scalar property");
    } else if (const auto* syntax = std::get_if<ResidentCreateNodeTemporalSyntax>(&want.value)) {
      const auto family = validated_family(*syntax);
      if (!family) return corrupt("validated create-node temporal output type disappeared");
      if (!resident_create_node_temporal_scalar_matches(*family, got.value, syntax->capacity))
        return corrupt("resident create-node intent returned an invalid temporal property shape");
    } else {
      const auto& list = std::get<ResidentCreateNodeTemporalList>(want.value);
      if (got.value.kind() != types::ValueKind::List)
        return corrupt("resident create-node intent returned a non-LIST for raw temporal LIST input");
      const auto bytes = got.value.as_list().bytes().span();
      if (bytes.size() > list.capacity)
        return corrupt("resident create-node temporal LIST exceeded its immutable capacity");
      auto decoded = types::document::decode(bytes, types::RootKind::List);
      if (!decoded || !decoded->is_list())
        return corrupt("resident create-node intent returned a malformed canonical temporal LIST");
      const auto* items = &decoded->list();
      if (items->size() != list.elements.size())
        return corrupt("resident create-node temporal LIST changed element cardinality");
      for (std::size_t k = 0; k < items->size(); ++k) {
        if (!(*items)[k].is_scalar()) return corrupt("resident create-node temporal LIST contains a nested document");
        const auto* item = &(*items)[k].scalar();
        const auto& element = list.elements[k];
        if (!element) {
          if (!item->is_null()) return corrupt("resident create-node literal NULL LIST element changed value");
          continue;
        }
        const auto family = validated_family(*element);
        if (!family) return corrupt("validated create-node temporal LIST element type disappeared");
        if (!resident_create_node_temporal_scalar_matches(*family, *item, element->capacity))
          return corrupt("resident create-node temporal LIST changed element order or type");
      }
    }
  }
  return {};
}

}  // namespace

Result<ValidatedResidentCreateNode> ResidentCreateNodeResult::validate_for_publication(
    ResidentCreateNodeResult r, const ResidentCreateNodeRequest& q, ResidentMutationBackend backend) {
  QV_CHECK(q.validate());
  QV_CHECK(publication_check(r, q, q.fingerprint_unchecked(), backend));
  return ValidatedResidentCreateNode{std::move(r)};
}

Result<ValidatedResidentCreateNode> ResidentCreateNodeResult::validate_for_publication(
    ResidentCreateNodeResult r, const ResidentCreateNodeRequest& q, const ResidentCreateNodeFingerprint& fingerprint,
    ResidentMutationBackend backend) {
  QV_CHECK(publication_check(r, q, fingerprint, backend));
  return ValidatedResidentCreateNode{std::move(r)};
}

Result<void> ResidentCreateNodeResult::check_for_publication(const ResidentCreateNodeResult& r,
                                                             const ResidentCreateNodeRequest& q,
                                                             const ResidentCreateNodeFingerprint& fingerprint,
                                                             ResidentMutationBackend backend) {
  return publication_check(r, q, fingerprint, backend);
}

}  // namespace qv::execution
