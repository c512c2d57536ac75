#pragma once

// A fresh PostgreSQL database per test suite, on the cluster named by
// VORANTIDE_TEST_DATABASE_URL (scripts/pg.sh starts one). Without the variable the tests skip;
// with CI=true they fail instead, so a CI run can never pass by skipping.

#include "platform/pg/connection_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vorantide::testing {

class TestDatabase {
public:
  // Creates a database named after the suite; throws std::runtime_error when it cannot.
  explicit TestDatabase(std::string_view suiteName);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  // postgresql://user@host:port/<name>
  const std::string& url() const { return url_; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::string& user() const { return user_; }

  // Runs SQL synchronously on a fresh connection; throws std::runtime_error on failure.
  void exec(std::string_view sql) const;
  // Runs a query and returns the first column of the first row as text ("" for NULL or no row).
  std::string scalar(std::string_view sql) const;

  // The cluster URL, or "" when VORANTIDE_TEST_DATABASE_URL is not set.
  static std::string clusterURL();

private:
  std::string name_;
  std::string url_;
  std::string host_;
  int port_ = 5432;
  std::string user_;
  std::string adminURL_;
};

// The PostgreSQL client's settings for the database.
platform::pg::ConnectionSettings settingsFor(const TestDatabase& db);

// Base fixture of every test that needs PostgreSQL. Suites deriving from it should end their
// name in "PgTest" so that ctest labels them "pg".
class PgTest : public ::testing::Test {
protected:
  void SetUp() override;
  // The database of the running test's suite, created on first use and dropped at exit.
  const TestDatabase& db() const;
};

} // namespace vorantide::testing
