/*
 * Fills an in-memory projection with hand-made task and link rows and checks what TaskQueries
 * answers from it: listing order, state and project filters, counts, the next number and the links
 * between tasks. Rows go straight in through Database::write, with no events behind them, so a
 * test picks ids, states and times freely. A test that needs links keeps the Database in a local
 * and hands it to TaskQueries as well; both see the same data, so a link written afterwards shows
 * in the next query. Results are mostly reduced to id lists, so a comparison covers order as well
 * as membership.
 */
#include "core/projection/database.h"
#include "core/projection/projection_fixture.h"
#include "core/projection/task_link_row.h"
#include "core/projection/task_queries.h"

#include <gtest/gtest.h>

using namespace vorantide;
namespace fx = vorantide::projection_test;
using core::Database;
using core::TaskDependencySummary;
using core::TaskID;
using core::TaskLinkContext;
using core::TaskLinkRow;
using core::TaskQueries;
using core::TaskRow;
using core::TaskState;
using fx::at;
using platform::sqlite::Connection;

namespace {

std::vector<std::string> ids(const std::vector<TaskRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// One task row in short form. The tables below fill it by position, so a new field belongs at the
// end with a default; anywhere else it would shift the values of the existing rows.
struct Seed {
  std::string id;
  std::string state;
  std::optional<std::int64_t> priority;
  std::string created;
  std::string project = "default";
  // Empty means that the title made by fx::taskRow stays, which for VT-0002 is "Title VT-0002".
  std::string title = "";
};

// Inserts the rows in the order given, within one write call, so the order of a test's list is
// also the order of storage.
Database seeded(const std::vector<Seed>& seeds) {
  Database db = Database::inMemory();
  db.write([&](Connection& c) {
    for (const auto& s : seeds) {
      auto row = fx::taskRow(s.id, s.state, s.priority, at(s.created));
      row.project = s.project;
      if (!s.title.empty()) row.title = s.title;
      row.insert(c);
    }
  });
  return db;
}

} // namespace

TEST(TaskQueriesTest, EmptyProjectionAnswersEmptyResults) {
  TaskQueries q(Database::inMemory());
  EXPECT_TRUE(q.list().empty());
  EXPECT_TRUE(q.list("default").empty());
  EXPECT_TRUE(q.listActive().empty());
  EXPECT_TRUE(q.listByStates({TaskState::captured}).empty());
  EXPECT_EQ(q.countRunning(), 0);
  EXPECT_EQ(q.countByState(TaskState::done), 0);
  // With no rows there is no highest number, and numbering starts at 1.
  EXPECT_EQ(q.nextSequence(), 1);
  EXPECT_EQ(q.get(TaskID("VT-0001")), std::nullopt);
  // An unknown id gives an empty context rather than an error, whereas get answers with no value.
  EXPECT_EQ(q.linkContext(TaskID("VT-0001")), TaskLinkContext{});
  EXPECT_TRUE(q.linkContexts({}).empty());
}

TEST(TaskQueriesTest, DisplayOrder) {
  // The rows make each sort key decide somewhere. VT-0004 precedes VT-0003 by its later hour
  // alone. VT-0005, VT-0006 and VT-0007 share priority and time, so their states order them.
  // VT-0009 is three hours older than VT-0008, yet comes first because queued ranks before
  // captured, which shows that rank is compared before time.
  TaskQueries q(seeded({
      {"VT-0001", "done", 0, "2024-05-01 10:00:00", "web"},
      {"VT-0002", "captured", 3, "2024-05-01 10:00:00"},
      {"VT-0003", "running", 1, "2024-05-01 10:00:00", "web"},
      {"VT-0004", "running", 1, "2024-05-01 11:00:00", "web"},
      {"VT-0005", "waitingForConfirmation", 1, "2024-05-01 12:00:00"},
      {"VT-0006", "continuing", 1, "2024-05-01 12:00:00", "web"},
      {"VT-0007", "prReady", 1, "2024-05-01 12:00:00"},
      {"VT-0008", "captured", std::nullopt, "2024-05-01 12:00:00", "web"},
      {"VT-0009", "queued", 2, "2024-05-01 09:00:00"},
      {"VT-0010", "rejected", 0, "2024-05-01 12:00:00", "web"},
      {"VT-0011", "abandoned", 0, "2024-05-01 12:00:00"},
      {"VT-0012", "blocked", 2, "2024-05-01 12:00:00"},
  }));
  // Unfinished first (a p3 before a finished p0); by priority, NULL as p2; by state rank; newest first.
  EXPECT_EQ(ids(q.list()),
            (std::vector<std::string>{"VT-0004", "VT-0003", "VT-0005", "VT-0006", "VT-0007", "VT-0009", "VT-0008",
                                      "VT-0012", "VT-0002", "VT-0001", "VT-0010", "VT-0011"}));
  // Filtering by project leaves the relative order of the full listing unchanged.
  EXPECT_EQ(ids(q.list("web")),
            (std::vector<std::string>{"VT-0004", "VT-0003", "VT-0006", "VT-0008", "VT-0001", "VT-0010"}));
  // Project names match by exact case.
  EXPECT_TRUE(q.list("WEB").empty());
}

TEST(TaskQueriesTest, StateFiltersAndCounts) {
  // One task per day, so newest first means descending ids here. VT-0001 to VT-0006 share a title
  // across six states, while VT-0007 differs from it by case and VT-0008 by a trailing space.
  TaskQueries q(seeded({
      {"VT-0001", "captured", 2, "2024-05-01 10:00:00", "default", "Same"},
      {"VT-0002", "blocked", 2, "2024-05-02 10:00:00", "web", "Same"},
      {"VT-0003", "paused", 2, "2024-05-03 10:00:00", "default", "Same"},
      {"VT-0004", "done", 2, "2024-05-04 10:00:00", "default", "Same"},
      {"VT-0005", "rejected", 2, "2024-05-05 10:00:00", "default", "Same"},
      {"VT-0006", "abandoned", 2, "2024-05-06 10:00:00", "default", "Same"},
      {"VT-0007", "running", 2, "2024-05-07 10:00:00", "default", "same"},
      {"VT-0008", "running", 2, "2024-05-08 10:00:00", "web", "Same "},
      {"VT-0009", "waitingForConfirmation", 2, "2024-05-09 10:00:00"},
  }));
  using Rows = std::vector<std::string>;
  struct Case {
    const char* what;
    std::vector<TaskRow> got;
    Rows expected;
  };
  // Takes its own copy and sorts it by id, so that the duplicates case checks which rows come back
  // and leaves their order open. The order is pinned in the test of the indexed queries.
  auto sorted = [](std::vector<TaskRow> rows) {
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return rows;
  };
  // Two different ideas of an open task meet here. listActive keeps abandoned and drops blocked
  // and paused; findActiveDuplicates does the reverse, so "Same" yields VT-0001, VT-0002 and
  // VT-0003 but not the abandoned VT-0006.
  const std::vector<Case> cases = {
      {"active: abandoned in, blocked/paused/done/rejected out",
       q.listActive(),
       {"VT-0009", "VT-0008", "VT-0007", "VT-0006", "VT-0001"}},
      {"duplicates: exact title, blocked and paused count",
       sorted(q.findActiveDuplicates("Same")),
       {"VT-0001", "VT-0002", "VT-0003"}},
      {"by state, newest first", q.listByState(TaskState::running), {"VT-0008", "VT-0007"}},
      {"by state and project", q.listByState(TaskState::running, "web"), {"VT-0008"}},
      {"by states, repeats change nothing",
       q.listByStates({TaskState::paused, TaskState::captured, TaskState::paused}),
       {"VT-0003", "VT-0001"}},
      {"by no states", q.listByStates({}), {}},
      {"waiting for confirmation", q.listWaitingForConfirmation(), {"VT-0009"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.got), c.expected) << c.what;

  // Counts across projects: VT-0007 is in default and VT-0008 in web.
  EXPECT_EQ(q.countRunning(), 2);
  EXPECT_EQ(q.countByState(TaskState::running), q.countRunning());
  EXPECT_EQ(q.countByState(TaskState::blocked), 1);
  EXPECT_EQ(q.get(TaskID("VT-0002"))->project, "web");
}

TEST(TaskQueriesTest, NextSequence) {
  struct Case {
    std::vector<std::string> ids;
    std::int64_t expected;
  };
  // The highest number decides, not the last row stored: VT-0012 followed by VT-0007 still gives
  // 13. The query itself has no four-digit limit, so VT-9999 is followed by 10000.
  const std::vector<Case> cases = {
      {{}, 1},
      {{"VT-0001", "VT-0007", "VT-0012"}, 13},
      {{"VT-0012", "VT-0007"}, 13},
      {{"VT-abc"}, 1}, // no leading digits: counts as 0
      {{"VT-abc", "VT-0003"}, 4},
      {{"VT-9999"}, 10000},
  };
  for (const auto& c : cases) {
    // A new database for each case, so numbers of one case cannot raise the result of the next.
    std::vector<Seed> seeds;
    for (const auto& id : c.ids) seeds.push_back({id, "captured", 2, "2024-05-01 10:00:00"});
    EXPECT_EQ(TaskQueries(seeded(seeds)).nextSequence(), c.expected) << ::testing::PrintToString(c.ids);
  }
}

TEST(TaskQueriesTest, LinkContextsAndBlockers) {
  Database db = seeded({
      {"VT-0001", "captured", 2, "2024-05-01 10:00:00"},
      {"VT-0002", "done", 2, "2024-05-02 10:00:00"},
      {"VT-0003", "abandoned", 2, "2024-05-03 10:00:00"},
      {"VT-0004", "captured", 2, "2024-05-04 10:00:00"},
      {"VT-0005", "captured", 2, "2024-05-05 10:00:00"},
  });
  // A link is stored in one direction, as the waiting task blockedBy its blocker. The blocks side
  // of a context is the same row read from the other end: VT-0005 waiting for VT-0001 puts VT-0005
  // into the blocks of VT-0001.
  auto link = [&](const char* waiting, const char* blocker) {
    db.write([&](Connection& c) { TaskLinkRow{waiting, "blockedBy", blocker, at("2024-06-01 00:00:00")}.insert(c); });
  };
  link("VT-0001", "VT-0002"); // blocker done
  link("VT-0004", "VT-0002"); // only a done blocker
  link("VT-0005", "VT-0001");
  TaskQueries q(db);

  // A done blocker counts as resolved, so VT-0004 is free although its link row still exists.
  EXPECT_FALSE(q.hasUnresolvedBlockers(TaskID("VT-0004")));
  EXPECT_TRUE(q.unresolvedBlockers(TaskID("VT-0004")).empty());

  link("VT-0001", "VT-0003"); // an abandoned blocker still blocks
  const TaskDependencySummary done{"VT-0002", "Title VT-0002", "done"};
  const TaskDependencySummary abandoned{"VT-0003", "Title VT-0003", "abandoned"};
  const TaskDependencySummary dependant{"VT-0005", "Title VT-0005", "captured"};
  // The links carry one common time, so the order has to come from the linked tasks: VT-0003 was
  // created a day after VT-0002.
  const TaskLinkContext ofFirst{{abandoned, done}, {dependant}}; // newest linked task first
  EXPECT_EQ(q.linkContext(TaskID("VT-0001")), ofFirst);
  EXPECT_TRUE(q.hasUnresolvedBlockers(TaskID("VT-0001")));
  // The done blocker VT-0002 drops out here, though the context above still lists it.
  EXPECT_EQ(q.unresolvedBlockers(TaskID("VT-0001")), std::vector<TaskDependencySummary>{abandoned});

  auto contexts = q.linkContexts({"VT-0001", "VT-0002", "VT-0404", "VT-0001"});
  // The repeated VT-0001 gives one entry and the unknown VT-0404 still gets one, which makes
  // three. The size has to be checked before the lookups below, because operator[] would add an
  // empty context for a missing key and hide its absence.
  ASSERT_EQ(contexts.size(), 3u);
  EXPECT_EQ(contexts["VT-0001"], ofFirst);
  EXPECT_TRUE(contexts["VT-0002"].blockedBy.empty());
  // VT-0001 and VT-0004 both wait for VT-0002.
  EXPECT_EQ(contexts["VT-0002"].blocks.size(), 2u);
  EXPECT_EQ(contexts["VT-0404"], TaskLinkContext{});
}

// Event times are whole seconds, so tasks added in one burst tie on created_at. Every listing that
// is newest first puts the highest id first among them. The rows go in out of number order, so
// that neither the order of insertion nor its reverse passes for the answer.
TEST(TaskQueriesTest, TiesOnCreationTimeComeNewestIdFirst) {
  // Tasks and links share this one second, which leaves the id as the sole tie-breaker.
  const std::string second = "2024-05-01 10:00:00";
  Database db = seeded({
      {"VT-0002", "captured", 2, second},
      {"VT-0005", "captured", 2, second, "web"},
      {"VT-0001", "running", 2, second, "web"},
      {"VT-0004", "running", 2, second},
      {"VT-0003", "captured", 2, second, "web"},
      {"VT-0006", "captured", 2, second},
  });
  auto link = [&](const char* waiting, const char* blocker) {
    db.write([&](Connection& c) { TaskLinkRow{waiting, "blockedBy", blocker, at(second)}.insert(c); });
  };
  // The blockers of VT-0006 go in as 1, 4, 3 and the tasks waiting for VT-0001 as 6, 2, 5. Neither
  // sequence, forwards or backwards, matches the descending order expected below.
  link("VT-0006", "VT-0001");
  link("VT-0006", "VT-0004");
  link("VT-0006", "VT-0003");
  link("VT-0002", "VT-0001");
  link("VT-0005", "VT-0001");
  TaskQueries q(db);

  using Ids = std::vector<std::string>;
  auto summaryIds = [](const std::vector<TaskDependencySummary>& list) {
    Ids out;
    for (const auto& s : list) out.push_back(s.id);
    return out;
  };
  struct Case {
    const char* what;
    Ids got;
    Ids expected;
  };
  // State rank matters in the display order alone: there the running VT-0004 and VT-0001 lead,
  // while the listing by states mixes running and captured tasks and goes purely by id once the
  // times tie.
  const std::vector<Case> cases = {
      {"display order: state rank, then newest",
       ids(q.list()),
       {"VT-0004", "VT-0001", "VT-0006", "VT-0005", "VT-0003", "VT-0002"}},
      {"display order of a project", ids(q.list("web")), {"VT-0001", "VT-0005", "VT-0003"}},
      {"by state", ids(q.listByState(TaskState::captured)), {"VT-0006", "VT-0005", "VT-0003", "VT-0002"}},
      {"by state and project", ids(q.listByState(TaskState::captured, "web")), {"VT-0005", "VT-0003"}},
      {"by states",
       ids(q.listByStates({TaskState::running, TaskState::captured})),
       {"VT-0006", "VT-0005", "VT-0004", "VT-0003", "VT-0002", "VT-0001"}},
      {"active", ids(q.listActive()), {"VT-0006", "VT-0005", "VT-0004", "VT-0003", "VT-0002", "VT-0001"}},
      {"blocked by", summaryIds(q.linkContext(TaskID("VT-0006")).blockedBy), {"VT-0004", "VT-0003", "VT-0001"}},
      {"blocks", summaryIds(q.linkContext(TaskID("VT-0001")).blocks), {"VT-0006", "VT-0005", "VT-0002"}},
      {"unresolved blockers", summaryIds(q.unresolvedBlockers(TaskID("VT-0006"))), {"VT-0004", "VT-0003", "VT-0001"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

// The next number and the duplicate check are answered from indexes. Over odd ids, gaps, titles
// that differ only slightly and rows stored out of number order, they answer exactly what a scan of
// every row answers (NOT INDEXED makes SQLite scan), rows in the same order, and the plan shows
// they no longer scan.
TEST(TaskQueriesTest, IndexedNextNumberAndDuplicatesAnswerWhatAScanAnswers) {
  // Both spell the same visible word, the first with a single code point for the accented letter,
  // the second with a plain e and a combining accent. Their bytes differ, so they must not count
  // as duplicates.
  const std::string nfc = "Caf\xC3\xA9", nfd = "Cafe\xCC\x81";
  // Near misses in case, spaces and encoding, plus one title that no row has. The sharp s literal
  // is split in two because a following e is a hex digit and would be read as part of the escape.
  const std::vector<std::string> probes = {"Same",
                                           "same",
                                           "Same ",
                                           " Same",
                                           "SAME",
                                           nfc,
                                           nfd,
                                           "Stra\xC3\x9F"
                                           "e",
                                           "STRASSE",
                                           "\xF0\x9F\x90\x9B bug",
                                           "absent"};
  struct Case {
    const char* what;
    std::vector<Seed> seeds; // stored in this order
    std::int64_t next;
  };
  // Rows share priority, project and creation time, so a case varies just id, state and title.
  auto seed = [](const char* id, const char* state = "captured", std::string title = "") {
    return Seed{id, state, 2, "2024-05-01 10:00:00", "default", std::move(title)};
  };
  // The number is whatever integer the text from the fourth character on starts with. Among the
  // odd ids VT-12abc counts as 12, "VT- 42" as 42, VT--5 as -5 and VT-abc as 0; XY-0050 wins with
  // 50 because the prefix is not looked at, so the next number is 51. With negative numbers alone
  // the highest is -3 and the next -2. The eleven-digit id needs 64 bits.
  const std::vector<Case> cases = {
      {"empty", {}, 1},
      {"gaps", {seed("VT-0001"), seed("VT-0007"), seed("VT-0012")}, 13},
      {"stored out of order",
       {seed("VT-0012", "captured", "Same"), seed("VT-0003", "paused", "Same"), seed("VT-0007", "blocked", "Same"),
        seed("VT-0001", "done", "Same")},
       13},
      {"odd ids",
       {seed("VT-abc"), seed("VT-"), seed("VT-12abc"), seed("VT- 42"), seed("VT--5"), seed("VT-0000"), seed("XY-0050"),
        seed("V"), seed("VT-1e3"), seed("VT-0x1F"), seed("VT-\xD9\xA3")},
       51},
      {"only ids without digits", {seed("VT-abc"), seed("VT-x9")}, 1},
      {"negative only", {seed("VT--7"), seed("VT--3")}, -2},
      {"beyond four digits", {seed("VT-12345678901"), seed("VT-0003")}, 12345678902},
      {"titles that differ slightly",
       {seed("VT-0001", "captured", "Same"), seed("VT-0002", "blocked", "same"), seed("VT-0003", "running", "Same "),
        seed("VT-0004", "paused", " Same"), seed("VT-0005", "captured", nfc), seed("VT-0006", "queued", nfd),
        seed("VT-0007", "rejected", nfc), seed("VT-0008", "abandoned", "Same"), seed("VT-0009", "captured", "Same"),
        seed("VT-0010", "captured",
             "Stra\xC3\x9F"
             "e"),
        seed("VT-0011", "captured", "\xF0\x9F\x90\x9B bug"), seed("VT-0012", "captured", "STRASSE")},
       13},
  };
  const char* closed = "('done', 'rejected', 'abandoned')";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Database db = Database::inMemory();
    db.write([&](Connection& conn) {
      for (std::size_t i = 0; i < c.seeds.size(); ++i) {
        auto row = fx::taskRow(c.seeds[i].id, c.seeds[i].state, 2, at(c.seeds[i].created));
        if (!c.seeds[i].title.empty()) row.title = c.seeds[i].title;
        row.insert(conn);
      }
    });
    TaskQueries q(db);
    // SUBSTR counts from 1, so position 4 skips the three characters of "VT-".
    auto scanned = fx::scalar(db.dbQueue(), "SELECT MAX(CAST(SUBSTR(id, 4) AS INTEGER)) FROM tasks NOT INDEXED");
    // MAX over an empty table is NULL, which the helper returns as text; stoll would throw on it,
    // so that case is answered first.
    std::int64_t fromScan = scanned == "NULL" ? 1 : std::stoll(scanned) + 1;
    EXPECT_EQ(q.nextSequence(), c.next);
    // Two checks, since the fixed number also catches a rule that the query and the scan could
    // both get wrong in the same way.
    EXPECT_EQ(q.nextSequence(), fromScan);
    for (const auto& title : probes) {
      // The scan has no ORDER BY, so the comparison below also ties findActiveDuplicates to the
      // row order that the scan yields.
      auto scan = db.read([&](Connection& conn) {
        return conn.fetchAll(std::string("SELECT id FROM tasks NOT INDEXED WHERE title = ? AND state NOT IN ") + closed,
                             {title}, [](const platform::sqlite::Row& r) { return r.get<std::string>(0); });
      });
      EXPECT_EQ(ids(q.findActiveDuplicates(title)), scan) << "title \"" << title << "\"";
    }
  }

  // States the order as a literal, independent of the scan: VT-0002 went in first and comes back
  // first, and the blocked task counts beside the captured one.
  TaskQueries q(seeded({{"VT-0002", "captured", 2, "2024-05-01 10:00:00", "default", "Same"},
                        {"VT-0001", "blocked", 2, "2024-05-01 10:00:00", "default", "Same"}}));
  EXPECT_EQ(ids(q.findActiveDuplicates("Same")), (std::vector<std::string>{"VT-0002", "VT-0001"}));
  // An empty database is enough, since EXPLAIN QUERY PLAN describes how a statement would run
  // without running it. What matters is that the indexes exist.
  Database plans = Database::inMemory();
  auto plan = [&](const std::string& sql, const platform::sqlite::Arguments& args) {
    return plans.read([&](Connection& conn) {
      return conn.fetchAll("EXPLAIN QUERY PLAN " + sql, args,
                           [](const platform::sqlite::Row& r) { return r.get<std::string>("detail"); });
    });
  };
  // A one-element result means the whole plan is one step. SQLite can use an index on an
  // expression only when the query spells the same expression, so changing this SUBSTR or CAST
  // without the index would bring the scan back.
  EXPECT_EQ(plan("SELECT MAX(CAST(SUBSTR(id, 4) AS INTEGER)) FROM tasks", {}),
            std::vector<std::string>{"SEARCH tasks USING INDEX idx_tasks_number"});
  // The index narrows by title alone; the state condition is then tested on the rows found, which
  // is why the plan mentions just title=?.
  EXPECT_EQ(plan("SELECT * FROM tasks WHERE title = ? AND state NOT IN (?, ?, ?)",
                 {"t", "done", "rejected", "abandoned"}),
            std::vector<std::string>{"SEARCH tasks USING INDEX idx_tasks_title (title=?)"});
}
