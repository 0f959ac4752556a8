// The dispatcher's table against the order docs/resident.md states: the
// same attempts, in the same order, with the same counter names and backend
// questions, and every family named by the table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "cypher/resident/dispatch.h"

namespace qv::cypher::resident::dispatch_order_test {
namespace {

struct DocRow {
  std::string number, counter, question, asked;
};

std::string trimmed(std::string s) {
  const auto first = s.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(' ');
  s = s.substr(first, last - first + 1);
  if (s.size() >= 2 && s.front() == '`' && s.back() == '`') s = s.substr(1, s.size() - 2);
  return s;
}

// The cells of one table row, without the outer bars.
std::vector<std::string> cells(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 1;
  for (std::size_t bar = line.find('|', start); bar != std::string::npos; bar = line.find('|', start)) {
    out.push_back(trimmed(line.substr(start, bar - start)));
    start = bar + 1;
  }
  return out;
}

// The rows of the table under "## Families, in dispatch order".
std::vector<DocRow> documented_order() {
  // ctest names the test data folder; a run by hand finds the docs from
  // this source.
  const char* data = std::getenv("QV_TEST_DATA");
  const auto root = data ? std::filesystem::path(data).parent_path().parent_path()
                         : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
  std::ifstream in(root / "docs" / "resident.md");
  EXPECT_TRUE(in) << root;
  std::vector<DocRow> rows;
  bool section = false, table = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) {
      if (section) break;
      section = line == "## Families, in dispatch order";
      continue;
    }
    if (!section) continue;
    if (line.rfind("| # | family | counter |", 0) == 0) {
      table = true;
      continue;
    }
    if (!table) continue;
    if (line.rfind("|---", 0) == 0) continue;
    if (line.empty() || line[0] != '|') break;
    const auto c = cells(line);
    EXPECT_EQ(c.size(), 5u) << line;
    if (c.size() == 5) rows.push_back({c[0], c[2], c[3], c[4]});
  }
  return rows;
}

TEST(DispatchOrder, TheTableIsTheDocumentedOrder) {
  const auto doc = documented_order();
  const auto table = resident_dispatch_order();
  ASSERT_EQ(doc.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    EXPECT_EQ(doc[i].number, std::to_string(i));
    EXPECT_EQ(doc[i].counter, table[i].name);
    EXPECT_EQ(doc[i].question, table[i].capability);
    const std::string asked = table[i].capability.empty() ? "" : table[i].asked_first ? "first" : "pinned";
    EXPECT_EQ(doc[i].asked, asked);
  }
}

TEST(DispatchOrder, EveryFamilyIsNamedByItsFirstAttempt) {
  std::set<ResidentFamily> seen;
  for (const auto& attempt : resident_dispatch_order()) {
    if (seen.insert(attempt.family).second) {
      EXPECT_EQ(resident_family_name(attempt.family), attempt.name);
    }
  }
  EXPECT_EQ(seen.size(), kResidentFamilies);
  EXPECT_EQ(resident_family_name(static_cast<ResidentFamily>(kResidentFamilies)), "unknown");
}

}  // namespace
}  // namespace qv::cypher::resident::dispatch_order_test
