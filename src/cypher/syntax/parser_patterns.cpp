// Path patterns: nodes, relationships, selectors, modes and quantifiers.

#include "cypher/syntax/parser.h"

namespace qv::cypher {

bool Parser::relationship_follows_node(std::span<const Token> tokens, std::size_t index) noexcept {
  if (index + 1 >= tokens.size()) return false;
  const Token& a = tokens[index];
  const Token& b = tokens[index + 1];
  if (a.kind != TokenKind::Symbol || b.kind != TokenKind::Symbol) return false;
  if (a.symbol == Symbol::LeftArrow) return b.symbol == Symbol::LeftBracket || b.symbol == Symbol::Minus;
  if (a.symbol == Symbol::Minus)
    return b.symbol == Symbol::LeftBracket || b.symbol == Symbol::Minus || b.symbol == Symbol::RightArrow;
  return false;
}

Result<std::vector<Pattern>> Parser::patterns(PatternContext context) {
  std::vector<Pattern> out;
  out.push_back(QV_TRY(pattern(context)));
  while (at_symbol(Symbol::Comma)) {
    advance();
    out.push_back(QV_TRY(pattern(context)));
  }
  return out;
}

Result<Pattern> Parser::pattern(PatternContext context) {
  Pattern p;
  auto* eq = token_at(position_ + 1);
  if (current().kind == TokenKind::Identifier && eq && eq->is_symbol(Symbol::Equal)) {
    p.variable = QV_TRY(identifier());
    advance();
  }
  if (current().kind == TokenKind::Identifier) {
    if (eat_word("ALL")) {
      QV_CHECK(expect_word("SHORTEST"));
      p.selector.kind = PathSelector::Kind::AllShortest;
    } else if (eat_word("ANY")) {
      p.selector.kind = eat_word("SHORTEST") ? PathSelector::Kind::AnyShortest : PathSelector::Kind::Any;
    } else if (eat_word("SHORTEST")) {
      auto count = QV_TRY(eat_integer_u32());
      if (count && *count == 0) return error("SHORTEST count must be positive");
      p.selector = PathSelector{PathSelector::Kind::Shortest, count.value_or(1), false};
      if (eat_word("GROUP") || eat_word("GROUPS")) p.selector.groups = true;
    } else if (eat_word("ACYCLIC")) {
      p.mode = PathMode::Acyclic;
    } else if (eat_word("DIFFERENT")) {
      QV_CHECK(expect_word("RELATIONSHIPS"));
      p.mode = PathMode::DifferentRelationships;
    } else if (eat_word("REPEATABLE")) {
      QV_CHECK(expect_word("ELEMENTS"));
      p.mode = PathMode::RepeatableElements;
    }
  }
  p.start = QV_TRY(node_pattern());
  while (at_symbol(Symbol::Minus) || at_symbol(Symbol::LeftArrow)) {
    bool left_arrow = at_symbol(Symbol::LeftArrow);
    advance();
    RelationshipPattern rel;
    if (at_symbol(Symbol::LeftBracket)) rel = QV_TRY(relationship_detail());
    bool right_arrow;
    if (at_symbol(Symbol::Minus)) right_arrow = false;
    else if (at_symbol(Symbol::RightArrow)) right_arrow = true;
    else return error("expected Cypher punctuation");
    advance();
    if (left_arrow == right_arrow) rel.direction = Direction::Undirected;
    else rel.direction = right_arrow ? Direction::Outgoing : Direction::Incoming;
    if (context == PatternContext::Create && rel.direction == Direction::Undirected)
      return std::unexpected(
          detail_error("RequiresDirectedRelationship", "write patterns require exactly one relationship direction"));
    if (!rel.variable_length && current().kind == TokenKind::Symbol) {
      if (at_symbol(Symbol::LeftBrace)) {
        advance();
        QV_CHECK(brace_quantifier(rel));
      } else if (at_symbol(Symbol::Star)) {
        advance();
        rel.variable_length = true;
        rel.min_hops = 0;
      } else if (at_symbol(Symbol::Plus)) {
        advance();
        rel.variable_length = true;
        rel.min_hops = 1;
      }
    }
    NodePattern node = QV_TRY(node_pattern());
    p.steps.push_back(PatternStep{std::move(rel), std::move(node)});
  }
  return p;
}

Result<RelationshipPattern> Parser::relationship_detail() {
  advance();  // [
  RelationshipPattern rel;
  if (current().kind == TokenKind::Identifier) rel.variable = QV_TRY(identifier());
  if (at_symbol(Symbol::Colon)) {
    advance();
    rel.types.push_back(QV_TRY(identifier()));
    while (at_symbol(Symbol::Pipe)) {
      advance();
      if (at_symbol(Symbol::Colon)) advance();
      rel.types.push_back(QV_TRY(identifier()));
    }
  }
  if (at_symbol(Symbol::Star)) {
    advance();
    rel.variable_length = true;
    auto first = QV_TRY(eat_integer_u32());
    if (first) {
      rel.min_hops = *first;
      rel.max_hops = *first;
    } else {
      rel.min_hops = 1;
    }
    if (at_symbol(Symbol::DotDot)) {
      advance();
      rel.max_hops = QV_TRY(eat_integer_u32());
    }
  }
  if (at_symbol(Symbol::LeftBrace)) {
    advance();
    rel.properties = QV_TRY(map_entries());
  }
  if (current().kind == TokenKind::Parameter)
    return std::unexpected(
        detail_error("InvalidParameterUse", "a parameter cannot be used as a relationship pattern predicate"));
  if (!at_symbol(Symbol::RightBracket))
    return std::unexpected(
        detail_error("InvalidRelationshipPattern", "malformed relationship pattern or variable-length bound"));
  advance();
  return rel;
}

Result<void> Parser::brace_quantifier(RelationshipPattern& rel) {
  auto min = QV_TRY(eat_integer_u32());
  if (at_symbol(Symbol::Comma)) {
    advance();
    auto max = QV_TRY(eat_integer_u32());
    if (!min && !max) return error("relationship quantifier requires a bound");
    QV_CHECK(expect_symbol(Symbol::RightBrace));
    if (max && *max < min.value_or(0)) return error("relationship quantifier maximum is below minimum");
    rel.variable_length = true;
    rel.min_hops = min.value_or(0);
    rel.max_hops = max;
    return {};
  }
  if (!min) return error("relationship quantifier requires an integer");
  if (at_symbol(Symbol::RightBrace)) {
    advance();
    rel.variable_length = true;
    rel.min_hops = *min;
    rel.max_hops = *min;
    return {};
  }
  return error("expected Cypher punctuation");
}

Result<NodePattern> Parser::node_pattern() {
  QV_CHECK(expect_symbol(Symbol::LeftParen));
  NodePattern n;
  if (current().kind == TokenKind::Identifier) n.variable = QV_TRY(identifier());
  while (at_symbol(Symbol::Colon)) {
    advance();
    n.labels.push_back(QV_TRY(identifier()));
  }
  if (at_symbol(Symbol::LeftBrace)) {
    advance();
    n.properties = QV_TRY(map_entries());
    n.property_predicate_present = true;
  }
  if (current().kind == TokenKind::Parameter)
    return std::unexpected(
        detail_error("InvalidParameterUse", "a parameter cannot be used as a node pattern predicate"));
  QV_CHECK(expect_symbol(Symbol::RightParen));
  return n;
}

}  // namespace qv::cypher
