#pragma once
// The Cypher syntax tree: plain owned data that later stages copy and compare
// structurally. Expressions can be far deeper than the call stack allows
// (operator chains nest inside nesting levels), so copying, comparing,
// rendering and destroying them walk explicit heap stacks, never recursion.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "types/error.h"
#include "types/ids.h"
#include "types/index_kind.h"
#include "types/layer_mask.h"

namespace qv::cypher {

// Shared immutable text: copies of a tree share it.
using SharedString = std::shared_ptr<const std::string>;
SharedString make_shared_string(std::string text);

// The write layer, read layers and index kinds a statement names.
using types::GraphIndexKind;
using types::Layer;
using types::LayerMask;

// A literal value of the tree. Equality: same kind, then by value; floats are
// equal when both are NaN or numerically equal (0.0 equals -0.0).
class LiteralValue {
 public:
  enum class Kind : std::uint8_t { Null, Boolean, Integer, Float, String, Bytes };

  LiteralValue() = default;
  static LiteralValue null() { return {}; }
  static LiteralValue boolean(bool b);
  static LiteralValue integer(std::int64_t i);
  static LiteralValue real(double d);
  static LiteralValue string(std::string s);
  static LiteralValue string(SharedString s);
  static LiteralValue bytes(std::string b);

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::Null; }
  bool as_bool() const noexcept { return boolean_; }
  std::int64_t as_int() const noexcept { return integer_; }
  double as_float() const noexcept { return real_; }
  // Text of a String, bytes of a Bytes value; empty otherwise.
  std::string_view as_string() const noexcept { return text_ ? std::string_view(*text_) : std::string_view(); }
  const SharedString& shared_text() const noexcept { return text_; }

  friend bool operator==(const LiteralValue& a, const LiteralValue& b) noexcept;

 private:
  Kind kind_ = Kind::Null;
  bool boolean_ = false;
  std::int64_t integer_ = 0;
  double real_ = 0;
  SharedString text_;
};

struct Expression;
struct CaseAlternative;
struct MapEntry;
struct MapProjectionItem;
struct ExistentialSubquery;
using ExprBox = std::unique_ptr<Expression>;

enum class UnaryOperator : std::uint8_t { Not, Positive, Negative };
enum class BinaryOperator : std::uint8_t {
  Or,
  Xor,
  And,
  Equal,
  NotEqual,
  Less,
  LessOrEqual,
  Greater,
  GreaterOrEqual,
  In,
  StartsWith,
  EndsWith,
  Contains,
  RegexMatch,
  Concat,
  Add,
  Subtract,
  Multiply,
  Divide,
  Modulo,
  Power,
};
enum class ListPredicateKind : std::uint8_t { All, Any, None, Single };

std::string_view name_of(UnaryOperator op) noexcept;
std::string_view name_of(BinaryOperator op) noexcept;
std::string_view name_of(ListPredicateKind k) noexcept;

// The built-in functions, by name; the enumerators are in cypher/syntax/builtin.h.
enum class BuiltinFunction : std::uint8_t;

namespace expr {
struct Literal {
  LiteralValue value;
};
struct Parameter {
  std::string name;
};
struct Variable {
  std::string name;
};
struct Property {
  ExprBox base;
  std::string key;
};
struct List {
  std::vector<Expression> items;
};
struct Map {
  std::vector<MapEntry> entries;
};
struct MapProjection {
  ExprBox source;
  std::vector<MapProjectionItem> items;
};
struct Case {
  ExprBox operand;
  std::vector<CaseAlternative> alternatives;
  ExprBox default_;
};
struct ListComprehension {
  std::string variable;
  ExprBox list;
  ExprBox predicate;
  ExprBox projection;
};
struct Reduce {
  std::string accumulator;
  ExprBox initial;
  std::string variable;
  ExprBox list;
  ExprBox expression;
};
struct ListPredicate {
  ListPredicateKind kind = ListPredicateKind::All;
  std::string variable;
  ExprBox list;
  ExprBox predicate;
};
// `builtin` is the built-in the name resolves to, set when the node is made
// (cypher/syntax/builtin.h), so evaluation never compares names.
struct Function {
  std::vector<std::string> name;
  bool distinct = false;
  std::vector<Expression> arguments;
  BuiltinFunction builtin{};
};
struct Existential {
  std::unique_ptr<ExistentialSubquery> subquery;
};
struct Unary {
  UnaryOperator operation = UnaryOperator::Not;
  ExprBox operand;
};
struct Binary {
  ExprBox left;
  BinaryOperator operation = BinaryOperator::Or;
  ExprBox right;
};
struct IsNull {
  ExprBox expression;
  bool negated = false;
};
struct Index {
  ExprBox expression;
  ExprBox index;
};
struct Slice {
  ExprBox expression;
  ExprBox start;
  ExprBox end;
};
struct Star {};
}  // namespace expr

