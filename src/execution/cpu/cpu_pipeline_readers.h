#pragma once
// Row readers of one resident's node property columns for the pipelines:
// the page pointers of a paged column are gathered once per call, so a row
// costs two array reads instead of a descent of the page directory. Each
// reader answers exactly as the resident's own accessors do.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "execution/backend/column_page_tables.h"
#include "execution/backend/execution_backend.h"
#include "execution/backend/resident_pipeline.h"
#include "execution/backend/resident_reference.h"
#include "graph/columns/typed_column.h"
#include "graph/store/graph_snapshot.h"

namespace qv::execution {

// ResidentReference::node_is_visible for one set of labels and layers: from the
// resident's bitmap when it has one; else, without node changes, from the
// base columns and the flattened label lists (where no label is tested, only
// a row's offsets are read: whether it has a list).
class NodeVisibility {
 public:
  // For questions about some rows: the bitmap only when one is kept.
  void build(const ResidentReference& r, std::span<const types::LabelId> labels, std::uint8_t layers) {
    build_rows(r, labels, layers);
    bits_ = r.kept_node_visibility(labels, layers);
  }
  // For a pass that may ask about every row: the bitmap is made if missing.
  types::Result<void> build_all(const ResidentReference& r, std::span<const types::LabelId> labels, std::uint8_t layers,
                                const types::CancellationToken& cancel) {
    build_rows(r, labels, layers);
    auto bits = r.node_visibility(labels, layers, cancel);
    if (!bits) return types::fail(std::move(bits.error()));
    bits_ = std::move(*bits);
    return {};
  }
  // The bitmap that answers, if any.
  const NodeVisibilityBits* bits() const noexcept { return bits_.get(); }
  [[gnu::always_inline]] bool visible(std::uint32_t row) const {
    if (bits_) return bits_->visible(row);
    if (!direct_) return r_->node_is_visible(row, labels_, layers_);
    const graph::GraphSnapshot& g = *g_;
    if (row >= g.node_live.size() || (g.node_live[row] & 1) == 0) return false;
    const auto layer = row < g.node_layers.size() ? static_cast<std::uint8_t>(g.node_layers[row]) : std::uint8_t{255};
    if (layer >= 8 || ((layers_ >> layer) & 1) == 0) return false;
    return lists_.has_all(row, labels_);
  }

 private:
  void build_rows(const ResidentReference& r, std::span<const types::LabelId> labels, std::uint8_t layers) {
    r_ = &r;
    labels_ = labels;
    layers_ = layers;
    direct_ = r.node_overlay.empty();
    if (direct_) {
      g_ = &r.base();
      lists_.build(*g_);
    }
  }

  const ResidentReference* r_ = nullptr;
  const graph::GraphSnapshot* g_ = nullptr;
  std::span<const types::LabelId> labels_;
  std::uint8_t layers_ = 0;
  bool direct_ = false;
  LabelLists lists_;
  std::shared_ptr<const NodeVisibilityBits> bits_;
};

// The property a changed node sets in the overlay, or none when the overlay
// does not decide it; `complete` is set when the overlay holds all of the
// node's properties.
const types::ScalarValue* overlay_property(const ResidentReference& r, std::uint32_t row, types::PropertyId p,
                                           bool& complete);

// ResidentReference::integer_value, answer by answer.
class IntegerReader {
 public:
  enum Status : std::uint8_t { Absent, Present, NotInteger, OutOfBounds, NoBacking };

