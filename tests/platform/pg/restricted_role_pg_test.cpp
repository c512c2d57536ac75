// Roles that may not end their own sessions' server processes, as operators set them up: one
// whose EXECUTE on pg_terminate_backend was revoked, and a login role whose sessions switch to the
// role that owns the data (PostgreSQL then hides the sessions' own start from them, and the owner
// may not signal the login role's processes). The client works all the same, says once, as its
// first session opens, that a lost session's process cannot be ended, and never fails a request
// for it.

#include "platform/pg/client.h"
#include "platform/pg/pg_test_support.h"
#include "support/log_lines.h"
#include "support/pg_fault_proxy.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>

namespace vorantide::platform::pg {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using vorantide::testing::PgFaultProxy;
using vorantide::testing::runAsync;
using vorantide::testing::settingsFor;

class RestrictedRolePgTest : public vorantide::testing::PgTest {
protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped()) return;
    login_ = db().name() + "_login";
    owner_ = db().name() + "_owner";
    db().exec("DROP TABLE IF EXISTS marks; CREATE TABLE marks (n int)");
  }
  void TearDown() override {
    client_.reset();
    proxy_.reset();
    if (IsSkipped()) return;
    db().exec("GRANT EXECUTE ON FUNCTION pg_terminate_backend(integer, bigint) TO PUBLIC");
    for (const std::string& role : {login_, owner_}) {
      db().exec("DO $$ BEGIN IF EXISTS (SELECT FROM pg_roles WHERE rolname = '" + role +
                "') THEN EXECUTE "
                "'DROP OWNED BY " +
                role + "'; EXECUTE 'DROP ROLE " + role + "'; END IF; END $$");
    }
  }

  // A client of the login role whose sessions all go through the fault proxy.
  Client& makeClient() {
    const vorantide::testing::TestDatabase& database = db();
    proxy_ = std::make_unique<PgFaultProxy>(database.host(), database.port(), [&database](int pid) {
      database.exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
    });
    ConnectionSettings settings = settingsFor(db());
    settings.host = "127.0.0.1";
    settings.port = proxy_->port();
    settings.user = login_;
    client_.emplace(io_.get_executor(), settings, PoolOptions{.maxConnections = 2}, log::Logger("PoolLog"));
    return *client_;
  }

  template <class T>
  T run(awaitable<T> op) {
    return runAsync(io_, std::move(op));
  }

  std::string login_;
  std::string owner_;
  asio::io_context io_;
  std::unique_ptr<PgFaultProxy> proxy_;
  std::optional<Client> client_;
};

TEST_F(RestrictedRolePgTest, ARoleThatCannotEndItsLostSessionsIsServedAndToldSoOnce) {
  struct Case {
    const char* what;
    std::string setup;
    std::string currentUser;
    const char* reason;
  };
  const Case cases[] = {
      {"EXECUTE on pg_terminate_backend revoked",
       "CREATE ROLE " + login_ + " LOGIN; GRANT ALL ON marks TO " + login_ +
           "; REVOKE EXECUTE ON FUNCTION pg_terminate_backend(integer, bigint) FROM PUBLIC",
       login_, "may not end its own sessions"},
      {"the login role's sessions switch to the owner",
       "CREATE ROLE " + owner_ + " NOLOGIN; CREATE ROLE " + login_ + " LOGIN; GRANT " + owner_ + " TO " + login_ +
           "; ALTER ROLE " + login_ + " SET role = '" + owner_ + "'; GRANT ALL ON marks TO " + owner_,
       owner_, "does not show the session's role when its own sessions' server processes started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    db().exec("DELETE FROM marks");
    db().exec(c.setup);
    vorantide::testing::LogLines lines;
    Client& client = makeClient();

    EXPECT_EQ(run(client.query("SELECT current_user::text")).front().get<std::string>(0), c.currentUser);
    // A second session opens beside the first; the warning was the first one's.
    run(client.withConnection([&](Connection&) -> awaitable<void> { co_await client.query("SELECT 1"); }));
    const auto warned = lines.containing("The server process of a lost database session cannot be ended");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned.front().find(c.reason), std::string::npos) << warned.front();

    // A transaction whose session is lost before its COMMIT runs again, and its request never
    // fails nor warns for the process it cannot end, which PostgreSQL ends when the path closes.
    proxy_->arm("INSERT INTO marks VALUES (1)", PgFaultProxy::Fault::cutBeforeSync);
    int runs = 0;
    run(client.withTransaction([&](Connection& connection) -> awaitable<void> {
      ++runs;
      co_await connection.query("INSERT INTO marks VALUES (1)");
    }));
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(db().scalar("SELECT string_agg(n::text, ',') FROM marks"), "1");
    EXPECT_TRUE(lines.containing("Could not end the server process").empty());
    EXPECT_TRUE(lines.containing("Ended the server process").empty());
    EXPECT_EQ(lines.containing("cannot be ended").size(), 1u);
  }
}

} // namespace
} // namespace vorantide::platform::pg
