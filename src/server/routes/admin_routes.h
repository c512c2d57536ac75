#pragma once

// The administration routes under v1/admin/: device creation, ledger import and invitation
// codes. They take no device token: the bearer token must equal the configured administration
// token, compared in constant time, before anything else happens (401 "Invalid admin token").

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <vector>

namespace vorantide::platform::http {
class Router;
}
namespace vorantide::platform::pg {
class Client;
}

namespace vorantide::server {

// Registers POST v1/admin/devices, v1/admin/import-jsonl and v1/admin/invitation-codes, in this
// order, with one device authenticator and one ledger importer over the client that all their
// requests share. The client must outlive the router's handlers (the application retains it).
// An empty administration token admits nobody. An import's ledgerPath is a directory on the
// server's own file system ("" is the server's current directory); importing is the job of
// this route, which is why only the administration token opens it.
void addAdminRoutes(platform::http::Router& router, platform::pg::Client& client, std::string adminToken);

// "INV-" and 6 characters drawn uniformly from "ABCDEFGHJKLMNPQRSTUVWXYZ23456789" by the
// cryptographic generator.
std::string generateInvitationCode();

using InvitationCodeGenerator = std::function<std::string()>;

// Stores `count` new unspent codes made by `generate`, created by `createdBy`, all in one
// transaction, and returns them in the order made. A code that already exists is drawn again,
// up to 10 x count attempts in all; running out throws HttpError 500 "Failed to generate
// requested number of codes after <attempts> attempts" and stores nothing. Any other failure
// also rolls back every code of the call and propagates.
boost::asio::awaitable<std::vector<std::string>> createInvitationCodes(
    platform::pg::Client& client, int count, std::string createdBy,
    InvitationCodeGenerator generate = generateInvitationCode);

} // namespace vorantide::server
