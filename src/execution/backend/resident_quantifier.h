#pragma once
// Quantifier programs: list predicates, list comprehensions, UNWIND,
// filtering, projection and grouped counting over a relation that a source
// produces (one empty row, the integers of a range, or the items of a list
// parameter). The value and
// expression language, the request with its bounds, fingerprint, obligations
// and scratch, and the result with the checks that come before publication.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "execution/backend/resident_range.h"
#include "execution/backend/resident_records.h"
#include "types/blake3_hash.h"
#include "types/error.h"
#include "types/ids.h"

namespace qv::execution {

class ResultValue;

using ResidentQuantifierSlot = std::uint16_t;

struct ResidentQuantifierMapEntry;

// A literal or computed value. The kind is also its rank in the record order
// and the first byte of its hash encoding. Equality is structural and exact:
// floats by bit pattern.
struct ResidentQuantifierValue {
  enum class Kind : std::uint8_t { Null, Boolean, Integer, Float, String, List, Map };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t float_bits = 0;
  std::string text;
  std::vector<ResidentQuantifierValue> items;
  std::vector<ResidentQuantifierMapEntry> entries;  // keys strictly ascending, bytewise

  static ResidentQuantifierValue null();
  static ResidentQuantifierValue of_boolean(bool b);
  static ResidentQuantifierValue of_integer(std::int64_t v);
  static ResidentQuantifierValue of_float(double v);  // the bits as given
  static ResidentQuantifierValue of_string(std::string v);
  static ResidentQuantifierValue of_list(std::vector<ResidentQuantifierValue> items);
  double as_float() const noexcept;

  types::Result<void> validate(std::uint32_t depth, std::uint64_t& items_seen) const;
  // No list inside is longer than `capacity`; for a value `validate` accepted.
  types::Result<void> validate_segmented_list_capacity(std::uint64_t capacity) const;
  std::array<std::uint8_t, 32> structural_hash() const;
};
struct ResidentQuantifierMapEntry {
  std::string key;
  ResidentQuantifierValue value;
};
// Defined once the map entry is complete: a value's members hold entries.
inline ResidentQuantifierValue ResidentQuantifierValue::null() { return {}; }
bool operator==(const ResidentQuantifierValue& a, const ResidentQuantifierValue& b);
inline bool operator==(const ResidentQuantifierMapEntry& a, const ResidentQuantifierMapEntry& b) {
  return a.key == b.key && a.value == b.value;
}

enum class ResidentQuantifierKind : std::uint8_t { All = 1, Any, None, Single };
enum class ResidentQuantifierUnary : std::uint8_t { Not = 1, Positive, Negative };
enum class ResidentQuantifierBinary : std::uint8_t {
  Or = 1,
  Xor,
  And,
  Equal,
  NotEqual,
  Less,
  LessOrEqual,
  Greater,
  GreaterOrEqual,
  Add,
  Subtract,
  Multiply,
  Divide,
  Modulo,
  StartsWith,
  EndsWith,
  Contains,
};
enum class ResidentQuantifierFunction : std::uint8_t {
  Rand = 1,
  Reverse,
  Size,
  Coalesce,
  Split,
  ToString,
  Substring,
  Head,
  Tail,
};

// An expression tree; every node owns its children. `kind` is the variant
// index fed to the fingerprint.
struct ResidentQuantifierExpression {
  enum class Kind : std::uint8_t {
    Slot,
    Literal,
    Property,
    List,
    Map,
    Case,
    ListComprehension,
    Predicate,
    Function,
    Unary,
    Binary,
    IsNull,
  };
  using Box = std::unique_ptr<ResidentQuantifierExpression>;

  Kind kind = Kind::Literal;
  ResidentQuantifierSlot slot = 0;  // Slot; the variable of ListComprehension and Predicate
  ResidentQuantifierValue literal;  // Literal
  std::string key;                  // Property
  // Operands, by kind:
  //   Property: source; List: items; Map: values (keys in `keys`);
  //   Case: alternatives as when, then pairs; ListComprehension: list;
  //   Predicate: list, predicate; Function: arguments; Unary, IsNull: operand;
  //   Binary: left, right.
  std::vector<ResidentQuantifierExpression> children;
  std::vector<std::string> keys;  // Map, ascending bytewise
  Box operand;                    // Case (simple form)
  Box default_;                   // Case
  Box predicate;                  // ListComprehension
  Box projection;                 // ListComprehension
  ResidentQuantifierKind quantifier = ResidentQuantifierKind::All;
  ResidentQuantifierFunction function = ResidentQuantifierFunction::Size;
  ResidentQuantifierUnary unary = ResidentQuantifierUnary::Not;
  ResidentQuantifierBinary binary = ResidentQuantifierBinary::Equal;
  bool negated = false;  // IsNull

  ResidentQuantifierExpression() = default;
  ResidentQuantifierExpression(const ResidentQuantifierExpression& other);
  ResidentQuantifierExpression& operator=(const ResidentQuantifierExpression& other);
  ResidentQuantifierExpression(ResidentQuantifierExpression&&) noexcept = default;
  ResidentQuantifierExpression& operator=(ResidentQuantifierExpression&&) noexcept = default;

