#pragma once
// The builder of a SET or REMOVE statement's node mutation program, item by
// item, and of the continuation after its writes (mutation_compile.cpp runs
// it). Only those two files include it.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cypher/resident/dispatch.h"
#include "execution/backend/resident_mutation_program.h"
#include "types/ascii.h"

namespace qv::cypher::resident::mutation_detail {

using execution::ResidentEntityBinding;
using execution::node_mutation::ResidentMutationCommand;
using execution::node_mutation::ResidentMutationOperation;
using execution::node_mutation::ResidentMutationProgram;
using execution::node_mutation::ResidentMutationValueInstruction;
using Op = ResidentMutationOperation::Kind;

// Builds the program item by item; an item it cannot carry as the host
// evaluates it makes the whole statement the host's.
class Builder {
 public:
  Builder(const std::string& variable, const graph::NameCatalog& names, const Parameters& parameters)
      : variable_(variable), names_(names), parameters_(parameters) {
    bindings_.emplace_back(variable, ResidentEntityBinding::of_node(execution::ResidentNodeBinding::start()));
  }
  // Another variable of the matched path the items may write and read.
  void bind(const std::string& name, ResidentEntityBinding binding) { bindings_.emplace_back(name, binding); }
  // A variable null on every row: the host skips an item on it without
  // evaluating the item, and reads its properties as null.
  void bind_null(const std::string& name) { nulls_.push_back(name); }
  // A binding null on the rows an optional part misses: the run skips an
  // item on it there and reads its properties as null, but it is no value
  // every row holds.
  void nullable(ResidentEntityBinding binding) { nullable_.push_back(binding); }

  bool set(const SetItem& item);

  bool remove(const RemoveItem& item);

  // Every item of one SET or REMOVE clause.
  bool clause(const PhysicalOperator& o);

  bool full() const { return overflow_ || skipped_ > 65535; }
  std::size_t commands() const { return program_.commands.size(); }
  // The items seen so far, commands and skipped ones.
  std::size_t items() const { return program_.commands.size() + skipped_; }
  // Whether a list or map is written: the host's unless one value program
  // returns it (`value_program_value`).
  bool writes_documents() const { return documents_; }
  // Whether a map is written: only the one RETURN of it keeps it resident.
  bool writes_maps() const { return maps_; }
  // The written document as the value program computes it, once the tail
  // returned it.
  const std::optional<execution::ResidentQuantifierValue>& value_program_value() const { return returned_; }
  // The program of a value the tail computes from that document.
  const std::optional<execution::ResidentQuantifierProgram>& computed_projection() const { return computed_; }

  // The statement's tail after its writes as the program's continuation:
  // projections of n, of its integer properties or of one integer sum, a
  // modulo filter, SKIP and LIMIT. False for anything else, whose answer the
  // continuation could not give as the host's RETURN does.
  bool continuation(std::span<const PhysicalOperator> tail);

  // `RETURN w.p` alone after `SET w.p = <list or map>` alone: the one value,
  // computed once by a value program over the unit source, answers every
  // row.
  bool document_continuation(std::span<const PhysicalOperator> tail);

  // The one text SET, returned beside one value read before the writes: the
  // continuation projects the text (the value program's) and the segmented
  // program's value.
  bool collected_continuation(const std::string& written_column, const std::string& read_column, bool read_first);

  // Whether a REMOVE names what the catalog does not know yet but an earlier
  // item of the statement declares: the host removes it from the statement's
  // graph, which the program's tokens cannot show.
  bool removes_a_name_it_declares() const;
  ResidentMutationProgram take();

