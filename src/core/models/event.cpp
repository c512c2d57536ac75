/*
 * Turns events into flat JSON objects and back. Two tables built from the alternatives of
 * Event::Case, one of wire names and one of decoders, share the variant's index: decoding finds
 * the index of the name, reads the task ID and timestamp common to all cases, and calls the
 * decoder at that index. Encoding uses std::visit, which picks the encodeFields overload for the
 * case held. A new case needs a place in the variant and either its own encodeFields overload and
 * decodeCase branch or membership in one of the three concepts; otherwise the code does not
 * compile.
 */
#include "core/models/event.h"

#include "core/models/model_json.h"

#include <array>
#include <utility>

namespace vorantide::core {
namespace {

using platform::json::ObjectReader;
using platform::json::ObjectWriter;
using Timestamp = Event::Timestamp;

// Expands to one wireName per variant alternative, in variant order: element 0 is "task_created",
// element 1 is "task_queued". Since the names are taken from the cases themselves, the table
// follows the variant when a case is added or moved.
template <std::size_t... I>
constexpr auto wireNamesOf(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::variant_alternative_t<I, Event::Case>::wireName...};
}

constexpr auto kWireNames = wireNamesOf(std::make_index_sequence<std::variant_size_v<Event::Case>>());

// ---- the fields between "taskID" and "timestamp", per case ----------------------------------

template <class C>
concept NoFields = std::is_same_v<C, Event::TaskQueued> || std::is_same_v<C, Event::TaskStarted> ||
    std::is_same_v<C, Event::ConfirmationApproved> || std::is_same_v<C, Event::TaskContinuing> ||
    std::is_same_v<C, Event::TaskReset> || std::is_same_v<C, Event::TodayTagSet> ||
    std::is_same_v<C, Event::TodayTagCleared>;

template <class C>
concept ReasonOnly = std::is_same_v<C, Event::ConfirmationRejected> || std::is_same_v<C, Event::TaskBlocked> ||
    std::is_same_v<C, Event::TaskPaused> || std::is_same_v<C, Event::TaskRejected> ||
    std::is_same_v<C, Event::TaskReopened> || std::is_same_v<C, Event::TaskAbandoned>;

// The cases named here share one encoding and one decoding. decodeCase fills them by position, so
// relation and linkedTaskID must stand between taskID and timestamp in that order.
template <class C>
concept LinkChange = std::is_same_v<C, Event::TaskLinked> || std::is_same_v<C, Event::TaskUnlinked>;

// Writes nothing, yet has to exist: std::visit in encode must compile for every case, including
// those without fields of their own.
template <NoFields C>
void encodeFields(ObjectWriter&, const C&) {}
template <ReasonOnly C>
void encodeFields(ObjectWriter& out, const C& e) {
  out.field("reason", e.reason);
}
template <LinkChange C>
void encodeFields(ObjectWriter& out, const C& e) {
  out.field("relation", e.relation);
  out.field("linkedTaskID", e.linkedTaskID);
}
void encodeFields(ObjectWriter& out, const Event::TaskCreated& e) {
  out.field("title", e.title);
  out.field("body", e.body);
  // Written even when the event has none, so such an event decodes to one whose originalBody holds
  // the body, and the two compare unequal.
  out.field("originalBody", e.originalBody.value_or(e.body));
  out.field("source", e.source);
  out.field("taskType", e.taskType);
  out.field("priority", e.priority);
  out.field("project", e.project);
  out.field("isAutoExecutable", e.isAutoExecutable);
  out.field("executionSource", e.executionSource);
  out.field("creator", e.creator);
  out.field("assignee", e.assignee);
}
void encodeFields(ObjectWriter& out, const Event::TaskWaitingForConfirmation& e) {
  out.field("plan", e.plan);
  out.field("changes", e.changes);
}
void encodeFields(ObjectWriter& out, const Event::TaskPRReady& e) { out.field("prURL", e.prURL); }
void encodeFields(ObjectWriter& out, const Event::TaskCompleted& e) { out.field("outcome", e.outcome); }
void encodeFields(ObjectWriter& out, const Event::TaskPriorityUpdated& e) { out.field("priority", e.priority); }
void encodeFields(ObjectWriter& out, const Event::TaskProjectUpdated& e) { out.field("project", e.project); }
void encodeFields(ObjectWriter& out, const Event::TaskStateUpdated& e) { out.field("state", e.state); }
void encodeFields(ObjectWriter& out, const Event::TaskBodyUpdated& e) { out.field("body", e.body); }
void encodeFields(ObjectWriter& out, const Event::TaskSessionLinked& e) { out.field("sessionID", e.sessionID); }
void encodeFields(ObjectWriter& out, const Event::WorkLogRecorded& e) { out.field("entry", e.entry); }
void encodeFields(ObjectWriter& out, const Event::TaskCreatorUpdated& e) { out.field("creator", e.creator); }
void encodeFields(ObjectWriter& out, const Event::TaskAssigneeUpdated& e) { out.field("assignee", e.assignee); }
void encodeFields(ObjectWriter& out, const Event::TaskAutoExecutableUpdated& e) {
  out.field("isAutoExecutable", e.isAutoExecutable);
}

// Only the branch for C is instantiated, so each branch may use initialisers that fit its own case
// alone. Most are positional and depend on the member order in the struct. The caller has already
// read id and ts; id is moved into the result.
template <class C>
C decodeCase(const ObjectReader& in, TaskID&& id, Timestamp ts) {
  if constexpr (NoFields<C>) {
    return C{std::move(id), ts};
  } else if constexpr (ReasonOnly<C>) {
    return C{std::move(id), in.required<std::string>("reason"), ts};
  } else if constexpr (LinkChange<C>) {
    auto relation = in.required<TaskLinkType>("relation");
    return C{std::move(id), relation, in.required<TaskID>("linkedTaskID"), ts};
  } else if constexpr (std::is_same_v<C, Event::TaskCreated>) {
    Event::TaskCreated e{.taskID = std::move(id)};
    e.title = in.required<std::string>("title");
    e.body = in.required<std::string>("body");
    // Falls back to e.body, so the body has to be read first.
    e.originalBody = in.optional<std::string>("originalBody").value_or(e.body);
    e.source = in.required<std::string>("source");
    // The fallbacks here and in the next three lines repeat the member defaults of TaskCreated;
    // change both together, or a decoded event will differ from one built directly.
    e.taskType = in.optional<TaskType>("taskType").value_or(TaskType::task);
    e.priority = in.optional<Priority>("priority").value_or(Priority::p2);
    e.project = in.optional<std::string>("project").value_or(std::string(Project::legacyTaskProjectID));
    e.isAutoExecutable = in.optional<bool>("isAutoExecutable").value_or(false);
    e.executionSource = in.optional<TaskExecutionSource>("executionSource");
    e.creator = in.optional<std::string>("creator");
    e.assignee = in.optional<std::string>("assignee");
    e.timestamp = ts;
    return e;
  } else if constexpr (std::is_same_v<C, Event::TaskWaitingForConfirmation>) {
    auto plan = in.required<std::string>("plan");
    return C{std::move(id), std::move(plan), in.required<std::vector<std::string>>("changes"), ts};
  } else if constexpr (std::is_same_v<C, Event::TaskPRReady>) {
    return C{std::move(id), in.required<std::string>("prURL"), ts};
  } else if constexpr (std::is_same_v<C, Event::TaskCompleted>) {
    return C{std::move(id), in.required<std::string>("outcome"), ts};
  } else if constexpr (std::is_same_v<C, Event::TaskPriorityUpdated>) {
    return C{std::move(id), in.required<Priority>("priority"), ts};
  } else if constexpr (std::is_same_v<C, Event::TaskProjectUpdated>) {
    return C{std::move(id), in.required<std::string>("project"), ts};
  } else if constexpr (std::is_same_v<C, Event::TaskStateUpdated>) {
    return C{std::move(id), in.required<TaskState>("state"), ts};
  } else if constexpr (std::is_same_v<C, Event::TaskBodyUpdated>) {
    return C{std::move(id), in.required<std::string>("body"), ts};
  } else if constexpr (std::is_same_v<C, Event::TaskSessionLinked>) {
    return C{std::move(id), in.required<std::string>("sessionID"), ts};
  } else if constexpr (std::is_same_v<C, Event::WorkLogRecorded>) {
    return C{std::move(id), in.required<WorkLogEntry>("entry"), ts};
  } else if constexpr (std::is_same_v<C, Event::TaskCreatorUpdated>) {
    // A missing key is accepted and gives none, which clears the creator; the assignee case below
    // works the same way.
    return C{std::move(id), in.optional<std::string>("creator"), ts};
  } else if constexpr (std::is_same_v<C, Event::TaskAssigneeUpdated>) {
    return C{std::move(id), in.optional<std::string>("assignee"), ts};
  } else if constexpr (std::is_same_v<C, Event::TaskAutoExecutableUpdated>) {
    // Required although the struct defaults it to false: an update without the key is an error,
    // not a silent false.
    return C{std::move(id), in.required<bool>("isAutoExecutable"), ts};
  } else {
    // The condition depends on C, so it is checked only for a case that reaches this branch; a
    // plain false could fail before C is known.
    static_assert(sizeof(C) == 0, "every event case needs its decoding");
  }
}

using CaseDecoder = Event (*)(const ObjectReader&, TaskID&&, Timestamp);

template <std::size_t... I>
constexpr auto caseDecodersOf(std::index_sequence<I...>) {
  // One captureless lambda per index, each converted to a plain function pointer. This is how an
  // index found at run time reaches the type decodeCase needs at compile time.
  return std::array<CaseDecoder, sizeof...(I)>{[](const ObjectReader& in, TaskID&& id, Timestamp ts) -> Event {
    return decodeCase<std::variant_alternative_t<I, Event::Case>>(in, std::move(id), ts);
  }...};
}

const auto kCaseDecoders = caseDecodersOf(std::make_index_sequence<std::variant_size_v<Event::Case>>());

} // namespace

