/*
 * Creates and drops PostgreSQL databases for tests over short-lived libpq connections, a new one
 * for each statement. The registry maps a suite name to its database: PgTest::db fills it on first
 * use, and a global GoogleTest environment empties it after the tests, which destroys the
 * TestDatabase objects and so drops their databases.
 */
#include "support/test_database.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>

namespace vorantide::testing {
namespace {

struct ConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;

Conn connect(const std::string& url) {
  // A failed attempt also returns an object, which holds the error text and must be finished;
  // owning it before the status check covers the throw.
  Conn conn(PQconnectdb(url.c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error("test database: cannot connect: " + std::string(PQerrorMessage(conn.get())));
  }
  // Replaces libpq's default processor, which prints notices to stderr.
  PQsetNoticeProcessor(
      conn.get(), [](void*, const char*) {}, nullptr);
  return conn;
}

std::string run(const std::string& url, std::string_view sql, bool wantScalar) {
  Conn conn = connect(url);
  std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.get(), std::string(sql).c_str()), &PQclear);
  auto status = PQresultStatus(res.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error("test database: " + std::string(PQresultErrorMessage(res.get())));
  }
  if (wantScalar && status == PGRES_TUPLES_OK && PQntuples(res.get()) > 0 && !PQgetisnull(res.get(), 0, 0)) {
    return PQgetvalue(res.get(), 0, 0);
  }
  return {};
}

// Replaces the database part (path) of a postgresql:// URL.
std::string withDatabase(const std::string& url, const std::string& db) {
  // The search for the slash starts behind "://" so that it finds the one before the database
  // name. With db "new", a remainder of "u@h/old?x=1" becomes "u@h/new?x=1"; the query part is
  // kept.
  auto scheme = url.find("://");
  auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  auto query = url.find('?');
  std::string base = slash == std::string::npos ? url.substr(0, query) : url.substr(0, slash);
  std::string rest = query == std::string::npos ? "" : url.substr(query);
  return base + "/" + db + rest;
}

// The result can stand unquoted inside a longer identifier: "My-PgTest" becomes "my_pgtest".
std::string lowerIdentifier(std::string_view text, size_t max) {
  std::string out;
  for (char c : text) {
    if (out.size() >= max) break;
    unsigned char u = static_cast<unsigned char>(c);
    out += std::isalnum(u) ? static_cast<char>(std::tolower(u)) : '_';
  }
  return out;
}

std::mutex registryMutex;
std::map<std::string, std::unique_ptr<TestDatabase>>& registry() {
  // Allocated and not destroyed, so the drops happen in DropAtExit::TearDown rather than during
  // static destruction.
  static auto* r = new std::map<std::string, std::unique_ptr<TestDatabase>>();
  return *r;
}

struct DropAtExit : ::testing::Environment {
  void TearDown() override {
    std::lock_guard lock(registryMutex);
    registry().clear();
  }
};
// Runs during static initialisation, ahead of RUN_ALL_TESTS; GoogleTest takes ownership of the
// environment.
const bool registered = [] {
  ::testing::AddGlobalTestEnvironment(new DropAtExit);
  return true;
}();

} // namespace

std::string TestDatabase::clusterURL() {
  const char* v = std::getenv("VORANTIDE_TEST_DATABASE_URL");
  return v ? std::string(v) : std::string();
}

TestDatabase::TestDatabase(std::string_view suiteName) {
  (void)registered;
  adminURL_ = clusterURL();
  if (adminURL_.empty()) throw std::runtime_error("VORANTIDE_TEST_DATABASE_URL is not set");
  std::random_device rd;
  // The pid and random number keep parallel runs of a suite apart. Even with a 10-digit pid the
  // length is at most 3 + 36 + 1 + 10 + 1 + 5 = 56, below PostgreSQL's usual limit of 63 bytes.
  name_ =
      "vt_" + lowerIdentifier(suiteName, 36) + "_" + std::to_string(::getpid()) + "_" + std::to_string(rd() % 100000);
  // template0 accepts an encoding that differs from the cluster's default and carries no local
  // additions from template1.
  run(adminURL_, "CREATE DATABASE " + name_ + " TEMPLATE template0 ENCODING 'UTF8'", false);
  url_ = withDatabase(adminURL_, name_);

  // The URL may leave out host, port or user, so the values libpq settled on are read from a live
  // connection.
  Conn conn = connect(url_);
  host_ = PQhost(conn.get());
  port_ = std::atoi(PQport(conn.get()));
  user_ = PQuser(conn.get());
}

TestDatabase::~TestDatabase() {
  try {
    // FORCE ends sessions still open on the database, which would otherwise make the drop fail.
    run(adminURL_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)", false);
  } catch (...) {
    // A database left behind is removed with the throwaway cluster.
  }
}

void TestDatabase::exec(std::string_view sql) const { run(url_, sql, false); }

std::string TestDatabase::scalar(std::string_view sql) const { return run(url_, sql, true); }

platform::pg::ConnectionSettings settingsFor(const TestDatabase& db) {
  return {.host = db.host(), .port = static_cast<std::uint16_t>(db.port()), .user = db.user(), .database = db.name()};
}

void PgTest::SetUp() {
  if (TestDatabase::clusterURL().empty()) {
    const char* ci = std::getenv("CI");
    if (ci && std::string_view(ci) == "true") {
      FAIL() << "VORANTIDE_TEST_DATABASE_URL is not set (CI=true): run the tests through scripts/test.sh";
    }
    GTEST_SKIP() << "VORANTIDE_TEST_DATABASE_URL is not set; scripts/test.sh starts a cluster";
  }
  (void)db();
}

const TestDatabase& PgTest::db() const {
  const char* suite = ::testing::UnitTest::GetInstance()->current_test_suite()->name();
  // Held while the database is created, so two callers cannot create it twice. If the constructor
  // throws, the slot stays empty and the next call tries again.
  std::lock_guard lock(registryMutex);
  auto& slot = registry()[suite];
  if (!slot) slot = std::make_unique<TestDatabase>(suite);
  return *slot;
}

} // namespace vorantide::testing
