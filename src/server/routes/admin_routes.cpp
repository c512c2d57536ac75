#include "server/routes/admin_routes.h"

#include "platform/http/json_body.h"
#include "platform/http/router.h"
#include "server/api/admin_records.h"
#include "server/auth/device_authenticator.h"
#include "server/auth/device_token.h"
#include "server/database/postgres_device_store.h"
#include "server/import/jsonl_event_importer.h"
#include "server/routes/stored_text.h"
#include "server/routes/with_database_deadline.h"

#include <chrono>
#include <filesystem>
#include <optional>

namespace vorantide::server {
namespace {

namespace http = platform::http;
using boost::asio::awaitable;

constexpr std::string_view kInvitationAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr std::string_view kInvitationPrefix = "INV-";
constexpr int kInvitationCodeLength = 6;
constexpr int kMaxInvitationCodes = 100;

// Before the body is read, so that a refused caller learns nothing about the body's shape.
void requireAdmin(const http::Request& request, const std::string& adminToken) {
  std::optional<std::string> presented = request.bearerToken();
  if (!presented || adminToken.empty() || !secretsEqual(*presented, adminToken)) {
    throw http::HttpError(401, "Invalid admin token");
  }
}

// A caller that presents no token at all is refused from the request's head, its body never read.
http::GuardedHandler adminOnly(http::Handler handler) {
  return {std::move(handler), [](const http::Request& request) { return !request.bearerToken().has_value(); }};
}
// The same, its database work under the request's deadline.
http::GuardedHandler adminOnly(std::chrono::milliseconds databaseDeadline, http::Handler handler) {
  return withDatabaseDeadline(databaseDeadline, adminOnly(std::move(handler)));
}

} // namespace

std::string generateInvitationCode() {
  // 256 is a multiple of the alphabet's 32 characters, so the low five bits of a random byte
  // pick each one without bias.
  static_assert(kInvitationAlphabet.size() == 32);
  std::string bytes = secureRandomBytes(kInvitationCodeLength);
  std::string code(kInvitationPrefix);
  for (char b : bytes) code += kInvitationAlphabet[static_cast<unsigned char>(b) & 0x1F];
  return code;
}

void addAdminRoutes(http::Router& router, std::shared_ptr<const PostgresDeviceStore> devices,
                    std::shared_ptr<const DeviceAuthenticator> auth, std::shared_ptr<const JSONLEventImporter> importer,
                    std::string adminToken, std::chrono::milliseconds databaseDeadline) {
  auto token = std::make_shared<const std::string>(std::move(adminToken));

  router.post("v1/admin/devices",
              adminOnly(databaseDeadline,
                        [token, auth](http::Request& request, http::Context&) -> awaitable<http::Response> {
                          requireAdmin(request, *token);
                          auto body = http::decodeBody<CreateDeviceRequest>(request);
                          std::string name = storedText("name", body.name);
                          NewDevice device = co_await auth->createDevice(std::move(name));
                          co_return http::jsonResponse(CreateDeviceResponse{device.id, body.name, device.token});
                        }));

  // A batch of one-line transactions, each bounded by the statement time-out, whose total grows
  // with the file: the request's deadline would cut a long file short with part of it committed.
  http::GuardedHandler importLedger =
      adminOnly([token, importer](http::Request& request, http::Context&) -> awaitable<http::Response> {
        requireAdmin(request, *token);
        auto body = http::decodeBody<ImportRequest>(request);
        // Relative paths, and the empty one as ".", resolve against the server's directory.
        std::filesystem::path ledgerRoot = body.ledgerPath.empty() ? "." : body.ledgerPath;
        ImportResult result = co_await importer->importLedger(std::move(ledgerRoot));
        co_return http::jsonResponse(ImportResponse{result.importedEvents, result.importedFiles});
      });
  router.post("v1/admin/import-jsonl", std::move(importLedger));

  router.post("v1/admin/invitation-codes",
              adminOnly(databaseDeadline,
                        [token, devices](http::Request& request, http::Context&) -> awaitable<http::Response> {
                          requireAdmin(request, *token);
                          auto body = http::decodeBody<CreateInvitationCodesRequest>(request);
                          if (body.count < 1 || body.count > kMaxInvitationCodes) {
                            throw http::HttpError(400, "Count must be between 1 and 100");
                          }
                          const int count = static_cast<int>(body.count);
                          std::string createdBy = storedText("createdBy", std::move(body.createdBy));
                          PostgresDeviceStore::InvitationCodeGenerator generate = generateInvitationCode;
                          std::vector<std::string> codes =
                              co_await devices->createInvitationCodes(count, std::move(createdBy), std::move(generate));
                          co_return http::jsonResponse(CreateInvitationCodesResponse{std::move(codes)});
                        }));
}

} // namespace vorantide::server
