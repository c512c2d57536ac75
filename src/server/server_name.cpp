/*
 * Returns a string literal, so callers may keep the pointer and must not free it.
 */
namespace vorantide::server {
const char* serverName() { return "VorantideServer"; }
} // namespace vorantide::server
