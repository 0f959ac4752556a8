#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "server/server/storage_admission.h"
#include "support/result_check.h"

namespace qv::server::projects_test {
namespace {

using testing::bound_database;
using testing::request;
using testing::run;

std::vector<std::pair<std::string, std::string>> listed(Database& db) {
  auto events = run(db, request("SHOW PROJECTS", 99));
  EXPECT_TRUE(events) << events.error().message();
  std::vector<std::pair<std::string, std::string>> out;
  const auto* batch = (*events)[1].get_if<BatchEvent>();
  for (std::size_t i = 0; i < batch->row_count; ++i) {
    out.emplace_back(*batch->columns[0].values[i].get_if<std::string>(),
                     *batch->columns[1].values[i].get_if<std::string>());
  }
  return out;
}

TEST(ProjectAdministration, CreateListRenameDrop) {
  auto [db, runtime] = bound_database();
  auto created = run(*db, request("CREATE PROJECT ` Sales `", 1));
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_EQ(created->size(), 2u);
  EXPECT_TRUE(created->at(0).get_if<SchemaEvent>()->columns.empty());
  const auto* summary = created->at(1).get_if<SummaryEvent>();
  EXPECT_EQ(summary->statistics.updates, 1u);
  EXPECT_EQ(summary->bookmark, (types::Bookmark{1, 1}));

  auto names = listed(*db);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].second, " Sales ");  // the display form keeps its blanks
  EXPECT_EQ(names[0].first, derive_project_id(db->store_id(), testing::uuid(1)).to_string());

  auto dup = run(*db, request("CREATE PROJECT sales", 2));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "project name already exists");
  EXPECT_EQ(runtime->writes, 1u);

  auto again = run(*db, request("CREATE PROJECT IF NOT EXISTS SALES", 3));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->at(1).get_if<SummaryEvent>()->bookmark, (types::Bookmark{1, 1}));
  EXPECT_EQ(runtime->writes, 1u);

  EXPECT_EQ(test_support::error_of(run(*db, request("ALTER PROJECT sales RENAME TO SALES", 4))).message(),
            "project name already exists");
  EXPECT_EQ(test_support::error_of(run(*db, request("ALTER PROJECT missing RENAME TO x", 4))).message(),
            "project does not exist");
  ASSERT_TRUE(run(*db, request("ALTER PROJECT sales RENAME TO Revenue", 5)));
  EXPECT_EQ(listed(*db)[0].second, "Revenue");
  EXPECT_TRUE(db->resolve_project_name("  REVENUE ").has_value());
  EXPECT_FALSE(db->resolve_project_name("sales").has_value());

  EXPECT_EQ(test_support::error_of(run(*db, request("DROP PROJECT missing", 6))).message(), "project does not exist");
  auto if_exists = run(*db, request("DROP PROJECT IF EXISTS missing", 6));
  ASSERT_TRUE(if_exists);
  EXPECT_EQ(if_exists->at(1).get_if<SummaryEvent>()->statistics.updates, 1u);
  ASSERT_TRUE(run(*db, request("DROP PROJECT revenue", 7)));
  EXPECT_TRUE(listed(*db).empty());
  // The name is free again.
  EXPECT_TRUE(run(*db, request("CREATE PROJECT Revenue", 8)));
}

TEST(ProjectAdministration, NameRuleOnTheCommitPath) {
  auto [db, runtime] = bound_database();
  const std::pair<std::string, bool> cases[] = {
      {std::string(255, 'a'), true}, {std::string(256, 'b'), false}, {"   ", false}, {"a\tb", false},
      {"x\u0085y", false},
  };
  std::uint8_t id = 10;
  for (const auto& [name, ok] : cases) {
    auto r = run(*db, request("CREATE PROJECT `" + name + "`", id++));
    EXPECT_EQ(r.has_value(), ok) << name;
    if (!ok && !r) {
      EXPECT_EQ(test_support::error_of(r).message(), "project name is empty, oversized, or contains control characters")
          << name;
      EXPECT_EQ(test_support::error_of(r).code(), types::ErrorCode::InvalidData);
    }
  }
  EXPECT_EQ(db->applied_bookmark().index, 1u);  // refused writes leave no index behind
}

TEST(ProjectAdministration, ListingIsInIdentifierOrder) {
  auto [db, runtime] = bound_database();
  for (std::uint8_t i = 1; i <= 5; ++i) ASSERT_TRUE(run(*db, request("CREATE PROJECT p" + std::to_string(i), i)));
  auto names = listed(*db);
  ASSERT_EQ(names.size(), 5u);
  for (std::size_t i = 1; i < names.size(); ++i) EXPECT_LT(names[i - 1].first, names[i].first);
  auto empty = bound_database();
  auto events = run(*empty.db, request("SHOW PROJECTS"));
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ(events->at(1).get_if<BatchEvent>()->row_count, 0u);
  EXPECT_EQ(events->at(2).get_if<SummaryEvent>()->statistics.rows, 0u);
}

