#include "server/server/database_state.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "types/blake3_hash.h"

#include "graph/store_index/store_index_graph.h"
#include "server/server/database_mutation.h"

namespace qv::server {

using types::ErrorCode;

const std::shared_ptr<const Bytes>& shared_null_response() {
  static const std::shared_ptr<const Bytes> kNull = std::make_shared<const Bytes>(null_response());
  return kNull;
}

std::shared_ptr<const Bytes> shared_response(const Bytes& response) {
  if (response == null_response()) return shared_null_response();
  return std::make_shared<const Bytes>(response);
}

ProjectState* DatabaseState::project_mut(const types::ProjectId& id) {
  auto it = projects.find(id);
  if (it == projects.end()) return nullptr;
  if (it->second.use_count() != 1) {
    // The copy keeps the statistics cache only when it is set, which a plain
    // copy already does.
    it->second = graph::make_pooled_shared<ProjectState>(*it->second);
  }
  return it->second.get();
}

void refresh_optimizer_statistics(ProjectState& project) {
  const auto generation = project.indexes->optimizer_generation();
  const graph::StoreIndexGraph graph(*project.graph);
  if (project.statistics) {
    auto copy = graph::make_pooled_shared<graph::StatisticsSnapshot>(*project.statistics);
    copy->refresh_counts(graph, generation);
    project.statistics = std::move(copy);
    return;
  }
  project.statistics =
      std::make_shared<const graph::StatisticsSnapshot>(graph::StatisticsSnapshot::count_summary(graph, generation));
}

std::string project_name_key(std::string_view display_name) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(display_name.data(), static_cast<std::int32_t>(display_name.size())));
  std::int32_t start = 0;
  std::int32_t end = text.length();
  while (start < end) {
    UChar32 c = text.char32At(start);
    if (!u_isUWhiteSpace(c)) break;
    start += U16_LENGTH(c);
  }
  while (end > start) {
    UChar32 c = text.char32At(end - 1);
    if (!u_isUWhiteSpace(c)) break;
    end -= U16_LENGTH(c);
  }
  icu::UnicodeString trimmed(text, start, end - start);
  trimmed.toLower(icu::Locale::getRoot());
  std::string out;
  trimmed.toUTF8String(out);
  return out;
}

types::Result<void> check_project_name(std::string_view name) {
  auto bad = [] {
    return types::fail(ErrorCode::InvalidData, "project name is empty, oversized, or contains control characters");
  };
  if (name.size() > 255) return bad();
  if (project_name_key(name).empty()) return bad();
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));
  for (std::int32_t i = 0; i < text.length();) {
    UChar32 c = text.char32At(i);
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return bad();
    i += U16_LENGTH(c);
  }
  return {};
}

types::ProjectId derive_project_id(const std::array<std::uint8_t, 16>& store_id, const types::Uuid& request_id) {
  static constexpr std::string_view kDomain = "quorvanta/project-id/v1";
  const auto digest = types::Blake3().update(kDomain).update(store_id).update(request_id.bytes()).digest();
  std::array<std::uint8_t, 16> bytes{};
  std::copy_n(digest.begin(), 16, bytes.begin());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x80);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return types::ProjectId{types::Uuid(bytes)};
}

}  // namespace qv::server
