#pragma once

// The device-access pieces over a real PostgreSQL: a client on an io_context run by its own
// threads, the migrated schema (device tables emptied before each test), and helpers to run
// coroutines, seed rows and read them back.

#include "platform/pg/client.h"
#include "platform/pg/pg_test_support.h"
#include "server/database/postgres_schema.h"
#include "support/test_database.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vorantide::testing {

class DeviceAccessPgFixture : public PgTest {
protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped()) return;
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
    // Quiet: the repeated migration's "already exists" notices say nothing here.
    client_ = std::make_unique<platform::pg::Client>(io_.get_executor(), settingsFor(db()), platform::pg::PoolOptions{},
                                                     platform::log::Logger("PostgreSQL", platform::log::Level::warning));
    run(server::PostgresSchema::migrate(*client_));
    db().exec("TRUNCATE device_authorizations, invitation_codes, events, devices CASCADE");
  }

  void TearDown() override {
    client_.reset();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  // Runs the coroutine on the fixture's threads and waits for its result or exception.
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return boost::asio::co_spawn(io_, std::move(op), boost::asio::use_future).get();
  }

  platform::pg::Client& client() { return *client_; }
  boost::asio::io_context& io() { return io_; }

  // "1" or "" and such, as psql would print the first column of the first row.
  std::string scalar(const std::string& sql) const { return db().scalar(sql); }
  int count(const std::string& sql) const { return std::stoi(db().scalar(sql)); }

  void addInvitationCode(const std::string& code, bool used = false, bool revoked = false) const {
    db().exec("INSERT INTO invitation_codes (code, created_by, max_uses, used_at, revoked_at) VALUES ('" + code +
              "', 'tests', 5, " + (used ? "NOW()" : "NULL") + ", " + (revoked ? "NOW()" : "NULL") + ")");
  }

private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::unique_ptr<platform::pg::Client> client_;
};

} // namespace vorantide::testing
