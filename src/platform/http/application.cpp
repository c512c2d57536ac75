#include "platform/http/application.h"

namespace vorantide::platform::http {

Application::Application(ServerOptions options) : router_(std::make_shared<Router>()), options_(std::move(options)) {}

} // namespace vorantide::platform::http
