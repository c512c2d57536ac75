#include "platform/text/uuid.h"

#include <uuid/uuid.h>

namespace vorantide::platform::text {

std::string newUUIDUpper() {
  uuid_t id;
  uuid_generate_random(id);
  char out[37];
  uuid_unparse_upper(id, out);
  return out;
}

std::string newUUIDLower() {
  uuid_t id;
  uuid_generate_random(id);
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
