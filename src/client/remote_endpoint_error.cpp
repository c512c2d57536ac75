/*
 * Composes the user's message once at construction, so what() and errorDescription() give the same
 * stored text.
 */
#include "client/remote_endpoint_error.h"

namespace vorantide::client {

RemoteEndpointError::RemoteEndpointError(Kind kind, std::string text, std::string name)
    : kind_(kind), text_(std::move(text)), name_(std::move(name)) {
  switch (kind_) {
  // The message shows the name; the id remains available to callers through text().
  case Kind::notRegistered: message_ = "远端 '" + name_ + "' 尚未注册，请先注册设备"; break;
  case Kind::invalidURL: message_ = "无效的 API URL: " + text_; break;
  case Kind::endpointNotFound: message_ = "未找到远端配置: " + text_; break;
  case Kind::duplicateName: message_ = "远端名称 '" + name_ + "' 已存在"; break;
  case Kind::noActiveEndpoint: message_ = "没有激活的远端配置"; break;
  }
}

} // namespace vorantide::client
