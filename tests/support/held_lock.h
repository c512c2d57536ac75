#pragma once

// A lock taken in a transaction on a connection of its own and held until release() or the
// end: the stalled database of a test, without any timing.

#include "support/test_database.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <string>

namespace vorantide::testing {

class HeldLock {
public:
  // `lock` is the statement that takes it, e.g. "LOCK TABLE tasks".
  HeldLock(const TestDatabase& db, const std::string& lock) : conn_(PQconnectdb(db.url().c_str())) {
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
    PGresult* result = PQexec(conn_, ("BEGIN; " + lock).c_str());
    EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(conn_);
    PQclear(result);
  }
  ~HeldLock() { release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  // Ends the connection, and the transaction with it.
  void release() {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
  }

private:
  PGconn* conn_;
};

} // namespace vorantide::testing
