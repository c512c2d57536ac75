#pragma once

#include <exception>
#include <string>

namespace vorantide::client {

// Errors of the remote endpoints, with the messages shown to the user.
class RemoteEndpointError : public std::exception {
public:
  enum class Kind { notRegistered, invalidURL, endpointNotFound, duplicateName, noActiveEndpoint };

  static RemoteEndpointError notRegistered(std::string id, std::string name) {
    return {Kind::notRegistered, std::move(id), std::move(name)};
  }
  static RemoteEndpointError invalidURL(std::string url) { return {Kind::invalidURL, std::move(url), {}}; }
  static RemoteEndpointError endpointNotFound(std::string id) { return {Kind::endpointNotFound, std::move(id), {}}; }
  static RemoteEndpointError duplicateName(std::string name) { return {Kind::duplicateName, {}, std::move(name)}; }
  static RemoteEndpointError noActiveEndpoint() { return {Kind::noActiveEndpoint, {}, {}}; }

  Kind kind() const { return kind_; }
  // notRegistered and endpointNotFound: the endpoint id; invalidURL: the URL text.
  const std::string& text() const { return text_; }
  // notRegistered and duplicateName: the endpoint name.
  const std::string& name() const { return name_; }

  const std::string& errorDescription() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  friend bool operator==(const RemoteEndpointError& a, const RemoteEndpointError& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_ && a.name_ == b.name_;
  }

private:
  RemoteEndpointError(Kind kind, std::string text, std::string name);

  Kind kind_;
  std::string text_;
  std::string name_;
  std::string message_;
};

} // namespace vorantide::client
