/*
 * Runs the Database wrapper against real SQLite, in private in-memory databases or, where files,
 * locks or a second connection matter, in a temporary directory. Each test hands lambdas to write,
 * read or withConnection; these receive a Connection, and a further lambda decodes the rows.
 * captureError turns a thrown DatabaseError into a value whose kind, code or message can be
 * compared, and count then shows from a separate read what the tables still hold. Where a TempDir
 * is used it is declared before the Database, so the Database goes out of scope before its
 * directory is removed.
 */
#include "platform/sqlite/database.h"
#include "platform/sqlite/database_error.h"
#include "support/kernel_view.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace vorantide::platform::sqlite;
using vorantide::platform::time::Timestamp;

namespace {

class TempDir {
public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a mutable string,
    // and path_ can be taken from it only after the call succeeded.
    std::string pattern = (fs::temp_directory_path() / "vorantide-sqlite-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing, which would terminate the
    // program when it leaves a destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }

private:
  fs::path path_;
};

// A second connection on the same file, as another process would hold it.
class OtherConnection {
public:
  // Opens the file through sqlite3 directly, so none of the settings that Database::open applies
  // to its own connection are set here.
  explicit OtherConnection(const fs::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open failed");
  }
  ~OtherConnection() { sqlite3_close(db_); }
  // Hands back the result code instead of throwing. One call may hold several statements separated
  // by semicolons; they run in order up to the first failure, and rows are dropped because no
  // callback is given.
  int exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

private:
  sqlite3* db_ = nullptr;
};

// The table name is joined into the SQL because a placeholder cannot stand for an identifier, so
// pass fixed names only. COUNT(*) yields one row even for an empty table, which is why the result
// is dereferenced unchecked. A missing table surfaces as a DatabaseError.
std::int64_t count(Database& db, const char* table) {
  return db.read([&](Connection& c) {
    return *c.fetchOne(std::string("SELECT COUNT(*) FROM ") + table, {},
                       [](const Row& r) { return r.get<std::int64_t>(0); });
  });
}

// Returns a copy of the DatabaseError thrown by f; other exception types pass through to the test.
// If f throws nothing, a non-fatal failure is recorded and an error with code 0 is returned, so
// the caller can go on with its comparisons.
template <class F>
DatabaseError captureError(F&& f) {
  try {
    f();
  } catch (const DatabaseError& e) {
    return e;
  }
  ADD_FAILURE() << "no DatabaseError thrown";
  return DatabaseError(DatabaseError::Kind::sqlite, 0, "");
}

} // namespace

TEST(SqliteDatabaseTest, WriteCommitsAndReadSeesItThroughEveryCopy) {
  Database db = Database::inMemory();
  // The copy is made before the table exists, so reading the rows through it shows that both
  // objects work on the same in-memory database.
  Database copy = db;
  db.write([](Connection& c) {
    c.executeScript("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL)");
    // One statement inserts two rows, so the change count is 2, and in a new table they get ids 1
    // and 2, the last of which is reported.
    EXPECT_EQ(c.execute("INSERT INTO t (name) VALUES (?), (?)", {"a", std::string("b")}), 2);
    EXPECT_EQ(c.lastInsertRowID(), 2);
  });
  auto names = copy.read([](Connection& c) {
    return c.fetchAll("SELECT name FROM t ORDER BY id", {}, [](const Row& r) { return r.get<std::string>("name"); });
  });
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  // A second private in-memory database sees none of it.
  Database other = Database::inMemory();
  EXPECT_EQ(captureError([&] { count(other, "t"); }).primaryCode(), SQLITE_ERROR);
}

TEST(SqliteDatabaseTest, FailedWriteRollsBackEverythingAndRethrowsTheSameError) {
  Database db = Database::inMemory();
  db.write([](Connection& c) { c.executeScript("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL)"); });

  // A statement failing after an earlier one succeeded: both are gone.
  auto constraint = captureError([&] {
    db.write([](Connection& c) {
      c.execute("INSERT INTO t (name) VALUES (?)", {"kept?"});
      // nullptr binds as NULL and breaks the NOT NULL rule, after the insert before it has already
      // succeeded in the same transaction.
      c.execute("INSERT INTO t (name) VALUES (?)", {nullptr});
    });
  });
  EXPECT_EQ(constraint.kind(), DatabaseError::Kind::sqlite);
  // code() carries the extended result code, here 1299, whose low byte 19 is the general
  // SQLITE_CONSTRAINT. Tests that need only the general class compare primaryCode() instead.
  EXPECT_EQ(constraint.code(), SQLITE_CONSTRAINT_NOTNULL);
  EXPECT_EQ(count(db, "t"), 0);

  // Any exception of the operation rolls back too and reaches the caller as it was thrown.
  struct Custom : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  // Custom exists only in this test, so EXPECT_THROW matches only if the exception is passed on
  // with its own type, neither wrapped nor sliced to runtime_error.
  EXPECT_THROW(db.write([](Connection& c) {
    c.execute("INSERT INTO t (name) VALUES (?)", {"x"});
    throw Custom("stop");
  }),
               Custom);
  EXPECT_EQ(count(db, "t"), 0);

  // The connection is usable afterwards (no transaction left open).
  db.write([](Connection& c) { c.execute("INSERT INTO t (name) VALUES (?)", {"y"}); });
  EXPECT_EQ(count(db, "t"), 1);
}

TEST(SqliteDatabaseTest, ReadIsReadOnlyAndLeavesWritesWorking) {
  Database db = Database::inMemory();
  db.write([](Connection& c) { c.executeScript("CREATE TABLE t (v INTEGER)"); });
  auto error = captureError([&] { db.read([](Connection& c) { c.execute("INSERT INTO t (v) VALUES (1)"); }); });
  EXPECT_EQ(error.primaryCode(), SQLITE_READONLY);
  // The refused read ended with an exception, so this write also shows that the read-only state is
  // lifted on the error path.
  db.write([](Connection& c) { c.execute("INSERT INTO t (v) VALUES (1)"); });
  EXPECT_EQ(count(db, "t"), 1);
}

TEST(SqliteDatabaseTest, NestedAccessFromInsideAnOperationFailsInsteadOfHanging) {
  Database db = Database::inMemory();
  // The inner read throws inside the write's operation, so the error travels out through the outer
  // write before captureError gets it.
  auto error = captureError([&] { db.write([&](Connection&) { db.read([](Connection&) {}); }); });
  EXPECT_EQ(error.kind(), DatabaseError::Kind::reentrant);
  db.read([](Connection&) {}); // the queue is free again
}

TEST(SqliteDatabaseTest, ArgumentCountMustMatchThePlaceholders) {
  Database db = Database::inMemory();
  db.write([](Connection& c) { c.executeScript("CREATE TABLE t (a, b)"); });
  // Tries no arguments, one too few and one too many for two placeholders. SQLite treats an
  // unbound placeholder as NULL, which these untyped columns accept, so without a count check the
  // short lists would insert rows. The final count of 0 rules that out.
  for (const Arguments& args : {Arguments{}, Arguments{1}, Arguments{1, 2, 3}}) {
    auto error =
        captureError([&] { db.write([&](Connection& c) { c.execute("INSERT INTO t VALUES (?, ?)", args); }); });
    EXPECT_EQ(error.code(), SQLITE_RANGE) << args.size();
  }
  EXPECT_EQ(count(db, "t"), 0);
}

TEST(SqliteDatabaseTest, ConcurrentCallersAreSerialised) {
  Database db = Database::inMemory();
  db.write([](Connection& c) {
    c.executeScript("CREATE TABLE counter (n INTEGER NOT NULL); INSERT INTO counter VALUES (0);");
  });
  // 8 threads with 50 rounds each must bring the counter from 0 to 400; a single lost update would
  // leave it lower.
  constexpr int kThreads = 8, kRounds = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread owns its own copy of db, and mutable makes that copy non-const inside the
    // lambda.
    threads.emplace_back([db]() mutable {
      for (int i = 0; i < kRounds; ++i) {
        // Read-modify-write in two statements: lost updates would show if two ran at once.
        db.write([](Connection& c) {
          auto n = *c.fetchOne("SELECT n FROM counter", {}, [](const Row& r) { return r.get<std::int64_t>(0); });
          c.execute("UPDATE counter SET n = ?", {n + 1});
        });
      }
    });
  }
  // All threads must be joined before the final read, and also before the vector is destroyed,
  // since destroying a joinable thread terminates the program.
  for (auto& t : threads) t.join();
  auto n = db.read([](Connection& c) {
    return *c.fetchOne("SELECT n FROM counter", {}, [](const Row& r) { return r.get<std::int64_t>(0); });
  });
  EXPECT_EQ(n, kThreads * kRounds);
}

