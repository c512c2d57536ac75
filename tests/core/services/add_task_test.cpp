/*
 * Adds tasks through the service and compares what ends up in the event ledger, the projection row
 * and the lock file. A request is first checked for duplicate titles and unknown linked tasks;
 * after that the lock is taken, an id is chosen, and the events reach the ledger and the
 * projection. The failure tests tell the two stages apart: an early refusal leaves another
 * holder's lock untouched, a later one must release its own. The stepping clock of the fixture is
 * shared by test and service, so a test reads the coming time with peek before it calls.
 */
#include "service_fixture.h"

#include "platform/json/decoding_error.h"

#include <gmock/gmock.h>

namespace vorantide::core::service_test {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;

// Gives these tests their own suite. State comes from ServiceTest and is built anew for each test,
// which is why ids start at VT-0001 every time.
class AddTaskTest : public ServiceTest {};

TEST_F(AddTaskTest, CreatesTheTaskFromOneEventAndReleasesTheLock) {
  // Has to be read before the call: peek shows the time the next event will carry without using it
  // up.
  Timestamp created = clock_.peek();
  TaskID id = add("Write the release notes", {.body = "for 2.0", .source = "cli", .priority = Priority::p1});

  EXPECT_EQ(id.rawValue(), "VT-0001");
  ASSERT_THAT(ledgerEvents(), SizeIs(1));
  // No originalBody, type or project was given: the original body is taken from the body, the type
  // is task and the project is default.
  EXPECT_EQ(ledgerEvents()[0], Event(Event::TaskCreated{
                                   .taskID = id,
                                   .title = "Write the release notes",
                                   .body = "for 2.0",
                                   .originalBody = "for 2.0",
                                   .source = "cli",
                                   .taskType = TaskType::task,
                                   .priority = Priority::p1,
                                   .project = "default",
                                   .timestamp = created,
                               }));
  // The day file is named after the date of the event.
  EXPECT_TRUE(fs::exists(eventsDir() / "2025-03-01.jsonl"));
  EXPECT_FALSE(fs::exists(lockPath()));

  TaskRow task = row(id);
  EXPECT_EQ(task.state, "captured");
  EXPECT_EQ(task.priority, 1);
  EXPECT_EQ(task.createdAt, created) << "the whole second the ledger keeps, not the clock's fraction";
  EXPECT_EQ(add("Second").rawValue(), "VT-0002");
}

TEST_F(AddTaskTest, RefusalsBeforeTheLockWriteNothing) {
  // One captured, one finished and one blocked task. The snapshot of the ledger comes after these
  // changes, so it can differ later only if a refused request wrote something.
  TaskID open = add("Fix the login page");
  TaskID finished = add("Old chore");
  service().completeTask(finished, "done");
  TaskID blocked = add("Blocked chore");
  service().blockTask(blocked, "waiting");
  const auto ledgerBefore = readFile(eventsDir() / "2025-03-01.jsonl");

  struct Case {
    const char* name;
    AddTaskRequest task;
    ServiceError expected;
  };
  const TaskID unknownA("VT-0042"), unknownB("VT-0043");
  // The order of the checks shows in the errors. A known id ahead of VT-0042 proves that the
  // search goes on past the first entry. With both lists bad, VT-0043 is named although VT-0042 is
  // the lower number, because blockedBy is looked at before blocks.
  const std::vector<Case> cases{
      {"duplicate of an open task",
       {.title = "Fix the login page"},
       ServiceError::duplicateTask(open.rawValue(), "Fix the login page", "captured")},
      {"duplicate of a blocked task",
       {.title = "Blocked chore"},
       ServiceError::duplicateTask(blocked.rawValue(), "Blocked chore", "blocked")},
      {"unknown blocker", {.title = "New", .blockedBy = {open, unknownA}}, ServiceError::taskNotFound("VT-0042")},
      {"unknown blocked task", {.title = "New", .blocks = {unknownB}}, ServiceError::taskNotFound("VT-0043")},
      {"both lists bad: blockedBy first",
       {.title = "New", .blockedBy = {unknownB}, .blocks = {unknownA}},
       ServiceError::taskNotFound("VT-0043")},
      {"duplicate comes before the blockers",
       {.title = "Fix the login page", .blockedBy = {unknownA}},
       ServiceError::duplicateTask(open.rawValue(), "Fix the login page", "captured")},
  };
  // A fresh lock of another holder: a check that ran after taking the lock would report the lock.
  const std::string foreignLock = placeForeignLock();
  for (const auto& c : cases) {
    auto error = errorOf<ServiceError>([&] { service().addTask(c.task); });
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(*error, c.expected) << c.name;
  }
  EXPECT_EQ(readFile(lockPath()), foreignLock) << "a refused call never touches the lock";
  EXPECT_EQ(readFile(eventsDir() / "2025-03-01.jsonl"), ledgerBefore);
  // The three tasks from the setup, the finished one included, so no refused request left a row.
  EXPECT_THAT(service().listTasks(std::nullopt, std::nullopt), SizeIs(3));
}

TEST_F(AddTaskTest, DuplicatesOfFinishedTasksOrWithForceAreCreated) {
  TaskID first = add("Rotate the keys");
  EXPECT_EQ(add("Rotate the keys", {.force = true}).rawValue(), "VT-0002");
  // The unary plus turns each lambda into a plain function pointer. Lambdas have distinct types,
  // and the list needs one common type.
  for (auto finish : {+[](const VorantideService&s, const TaskID&id) { s.completeTask(id, "ok"); },
                      +[](const VorantideService&s, const TaskID&id) { s.abandonTask(id, "no"); },
                      +[](const VorantideService&s, const TaskID&id) { s.updateTaskState(id, TaskState::rejected); }}) {
    // The listing includes finished tasks, so later rounds close them again in another way. Round
    // one completes two tasks and adds a third, round two abandons those three and adds a fourth,
    // and round three rejects four.
    for (const auto& task : service().listTasks(std::nullopt, std::nullopt)) {
      if (task.title == "Rotate the keys") finish(service(), TaskID(task.id));
    }
    // Added without force, so a single open task of this title would make it throw.
    EXPECT_NO_THROW(add("Rotate the keys")) << "only finished tasks hold the title";
  }
  EXPECT_EQ(row(first).title, "Rotate the keys");
}

TEST_F(AddTaskTest, PastVT9999TheIdFailsAfterTheLockAndTheLockIsReleased) {
  // Written straight into an earlier day's file, past the service, to reach the last four-digit
  // number without adding thousands of tasks.
  writeFile(eventsDir() / "2025-01-01.jsonl", line(Event::TaskCreated{.taskID = TaskID("VT-9999"),
                                                                      .title = "Last",
                                                                      .body = "",
                                                                      .source = "import",
                                                                      .timestamp = at(1'735'725'600)}));
  // Brings the handwritten line into the projection, from which the next number is chosen.
  service().rebuildProjection();
  const auto ledgerBefore = ledgerEvents();

  auto error = errorOf<TaskIDError>([&] { add("One too many"); });
  ASSERT_TRUE(error);
  // The next number is 10000, and an id with five digits is refused by TaskID rather than wrapped
  // or shortened.
  EXPECT_EQ(*error, TaskIDError::invalidFormat("VT-10000"));
  EXPECT_FALSE(fs::exists(lockPath()));
  EXPECT_EQ(ledgerEvents(), ledgerBefore);
}

TEST_F(AddTaskTest, AProjectListThatDoesNotLoadFailsAfterTheLockAndTheLockIsReleased) {
  add("First");
  const auto ledgerBefore = ledgerEvents();
  // Well-formed JSON, but an object where a list belongs, so loading the projects fails with a
  // DecodingError.
  writeFile(service().projectStore().filePath(), "{\"not\": \"a list\"}");

  EXPECT_THROW(add("Second"), platform::json::DecodingError);
  EXPECT_FALSE(fs::exists(lockPath()));
  EXPECT_EQ(ledgerEvents(), ledgerBefore);
  EXPECT_THAT(service().listTasks(std::nullopt, std::nullopt), SizeIs(1));
}

TEST_F(AddTaskTest, ExecutionSourceRule) {
  struct Case {
    bool isAutoExecutable;
    std::optional<TaskExecutionSource> given;
    std::optional<std::string> storedSource;
    bool storedFlag;
  };
  // Without a source, the flag decides: true is stored with "manual", false with no source. A
  // given source is kept and also switches the flag on, so false with aiConfirmed is stored as
  // true.
  const Case cases[] = {
      {true, std::nullopt, "manual", true},
      {true, TaskExecutionSource::aiRecommended, "ai_recommended", true},
      {false, std::nullopt, std::nullopt, false},
      {false, TaskExecutionSource::aiConfirmed, "ai_confirmed", true},
  };
  // Numbers the titles, so that no case is refused as a duplicate of the one before.
  int n = 0;
  for (const auto& c : cases) {
    TaskID id =
        add("Task " + std::to_string(++n), {.isAutoExecutable = c.isAutoExecutable, .executionSource = c.given});
    TaskRow task = row(id);
    EXPECT_EQ(task.executionSource, c.storedSource) << n;
    EXPECT_EQ(task.isAutoExecutable, c.storedFlag) << n;
    // Kept in a local because the pointer taken from its last event points into it. That last
    // event is the creation, as these requests have no links.
    const std::vector<Event> events = ledgerEvents();
    const auto* event = events.back().getIf<Event::TaskCreated>();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->isAutoExecutable, c.storedFlag) << "the ledger holds the decided values too";
  }
}

TEST_F(AddTaskTest, CreatorAndAssigneeComeFromTheTextUnlessGiven) {
  using Opt = std::optional<std::string>;
  struct Case {
    const char* title;
    const char* body;
    Opt creator, assignee;                 // given
    Opt expectedCreator, expectedAssignee; // stored
  };
  // Braces without a value leave the field to the text, while an empty string is a given value and
  // is stored as it is. The two fields are decided separately: with the creator given, the
  // assignee still comes from its label. A mention at the start of the body sets the assignee;
  // "@bob created" names the creator, and in a later line it sets nothing else. A leading "by"
  // names the creator, but "written by hand" does not.
  const Case cases[] = {
      {"Plain", "no labels here", {}, {}, {}, {}},
      {"Report", "Creator: alice\nsteps", {}, {}, "alice", {}},
      {"报告", "创建人：张三，其他", {}, {}, "张三", {}},
      {"Mention", "@bob please look", {}, {}, {}, "bob"},
      {"Created", "@bob created this", {}, {}, "bob", "bob"},
      {"Inline", "first line\nsee @bob created it", {}, {}, "bob", {}},
      {"written by hand", "nothing else", {}, {}, {}, {}},
      {"Signed", "by carol\nthe rest", {}, {}, "carol", {}},
      {"by dave", "the title is the first line", {}, {}, "dave", {}},
      {"Explicit", "Creator: alice\nassignee: erin", "", "zoe", "", "zoe"},
      {"Half given", "Creator: alice\nassignee: erin", "frank", {}, "frank", "erin"},
  };
  int n = 0;
  for (const auto& c : cases) {
    TaskID id = add(c.title, {.body = c.body, .creator = c.creator, .assignee = c.assignee, .force = true});
    TaskRow task = row(id);
    EXPECT_EQ(task.creator, c.expectedCreator) << c.title << " #" << ++n;
    EXPECT_EQ(task.assignee, c.expectedAssignee) << c.title;
  }
}

TEST_F(AddTaskTest, TypeProjectAndOriginalBody) {
  TaskID bug = add("App crashes on start", {.body = "see the 崩溃 log"});
  EXPECT_EQ(row(bug).type, "bug");
  TaskID typed = add("Fix typo", {.taskType = TaskType::task});
  EXPECT_EQ(row(typed).type, "task") << "a given type wins over inference";

  // With no project in the request, the name found in the title decides; the next request shows
  // that a given project wins over it.
  TaskID keyword = add("Review the alderwick import");
  EXPECT_EQ(row(keyword).project, "alderwick");
  TaskID explicitProject = add("Review the alderwick export", {.project = "brambleton"});
  EXPECT_EQ(row(explicitProject).project, "brambleton");
  TaskID emptyProject = add("Something", {.project = ""});
  EXPECT_EQ(row(emptyProject).project, "default") << "an empty project counts as none";

  TaskID original = add("Edited", {.body = "clean", .originalBody = "raw text"});
  EXPECT_EQ(row(original).originalBody, "raw text");
  EXPECT_EQ(row(original).body, "clean");

  // The type stays bug although the title speaks of a feature, and the missing priority is stored
  // as 2.
  TaskID viaBug = service().addBug("New feature request", "wanted", std::nullopt, "mail", std::nullopt, false);
  TaskRow asBug = row(viaBug);
  EXPECT_EQ(asBug.type, "bug");
  EXPECT_EQ(asBug.priority, 2);
  EXPECT_FALSE(asBug.isAutoExecutable);
  EXPECT_EQ(asBug.executionSource, std::nullopt);
}

TEST_F(AddTaskTest, LinkEventsFollowTheCreationAtOneLaterTime) {
  // The declarators run from left to right, so the three tasks get rising ids and creation times.
  TaskID a = add("A"), b = add("B"), c = add("C");
  Timestamp createdAt = clock_.peek();
  // The clock moves one second per reading. The creation takes the first and the links together
  // take the second; a reading per link would put the last one three seconds after the creation.
  Timestamp linkedAt = createdAt + std::chrono::seconds(1);
  TaskID task = add("Depends", {.blockedBy = {a, b}, .blocks = {c}});

  auto events = ledgerEvents();
  // Three creations from the setup, then the new creation at index 3 and its three links,
  // blockedBy before blocks and in the order given.
  ASSERT_THAT(events, SizeIs(7));
  EXPECT_EQ(events[3].timestamp(), createdAt);
  EXPECT_TRUE(events[3].is<Event::TaskCreated>());
  EXPECT_THAT(std::vector<Event>(events.begin() + 4, events.end()),
              ElementsAre(Event(Event::TaskLinked{task, TaskLinkType::blockedBy, a, linkedAt}),
                          Event(Event::TaskLinked{task, TaskLinkType::blockedBy, b, linkedAt}),
                          Event(Event::TaskLinked{task, TaskLinkType::blocks, c, linkedAt})));

  // The context orders by the linked tasks, not by the links, so B comes before A although A was
  // linked first.
  auto context = service().linkContext(task);
  ASSERT_THAT(context.blockedBy, SizeIs(2));
  EXPECT_EQ(context.blockedBy[0].id, b.rawValue()) << "newest linked task first";
  EXPECT_EQ(context.blockedBy[1].id, a.rawValue());
  ASSERT_THAT(context.blocks, SizeIs(1));
  EXPECT_EQ(context.blocks[0].id, c.rawValue());
}

} // namespace
} // namespace vorantide::core::service_test
