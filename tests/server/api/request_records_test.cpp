/*
 * Checks by table which JSON bodies the task, project and user request records accept, and the
 * exact message a rejected one gives. A case pairs a body with the function for its record type,
 * and runCases compares the text that function returns with the expected one. Success and failure
 * therefore go through the same comparison. The tables show that unknown keys are ignored, that a
 * null optional counts as absent, and that required values must be present with the right type.
 */
#include "platform/json/codec.h"
#include "server/api/device_records.h"
#include "server/api/project_records.h"
#include "server/api/task_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace vorantide::server {
namespace {

// Decodes a body and writes it again, so one expected text shows both what was read and what
// was left absent; a body that does not decode gives the error's message.
template <class R>
std::string reencode(std::string_view body) {
  // Only DecodingError becomes text; another exception type escapes and fails the test. The
  // "error: " prefix cannot be mistaken for an encoded record, which starts with a brace.
  try {
    return platform::json::encode(platform::json::decode<R>(body));
  } catch (const platform::json::DecodingError& e) {
    return std::string("error: ") + e.what();
  }
}

struct Case {
  const char* name;
  // The reencode instantiations share this signature whatever their record type, so one table can
  // mix several request types.
  std::function<std::string(std::string_view)> decode;
  std::string body;
  std::string expected;
};

void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // The trace names the case and its body, as the failing EXPECT_EQ sits in a shared loop. That
    // check is not fatal, so the remaining cases still run.
    SCOPED_TRACE(std::string(c.name) + ": " + c.body);
    EXPECT_EQ(c.decode(c.body), c.expected);
  }
}

// Output follows the record's key order, not the body's: the full create body starts with
// assignee, yet the expected text ends with it. Update accepts {} because none of its fields is
// required, and it keeps "" and false as given values instead of treating them as absent.
TEST(TaskRequestRecords, DecodeTable) {
  auto create = reencode<CreateTaskRequest>;
  auto update = reencode<UpdateTaskRequest>;
  auto state = reencode<StateUpdateRequest>;
  auto submit = reencode<SubmitRequest>;
  auto done = reencode<DoneRequest>;
  auto link = reencode<LinkRequest>;
  // An absent required key gives "Coding key ... not found", a null one "Value not found". With
  // several keys absent the first in record order is named, so a body without title and source
  // reports title. Array elements are named by index: ["a",3] fails at changes.1. For a body that
  // is not an object the path is empty.
  runCases({
      {"create minimal", create, R"({"title":"t","body":"b","source":"s"})",
       R"({"title":"t","body":"b","source":"s"})"},
      {"create full, extra key ignored", create,
       R"({"assignee":"a","creator":"c","executionSource":"manual","isAutoExecutable":true,"priority":"2",)"
       R"("taskType":"bug","project":"p","source":"s","originalBody":"o","body":"b","title":"t","extra":[1]})",
       R"({"title":"t","body":"b","originalBody":"o","source":"s","project":"p","taskType":"bug","priority":"2",)"
       R"("isAutoExecutable":true,"executionSource":"manual","creator":"c","assignee":"a"})"},
      {"create optional nulls are absent", create,
       R"({"title":"t","body":"b","source":"s","priority":null,"creator":null,"isAutoExecutable":null})",
       R"({"title":"t","body":"b","source":"s"})"},
      {"create priority as number", create, R"({"title":"t","body":"b","source":"s","priority":2})",
       "error: Type mismatch for `priority` key, expected `String` type."},
      {"create title null", create, R"({"title":null,"body":"b","source":"s"})",
       "error: Value not found for `title` key."},
      {"create without title and source names title", create, R"({"body":"b"})",
       "error: Coding key `title` not found."},
      {"create without source", create, R"({"title":"t","body":"b"})", "error: Coding key `source` not found."},
      {"create flag as text", create, R"({"title":"t","body":"b","source":"s","isAutoExecutable":"yes"})",
       "error: Type mismatch for `isAutoExecutable` key, expected `Bool` type."},
      {"create not an object", create, R"(["t"])", "error: Type mismatch for `` key, expected `Object` type."},
      {"update empty", update, "{}", "{}"},
      {"update some", update, R"({"priority":"1","creator":"","isAutoExecutable":false})",
       R"({"priority":"1","creator":"","isAutoExecutable":false})"},
      {"update priority as number", update, R"({"priority":1})",
       "error: Type mismatch for `priority` key, expected `String` type."},
      {"state", state, R"({"state":"done","reason":"r"})", R"({"state":"done","reason":"r"})"},
      {"state without reason", state, R"({"state":"paused"})", R"({"state":"paused"})"},
      {"state missing", state, R"({"reason":"r"})", "error: Coding key `state` not found."},
      {"submit empty changes", submit, R"({"plan":"p","changes":[]})", R"({"plan":"p","changes":[]})"},
      {"submit without changes", submit, R"({"plan":"p"})", "error: Coding key `changes` not found."},
      {"submit change not text", submit, R"({"plan":"p","changes":["a",3]})",
       "error: Type mismatch for `changes.1` key, expected `String` type."},
      {"submit change null", submit, R"({"plan":"p","changes":[null]})", "error: Value not found for `changes.0` key."},
      {"done", done, R"({"outcome":"shipped"})", R"({"outcome":"shipped"})"},
      {"done null", done, R"({"outcome":null})", "error: Value not found for `outcome` key."},
      {"link", link, R"({"relation":"blocks","linkedTaskID":"VT-0002"})",
       R"({"relation":"blocks","linkedTaskID":"VT-0002"})"},
      {"link key in other case", link, R"({"relation":"blocks","linkedTaskId":"VT-0002"})",
       "error: Coding key `linkedTaskID` not found."},
  });
  // A cut-off object, an empty body and form-style text are not JSON at all. Only the start of the
  // message is fixed here, leaving the detail after the colon free to vary.
  for (std::string_view body : {R"({"title":"t",)", "", "title=t"}) {
    EXPECT_THAT(create(body), ::testing::StartsWith("error: The given data was not valid input: ")) << body;
  }
}