enum class ExpressionKind : std::uint8_t {
  Literal,
  Parameter,
  Variable,
  Property,
  List,
  Map,
  MapProjection,
  Case,
  ListComprehension,
  Reduce,
  ListPredicate,
  Function,
  ExistentialSubquery,
  Unary,
  Binary,
  IsNull,
  Index,
  Slice,
  Star,
};

class Pattern;

struct Expression {
  using Node = std::variant<expr::Literal, expr::Parameter, expr::Variable, expr::Property, expr::List, expr::Map,
                            expr::MapProjection, expr::Case, expr::ListComprehension, expr::Reduce, expr::ListPredicate,
                            expr::Function, expr::Existential, expr::Unary, expr::Binary, expr::IsNull, expr::Index,
                            expr::Slice, expr::Star>;
  Node node;

  Expression() noexcept;
  template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Expression> && std::is_constructible_v<Node, T &&>)
  Expression(T&& n) : node(std::forward<T>(n)) {}
  Expression(const Expression& other);
  Expression(Expression&& other) noexcept;
  Expression& operator=(const Expression& other);
  Expression& operator=(Expression&& other) noexcept;
  ~Expression();

  ExpressionKind kind() const noexcept { return static_cast<ExpressionKind>(node.index()); }
  template <typename T>
  T* get() noexcept {
    return std::get_if<T>(&node);
  }
  template <typename T>
  const T* get() const noexcept {
    return std::get_if<T>(&node);
  }

  friend bool operator==(const Expression& a, const Expression& b);

  // Constructors used by the parser and the reserved-call encodings.
  static Expression literal(LiteralValue v) { return Expression(expr::Literal{std::move(v)}); }
  static Expression string(std::string text);
  static Expression null() { return literal(LiteralValue::null()); }
  static Expression boolean(bool b) { return literal(LiteralValue::boolean(b)); }
  static Expression integer(std::int64_t i) { return literal(LiteralValue::integer(i)); }
  static Expression variable(std::string name) { return Expression(expr::Variable{std::move(name)}); }
  static Expression list(std::vector<Expression> items) { return Expression(expr::List{std::move(items)}); }
  static Expression map(std::vector<MapEntry> entries);
  static Expression function(std::vector<std::string> name, std::vector<Expression> args, bool distinct = false);
  static Expression binary(Expression left, BinaryOperator op, Expression right);
  static Expression unary(UnaryOperator op, Expression operand);

  // Patterns and label tests inside expressions travel as reserved calls.
  static Expression pattern_predicate(Pattern pattern);
  static Expression pattern_comprehension(Pattern pattern, std::optional<Expression> where, Expression projection);
  static Expression entity_label_predicate(Expression subject, std::vector<std::string> labels);
  static std::optional<Pattern> pattern_predicate_pattern(const Expression& e);
  struct ComprehensionParts;
  static std::optional<ComprehensionParts> pattern_comprehension_parts(const Expression& e);

 private:
  // Kinds that never hold child expressions.
  bool is_leaf_kind() const noexcept;
  void destroy_children() noexcept;
};

ExprBox box(Expression e);

// Appends the direct child expressions of e in the canonical child order.
void append_children(const Expression& e, std::vector<const Expression*>& out);

