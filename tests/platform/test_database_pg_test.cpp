/*
 * Checks over a live connection that the test database is the current one, takes writes, hands
 * values back as text and runs on PostgreSQL 15.
 */
#include "support/test_database.h"

namespace vorantide::testing {
namespace {

class TestDatabasePgTest : public PgTest {};

TEST_F(TestDatabasePgTest, TalksToARealServerInItsOwnDatabase) {
  EXPECT_EQ(db().scalar("SELECT current_database()"), db().name());
  db().exec("CREATE TABLE probe (id int PRIMARY KEY)");
  db().exec("INSERT INTO probe VALUES (42)");
  EXPECT_EQ(db().scalar("SELECT id FROM probe"), "42");
  EXPECT_EQ(db().scalar("SHOW server_version_num").substr(0, 2), "15");
}

} // namespace
} // namespace vorantide::testing
