#include "platform/text/uuid.h"

#include <sys/random.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstddef>

namespace vorantide::platform::text {

namespace {

// The 16 random bytes come straight from the kernel's generator in one call. The library's
// generator makes four more system calls each time (it reseeds a fallback generator from the
// process and user ids), and every ledger change names a temporary lock file with one of these.
void generateRandom(uuid_t id) {
  std::size_t filled = 0;
  while (filled < sizeof(uuid_t)) {
    ssize_t n = ::getrandom(id + filled, sizeof(uuid_t) - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      uuid_generate_random(id); // a kernel without getrandom(2)
      return;
    }
    filled += static_cast<std::size_t>(n);
  }
  id[6] = static_cast<unsigned char>((id[6] & 0x0F) | 0x40); // version 4
  id[8] = static_cast<unsigned char>((id[8] & 0x3F) | 0x80); // RFC 4122 variant
}

} // namespace

std::string newUUIDUpper() {
  uuid_t id;
  generateRandom(id);
  char out[37];
  uuid_unparse_upper(id, out);
  return out;
}

std::string newUUIDLower() {
  uuid_t id;
  generateRandom(id);
  char out[37];
  uuid_unparse_lower(id, out);
  return out;
}

std::optional<std::string> canonicalUUID(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string copy(text);
  uuid_t id;
  if (uuid_parse(copy.c_str(), id) != 0) return std::nullopt;
  char out[37];
  uuid_unparse_upper(id, out);
  return std::string(out);
}

} // namespace vorantide::platform::text
