/*
 * Turns administration request bodies into structs and result structs into JSON objects. The
 * string literals are the wire names, so renaming a struct field leaves the protocol as it is,
 * while editing a literal changes it.
 */
#include "server/api/admin_records.h"

#include "platform/json/codec.h"

namespace vorantide::server {

CreateDeviceRequest CreateDeviceRequest::decode(const platform::json::ObjectReader& in) {
  return CreateDeviceRequest{in.required<std::string>("name")};
}

void CreateDeviceResponse::encode(platform::json::ObjectWriter& out) const {
  out.field("id", id);
  out.field("name", name);
  out.field("token", token);
}

ImportRequest ImportRequest::decode(const platform::json::ObjectReader& in) {
  return ImportRequest{in.required<std::string>("ledgerPath")};
}

void ImportResponse::encode(platform::json::ObjectWriter& out) const {
  out.field("importedEvents", importedEvents);
  out.field("importedFiles", importedFiles);
}

CreateInvitationCodesRequest CreateInvitationCodesRequest::decode(const platform::json::ObjectReader& in) {
  // The values fill the struct by position, count before createdBy. No range is checked here, so a
  // count of -5 decodes as it stands.
  return CreateInvitationCodesRequest{in.required<std::int64_t>("count"), in.required<std::string>("createdBy")};
}

void CreateInvitationCodesResponse::encode(platform::json::ObjectWriter& out) const { out.field("codes", codes); }

} // namespace vorantide::server
