// Statements sent together as one pipeline: their results in order, a failing one in the middle,
// and how a pipeline composes with the transaction around it.

#include "platform/errors/describe_exception.h"
#include "platform/pg/client.h"
#include "platform/pg/pg_test_support.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>
#include <vector>

namespace vorantide::platform::pg {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using errors::describeException;
using vorantide::testing::runAsync;
using vorantide::testing::settingsFor;

class PipelinePgTest : public vorantide::testing::PgTest {
public:
  // How the pipeline under test is run: in a transaction (as its first statements, so that BEGIN
  // goes with them, or after one statement already answered) or on its own.
  enum class Mode { openingTransaction, laterInTransaction, noTransaction };

protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped()) return;
    db().exec("DROP TABLE IF EXISTS marks; CREATE TABLE marks (n int PRIMARY KEY);"
              "DROP SEQUENCE IF EXISTS after_failure; CREATE SEQUENCE after_failure");
    client_.emplace(io_.get_executor(), settingsFor(db()), PoolOptions{.maxConnections = 1});
  }
  void TearDown() override { client_.reset(); }

  template <class T>
  T run(awaitable<T> op) {
    return runAsync(io_, std::move(op));
  }

  awaitable<std::vector<Result>> runIn(Mode mode, Pipeline pipeline) {
    if (mode == Mode::noTransaction) {
      co_return co_await client_->withConnection(
          [&](Connection& c) -> awaitable<std::vector<Result>> { co_return co_await c.pipeline(std::move(pipeline)); });
    }
    co_return co_await client_->withTransaction([&](Connection& c) -> awaitable<std::vector<Result>> {
      if (mode == Mode::laterInTransaction) co_await c.query("SELECT 1");
      co_return co_await c.pipeline(std::move(pipeline));
    });
  }

  std::string marks() { return db().scalar("SELECT COALESCE(string_agg(n::text, ',' ORDER BY n), '') FROM marks"); }

  asio::io_context io_;
  std::optional<Client> client_;
};

struct ModeCase {
  const char* what;
  PipelinePgTest::Mode mode;
};

TEST_F(PipelinePgTest, ResultsComeBackInTheOrderTheStatementsWereAdded) {
  const ModeCase cases[] = {{"opening a transaction", Mode::openingTransaction},
                            {"later in a transaction", Mode::laterInTransaction},
                            {"outside a transaction", Mode::noTransaction}};
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.what);
    db().exec("DELETE FROM marks");
    Pipeline p;
    const std::size_t insert = p.add("INSERT INTO marks VALUES ($1), ($2)", std::int32_t{2}, std::int32_t{1});
    const std::size_t sees = p.add("SELECT string_agg(n::text, ',' ORDER BY n) FROM marks");
    const std::size_t none = p.add("SELECT n FROM marks WHERE n > $1", std::int32_t{5});
    const std::size_t returning = p.add("INSERT INTO marks VALUES ($1) RETURNING n * 10", std::int32_t{3});
    const std::size_t text = p.add("SELECT $1::text || '!'", std::string("done"));

    std::vector<Result> results = run(runIn(c.mode, std::move(p)));
    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(results[insert].affectedRows(), 2);
    // Each statement sees what the ones before it did.
    EXPECT_EQ(results[sees].front().get<std::string>(0), "1,2");
    EXPECT_TRUE(results[none].empty());
    EXPECT_EQ(results[returning].front().get<std::int32_t>(0), 30);
    EXPECT_EQ(results[text].front().get<std::string>(0), "done!");
    EXPECT_EQ(marks(), "1,2,3");
    EXPECT_EQ(client_->stats().open, 1u);
  }
}

