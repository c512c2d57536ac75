#pragma once

// A real platform::pg::Client on the suite's own database, on the fixture's own I/O threads, with
// the suite's schema brought in once per suite database. As in the server (platform/async/io_threads.h),
// each thread runs an io_context of its own, and the client opens its sessions on them in turn. The
// test thread waits for each operation with run(), which runs it on the first context. Fixtures
// that hold a server or stores over the client destroy those in their TearDown before calling
// PgClientTest::TearDown().

#include "platform/log/logger.h"
#include "platform/pg/client.h"
#include "support/pg_fault_proxy.h"
#include "support/test_database.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorantide::testing {

struct PgClientOptions {
  int ioThreads = 1; // one io_context each
  platform::pg::PoolOptions pool{};
  // The client's own default logger when none is given.
  std::optional<platform::log::Logger> logger{};
  // Brings the suite's database to the schema its tests need; run on the first test of each suite
  // only, as a repeat would just log "already exists" notices.
  std::function<boost::asio::awaitable<void>(platform::pg::Client&)> migrate{};
};

class PgClientTest : public PgTest {
protected:
  explicit PgClientTest(PgClientOptions options) : options_(std::move(options)) {}

  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (int i = 0; i < std::max(1, options_.ioThreads); ++i) {
      // One thread runs each context, as the hint says.
      contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
      work_.push_back(boost::asio::make_work_guard(*contexts_.back()));
    }
    for (auto& context : contexts_) threads_.emplace_back([io = context.get()] { io->run(); });
    client_ = options_.logger ? std::make_shared<platform::pg::Client>(executors(), settingsFor(db()), options_.pool,
                                                                       *options_.logger)
                              : std::make_shared<platform::pg::Client>(executors(), settingsFor(db()), options_.pool);
    if (options_.migrate && !migratedDatabases().contains(db().name())) {
      run(options_.migrate(*client_));
      migratedDatabases().insert(db().name());
    }
  }

  // The client goes on an I/O thread; the threads end once their contexts run out of work.
  void TearDown() override {
    if (client_) boost::asio::post(io(), boost::asio::use_future([this] { client_.reset(); })).get();
    work_.clear();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

  // Runs the coroutine on the fixture's threads and waits for its result or exception.
  template <class T>
  T run(boost::asio::awaitable<T> operation) {
    return boost::asio::co_spawn(io(), std::move(operation), boost::asio::use_future).get();
  }
  // Starts an operation without waiting for it.
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> operation) {
    return boost::asio::co_spawn(io(), std::move(operation), boost::asio::use_future);
  }

  // A fault proxy in front of the suite's database, which ends server processes through it.
  std::unique_ptr<PgFaultProxy> faultProxy() const {
    const TestDatabase& database = db();
    return std::make_unique<PgFaultProxy>(database.host(), database.port(), [&database](int pid) {
      database.exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
    });
  }
  // A client of its own whose sessions all go through `proxy`, on the fixture's threads. Give it
  // back with closeOnIo() before the proxy goes.
  std::shared_ptr<platform::pg::Client> clientThrough(const PgFaultProxy& proxy, platform::pg::PoolOptions options) {
    platform::pg::ConnectionSettings settings = settingsFor(db());
    settings.host = "127.0.0.1";
    settings.port = proxy.port();
    return std::make_shared<platform::pg::Client>(executors(), settings, options);
  }
  // Drops a client on an I/O thread: the connections it still holds belong to that io_context.
  void closeOnIo(std::shared_ptr<platform::pg::Client>& client) {
    boost::asio::post(io(), boost::asio::use_future([&client] { client.reset(); })).get();
  }

  platform::pg::Client& client() { return *client_; }
  // For owners that keep the client alive with it (an application built over it).
  const std::shared_ptr<platform::pg::Client>& sharedClient() const { return client_; }
  // The first context, which also carries the listener when serving (as in the server).
  boost::asio::io_context& io() { return *contexts_.front(); }
  std::vector<boost::asio::io_context*> contexts() const {
    std::vector<boost::asio::io_context*> all;
    for (const auto& context : contexts_) all.push_back(context.get());
    return all;
  }
  std::vector<boost::asio::any_io_executor> executors() const {
    std::vector<boost::asio::any_io_executor> all;
    for (const auto& context : contexts_) all.push_back(context->get_executor());
    return all;
  }

  // As psql would print the first column of the first row ("" for NULL or no row).
  std::string scalar(const std::string& sql) const { return db().scalar(sql); }
  int count(const std::string& sql) const { return std::stoi(db().scalar(sql)); }
  void exec(const std::string& sql) const { db().exec(sql); }

private:
  // Suite databases live for the whole run, so one migration each is enough.
  static std::set<std::string>& migratedDatabases() {
    static std::set<std::string> names;
    return names;
  }

  PgClientOptions options_;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<platform::pg::Client> client_;
};

} // namespace vorantide::testing
