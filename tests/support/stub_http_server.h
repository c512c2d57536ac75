#pragma once

// A real HTTP/1.1 peer on 127.0.0.1 for tests of outbound requests. It records every request it
// receives (method, raw target, headers, body) and answers each with what the handler returns.
// One thread per connection; every answer carries "Connection: close". It also serves as an HTTP
// proxy in tests: a proxied request arrives with an absolute-form target.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorantide::testing {

struct RecordedRequest {
  std::string method;
  std::string target; // as sent, undecoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name, ignoring ASCII case.
  std::optional<std::string> header(std::string_view name) const;
  // The target before "?" (whole target when there is none).
  std::string path() const;
  // The text after "?", none when the target has no "?".
  std::optional<std::string> query() const;
};

struct StubResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Wait this long before answering; cut short when the server stops, or when the client closes
  // the connection (then nothing is sent and the close is counted, see closedByClient).
  std::chrono::milliseconds delay{0};
};

class StubHttpServer {
public:
  using Handler = std::function<StubResponse(const RecordedRequest&)>;

  // Without a handler every request is answered 200 with the body "{}".
  explicit StubHttpServer(Handler handler = {});
  ~StubHttpServer();
  StubHttpServer(const StubHttpServer&) = delete;
  StubHttpServer& operator=(const StubHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string baseURL() const;

  void setHandler(Handler handler);
  std::vector<RecordedRequest> requests() const;

  // Connections the client closed while their answer was held back by a delay.
  std::size_t closedByClient() const;
  // Waits until closedByClient() reaches `count`; false when `limit` passed first.
  bool waitForClosedByClient(std::size_t count, std::chrono::milliseconds limit) const;

  // A loopback port with nothing listening on it (connections are refused).
  static int closedPort();

private:
  struct State;
  State* state_;
  int port_ = 0;
};

} // namespace vorantide::testing
