/*
 * Creates the router and the list of retained objects once, shared by copies; each copy has its
 * own options.
 */
#include "platform/http/application.h"

namespace vorantide::platform::http {

Application::Application(ServerOptions options)
    : router_(std::make_shared<Router>()), options_(std::move(options)),
      retained_(std::make_shared<std::vector<std::shared_ptr<const void>>>()) {}

} // namespace vorantide::platform::http
