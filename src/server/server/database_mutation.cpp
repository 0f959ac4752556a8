#include "server/server/database_mutation.h"

#include <algorithm>
#include <array>

#include "graph/store/mutation_wire.h"
#include "types/bounded_encoding.h"

namespace qv::server {

using types::ErrorCode;
using types::Result;
namespace cbor = types::cbor;

namespace {

constexpr std::array<std::string_view, 4> kNames = {"create_project", "rename_project", "drop_project", "graph"};

Result<void> write_bytes16(cbor::Encoder& enc, const std::array<std::uint8_t, 16>& b) { return enc.write_bytes(b); }

Result<void> write_bookmark(cbor::Encoder& enc, const types::Bookmark& b) {
  QV_CHECK(enc.write_map_head(2));
  QV_CHECK(enc.write_text("term"));
  QV_CHECK(enc.write_uint(b.term));
  QV_CHECK(enc.write_text("index"));
  return enc.write_uint(b.index);
}

Result<void> write_dependencies(cbor::Encoder& enc, const TransactionDependencies& d) {
  QV_CHECK(enc.write_map_head(3));
  QV_CHECK(enc.write_text("entities"));
  QV_CHECK(enc.write_array_head(d.entities.size()));
  for (const auto& [key, revision] : d.entities) {
    QV_CHECK(enc.write_array_head(3));
    QV_CHECK(enc.write_uint(static_cast<std::uint8_t>(key.first)));
    QV_CHECK(enc.write_uint(key.second));
    QV_CHECK(enc.write_int(revision));
  }
  QV_CHECK(enc.write_text("predicates"));
  QV_CHECK(enc.write_array_head(d.predicates.size()));
  for (const auto& [stamp, version] : d.predicates) {
    QV_CHECK(enc.write_array_head(2));
    QV_CHECK(enc.write_bytes(stamp));
    QV_CHECK(enc.write_uint(version));
  }
  QV_CHECK(enc.write_text("write_targets"));
  QV_CHECK(enc.write_array_head(d.write_targets.size()));
  for (const auto& key : d.write_targets) {
    QV_CHECK(enc.write_array_head(2));
    QV_CHECK(enc.write_uint(static_cast<std::uint8_t>(key.first)));
    QV_CHECK(enc.write_uint(key.second));
  }
  return {};
}

// ---- reading ----

Result<void> corrupt(std::string_view what) {
  return types::fail(ErrorCode::CorruptStorage, fmt::format("database mutation payload is invalid: {}", what));
}

const cbor::Item* field(const cbor::Item& map, std::string_view name) {
  for (std::size_t i = 0; i < map.map_size(); ++i) {
    const auto& k = map.key(i);
    if (k.is(cbor::Item::Kind::Text) && k.str() == name) return &map.value(i);
  }
  return nullptr;
}

template <typename T>
Result<T> lift(cbor::DecodeResult<T> r) {
  if (!r) {
    return types::fail(ErrorCode::CorruptStorage,
                       fmt::format("database mutation payload is invalid: {}", r.error().describe()));
  }
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

Result<const cbor::Item*> need(const cbor::Item& map, std::string_view name) {
  const cbor::Item* f = field(map, name);
  if (!f) {
    return types::fail(ErrorCode::CorruptStorage,
                       fmt::format("database mutation payload is invalid: missing field `{}`", name));
  }
  return f;
}

Result<types::ProjectId> read_project(const cbor::Item& map, std::string_view name) {
  const cbor::Item* f = QV_TRY(need(map, name));
  if (!f->is(cbor::Item::Kind::Bytes)) {
    QV_CHECK(corrupt(fmt::format("`{}` is not a byte string", name)));
  }
  return types::ProjectId::from_bytes(f->byte_span());
}

Result<std::string> read_text(const cbor::Item& map, std::string_view name) {
  const cbor::Item* f = QV_TRY(need(map, name));
  return std::string(QV_TRY(lift(cbor::item_text(*f))));
}

Result<types::Bookmark> read_bookmark(const cbor::Item& item) {
  const cbor::Item* term = QV_TRY(need(item, "term"));
  const cbor::Item* index = QV_TRY(need(item, "index"));
  auto term_value = QV_TRY(lift(cbor::item_u64(*term)));
  auto index_value = QV_TRY(lift(cbor::item_u64(*index)));
  return types::Bookmark{term_value, index_value};
}

Result<types::EntityKind> read_kind(const cbor::Item& item) {
  auto k = QV_TRY(lift(cbor::item_u8(item)));
  if (k > 1) QV_CHECK(corrupt("unknown entity kind"));
  return static_cast<types::EntityKind>(k);
}

Result<TransactionDependencies> read_dependencies(const cbor::Item& item) {
  TransactionDependencies d;
  for (const auto& e : QV_TRY(lift(cbor::item_array(*QV_TRY(need(item, "entities")))))) {
    auto t = QV_TRY(lift(cbor::item_tuple(e, 3, "an entity revision")));
    auto it = t.begin();
    auto kind = QV_TRY(read_kind(*it++));
    auto id = QV_TRY(lift(cbor::item_u64(*it++)));
    d.entities[{kind, id}] = QV_TRY(lift(cbor::item_i64(*it)));
  }
  for (const auto& e : QV_TRY(lift(cbor::item_array(*QV_TRY(need(item, "predicates")))))) {
    auto t = QV_TRY(lift(cbor::item_tuple(e, 2, "a predicate version")));
    auto it = t.begin();
    const cbor::Item& stamp = *it++;
    if (!stamp.is(cbor::Item::Kind::Bytes) || stamp.byte_span().size() != 32) QV_CHECK(corrupt("bad predicate stamp"));
    DependencyStamp s{};
    std::copy(stamp.byte_span().begin(), stamp.byte_span().end(), s.begin());
    d.predicates[s] = QV_TRY(lift(cbor::item_u64(*it)));
  }
  for (const auto& e : QV_TRY(lift(cbor::item_array(*QV_TRY(need(item, "write_targets")))))) {
    auto t = QV_TRY(lift(cbor::item_tuple(e, 2, "a write target")));
    auto it = t.begin();
    auto kind = QV_TRY(read_kind(*it++));
    auto version = QV_TRY(lift(cbor::item_u64(*it)));
    d.write_targets.insert({kind, version});
  }
  return d;
}

constexpr std::string_view kNamedProjectFields[] = {"type", "id", "display_name"};
constexpr std::string_view kDropProjectFields[] = {"type", "id", "cascade"};
constexpr std::string_view kGraphFields[] = {"type",     "project", "validation",    "graph",
                                             "temporal", "vectors", "administrative"};

// A variant's map holds only its own fields, each once: the record has no
// version, so an unknown key means a payload this build cannot apply.
Result<void> check_keys(const cbor::Item& map, std::span<const std::string_view> names) {
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < map.map_size(); ++i) {
    const auto& k = map.key(i);
    if (!k.is(cbor::Item::Kind::Text) && !k.is(cbor::Item::Kind::Bytes)) QV_CHECK(corrupt("field key is not text"));
    auto it = std::find(names.begin(), names.end(), k.str());
    if (it == names.end()) QV_CHECK(corrupt(fmt::format("unknown field `{}`", cbor::lossy_utf8(k.str()))));
    const std::uint64_t bit = std::uint64_t{1} << (it - names.begin());
    if (seen & bit) QV_CHECK(corrupt(fmt::format("duplicate field `{}`", *it)));
    seen |= bit;
  }
  return {};
}

}  // namespace

std::string_view mutation_name(const DatabaseMutation& m) noexcept { return kNames[m.index()]; }

std::optional<types::ProjectId> mutation_project(const DatabaseMutation& m) {
  return std::visit(
      [](const auto& v) -> std::optional<types::ProjectId> {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, dbm::Graph>) {
          return v.project;
        } else {
          return v.id;
        }
      },
      m);
}

