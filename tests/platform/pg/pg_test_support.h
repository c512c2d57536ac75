#pragma once

// Running coroutines to completion in tests, and watching the TCP state of a session.

#include "support/test_database.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorantide::testing {

// Runs `op` on `io` with `threads` threads until nothing is left to do; returns its result or
// rethrows its exception.
template <class T>
T runAsync(boost::asio::io_context& io, boost::asio::awaitable<T> op, int threads = 1) {
  using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;
  std::optional<Stored> value;
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) { error = e; });
  } else {
    boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) value.emplace(std::move(v));
    });
  }
  io.restart();
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : extra) t.join();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// The TCP state (hex, as /proc/net/tcp shows it: "01" established, "08" close-wait, ...) of this
// host's connection from local port `local` to remote port `remote`; "" when there is none.
inline std::string tcpState(int local, int remote) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, localAddress, remoteAddress, state;
      fields >> slot >> localAddress >> remoteAddress >> state;
      auto portOf = [](const std::string& address) {
        return static_cast<int>(std::strtol(address.substr(address.rfind(':') + 1).c_str(), nullptr, 16));
      };
      if (portOf(localAddress) == local && portOf(remoteAddress) == remote) return state;
    }
  }
  return "";
}

// Waits until the client end of a session (local port `clientPort`, as inet_client_port() tells
// the server) has received the server's end of the stream: close-wait, or closed altogether.
// Only then can a test count on the client being able to see that the session is over. False
// when that takes implausibly long.
inline bool waitUntilPeerClosed(int clientPort, int serverPort) {
  if (tcpState(clientPort, serverPort).empty()) return false; // not a connection of this host
  for (int i = 0; i < 6000; ++i) {
    if (tcpState(clientPort, serverPort) != "01") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

} // namespace vorantide::testing
