/*
 * Supplies the fixed client name as a string with static lifetime.
 */
namespace vorantide::client {
const char* clientName() { return "VorantideClient"; }
} // namespace vorantide::client
