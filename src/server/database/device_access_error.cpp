/*
 * Words the failure once, at construction; the attempt count enters the text only for exhausted
 * codes, for example 20 after asking for 2.
 */
#include "server/database/device_access_error.h"

namespace vorantide::server {

DeviceAccessError::DeviceAccessError(Kind kind, int attempts) : kind_(kind), attempts_(attempts) {
  switch (kind_) {
  case Kind::noEnabledDevice: description_ = "No enabled device with that id"; break;
  case Kind::invitationCodesExhausted:
    description_ = "Failed to generate requested number of codes after " + std::to_string(attempts_) + " attempts";
    break;
  }
}

} // namespace vorantide::server
