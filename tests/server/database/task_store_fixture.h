#pragma once

// A PostgresTaskStore over a real pool on the suite's own database, with the schema migrated and
// the task tables emptied before each test. The pool runs on one I/O thread; the test thread
// waits for each operation with run().

#include "server/database/postgres_schema.h"
#include "server/database/postgres_task_store.h"
#include "support/pg_client_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace vorantide::server::testing {

inline constexpr const char* kDeviceID = "0F8FAD5B-D9CB-469F-A165-70867728950E";

class TaskStoreFixture : public vorantide::testing::PgClientTest {
protected:
  TaskStoreFixture() : PgClientTest({.pool = {.maxConnections = 40}, .migrate = PostgresSchema::migrate}) {}

  void SetUp() override {
    PgClientTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("TRUNCATE tasks, events, task_links, confirmations, device_authorizations, devices RESTART IDENTITY CASCADE");
    exec(std::string("INSERT INTO devices (id, name, token_hash) VALUES ('") + kDeviceID + "', 'test', 'h')");
    store_ = std::make_unique<PostgresTaskStore>(client());
  }

  // The store goes before the client it runs on.
  void TearDown() override {
    store_.reset();
    PgClientTest::TearDown();
  }

  // The cause of the TransactionError that `operation` fails with, as an E; a test failure when
  // it does not fail that way.
  template <class E, class F>
  std::optional<E> transactionCause(F operation) {
    try {
      operation();
      ADD_FAILURE() << "did not fail";
    } catch (const platform::pg::TransactionError& e) {
      if (const E* cause = e.template causeAs<E>()) return *cause;
      ADD_FAILURE() << "failed with another cause: " << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "failed without a transaction error: " << e.what();
    }
    return std::nullopt;
  }

  // The event types in id order, joined by ",".
  std::string eventTypes() const { return scalar("SELECT string_agg(event_type, ',' ORDER BY id) FROM events"); }

  PostgresTaskStore& store() { return *store_; }

  static PostgresTaskStore::NewTask newTask(std::string title) {
    return PostgresTaskStore::NewTask{
        title, "body of " + title, "body of " + title, "test",      core::TaskType::task, core::Priority::p2, "default",
        false, std::nullopt,       std::nullopt,       std::nullopt};
  }
  RemoteTask create(std::string title = "task") {
    return run(store().createTask(newTask(std::move(title)), kDeviceID));
  }

private:
  std::unique_ptr<PostgresTaskStore> store_;
};

} // namespace vorantide::server::testing
