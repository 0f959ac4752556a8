#include "server/server/state_serialization.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "graph/store/store_serialization.h"
#include "graph/temporal/serialization.h"
#include "server/broker/snapshot_codec.h"
#include "server/server/idempotency.h"
#include "server/server/snapshot_file.h"
#include "types/parallel.h"

namespace qv::server {

using types::ErrorCode;
using types::fail;
using types::Result;
namespace cbor = types::cbor;
using cbor::DecodeResult;

namespace {

constexpr std::array<std::string_view, 9> kProjectFields = {"id",           "display_name",       "graph",
                                                            "temporal",     "predicate_versions", "indexes",
                                                            "next_node_id", "next_edge_id",       "authority_revision"};
constexpr std::array<std::string_view, 11> kStateFields = {"projects",
                                                           "names",
                                                           "broker",
                                                           "embedding_activation",
                                                           "security",
                                                           "applied",
                                                           "request_results",
                                                           "request_result_order",
                                                           "request_result_bytes",
                                                           "last_payload_checksum",
                                                           "last_response"};
constexpr std::array<std::string_view, 2> kBookmarkFields = {"term", "index"};
constexpr std::array<std::string_view, 3> kResultFields = {"index", "intent_digest", "response"};
constexpr std::array<std::string_view, 2> kActivationFields = {"profile", "barrier"};
constexpr std::array<std::string_view, 2> kBarrierFields = {"subject", "ready"};
constexpr std::array<std::string_view, 2> kSubjectFields = {"project", "profile_hash"};
constexpr std::array<std::string_view, 1> kSubjectVariants = {"EmbeddingProfile"};

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& a) {
  return std::all_of(a.begin(), a.end(), [](std::uint8_t b) { return b == 0; });
}

Result<void> write_uuid(cbor::Encoder& enc, const types::Uuid& id) { return enc.write_bytes(id.bytes()); }

DecodeResult<types::ProjectId> read_uuid(cbor::Decoder& d) {
  auto bytes = QV_TRY(d.read_bytes());
  auto id = types::ProjectId::from_bytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!id) return cbor::fail_decode(cbor::custom(id.error().message()));
  return *id;
}

