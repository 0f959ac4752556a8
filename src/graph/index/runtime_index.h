#pragma once
// Runtime indexes: the physical structures behind catalog entries. Equality
// and range indexes share one posting runtime (base postings by IndexKey plus
// a posting-delta log); the text index keeps term postings, the term set of
// every row and logs of its own; a vector entry names its column and holds
// its approximate index.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph/index/index_key.h"
#include "graph/index/posting.h"
#include "graph/index/vector/ivfpq_index.h"
#include "types/ids.h"
#include "types/index_kind.h"

namespace qv::graph {

using types::GraphIndexKind;
using types::graph_index_kind_name;

// A range bound: 0 exclusive, 1 inclusive, 2 unbounded (the key is ignored).
enum class BoundKind : std::uint8_t { Exclusive = 0, Inclusive = 1, Unbounded = 2 };
struct RangeBound {
  IndexKey key;
  BoundKind kind = BoundKind::Unbounded;
};

struct ScalarPostingShape {
  std::uint64_t distinct_keys = 0;
  std::uint64_t total_postings = 0;
  std::uint64_t max_postings = 0;
  std::uint64_t estimated_bytes = 0;
};

// The posting runtime of an equality or range index.
struct ScalarPostings {
  PostingMapRef<IndexKey> postings;  // null reads as empty
  PostingDeltaLog<IndexKey> deltas;

  // The rows filed under exactly this key (no numeric widening); none when empty.
  std::optional<RowBitmap> get_exact(const IndexKey& key) const;
  // Value equality: also the rows of the equal key of the other numeric kind
  // (Integer 5 and Float 5.0), inside composites too; a NaN matches nothing.
  std::optional<RowBitmap> get(const IndexKey& key) const;
  // The rows of get(key), appended to `out` in ascending order, without
  // copying a posting that has no pending changes.
  void append_rows(const IndexKey& key, std::vector<std::uint32_t>& out) const;
  // Pending changes of one key.
  const RowChanges* changes(const IndexKey& key) const { return find_changes(deltas, key); }
  // Effective row count of exactly this key, without building the posting.
  std::uint64_t exact_cardinality(const IndexKey& key) const;
  // Row count of a value-equality lookup, without building postings.
  std::uint64_t cardinality(const IndexKey& key) const;
  // Rows of the keys inside the bounds. Numeric bounds compare by value across
  // Integer and Float keys and never admit NaN; a bounded range only holds
  // keys comparable with its bounds (the same variant, or both numeric).
  RowBitmap between(const RangeBound& lower, const RangeBound& upper) const;
  void append(IndexKey key, std::uint32_t row, bool flag) { append_delta(deltas, std::move(key), row, flag); }
  PostingMapRef<IndexKey> materialized() const { return materialize_postings(postings.get(), deltas); }
  ScalarPostingShape shape() const;
};

using TermSet = std::vector<std::string>;  // ascending, distinct
using TermSetRef = types::Rc<RcBox<TermSet>>;

// The full-text runtime.
struct TextIndex {
  PostingMapRef<std::string> postings;
  PersistentMap<TermSetRef> rows;  // row → terms at build time
  PostingDeltaLog<std::string> posting_deltas;
  PersistentMap<std::optional<TermSetRef>> row_overrides;  // none: the row has no terms

  // Re-indexes a row from its text.
  void upsert(std::uint32_t row, std::string_view text);
  // Withdraws every term of a row.
  void remove(std::uint32_t row);
  // The row's current terms, or null.
  const TermSet* terms_of(std::uint32_t row) const;
  // Effective rows of one term (already a normalised term).
  RowBitmap term_rows(const std::string& term) const;
  std::uint64_t term_cardinality(const std::string& term) const;
  PostingMapRef<std::string> materialized_postings() const {
    return materialize_postings(postings.get(), posting_deltas);
  }
  // Distinct terms with rows, their row counts and bytes (term length + 4/row).
  ScalarPostingShape shape() const;
};

// A vector entry's runtime: the vectors stay in the catalog's column of
// `property`; the approximate index is built over that column.
struct VectorRuntime {
  types::PropertyId property;
  types::Rc<IvfPqIndex> approximate;  // null when the column had no active vector
};

class RuntimeIndex final : public types::RefCounted {
 public:
  static types::Rc<RuntimeIndex> equality(ScalarPostings p) { return make(GraphIndexKind::Equality, std::move(p)); }
  static types::Rc<RuntimeIndex> range(ScalarPostings p) { return make(GraphIndexKind::Range, std::move(p)); }
  static types::Rc<RuntimeIndex> text(TextIndex t) {
    auto r = types::Rc<RuntimeIndex>::make();
    r->kind_ = GraphIndexKind::Text;
    r->text_ = std::move(t);
    return r;
  }
  static types::Rc<RuntimeIndex> vector(VectorRuntime v) {
    auto r = types::Rc<RuntimeIndex>::make();
    r->kind_ = GraphIndexKind::Vector;
    r->vector_ = std::move(v);
    return r;
  }

  GraphIndexKind kind() const noexcept { return kind_; }
  bool is_scalar() const noexcept { return kind_ == GraphIndexKind::Equality || kind_ == GraphIndexKind::Range; }
  const ScalarPostings& scalar() const noexcept { return scalar_; }
  ScalarPostings& scalar_mut() noexcept { return scalar_; }
  const TextIndex& text() const noexcept { return text_; }
  TextIndex& text_mut() noexcept { return text_; }
  const VectorRuntime& vector() const noexcept { return vector_; }

  types::Result<void> serialize(cbor::Encoder& enc) const;
  static cbor::DecodeResult<types::Rc<RuntimeIndex>> deserialize(cbor::Decoder& d);

 private:
  static types::Rc<RuntimeIndex> make(GraphIndexKind k, ScalarPostings p) {
    auto r = types::Rc<RuntimeIndex>::make();
    r->kind_ = k;
    r->scalar_ = std::move(p);
    return r;
  }
  GraphIndexKind kind_ = GraphIndexKind::Equality;
  ScalarPostings scalar_;
  TextIndex text_;
  VectorRuntime vector_;
};

// Fails (QueryType) "uniqueness constraints require an equality runtime", or
// (TransactionConflict) "existing data violates the requested uniqueness
// constraint" when a key, or an Integer key and its equal Float key, hold more
// than one row.
types::Result<void> validate_unique_runtime(const RuntimeIndex& runtime);

// Rebuilding a text runtime's base from its logs (after a build pass).
TextIndex fold_text_build(const TextIndex& building);

}  // namespace qv::graph
