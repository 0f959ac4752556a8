#include "artifact_loader/strict_json.h"

#include <set>
#include <string>
#include <vector>

namespace qv::artifact_loader {

std::expected<nlohmann::json, std::string> parse_json_strict(std::string_view text) {
  // One key set per open container; arrays hold none.
  std::vector<std::set<std::string>> open;
  std::vector<bool> is_object;
  std::string duplicate;
  bool has_duplicate = false;
  auto cb = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) -> bool {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start:
        open.emplace_back();
        is_object.push_back(true);
        break;
      case E::array_start:
        open.emplace_back();
        is_object.push_back(false);
        break;
      case E::object_end:
      case E::array_end:
        if (!open.empty()) {
          open.pop_back();
          is_object.pop_back();
        }
        break;
      case E::key:
        if (!open.empty() && parsed.is_string()) {
          const auto& k = parsed.get_ref<const std::string&>();
          if (!open.back().insert(k).second && !has_duplicate) {
            has_duplicate = true;
            duplicate = k;
          }
        }
        break;
      case E::value: break;
    }
    return true;
  };
  try {
    nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), cb, true, false);
    if (has_duplicate) return std::unexpected("duplicate field `" + duplicate + "`");
    return value;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace qv::artifact_loader
