#pragma once
// The commands of a row CREATE program from the patterns of MATCH and
// CREATE clauses: names interned into the program's compact tables, one
// entity slot per bound entity, the variables in scope, each property value
// a constant or a key of the input row, and numbered obligations. Every
// operation answers an error, a decline (none: the pattern is not one a row
// CREATE program expresses; the caller drops the builder) or its result.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cypher/resident/dispatch.h"
#include "execution/backend/resident_mutation.h"

namespace qv::cypher::resident {

// Names in first-use order; a name's index is its place.
class RowCreateNameTable {
 public:
  explicit RowCreateNameTable(const char* role) : role_(role) {}
  // The index of `name`, interning it first when it is new.
  types::Result<std::uint16_t> intern(std::string_view name);
  std::optional<std::uint16_t> find(std::string_view name) const;
  const std::vector<std::string>& names() const { return names_; }
  std::vector<std::string>& names() { return names_; }

 private:
  const char* role_;
  std::vector<std::string> names_;
  std::map<std::string, std::uint16_t, std::less<>> index_;
};

struct RowCreateScopeEntry {
  std::uint16_t slot = 0;
  bool relationship = false;
  bool created = false;  // false: a matched node
};

// How a property value reads the statement's input row: the UNWIND
// variable itself (a list of scalars) or `variable.key` (a list of maps).
struct RowCreateInputForm {
  std::string variable;  // empty without an UNWIND
  bool maps = false;
  // The unwound rows themselves, when the builder may compute values from
  // them (the row CREATE family's rows are constant).
  const execution::ResultValue::List* rows = nullptr;
};

// A value computed from the input row (`r.v * 2`, `toString(r.id)`, or from
// what a SET reads of a created entity, `n.id * 2`), on every input row as
// the host computes it. It reaches the program as an input key of its own,
// numbered after the keys the rows hold.
struct RowCreateComputedColumn {
  std::uint16_t key = 0;                   // its input key
  std::vector<types::ScalarValue> values;  // per input row
};

// The row CREATE operation of a binary operator, if it is one.
std::optional<execution::ResidentRowCreateComputed::Operation> row_create_operation(BinaryOperator op);

// The value of a constant expression as the host computes it: a literal, a
// parameter holding a plain scalar, a temporal constructor of a constant
// argument, and signs and arithmetic of constants. None for anything else
// and for a constant the host would refuse (it reports its own error).
std::optional<types::ScalarValue> row_create_constant(const Expression& e, const Parameters& parameters,
                                                      std::size_t depth = 0);

class RowCreateBuilder {
 public:
  RowCreateBuilder(const Parameters& parameters, RowCreateInputForm input);

  // False when `name` is taken (bound already, or the input row's
  // variable); no name binds nothing.
  bool bind_variable(const std::optional<std::string>& name, RowCreateScopeEntry entry);

  types::Result<std::optional<std::vector<std::uint16_t>>> labels(const std::vector<std::string>& names);
  types::Result<std::optional<std::vector<execution::ResidentRowCreateProperty>>> properties(
      const std::vector<MapEntry>& entries);
  // A node bound by MATCH, not bound before; its property map becomes the
  // MATCH's keys.
  types::Result<std::optional<std::uint16_t>> match_node(const NodePattern& node);
  // A MATCH's WHERE of equalities of MATCHed nodes' properties with row
  // values, as those MATCHes' keys. False declines.
  types::Result<bool> match_where(const Expression& predicate);
  // A node of a CREATE pattern: an already bound node is reused as it is.
  types::Result<std::optional<std::uint16_t>> compile_node(const NodePattern& node);
  // False declines.
  types::Result<bool> compile_create_pattern(const Pattern& pattern);

  // `Property` of a created entity's property that the CREATE sets to an
  // input value, NULL or an integer, which a continuation can read as an
  // integer (the request check proves the input values are); none for any
  // other.
  std::optional<execution::ResidentRowCreateProjectionSource> integer_property_source(std::uint16_t slot,
                                                                                      std::string_view key) const;

  // A property value of this program's kinds: a constant or a key of the
  // input row; none for anything else.
  types::Result<std::optional<execution::ResidentRowCreateValueInput>> value(const Expression& e) {
    return value_of(e);
  }

  // What `value` holds on input row `row` (any row for a constant); none
  // where the row cannot be read so (not a map of plain scalars).
  std::optional<types::ScalarValue> row_value(const execution::ResidentRowCreateValueInput& value,
                                              std::size_t row) const;
  bool computed_key(std::uint16_t key) const;

  // Whether the command binding `slot` writes property slot `property`.
  bool writes_property(std::uint16_t slot, std::uint16_t property) const;

  types::Result<execution::ResidentExecutionObligation> take_obligation(execution::ResidentObligationKind kind,
                                                                        execution::ResidentObligationScope scope);

  const Parameters& parameters;
  RowCreateInputForm input;
  RowCreateNameTable input_keys{"input-key"};
  RowCreateNameTable property_names{"property"};
  RowCreateNameTable label_names{"label"};
  RowCreateNameTable relationship_type_names{"relationship-type"};
  std::vector<execution::ResidentRowCreateCommand> commands;
  std::map<std::string, RowCreateScopeEntry, std::less<>> scope;
  std::uint64_t next_obligation_id = 2;  // 1 is the selection's
  std::uint64_t relationship_count = 0;
  std::uint16_t next_slot = 0;
  std::vector<RowCreateComputedColumn> computed;
  // While set, a value may read a property of an entity in scope: what the
  // reader answers for (variable, key), read on each row; none declines.
  const std::function<std::optional<execution::ResidentRowCreateValueInput>(std::string_view, std::string_view)>*
      entity_reads = nullptr;
  // While set, a value may also be a constant list the store keeps (a
  // created entity's property): a list literal or parameter, a created
  // list read back, or lists joined with `+`, one constant of the program.
  bool lists = false;
  // Whether some value given so far is such a list.
  bool wrote_list = false;
  // While set (a CREATE's property maps), a value may be a MATCHed node's
  // property (`c.name`): a null stands in the command's property, and the
  // read is kept for the command in `matched_reads`.
  bool reads_matched = false;
  std::vector<execution::ResidentRowCreateMatchedRead> matched_reads;
  // Whether a created property of `slot` (any, or `property`) is such a
  // read: the program holds a null there, which nothing reads back.
  bool reads_matched_into(std::uint16_t slot) const;
  bool reads_matched_into(std::uint16_t slot, std::uint16_t property) const;

 private:
  types::Result<std::optional<execution::ResidentRowCreateValueInput>> value_of(const Expression& e);
  // `e` as a constant list value (see `lists`); none where it is not one or
  // the store would refuse it.
  std::optional<types::ScalarValue> list_value(const Expression& e, std::size_t depth) const;
  // `e` over input row `row` (row 0 without input rows), with the host's
  // arithmetic and functions; none where it is not such an expression or
  // the host would refuse it.
  std::optional<types::ScalarValue> computed_value(const Expression& e, std::size_t row, std::size_t depth) const;
  types::Result<std::uint16_t> take_slot();
  types::Result<std::uint16_t> command_index() const;
  // The reads the property map being built holds: (written property,
  // MATCHed slot, read property), given their command once it is made.
  std::optional<std::pair<std::uint16_t, std::uint16_t>> pending_read_;
  std::vector<execution::ResidentRowCreateMatchedRead> pending_reads_;
  void keep_pending_reads(std::uint16_t command);
};

}  // namespace qv::cypher::resident