WriteClass mutation_class(const DatabaseMutation& m) noexcept {
  return std::holds_alternative<dbm::Graph>(m) ? WriteClass::Graph : WriteClass::ProjectLifecycle;
}

Result<void> encode_mutation(cbor::Encoder& enc, const DatabaseMutation& m) {
  return std::visit(
      [&](const auto& v) -> Result<void> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, dbm::Graph>) {
          QV_CHECK(enc.write_map_head(7));
          QV_CHECK(enc.write_text("type"));
          QV_CHECK(enc.write_text("graph"));
          QV_CHECK(enc.write_text("project"));
          QV_CHECK(write_bytes16(enc, v.project.uuid.bytes()));
          QV_CHECK(enc.write_text("validation"));
          QV_CHECK(enc.write_map_head(2));
          QV_CHECK(enc.write_text("snapshot"));
          QV_CHECK(write_bookmark(enc, v.validation.snapshot));
          QV_CHECK(enc.write_text("dependencies"));
          QV_CHECK(write_dependencies(enc, v.validation.dependencies));
          QV_CHECK(enc.write_text("graph"));
          QV_CHECK(graph::serialize_mutation_list(enc, v.mutations));
          // Temporal samples, vector changes and schema records join the
          // in-memory record later; the log form carries their slots already.
          QV_CHECK(enc.write_text("temporal"));
          QV_CHECK(enc.write_array_head(0));
          QV_CHECK(enc.write_text("vectors"));
          QV_CHECK(enc.write_array_head(0));
          QV_CHECK(enc.write_text("administrative"));
          return enc.write_null();
        } else {
          QV_CHECK(enc.write_map_head(3));
          QV_CHECK(enc.write_text("type"));
          QV_CHECK(enc.write_text(mutation_name(m)));
          QV_CHECK(enc.write_text("id"));
          QV_CHECK(write_bytes16(enc, v.id.uuid.bytes()));
          if constexpr (std::is_same_v<T, dbm::DropProject>) {
            QV_CHECK(enc.write_text("cascade"));
            return enc.write_bool(v.cascade);
          } else {
            QV_CHECK(enc.write_text("display_name"));
            return enc.write_text(v.display_name);
          }
        }
      },
      m);
}