  void build(const ResidentReference& r, types::PropertyId p);
  Status read(std::uint32_t row, std::int64_t& value) const noexcept;
  static types::Error error(Status s);
  // Whether every row is answered from the base columns alone: no pending
  // node changes and no column of another kind.
  bool direct() const noexcept { return !overlays_ && !not_integer_; }
  // Direct readers only: appends the rows of `rows` whose value is present
  // and passes `op operand` to `out`, in order, in one branch-light loop.
  // False, with `out` as it was, at a row `read` would answer neither
  // Present nor Absent for; `read` then reports it.
  bool select(std::span<const std::uint32_t> rows, CompareOp op, std::int64_t operand,
              std::vector<std::uint32_t>& out) const;
  // As select, appending the positions of the passing entries instead,
  // counted from `first` (the position of rows[0]); the null row (of an
  // optional hop) is absent.
  bool select_positions(std::span<const std::uint32_t> rows, std::uint32_t first, CompareOp op, std::int64_t operand,
                        std::vector<std::uint32_t>& out) const;
  // Direct readers only: values[i] and valid[i] for rows[i] as `read`
  // answers Present (valid 1) or Absent (valid 0, value untouched), reads
  // of rows ahead issued early so that scattered rows overlap their misses.
  // False at a row `read` would answer neither for; `read` then reports it.
  bool gather(std::span<const std::uint32_t> rows, std::int64_t* values, std::uint8_t* valid) const;
  // Direct readers only: the rows 64w .. 64w + 63 (those below `rows`) whose
  // value is present and passes `op operand`, bit j for row 64w + j. None at
  // a row `read` would answer neither Present nor Absent for.
  std::optional<std::uint64_t> block(std::uint64_t w, std::uint64_t rows, CompareOp op, std::int64_t operand) const;

 private:
  const ResidentReference* r_ = nullptr;
  types::PropertyId property_;
  bool overlays_ = false;
  bool not_integer_ = false;  // a typed column of another kind
  bool has_column_ = false;
  graph::PagedLookup<std::int64_t> values_;
  ValidityTable validity_;
};

// A node property tested against a number or a Boolean constant, answered
// as the host's comparison answers it (see CompareNumber, CompareBoolean):
// a typed base column is read directly, anything else through
// property_value.
class ScalarTestReader {
 public:
  void build(const ResidentReference& r, const ResidentPropertyFilterInstruction::CompareNumber& test);
  void build(const ResidentReference& r, const ResidentPropertyFilterInstruction::CompareBoolean& test);
  // The register byte for the row (the null row gives NULL).
  types::Result<std::uint8_t> value(std::uint32_t row) const;
  // Whether `block` answers: no pending node changes and no mixed column.
  bool direct() const noexcept { return column_ != Column::Indirect; }
  // Direct readers only: bit j set where row 64w + j (below `rows`) gives
  // TRUE. None at a row the stored pages do not back.
  std::optional<std::uint64_t> block(std::uint64_t w, std::uint64_t rows) const;

 private:
  enum class Column : std::uint8_t { Indirect, None, Integer, Float, Boolean, Other };
  void build_column(const ResidentReference& r, types::PropertyId p);
  std::uint8_t verdict_i64(std::int64_t v) const noexcept;
  std::uint8_t verdict_f64(double v) const noexcept;
  std::uint8_t verdict_bool(bool v) const noexcept;

  const ResidentReference* r_ = nullptr;
  types::PropertyId property_;
  bool boolean_operand_ = false;  // else a number
  CompareOp op_ = CompareOp::Eq;
  double number_ = 0.0;
  bool boolean_ = false;
  Column column_ = Column::Indirect;
  graph::PagedLookup<std::int64_t> integers_;
  graph::PagedLookup<double> floats_;
  graph::PagedLookup<bool> booleans_;
  ValidityTable validity_;
};

// What a value of another kind than the constant's gives: FALSE to `=`,
// TRUE to `<>`, NULL to an ordering.
std::uint8_t other_kind_verdict(CompareOp op) noexcept;

// A string property read as bytes: a typed string column without pending
// node changes from the dictionary, anything else through property_value.
class StringReader {
 public:
  void build(const ResidentReference& r, types::PropertyId p);
  // none: absent or not a string.
  types::Result<std::optional<std::string_view>> read(std::uint32_t row, std::string& hold) const;
  // Whether rows are read from the typed column; only then does `id` answer.
  bool direct() const noexcept { return direct_; }
  // The row's dictionary id; none: absent.
  types::Result<std::optional<std::uint32_t>> id(std::uint32_t row) const;

 private:
  const ResidentReference* r_ = nullptr;
  types::PropertyId property_;
  bool direct_ = false;
  bool no_column_ = false;
  const graph::Dictionary* strings_ = nullptr;
  graph::PagedLookup<std::uint32_t> ids_;
  ValidityTable validity_;
};

// Presence of a property (any kind): as property_value(row) having a value.
class PresenceReader {
 public:
  void build(const ResidentReference& r, types::PropertyId p);
  types::Result<bool> present(std::uint32_t row) const;

