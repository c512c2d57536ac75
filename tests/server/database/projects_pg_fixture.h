#pragma once

// A real pool on the suite's own database with the schema migrated and the tables of the project
// directory, tasks and events emptied before each test. The pool runs on one I/O thread; the test
// thread waits for each operation with run(). Shared by the project store and importer tests.

#include "server/database/postgres_schema.h"
#include "support/pg_client_fixture.h"

namespace vorantide::server::testing {

class ProjectsPgFixture : public vorantide::testing::PgClientTest {
protected:
  ProjectsPgFixture() : PgClientTest({.pool = {.maxConnections = 8}, .migrate = PostgresSchema::migrate}) {}

  void SetUp() override {
    PgClientTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("TRUNCATE project_members, projects, users, tasks, events, task_links, confirmations "
         "RESTART IDENTITY CASCADE");
  }
};

} // namespace vorantide::server::testing