struct CaseAlternative {
  Expression when;
  Expression then;
  friend bool operator==(const CaseAlternative&, const CaseAlternative&) = default;
};

struct MapEntry {
  std::string key;
  Expression value;
  friend bool operator==(const MapEntry&, const MapEntry&) = default;
};

struct MapProjectionItem {
  enum class Kind : std::uint8_t { AllProperties, Property, Variable, Entry };
  Kind kind = Kind::AllProperties;
  std::string name;                 // the key of Property and Entry, the name of Variable
  std::optional<Expression> value;  // Entry only
  friend bool operator==(const MapProjectionItem&, const MapProjectionItem&) = default;
};

// ----- patterns -----

enum class Direction : std::uint8_t { Outgoing, Incoming, Undirected };
enum class PathMode : std::uint8_t { DifferentRelationships, RepeatableElements, Acyclic };

struct PathSelector {
  enum class Kind : std::uint8_t { All, Any, AnyShortest, AllShortest, Shortest };
  Kind kind = Kind::All;
  std::uint32_t count = 1;  // Shortest only
  bool groups = false;      // Shortest only
  friend bool operator==(const PathSelector& a, const PathSelector& b) {
    if (a.kind != b.kind) return false;
    return a.kind != Kind::Shortest || (a.count == b.count && a.groups == b.groups);
  }
};

enum class PatternContext : std::uint8_t { Match, Predicate, Comprehension, Merge, Create };

struct NodePattern {
  std::optional<std::string> variable;
  std::vector<std::string> labels;
  bool property_predicate_present = false;
  std::vector<MapEntry> properties;
  friend bool operator==(const NodePattern&, const NodePattern&) = default;
};

struct RelationshipPattern {
  std::optional<std::string> variable;
  std::vector<std::string> types;
  Direction direction = Direction::Outgoing;
  bool variable_length = false;
  std::optional<std::uint32_t> min_hops;
  std::optional<std::uint32_t> max_hops;
  std::vector<MapEntry> properties;
  friend bool operator==(const RelationshipPattern&, const RelationshipPattern&) = default;
};

struct PatternStep {
  RelationshipPattern relationship;
  NodePattern node;
  friend bool operator==(const PatternStep&, const PatternStep&) = default;
};

class Pattern {
 public:
  std::optional<std::string> variable;
  PathSelector selector;
  PathMode mode = PathMode::DifferentRelationships;
  NodePattern start;
  std::vector<PatternStep> steps;

  // Out of line, as QueryBody's: the steps' members make them large.
  Pattern() = default;
  Pattern(const Pattern&);
  Pattern(Pattern&&) noexcept;
  Pattern& operator=(const Pattern&);
  Pattern& operator=(Pattern&&) noexcept;
  ~Pattern();
  friend bool operator==(const Pattern&, const Pattern&) = default;
};

struct Expression::ComprehensionParts {
  Pattern pattern;
  const Expression* where = nullptr;
  const Expression* projection = nullptr;
};

// ----- clauses -----

struct ProjectionItem {
  Expression expression;
  std::optional<std::string> alias;
  SharedString source_text;  // null when absent
  std::string column_name() const;
  friend bool operator==(const ProjectionItem& a, const ProjectionItem& b);
};

struct Projection {
  bool distinct = false;
  std::vector<ProjectionItem> items;
  friend bool operator==(const Projection&, const Projection&) = default;
};

struct SortItem {
  Expression expression;
  bool ascending = true;
  friend bool operator==(const SortItem&, const SortItem&) = default;
};

struct LetItem {
  std::string variable;
  Expression expression;
  friend bool operator==(const LetItem&, const LetItem&) = default;
};

struct PropertyAccess {
  std::string variable;
  std::string property;
  friend bool operator==(const PropertyAccess&, const PropertyAccess&) = default;
};

struct LabelName {
  enum class Kind : std::uint8_t { Static, Dynamic, DynamicAll };
  Kind kind = Kind::Static;
  std::string name;                      // Static
  std::optional<Expression> expression;  // Dynamic and DynamicAll
  friend bool operator==(const LabelName&, const LabelName&) = default;
};

