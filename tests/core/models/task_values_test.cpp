/*
 * Checks the small value types a task is built from: its id, state, status group, priority, type
 * and execution source. Most tests are tables that turn text into a value and expect an empty
 * optional, or an exception for ids, when the text is not an exact accepted form. The state test
 * also walks all pairs of states against a second, hand-written transition table, so a change to
 * the rules has to be made in both places.
 */
#include "core/models/priority.h"
#include "core/models/task_execution_source.h"
#include "core/models/task_id.h"
#include "core/models/task_state.h"
#include "core/models/task_status_group.h"
#include "core/models/task_type.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vorantide::core {
namespace {

TEST(TaskIDTest, AcceptsOnlyVTAndFourASCIIDigits) {
  EXPECT_EQ(TaskID("VT-0001").rawValue(), "VT-0001");
  // Each text bends the format in one way: letter case, too few or too many digits, a blank in
  // front, a line feed behind, another separator, a letter among the digits, nothing at all, and
  // digits outside ASCII. The line feed matters because some pattern matchers let an end anchor
  // match before a final one.
  for (std::string bad : {"vt-0001", "VT-001", "VT-00001", " VT-0001", "VT-0001\n", "VT_0001", "VT-00a1", "",
                          "VT-\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4" /* Arabic-Indic digits */}) {
    try {
      TaskID id(bad);
      // ADD_FAILURE records the problem and lets the loop go on to the next text, where FAIL would
      // leave the test.
      ADD_FAILURE() << "accepted " << bad;
    } catch (const TaskIDError& e) {
      EXPECT_EQ(e, TaskIDError::invalidFormat(bad)) << "the error carries the text as given";
    }
  }
}

TEST(TaskIDTest, GenerateCoversExactlyZeroTo9999) {
  struct Case {
    std::int64_t seq;
    std::optional<std::string> id;
    std::string errorText;
  };
  // Numbers are padded with zeros to four places. 10000 needs five digits, and in -1 the sign
  // takes one of the four places, giving "VT--001"; both texts then break the id format, and the
  // error carries them.
  for (const auto& c : {Case{0, "VT-0000", ""}, Case{7, "VT-0007", ""}, Case{9999, "VT-9999", ""},
                        Case{10000, std::nullopt, "VT-10000"}, Case{-1, std::nullopt, "VT--001"}}) {
    if (c.id) {
      EXPECT_EQ(TaskID::generate(c.seq).rawValue(), *c.id);
    } else {
      try {
        TaskID::generate(c.seq);
        ADD_FAILURE() << "generated an id for " << c.seq;
      } catch (const TaskIDError& e) {
        EXPECT_EQ(e.kind(), TaskIDError::Kind::invalidFormat);
        EXPECT_EQ(e.text(), c.errorText);
      }
    }
  }
}

TEST(TaskStateTest, RawValuesRoundTripAndAreCaseSensitive) {
  for (TaskState s : allTaskStates) EXPECT_EQ(taskStateFromRawValue(rawValue(s)), s);
  EXPECT_EQ(rawValue(TaskState::waitingForConfirmation), "waitingForConfirmation");
  EXPECT_EQ(displayName(TaskState::waitingForConfirmation), "Waiting");
  EXPECT_EQ(displayName(TaskState::prReady), "PR Ready");
  EXPECT_EQ(taskStateFromRawValue("Done"), std::nullopt);
  EXPECT_EQ(taskStateFromRawValue("done "), std::nullopt);
  // A state added to the full list must also go into the progression or the side list, or the
  // sizes no longer add up.
  EXPECT_EQ(progressionStates.size() + sideStates.size(), allTaskStates.size());
}

TEST(TaskStateTest, TransitionTable) {
  using enum TaskState;
  // Every allowed (from, to) pair; everything else must be refused.
  auto allowed = [](TaskState from, TaskState to) {
    switch (to) {
    case captured: return from == running;
    case queued: return from == captured || from == rejected || from == reopened;
    case eligible: return from == queued || from == blocked || from == paused;
    case running: return from == eligible || from == waitingForConfirmation;
    case waitingForConfirmation: return from == running || from == done;
    case continuing: return from == waitingForConfirmation;
    case prReady: return from == continuing;
    case done: return from == captured || from == prReady;
    case reopened: return from == done;
    default: return true; // blocked, paused, rejected, abandoned from anywhere
    }
  };
  int allowedPairs = 0;
  for (TaskState from : allTaskStates) {
    for (TaskState to : allTaskStates) {
      EXPECT_EQ(canTransition(from, to), allowed(from, to)) << rawValue(from) << " -> " << rawValue(to);
      // The bool adds 0 or 1, so this counts what the code under test allows, not what the lambda
      // says.
      allowedPairs += canTransition(from, to);
    }
  }
  // The nine progression targets accept 1+3+3+2+2+1+1+2+1 = 16 sources. The four side states
  // accept all 13 states, which adds 52, for 68 allowed pairs out of 169.
  EXPECT_EQ(allowedPairs, 16 + 4 * 13);
  EXPECT_TRUE(canTransition(done, waitingForConfirmation));
  EXPECT_TRUE(canTransition(captured, done));
  // Staying in the same state is refused for progression states but allowed for the four side
  // states, because "from anywhere" includes the state itself.
  EXPECT_FALSE(canTransition(done, done));
  EXPECT_TRUE(canTransition(blocked, blocked));
  // Abandoned is not a source for any progression state, so work cannot resume from it directly.
  EXPECT_FALSE(canTransition(abandoned, queued));
}

TEST(TaskStatusGroupTest, MatchesExactStateNamesOnly) {
  struct Case {
    std::string state;
    std::optional<TaskStatusGroup> group;
  };
  for (const auto& c :
       {Case{"captured", TaskStatusGroup::queued}, Case{"reopened", TaskStatusGroup::queued},
        Case{"paused", TaskStatusGroup::queued}, Case{"continuing", TaskStatusGroup::running},
        Case{"waitingForConfirmation", TaskStatusGroup::needsYou}, Case{"rejected", TaskStatusGroup::needsYou},
        Case{"done", std::nullopt}, Case{"abandoned", std::nullopt}, Case{"Queued", std::nullopt},
        Case{" running", std::nullopt}}) {
    for (TaskStatusGroup g : allTaskStatusGroups) {
      // An empty optional equals no group, so "done" and the misspelled names must be refused by
      // all groups, while the other names must match exactly one.
      EXPECT_EQ(matches(g, c.state), c.group == g) << c.state;
    }
  }
  // The first argument is the group picked and the second the current filter: picking the current
  // group again clears it, anything else selects the picked group.
  EXPECT_EQ(toggled(TaskStatusGroup::running, TaskStatusGroup::running), std::nullopt);
  EXPECT_EQ(toggled(TaskStatusGroup::running, TaskStatusGroup::queued), TaskStatusGroup::running);
  EXPECT_EQ(toggled(TaskStatusGroup::running, std::nullopt), TaskStatusGroup::running);
}

TEST(PriorityTest, ReadsFromStringAndNumber) {
  struct Case {
    std::string text;
    std::optional<Priority> priority;
  };
  // The letter may be missing or in either case, but the digit must lie in 0 to 3, and blanks
  // around the text are not trimmed.
  for (const auto& c :
       {Case{"P3", Priority::p3}, Case{"3", Priority::p3}, Case{"p0", Priority::p0}, Case{"1", Priority::p1},
        Case{" p1", std::nullopt}, Case{"p4", std::nullopt}, Case{"", std::nullopt}, Case{"p2 ", std::nullopt}}) {
    EXPECT_EQ(priorityFromString(c.text), c.priority) << "\"" << c.text << "\"";
  }
  EXPECT_EQ(priorityFromRawValue(2), Priority::p2);
  EXPECT_EQ(priorityFromRawValue(-1), std::nullopt);
  EXPECT_EQ(priorityFromRawValue(4), std::nullopt);
  // Two priorities share one mark, so the emoji cannot be turned back into a priority.
  EXPECT_EQ(emoji(Priority::p1), emoji(Priority::p0));
  EXPECT_EQ(emoji(Priority::p2), "\xF0\x9F\x9F\xA1");
  EXPECT_EQ(displayName(Priority::p3), "P3");
}

TEST(TaskTypeTest, InferFindsBugKeywordsAfterUnicodeLowerCasing) {
  struct Case {
    std::string title, body;
    TaskType type;
  };
  // Keywords are found as plain substrings of title and body together, with no word boundaries.
  // That is why "prefix" makes a bug, and why lower-casing has to happen before the search.
  for (const auto& c : {
           Case{"Add a prefix option", "", TaskType::bug}, // "prefix" contains "fix"
           Case{"Errors on save", "", TaskType::bug},      // lower-cased contains "error"
           Case{"Tidy up", "the login 崩溃 again", TaskType::bug},
           Case{"ÉRROR", "", TaskType::task}, // lower-cased "érror", not "error"
           Case{"BUG", "", TaskType::bug},
           Case{"Write docs", "about the parser", TaskType::task},
           Case{"", "", TaskType::task},
       }) {
    EXPECT_EQ(inferTaskType(c.title, c.body), c.type) << c.title << " / " << c.body;
  }
  // The blank between title and body joins them: "bu" + " " + "g" is no keyword.
  EXPECT_EQ(inferTaskType("bu", "g"), TaskType::task);
  EXPECT_EQ(taskTypeFromRawValue("Bug"), std::nullopt);
}

TEST(TaskExecutionSourceTest, CommandLineAndRawForms) {
  struct Case {
    std::string text;
    std::optional<TaskExecutionSource> cli, raw;
  };
  using enum TaskExecutionSource;
  // The command line takes the hyphenated and short forms besides the raw ones, while the raw
  // parser takes just the underscore spelling. Neither folds case or accepts a blank in place of
  // the separator.
  for (const auto& c :
       {Case{"manual", manual, manual}, Case{"ai", aiRecommended, std::nullopt},
        Case{"ai-recommended", aiRecommended, std::nullopt}, Case{"ai_recommended", aiRecommended, aiRecommended},
        Case{"ai-confirmed", aiConfirmed, std::nullopt}, Case{"ai_confirmed", aiConfirmed, aiConfirmed},
        Case{"AI", std::nullopt, std::nullopt}, Case{"ai confirmed", std::nullopt, std::nullopt}}) {
    EXPECT_EQ(taskExecutionSourceFromCLIValue(c.text), c.cli) << c.text;
    EXPECT_EQ(taskExecutionSourceFromRawValue(c.text), c.raw) << c.text;
  }
}

} // namespace
} // namespace vorantide::core