// Results many times larger than the session's read buffer, in the middle of a pipeline: every
// row arrives whole and in order, the statement after them still gets its own result, and the
// session, whose buffer has grown meanwhile, serves the next work, large or small, as before.
TEST_F(PipelinePgTest, ResultsFarLargerThanOneReadArriveWholeAndLeaveTheSessionFit) {
  const ModeCase cases[] = {{"opening a transaction", Mode::openingTransaction},
                            {"outside a transaction", Mode::noTransaction}};
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::int32_t rows : {3000, 50, 12000}) {
      SCOPED_TRACE(rows);
      Pipeline p;
      const std::size_t large =
          p.add("SELECT n, repeat(chr(65 + n % 26), 100 + n % 300) FROM generate_series(1, $1) AS n ORDER BY n", rows);
      const std::size_t after = p.add("SELECT $1::int8 * 2", std::int64_t{21});
      std::vector<Result> results = run(runIn(c.mode, std::move(p)));
      ASSERT_EQ(results.size(), 2u);
      ASSERT_EQ(results[large].size(), rows);
      for (int i = 0; i < rows; ++i) {
        const Row row = results[large].borrow(i);
        const std::int32_t n = i + 1;
        ASSERT_EQ(row.get<std::int32_t>(0), n);
        ASSERT_EQ(row.get<std::string_view>(1), std::string(static_cast<std::size_t>(100 + n % 300), 'A' + n % 26));
      }
      EXPECT_EQ(results[after].front().get<std::int64_t>(0), 42);
      EXPECT_EQ(run(client_->query("SELECT 'small'")).front().get<std::string>(0), "small");
      EXPECT_EQ(client_->stats().open, 1u);
    }
  }
}

// The middle statement fails: it is reported as itself, the one after it never runs (the
// sequence does not move), nothing before it stands, and the session is fit for the next work.
TEST_F(PipelinePgTest, AFailingMiddleStatementStopsTheRestAndNothingCommits) {
  const ModeCase cases[] = {{"opening a transaction", Mode::openingTransaction},
                            {"later in a transaction", Mode::laterInTransaction},
                            {"outside a transaction", Mode::noTransaction}};
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.what);
    db().exec("DELETE FROM marks; ALTER SEQUENCE after_failure RESTART");
    Pipeline p;
    p.add("INSERT INTO marks VALUES (1)");
    p.add("SELECT 1 / $1", std::int32_t{0});
    p.add("SELECT nextval('after_failure')");

    std::exception_ptr error;
    try {
      run(runIn(c.mode, std::move(p)));
    } catch (...) {
      error = std::current_exception();
    }
    ASSERT_TRUE(error);
    const ServerError* cause = nullptr;
    try {
      std::rethrow_exception(error);
    } catch (const TransactionError& e) {
      EXPECT_NE(c.mode, Mode::noTransaction);
      EXPECT_EQ(e.kind(), TransactionError::Kind::bodyFailed) << e.what();
      EXPECT_EQ(e.rollbackError(), nullptr);
      cause = e.causeAs<ServerError>();
    } catch (const ServerError& e) {
      EXPECT_EQ(c.mode, Mode::noTransaction);
      cause = &e;
    } catch (...) {
      ADD_FAILURE() << describeException(error);
    }
    ASSERT_NE(cause, nullptr) << describeException(error);
    EXPECT_EQ(cause->sqlState(), "22012");
    EXPECT_EQ(marks(), "");
    EXPECT_EQ(db().scalar("SELECT is_called::text FROM after_failure"), "false");

    // The same session, out of the failed pipeline and any transaction, takes the next work.
    const int pid = run(client_->query("SELECT pg_backend_pid()")).front().get<std::int32_t>(0);
    run(client_->withTransaction(
        [&](Connection& connection) -> awaitable<void> { co_await connection.query("INSERT INTO marks VALUES (7)"); }));
    EXPECT_EQ(marks(), "7");
    EXPECT_EQ(run(client_->query("SELECT pg_backend_pid()")).front().get<std::int32_t>(0), pid);
    EXPECT_EQ(client_->stats().open, 1u);
  }
}

} // namespace
} // namespace vorantide::platform::pg
