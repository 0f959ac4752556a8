#pragma once
// Recursive-descent Cypher parser over the tokens of one query text.
// Keywords are not reserved: an identifier token is a keyword only where the
// grammar asks for one, compared ignoring ASCII case.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cypher/syntax/ast.h"
#include "cypher/syntax/lexer.h"
#include "types/ascii.h"

namespace qv::cypher {

inline constexpr std::uint64_t kMaxExpressionDepth = 128;
inline constexpr std::uint64_t kMaxOperatorChain = 4096;

class Parser {
 public:
  explicit Parser(TokenList tokens);

  // Parses the one statement of the text, with its prefixes.
  Result<Query> parse() &&;

  // ----- cursor -----
  // The text of one of the tokens (see token_text).
  std::string_view text_of(const Token& t) const noexcept { return token_text(t, text_, decoded_); }
  // Whether a token is the identifier `keyword`, ASCII case ignored. Inline:
  // keywords are constants, and the parser asks this several times per token.
  bool is_word(const Token& t, std::string_view keyword) const noexcept {
    return t.kind == TokenKind::Identifier && types::ascii_iequals(text_of(t), keyword);
  }
  const Token& current() const noexcept;
  const Token* token_at(std::size_t index) const noexcept;
  void advance() noexcept;
  bool at_word(std::string_view keyword) const noexcept { return is_word(current(), keyword); }
  bool at_symbol(Symbol s) const noexcept;
  bool eat_word(std::string_view keyword) noexcept;
  Result<void> expect_word(std::string_view keyword);
  bool peek_word_at(std::string_view keyword) const noexcept;
  Result<void> expect_symbol(Symbol s);
  Result<std::string> identifier();
  Result<std::string> string_literal();
  Result<std::optional<std::uint32_t>> eat_integer_u32();
  Error make_error(std::string_view message) const;
  Error detail_error(std::string_view classifier, std::string_view detail) const;
  template <typename T = void>
  std::unexpected<Error> error(std::string_view message) const {
    return std::unexpected(make_error(message));
  }

  // ----- expressions -----
  Result<Expression> expression(std::uint8_t min_binding_power);
  Result<std::vector<Expression>> expression_list();
  Result<std::vector<MapEntry>> map_entries();

  // ----- patterns -----
  Result<std::vector<Pattern>> patterns(PatternContext context);
  Result<Pattern> pattern(PatternContext context);
  Result<NodePattern> node_pattern();
  static bool relationship_follows_node(std::span<const Token> tokens, std::size_t index) noexcept;

  // ----- clauses -----
  Result<QueryBody> query_body();
  Result<std::vector<Clause>> clauses_until_union();
  Result<Projection> projection();
  Result<std::vector<SetItem>> set_items();
  Result<std::vector<Expression>> delete_expressions();
  Result<std::vector<LabelName>> label_names(Symbol separator);
  Result<LabelName> label_name();

  // ----- statements -----
  Result<Layer> parse_layer();
  Result<std::string> temporal_type();

 private:
  Result<Expression> nested_expression(std::uint8_t min_binding_power);
  Result<Expression> prefix_expression();
  Result<Expression> primary();
  Result<Expression> name_expression();
  Result<Expression> bracket_expression();
  Result<Expression> operator_loop(Expression left, std::uint8_t min_binding_power);
  Result<Expression> predicate_expression();  // floor 0 with pattern predicates allowed
  bool pattern_follows(std::size_t paren_index) const noexcept;

  Result<Expression> case_expression();
  Result<Expression> reduce_expression();
  Result<Expression> list_predicate_expression();
  Result<Expression> existential_subquery_expression();
  Result<Expression> parse_existential_subquery_expression();

  Result<RelationshipPattern> relationship_detail();
  Result<void> brace_quantifier(RelationshipPattern& rel);

  Result<Clause> clause_body(std::size_t clauses_in_run);
  Result<Clause> merge_clause();
  Result<Clause> remove_clause();
  Result<Clause> call_clause(std::size_t clauses_in_run);
  Result<Clause> search_clause();
  Result<Clause> window_clause();
  Result<Clause> history_clause();

  Result<Statement> statement();
  Result<Statement> drop_statement();
  Result<Statement> show_statement();
  Result<Statement> alter_statement();
  Result<Statement> create_statement();  // after CREATE and a schema word
  Result<stmt::CreateIndex> create_index();
  Result<stmt::CreateConstraint> create_unique_constraint();
  Result<EmbeddingDefinition> create_embedding();
  Result<RollupDefinition> create_rollup();
  Result<std::uint32_t> retention_days(std::string_view missing_message);
  Result<std::pair<std::string, std::string>> for_label_pattern();
  Result<std::string> same_variable_property(const std::string& variable, std::string_view mismatch);

  std::vector<Token> tokens_;
  std::string decoded_;
  std::string_view text_;
  Token fallback_end_;
  std::uint64_t position_ = 0;
  std::uint64_t label_predicate_count_ = 0;
  std::uint64_t depth_ = 0;
  bool pattern_predicates_allowed_ = false;
};

namespace parser {
// Lexes and parses one statement.
Result<Query> parse(std::string_view text);
}  // namespace parser

}  // namespace qv::cypher
