#pragma once

// Device tokens and the digests the server keeps in their place, over OpenSSL's libcrypto.

#include <cstddef>
#include <string>
#include <string_view>

namespace vorantide::server {

inline constexpr std::string_view kDeviceTokenPrefix = "vt_dev_";

// "vt_dev_" followed by two random version-4 UUIDs in upper-case hexadecimal without their
// hyphens: 71 characters. The randomness comes from the cryptographic generator.
std::string newDeviceToken();

// SHA-256 of the text's bytes as 64 lower-case hexadecimal characters.
std::string tokenDigest(std::string_view token);

// Whether two secrets are equal, in time that does not depend on where they differ or on how
// long either is: both sides are digested first and the digests compared with CRYPTO_memcmp.
bool secretsEqual(std::string_view presented, std::string_view expected);

// `count` bytes from the cryptographic generator; throws std::runtime_error when it fails.
std::string secureRandomBytes(std::size_t count);

} // namespace vorantide::server
