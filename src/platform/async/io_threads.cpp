/*
 * Gives each thread a context of its own, held open by a work guard until stop(); the pointers and
 * executors handed out are good only while this object lives.
 */
#include "platform/async/io_threads.h"

#include <sched.h>

#include <algorithm>

namespace vorantide::platform::async {

IoThreads::IoThreads(std::size_t count) {
  count = std::max<std::size_t>(1, count);
  for (std::size_t i = 0; i < count; ++i) {
    // One thread runs each context: the hint lets it do without internal locking.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    // Without the guard, run() would return at once on a context with nothing queued, ending its
    // thread.
    work_.push_back(boost::asio::make_work_guard(*contexts_.back()));
  }
  for (auto& context : contexts_) threads_.emplace_back([io = context.get()] { io->run(); });
}

IoThreads::~IoThreads() { stop(); }

std::vector<boost::asio::io_context*> IoThreads::contexts() const {
  std::vector<boost::asio::io_context*> all;
  for (const auto& context : contexts_) all.push_back(context.get());
  return all;
}

std::vector<boost::asio::any_io_executor> IoThreads::executors() const {
  std::vector<boost::asio::any_io_executor> all;
  for (const auto& context : contexts_) all.push_back(context->get_executor());
  return all;
}

void IoThreads::stop() {
  // Dropping the guards alone would let run() finish the queued work first; stopping the contexts
  // makes it return early.
  work_.clear();
  for (auto& context : contexts_) context->stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

std::size_t IoThreads::usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pinned to 2 of 64 cores, this gives 2.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace vorantide::platform::async
