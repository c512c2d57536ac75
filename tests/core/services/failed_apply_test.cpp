#include "service_fixture.h"

#include "platform/sqlite/database_error.h"

#include <gmock/gmock.h>

#include <functional>

namespace vorantide::core::service_test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// SQLite itself refuses the projection's write of chosen events, after their lines went to the
// ledger: the triggers fire inside the reducer's transaction.
class FailedApplyTest : public ServiceTest {
protected:
  void refuseInProjection() {
    projection().write([](platform::sqlite::Connection& c) {
      c.executeScript(R"(
        CREATE TRIGGER refuse_task BEFORE INSERT ON tasks WHEN NEW.title = 'Refused'
        BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;
        CREATE TRIGGER refuse_block BEFORE UPDATE ON tasks WHEN NEW.state = 'blocked'
        BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;
      )");
    });
  }

  fs::path dayFile() const { return eventsDir() / "2025-03-01.jsonl"; }

  // The change fails with the projection's own error and leaves the ledger and the projection
  // exactly as they were.
  void expectRefusedWithoutTrace(const char* name, const std::function<void()>& change) {
    SCOPED_TRACE(name);
    const bool hadDayFile = fs::exists(dayFile());
    const std::string ledgerBefore = hadDayFile ? readFile(dayFile()) : "";
    const std::string projectionBefore = dumpProjection(projection());

    auto error = errorOf<platform::sqlite::DatabaseError>(change);
    ASSERT_TRUE(error) << "the apply's error reaches the caller";
    EXPECT_THAT(error->message(), HasSubstr("refused by the test"));

    // A day file that the failed append created stays behind empty: a day without events.
    EXPECT_TRUE(fs::exists(dayFile()));
    EXPECT_EQ(readFile(dayFile()), ledgerBefore);
    EXPECT_EQ(dumpProjection(projection()), projectionBefore);
    EXPECT_FALSE(fs::exists(lockPath()));
  }
};

TEST_F(FailedApplyTest, AFailedApplyLeavesNoLineSoNumbersAndRebuildsStaySound) {
  refuseInProjection();

  expectRefusedWithoutTrace("the first task of a new day file", [&] { add("Refused"); });
  EXPECT_THAT(ledgerEvents(), IsEmpty());

  TaskID seed = add("Seed");
  EXPECT_EQ(seed.rawValue(), "VT-0001") << "the refused task took no number";

  expectRefusedWithoutTrace("a task after others", [&] { add("Refused", {.blockedBy = {seed}}); });
  expectRefusedWithoutTrace("an event operation", [&] { service().blockTask(seed, "waiting"); });
  EXPECT_EQ(row(seed).state, "captured");

  // A refused task_created line left in the ledger would name this same id a second time.
  TaskID next = add("Next", {.blockedBy = {seed}});
  EXPECT_EQ(next.rawValue(), "VT-0002");
  EXPECT_EQ(ledgerEvents().size(), 3u) << "two task_created lines and one task_linked";

  const std::string live = dumpProjection(projection());
  ASSERT_NO_THROW(service().rebuildProjection());
  EXPECT_EQ(dumpProjection(projection()), live);
}

} // namespace
} // namespace vorantide::core::service_test
