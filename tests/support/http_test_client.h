#pragma once

// A plain blocking HTTP/1.1 peer for tests: writes exactly the bytes a test gives and reads
// responses off the wire, so tests see what a real client sees (fields, framing, closing).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorantide::testing {

struct RawResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first field of that name (any letter case).
  std::optional<std::string> header(std::string_view name) const;
  bool hasHeader(std::string_view name) const { return header(name).has_value(); }
};

class HttpTestClient {
public:
  // Connects to 127.0.0.1:port; throws std::runtime_error when it cannot.
  explicit HttpTestClient(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~HttpTestClient();
  HttpTestClient(const HttpTestClient&) = delete;
  HttpTestClient& operator=(const HttpTestClient&) = delete;

  // Sends every byte; false when the peer closed or reset.
  bool send(std::string_view bytes);
  // Reads one response (Content-Length framing; 1xx interim answers are returned like others).
  // The answer to a HEAD request has no body bytes whatever its Content-Length: say so with
  // `headRequest`. Throws std::runtime_error on time-out or when the connection ends first.
  RawResponse read(bool headRequest = false);
  RawResponse request(std::string_view bytes) {
    send(bytes);
    return read();
  }
  // True when the peer ends the connection (EOF or reset) within the time-out, with no more bytes.
  bool closedByPeer(std::chrono::milliseconds within);
  // True when the peer has sent something not read yet, or ends the connection, within the time-out.
  bool peerSpoke(std::chrono::milliseconds within);
  void shutdownWrite();
  // The port of this end, which names the connection in /proc/net/tcp.
  std::uint16_t localPort() const;

private:
  bool fill();
  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string pending_;
};

// GET `path` on a fresh connection with "Connection: close".
RawResponse httpGet(std::uint16_t port, std::string_view path, std::string_view extraHeaders = {});

} // namespace vorantide::testing
