// Arbitrary JSON texts as request bodies of the API, and as WeChat's answer to a code exchange.
//
// The first input byte picks the record, the rest is the body. Decoding may refuse the text, but
// only with a DecodingError: the routes turn that into a 400, and anything else into a 500. A body
// that decodes must encode, and its encoded form must decode to a record that encodes to the same
// text: a record that reads a field under one key and writes it under another, or loses a value
// on the way, shows up as a difference there.

#include "platform/json/codec.h"
#include "server/api/device_records.h"
#include "server/api/project_records.h"
#include "server/api/task_records.h"
#include "server/services/wechat_session_response.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace json = vorantide::platform::json;
using namespace vorantide::server;

void fail(const char* record, const char* what) {
  std::fprintf(stderr, "api_records_fuzzer: %s: %s\n", record, what);
  std::abort();
}

template <class T>
std::optional<T> tryDecode(std::string_view text) {
  try {
    return json::decode<T>(text);
  } catch (const json::DecodingError&) {
    return std::nullopt;
  }
}

template <class T>
void roundTrip(const char* record, std::string_view text) {
  std::optional<T> value = tryDecode<T>(text);
  if (!value) return;
  std::string first = json::encode(*value);
  std::optional<T> again = tryDecode<T>(first);
  if (!again) fail(record, "its own encoding does not decode");
  if (json::encode(*again) != first) fail(record, "encoding is not stable across a decode");
}

// WeChat's answer is read under snake-case keys and written under the field names, so its
// encoding is no input for it; it must still decode or refuse cleanly, and encode.
void wechatAnswer(std::string_view text) {
  std::optional<WechatSessionResponse> value = tryDecode<WechatSessionResponse>(text);
  if (value) (void)json::encode(*value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 13) {
  case 0: roundTrip<CreateTaskRequest>("CreateTaskRequest", text); break;
  case 1: roundTrip<UpdateTaskRequest>("UpdateTaskRequest", text); break;
  case 2: roundTrip<StateUpdateRequest>("StateUpdateRequest", text); break;
  case 3: roundTrip<SubmitRequest>("SubmitRequest", text); break;
  case 4: roundTrip<DoneRequest>("DoneRequest", text); break;
  case 5: roundTrip<LinkRequest>("LinkRequest", text); break;
  case 6: roundTrip<CreateProjectRequest>("CreateProjectRequest", text); break;
  case 7: roundTrip<UpdateProjectRequest>("UpdateProjectRequest", text); break;
  case 8: roundTrip<CreateUserRequest>("CreateUserRequest", text); break;
  case 9: roundTrip<AddProjectMemberRequest>("AddProjectMemberRequest", text); break;
  case 10: roundTrip<DeviceRegistrationRequest>("DeviceRegistrationRequest", text); break;
  case 11: roundTrip<SilentLoginRequest>("SilentLoginRequest", text); break;
  case 12: wechatAnswer(text); break;
  }
  return 0;
}
