/*
 * Supplies the error's text from string literals, so what() allocates nothing and cannot throw.
 */
#include "server/auth/device_access_error.h"

namespace vorantide::server {

const char* DeviceAccessError::what() const noexcept {
  switch (kind_) {
  case Kind::noEnabledDevice:
    return "No enabled device with that id";
  }
  return "Device access error";
}

} // namespace vorantide::server
