#include "server/routes/admin_routes.h"

#include "platform/http/json_body.h"
#include "platform/http/router.h"
#include "platform/pg/client.h"
#include "server/auth/device_authenticator.h"
#include "server/auth/device_token.h"
#include "server/import/jsonl_event_importer.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace vorantide::server {
namespace {

namespace http = platform::http;
namespace json = platform::json;
namespace pg = platform::pg;
using boost::asio::awaitable;

constexpr std::string_view kInvitationAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr std::string_view kInvitationPrefix = "INV-";
constexpr int kInvitationCodeLength = 6;
constexpr int kMaxInvitationCodes = 100;
constexpr int kAttemptsPerCode = 10;

// A code drawn twice is skipped without an error, so the transaction stays usable for the retry.
constexpr std::string_view kInsertInvitationCode =
    "INSERT INTO invitation_codes (code, created_by, max_uses) VALUES ($1, $2, 1) ON CONFLICT (code) DO NOTHING";

struct CreateDeviceRequest {
  std::string name;
  static CreateDeviceRequest decode(const json::ObjectReader& in) { return {in.required<std::string>("name")}; }
};

struct CreateDeviceResponse {
  std::string id;
  std::string name;
  std::string token;
  void encode(json::ObjectWriter& out) const {
    out.field("id", id);
    out.field("name", name);
    out.field("token", token);
  }
};

struct ImportRequest {
  std::string ledgerPath;
  static ImportRequest decode(const json::ObjectReader& in) { return {in.required<std::string>("ledgerPath")}; }
};

struct ImportResponse {
  std::int64_t importedEvents = 0;
  std::int64_t importedFiles = 0;
  void encode(json::ObjectWriter& out) const {
    out.field("importedEvents", importedEvents);
    out.field("importedFiles", importedFiles);
  }
};

struct CreateInvitationCodesRequest {
  // Any 64-bit count decodes, so that one out of range meets the range check, not the decoder.
  std::int64_t count = 0;
  std::string createdBy;
  static CreateInvitationCodesRequest decode(const json::ObjectReader& in) {
    return {in.required<std::int64_t>("count"), in.required<std::string>("createdBy")};
  }
};

struct CreateInvitationCodesResponse {
  std::vector<std::string> codes;
  void encode(json::ObjectWriter& out) const { out.field("codes", codes); }
};

// Thrown inside the transaction to roll back every code stored so far.
struct AttemptsExhausted : std::exception {
  explicit AttemptsExhausted(int attempts) : attempts(attempts) {}
  const char* what() const noexcept override { return "invitation code attempts exhausted"; }
  int attempts;
};

// Before the body is read, so that a refused caller learns nothing about the body's shape.
void requireAdmin(const http::Request& request, const std::string& adminToken) {
  std::optional<std::string> presented = request.bearerToken();
  if (!presented || adminToken.empty() || !secretsEqual(*presented, adminToken)) {
    throw http::HttpError(401, "Invalid admin token");
  }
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

awaitable<std::vector<std::string>> createInvitationCodes(pg::Client& client, int count, std::string createdBy,
                                                          InvitationCodeGenerator generate) {
  const int limit = kAttemptsPerCode * count;
  auto store = [&](pg::Connection& connection) -> awaitable<std::vector<std::string>> {
    std::vector<std::string> codes;
    int attempts = 0;
    while (static_cast<int>(codes.size()) < count && attempts < limit) {
      ++attempts;
      std::string code = generate();
      pg::Result inserted = co_await connection.query(kInsertInvitationCode, code, createdBy);
      if (inserted.affectedRows() == 1) codes.push_back(std::move(code));
    }
    if (static_cast<int>(codes.size()) < count) throw AttemptsExhausted(attempts);
    co_return codes;
  };

  std::optional<int> exhaustedAfter;
  std::vector<std::string> codes;
  try {
    codes = co_await client.withTransaction(store);
  } catch (const pg::TransactionError& error) {
    const AttemptsExhausted* exhausted = error.causeAs<AttemptsExhausted>();
    if (!exhausted) throw;
    exhaustedAfter = exhausted->attempts;
  }
  if (exhaustedAfter) {
    throw http::HttpError(500, "Failed to generate requested number of codes after " +
                                   std::to_string(*exhaustedAfter) + " attempts");
  }
  co_return codes;
}

void addAdminRoutes(http::Router& router, pg::Client& client, std::string adminToken) {
  auto token = std::make_shared<const std::string>(std::move(adminToken));
  auto auth = std::make_shared<const DeviceAuthenticator>(client);
  auto importer = std::make_shared<const JSONLEventImporter>(client);
  pg::Client* pool = &client;

  router.post("v1/admin/devices",
              [token, auth](http::Request& request, http::Context&) -> awaitable<http::Response> {
                requireAdmin(request, *token);
                auto body = http::decodeBody<CreateDeviceRequest>(request);
                std::string name = body.name;
                NewDevice device = co_await auth->createDevice(std::move(name));
                co_return http::jsonResponse(CreateDeviceResponse{device.id, body.name, device.token});
              });

  router.post("v1/admin/import-jsonl",
              [token, importer](http::Request& request, http::Context&) -> awaitable<http::Response> {
                requireAdmin(request, *token);
                auto body = http::decodeBody<ImportRequest>(request);
                // Relative paths, and the empty one as ".", resolve against the server's directory.
                std::filesystem::path ledgerRoot = body.ledgerPath.empty() ? "." : body.ledgerPath;
                ImportResult result = co_await importer->importLedger(std::move(ledgerRoot));
                co_return http::jsonResponse(ImportResponse{result.importedEvents, result.importedFiles});
              });

  router.post("v1/admin/invitation-codes",
              [token, pool](http::Request& request, http::Context&) -> awaitable<http::Response> {
                requireAdmin(request, *token);
                auto body = http::decodeBody<CreateInvitationCodesRequest>(request);
                if (body.count < 1 || body.count > kMaxInvitationCodes) {
                  throw http::HttpError(400, "Count must be between 1 and 100");
                }
                std::string createdBy = std::move(body.createdBy);
                InvitationCodeGenerator generate = generateInvitationCode;
                std::vector<std::string> codes = co_await createInvitationCodes(
                    *pool, static_cast<int>(body.count), std::move(createdBy), std::move(generate));
                co_return http::jsonResponse(CreateInvitationCodesResponse{std::move(codes)});
              });
}

} // namespace vorantide::server
