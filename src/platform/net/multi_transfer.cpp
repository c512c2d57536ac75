#include "platform/net/multi_transfer.h"

#include "platform/net/http_client_error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vorantide::platform::net {
namespace {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;

// One wait of the reactor that ended: the socket can be read or written, or has failed.
struct Readiness {
  curl_socket_t socket;
  std::uint64_t watch; // which watch of that socket number waited: numbers are reused
  bool write;
  bool failed;
};

// Where the reactor's completions leave their news. They run on any thread of the executor, and
// may still run after the transfer has ended, so they touch nothing else and only ring the bell.
class Inbox {
public:
  using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  explicit Inbox(const asio::any_io_executor& executor) : bell_(executor, 1) {}

  Bell& bell() { return bell_; }

  void deliver(const Readiness& readiness) {
    {
      std::lock_guard lock(mutex_);
      ready_.push_back(readiness);
    }
    ring();
  }

  void timerExpired() {
    {
      std::lock_guard lock(mutex_);
      timerDue_ = true;
    }
    ring();
  }

  // Everything delivered since the last call.
  std::vector<Readiness> take(bool& timerDue) {
    std::lock_guard lock(mutex_);
    timerDue = std::exchange(timerDue_, false);
    return std::exchange(ready_, {});
  }

private:
  // One ring pending is enough: after waking, the coroutine takes all news at once.
  void ring() { bell_.try_send(boost::system::error_code{}); }

  std::mutex mutex_;
  std::vector<Readiness> ready_;
  bool timerDue_ = false;
  Bell bell_;
};

// The state of one transfer, owned by the coroutine that drives it. libcurl calls back into it
// only from inside the curl_multi_* calls made here, so it needs no lock of its own.
class MultiTransfer {
public:
  MultiTransfer(asio::any_io_executor executor, CURLM* multi, CURL* easy)
      : executor_(std::move(executor)), multi_(multi), easy_(easy), inbox_(std::make_shared<Inbox>(executor_)),
        timer_(executor_) {}

  MultiTransfer(const MultiTransfer&) = delete;
  MultiTransfer& operator=(const MultiTransfer&) = delete;

  // Runs when the transfer finished, failed, was cancelled, or its frame is destroyed with the
  // io_context; in the last case nothing may be started any more, only let go.
  ~MultiTransfer() {
    closing_ = true;
    // Removing an unfinished transfer closes its connection; a finished one's stays cached in
    // the multi handle for the next request.
    if (added_) curl_multi_remove_handle(multi_, easy_);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, static_cast<curl_socket_callback>(nullptr));
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, static_cast<void*>(nullptr));
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, static_cast<curl_multi_timer_callback>(nullptr));
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, static_cast<void*>(nullptr));
    watches_.clear();
  }

  Inbox::Bell& bell() { return inbox_->bell(); }

  void start() {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &MultiTransfer::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &MultiTransfer::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, static_cast<void*>(this));
    check(curl_multi_add_handle(multi_, easy_)); // asks for a time-out of 0: the timer starts it
    added_ = true;
  }

  // libcurl's result once the transfer is done.
  std::optional<CURLcode> finished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) result_ = message->data.result;
    }
    return result_;
  }

  // Starts a wait for every direction libcurl wants that has none pending.
  void arm() {
    for (auto& [socket, watch] : watches_) {
      if ((watch->wanted & CURL_POLL_IN) && !watch->reading) {
        watch->reading = true;
        wait(socket, *watch, false);
      }
      if ((watch->wanted & CURL_POLL_OUT) && !watch->writing) {
        watch->writing = true;
        wait(socket, *watch, true);
      }
    }
  }

  // Hands libcurl what the reactor found since the last call.
  void handleNews() {
    bool timerDue = false;
    std::vector<Readiness> ready = inbox_->take(timerDue);
    for (const Readiness& r : ready) {
      auto found = watches_.find(r.socket);
      if (found == watches_.end() || found->second->id != r.watch) continue; // gone since
      Watch& watch = *found->second;
      (r.write ? watch.writing : watch.reading) = false;
      bool stillWanted = (watch.wanted & (r.write ? CURL_POLL_OUT : CURL_POLL_IN)) != 0;
      if (!r.failed && !stillWanted) continue;
      // May change or remove any watch, this one included.
      act(r.socket, r.failed ? CURL_CSELECT_ERR : (r.write ? CURL_CSELECT_OUT : CURL_CSELECT_IN));
    }
    if (timerDue) act(CURL_SOCKET_TIMEOUT, 0);
  }

