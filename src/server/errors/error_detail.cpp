/*
 * Takes the platform's name for the thrown type and rewrites it in dotted form when it lies in
 * this server's namespace.
 */
#include "server/errors/error_detail.h"

#include "platform/errors/describe_exception.h"

namespace vorantide::server {

std::string errorTypeName(const std::exception_ptr& error) {
  std::string name = platform::errors::exceptionTypeName(error);
  constexpr std::string_view kOwn = "vorantide::server::";
  if (name.compare(0, kOwn.size(), kOwn) != 0) return name;
  std::string out = "VorantideServer.";
  std::string_view rest = std::string_view(name).substr(kOwn.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // Both colons become one dot: "vorantide::server::A::B" gives "VorantideServer.A.B".
    if (rest.compare(i, 2, "::") == 0) {
      out += '.';
      ++i;
    } else {
      out += rest[i];
    }
  }
  return out;
}

} // namespace vorantide::server
