#pragma once

#include "platform/json/codec_fwd.h"
#include "server/api/silent_login_data.h"

#include <string>
#include <variant>

namespace vorantide::server {

// The answer of a silent login, in one of three shapes:
//   success        {"status":"success","data":{...}}
//   failure        {"status":"error","error":{"code":...,"message":...}}
//   notAuthorized  {"status":"not_authorized"}
class SilentLoginResponse {
public:
  enum class Kind { success, failure, notAuthorized };

  static SilentLoginResponse success(SilentLoginData data);
  static SilentLoginResponse failure(std::string code, std::string message);
  static SilentLoginResponse notAuthorized();

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // Throw std::bad_variant_access for another case.
  const SilentLoginData& data() const { return std::get<SilentLoginData>(value_); }
  const std::string& code() const { return std::get<Failure>(value_).code; }
  const std::string& message() const { return std::get<Failure>(value_).message; }

  // A status other than "success" and "not_authorized" is read as a failure, whatever its word.
  static SilentLoginResponse decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
  friend bool operator==(const SilentLoginResponse& a, const SilentLoginResponse& b);

private:
  struct Failure {
    std::string code;
    std::string message;
  };
  struct NotAuthorized {};
  using Value = std::variant<SilentLoginData, Failure, NotAuthorized>;

  explicit SilentLoginResponse(Value value) : value_(std::move(value)) {}

  Value value_;
};

} // namespace vorantide::server