TEST(SqliteDatabaseTest, OpenCreatesTheFileButNeverItsDirectory) {
  TempDir dir;
  auto file = dir / "projection.db";
  Database db = Database::open(file.string());
  db.write([](Connection& c) { c.executeScript("CREATE TABLE t (v)"); });
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(db.path(), file.string());

  auto missing = dir / "missing" / "projection.db";
  // SQLite creates a missing database file but not its parent directory, so the open fails, and
  // the next check confirms that no directory was made on the way.
  EXPECT_EQ(captureError([&] { Database::open(missing.string()); }).primaryCode(), SQLITE_CANTOPEN);
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_EQ(captureError([&] { Database::open(""); }).primaryCode(), SQLITE_CANTOPEN);

  auto garbage = dir / "garbage.db";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is opened as a database. sqlite3_open alone does not read the header, so the
  // expected error depends on open also accessing the content.
  std::ofstream(garbage) << std::string(4096, 'x');
  EXPECT_EQ(captureError([&] { Database::open(garbage.string()); }).primaryCode(), SQLITE_NOTADB);
}

TEST(SqliteDatabaseTest, FileConnectionSettings) {
  TempDir dir;
  Database db = Database::open((dir / "p.db").string());
  auto pragma = [&](const char* sql) {
    return db.withConnection([&](Connection& c) {
      return *c.fetchOne(sql, {}, [](const Row& r) {
        try {
          return r.get<std::string>(0);
        } catch (const DatabaseError&) {
          return std::to_string(r.get<std::int64_t>(0));
        }
      });
    });
  };
  EXPECT_EQ(pragma("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(pragma("PRAGMA synchronous"), "2"); // FULL
  EXPECT_EQ(pragma("PRAGMA foreign_keys"), "1");
  // SQLite counts this timeout in milliseconds, so a blocked statement keeps retrying for about
  // five seconds before it reports busy.
  EXPECT_EQ(pragma("PRAGMA busy_timeout"), "5000");
  Database memory = Database::inMemory();
  EXPECT_EQ(memory.withConnection([](Connection& c) {
    return *c.fetchOne("PRAGMA foreign_keys", {}, [](const Row& r) { return r.get<std::int64_t>(0); });
  }),
            1);
}

// Another process reading the projection must not make a commit fail: the write would then be
// lost after its event was already appended to the ledger.
TEST(SqliteDatabaseTest, CommitSucceedsWhileAnotherConnectionHoldsAReadTransaction) {
  TempDir dir;
  auto file = dir / "p.db";
  Database db = Database::open(file.string());
  db.write([](Connection& c) { c.executeScript("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1);"); });

  OtherConnection reader(file);
  // A plain BEGIN takes no lock; the SELECT starts the read snapshot, which then stays open until
  // COMMIT. In WAL mode a writer can commit beside it, whereas a rollback journal would make the
  // commit wait for the reader.
  ASSERT_EQ(reader.exec("BEGIN; SELECT * FROM t;"), SQLITE_OK);
  db.write([](Connection& c) { c.execute("INSERT INTO t (v) VALUES (?)", {2}); });
  ASSERT_EQ(reader.exec("COMMIT"), SQLITE_OK);
  EXPECT_EQ(count(db, "t"), 2);
}

TEST(SqliteDatabaseTest, WriteWaitsForAnotherWriterInsteadOfFailing) {
  TempDir dir;
  auto file = dir / "p.db";
  Database db = Database::open(file.string());
  db.write([](Connection& c) { c.executeScript("CREATE TABLE t (v INTEGER)"); });

  OtherConnection writer(file);
  // BEGIN IMMEDIATE takes the write lock at once, and WAL still allows only one writer at a time,
  // so the wrapper's write has to wait.
  ASSERT_EQ(writer.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1);"), SQLITE_OK);
  std::atomic<bool> released = false;
  // A plain bool is enough here: the helper thread writes it, and it is read only after the block
  // below, whose end joins the jthread.
  bool busyWaited = false;
  {
    // The other writer commits only once our write has met its lock and sleeps in the busy wait.
    const pid_t writing = ::gettid();
    std::jthread release([&] {
      busyWaited = vorantide::testing::waitUntil([&] { return vorantide::testing::threadInTimedSleep(writing); });
      // Set before the COMMIT, so a write that got the lock afterwards must find it true. The
      // commit is issued whatever waitUntil returned, so the blocked write is not left waiting on
      // a failed observation.
      released = true;
      writer.exec("COMMIT");
    });
    EXPECT_NO_THROW(db.write([](Connection& c) { c.execute("INSERT INTO t (v) VALUES (?)", {2}); }));
    EXPECT_TRUE(released.load());
  }
  EXPECT_TRUE(busyWaited) << "the write never waited for the other writer";
  EXPECT_EQ(count(db, "t"), 2);
}

TEST(SqliteDatabaseTest, DatesAreStoredAsUtcMillisecondsWhateverTheTimeZone) {
  const char* saved = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer from getenv. Afterwards saved
  // serves only to tell whether TZ was set at all.
  std::string savedTZ = saved ? saved : "";
  setenv("TZ", "Pacific/Kiritimati", 1); // UTC+14: a local form would show the next day
  tzset();

  Database db = Database::inMemory();
  // 2024-02-29 23:59:59.123456 UTC
  Timestamp t{std::chrono::sys_days{std::chrono::year{2024} / 2 / 29}.time_since_epoch() + std::chrono::hours(23) +
              std::chrono::minutes(59) + std::chrono::seconds(59) + std::chrono::microseconds(123456)};
  // The same column is read as raw text and as a Timestamp, and DATE(at) shows that SQLite's own
  // date functions understand the stored form.
  auto [text, back, day] = db.write([&](Connection& c) {
    c.executeScript("CREATE TABLE t (at DATETIME NOT NULL)");
    c.execute("INSERT INTO t (at) VALUES (?)", {t});
    return *c.fetchOne("SELECT at, at, DATE(at) FROM t", {}, [](const Row& r) {
      return std::tuple{r.get<std::string>(0), r.get<Timestamp>(1), r.get<std::string>(2)};
    });
  });

  // The zone is restored before the expectations, and an originally unset TZ is removed again, so
  // later tests in this process see the environment as it was.
  if (saved) {
    setenv("TZ", savedTZ.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  EXPECT_EQ(text, "2024-02-29 23:59:59.123");
  // The microseconds are cut, not rounded: .123456 is stored as .123, so the value read back
  // equals the original floored to milliseconds.
  EXPECT_EQ(back, std::chrono::floor<std::chrono::milliseconds>(t));
  EXPECT_EQ(day, "2024-02-29");
}

TEST(SqliteRowTest, ReadsAreStrictAboutNullMissingColumnsAndStorage) {
  Database db = Database::inMemory();
  using Read = std::function<void(const Row&)>;
  // One read applied to a fixed row; fails says whether it must end in a decoding error.
  struct Case {
    const char* what;
    Read read;
    bool fails;
  };
  // optional turns NULL into an empty value but still rejects a missing column; optionalIfPresent
  // accepts a missing column as well. Neither hides a wrong storage class. A real is readable as
  // an integer only without a fraction: 2.0 gives 2, while 2.5 fails.
  const std::vector<Case> cases = {
      {"text", [](const Row& r) { EXPECT_EQ(r.get<std::string>("t"), "abc"); }, false},
      {"integer", [](const Row& r) { EXPECT_EQ(r.get<std::int64_t>("i"), 42); }, false},
      {"integral real as integer", [](const Row& r) { EXPECT_EQ(r.get<int>("r2"), 2); }, false},
      {"boolean", [](const Row& r) { EXPECT_TRUE(r.get<bool>("i")); }, false},
      {"date",
       [](const Row& r) {
         EXPECT_EQ(vorantide::platform::time::formatSQLite(r.get<Timestamp>("d")), "2024-01-02 03:04:05.678");
       },
       false},
      {"optional NULL", [](const Row& r) { EXPECT_FALSE(r.optional<std::string>("n").has_value()); }, false},
      {"optional value", [](const Row& r) { EXPECT_EQ(r.optional<std::int64_t>("i"), 42); }, false},
      {"NULL as text", [](const Row& r) { r.get<std::string>("n"); }, true},
      {"NULL as integer", [](const Row& r) { r.get<std::int64_t>("n"); }, true},
      {"NULL as boolean", [](const Row& r) { r.get<bool>("n"); }, true},
      {"missing column", [](const Row& r) { r.get<std::string>("nope"); }, true},
      {"missing column, optional", [](const Row& r) { r.optional<std::string>("nope"); }, true},
      {"missing column, optional if present",
       [](const Row& r) { EXPECT_FALSE(r.optionalIfPresent<std::string>("nope").has_value()); }, false},
      {"present column, optional if present",
       [](const Row& r) { EXPECT_EQ(r.optionalIfPresent<std::int64_t>("i"), 42); }, false},
      {"wrong storage, optional if present", [](const Row& r) { r.optionalIfPresent<std::int64_t>("t"); }, true},
      {"text as integer", [](const Row& r) { r.get<std::int64_t>("t"); }, true},
      {"integer as text", [](const Row& r) { r.get<std::string>("i"); }, true},
      {"fractional real as integer", [](const Row& r) { r.get<std::int64_t>("r"); }, true},
      {"text that is no date", [](const Row& r) { r.get<Timestamp>("t"); }, true},
      {"optional of the wrong storage", [](const Row& r) { r.optional<std::int64_t>("t"); }, true},
      {"index out of range", [](const Row& r) { r.get<std::string>(99); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool failed = false;
    try {
      // Each case selects its own single row, so a read that throws cannot affect the next one.
      // Other exception types are not caught and would fail the test.
      db.read([&](Connection& conn) {
        conn.each("SELECT 'abc' AS t, 42 AS i, 2.5 AS r, 2.0 AS r2, NULL AS n, '2024-01-02 03:04:05.678' AS d", {},
                  c.read);
      });
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.kind(), DatabaseError::Kind::decoding) << e.what();
      failed = true;
    }
    EXPECT_EQ(failed, c.fails);
  }
}

TEST(SqliteRowTest, ValuesBindAsTheirStorageClass) {
  Database db = Database::inMemory();
  auto types = db.read([](Connection& c) {
    // typeof reports how each argument was bound: a bool as integer, an empty optional as null and
    // a filled one as the type it holds. The explicit length 6 keeps the embedded zero byte; a
    // plain literal would stop after "emb". Getting size 6 back shows that binding and reading
    // both go by length.
    return *c.fetchOne("SELECT typeof(?), typeof(?), typeof(?), typeof(?), typeof(?), ?, ?",
                       {true, 7, 1.5, std::optional<std::string>{}, std::optional<std::string>{"x"}, false,
                        std::string("emb\0ed", 6)},
                       [](const Row& r) {
                         std::vector<std::string> out;
                         for (int i = 0; i < 5; ++i) out.push_back(r.get<std::string>(i));
                         out.push_back(std::to_string(r.get<std::int64_t>(5)));
                         out.push_back(std::to_string(r.get<std::string>(6).size()));
                         return out;
                       });
  });
  EXPECT_EQ(types, (std::vector<std::string>{"integer", "integer", "real", "null", "text", "0", "6"}));
}

// Every kind of change tried inside a read fails the same way, whether its statement is new, was
// cached by an earlier read or was cached by a write, and leaves the file as it was.
TEST(SqliteDatabaseTest, EveryChangeInsideAReadFailsAsReadOnlyAndWritesNothing) {
  TempDir dir;
  // A change to try inside a read; attempt is expected to throw.
  struct Case {
    const char* name;
    std::function<void(Connection&)> attempt;
  };
  const std::vector<Case> cases{
      {"insert", [](Connection& c) { c.execute("INSERT INTO t (v) VALUES (1)"); }},
      {"update", [](Connection& c) { c.execute("UPDATE t SET v = v + 1"); }},
      {"delete", [](Connection& c) { c.execute("DELETE FROM t WHERE v < ?", {100}); }},
      {"insert returning",
       [](Connection& c) { c.each("INSERT INTO t (v) VALUES (2) RETURNING v", {}, [](const Row&) {}); }},
      {"create table", [](Connection& c) { c.execute("CREATE TABLE u (x)"); }},
      {"create temp table", [](Connection& c) { c.execute("CREATE TEMP TABLE w (x)"); }},
      {"drop index", [](Connection& c) { c.execute("DROP INDEX t_v"); }},
      {"user version", [](Connection& c) { c.execute("PRAGMA user_version = 7"); }},
      {"script", [](Connection& c) { c.executeScript("INSERT INTO t (v) VALUES (3)"); }},
      {"script after a query", [](Connection& c) { c.executeScript("SELECT 1; UPDATE t SET v = 0"); }},
      {"after a query",
       [](Connection& c) {
         EXPECT_GE(*c.fetchOne("SELECT COUNT(*) FROM t", {}, [](const Row& r) { return r.get<std::int64_t>(0); }), 1);
         c.execute("DELETE FROM t WHERE v = ?", {5});
       }},
  };
  // Condenses what the cases could change into one string: sorted values, schema entries, temp
  // schema entries and user_version. The inner ORDER BY fixes the order of the joined values.
  // group_concat gives NULL for no rows, which the strict string read rejects, so t must hold at
  // least one row.
  auto state = [](Database& db) {
    return db.read([](Connection& c) {
      return *c.fetchOne("SELECT group_concat(v), (SELECT COUNT(*) FROM sqlite_master), "
                         "(SELECT COUNT(*) FROM sqlite_temp_master), (SELECT user_version FROM pragma_user_version) "
                         "FROM (SELECT v FROM t ORDER BY v)",
                         {}, [](const Row& r) {
                           return r.get<std::string>(0) + "|" + std::to_string(r.get<std::int64_t>(1)) + "|" +
                                  std::to_string(r.get<std::int64_t>(2)) + "|" + std::to_string(r.get<std::int64_t>(3));
                         });
    });
  };
  auto expectRefused = [&](Database& db, const std::string& where) {
    std::string before = state(db);
    for (const Case& test : cases) {
      SCOPED_TRACE(test.name + where);
      // The second round repeats the same SQL, so a statement kept from the first round has to be
      // refused as well. The state is compared once both rounds are over.
      for (int round = 0; round < 2; ++round) {
        auto error = captureError([&] { db.read([&](Connection& c) { test.attempt(c); }); });
        EXPECT_EQ(error.kind(), DatabaseError::Kind::sqlite);
        EXPECT_EQ(error.code(), SQLITE_READONLY);
        EXPECT_EQ(error.message(), "attempt to write a readonly database");
      }
      EXPECT_EQ(state(db), before);
    }
  };
  for (bool onFile : {false, true}) {
    Database db = onFile ? Database::open((dir / "read-only.db").string()) : Database::inMemory();
    std::string where = onFile ? " on a file" : " in memory";
    db.write([](Connection& c) { c.executeScript("CREATE TABLE t (v INTEGER); CREATE INDEX t_v ON t (v)"); });
    db.write([](Connection& c) { c.execute("INSERT INTO t (v) VALUES (5)"); });
    expectRefused(db, where);
    // One row with 5, two schema entries (table t and index t_v), no temp objects and user_version
    // 0.
    EXPECT_EQ(state(db), "5|2|0|0");
    // The same statements run by a write change the file, and stay refused in a read after.
    db.write([](Connection& c) { c.execute("INSERT INTO t (v) VALUES (1)"); });
    db.write([](Connection& c) { c.execute("UPDATE t SET v = v + 1"); });
    db.write([](Connection& c) { c.execute("PRAGMA user_version = 7"); });
    EXPECT_EQ(state(db), "2,6|2|0|7");
    expectRefused(db, where + " after writes");
  }
}

// A read leaves the connection's prepared statements valid: running the same queries again finds
// them ready instead of compiling them anew.
TEST(SqliteDatabaseTest, ReadsKeepCachedStatementsPrepared) {
  Database db = Database::inMemory();
  db.write([](Connection& c) { c.executeScript("CREATE TABLE t (v INTEGER)"); });
  auto readAndWrite = [&] {
    db.read([](Connection& c) { c.each("SELECT v FROM t WHERE v > ?", {0}, [](const Row&) {}); });
    db.write([](Connection& c) { c.execute("INSERT INTO t (v) VALUES (?)", {1}); });
  };
  // Repeats the same SQL text three times, so the later rounds can reuse cached statements; each
  // round adds one row, hence the final count of 3.
  for (int i = 0; i < 3; ++i) readAndWrite();
  // Starts at -1 so that the check below fails if the lambda is not run at all.
  int reprepared = -1;
  db.withConnection([&](Connection& c) {
    reprepared = 0;
    // Walks the statements that currently exist on this connection. SQLite's counter holds the
    // automatic recompilations of each, for instance after a schema change, and the last argument
    // 0 reads it without resetting it.
    for (sqlite3_stmt* s = sqlite3_next_stmt(c.handle(), nullptr); s; s = sqlite3_next_stmt(c.handle(), s)) {
      reprepared += sqlite3_stmt_status(s, SQLITE_STMTSTATUS_REPREPARE, 0);
    }
  });
  EXPECT_EQ(reprepared, 0);
  EXPECT_EQ(count(db, "t"), 3);
}

// A commit can fail (here a deferred foreign key still broken at the end of the write): the
// write fails with the commit's own error and changes nothing, and the transactions after it,
// reads and writes alike, begin and commit as before. Run twice, so the second failure and the
// writes after it go through the statements the first ones used.
TEST(SqliteDatabaseTest, AFailedCommitRollsBackAndLeavesLaterTransactionsWorking) {
  TempDir dir;
  Database db = Database::open((dir / "p.db").string());
  db.write([](Connection& c) {
    c.executeScript("CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                    "CREATE TABLE child (parent_id INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);");
  });
  for (int round = 1; round <= 2; ++round) {
    DatabaseError error = captureError([&] {
      db.write([&](Connection& c) {
        // Failing rounds use ids 101 and 102 and successful ones 1 and 2, so a row left by a
        // failed write shows up in the count instead of colliding with a later insert.
        c.execute("INSERT INTO parent (id) VALUES (?)", {100 + round});
        // No parent 999 exists, but the key is deferred, so this insert succeeds and the violation
        // is reported only at commit.
        c.execute("INSERT INTO child (parent_id) VALUES (?)", {999});
      });
    });
    EXPECT_EQ(error.code(), SQLITE_CONSTRAINT_FOREIGNKEY) << "round " << round;
    // 787 is the extended code: 19 for a constraint plus 3 times 256 for a foreign key.
    EXPECT_STREQ(error.what(), "SQLite error 787: FOREIGN KEY constraint failed") << "round " << round;
    // SQLite keeps the transaction open when a commit fails on a deferred key, so it has to be
    // rolled back explicitly; otherwise the next BEGIN would fail.
    EXPECT_FALSE(db.withConnection([](Connection& c) { return c.inTransaction(); })) << "round " << round;
    // Only the successful inserts of earlier rounds remain: 0 parents in round 1 and 1 in round 2.
    EXPECT_EQ(count(db, "parent"), round - 1) << "round " << round;

    db.write([&](Connection& c) { c.execute("INSERT INTO parent (id) VALUES (?)", {round}); });
    EXPECT_EQ(count(db, "parent"), round) << "round " << round;
    EXPECT_EQ(count(db, "child"), 0) << "round " << round;
  }
}
