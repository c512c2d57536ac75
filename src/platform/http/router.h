#pragma once

#include "platform/http/middleware.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorantide::platform::http {

// Routes by method and raw path. Patterns are written like "v1/tasks/:id": split on "/", empty
// pieces ignored, literal pieces compared case-sensitively with the undecoded path pieces, ":name"
// matching any one piece, which the handler finds, raw, as request.pathParameter("name"). A path
// that no route has gives 404; a path that has routes, but none for the method, gives 405. No HEAD
// routes are made from GET routes.
class Router {
public:
  void route(std::string_view method, std::string_view pattern, GuardedHandler handler);
  void route(std::string_view method, std::string_view pattern, Handler handler) {
    route(method, pattern, GuardedHandler{std::move(handler), {}});
  }
  template <class H>
  void get(std::string_view pattern, H handler) {
    route("GET", pattern, std::move(handler));
  }
  template <class H>
  void post(std::string_view pattern, H handler) {
    route("POST", pattern, std::move(handler));
  }
  template <class H>
  void put(std::string_view pattern, H handler) {
    route("PUT", pattern, std::move(handler));
  }
  template <class H>
  void patch(std::string_view pattern, H handler) {
    route("PATCH", pattern, std::move(handler));
  }
  template <class H>
  void del(std::string_view pattern, H handler) {
    route("DELETE", pattern, std::move(handler));
  }

  void addMiddleware(std::shared_ptr<const Middleware> middleware);

  // Runs the request through the middlewares and the matching handler. The route is matched first:
  // the middlewares see its path parameters. Errors propagate.
  boost::asio::awaitable<Response> handle(Request& request, Context& context) const;

  // Whether the request, its body not read yet, is refused whatever the body holds: no route has
  // its path or method, or its route's head check refuses it. Such a request is then answered by
  // handle() as it stands, body unread.
  bool refusesAtHead(const Request& request) const;

  // The route for a method and a raw path, or null; sets *pathKnown when any route has the path,
  // and *parameters to what the route's ":name" pieces matched.
  const Handler* find(std::string_view method, std::string_view path, bool* pathKnown = nullptr,
                      std::vector<PathParameter>* parameters = nullptr) const;

  struct RegisteredRoute {
    std::string method;
    std::string pattern; // as given to route()
    friend bool operator==(const RegisteredRoute&, const RegisteredRoute&) = default;
  };
  // Every route, in the order of registration.
  std::vector<RegisteredRoute> routes() const;

private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> pieces;         // ":" marks a parameter piece
    std::vector<std::string> parameterNames; // of the ":" pieces, in their order
    Handler handler;
    HeadCheck refusedAtHead;
  };

  const Route* match(std::string_view method, std::string_view path, bool* pathKnown,
                     std::vector<PathParameter>* parameters) const;

  // `route` is the matched route, null when none; `pathKnown` whether any route has the path.
  boost::asio::awaitable<Response> dispatch(const Route* route, bool pathKnown, Request& request,
                                            Context& context) const;
  boost::asio::awaitable<Response> runFrom(std::size_t index, const Route* route, bool pathKnown, Request& request,
                                           Context& context) const;

  std::vector<Route> routes_;
  std::vector<std::shared_ptr<const Middleware>> middlewares_;
};

} // namespace vorantide::platform::http