Result<Bytes> encode_database_mutation_bounded(const DatabaseMutation& m, std::uint64_t limit) {
  types::BoundedEncoding enc(limit);
  Result<void> written = encode_mutation(enc, m);
  return types::detail::finish_bounded(enc, std::move(written), "database mutation");
}

Result<Bytes> encode_database_mutation(const DatabaseMutation& m) {
  Bytes out;
  cbor::Encoder enc(out);
  QV_CHECK(encode_mutation(enc, m));
  return out;
}

Result<DatabaseMutation> decode_database_mutation(std::span<const std::uint8_t> payload) {
  auto root = QV_TRY(lift(cbor::decode_item(payload)));
  if (!root.is(cbor::Item::Kind::Map)) QV_CHECK(corrupt("not a map"));
  std::string type = QV_TRY(read_text(root, "type"));
  if (type == "create_project" || type == "rename_project") {
    QV_CHECK(check_keys(root, kNamedProjectFields));
    auto id = QV_TRY(read_project(root, "id"));
    auto name = QV_TRY(read_text(root, "display_name"));
    if (type == "create_project") return dbm::CreateProject{id, std::move(name)};
    return dbm::RenameProject{id, std::move(name)};
  }
  if (type == "drop_project") {
    QV_CHECK(check_keys(root, kDropProjectFields));
    auto id = QV_TRY(read_project(root, "id"));
    bool cascade = QV_TRY(lift(cbor::item_bool(*QV_TRY(need(root, "cascade")))));
    return dbm::DropProject{id, cascade};
  }
  if (type == "graph") {
    dbm::Graph g;
    g.project = QV_TRY(read_project(root, "project"));
    const cbor::Item* validation = QV_TRY(need(root, "validation"));
    g.validation.snapshot = QV_TRY(read_bookmark(*QV_TRY(need(*validation, "snapshot"))));
    g.validation.dependencies = QV_TRY(read_dependencies(*QV_TRY(need(*validation, "dependencies"))));
    QV_CHECK(check_keys(root, kGraphFields));
    g.mutations = QV_TRY(lift(graph::deserialize_mutation_list(*QV_TRY(need(root, "graph")))));
    // The in-memory record has no room for these yet: refuse rather than drop them.
    for (std::string_view list : {"temporal", "vectors"}) {
      if (!QV_TRY(lift(cbor::item_array(*QV_TRY(need(root, list))))).empty())
        QV_CHECK(corrupt(fmt::format("`{}` entries are not supported", list)));
    }
    if (const cbor::Item* admin = field(root, "administrative"); admin && !admin->is(cbor::Item::Kind::Null))
      QV_CHECK(corrupt("administrative records are not supported"));
    return g;
  }
  QV_CHECK(corrupt(fmt::format("unknown variant `{}`", type)));
  return types::fail(ErrorCode::Internal, "unreachable");
}

Result<void> validate_database_envelope(std::uint8_t kind, const std::optional<types::ProjectId>& project,
                                        const DatabaseMutation& m) {
  bool ok = kind == static_cast<std::uint8_t>(mutation_class(m)) && project.has_value() && project == mutation_project(m);
  if (!ok) return types::fail(ErrorCode::CorruptStorage, "database mutation envelope does not match its payload");
  return {};
}

}  // namespace qv::server
