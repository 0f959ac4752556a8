// Query bodies, UNION branches and every clause body.

#include "cypher/syntax/parser.h"

namespace qv::cypher {

using types::ErrorCode;

namespace {

bool is_char_boundary(std::string_view text, std::uint64_t offset) {
  if (offset == text.size()) return true;
  if (offset > text.size()) return false;
  return (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

}  // namespace

Result<QueryBody> Parser::query_body() {
  QueryBody body;
  body.clauses = QV_TRY(clauses_until_union());
  if (body.clauses.empty()) return error("query has no clauses");
  std::optional<bool> previous;
  while (at_word("UNION")) {
    advance();
    bool all = eat_word("ALL");
    if (previous && *previous != all)
      return std::unexpected(
          detail_error("InvalidClauseComposition", "UNION and UNION ALL cannot be combined in one query"));
    UnionBranch branch;
    branch.all = all;
    branch.body = QV_TRY(clauses_until_union());
    if (branch.body.empty()) return error("UNION branch has no clauses");
    body.unions.push_back(std::move(branch));
    previous = all;
  }
  return body;
}

Result<std::vector<Clause>> Parser::clauses_until_union() {
  std::vector<Clause> clauses;
  for (;;) {
    const Token& t = current();
    if (t.kind == TokenKind::End || t.is_symbol(Symbol::RightBrace) || t.is_symbol(Symbol::Semicolon) ||
        is_word(t, "UNION"))
      return clauses;
    clauses.push_back(QV_TRY(clause_body(clauses.size())));
  }
}

Result<Clause> Parser::clause_body(std::size_t clauses_in_run) {
  const Token& t = current();
  if (t.kind != TokenKind::Identifier) return error("unsupported or misplaced Cypher clause");
  auto is = [&](std::string_view w) { return is_word(t, w); };
  if (is("MATCH")) {
    advance();
    auto parsed = QV_TRY(patterns(PatternContext::Match));
    return clause::Match{false, std::move(parsed)};
  }
  if (is("OPTIONAL")) {
    advance();
    QV_CHECK(expect_word("MATCH"));
    auto parsed = QV_TRY(patterns(PatternContext::Match));
    return clause::Match{true, std::move(parsed)};
  }
  if (is("WHERE")) {
    advance();
    auto predicate = QV_TRY(predicate_expression());
    return clause::Where{std::move(predicate)};
  }
  if (is("FILTER")) {
    advance();
    auto predicate = QV_TRY(predicate_expression());
    return clause::Filter{std::move(predicate)};
  }
  if (is("WITH")) {
    advance();
    auto items = QV_TRY(projection());
    return clause::With{std::move(items)};
  }
  if (is("RETURN")) {
    advance();
    auto items = QV_TRY(projection());
    return clause::Return{std::move(items)};
  }
  if (is("ORDER")) {
    advance();
    QV_CHECK(expect_word("BY"));
    clause::OrderBy order;
    for (;;) {
      auto key = QV_TRY(expression(0));
      SortItem item{std::move(key), true};
      if (eat_word("ASC") || eat_word("ASCENDING")) item.ascending = true;
      else if (eat_word("DESC") || eat_word("DESCENDING")) item.ascending = false;
      order.items.push_back(std::move(item));
      if (!at_symbol(Symbol::Comma)) break;
      advance();
    }
    return order;
  }
  if (is("SKIP") || is("OFFSET")) {
    advance();
    auto count = QV_TRY(expression(0));
    return clause::Skip{std::move(count)};
  }
  if (is("LIMIT")) {
    advance();
    auto count = QV_TRY(expression(0));
    return clause::Limit{std::move(count)};
  }
  if (is("UNWIND")) {
    advance();
    Expression e = QV_TRY(expression(0));
    QV_CHECK(expect_word("AS"));
    auto alias = QV_TRY(identifier());
    return clause::Unwind{std::move(e), std::move(alias)};
  }
  if (is("FOR")) {
    advance();
    std::string variable = QV_TRY(identifier());
    QV_CHECK(expect_word("IN"));
    auto list = QV_TRY(expression(0));
    return clause::For{std::move(variable), std::move(list)};
  }
  if (is("LET")) {
    advance();
    clause::Let let;
    for (;;) {
      std::string variable = QV_TRY(identifier());
      QV_CHECK(expect_symbol(Symbol::Equal));
      auto value = QV_TRY(expression(0));
      let.items.push_back(LetItem{std::move(variable), std::move(value)});
      if (!at_symbol(Symbol::Comma)) break;
      advance();
    }
    return let;
  }
  if (is("FINISH")) {
    advance();
    return clause::Finish{};
  }
  if (is("CREATE") || is("INSERT")) {
    advance();
    auto parsed = QV_TRY(patterns(PatternContext::Create));
    return clause::Create{std::move(parsed)};
  }
  if (is("MERGE")) {
    advance();
    return merge_clause();
  }
  if (is("SET")) {
    advance();
    auto items = QV_TRY(set_items());
    return clause::Set{std::move(items)};
  }
  if (is("REMOVE")) {
    advance();
    return remove_clause();
  }
  if (is("DELETE")) {
    advance();
    auto targets = QV_TRY(delete_expressions());
    return clause::Delete{false, std::move(targets)};
  }
  if (is("DETACH") || is("NODETACH")) {
    bool detach = is("DETACH");
    advance();
    QV_CHECK(expect_word("DELETE"));
    auto targets = QV_TRY(delete_expressions());
    return clause::Delete{detach, std::move(targets)};
  }
  if (is("CALL")) {
    advance();
    return call_clause(clauses_in_run);
  }
  if (is("SEARCH")) {
    advance();
    return search_clause();
  }
  if (is("WINDOW")) {
    advance();
    return window_clause();
  }
  if (is("HISTORY")) {
    advance();
    return history_clause();
  }
  return error("unsupported or misplaced Cypher clause");
}

Result<Projection> Parser::projection() {
  Projection p;
  p.distinct = eat_word("DISTINCT");
  for (;;) {
    std::uint64_t start = current().start;
    ProjectionItem item;
    if (at_symbol(Symbol::Star)) {
      advance();
      item.expression = Expression(expr::Star{});
    } else {
      item.expression = QV_TRY(expression(0));
    }
    std::size_t last = position_ == 0 ? 0 : position_ - 1;
    if (last >= tokens_.size())
      return types::fail(ErrorCode::Internal, "projection source capture had no consumed token");
    std::uint64_t end = tokens_[last].end;
    if (end < start || !is_char_boundary(text_, start) || !is_char_boundary(text_, end))
      return types::fail(ErrorCode::Internal, "projection source span was invalid");
    item.source_text = make_shared_string(std::string(text_.substr(start, end - start)));
    if (eat_word("AS")) item.alias = QV_TRY(identifier());
    p.items.push_back(std::move(item));
    if (!at_symbol(Symbol::Comma)) break;
    advance();
  }
  return p;
}

// ----- writing clauses -----

Result<Clause> Parser::merge_clause() {
  clause::Merge m;
  m.pattern = QV_TRY(pattern(PatternContext::Merge));
  bool have_create = false, have_match = false;
  while (eat_word("ON")) {
    bool on_match;
    if (at_word("MATCH")) on_match = true;
    else if (at_word("CREATE")) on_match = false;
    else return error("MERGE ON requires CREATE or MATCH");
    advance();
    bool& seen = on_match ? have_match : have_create;
    if (seen) return error("MERGE action is declared more than once");
    seen = true;
    QV_CHECK(expect_word("SET"));
    (on_match ? m.on_match : m.on_create) = QV_TRY(set_items());
  }
  return m;
}

Result<std::vector<SetItem>> Parser::set_items() {
  std::vector<SetItem> items;
  for (;;) {
    bool parenthesised = false;
    if (at_symbol(Symbol::LeftParen)) {
      advance();
      parenthesised = true;
    }
    std::string variable = QV_TRY(identifier());
    if (parenthesised) {
      if (!at_symbol(Symbol::RightParen)) return error("parenthesized SET target requires one variable");
      advance();
      if (!at_symbol(Symbol::Dot)) return error("parenthesized SET target requires a property");
    }
    if (at_symbol(Symbol::Dot)) {
      advance();
      set_item::Property p;
      auto key = QV_TRY(identifier());
      p.target = PropertyAccess{std::move(variable), std::move(key)};
      QV_CHECK(expect_symbol(Symbol::Equal));
      p.value = QV_TRY(expression(0));
      if (eat_word("AT")) {
        QV_CHECK(expect_word("TIME"));
        p.event_time = QV_TRY(expression(0));
      }
      items.emplace_back(std::move(p));
    } else if (at_word("IS")) {
      advance();
      auto labels = QV_TRY(label_names(Symbol::Ampersand));
      items.emplace_back(set_item::Labels{std::move(variable), std::move(labels)});
    } else if (at_symbol(Symbol::Colon)) {
      advance();
      auto labels = QV_TRY(label_names(Symbol::Colon));
      items.emplace_back(set_item::Labels{std::move(variable), std::move(labels)});
    } else if (at_symbol(Symbol::Plus)) {
      advance();
      QV_CHECK(expect_symbol(Symbol::Equal));
      auto map = QV_TRY(expression(0));
      items.emplace_back(set_item::MergeMap{std::move(variable), std::move(map)});
    } else if (at_symbol(Symbol::Equal)) {
      advance();
      auto map = QV_TRY(expression(0));
      items.emplace_back(set_item::ReplaceMap{std::move(variable), std::move(map)});
    } else {
      return error("expected Cypher punctuation");
    }
    if (!at_symbol(Symbol::Comma)) return items;
    advance();
  }
}

Result<Clause> Parser::remove_clause() {
  clause::Remove r;
  for (;;) {
    std::string variable = QV_TRY(identifier());
    if (at_symbol(Symbol::Colon)) {
      advance();
      auto labels = QV_TRY(label_names(Symbol::Colon));
      r.items.emplace_back(remove_item::Labels{std::move(variable), std::move(labels)});
    } else if (at_symbol(Symbol::Dot)) {
      advance();
      auto key = QV_TRY(identifier());
      r.items.emplace_back(remove_item::Property{PropertyAccess{std::move(variable), std::move(key)}});
    } else if (at_word("IS")) {
      advance();
      auto labels = QV_TRY(label_names(Symbol::Ampersand));
      r.items.emplace_back(remove_item::Labels{std::move(variable), std::move(labels)});
    } else {
      return error("REMOVE requires a property or node label");
    }
    if (!at_symbol(Symbol::Comma)) return r;
    advance();
  }
}

Result<std::vector<Expression>> Parser::delete_expressions() {
  std::uint64_t before = label_predicate_count_;
  auto list = QV_TRY(expression_list());
  if (label_predicate_count_ != before || at_symbol(Symbol::Colon))
    return error("InvalidDelete: a node label or relationship type is not a deletable expression");
  return list;
}

Result<std::vector<LabelName>> Parser::label_names(Symbol separator) {
  std::vector<LabelName> out;
  out.push_back(QV_TRY(label_name()));
  while (at_symbol(separator)) {
    advance();
    out.push_back(QV_TRY(label_name()));
  }
  return out;
}

Result<LabelName> Parser::label_name() {
  auto dynamic = [&](LabelName::Kind kind) -> Result<LabelName> {
    Expression e = QV_TRY(expression(0));
    QV_CHECK(expect_symbol(Symbol::RightParen));
    return LabelName{kind, {}, std::move(e)};
  };
  if (at_symbol(Symbol::Dollar)) {
    advance();
    QV_CHECK(expect_symbol(Symbol::LeftParen));
    return dynamic(LabelName::Kind::Dynamic);
  }
  const Token& t = current();
  auto* next = token_at(position_ + 1);
  const std::string_view spelled = text_of(t);
  if (t.kind == TokenKind::Parameter && spelled.size() == 3 && (spelled[0] | 0x20) == 'a' &&
      (spelled[1] | 0x20) == 'l' && (spelled[2] | 0x20) == 'l' && next && next->is_symbol(Symbol::LeftParen)) {
    advance();
    advance();
    return dynamic(LabelName::Kind::DynamicAll);
  }
  auto name = QV_TRY(identifier());
  return LabelName{LabelName::Kind::Static, std::move(name), std::nullopt};
}

// ----- procedure call, search, window, history -----

Result<Clause> Parser::call_clause(std::size_t clauses_in_run) {
  CallClause c;
  c.name.push_back(QV_TRY(identifier()));
  while (at_symbol(Symbol::Dot)) {
    advance();
    c.name.push_back(QV_TRY(identifier()));
  }
  if (at_symbol(Symbol::LeftParen)) {
    advance();
    c.argument_mode = CallArgumentMode::Explicit;
    if (at_symbol(Symbol::RightParen)) {
      advance();
    } else {
      c.arguments = QV_TRY(expression_list());
      QV_CHECK(expect_symbol(Symbol::RightParen));
    }
  } else {
    c.argument_mode = CallArgumentMode::Implicit;
  }
  if (eat_word("YIELD")) {
    if (at_symbol(Symbol::Star)) {
      advance();
      if (at_symbol(Symbol::Comma)) {
        advance();
        return error("YIELD * cannot be combined with named yield items");
      }
      c.yield_mode = CallYieldMode::All;
    } else {
      c.yield_mode = CallYieldMode::Explicit;
      for (;;) {
        ProjectionItem item;
        item.expression = Expression::variable(QV_TRY(identifier()));
        if (eat_word("AS")) item.alias = QV_TRY(identifier());
        c.yields.push_back(std::move(item));
        if (!at_symbol(Symbol::Comma)) break;
        advance();
      }
    }
  }
  const Token& after = current();
  c.standalone = clauses_in_run == 0 && (after.kind == TokenKind::End || after.is_symbol(Symbol::Semicolon));
  if (!c.standalone) {
    if (c.argument_mode == CallArgumentMode::Implicit)
      return error("InvalidArgumentPassingMode: omitted CALL arguments are only valid for a standalone procedure call");
    if (c.yield_mode == CallYieldMode::All) return error("YIELD * is only valid for a standalone procedure call");
  }
  return clause::Call{std::move(c)};
}

Result<Clause> Parser::search_clause() {
  SearchClause s;
  s.variable = QV_TRY(identifier());
  QV_CHECK(expect_word("IN"));
  QV_CHECK(expect_symbol(Symbol::LeftParen));
  QV_CHECK(expect_word("EMBEDDING"));
  QV_CHECK(expect_word("INDEX"));
  s.index = QV_TRY(identifier());
  if (!eat_word("FOR")) return error("SEARCH requires FOR TEXT or FOR VECTOR");
  if (eat_word("TEXT")) s.input.kind = SearchInput::Kind::Text;
  else if (eat_word("VECTOR")) s.input.kind = SearchInput::Kind::Vector;
  else return error("SEARCH FOR requires TEXT or VECTOR");
  s.input.expression = QV_TRY(expression(0));
  QV_CHECK(expect_word("LIMIT"));
  s.limit = QV_TRY(expression(0));
  QV_CHECK(expect_symbol(Symbol::RightParen));
  QV_CHECK(expect_word("SCORE"));
  QV_CHECK(expect_word("AS"));
  s.score_variable = QV_TRY(identifier());
  return clause::Search{std::move(s)};
}

Result<Clause> Parser::window_clause() {
  WindowClause w;
  if (at_word("HOPPING")) w.kind = WindowSyntax::Hopping;
  else if (at_word("TUMBLING")) w.kind = WindowSyntax::Tumbling;
  else return error("WINDOW requires TUMBLING or HOPPING");
  advance();
  w.width = QV_TRY(expression(0));
  if (eat_word("EVERY")) {
    w.every = QV_TRY(expression(0));
    if (w.kind == WindowSyntax::Tumbling) return error("EVERY is legal only for HOPPING");
  }
  QV_CHECK(expect_word("ON"));
  w.event_expression = QV_TRY(expression(0));
  if (eat_word("ALIGN")) {
    QV_CHECK(expect_word("TO"));
    w.align = QV_TRY(expression(0));
  }
  if (eat_word("TIME")) {
    QV_CHECK(expect_word("ZONE"));
    w.timezone = QV_TRY(string_literal());
  }
  if (eat_word("EMIT")) {
    QV_CHECK(expect_word("EMPTY"));
    w.emit_empty = true;
  }
  QV_CHECK(expect_word("AS"));
  w.variable = QV_TRY(identifier());
  return clause::Window{std::move(w)};
}

Result<Clause> Parser::history_clause() {
  HistoryClause h;
  h.target.variable = QV_TRY(identifier());
  QV_CHECK(expect_symbol(Symbol::Dot));
  h.target.property = QV_TRY(identifier());
  QV_CHECK(expect_word("FROM"));
  h.from = QV_TRY(expression(0));
  QV_CHECK(expect_word("TO"));
  h.to = QV_TRY(expression(0));
  QV_CHECK(expect_word("AS"));
  h.variable = QV_TRY(identifier());
  return clause::History{std::move(h)};
}

}  // namespace qv::cypher
