/*
 * Converts the registration and silent-login records to and from JSON and compares them. The
 * registration envelope is a plain struct whose three members are read and written as they stand,
 * so only its factories tie the status to data or error. The silent-login envelope holds a variant
 * instead: decode picks the case from the status word, while encode and equality switch on kind().
 * That cast needs Kind and the variant's alternatives to be listed in the same order.
 */
#include "server/api/device_records.h"

#include "platform/json/codec.h"
#include "server/api/wire_equality.h"

namespace vorantide::server {
namespace {

// The silent-login envelope's keys and status words, written by hand because its shape depends
// on the case.
constexpr std::string_view kStatusKey = "status";
constexpr std::string_view kDataKey = "data";
constexpr std::string_view kErrorKey = "error";

constexpr std::string_view kSuccess = "success";
// Written by encode() but not compared in decode(), where a failure is whatever the other two
// words do not match.
constexpr std::string_view kError = "error";
constexpr std::string_view kNotAuthorized = "not_authorized";

} // namespace

DeviceRegistrationRequest DeviceRegistrationRequest::decode(const platform::json::ObjectReader& in) {
  // Three strings filled by position: the order here must match the struct's, or the values change
  // places without a compile error.
  return DeviceRegistrationRequest{
      in.required<std::string>("invitationCode"),
      in.required<std::string>("deviceName"),
      in.required<std::string>("wechatCode"),
  };
}

void DeviceRegistrationRequest::encode(platform::json::ObjectWriter& out) const {
  out.field("invitationCode", invitationCode);
  out.field("deviceName", deviceName);
  out.field("wechatCode", wechatCode);
}

APIErrorResponse APIErrorResponse::decode(const platform::json::ObjectReader& in) {
  return APIErrorResponse{
      in.required<std::string>("code"),
      in.required<std::string>("message"),
  };
}

void APIErrorResponse::encode(platform::json::ObjectWriter& out) const {
  out.field("code", code);
  out.field("message", message);
}

bool operator==(const APIErrorResponse& a, const APIErrorResponse& b) {
  return sameText(a.code, b.code) && sameText(a.message, b.message);
}

DeviceRegistrationData DeviceRegistrationData::decode(const platform::json::ObjectReader& in) {
  return DeviceRegistrationData{
      in.required<std::string>("deviceToken"),
      in.required<std::string>("deviceId"),
      in.required<std::string>("apiURL"),
  };
}

void DeviceRegistrationData::encode(platform::json::ObjectWriter& out) const {
  out.field("deviceToken", deviceToken);
  out.field("deviceId", deviceId);
  out.field("apiURL", apiURL);
}

bool operator==(const DeviceRegistrationData& a, const DeviceRegistrationData& b) {
  return sameText(a.deviceToken, b.deviceToken) && sameText(a.deviceId, b.deviceId) && sameText(a.apiURL, b.apiURL);
}

DeviceRegistrationResponse DeviceRegistrationResponse::success(DeviceRegistrationData data) {
  // Sets data and leaves error empty; the struct itself would accept any combination.
  return DeviceRegistrationResponse{"success", std::move(data), std::nullopt};
}

DeviceRegistrationResponse DeviceRegistrationResponse::failure(std::string code, std::string message) {
  // The mirror of success(): an error and no data.
  return DeviceRegistrationResponse{"error", std::nullopt, APIErrorResponse{std::move(code), std::move(message)}};
}

DeviceRegistrationResponse DeviceRegistrationResponse::decode(const platform::json::ObjectReader& in) {
  // Either optional may be empty whatever the status says. {"status":"success"} alone decodes with
  // neither data nor error, so a reader must test data before using it.
  return DeviceRegistrationResponse{
      in.required<std::string>("status"),
      in.optional<DeviceRegistrationData>("data"),
      in.optional<APIErrorResponse>("error"),
  };
}

void DeviceRegistrationResponse::encode(platform::json::ObjectWriter& out) const {
  out.field("status", status);
  out.field("data", data);
  out.field("error", error);
}

bool operator==(const DeviceRegistrationResponse& a, const DeviceRegistrationResponse& b) {
  // The optionals compare by presence first: two empty ones are equal, an empty and a filled one
  // differ, and two filled ones go to the operator== of their own type.
  return sameText(a.status, b.status) && a.data == b.data && a.error == b.error;
}

SilentLoginRequest SilentLoginRequest::decode(const platform::json::ObjectReader& in) {
  return SilentLoginRequest{
      in.required<std::string>("wechatCode"),
  };
}

void SilentLoginRequest::encode(platform::json::ObjectWriter& out) const { out.field("wechatCode", wechatCode); }

SilentLoginData SilentLoginData::decode(const platform::json::ObjectReader& in) {
  // deviceId comes first here, whereas DeviceRegistrationData starts with the token. The read
  // order of one does not fit the other.
  return SilentLoginData{
      in.required<std::string>("deviceId"),
      in.optional<std::string>("deviceToken"),
      in.required<std::string>("apiURL"),
  };
}

void SilentLoginData::encode(platform::json::ObjectWriter& out) const {
  out.field("deviceId", deviceId);
  out.field("deviceToken", deviceToken);
  out.field("apiURL", apiURL);
}

bool operator==(const SilentLoginData& a, const SilentLoginData& b) {
  return sameText(a.deviceId, b.deviceId) && sameText(a.deviceToken, b.deviceToken) && sameText(a.apiURL, b.apiURL);
}

SilentLoginResponse SilentLoginResponse::success(SilentLoginData data) {
  // Naming the alternative by type fixes index(), and with it kind(): SilentLoginData is index 0,
  // which is Kind::success.
  return SilentLoginResponse(Value(std::in_place_type<SilentLoginData>, std::move(data)));
}

SilentLoginResponse SilentLoginResponse::failure(std::string code, std::string message) {
  return SilentLoginResponse(Value(std::in_place_type<Failure>, Failure{std::move(code), std::move(message)}));
}

SilentLoginResponse SilentLoginResponse::notAuthorized() {
  // NotAuthorized has no members; index 2 alone tells the case.
  return SilentLoginResponse(Value(std::in_place_type<NotAuthorized>));
}

SilentLoginResponse SilentLoginResponse::decode(const platform::json::ObjectReader& in) {
  auto status = in.required<std::string>(kStatusKey);
  // The data object is demanded on this branch only, so the other shapes may lack it.
  if (status == kSuccess) return success(in.required<SilentLoginData>(kDataKey));
  // Returns before the error is read, since this shape has no error object.
  if (status == kNotAuthorized) return notAuthorized();
  // Same shape as the registration envelope's error object: "code", then "message", both required.
  auto error = in.required<APIErrorResponse>(kErrorKey);
  // The status word itself is dropped. {"status":"denied","error":{"code":"X","message":"Y"}}
  // becomes a failure with X and Y, and encodes again with the status "error".
  return failure(std::move(error.code), std::move(error.message));
}

void SilentLoginResponse::encode(platform::json::ObjectWriter& out) const {
  // Each case calls only the accessors its kind allows: data() throws on a failure, code() and
  // message() throw on a success.
  switch (kind()) {
  case Kind::success:
    out.field(kStatusKey, std::string(kSuccess));
    out.field(kDataKey, data());
    break;
  case Kind::failure: {
    out.field(kStatusKey, std::string(kError));
    // Failure has no encode() of its own, so its texts are copied into an APIErrorResponse, which
    // writes them under the keys that decode() reads.
    out.field(kErrorKey, APIErrorResponse{code(), message()});
    break;
  }
  case Kind::notAuthorized: out.field(kStatusKey, std::string(kNotAuthorized)); break;
  }
}

bool operator==(const SilentLoginResponse& a, const SilentLoginResponse& b) {
  // This test must come first: the accessors below are called on both sides, and b.data() would
  // throw if b held another case.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
  case SilentLoginResponse::Kind::success: return a.data() == b.data();
  case SilentLoginResponse::Kind::failure: return sameText(a.code(), b.code()) && sameText(a.message(), b.message());
  // There is nothing further to compare, so two such answers are equal.
  case SilentLoginResponse::Kind::notAuthorized: return true;
  }
  // Reached only if kind() is none of the three, as each case above returns.
  return false;
}

} // namespace vorantide::server
