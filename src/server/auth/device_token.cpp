/*
 * Makes device tokens from random UUID digits, and digests and compares secrets with SHA-256.
 * Randomness for a token comes through secureRandomBytes, whose failure propagates, so no token is
 * built from unfilled bytes.
 */
#include "server/auth/device_token.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <stdexcept>

namespace vorantide::server {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

std::array<unsigned char, SHA256_DIGEST_LENGTH> sha256(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

// A version-4 UUID's 32 hexadecimal digits, upper case, without hyphens.
void appendRandomUUIDHex(std::string& out) {
  std::string bytes = secureRandomBytes(16);
  // The high four bits become the version, 4: 0xAB turns into 0x4B.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);
  // The top two bits become the variant, binary 10: 0xFF turns into 0xBF, so this byte's first
  // digit is 8, 9, A or B.
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
  for (char c : bytes) {
    // Plain char may be signed; without the cast a byte from 0x80 up could give a negative index.
    auto b = static_cast<unsigned char>(c);
    out += kUpperHex[b >> 4];
    out += kUpperHex[b & 0x0F];
  }
}

} // namespace

std::string secureRandomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  // A count of 0 skips the generator and yields an empty string.
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error("the cryptographic random generator failed");
  }
  return bytes;
}

std::string newDeviceToken() {
  std::string token(kDeviceTokenPrefix);
  // Two UUIDs of 32 digits each follow the prefix.
  token.reserve(kDeviceTokenPrefix.size() + 64);
  appendRandomUUIDHex(token);
  appendRandomUUIDHex(token);
  return token;
}

std::string tokenDigest(std::string_view token) {
  auto digest = sha256(token);
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (unsigned char b : digest) {
    // High half first: 0xAF becomes "af".
    hex += kLowerHex[b >> 4];
    hex += kLowerHex[b & 0x0F];
  }
  return hex;
}

bool secretsEqual(std::string_view presented, std::string_view expected) {
  auto a = sha256(presented);
  auto b = sha256(expected);
  // CRYPTO_memcmp takes one length for both sides; the digests are 32 bytes each, whatever the
  // inputs' lengths.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace vorantide::server
