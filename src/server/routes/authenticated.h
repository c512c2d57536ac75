#pragma once

// Route handlers for registered devices. `authenticated` checks the request's bearer token before
// the handler runs, so a refused caller (AuthError, answered 401) never gets a handler that could
// look at the path, the query or the body; the handler is handed the device that its token names.
//
//   awaitable<http::Response> createTask(PostgresTaskStore& store, http::Request& request,
//                                        AuthenticatedDevice device);
//   router.post("v1/tasks", authenticated(auth, store, createTask));

#include "platform/http/router.h"
#include "server/auth/device_authenticator.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vorantide::server {

// The requests DeviceAuthenticator::authenticate refuses without asking the database.
inline bool lacksDeviceToken(const platform::http::Request& request) {
  std::optional<std::string> token = request.bearerToken();
  return !token || token->empty();
}

namespace detail {

template <class Store, class Function>
boost::asio::awaitable<platform::http::Response> authenticateThenRun(std::shared_ptr<const DeviceAuthenticator> auth,
                                                                     std::shared_ptr<Store> store, Function function,
                                                                     platform::http::Request& request) {
  std::optional<std::string> token = request.bearerToken();
  AuthenticatedDevice device = co_await auth->authenticate(std::move(token));
  platform::http::Response response = co_await function(*store, request, std::move(device));
  co_return response;
}

} // namespace detail

// A handler that authenticates, then calls `function(*store, request, device)`. The authenticator
// and the store are held for the life of the router. A request without a token is refused from
// its head, its body never read.
template <class Store, class Function>
platform::http::GuardedHandler authenticated(std::shared_ptr<const DeviceAuthenticator> auth,
                                             std::shared_ptr<Store> store, Function function) {
  platform::http::Handler handler = [auth = std::move(auth), store = std::move(store),
                                     function](platform::http::Request& request, platform::http::Context&) {
    return detail::authenticateThenRun(auth, store, function, request);
  };
  return {std::move(handler), lacksDeviceToken};
}

} // namespace vorantide::server
