#pragma once

// One libcurl transfer driven by the reactor of the awaiting coroutine's executor, through the
// multi-socket interface: libcurl's sockets are non-blocking and watched by the executor, names
// are resolved on libcurl's own resolver thread, and no thread waits for the peer.
//
// Because the transfer lives in the coroutine's frame, it ends with it:
// - Per-operation cancellation of the awaiting coroutine (a cancellation slot, an `||` with a
//   timer) removes the transfer at once, which closes its connection, and throws
//   boost::system::system_error(asio::error::operation_aborted), the cancellation error of
//   every other Asio operation.
// - Destroying the io_context with the call suspended in it (after stop(), at shutdown) runs the
//   same removal while the frame is destroyed; the call then never completes.

#include <boost/asio/awaitable.hpp>
#include <curl/curl.h>

namespace vorantide::platform::net {

// `easy` is set up and in no multi handle; `multi` holds no other transfer and is used by nobody
// else until this returns. Answers libcurl's result for the transfer; `easy` is out of `multi`
// again afterwards, whatever the outcome.
boost::asio::awaitable<CURLcode> runTransfer(CURLM* multi, CURL* easy);

} // namespace vorantide::platform::net
