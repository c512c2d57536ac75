/*
 * Pins the JSON text of the project, user and member records: which keys appear, in what order and
 * how times are written. The expected strings are complete, so a renamed key or a null written for
 * an absent count shows up. The shared instant carries 250 ms that the encoder cuts off, which is
 * why the decoded project list is compared with a copy whose times are floored to the second.
 */
#include "platform/json/codec.h"
#include "server/api/project_records.h"

#include <gtest/gtest.h>

namespace vorantide::server {
namespace {

using platform::time::Timestamp;
using namespace std::chrono_literals;

const Timestamp kAt = Timestamp(1709289000s) + 250ms;

// A count of 0 is written while an absent one drops its key, so a reader can tell "none" from "not
// counted".
TEST(ProjectRecords, CountsArePresentInListsAndAbsentInSingleAnswers) {
  ProjectDTO created{"p1", "Alpha", std::nullopt, std::nullopt, kAt};
  EXPECT_EQ(platform::json::encode(created), R"({"id":"p1","name":"Alpha","createdAt":"2024-03-01T10:30:00Z"})");

  ProjectListResponse list{{ProjectDTO{"p2", "Beta", "d", 0, kAt}, ProjectDTO{"p1", "Alpha", std::nullopt, 3, kAt}}};
  std::string json = platform::json::encode(list);
  EXPECT_EQ(
      json,
      R"({"projects":[{"id":"p2","name":"Beta","description":"d","memberCount":0,"createdAt":"2024-03-01T10:30:00Z"},)"
      R"({"id":"p1","name":"Alpha","memberCount":3,"createdAt":"2024-03-01T10:30:00Z"}]})");
  ProjectListResponse floored = list;
  for (auto& p : floored.projects) p.createdAt = platform::time::floorToSecond(p.createdAt);
  EXPECT_EQ(platform::json::decode<ProjectListResponse>(json), floored);

  UserListResponse users{{UserDTO{"user_1", "ann", 0, kAt}}};
  EXPECT_EQ(platform::json::encode(users),
            R"({"users":[{"id":"user_1","name":"ann","projectCount":0,"createdAt":"2024-03-01T10:30:00Z"}]})");
  EXPECT_EQ(platform::json::encode(UserDTO{"user_1", "ann", std::nullopt, kAt}),
            R"({"id":"user_1","name":"ann","createdAt":"2024-03-01T10:30:00Z"})");
}

TEST(ProjectRecords, MembersUseTheUserIdKey) {
  ProjectMemberListResponse members{{ProjectMemberDTO{"user_1", "ann", "member", kAt}}};
  std::string json = platform::json::encode(members);
  EXPECT_EQ(json,
            R"({"members":[{"userId":"user_1","name":"ann","role":"member","joinedAt":"2024-03-01T10:30:00Z"}]})");
  // Keys are case-sensitive: userID leaves the required userId absent. A time that cannot be
  // parsed is rejected with the same exception type.
  EXPECT_THROW(platform::json::decode<ProjectMemberDTO>(
                   R"({"userID":"user_1","name":"ann","role":"member","joinedAt":"2024-03-01T10:30:00Z"})"),
               platform::json::DecodingError);
  EXPECT_THROW(platform::json::decode<ProjectMemberDTO>(
                   R"({"userId":"user_1","name":"ann","role":"member","joinedAt":"yesterday"})"),
               platform::json::DecodingError);
}

// false is a value like true and keeps its key.
TEST(ProjectRecords, SuccessIsWrittenAsHeld) {
  EXPECT_EQ(platform::json::encode(SuccessResponse{true}), R"({"success":true})");
  EXPECT_EQ(platform::json::encode(SuccessResponse{false}), R"({"success":false})");
}

} // namespace
} // namespace vorantide::server
