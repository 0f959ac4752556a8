// Statements: prefixes, schema and administration statements, and the entry.

#include <limits>

#include "cypher/syntax/parser.h"
#include "cypher/syntax/stack_growth.h"

namespace qv::cypher {

using types::ErrorCode;

Result<Layer> Parser::parse_layer() {
  const Token& t = current();
  Layer layer;
  if (is_word(t, "observed")) layer = Layer::OBSERVED;
  else if (is_word(t, "knowledge")) layer = Layer::KNOWLEDGE;
  else if (is_word(t, "workspace")) layer = Layer::WORKSPACE;
  else return error("invalid layer name");
  advance();
  return layer;
}

Result<std::string> Parser::temporal_type() {
  auto upper = [](std::string s) {
    for (auto& c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
  };
  std::string first = upper(QV_TRY(identifier()));
  if (first == "LOCAL" || first == "ZONED") first += " " + upper(QV_TRY(identifier()));
  return first;
}

Result<Query> Parser::parse() && {
  Query q;
  for (;;) {
    const Token& t = current();
    if (t.kind != TokenKind::Identifier) break;
    if (is_word(t, "AT")) {
      advance();
      QV_CHECK(expect_word("TIME"));
      q.at_time = QV_TRY(expression(0));
    } else if (is_word(t, "WRITE")) {
      advance();
      QV_CHECK(expect_word("LAYER"));
      q.write_layer = QV_TRY(parse_layer());
    } else if (is_word(t, "USE") && peek_word_at("LAYER")) {
      advance();
      advance();
      LayerMask mask{0};
      for (;;) {
        Layer l = QV_TRY(parse_layer());
        if (mask.contains(l)) return error("duplicate layer in USE LAYER");
        mask.bits |= LayerMask::of(l).bits;
        if (!at_symbol(Symbol::Comma)) break;
        advance();
      }
      q.read_layers = mask;
    } else if (is_word(t, "USE")) {
      advance();
      if (q.project) return error("project USE appears more than once");
      q.project = QV_TRY(identifier());
    } else {
      break;
    }
  }
  q.statement = QV_TRY(statement());
  if (at_symbol(Symbol::Semicolon)) advance();
  if (current().kind != TokenKind::End) return error("only one Cypher statement is accepted per execution");
  return q;
}

Result<Statement> Parser::statement() {
  if (eat_word("BIND") || (at_word("UNBIND") && (advance(), true))) {
    bool bind = is_word(tokens_[position_ - 1], "BIND");
    QV_CHECK(expect_word("QUEUE"));
    std::string queue = QV_TRY(identifier());
    QV_CHECK(expect_word("TO"));
    QV_CHECK(expect_word("EXCHANGE"));
    std::string exchange = QV_TRY(identifier());
    QV_CHECK(expect_word("KEY"));
    std::string key = QV_TRY(identifier());
    if (bind) return stmt::BindQueue{std::move(queue), std::move(exchange), std::move(key)};
    return stmt::UnbindQueue{std::move(queue), std::move(exchange), std::move(key)};
  }
  if (eat_word("DROP")) return drop_statement();
  if (eat_word("SHOW")) return show_statement();
  if (eat_word("ALTER")) return alter_statement();
  if (eat_word("PURGE")) {
    QV_CHECK(expect_word("QUEUE"));
    auto name = QV_TRY(identifier());
    return stmt::PurgeQueue{std::move(name)};
  }
  if (eat_word("CLEAR")) {
    QV_CHECK(expect_word("TOPIC"));
    auto name = QV_TRY(identifier());
    return stmt::ClearTopic{std::move(name)};
  }
  if (eat_word("CHECK")) {
    QV_CHECK(expect_word("READ"));
    QV_CHECK(expect_word("ONLY"));
    return stmt::CheckReadOnly{};
  }
  if (eat_word("IMPORT")) {
    QV_CHECK(expect_word("DATASET"));
    auto name = QV_TRY(identifier());
    return stmt::ImportDataset{std::move(name)};
  }
  if (eat_word("REBUILD")) {
    QV_CHECK(expect_word("INDEX"));
    auto name = QV_TRY(identifier());
    return stmt::RebuildIndex{std::move(name)};
  }
  if (at_word("CREATE")) {
    static constexpr std::string_view kSchemaWords[] = {"PROJECT",  "ROLLUP",    "TOPIC",      "QUEUE",
                                                        "EXCHANGE", "EMBEDDING", "CONSTRAINT", "INDEX",
                                                        "RANGE",    "TEXT",      "VECTOR"};
    for (auto w : kSchemaWords) {
      if (peek_word_at(w)) {
        advance();
        return create_statement();
      }
    }
  }
  auto body = QV_TRY(query_body());
  return stmt::Query{std::move(body)};
}

Result<Statement> Parser::drop_statement() {
  auto if_exists = [&]() -> Result<bool> {
    if (eat_word("IF")) {
      QV_CHECK(expect_word("EXISTS"));
      return true;
    }
    return false;
  };
  if (eat_word("PROJECT")) {
    stmt::DropProject d;
    d.if_exists = QV_TRY(if_exists());
    d.name = QV_TRY(identifier());
    d.cascade = eat_word("CASCADE");
    return d;
  }
  if (eat_word("INDEX")) {
    bool ie = QV_TRY(if_exists());
    auto name = QV_TRY(identifier());
    return stmt::DropIndex{std::move(name), ie};
  }
  if (eat_word("CONSTRAINT")) {
    bool ie = QV_TRY(if_exists());
    auto name = QV_TRY(identifier());
    return stmt::DropConstraint{std::move(name), ie};
  }
  if (eat_word("TOPIC")) {
    auto name = QV_TRY(identifier());
    return stmt::DropTopic{std::move(name)};
  }
  if (eat_word("QUEUE")) {
    auto name = QV_TRY(identifier());
    return stmt::DropQueue{std::move(name)};
  }
  if (eat_word("EXCHANGE")) {
    auto name = QV_TRY(identifier());
    return stmt::DropExchange{std::move(name)};
  }
  return error("DROP supports PROJECT, INDEX, CONSTRAINT, TOPIC, QUEUE, or EXCHANGE");
}

Result<Statement> Parser::show_statement() {
  if (eat_word("INDEXES")) return stmt::ShowIndexes{};
  if (eat_word("CONSTRAINTS")) return stmt::ShowConstraints{};
  if (eat_word("PROJECTS")) return stmt::ShowProjects{};
  if (eat_word("TOPICS")) return stmt::ShowTopics{};
  if (eat_word("QUEUES")) return stmt::ShowQueues{};
  if (eat_word("EXCHANGES")) return stmt::ShowExchanges{};
  if (eat_word("CONSUMER")) {
    QV_CHECK(expect_word("LAG"));
    return stmt::ShowConsumerLag{};
  }
  return error("SHOW supports PROJECTS, INDEXES, CONSTRAINTS, TOPICS, QUEUES, EXCHANGES, or CONSUMER LAG");
}

Result<std::uint32_t> Parser::retention_days(std::string_view missing_message) {
  auto days = QV_TRY(eat_integer_u32());
  if (!days) return types::fail(ErrorCode::InvalidData, std::string(missing_message));
  QV_CHECK(expect_word("DAYS"));
  return *days;
}

Result<Statement> Parser::alter_statement() {
  if (eat_word("PROJECT")) {
    std::string name = QV_TRY(identifier());
    QV_CHECK(expect_word("RENAME"));
    QV_CHECK(expect_word("TO"));
    auto new_name = QV_TRY(identifier());
    return stmt::RenameProject{std::move(name), std::move(new_name)};
  }
  if (eat_word("TOPIC")) {
    std::string name = QV_TRY(identifier());
    QV_CHECK(expect_word("RETENTION"));
    auto days = QV_TRY(retention_days("topic retention days are required"));
    return stmt::AlterTopicRetention{std::move(name), days};
  }
  if (eat_word("QUEUE")) {
    std::string name = QV_TRY(identifier());
    QV_CHECK(expect_word("RETENTION"));
    auto days = QV_TRY(retention_days("queue retention days are required"));
    return stmt::AlterQueueRetention{std::move(name), days};
  }
  bool node = at_word("NODE");
  if (node || at_word("RELATIONSHIP")) {
    advance();
    QV_CHECK(expect_word("PROPERTY"));
    stmt::AlterTemporalProperty a;
    a.relationship = !node;
    a.label = QV_TRY(identifier());
    QV_CHECK(expect_symbol(Symbol::Dot));
    a.property = QV_TRY(identifier());
    QV_CHECK(expect_word("SET"));
    QV_CHECK(expect_word("TEMPORAL"));
    a.temporal_type = QV_TRY(temporal_type());
    QV_CHECK(expect_word("RETENTION"));
    a.retention = QV_TRY(expression(0));
    return a;
  }
  return error("ALTER supports PROJECT, TOPIC, QUEUE, NODE PROPERTY, or RELATIONSHIP PROPERTY");
}

Result<std::pair<std::string, std::string>> Parser::for_label_pattern() {
  QV_CHECK(expect_word("FOR"));
  QV_CHECK(expect_symbol(Symbol::LeftParen));
  std::string variable = QV_TRY(identifier());
  QV_CHECK(expect_symbol(Symbol::Colon));
  std::string label = QV_TRY(identifier());
  QV_CHECK(expect_symbol(Symbol::RightParen));
  return std::pair{std::move(variable), std::move(label)};
}

// Reads `variable . property`, where the variable must be the FOR variable.
Result<std::string> Parser::same_variable_property(const std::string& variable, std::string_view mismatch) {
  std::string v = QV_TRY(identifier());
  if (v != variable) return error(mismatch);
  QV_CHECK(expect_symbol(Symbol::Dot));
  return identifier();
}

Result<stmt::CreateIndex> Parser::create_index() {
  stmt::CreateIndex ix;
  if (eat_word("INDEX")) {
    ix.kind = GraphIndexKind::Equality;
  } else {
    if (at_word("RANGE")) ix.kind = GraphIndexKind::Range;
    else if (at_word("TEXT")) ix.kind = GraphIndexKind::Text;
    else if (at_word("VECTOR")) ix.kind = GraphIndexKind::Vector;
    else return error("invalid CREATE INDEX form");
    advance();
    QV_CHECK(expect_word("INDEX"));
  }
  ix.name = QV_TRY(identifier());
  auto [variable, label] = QV_TRY(for_label_pattern());
  ix.variable = std::move(variable);
  ix.label = std::move(label);
  QV_CHECK(expect_word("ON"));
  QV_CHECK(expect_symbol(Symbol::LeftParen));
  for (;;) {
    ix.properties.push_back(
        QV_TRY(same_variable_property(ix.variable, "index property variable differs from FOR variable")));
    if (!at_symbol(Symbol::Comma)) break;
    advance();
  }
  QV_CHECK(expect_symbol(Symbol::RightParen));
  return ix;
}

Result<stmt::CreateConstraint> Parser::create_unique_constraint() {
  stmt::CreateConstraint c;
  c.name = QV_TRY(identifier());
  auto [variable, label] = QV_TRY(for_label_pattern());
  c.variable = std::move(variable);
  c.label = std::move(label);
  QV_CHECK(expect_word("REQUIRE"));
  c.property = QV_TRY(same_variable_property(c.variable, "constraint property variable differs from FOR variable"));
  QV_CHECK(expect_word("IS"));
  QV_CHECK(expect_word("UNIQUE"));
  return c;
}

Result<EmbeddingDefinition> Parser::create_embedding() {
  EmbeddingDefinition e;
  e.name = QV_TRY(identifier());
  auto [variable, label] = QV_TRY(for_label_pattern());
  e.variable = std::move(variable);
  e.label = std::move(label);
  QV_CHECK(expect_word("FROM"));
  e.source_property = QV_TRY(same_variable_property(e.variable, "embedding source variable differs from FOR variable"));
  QV_CHECK(expect_word("INTO"));
  e.target_property = QV_TRY(same_variable_property(e.variable, "embedding target variable differs from FOR variable"));
  QV_CHECK(expect_word("USING"));
  QV_CHECK(expect_word("MODEL"));
  e.model = QV_TRY(identifier());
  QV_CHECK(expect_word("SIMILARITY"));
  e.similarity = QV_TRY(identifier());
  return e;
}

Result<RollupDefinition> Parser::create_rollup() {
  RollupDefinition r;
  r.name = QV_TRY(identifier());
  auto [variable, label] = QV_TRY(for_label_pattern());
  r.variable = std::move(variable);
  r.label = std::move(label);
  QV_CHECK(expect_word("ON"));
  r.property = QV_TRY(same_variable_property(r.variable, "rollup property variable differs from FOR variable"));
  QV_CHECK(expect_word("WINDOW"));
  if (at_word("TUMBLING")) r.window = WindowSyntax::Tumbling;
  else if (at_word("HOPPING")) r.window = WindowSyntax::Hopping;
  else return error("rollup WINDOW requires TUMBLING or HOPPING");
  advance();
  r.width = QV_TRY(expression(0));
  if (eat_word("EVERY")) {
    r.every = QV_TRY(expression(0));
    if (r.window == WindowSyntax::Tumbling) return error("EVERY is legal only for a HOPPING rollup");
  } else if (r.window == WindowSyntax::Hopping) {
    return error("a HOPPING rollup requires EVERY");
  }
  if (eat_word("ALIGN")) {
    QV_CHECK(expect_word("TO"));
    r.align = QV_TRY(expression(0));
  }
  if (eat_word("TIME")) {
    QV_CHECK(expect_word("ZONE"));
    r.timezone = QV_TRY(string_literal());
  }
  QV_CHECK(expect_word("AGGREGATE"));
  for (;;) {
    r.aggregates.push_back(QV_TRY(identifier()));
    if (!at_symbol(Symbol::Comma)) break;
    advance();
  }
  return r;
}

Result<Statement> Parser::create_statement() {
  if (eat_word("PROJECT")) {
    stmt::CreateProject p;
    if (eat_word("IF")) {
      QV_CHECK(expect_word("NOT"));
      QV_CHECK(expect_word("EXISTS"));
      p.if_not_exists = true;
    }
    p.name = QV_TRY(identifier());
    return p;
  }
  if (eat_word("ROLLUP")) {
    auto rollup = QV_TRY(create_rollup());
    return stmt::CreateRollup{std::move(rollup)};
  }
  if (eat_word("TOPIC")) {
    stmt::CreateTopic t;
    t.name = QV_TRY(identifier());
    QV_CHECK(expect_word("PARTITIONS"));
    auto count = QV_TRY(eat_integer_u32());
    if (!count) return types::fail(ErrorCode::InvalidData, "topic partition count is required");
    if (*count > std::numeric_limits<std::uint16_t>::max())
      return types::fail(ErrorCode::InvalidData, "topic partition count exceeds u16");
    t.partitions = static_cast<std::uint16_t>(*count);
    if (eat_word("RETENTION")) t.retention_days = QV_TRY(retention_days("topic retention days are required"));
    return t;
  }
  if (eat_word("QUEUE")) {
    stmt::CreateQueue q;
    q.name = QV_TRY(identifier());
    if (eat_word("STREAM")) q.stream = true;
    else eat_word("CLASSIC");
    if (eat_word("RETENTION")) q.retention_days = QV_TRY(retention_days("queue retention days are required"));
    return q;
  }
  if (eat_word("EXCHANGE")) {
    stmt::CreateExchange x;
    x.name = QV_TRY(identifier());
    QV_CHECK(expect_word("TYPE"));
    x.exchange_type = QV_TRY(identifier());
    return x;
  }
  if (eat_word("EMBEDDING")) {
    QV_CHECK(expect_word("INDEX"));
    auto embedding = QV_TRY(create_embedding());
    return stmt::CreateEmbedding{std::move(embedding)};
  }
  if (eat_word("CONSTRAINT")) return QV_TRY(create_unique_constraint());
  return QV_TRY(create_index());
}

namespace parser {

Result<Query> parse(std::string_view text) {
  auto tokens = QV_TRY(Lexer::collect(text));
  return Parser(std::move(tokens)).parse();
}

}  // namespace parser

}  // namespace qv::cypher
