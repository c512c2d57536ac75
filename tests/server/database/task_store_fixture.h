#pragma once

// A PostgresTaskStore over a real pool on the suite's own database, with the schema migrated and
// the task tables emptied before each test. The pool runs on one I/O thread; the test thread
// waits for each operation with run().

#include "platform/pg/client.h"
#include "server/database/postgres_schema.h"
#include "server/database/postgres_task_store.h"
#include "support/test_database.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace vorantide::server::testing {

inline constexpr const char* kDeviceID = "0F8FAD5B-D9CB-469F-A165-70867728950E";

class TaskStoreFixture : public vorantide::testing::PgTest {
protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    thread_ = std::thread([this] { io_.run(); });
    platform::pg::ConnectionSettings settings{db().host(), static_cast<std::uint16_t>(db().port()), db().user(),
                                              std::nullopt, db().name(), std::nullopt};
    client_ = std::make_unique<platform::pg::Client>(io_.get_executor(), settings,
                                                     platform::pg::PoolOptions{.maxConnections = 40});
    static std::set<std::string> migrated; // each suite has its own database
    if (migrated.insert(db().name()).second) run(PostgresSchema::migrate(*client_));
    db().exec("TRUNCATE tasks, events, task_links, confirmations, device_authorizations, devices RESTART IDENTITY CASCADE");
    db().exec(std::string("INSERT INTO devices (id, name, token_hash) VALUES ('") + kDeviceID + "', 'test', 'h')");
    store_ = std::make_unique<PostgresTaskStore>(*client_);
  }

  void TearDown() override {
    if (thread_.joinable()) {
      store_.reset();
      boost::asio::post(io_, boost::asio::use_future([this] { client_.reset(); })).get();
      work_.reset();
      thread_.join();
    }
  }

  template <class T>
  T run(boost::asio::awaitable<T> operation) {
    return boost::asio::co_spawn(io_, std::move(operation), boost::asio::use_future).get();
  }
  void run(boost::asio::awaitable<void> operation) {
    boost::asio::co_spawn(io_, std::move(operation), boost::asio::use_future).get();
  }
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> operation) {
    return boost::asio::co_spawn(io_, std::move(operation), boost::asio::use_future);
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

  std::string scalar(const std::string& sql) const { return db().scalar(sql); }
  // The event types in id order, joined by ",".
  std::string eventTypes() const { return scalar("SELECT string_agg(event_type, ',' ORDER BY id) FROM events"); }

  PostgresTaskStore& store() { return *store_; }
  platform::pg::Client& client() { return *client_; }

  static PostgresTaskStore::NewTask newTask(std::string title) {
    return PostgresTaskStore::NewTask{title,         "body of " + title, "body of " + title, "test",
                                      core::TaskType::task, core::Priority::p2, "default", false,
                                      std::nullopt,  std::nullopt,       std::nullopt};
  }
  RemoteTask create(std::string title = "task") { return run(store().createTask(newTask(std::move(title)), kDeviceID)); }

private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::unique_ptr<platform::pg::Client> client_;
  std::unique_ptr<PostgresTaskStore> store_;
};

} // namespace vorantide::server::testing
