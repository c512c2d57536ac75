#pragma once

// The administration routes under v1/admin/: device creation, ledger import and invitation
// codes. They take no device token: the bearer token must equal the configured administration
// token, compared in constant time, before anything else happens (401 "Invalid admin token").

#include <chrono>
#include <memory>
#include <string>

namespace vorantide::platform::http {
class Router;
}

namespace vorantide::server {

class DeviceAuthenticator;
class JSONLEventImporter;
class PostgresDeviceStore;

// Registers POST v1/admin/devices, v1/admin/import-jsonl and v1/admin/invitation-codes, in this
// order: devices are made by the authenticator, ledgers read by the importer and invitation codes
// stored by the device store, which all their requests share for the life of the router. An
// empty administration token admits nobody. An import's ledgerPath is a directory on the
// server's own file system ("" is the server's current directory); importing is the job of
// this route, which is why only the administration token opens it. The database work of a device's
// or codes' creation ends within `databaseDeadline`; an import runs free of it.
void addAdminRoutes(platform::http::Router& router, std::shared_ptr<const PostgresDeviceStore> devices,
                    std::shared_ptr<const DeviceAuthenticator> auth, std::shared_ptr<const JSONLEventImporter> importer,
                    std::string adminToken, std::chrono::milliseconds databaseDeadline);

// "INV-" and 6 characters drawn uniformly from "ABCDEFGHJKLMNPQRSTUVWXYZ23456789" by the
// cryptographic generator.
std::string generateInvitationCode();

} // namespace vorantide::server
