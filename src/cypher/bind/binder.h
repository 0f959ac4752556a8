#pragma once
// The binder: one walk over a parsed statement that checks the caller's
// capabilities, keeps the scope of bound variables clause by clause, rejects
// what can never run whatever the data, and records the schema objects the
// statement depends on. It resolves no name to an id and evaluates nothing.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cypher/bind/dependency.h"
#include "cypher/bind/static_kinds.h"
#include "cypher/procedure/definition.h"
#include "cypher/syntax/ast.h"
#include "execution/result/value.h"
#include "types/error.h"

namespace qv::cypher {

// Stored table-backed procedures by lower-case name.
using ProcedureDefinitions = std::map<std::string, ProcedureDefinition, std::less<>>;
using Parameters = std::map<std::string, execution::ResultValue, std::less<>>;

// The kind of value a variable holds. Kinds up to Path are entities, lists
// and paths; DynamicValue and above are single values.
enum class BindingKind : std::uint8_t {
  Node,
  Relationship,
  NodeList,
  RelationshipList,
  ValueList,
  Path,
  DynamicValue,
  ElementValue,
  Value,
};

std::string_view binding_kind_display(BindingKind kind) noexcept;
BindingKind element_binding_kind(BindingKind list) noexcept;

struct QueryCapabilities {
  bool write = false;
  bool schema = false;
  bool knowledge_write = false;
  bool workspace_write = false;

  static constexpr QueryCapabilities all() noexcept { return {true, true, true, true}; }
};

struct BoundQuery {
  std::vector<DependencyStamp> dependencies;  // ascending, no duplicates
  Query query;
  bool read_only = true;
};

// Binds `query` (taken over; dropped on failure). `procedures` and
// `parameters` only serve procedure-call validation.
types::Result<BoundQuery> bind_internal(Query query, const ProcedureDefinitions* procedures,
                                        const Parameters* parameters, QueryCapabilities capabilities,
                                        bool native_execution);

using Bindings = std::map<std::string, BindingKind, std::less<>>;
using StaticSourceShapes = std::map<std::string, StaticSourceShape, std::less<>>;
using StaticListShapes = std::map<std::string, std::vector<StaticExpressionKind>, std::less<>>;

// Puts back what an inner scope replaced: a present previous value is written
// back, an absent one removes the name.
void restore_binding(Bindings& bindings, const std::string& name, std::optional<BindingKind> previous);

class Binder {
 public:
  Binder(const ProcedureDefinitions* procedures, const Parameters* parameters, QueryCapabilities capabilities,
         bool native_execution)
      : procedures_(procedures),
        parameters_(parameters),
        capabilities_(capabilities),
        native_execution_(native_execution) {}

  // ----- clause walk -----
  types::Result<void> bind_clauses(const std::vector<Clause>& clauses);
  void dependency(DependencyKind kind, std::string_view name);
  types::Result<void> bind_row_count_expression(const Expression& e, std::string_view clause_word);

  // ----- expressions -----
  types::Result<void> bind_expression(const Expression& e);
  BindingKind expression_binding_kind(const Expression& e) const;
  types::Result<void> bind_predicate_expression(const Expression& e);
  types::Result<void> bind_existential_subquery(const QueryBody& body);
  types::Result<void> bind_pattern_comprehension(const Pattern& pattern, const Expression* filter,
                                                 const Expression& projection);

  // ----- patterns and write items -----
  types::Result<void> bind_pattern(const Pattern& pattern, PatternContext mode);
  types::Result<void> bind_pattern_predicate(const Pattern& pattern);
  types::Result<void> bind_set(const SetItem& item);

  // ----- projections -----
  types::Result<void> bind_projection(const Projection& projection, bool is_return, bool alias_waiver);
  types::Result<void> bind_with(const Projection& projection, const Clause* next);
  types::Result<void> bind_return(const Projection& projection);

  // ----- native-execution precedence (only while native_execution is set) -----
  types::Result<void> validate_native_deleted_return_error_precedence(const std::vector<Clause>& clauses,
                                                                      std::size_t return_index);
  types::Result<void> validate_native_percentile_range_error_precedence(const std::vector<Clause>& clauses);
  types::Result<void> validate_native_list_projection_type_precedence(const std::string& variable,
                                                                      const Expression& list,
                                                                      const Expression* projection);
  types::Result<void> validate_native_indexed_function_type_precedence(std::string_view name,
                                                                       const std::vector<Expression>& arguments);

  // ----- static descriptions -----
  StaticSourceShape static_source_shape(const Expression& e) const;
  StaticSourceShape uniform_static_source_shape(const std::vector<Expression>& es) const;
  StaticTypeScope static_type_scope() const;
  std::optional<std::vector<StaticExpressionKind>> static_list_shape(const Expression& e) const;
  void set_static_list_shape(const std::string& name, std::optional<std::vector<StaticExpressionKind>> shape);

  // Binds `name` to `kind` as a plain definition: replaces any earlier
  // binding and forgets its static entries.
  void bind_plain(const std::string& name, BindingKind kind);
  // Binds `name` from a defining expression, as a LET item does.
  void bind_defined(const std::string& name, const Expression& e);

  const Bindings& bindings() const noexcept { return bindings_; }
  bool read_only() const noexcept { return read_only_; }
  std::vector<DependencyStamp> take_dependencies();

 private:
  friend types::Result<BoundQuery> bind_internal(Query, const ProcedureDefinitions*, const Parameters*,
                                                 QueryCapabilities, bool);
  struct Scope {
    Bindings bindings;
    StaticSourceShapes shapes;
    StaticListShapes lists;
  };
  Scope save_scope() const { return {bindings_, static_source_shapes_, static_list_shapes_}; }
  void restore_scope(Scope scope) {
    bindings_ = std::move(scope.bindings);
    static_source_shapes_ = std::move(scope.shapes);
    static_list_shapes_ = std::move(scope.lists);
  }
  void clear_scope() {
    bindings_.clear();
    static_source_shapes_.clear();
    static_list_shapes_.clear();
  }
  types::Result<void> require_write() const;
  types::Result<void> bind_call(const CallClause& call);
  types::Result<void> bind_function(const Expression& e, const expr::Function& f);
  // Binds an iteration variable for the extent of `inner`, then restores it.
  template <typename F>
  types::Result<void> with_iteration_variable(const std::string& name, BindingKind kind, F&& inner);

  const ProcedureDefinitions* procedures_ = nullptr;
  const Parameters* parameters_ = nullptr;
  Bindings bindings_;
  StaticSourceShapes static_source_shapes_;
  StaticListShapes static_list_shapes_;
  std::set<DependencyStamp> dependencies_;
  QueryCapabilities capabilities_;
  bool native_execution_ = false;
  bool read_only_ = true;
};

}  // namespace qv::cypher