namespace set_item {
struct Property {
  PropertyAccess target;
  Expression value;
  std::optional<Expression> event_time;
  friend bool operator==(const Property&, const Property&) = default;
};
struct MergeMap {
  std::string variable;
  Expression value;
  friend bool operator==(const MergeMap&, const MergeMap&) = default;
};
struct ReplaceMap {
  std::string variable;
  Expression value;
  friend bool operator==(const ReplaceMap&, const ReplaceMap&) = default;
};
struct Labels {
  std::string variable;
  std::vector<LabelName> labels;
  friend bool operator==(const Labels&, const Labels&) = default;
};
}  // namespace set_item
using SetItem = std::variant<set_item::Property, set_item::MergeMap, set_item::ReplaceMap, set_item::Labels>;

namespace remove_item {
struct Property {
  PropertyAccess target;
  friend bool operator==(const Property&, const Property&) = default;
};
struct Labels {
  std::string variable;
  std::vector<LabelName> labels;
  friend bool operator==(const Labels&, const Labels&) = default;
};
}  // namespace remove_item
using RemoveItem = std::variant<remove_item::Property, remove_item::Labels>;

enum class CallArgumentMode : std::uint8_t { Explicit, Implicit };
enum class CallYieldMode : std::uint8_t { Omitted, Explicit, All };

struct CallClause {
  std::vector<std::string> name;
  CallArgumentMode argument_mode = CallArgumentMode::Explicit;
  std::vector<Expression> arguments;
  CallYieldMode yield_mode = CallYieldMode::Omitted;
  std::vector<ProjectionItem> yields;
  bool standalone = false;
  friend bool operator==(const CallClause&, const CallClause&) = default;
};

struct SearchInput {
  enum class Kind : std::uint8_t { Text, Vector };
  Kind kind = Kind::Text;
  Expression expression;
  friend bool operator==(const SearchInput&, const SearchInput&) = default;
};

struct SearchClause {
  std::string variable;
  std::string index;
  SearchInput input;
  Expression limit;
  std::string score_variable;
  friend bool operator==(const SearchClause&, const SearchClause&) = default;
};

enum class WindowSyntax : std::uint8_t { Tumbling, Hopping };

struct WindowClause {
  WindowSyntax kind = WindowSyntax::Tumbling;
  Expression width;
  std::optional<Expression> every;
  Expression event_expression;
  std::optional<Expression> align;
  std::optional<std::string> timezone;
  bool emit_empty = false;
  std::string variable;
  friend bool operator==(const WindowClause&, const WindowClause&) = default;
};

struct HistoryClause {
  PropertyAccess target;
  Expression from;
  Expression to;
  std::string variable;
  friend bool operator==(const HistoryClause&, const HistoryClause&) = default;
};