private:
  struct Watch {
    // A duplicate of libcurl's socket, closed with the watch. libcurl closes its sockets itself;
    // with a descriptor of our own the reactor's registration is ours to end, whatever libcurl
    // does with its number meanwhile.
    stream_descriptor descriptor;
    std::uint64_t id;
    int wanted = 0;       // CURL_POLL_IN, CURL_POLL_OUT or CURL_POLL_INOUT
    bool reading = false; // a wait of that kind is pending
    bool writing = false;

    Watch(const asio::any_io_executor& executor, std::uint64_t watchID) : descriptor(executor), id(watchID) {}
  };

  // libcurl is C: nothing may unwind through it, so a failure is kept and rethrown by check().
  static int onSocket(CURL*, curl_socket_t socket, int what, void* self, void*) noexcept {
    auto* transfer = static_cast<MultiTransfer*>(self);
    try {
      transfer->socketChanged(socket, what);
      return 0;
    } catch (...) {
      transfer->failure_ = std::current_exception();
      return -1;
    }
  }

  static int onTimer(CURLM*, long timeoutMs, void* self) noexcept {
    auto* transfer = static_cast<MultiTransfer*>(self);
    try {
      transfer->timerChanged(timeoutMs);
      return 0;
    } catch (...) {
      transfer->failure_ = std::current_exception();
      return -1;
    }
  }

  void socketChanged(curl_socket_t socket, int what) {
    if (what == CURL_POLL_REMOVE) {
      watches_.erase(socket); // before libcurl closes the socket, if it does
      return;
    }
    if (closing_) return;
    auto found = watches_.find(socket);
    if (found == watches_.end()) {
      auto watch = std::make_unique<Watch>(executor_, ++lastWatchID_);
      int copy = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) throw boost::system::system_error(errno, boost::system::system_category(), "dup");
      boost::system::error_code error;
      watch->descriptor.assign(copy, error);
      if (error) {
        ::close(copy);
        throw boost::system::system_error(error, "assign");
      }
      found = watches_.emplace(socket, std::move(watch)).first;
    }
    found->second->wanted = what;
  }

  void timerChanged(long timeoutMs) {
    if (closing_) return;
    if (timeoutMs < 0) {
      timer_.cancel();
      return;
    }
    timer_.expires_after(std::chrono::milliseconds(timeoutMs)); // ends the wait pending, if any
    timer_.async_wait([inbox = inbox_](const boost::system::error_code& error) {
      if (!error) inbox->timerExpired();
    });
  }

  void wait(curl_socket_t socket, Watch& watch, bool write) {
    watch.descriptor.async_wait(write ? stream_descriptor::wait_write : stream_descriptor::wait_read,
                                [inbox = inbox_, socket, id = watch.id, write](const boost::system::error_code& error) {
                                  if (error == asio::error::operation_aborted) return;
                                  inbox->deliver(Readiness{socket, id, write, static_cast<bool>(error)});
                                });
  }

  void act(curl_socket_t socket, int events) {
    int running = 0;
    check(curl_multi_socket_action(multi_, socket, events, &running));
  }

  void check(CURLMcode code) {
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    if (code != CURLM_OK) throw HttpClientError(HttpClientError::Kind::transferFailed, curl_multi_strerror(code));
  }

  asio::any_io_executor executor_;
  CURLM* multi_;
  CURL* easy_;
  std::shared_ptr<Inbox> inbox_;
  asio::steady_timer timer_; // libcurl's own time-outs and retries
  std::map<curl_socket_t, std::unique_ptr<Watch>> watches_;
  std::uint64_t lastWatchID_ = 0;
  std::exception_ptr failure_;
  std::optional<CURLcode> result_;
  bool added_ = false;
  bool closing_ = false;
};

} // namespace

boost::asio::awaitable<CURLcode> runTransfer(CURLM* multi, CURL* easy) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  MultiTransfer transfer(executor, multi, easy);
  transfer.start();
  for (;;) {
    if (std::optional<CURLcode> result = transfer.finished()) co_return *result;
    transfer.arm();
    auto ringing = transfer.bell().async_receive(asio::as_tuple(asio::use_awaitable));
    auto [error] = co_await std::move(ringing);
    // Only a cancellation ends the wait with an error; leaving the frame removes the transfer.
    if (error) throw boost::system::system_error(asio::error::operation_aborted);
    transfer.handleNews();
  }
}

} // namespace vorantide::platform::net