// A 32-byte value: an array of 32 integers (or a byte string), exactly 32.
DecodeResult<std::array<std::uint8_t, 32>> read_digest(cbor::Decoder& d) {
  auto bytes = QV_TRY(cbor::read_byte_array(d));
  if (bytes.size() != 32) return cbor::fail_decode(cbor::invalid_length(bytes.size(), "32 bytes"));
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Consumes a null or undefined item and answers true; false leaves the item.
DecodeResult<bool> take_null(cbor::Decoder& d) {
  cbor::Header h = QV_TRY(d.pull_untagged());
  if (h.kind == cbor::Header::Kind::Simple && (h.arg == cbor::kNull || h.arg == cbor::kUndefined)) return true;
  d.push_back(h);
  return false;
}

DecodeResult<types::Bookmark> read_bookmark(cbor::Decoder& d) {
  types::Bookmark b;
  auto seen = QV_TRY(cbor::read_fields(d, kBookmarkFields, [&](std::size_t f) -> DecodeResult<void> {
    (f == 0 ? b.term : b.index) = QV_TRY(d.read_u64());
    return {};
  }));
  QV_CHECK(cbor::require_fields(seen, kBookmarkFields, 0b11));
  return b;
}

Result<void> write_activation(cbor::Encoder& enc, const std::optional<EmbeddingActivation>& a) {
  if (!a) return enc.write_null();
  QV_CHECK(enc.write_map_head(2));
  QV_CHECK(enc.write_field("profile", a->profile));
  QV_CHECK(enc.write_text("barrier"));
  QV_CHECK(enc.write_map_head(2));
  QV_CHECK(enc.write_text("subject"));
  QV_CHECK(enc.write_map_head(1));
  QV_CHECK(enc.write_text("EmbeddingProfile"));
  QV_CHECK(enc.write_map_head(2));
  QV_CHECK(enc.write_text("project"));
  QV_CHECK(write_uuid(enc, a->subject.project.uuid));
  QV_CHECK(enc.write_field("profile_hash", cbor::ByteArray{a->subject.profile_hash}));
  return enc.write_field("ready", a->ready);
}

DecodeResult<ActivationSubject> read_subject(cbor::Decoder& d) {
  cbor::Header h = QV_TRY(d.pull_untagged());
  if (h.kind != cbor::Header::Kind::Map || h.indefinite || h.arg != 1) {
    return cbor::fail_decode(cbor::invalid_type(h.unexpected(), "enum ActivationSubject"));
  }
  auto seq = QV_TRY(d.begin_container(h));
  QV_CHECK(d.next(seq));
  QV_CHECK(cbor::variant_index(QV_TRY(d.read_str_or_bytes()), kSubjectVariants));
  ActivationSubject s;
  cbor::Header body = QV_TRY(d.pull_untagged());
  if (body.kind == cbor::Header::Kind::Array) {
    d.push_back(body);
    auto arr = QV_TRY(d.begin_array());
    std::size_t n = 0;
    while (QV_TRY(d.next(arr))) {
      if (n == 0) {
        s.project = QV_TRY(read_uuid(d));
      } else if (n == 1) {
        s.profile_hash = QV_TRY(read_digest(d));
      } else {
        return cbor::fail_decode(cbor::invalid_length(n + 1, "2 elements in sequence"));
      }
      ++n;
    }
    if (n != 2) return cbor::fail_decode(cbor::invalid_length(n, "struct variant EmbeddingProfile with 2 elements"));
  } else {
    d.push_back(body);
    auto seen = QV_TRY(cbor::read_fields(d, kSubjectFields, [&](std::size_t f) -> DecodeResult<void> {
      if (f == 0) {
        s.project = QV_TRY(read_uuid(d));
      } else {
        s.profile_hash = QV_TRY(read_digest(d));
      }
      return {};
    }));
    QV_CHECK(cbor::require_fields(seen, kSubjectFields, 0b11));
  }
  if (QV_TRY(d.next(seq))) types::panic("one-entry map reported a second entry");
  return s;
}

DecodeResult<std::optional<EmbeddingActivation>> read_activation(cbor::Decoder& d) {
  if (QV_TRY(take_null(d))) return std::optional<EmbeddingActivation>();
  EmbeddingActivation a;
  auto seen = QV_TRY(cbor::read_fields(d, kActivationFields, [&](std::size_t f) -> DecodeResult<void> {
    if (f == 0) {
      a.profile = QV_TRY(graph::EmbeddingProfile::decode(d));
      return {};
    }
    auto inner = QV_TRY(cbor::read_fields(d, kBarrierFields, [&](std::size_t g) -> DecodeResult<void> {
      if (g == 0) {
        a.subject = QV_TRY(read_subject(d));
      } else {
        a.ready = QV_TRY(d.read_bool());
      }
      return {};
    }));
    QV_CHECK(cbor::require_fields(inner, kBarrierFields, 0b11));
    return {};
  }));
  QV_CHECK(cbor::require_fields(seen, kActivationFields, 0b11));
  return std::optional<EmbeddingActivation>(std::move(a));
}

DecodeResult<RequestResultRecord> read_result(cbor::Decoder& d) {
  RequestResultRecord r;
  auto seen = QV_TRY(cbor::read_fields(d, kResultFields, [&](std::size_t f) -> DecodeResult<void> {
    switch (f) {
      case 0: r.index = QV_TRY(d.read_u64()); break;
      case 1: r.intent_digest = QV_TRY(read_digest(d)); break;
      default: r.response = shared_response(QV_TRY(cbor::read_byte_array(d))); break;
    }
    return {};
  }));
  QV_CHECK(cbor::require_fields(seen, kResultFields, 0b101));
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Projects

namespace {

Result<void> write_project_state(cbor::Encoder& enc, const ProjectState& p, bool graph_in_sections) {
  QV_CHECK(enc.write_map_head(9));
  QV_CHECK(enc.write_text("id"));
  QV_CHECK(write_uuid(enc, p.id.uuid));
  QV_CHECK(enc.write_field("display_name", p.display_name));
  QV_CHECK(enc.write_text("graph"));
  if (graph_in_sections) {
    QV_CHECK(graph::serialize_graph_without_sections(enc, *p.graph));
  } else {
    QV_CHECK(graph::serialize_graph(enc, *p.graph));
  }
  QV_CHECK(enc.write_text("temporal"));
  QV_CHECK(graph::serialize(enc, *p.temporal));
  QV_CHECK(enc.write_text("predicate_versions"));
  QV_CHECK(cypher::write_stamp_versions(enc, *p.predicate_versions));
  QV_CHECK(enc.write_text("indexes"));
  if (graph_in_sections) {
    QV_CHECK(enc.write_null());  // a section too: it decodes beside the graph's
  } else {
    QV_CHECK(p.indexes->serialize(enc));
  }
  QV_CHECK(enc.write_field("next_node_id", p.next_node_id));
  QV_CHECK(enc.write_field("next_edge_id", p.next_edge_id));
  return enc.write_field("authority_revision", p.authority_revision);
}

}  // namespace

Result<void> serialize_project_state(cbor::Encoder& enc, const ProjectState& p) {
  return write_project_state(enc, p, false);
}

namespace {

// What a project of a state in sections leaves to its sections: the stored
// graph's large entries, and the index catalog when it is null.
struct SectionedProject {
  types::ProjectId id;
  std::unique_ptr<graph::SectionedGraph> graph;
  bool indexes_null = false;
  std::shared_ptr<graph::IndexCatalog> indexes;  // read from its section
};
using SectionedProjects = std::vector<std::unique_ptr<SectionedProject>>;

// Reads the value of entry `f` of the stored project into `p`.
// With `sectioned`, the graph's map is read with its section entries left
// for later into `sectioned->graph`.
DecodeResult<void> read_project_field(cbor::Decoder& d, std::size_t f, ProjectState& p,
                                      SectionedProject* sectioned = nullptr) {
  switch (f) {
    case 0: p.id = QV_TRY(read_uuid(d)); break;
    case 1: p.display_name = std::string(QV_TRY(d.read_text())); break;
    case 2:
      if (sectioned) {
        sectioned->graph = QV_TRY(graph::deserialize_graph_map(d));
      } else {
        p.graph = std::make_shared<graph::GraphStore>(QV_TRY(graph::deserialize_graph(d)));
      }
      break;
    case 3: {
      graph::TemporalStore temporal = QV_TRY(graph::read_temporal_store(d));
      auto checked = temporal.validate_and_rebuild_derived();
      if (!checked) return cbor::fail_decode(cbor::custom(checked.error().display()));
      p.temporal = std::make_shared<graph::TemporalStore>(std::move(temporal));
      break;
    }
    case 4: {
      // Small: read whole, then by the stamp reader of the binder.
      cbor::Item versions = QV_TRY(d.read_item());
      p.predicate_versions = std::make_shared<StampVersions>(QV_TRY(cypher::read_stamp_versions(versions)));
      break;
    }
    case 5: p.indexes = std::make_shared<graph::IndexCatalog>(QV_TRY(graph::IndexCatalog::deserialize(d))); break;
    case 6: p.next_node_id = QV_TRY(d.read_u64()); break;
    case 7: p.next_edge_id = QV_TRY(d.read_u64()); break;
    default: p.authority_revision = QV_TRY(d.read_u64()); break;
  }
  return {};
}

constexpr std::size_t kIndexesField = 5;
constexpr cbor::FieldMask kProjectRequired = 0xFF;
static_assert(kProjectFields[kIndexesField] == "indexes");

// Below this many buffered bytes a project is read without a catalog read
// ahead: the task costs more than it saves.
constexpr std::size_t kCatalogAheadBytes = std::size_t{1} << 20;

// The index catalog of a project in memory, decoded on a task while the
// project's graph (read first, as written) is decoded: otherwise the catalog
// (a million postings for an index over a million nodes) waits for the
// graph's last entry. Where the catalog starts is known only once the graph
// is read, and finding the graph's end by walking it costs about as much as
// decoding it; so the task decodes from where the catalog's key last occurs
// in the bytes (searched from their end: the entries after the catalog are
// small), and the read takes its result only when the key it meets is at
// that very place with the same nesting budget. Decoding is a function of the
// bytes and that budget, so the catalog is the in-order reader's; anything
// else (a failure there, another place, a key spelt otherwise) is read in
// order, with the in-order reader's errors.
class CatalogAhead {
 public:
  CatalogAhead(cbor::Decoder& d, std::size_t min_bytes) {
    const std::span<const std::uint8_t> rest = d.window(0);
    if (rest.data() == nullptr || rest.size() < min_bytes || d.nesting_left() < 2) return;
    nesting_ = d.nesting_left() - 1;  // the map's values are read one level down
    start_ = d.offset();
    started_ = true;
    task_.run([this, rest] {
      constexpr std::array<std::uint8_t, 8> kKey = {0x67, 'i', 'n', 'd', 'e', 'x', 'e', 's'};
      std::size_t end = rest.size();
      while (end >= kKey.size()) {
        const void* hit = ::memrchr(rest.data(), kKey[0], end - kKey.size() + 1);
        if (hit == nullptr) return;
        const auto at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - rest.data());
        if (std::memcmp(rest.data() + at, kKey.data(), kKey.size()) == 0) {
          at_ = at + kKey.size();
          break;
        }
        end = at + kKey.size() - 1;
      }
      if (at_ == SIZE_MAX) return;
      cbor::Decoder ahead(rest.subspan(at_), nesting_);
      auto catalog = graph::IndexCatalog::deserialize(ahead);
      if (!catalog) return;
      catalog_ = std::make_shared<graph::IndexCatalog>(std::move(*catalog));
      length_ = static_cast<std::size_t>(ahead.offset());
    });
  }
  CatalogAhead(const CatalogAhead&) = delete;
  CatalogAhead& operator=(const CatalogAhead&) = delete;
  ~CatalogAhead() { task_.wait(); }

  // The catalog read ahead when the catalog's value starts where `d` is,
  // `d` moved past it; nothing otherwise.
  std::shared_ptr<graph::IndexCatalog> take(cbor::Decoder& d) {
    if (!started_) return nullptr;
    task_.wait();
    started_ = false;
    if (!catalog_ || d.nesting_left() != nesting_ || d.offset() != start_ + at_) return nullptr;
    d.advance(length_);
    return std::move(catalog_);
  }

 private:
  types::TaskGroup task_;
  bool started_ = false;
  std::size_t nesting_ = 0;
  std::uint64_t start_ = 0;
  // The task's own until it is waited on.
  std::size_t at_ = SIZE_MAX, length_ = 0;
  std::shared_ptr<graph::IndexCatalog> catalog_;
};

}  // namespace

DecodeResult<ProjectState> deserialize_project_state(cbor::Decoder& d) {
  return deserialize_project_state(d, kCatalogAheadBytes);
}

namespace {

DecodeResult<ProjectState> read_project_state(cbor::Decoder& d, std::size_t side_by_side_bytes,
                                              SectionedProject* sectioned) {
  // A state in sections holds the catalog as a section: nothing to read ahead.
  CatalogAhead ahead(d, sectioned ? SIZE_MAX : side_by_side_bytes);
  ProjectState p;
  auto seen = QV_TRY(cbor::read_fields(d, kProjectFields, [&](std::size_t f) -> DecodeResult<void> {
    if (f == kIndexesField && sectioned && QV_TRY(take_null(d))) {
      sectioned->indexes_null = true;
      return {};
    }
    if (f == kIndexesField) {
      if (auto catalog = ahead.take(d)) {
        p.indexes = std::move(catalog);
        return {};
      }
    }
    return read_project_field(d, f, p, sectioned);
  }));
  QV_CHECK(cbor::require_fields(seen, kProjectFields, kProjectRequired));
  return p;
}

// Each stored graph's null entries and each null index catalog read from
// their sections, side by side, and the graphs put together.
DecodeResult<void> read_project_sections(DatabaseState& s, SectionedProjects& projects, SnapshotSections& sections) {
  std::vector<SnapshotSectionRead> reads;
  for (auto& sp : projects) {
    if (graph::SectionedGraph* g = sp->graph.get()) {
      for (const std::string_view name : g->null_entries()) {
        reads.push_back({sp->id.uuid, name, [g, name](cbor::Decoder& d) { return g->read_section(name, d); }});
      }
    }
    if (sp->indexes_null) {
      reads.push_back({sp->id.uuid, kIndexesSection, [p = sp.get()](cbor::Decoder& d) -> DecodeResult<void> {
                         p->indexes =
                             std::make_shared<graph::IndexCatalog>(QV_TRY(graph::IndexCatalog::deserialize(d)));
                         return {};
                       }});
    }
  }
  QV_CHECK(sections.decode(reads));
  for (auto& sp : projects) {
    ProjectState& project = *s.projects.at(sp->id);
    if (sp->graph) project.graph = std::make_shared<graph::GraphStore>(QV_TRY(sp->graph->finish()));
    if (sp->indexes_null) project.indexes = std::move(sp->indexes);
  }
  return {};
}

}  // namespace

DecodeResult<ProjectState> deserialize_project_state(cbor::Decoder& d, std::size_t side_by_side_bytes) {
  return read_project_state(d, side_by_side_bytes, nullptr);
}

// ---------------------------------------------------------------------------
// The database state

Result<void> serialize_database_state(cbor::Encoder& enc, const DatabaseState& s, bool graphs_in_sections) {
  QV_CHECK(enc.write_map_head(11));
  QV_CHECK(enc.write_text("projects"));
  QV_CHECK(enc.write_map_head(s.projects.size()));
  for (const auto& [id, project] : s.projects) {
    QV_CHECK(write_uuid(enc, id.uuid));
    QV_CHECK(write_project_state(enc, *project, graphs_in_sections));
  }
  QV_CHECK(enc.write_text("names"));
  QV_CHECK(enc.write_map_head(s.names.size()));
  for (const auto& [name, id] : s.names) {
    QV_CHECK(enc.write_text(name));
    QV_CHECK(write_uuid(enc, id.uuid));
  }
  QV_CHECK(enc.write_text("broker"));
  QV_CHECK(broker::write_broker_state(enc, s.broker));
  QV_CHECK(enc.write_text("embedding_activation"));
  QV_CHECK(write_activation(enc, s.embedding_activation));
  QV_CHECK(enc.write_text("security"));
  QV_CHECK(write_security_state(enc, *s.security));
  QV_CHECK(enc.write_text("applied"));
  QV_CHECK(enc.write_map_head(2));
  QV_CHECK(enc.write_field("term", s.applied.term));
  QV_CHECK(enc.write_field("index", s.applied.index));
  QV_CHECK(enc.write_text("request_results"));
  QV_CHECK(enc.write_map_head(s.request_results->size()));
  for (const auto& [id, r] : *s.request_results) {
    QV_CHECK(write_uuid(enc, id));
    QV_CHECK(enc.write_map_head(3));
    QV_CHECK(enc.write_field("index", r.index));
    QV_CHECK(enc.write_field("intent_digest", cbor::ByteArray{r.intent_digest}));
    QV_CHECK(enc.write_field("response", cbor::ByteArray{*r.response}));
  }
  QV_CHECK(enc.write_text("request_result_order"));
  QV_CHECK(enc.write_map_head(s.request_result_order->size()));
  for (const auto& [index, id] : *s.request_result_order) {
    QV_CHECK(enc.write_uint(index));
    QV_CHECK(write_uuid(enc, id));
  }
  QV_CHECK(enc.write_field("request_result_bytes", s.request_result_bytes));
  QV_CHECK(enc.write_text("last_payload_checksum"));
  if (s.last_payload_checksum) {
    QV_CHECK(enc.write_byte_array(*s.last_payload_checksum));
  } else {
    QV_CHECK(enc.write_null());
  }
  return enc.write_field("last_response", cbor::ByteArray{*s.last_response});
}

DecodeResult<DatabaseState> deserialize_database_state(cbor::Decoder& d, SnapshotSections* sections) {
  const bool sectioned = sections != nullptr && sections->sectioned();
  SectionedProjects pending;
  DatabaseState s;
  auto results = std::make_shared<RequestResults>();
  auto order = std::make_shared<RequestResultOrder>();
  auto seen = QV_TRY(cbor::read_fields(d, kStateFields, [&](std::size_t f) -> DecodeResult<void> {
    switch (f) {
      case 0: {
        auto seq = QV_TRY(d.begin_map());
        while (QV_TRY(d.next(seq))) {
          const types::ProjectId id = QV_TRY(read_uuid(d));
          // Only the last project reads its catalog ahead: the search from the
          // end of the input finds the last project's key, so an earlier one
          // would decode that catalog for nothing.
          const bool last = !seq.indefinite && seq.remaining == 0;
          auto sp = std::make_unique<SectionedProject>();
          sp->id = id;
          auto project = std::make_shared<ProjectState>(
              QV_TRY(read_project_state(d, last ? kCatalogAheadBytes : SIZE_MAX, sectioned ? sp.get() : nullptr)));
          // A repeated key keeps its last project, as the map does.
          std::erase_if(pending, [&](const auto& p) { return p->id == id; });
          if (sectioned) pending.push_back(std::move(sp));
          s.projects.insert_or_assign(id, std::move(project));
        }
        break;
      }
      case 1: {
        auto seq = QV_TRY(d.begin_map());
        while (QV_TRY(d.next(seq))) {
          std::string name(QV_TRY(d.read_text()));
          const types::ProjectId id = QV_TRY(read_uuid(d));
          s.names.insert_or_assign(std::move(name), id);
        }
        break;
      }
      case 2: s.broker = QV_TRY(broker::read_broker_state(d)); break;
      case 3: s.embedding_activation = QV_TRY(read_activation(d)); break;
      case 4: s.security = std::make_shared<const SecurityState>(QV_TRY(read_security_state(d))); break;
      case 5: s.applied = QV_TRY(read_bookmark(d)); break;
      case 6: {
        auto seq = QV_TRY(d.begin_map());
        while (QV_TRY(d.next(seq))) {
          const types::ProjectId id = QV_TRY(read_uuid(d));
          RequestResultRecord record = QV_TRY(read_result(d));
          results->insert_or_assign(id.uuid, std::move(record));
        }
        break;
      }
      case 7: {
        auto seq = QV_TRY(d.begin_map());
        while (QV_TRY(d.next(seq))) {
          const std::uint64_t index = QV_TRY(d.read_u64());
          const types::ProjectId id = QV_TRY(read_uuid(d));
          order->insert_or_assign(index, id.uuid);
        }
        break;
      }
      case 8: s.request_result_bytes = QV_TRY(d.read_u64()); break;
      case 9:
        if (QV_TRY(take_null(d))) {
          s.last_payload_checksum.reset();
        } else {
          s.last_payload_checksum = QV_TRY(read_digest(d));
        }
        break;
      default: s.last_response = std::make_shared<const Bytes>(QV_TRY(cbor::read_byte_array(d))); break;
    }
    return {};
  }));
  QV_CHECK(cbor::require_fields(seen, kStateFields, 0b111));
  if (sections) QV_CHECK(read_project_sections(s, pending, *sections));
  s.request_results = std::move(results);
  s.request_result_order = std::move(order);
  return s;
}

Result<void> validate_database_state(const DatabaseState& s) {
  QV_CHECK(validate_request_results(s));
  QV_CHECK(s.security->client_credentials.validate());
  if (s.embedding_activation) {
    const auto& a = *s.embedding_activation;
    const auto& p = a.profile;
    auto rebuilt = QV_TRY(graph::EmbeddingProfile::new_(p.model_hash, p.tokenizer_hash, p.dimension, p.dtype,
                                                        p.normalized, p.similarity));
    if (rebuilt.profile_hash != p.profile_hash) {
      return fail(ErrorCode::EmbeddingProfileMismatch, "embedding profile hash is invalid");
    }
    if (all_zero(a.subject.project.uuid.bytes()) || all_zero(a.subject.profile_hash)) {
      return fail(ErrorCode::InvalidData, "invalid artifact activation subject");
    }
    if (a.subject.profile_hash != p.profile_hash) {
      return fail(ErrorCode::CorruptStorage, "embedding profile does not match its readiness barrier");
    }
  }
  for (const auto& [key, project] : s.projects) {
    if (key != project->id)
      return fail(ErrorCode::CorruptStorage, "checkpoint project key differs from its immutable ID");
    auto named = s.names.find(project_name_key(project->display_name));
    if (named == s.names.end() || named->second != key) {
      return fail(ErrorCode::CorruptStorage, "checkpoint project name index is inconsistent");
    }
    QV_CHECK(project->graph->validate_structure());
  }
  if (s.names.size() != s.projects.size()) {
    return fail(ErrorCode::CorruptStorage, "checkpoint project catalog cardinality is inconsistent");
  }
  return s.broker.validate_state();
}

}  // namespace qv::server
