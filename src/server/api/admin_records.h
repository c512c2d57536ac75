#pragma once

// The wire records of the administration routes (routes/admin_routes.h), in the order of the
// routes. Every field is required; the requests only decode, the responses only encode.

#include "platform/json/codec_fwd.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vorantide::server {

// Body of POST v1/admin/devices; an empty name is a name.
struct CreateDeviceRequest {
  std::string name;

  static CreateDeviceRequest decode(const platform::json::ObjectReader& in);
};

// Answer of POST v1/admin/devices: the stored device's id (upper-case UUID text), the name as
// requested, and the token that nobody will see again.
struct CreateDeviceResponse {
  std::string id;
  std::string name;
  std::string token;

  void encode(platform::json::ObjectWriter& out) const;
};

// Body of POST v1/admin/import-jsonl: a ledger's root directory on the server's own file system.
struct ImportRequest {
  std::string ledgerPath;

  static ImportRequest decode(const platform::json::ObjectReader& in);
};

// Answer of POST v1/admin/import-jsonl.
struct ImportResponse {
  std::int64_t importedEvents = 0;
  std::int64_t importedFiles = 0;

  void encode(platform::json::ObjectWriter& out) const;
};

// Body of POST v1/admin/invitation-codes.
struct CreateInvitationCodesRequest {
  // Any 64-bit count decodes, so that one out of range meets the range check, not the decoder.
  std::int64_t count = 0;
  std::string createdBy;

  static CreateInvitationCodesRequest decode(const platform::json::ObjectReader& in);
};

// Answer of POST v1/admin/invitation-codes: the new codes in the order of their creation.
struct CreateInvitationCodesResponse {
  std::vector<std::string> codes;

  void encode(platform::json::ObjectWriter& out) const;
};

} // namespace vorantide::server