 private:
  const ResidentReference* r_ = nullptr;
  types::PropertyId property_;
  bool direct_ = false;
  bool no_column_ = false;
  ValidityTable validity_;
};

// One value of a computed test while it runs; texts point into the image,
// the request or the reader that read them.
struct CpuFilterCell {
  // Document: a list or a map, its item count and `text` its canonical
  // document bytes.
  // Opaque: a temporal or bytes value, which only the needle of an IN list
  // of constants reads (unequal to every item).
  enum class Kind : std::uint8_t { Null, Boolean, Integer, Float, String, Document, Opaque };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;  // Integer; Document: the item count
  double real = 0.0;
  std::string_view text;
};

// A node property as a computed test reads it: a typed base column
// directly, anything else through property_value. A value of a kind the
// test does not model fails with GpuAdmissionFailure.
class FilterValueReader {
 public:
  // With `opaque`, temporal and bytes values read as Opaque cells.
  void build(const ResidentReference& r, std::optional<types::PropertyId> p, bool opaque = false);
  // A relationship property, read through edge_property_value.
  void build_relationship(const ResidentReference& r, std::optional<types::PropertyId> p);
  types::Result<CpuFilterCell> read(std::uint32_t row);

 private:
  enum class Column : std::uint8_t { Indirect, None, Integer, Float, Boolean, String, Other, Relationship };
  const ResidentReference* r_ = nullptr;
  types::PropertyId property_;
  Column column_ = Column::None;
  bool opaque_ = false;
  graph::PagedLookup<std::int64_t> integers_;
  graph::PagedLookup<double> floats_;
  graph::PagedLookup<bool> booleans_;
  StringReader strings_;
  ValidityTable validity_;
  std::string hold_;
  types::SharedBytes document_;  // the list or map read last
};

// The items of one IN step as hashed sets, for long lists: the same answer
// as comparing the needle with every item.
class CpuFilterItemSet {
 public:
  void build(const std::vector<ResidentFilterConstant>& items);
  std::uint8_t contains(const CpuFilterCell& needle) const;

 private:
  std::unordered_set<std::int64_t> integers_;   // integer items, and float items that are integers
  std::unordered_set<std::uint64_t> floats_;    // bits of the float items that are not integers, no NaN
  std::unordered_set<std::string_view> texts_;  // views of the step's own items
  bool has_false_ = false;
  bool has_true_ = false;
  bool has_null_ = false;
  bool empty_ = true;
};

// One computed test (ResidentFilterStep) over one resident's node columns.
class CpuComputedFilter {
 public:
  void build(const ResidentReference& r, const std::vector<ResidentFilterStep>& steps);
  // What its Property and RelationshipProperty steps read, in step order: a
  // node binding, or a relationship column.
  struct Read {
    ResidentNodeBinding binding;
    std::optional<std::uint16_t> relationship;
  };
  const std::vector<Read>& reads() const noexcept { return reads_; }
  // The register byte for one row, `rows[i]` the node or relationship row
  // the i-th read takes (the null row reads null).
  types::Result<std::uint8_t> value(std::span<const std::uint32_t> rows);

 private:
  types::Result<void> number_step(const ResidentFilterStep& s);
  types::Result<void> compare_step(std::size_t at, const ResidentFilterStep& s);
  types::Result<void> join_step(std::size_t at, const ResidentFilterStep& s);
  types::Result<void> text_step(std::size_t at, const ResidentFilterStep& s);
  types::Result<void> text_test_step(const ResidentFilterStep& s);
  types::Result<void> to_string_step(std::size_t at);
  types::Result<void> to_integer_step();
  types::Result<void> slice_step(const ResidentFilterStep& s, std::size_t first);
  types::Result<void> replace_step(std::size_t at, std::size_t first);

  const std::vector<ResidentFilterStep>* steps_ = nullptr;
  std::vector<std::size_t> takes_;  // per step: the cells it takes from the stack
  std::vector<Read> reads_;
  std::vector<FilterValueReader> readers_;
  std::vector<CpuFilterCell> stack_;
  std::vector<std::string> texts_;                       // per step: the text it made on this row
  std::vector<std::size_t> points_;                      // a text's code point offsets, reused
  std::vector<std::unique_ptr<CpuFilterItemSet>> sets_;  // per step: the hashed items of a long IN
};

}  // namespace qv::execution
