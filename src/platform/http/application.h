#pragma once

#include "platform/http/router.h"
#include "platform/http/server_options.h"
#include "platform/log/logger.h"

#include <memory>
#include <vector>

namespace vorantide::platform::http {

// A router with its middleware chain and the settings to serve it with, ready to run. Copies
// share the router.
class Application {
public:
  explicit Application(ServerOptions options = {});

  Router& router() { return *router_; }
  const Router& router() const { return *router_; }
  std::shared_ptr<const Router> sharedRouter() const { return router_; }
  ServerOptions& options() { return options_; }
  const ServerOptions& options() const { return options_; }
  // The application logger: labelled with the server name, at the configured level.
  log::Logger logger() const { return log::Logger(options_.serverName, options_.logLevel); }

  // Keeps an object the handlers rely on (a database client, say) alive as long as the application.
  void retain(std::shared_ptr<const void> object) { retained_->push_back(std::move(object)); }

private:
  std::shared_ptr<Router> router_;
  ServerOptions options_;
  std::shared_ptr<std::vector<std::shared_ptr<const void>>> retained_;
};

} // namespace vorantide::platform::http