// The member key is spelled userId and the variant userID is rejected, whereas the task link
// request uses linkedTaskID with a capital D. Updating a project needs the name even when only a
// description is sent.
TEST(ProjectRequestRecords, DecodeTable) {
  auto createProject = reencode<CreateProjectRequest>;
  auto updateProject = reencode<UpdateProjectRequest>;
  auto createUser = reencode<CreateUserRequest>;
  auto addMember = reencode<AddProjectMemberRequest>;
  runCases({
      {"create project", createProject, R"({"id":"p","name":"P","description":"d"})",
       R"({"id":"p","name":"P","description":"d"})"},
      {"create project null description", createProject, R"({"id":"p","name":"P","description":null})",
       R"({"id":"p","name":"P"})"},
      {"create project without description", createProject, R"({"id":"p","name":"P"})", R"({"id":"p","name":"P"})"},
      {"create project id as number", createProject, R"({"id":1,"name":"P"})",
       "error: Type mismatch for `id` key, expected `String` type."},
      {"update project without name", updateProject, R"({"description":"d"})", "error: Coding key `name` not found."},
      {"update project", updateProject, R"({"name":"N"})", R"({"name":"N"})"},
      {"create user", createUser, R"({"name":"ann","x":1})", R"({"name":"ann"})"},
      {"add member", addMember, R"({"userId":"user_1"})", R"({"userId":"user_1"})"},
      {"add member key userID", addMember, R"({"userID":"user_1"})", "error: Coding key `userId` not found."},
  });
}

TEST(APIErrorResponseRecord, HasExactlyCodeAndMessage) {
  APIErrorResponse error{"INVALID_INVITATION_CODE", "邀请码无效"};
  EXPECT_EQ(platform::json::encode(error), R"({"code":"INVALID_INVITATION_CODE","message":"邀请码无效"})");
  EXPECT_EQ(platform::json::decode<APIErrorResponse>(platform::json::encode(error)), error);
}

} // namespace
} // namespace vorantide::server
