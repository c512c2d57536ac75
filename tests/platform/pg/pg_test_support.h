#pragma once

// Running coroutines to completion in tests, and client settings for the suite's database.

#include "platform/pg/connection_settings.h"
#include "support/test_database.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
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

inline platform::pg::ConnectionSettings settingsFor(const TestDatabase& db) {
  platform::pg::ConnectionSettings s;
  s.host = db.host();
  s.port = static_cast<std::uint16_t>(db.port());
  s.user = db.user();
  s.database = db.name();
  return s;
}

} // namespace vorantide::testing