 private:
  // Whether f calls the aggregate `name` (lower case), in any case.
  static bool is_aggregate(const expr::Function& f, const char* name) {
    return f.name.size() == 1 && types::ascii_iequals(f.name[0], name);
  }
  // One item of a projection after the writes: a name the tail sees (the
  // node, a value or a sum a WITH named), `w.q IS NOT NULL` and
  // `size(keys(w))` when every item is a REMOVE of a property, or a value
  // computed on each row from its properties as the writes left them.
  template <typename Visible>
  std::optional<execution::node_mutation::ResidentMutationProjectionSource> item_source(
      const Expression& e, const Visible& visible,
      const std::vector<std::pair<std::string, ResidentEntityBinding>>& entities);
  // A value each row computes from the properties of the entities the tail
  // sees, read after the row's writes: `w.q`, `w.f * 2`, `toString(w.k)`.
  // None for a read of the entity itself or a form the value programs do
  // not take.
  std::optional<std::uint16_t> row_value(const Expression& e,
                                         const std::vector<std::pair<std::string, ResidentEntityBinding>>& entities);
  // `size(keys(w))` with w an entity the tail sees: its properties as the
  // writes left them.
  template <typename Visible>
  std::optional<ResidentEntityBinding> counted_entity(const Expression& e, const Visible& visible) const;
  // `w.q` with w the matched node as the tail sees it.
  template <typename Visible>
  std::optional<execution::node_mutation::ResidentMutationPropertySource> property_source(const Expression& e,
                                                                                          const Visible& visible);
  // An integer literal (a negated one included) or a parameter bound to one.
  std::optional<std::int64_t> signed_integer(const Expression& e) const;
  // Whether the continuation reads back a property a list was written to:
  // its reads take scalars only.
  bool reads_a_document(const execution::node_mutation::ResidentMutationContinuation& c) const;
  bool only_removes_properties() const;
  // Names are found through an index: a statement may name tens of
  // thousands (past 65,535 the program is the host's).
  std::uint16_t property(const std::string& name);
  std::uint16_t label(const std::string& name);
  // A list or map literal of plain literals (nested ones included), or a
  // parameter bound to a list or map, as the host evaluates it; none for
  // anything else.
  std::optional<execution::ResultValue> document_constant(const Expression& e, std::size_t depth = 0) const;
  std::optional<std::uint16_t> emit(ResidentMutationValueInstruction v);
  // The register holding e's value: a scalar literal or parameter, a
  // property of the variable, or an arithmetic (+ - * / %) of two of these.
  std::optional<std::uint16_t> lower(const Expression& e, std::size_t start);
  // coalesce(e1, ..., en) of values lower() takes: the host evaluates every
  // argument before it picks the first that is not null, so every argument
  // is lowered first (a run that leaves one to the host leaves the call),
  // then the picks, folded from the left.
  std::optional<std::uint16_t> coalesce(const expr::Function& f, std::size_t start);
  bool map(const std::string& variable, const Expression& e, Op kind);
  // `w += $p` or `w = $p` with p bound to a map of plain values: its
  // entries as constants, in the key order the map keeps and the host
  // writes them in. A list, map, bytes or temporal entry, or a value that is
  // no map, is the host's.
  bool parameter_map(const Expression& e, Op kind);
  bool labels(const std::string& variable, const std::vector<LabelName>& list, Op kind);
  bool is_null(const std::string& name) const { return std::find(nulls_.begin(), nulls_.end(), name) != nulls_.end(); }
  bool is_nullable(const ResidentEntityBinding& b) const {
    return std::find(nullable_.begin(), nullable_.end(), b) != nullable_.end();
  }
  bool skipped(const SetItem& item);
  bool skip();
  bool push(ResidentMutationOperation op, std::size_t start);

  bool writes_property(std::uint16_t name) const;
  bool adds_label(std::uint16_t label) const;

  const ResidentEntityBinding* binding_of(const std::string& name) const;

  const std::string& variable_;
  // The path's variables and the bindings they name; the item being built
  // writes `target_`.
  std::vector<std::pair<std::string, ResidentEntityBinding>> bindings_;
  std::vector<std::string> nulls_;
  std::vector<ResidentEntityBinding> nullable_;
  std::size_t skipped_ = 0;
  ResidentEntityBinding target_;
  const graph::NameCatalog& names_;
  const Parameters& parameters_;
  ResidentMutationProgram program_;
  std::unordered_map<std::string, std::uint16_t> property_index_;
  std::unordered_map<std::string, std::uint16_t> label_index_;
  bool overflow_ = false;
  bool documents_ = false;
  bool maps_ = false;
  // The properties a list or map is written to.
  std::set<std::uint16_t> document_properties_;
  std::optional<execution::ResidentQuantifierValue> returned_;
  std::optional<execution::ResidentQuantifierProgram> computed_;
  std::vector<execution::node_mutation::ResidentMutationRowValue> row_values_;
};

}  // namespace qv::cypher::resident::mutation_detail
