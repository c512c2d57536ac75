#pragma once

// A real pool on the suite's own database with the schema migrated and the tables of the project
// directory, tasks and events emptied before each test. The pool runs on one I/O thread; the test
// thread waits for each operation with run(). Shared by the project store and importer tests.

#include "platform/pg/client.h"
#include "server/database/postgres_schema.h"
#include "support/test_database.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

namespace vorantide::server::testing {

class ProjectsPgFixture : public vorantide::testing::PgTest {
protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    thread_ = std::thread([this] { io_.run(); });
    platform::pg::ConnectionSettings settings{db().host(), static_cast<std::uint16_t>(db().port()), db().user(),
                                              std::nullopt, db().name(), std::nullopt};
    client_ = std::make_unique<platform::pg::Client>(io_.get_executor(), settings,
                                                     platform::pg::PoolOptions{.maxConnections = 8});
    // Once per suite database: a second run only repeats "already exists" notices.
    if (db().scalar("SELECT to_regclass('project_members') IS NULL") == "t") run(PostgresSchema::migrate(*client_));
    db().exec("TRUNCATE project_members, projects, users, tasks, events, task_links, confirmations "
              "RESTART IDENTITY CASCADE");
  }

  void TearDown() override {
    if (thread_.joinable()) {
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

  // Starts an operation without waiting for it.
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> operation) {
    return boost::asio::co_spawn(io_, std::move(operation), boost::asio::use_future);
  }

  platform::pg::Client& client() { return *client_; }
  std::string scalar(const std::string& sql) const { return db().scalar(sql); }
  void exec(const std::string& sql) const { db().exec(sql); }

private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::unique_ptr<platform::pg::Client> client_;
};

} // namespace vorantide::server::testing