  static ResidentQuantifierExpression of_slot(ResidentQuantifierSlot s);
  static ResidentQuantifierExpression of_literal(ResidentQuantifierValue v);
  static ResidentQuantifierExpression of_binary(ResidentQuantifierExpression left, ResidentQuantifierBinary op,
                                                ResidentQuantifierExpression right);

  types::Result<void> validate(const std::set<ResidentQuantifierSlot>& relation,
                               const std::set<ResidentQuantifierSlot>& iterators, std::uint16_t slot_count,
                               std::uint32_t depth, std::uint64_t& nodes) const;
  // `validate` at depth 0, then every list expression and literal list
  // within `list_capacity`: the check of segmented programs.
  types::Result<void> validate_segmented(const std::set<ResidentQuantifierSlot>& relation,
                                         const std::set<ResidentQuantifierSlot>& iterators, std::uint16_t slot_count,
                                         std::uint64_t& nodes, std::uint64_t list_capacity) const;
  types::Result<void> validate_segmented_list_capacity(std::uint64_t list_capacity) const;
};
bool operator==(const ResidentQuantifierExpression& a, const ResidentQuantifierExpression& b);

void hash_quantifier_value(types::Blake3& hasher, const ResidentQuantifierValue& value);
void hash_quantifier_expression(types::Blake3& hasher, const ResidentQuantifierExpression& expression);

struct ResidentQuantifierGeneration {
  types::ProjectId project;
  types::Bookmark bookmark;
  std::uint64_t graph_revision = 0;
  std::uint64_t layout_version = 0;
  std::array<std::uint8_t, 32> catalog_generation{};
  friend bool operator==(const ResidentQuantifierGeneration&, const ResidentQuantifierGeneration&) = default;
};

struct ResidentQuantifierUnitSource {
  friend bool operator==(const ResidentQuantifierUnitSource&, const ResidentQuantifierUnitSource&) = default;
};
struct ResidentQuantifierRangeSource {
  ResidentRangeProgramRequest request;
  ResidentQuantifierSlot output = 0;
  ResidentExecutionObligation obligation;
  friend bool operator==(const ResidentQuantifierRangeSource&, const ResidentQuantifierRangeSource&) = default;
};
// One row per item of a list parameter, the items read where the caller
// holds them: a million-item list is not copied into the request, so the
// caller keeps the parameters alive while the request is used. A null
// parameter is no items. Items are null, Boolean, integer, float or string
// values, or lists and maps of them within the bounds of a literal.
struct ResidentQuantifierParameterListSource {
  std::string parameter;  // the name, fed to the fingerprint
  std::span<const ResultValue> items;
  ResidentQuantifierSlot output = 0;
  ResidentExecutionObligation obligation;
};
// By name, slot, obligation and the items' values (floats by bit pattern).
bool operator==(const ResidentQuantifierParameterListSource& a, const ResidentQuantifierParameterListSource& b);
// The program's value of an item: none for an item no program reads (bytes,
// temporal values, entities, vectors; nesting past 32 or past `max_nodes`
// value nodes).
std::optional<ResidentQuantifierValue> quantifier_value_of_item(const ResultValue& item,
                                                                std::uint64_t max_nodes = 4096);
// The checks and the digest every list-parameter source shares: each item
// must read as a program value (the admission error names the first that
// does not); the digest hashes the items' values, checking each as it goes;
// equality compares values, floats by bit pattern.
types::Result<void> resident_check_parameter_items(std::span<const ResultValue> items);
types::Result<std::array<std::uint8_t, 32>> resident_parameter_items_digest(std::span<const ResultValue> items);
bool resident_parameter_items_equal(std::span<const ResultValue> a, std::span<const ResultValue> b);

using ResidentQuantifierSource =
    std::variant<ResidentQuantifierUnitSource, ResidentQuantifierRangeSource, ResidentQuantifierParameterListSource>;

struct ResidentQuantifierProjection {
  ResidentQuantifierSlot output = 0;
  ResidentQuantifierExpression expression;
  friend bool operator==(const ResidentQuantifierProjection&, const ResidentQuantifierProjection&) = default;
};

struct ResidentQuantifierStage {
  enum class Kind : std::uint8_t { Project, Unwind, Filter, GroupCount };
  Kind kind = Kind::Project;
  bool keep_scope = false;                             // Project
  std::vector<ResidentQuantifierProjection> bindings;  // Project; the groups of GroupCount
  ResidentQuantifierExpression expression;             // Unwind; the predicate of Filter
  ResidentQuantifierSlot output = 0;                   // Unwind
  std::vector<ResidentQuantifierSlot> count_outputs;   // GroupCount
  friend bool operator==(const ResidentQuantifierStage&, const ResidentQuantifierStage&) = default;
};

struct ResidentQuantifierOutput {
  std::string name;
  ResidentQuantifierSlot source = 0;
  friend bool operator==(const ResidentQuantifierOutput&, const ResidentQuantifierOutput&) = default;
};

struct ResidentQuantifierProgram {
  std::uint16_t slot_count = 0;
  std::vector<ResidentQuantifierStage> stages;
  std::vector<ResidentQuantifierOutput> outputs;
  friend bool operator==(const ResidentQuantifierProgram&, const ResidentQuantifierProgram&) = default;
};

inline constexpr std::uint64_t kQuantifierMaxListItems = 4096;

struct ResidentQuantifierProgramRequest {
  ResidentQuantifierGeneration generation;
  ResidentExecutionId execution;
  ResidentQuantifierSource source;
  ResidentQuantifierProgram program;
  std::uint64_t max_rows = 0;
  std::uint64_t max_list_items = 0;
  std::uint64_t random_seed = 0;
  std::array<std::uint8_t, 32> fingerprint{};

