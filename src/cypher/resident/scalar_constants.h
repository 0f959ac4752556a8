#pragma once
// Constant lowering shared by the value compilers: literals, parameters,
// lists and maps of them, and bound names become cells with their list and
// map entries. Each compiler keeps its own string identities and map keys.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cypher/resident/dispatch.h"
#include "cypher/syntax/ast.h"
#include "execution/backend/resident_scalar.h"

namespace qv::cypher::resident {

// A constant: its cell, and for a list the trees of its elements.
struct ConstantTree {
  std::uint16_t cell = 0;
  std::optional<std::vector<ConstantTree>> children;
};

struct ConstantLoweringOptions {
  // Whether a NaN or infinite FLOAT parameter becomes a cell (a literal is
  // always finite).
  bool non_finite_parameters = false;
};

class ConstantLowering {
 public:
  // The constant a name is bound to, if any.
  using Bound = std::function<const ConstantTree*(std::string_view)>;

  explicit ConstantLowering(ConstantLoweringOptions options) : options_(options) {}
  virtual ~ConstantLowering() = default;
  ConstantLowering(const ConstantLowering&) = delete;
  ConstantLowering& operator=(const ConstantLowering&) = delete;

  // None for anything that is not a constant or has no cell form.
  std::optional<ConstantTree> constant(const Expression& e, const Bound& bound, std::size_t depth = 0);
  std::optional<ConstantTree> result_value(const execution::ResultValue& v, std::size_t depth = 0);

 protected:
  // Lowering recurses over the expression; deeper trees are left to the host
  // (nothing nested deeper than this decodes anyway).
  static constexpr std::size_t kMaxDepth = 128;

  // The payload of a string cell holding `text`.
  virtual std::optional<std::uint64_t> text_id(std::string_view text) = 0;
  // The key identity of a map entry.
  virtual std::optional<std::uint16_t> key_id(std::string_view key) = 0;
  virtual const execution::ResultValue* parameter(const std::string& name) = 0;

  std::optional<std::uint16_t> push_cell(execution::ResidentScalarCell cell);
  std::optional<ConstantTree> push_scalar(execution::ResidentScalarCell cell);
  std::optional<ConstantTree> string_cell(std::string_view text);
  std::optional<ConstantTree> list_of(std::vector<ConstantTree> children);
  // Entries in key order, as the host's maps keep them.
  std::optional<ConstantTree> map_of(std::vector<std::pair<std::string, ConstantTree>> entries);

  std::vector<execution::ResidentScalarCell> cells_;
  std::vector<execution::ResidentScalarMapEntry> map_entries_;
  std::vector<execution::ResidentScalarListEntry> list_entries_;

 private:
  std::optional<ConstantTree> literal(const LiteralValue& v);
  std::optional<ConstantTree> float_cell(double v);

  ConstantLoweringOptions options_;
};

}  // namespace qv::cypher::resident