namespace clause {
struct Match {
  bool optional = false;
  std::vector<Pattern> patterns;
  friend bool operator==(const Match&, const Match&) = default;
};
struct Where {
  Expression expression;
  friend bool operator==(const Where&, const Where&) = default;
};
struct Unwind {
  Expression expression;
  std::string variable;
  friend bool operator==(const Unwind&, const Unwind&) = default;
};
struct For {
  std::string variable;
  Expression expression;
  friend bool operator==(const For&, const For&) = default;
};
struct Let {
  std::vector<LetItem> items;
  friend bool operator==(const Let&, const Let&) = default;
};
struct Filter {
  Expression expression;
  friend bool operator==(const Filter&, const Filter&) = default;
};
struct Create {
  std::vector<Pattern> patterns;
  friend bool operator==(const Create&, const Create&) = default;
};
struct Merge {
  Pattern pattern;
  std::vector<SetItem> on_create;
  std::vector<SetItem> on_match;
  friend bool operator==(const Merge&, const Merge&) = default;
};
struct Set {
  std::vector<SetItem> items;
  friend bool operator==(const Set&, const Set&) = default;
};
struct Remove {
  std::vector<RemoveItem> items;
  friend bool operator==(const Remove&, const Remove&) = default;
};
struct Delete {
  bool detach = false;
  std::vector<Expression> expressions;
  friend bool operator==(const Delete&, const Delete&) = default;
};
struct With {
  Projection projection;
  friend bool operator==(const With&, const With&) = default;
};
struct Return {
  Projection projection;
  friend bool operator==(const Return&, const Return&) = default;
};
struct OrderBy {
  std::vector<SortItem> items;
  friend bool operator==(const OrderBy&, const OrderBy&) = default;
};
struct Skip {
  Expression expression;
  friend bool operator==(const Skip&, const Skip&) = default;
};
struct Limit {
  Expression expression;
  friend bool operator==(const Limit&, const Limit&) = default;
};
struct History {
  HistoryClause history;
  friend bool operator==(const History&, const History&) = default;
};
struct Window {
  WindowClause window;
  friend bool operator==(const Window&, const Window&) = default;
};
struct Search {
  SearchClause search;
  friend bool operator==(const Search&, const Search&) = default;
};
struct Call {
  CallClause call;
  friend bool operator==(const Call&, const Call&) = default;
};
struct Finish {
  friend bool operator==(const Finish&, const Finish&) = default;
};
}  // namespace clause

using Clause = std::variant<clause::Match, clause::Where, clause::Unwind, clause::For, clause::Let, clause::Filter,
                            clause::Create, clause::Merge, clause::Set, clause::Remove, clause::Delete, clause::With,
                            clause::Return, clause::OrderBy, clause::Skip, clause::Limit, clause::History,
                            clause::Window, clause::Search, clause::Call, clause::Finish>;

struct UnionBranch {
  bool all = false;
  std::vector<Clause> body;
  friend bool operator==(const UnionBranch&, const UnionBranch&) = default;
};

struct QueryBody {
  std::vector<Clause> clauses;
  std::vector<UnionBranch> unions;

  // Copies, moves and destruction are defined once in ast.cpp: the clauses'
  // variant makes them large, and inline every file that moves a statement
  // would compile and optimise them again.
  QueryBody() = default;
  QueryBody(const QueryBody&);
  QueryBody(QueryBody&&) noexcept;
  QueryBody& operator=(const QueryBody&);
  QueryBody& operator=(QueryBody&&) noexcept;
  ~QueryBody();
  friend bool operator==(const QueryBody&, const QueryBody&) = default;
};

struct ExistentialSubquery {
  QueryBody body;
  friend bool operator==(const ExistentialSubquery&, const ExistentialSubquery&) = default;
};

// ----- statements -----

struct RollupDefinition {
  std::string name, variable, label, property;
  WindowSyntax window = WindowSyntax::Tumbling;
  Expression width;
  std::optional<Expression> every;
  std::optional<Expression> align;
  std::optional<std::string> timezone;
  std::vector<std::string> aggregates;
  friend bool operator==(const RollupDefinition&, const RollupDefinition&) = default;
};

struct EmbeddingDefinition {
  std::string name, variable, label, source_property, target_property, model, similarity;
  friend bool operator==(const EmbeddingDefinition&, const EmbeddingDefinition&) = default;
};