// The project map's order is the identifiers' byte order (listings and
// snapshots walk it): the comparison on halves must agree with it where the
// bytes differ in either half, at a sign bit, or not at all.
TEST(ProjectAdministration, MapOrderIsTheIdentifiersByteOrder) {
  auto id = [](std::initializer_list<std::pair<std::size_t, std::uint8_t>> set) {
    std::array<std::uint8_t, 16> bytes{};
    for (auto [at, value] : set) bytes[at] = value;
    return types::ProjectId{types::Uuid(bytes)};
  };
  const std::vector<types::ProjectId> ids = {
      id({}),
      id({{0, 0x01}}),
      id({{0, 0x80}}),
      id({{0, 0x7f}}),
      id({{7, 0x01}}),
      id({{8, 0x01}}),
      id({{15, 0x01}}),
      id({{15, 0xff}}),
      id({{7, 0xff}, {8, 0x01}}),
      id({{0, 0x01}, {15, 0xff}}),
      id({{8, 0x80}}),
      id({{8, 0x7f}, {15, 0xff}}),
  };
  const ProjectIdLess less;
  for (const auto& a : ids) {
    for (const auto& b : ids) EXPECT_EQ(less(a, b), a < b) << a.to_string() << " " << b.to_string();
  }
}

TEST(ProjectAdministration, RetriedCreationNamesTheSameProject) {
  auto [db, runtime] = bound_database();
  ASSERT_TRUE(run(*db, request("CREATE PROJECT a", 1)));
  // The same request retried after an uncertain outcome: the repeated write
  // has the same intent and is answered without a second project.
  auto repeated = db->commit_scoped_with_timeout_from(
      dbm::CreateProject{derive_project_id(db->store_id(), testing::uuid(1)), "a"}, WriteClass::ProjectLifecycle,
      derive_project_id(db->store_id(), testing::uuid(1)), testing::uuid(1), kAdmitStatement, kCommitTimeout, 7);
  ASSERT_TRUE(repeated) << repeated.error().message();
  EXPECT_TRUE(repeated->result.replayed);
  EXPECT_EQ(listed(*db).size(), 1u);
  // The same id for another intent is refused.
  auto other = db->commit_scoped_with_timeout_from(
      dbm::CreateProject{derive_project_id(db->store_id(), testing::uuid(9)), "b"}, WriteClass::ProjectLifecycle,
      derive_project_id(db->store_id(), testing::uuid(9)), testing::uuid(1), kAdmitStatement, kCommitTimeout, 7);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code(), types::ErrorCode::ProtocolViolation);
}

TEST(ProjectAdministration, WriteAnswerOverTheLimitsIsRefusedBeforeCommit) {
  auto [db, runtime] = bound_database();
  auto r = request("CREATE PROJECT small", 1);
  r.limits.bytes = 100;
  auto out = run(*db, r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), types::ErrorCode::ResultBudgetExceeded);
  EXPECT_EQ(runtime->writes, 0u);
  EXPECT_EQ(db->applied_bookmark().index, 0u);
}

TEST(ProjectAdministration, SinkFailureAfterCommitSaysTheWriteCommitted) {
  auto [db, runtime] = bound_database();
  auto out = db->execute_autocommit(request("CREATE PROJECT late", 1), [](QueryStreamEvent) -> types::Result<void> {
    return types::fail(types::ErrorCode::Cancelled, "client went away");
  });
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "client went away; the write was committed at bookmark (term 1, index 1)");
  EXPECT_EQ(db->applied_bookmark().index, 1u);
}

TEST(StatementEntry, ChecksBeforeDispatch) {
  auto [db, runtime] = bound_database();
  auto stale = request("SHOW PROJECTS");
  stale.bookmark = types::Bookmark{0, 1};
  auto r = run(*db, stale);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), types::ErrorCode::StaleLocalRead);
  EXPECT_TRUE(r.error().retryable());
  stale.bookmark = types::Bookmark{9, 0};  // terms are not compared
  EXPECT_TRUE(run(*db, stale));

  EXPECT_EQ(test_support::error_of(run(*db, request("MATCH (n) RETURN n"))).message(),
            "query does not select a project");
  auto unknown = request("USE p MATCH (n) RETURN n");
  unknown.project_id = types::ProjectId{testing::uuid(77)};
  EXPECT_EQ(test_support::error_of(run(*db, unknown)).message(), "project does not exist");
  EXPECT_EQ(test_support::error_of(run(*db, request("   "))).message(), "query is empty or exceeds 4 MiB");

  auto check = request("CHECK READ ONLY");
  check.parameters["statement"] = 1;
  EXPECT_EQ(test_support::error_of(run(*db, check)).message(), "CHECK READ ONLY requires string parameter $statement");
}

