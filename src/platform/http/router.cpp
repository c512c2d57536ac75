/*
 * Stores each route as a list of pieces and picks the first registered one that fits a request's
 * path and method. A request is matched once, then passes through the middlewares in the order
 * they were added, and reaches the handler last. A missing route becomes an exception only at that
 * last step, so the middlewares run for unmatched requests too.
 */
#include "platform/http/router.h"

#include "platform/http/http_error.h"

namespace vorantide::platform::http {
namespace {

// The non-empty pieces of a path or pattern.
template <class F>
void forEachPiece(std::string_view path, F&& f) {
  // For "/v1//tasks/" f gets "v1" and "tasks": where two slashes meet, slash equals start and
  // nothing is passed on. f returns false to stop early.
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) {
      if (!f(path.substr(start, slash - start))) return;
    }
    start = slash + 1;
  }
}

} // namespace

void Router::route(std::string_view method, std::string_view pattern, GuardedHandler handler) {
  Route r;
  r.method = std::string(method);
  r.pattern = std::string(pattern);
  forEachPiece(pattern, [&](std::string_view piece) {
    // Pieces are never empty, so front() is valid. "v1/tasks/:id" becomes the pieces "v1",
    // "tasks", ":" and the name "id".
    if (piece.front() == ':') {
      r.pieces.emplace_back(":");
      r.parameterNames.emplace_back(piece.substr(1));
    } else {
      r.pieces.emplace_back(piece);
    }
    return true;
  });
  r.handler = std::move(handler.handler);
  r.refusedAtHead = std::move(handler.refusedAtHead);
  // match() returns pointers into this vector and handle() holds one across suspensions, so adding
  // routes while requests run could leave it dangling.
  routes_.push_back(std::move(r));
}

std::vector<Router::RegisteredRoute> Router::routes() const {
  std::vector<RegisteredRoute> all;
  all.reserve(routes_.size());
  for (const Route& r : routes_) all.push_back({r.method, r.pattern});
  return all;
}

void Router::addMiddleware(std::shared_ptr<const Middleware> middleware) {
  middlewares_.push_back(std::move(middleware));
}

const Handler* Router::find(std::string_view method, std::string_view path, bool* pathKnown,
                            std::vector<PathParameter>* parameters) const {
  const Route* route = match(method, path, pathKnown, parameters);
  return route ? &route->handler : nullptr;
}

bool Router::refusesAtHead(const Request& request) const {
  const Route* route = match(request.method(), request.path(), nullptr, nullptr);
  // Without a route the answer is 404 or 405 whatever the body holds; a route with no head check
  // refuses nothing here.
  return !route || (route->refusedAtHead && route->refusedAtHead(request));
}

const Router::Route* Router::match(std::string_view method, std::string_view path, bool* pathKnown,
                                   std::vector<PathParameter>* parameters) const {
  // At most a handful of pieces: collect them once, then compare with each route.
  std::string_view pieces[32];
  std::size_t count = 0;
  bool tooDeep = false;
  forEachPiece(path, [&](std::string_view piece) {
    // A 33rd piece ends the walk, and the path then counts as unknown: 404, not 405.
    if (count == std::size(pieces)) {
      tooDeep = true;
      return false;
    }
    pieces[count++] = piece;
    return true;
  });
  if (pathKnown) *pathKnown = false;
  if (tooDeep) return nullptr;
  for (const Route& r : routes_) {
    if (r.pieces.size() != count) continue;
    bool match = true;
    for (std::size_t i = 0; i < count && match; ++i) {
      match = r.pieces[i] == ":" || r.pieces[i] == pieces[i];
    }
    if (!match) continue;
    // Set before the method is compared, so a POST to a path with only GET routes ends as null
    // with pathKnown true.
    if (pathKnown) *pathKnown = true;
    if (r.method != method) continue;
    if (parameters) {
      parameters->clear();
      // Counts parameter pieces only: "a/:x/b/:y" against "a/1/b/2" gives x=1, y=2.
      std::size_t name = 0;
      for (std::size_t i = 0; i < count; ++i) {
        if (r.pieces[i] != ":") continue;
        parameters->push_back({r.parameterNames[name++], std::string(pieces[i])});
      }
    }
    return &r;
  }
  return nullptr;
}

boost::asio::awaitable<Response> Router::handle(Request& request, Context& context) const {
  bool pathKnown = false;
  std::vector<PathParameter> parameters;
  const Route* route = match(request.method(), request.path(), &pathKnown, &parameters);
  request.setPathParameters(std::move(parameters));
  co_return co_await runFrom(0, route, pathKnown, request, context);
}

boost::asio::awaitable<Response> Router::runFrom(std::size_t index, const Route* route, bool pathKnown,
                                                 Request& request, Context& context) const {
  if (index == middlewares_.size()) co_return co_await dispatch(route, pathKnown, request, context);
  // The lambda stays in this coroutine's frame until the middleware finishes. A middleware that
  // doesn't call it ends the chain with its own response.
  Next next = [this, index, route, pathKnown](Request& r, Context& c) {
    return runFrom(index + 1, route, pathKnown, r, c);
  };
  co_return co_await middlewares_[index]->handle(request, context, next);
}

boost::asio::awaitable<Response> Router::dispatch(const Route* route, bool pathKnown, Request& request,
                                                  Context& context) const {
  if (!route) {
    if (pathKnown) throw HttpError(405, "Method Not Allowed");
    throw HttpError(404, "Not Found");
  }
  co_return co_await route->handler(request, context);
}

} // namespace vorantide::platform::http