namespace stmt {
#define QV_STMT(Name, ...)                                                  \
  struct Name {                                                             \
    __VA_ARGS__ friend bool operator==(const Name&, const Name&) = default; \
  };
QV_STMT(Query, QueryBody body;)
QV_STMT(CreateProject, std::string name; bool if_not_exists = false;)
QV_STMT(ShowProjects)
QV_STMT(ImportDataset, std::string name;)
QV_STMT(ShowTopics)
QV_STMT(ShowQueues)
QV_STMT(ShowExchanges)
QV_STMT(ShowConsumerLag)
QV_STMT(CheckReadOnly)
QV_STMT(CreateTopic, std::string name; std::uint16_t partitions = 0; std::optional<std::uint32_t> retention_days;)
QV_STMT(AlterTopicRetention, std::string name; std::uint32_t retention_days = 0;)
QV_STMT(DropTopic, std::string name;)
QV_STMT(ClearTopic, std::string name;)
QV_STMT(CreateQueue, std::string name; std::optional<std::uint32_t> retention_days; bool stream = false;)
QV_STMT(AlterQueueRetention, std::string name; std::uint32_t retention_days = 0;)
QV_STMT(DropQueue, std::string name;)
QV_STMT(PurgeQueue, std::string name;)
QV_STMT(CreateExchange, std::string name; std::string exchange_type;)
QV_STMT(DropExchange, std::string name;)
QV_STMT(BindQueue, std::string queue; std::string exchange; std::string key;)
QV_STMT(UnbindQueue, std::string queue; std::string exchange; std::string key;)
QV_STMT(RenameProject, std::string name; std::string new_name;)
QV_STMT(DropProject, std::string name; bool if_exists = false; bool cascade = false;)
QV_STMT(CreateIndex, std::string name; std::string variable; std::string label; std::vector<std::string> properties;
        GraphIndexKind kind = GraphIndexKind::Equality;)
QV_STMT(ShowIndexes)
QV_STMT(CreateConstraint, std::string name; std::string variable; std::string label; std::string property;)
QV_STMT(ShowConstraints)
QV_STMT(RebuildIndex, std::string name;)
QV_STMT(DropIndex, std::string name; bool if_exists = false;)
QV_STMT(DropConstraint, std::string name; bool if_exists = false;)
QV_STMT(AlterTemporalProperty, bool relationship = false; std::string label; std::string property;
        std::string temporal_type; Expression retention;)
QV_STMT(CreateRollup, RollupDefinition definition;)
QV_STMT(CreateEmbedding, EmbeddingDefinition definition;)
#undef QV_STMT
}  // namespace stmt

using Statement =
    std::variant<stmt::Query, stmt::CreateProject, stmt::ShowProjects, stmt::ImportDataset, stmt::ShowTopics,
                 stmt::ShowQueues, stmt::ShowExchanges, stmt::ShowConsumerLag, stmt::CheckReadOnly, stmt::CreateTopic,
                 stmt::AlterTopicRetention, stmt::DropTopic, stmt::ClearTopic, stmt::CreateQueue,
                 stmt::AlterQueueRetention, stmt::DropQueue, stmt::PurgeQueue, stmt::CreateExchange, stmt::DropExchange,
                 stmt::BindQueue, stmt::UnbindQueue, stmt::RenameProject, stmt::DropProject, stmt::CreateIndex,
                 stmt::ShowIndexes, stmt::CreateConstraint, stmt::ShowConstraints, stmt::RebuildIndex, stmt::DropIndex,
                 stmt::DropConstraint, stmt::AlterTemporalProperty, stmt::CreateRollup, stmt::CreateEmbedding>;

struct Query {
  std::optional<std::string> project;
  std::optional<Expression> at_time;
  Statement statement;
  Layer write_layer = Layer::OBSERVED;
  LayerMask read_layers = LayerMask::authority();

  // Out of line for the statement variant's sake, as QueryBody's.
  Query() = default;
  Query(const Query&);
  Query(Query&&) noexcept(kNothrowMove);
  Query& operator=(const Query&);
  Query& operator=(Query&&) noexcept(kNothrowMoveAssign);
  ~Query();
  friend bool operator==(const Query&, const Query&) = default;

 private:
  static constexpr bool kNothrowMove = std::is_nothrow_move_constructible_v<std::optional<Expression>> &&
                                       std::is_nothrow_move_constructible_v<Statement>;
  static constexpr bool kNothrowMoveAssign =
      std::is_nothrow_move_assignable_v<std::optional<Expression>> && std::is_nothrow_move_assignable_v<Statement>;
};

// Diagnostic renderings (for logs and test failures only).
std::string debug_string(const LiteralValue& v);
std::string debug_string(const Expression& e);
std::string debug_string(const Pattern& p);
std::string debug_string(const Clause& c);
std::string debug_string(const QueryBody& b);

}  // namespace qv::cypher
