/*
 * Builds, reads, writes and compares the silent login answer, a variant holding one of three
 * cases. The factories choose the case, and kind() derives it from the variant's index, which
 * encode and operator== switch on before touching the case's values. Decode goes the other way,
 * from the status word to a factory.
 */
#include "server/api/silent_login_response.h"

#include "platform/json/codec.h"
#include "server/api/api_error_response.h"
#include "server/api/wire_equality.h"

namespace vorantide::server {
namespace {

// The envelope's keys and status words, written by hand because the shape depends on the case.
constexpr std::string_view kStatusKey = "status";
constexpr std::string_view kDataKey = "data";
constexpr std::string_view kErrorKey = "error";

constexpr std::string_view kSuccess = "success";
constexpr std::string_view kError = "error";
constexpr std::string_view kNotAuthorized = "not_authorized";

} // namespace

SilentLoginResponse SilentLoginResponse::success(SilentLoginData data) {
  return SilentLoginResponse(Value(std::in_place_type<SilentLoginData>, std::move(data)));
}

// kind() casts the variant's index, so Kind and the alternatives of Value must stay in the same
// order: Failure is alternative 1 and Kind::failure is 1.
SilentLoginResponse SilentLoginResponse::failure(std::string code, std::string message) {
  return SilentLoginResponse(Value(std::in_place_type<Failure>, Failure{std::move(code), std::move(message)}));
}

SilentLoginResponse SilentLoginResponse::notAuthorized() {
  return SilentLoginResponse(Value(std::in_place_type<NotAuthorized>));
}

// The status is read first because it decides which other key is needed; with "not_authorized",
// neither "data" nor "error" is looked at.
SilentLoginResponse SilentLoginResponse::decode(const platform::json::ObjectReader& in) {
  auto status = in.required<std::string>(kStatusKey);
  if (status == kSuccess) return success(in.required<SilentLoginData>(kDataKey));
  if (status == kNotAuthorized) return notAuthorized();
  // Same shape as the registration envelope's error object: "code", then "message", both required.
  auto error = in.required<APIErrorResponse>(kErrorKey);
  return failure(std::move(error.code), std::move(error.message));
}

// A failure is written with the word "error" whatever status it was read from: one decoded from
// "denied" goes out as "error".
void SilentLoginResponse::encode(platform::json::ObjectWriter& out) const {
  switch (kind()) {
  case Kind::success:
    out.field(kStatusKey, std::string(kSuccess));
    out.field(kDataKey, data());
    break;
  case Kind::failure: {
    out.field(kStatusKey, std::string(kError));
    out.field(kErrorKey, APIErrorResponse{code(), message()});
    break;
  }
  case Kind::notAuthorized: out.field(kStatusKey, std::string(kNotAuthorized)); break;
  }
}

// Failure and NotAuthorized have no equality of their own, so the cases are compared by hand. The
// kinds must be matched first, or an accessor could throw on b.
bool operator==(const SilentLoginResponse& a, const SilentLoginResponse& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
  case SilentLoginResponse::Kind::success: return a.data() == b.data();
  case SilentLoginResponse::Kind::failure: return sameText(a.code(), b.code()) && sameText(a.message(), b.message());
  case SilentLoginResponse::Kind::notAuthorized: return true;
  }
  // Reached only if the kind is none of the three, as for a variant left without a value by an
  // exception.
  return false;
}

} // namespace vorantide::server