  // Assembles the record, stores its fingerprint and validates it.
  static types::Result<ResidentQuantifierProgramRequest> build_with_source(
      ResidentQuantifierGeneration generation, ResidentExecutionId execution, ResidentQuantifierSource source,
      ResidentQuantifierProgram program, std::uint64_t max_rows, std::uint64_t max_list_items,
      std::uint64_t random_seed);
  static types::Result<void> validate_structure(const ResidentQuantifierProgramRequest& request);
  static types::Result<std::array<std::uint8_t, 32>> compute_fingerprint(
      const ResidentQuantifierProgramRequest& request);
  static types::Result<void> validate(const ResidentQuantifierProgramRequest& request);
  // The source's, one per stage, then the publication's.
  static std::vector<ResidentExecutionObligation> obligations(const ResidentQuantifierProgramRequest& request);
  static std::size_t source_receipt_count(const ResidentQuantifierProgramRequest& request);
  static types::Result<std::uint64_t> scratch_bytes(const ResidentQuantifierProgramRequest& request);
  friend bool operator==(const ResidentQuantifierProgramRequest&, const ResidentQuantifierProgramRequest&) = default;
};

// The output rows, row-major in one block so that a run of many rows makes
// no allocation per row. The first row appended fixes the width.
class ResidentQuantifierRows {
 public:
  ResidentQuantifierRows() = default;
  explicit ResidentQuantifierRows(std::size_t width) noexcept : width_(width) {}

  std::size_t width() const noexcept { return width_; }
  std::size_t size() const noexcept { return rows_; }
  bool empty() const noexcept { return rows_ == 0; }
  void reserve(std::size_t rows) { cells_.reserve(rows * width_); }
  std::span<const ResidentQuantifierValue> operator[](std::size_t r) const noexcept {
    return {cells_.data() + r * width_, width_};
  }
  std::span<ResidentQuantifierValue> operator[](std::size_t r) noexcept { return {cells_.data() + r * width_, width_}; }
  std::span<const ResidentQuantifierValue> at(std::size_t r) const;
  // A row of another width than the rows before it is a programming error.
  void push_back(std::vector<ResidentQuantifierValue> row);
  // Appends a row of `width` nulls and returns it, for the caller to fill.
  std::span<ResidentQuantifierValue> append();
  const std::vector<ResidentQuantifierValue>& cells() const noexcept { return cells_; }
  // The cells row-major, moved out; the rows are left empty.
  std::vector<ResidentQuantifierValue> take_cells() && noexcept {
    rows_ = 0;
    return std::move(cells_);
  }

 private:
  std::size_t width_ = 0;
  std::size_t rows_ = 0;
  std::vector<ResidentQuantifierValue> cells_;
};

struct ResidentQuantifierProgramResult {
  ResidentQuantifierRows rows;                     // one value per output
  std::vector<ResidentExecutionReceipt> receipts;  // one per obligation, in order
  ResidentQuantifierGeneration generation;
  ResidentExecutionId execution;
  std::array<std::uint8_t, 32> fingerprint{};
};

// Only `validate_quantifier_result` makes one.
class ValidatedResidentQuantifierProgramResult {
 public:
  const ResidentQuantifierProgramResult& result() const noexcept { return result_; }
  // The checked result, moved out for a caller that keeps its rows.
  ResidentQuantifierProgramResult take() && noexcept { return std::move(result_); }

 private:
  friend types::Result<ValidatedResidentQuantifierProgramResult> validate_quantifier_result(
      ResidentQuantifierProgramResult result, const ResidentQuantifierProgramRequest& request,
      ResidentDeviceCompletion device);
  explicit ValidatedResidentQuantifierProgramResult(ResidentQuantifierProgramResult r) : result_(std::move(r)) {}
  ResidentQuantifierProgramResult result_;
};

// The result against the request it answers and the device that was asked:
// provenance, row shape, value capacities, receipts and the cardinality
// chain from the source through every stage to the published rows.
types::Result<ValidatedResidentQuantifierProgramResult> validate_quantifier_result(
    ResidentQuantifierProgramResult result, const ResidentQuantifierProgramRequest& request,
    ResidentDeviceCompletion device);

}  // namespace qv::execution