// The reference points into the variant, so it holds only while this event lives and keeps its
// case; assigning another case through value() ends it.
const TaskID& Event::taskID() const {
  return std::visit([](const auto& e) -> const TaskID& { return e.taskID; }, value_);
}

Event::Timestamp Event::timestamp() const {
  return std::visit([](const auto& e) { return e.timestamp; }, value_);
}

std::string_view Event::wireName() const { return kWireNames[value_.index()]; }

// The vector is built on the first call and kept, so the returned reference stays valid between
// calls.
const std::vector<std::string_view>& Event::allWireNames() {
  static const std::vector<std::string_view> names(kWireNames.begin(), kWireNames.end());
  return names;
}

Event Event::decode(const ObjectReader& in) {
  auto type = in.required<std::string>("type");
  // An exact, linear search: "task_started" stops at index 2, an unknown name at the table's size.
  std::size_t index = 0;
  while (index < kWireNames.size() && kWireNames[index] != type) ++index;
  // This has to throw, because index is now one past the end of kCaseDecoders.
  if (index == kWireNames.size()) in.at("type").dataCorrupted("Unknown event type \"" + type + "\".");
  TaskID id = in.required<TaskID>("taskID");
  // Read before the case's own keys although encode writes it after them, so a bad timestamp is
  // reported ahead of a bad "reason".
  Timestamp ts = in.required<Timestamp>("timestamp");
  return kCaseDecoders[index](in, std::move(id), ts);
}

void Event::encode(ObjectWriter& out) const {
  out.field("type", std::string(wireName()));
  out.field("taskID", taskID());
  std::visit([&](const auto& e) { encodeFields(out, e); }, value_);
  out.field("timestamp", timestamp());
}

} // namespace vorantide::core