TEST(DatabaseBinding, RuntimeRules) {
  DatabaseOptions options;
  options.store_id[0] = 1;
  auto db = Database::create(options);
  auto unbound = db->commit_scoped_with_timeout_from(dbm::DropProject{}, WriteClass::ProjectLifecycle,
                                                     types::ProjectId{}, std::nullopt, 0, kCommitTimeout, 1);
  EXPECT_EQ(test_support::error_of(unbound).message(), "database write runtime is not bound");

  {
    auto gone = std::make_shared<testing::InlineRuntime>(options.store_id);
    std::weak_ptr<WriteRuntimePort> weak = gone;
    gone.reset();
    EXPECT_EQ(test_support::error_of(db->bind_runtime(weak)).code(), types::ErrorCode::Cancelled);
  }
  auto other = std::make_shared<testing::InlineRuntime>(std::array<std::uint8_t, 16>{9});
  EXPECT_EQ(test_support::error_of(db->bind_runtime(other)).message(),
            "database and write-runtime store identities do not match");
  auto runtime = std::make_shared<testing::InlineRuntime>(options.store_id);
  runtime->attach(db);
  ASSERT_TRUE(db->bind_runtime(runtime));
  EXPECT_EQ(test_support::error_of(db->bind_runtime(runtime)).message(), "database write runtime is already bound");
  runtime.reset();
  auto shut = db->commit_scoped_with_timeout_from(dbm::DropProject{}, WriteClass::ProjectLifecycle, types::ProjectId{},
                                                  std::nullopt, 0, kCommitTimeout, 1);
  EXPECT_EQ(test_support::error_of(shut).message(), "write runtime is shutting down");
}

TEST(DatabaseBinding, TimeoutBelowOneMillisecondReachesTheRuntimeAsZero) {
  auto [db, runtime] = bound_database();
  auto r = db->commit_scoped_with_timeout_from(dbm::CreateProject{types::ProjectId{testing::uuid(3)}, "x"},
                                               WriteClass::ProjectLifecycle, types::ProjectId{testing::uuid(3)},
                                               std::nullopt, 0, std::chrono::microseconds(900), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "client consistency timeout is out of range");
}

}  // namespace
}  // namespace qv::server::projects_test

namespace qv::server::projects_test {
namespace {

TEST(CatalogListings, EmptyProjectListsNoIndexesOrConstraints) {
  auto [db, runtime] = testing::bound_database();
  ASSERT_TRUE(testing::run(*db, testing::request("CREATE PROJECT p", 1)));
  auto indexes = testing::run(*db, testing::request("USE p SHOW INDEXES", 2));
  ASSERT_TRUE(indexes) << indexes.error().message();
  ASSERT_EQ(indexes->size(), 3u);
  const auto& columns = indexes->at(0).get_if<SchemaEvent>()->columns;
  ASSERT_EQ(columns.size(), 4u);
  EXPECT_EQ(columns[3].name, "diagnostic");
  EXPECT_TRUE(columns[3].nullable);
  EXPECT_FALSE(columns[0].nullable);
  EXPECT_EQ(indexes->at(1).get_if<BatchEvent>()->row_count, 0u);
  auto constraints = testing::run(*db, testing::request("USE p SHOW CONSTRAINTS", 3));
  ASSERT_TRUE(constraints) << constraints.error().message();
  EXPECT_EQ(constraints->at(0).get_if<SchemaEvent>()->columns.size(), 3u);
  EXPECT_EQ(test_support::error_of(testing::run(*db, testing::request("SHOW INDEXES", 4))).message(),
            "query does not select a project");
}

}  // namespace
}  // namespace qv::server::projects_test

namespace qv::server::projects_test {
namespace {

TEST(WriteBudget, CommitsHoldAdmissionUntilAnswered) {
  auto limits = storage::AdmissionLimits::for_write_budget(1 << 20);
  auto admission = std::make_shared<StorageWriteAdmission>(*storage::AdmissionController::new_(limits));
  DatabaseOptions options;
  options.write_admission = admission;
  auto [db, runtime] = testing::bound_database(options);
  ASSERT_TRUE(testing::run(*db, testing::request("CREATE PROJECT p", 1)));
  EXPECT_EQ(admission->controller().usage().first, 0u);  // released once answered
  auto none = testing::request("CREATE PROJECT q", 2);
  none.connection = 0;
  auto refused = testing::run(*db, none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "write admission requires a connection identity");
  EXPECT_EQ(runtime->writes, 1u);
}

}  // namespace
}  // namespace qv::server::projects_test
