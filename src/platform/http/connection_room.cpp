#include "platform/http/connection_room.h"

#include <algorithm>
#include <iterator>

namespace vorantide::platform::http {

ConnectionRoom::ConnectionRoom(std::size_t capacity, std::size_t shards, std::size_t closingAtOnce)
    : capacity_(capacity), closingAtOnce_(std::max<std::size_t>(1, closingAtOnce)) {
  for (std::size_t i = 0; i < std::max<std::size_t>(1, shards); ++i) shards_.push_back(std::make_unique<Shard>());
}

ConnectionRoom::Admission ConnectionRoom::admit() {
  // Only the listener adds, so the count can only fall between this look and the increment.
  if (held_ < capacity_) {
    ++held_;
    return {Admission::Answer::admit, nullptr};
  }
  // Every shard at once, always in the same order: only the listener holds more than one.
  std::vector<std::unique_lock<std::mutex>> locks;
  locks.reserve(shards_.size());
  for (auto& shard : shards_) locks.emplace_back(shard->mutex);
  Seat* victim = frontmost();
  if (!victim) return {Admission::Answer::shed, nullptr};
  unline(*shards_[victim->shard_], *victim);
  victim->evicted_ = true;
  // Its place goes to the newcomer; it still holds a descriptor until its thread closes it.
  ++closing_;
  return {Admission::Answer::evict, victim->occupant_.lock()};
}

void ConnectionRoom::seat(Seat& seat, std::size_t shard, std::weak_ptr<Occupant> occupant, Clock::time_point now) {
  Shard& own = *shards_[shard % shards_.size()];
  std::lock_guard lock(own.mutex);
  seat.shard_ = shard % shards_.size();
  seat.occupant_ = std::move(occupant);
  seat.phase_ = Phase::head;
  seat.since_ = now;
  seat.seated_ = true;
  line(own, seat);
}

bool ConnectionRoom::report(Seat& seat, Phase phase, Clock::time_point now) {
  // Only this connection's thread changes its phase, so it reads its own without the lock.
  if (seat.phase_ == phase) return seat.seated_ && !seat.evicted_;
  Shard& own = *shards_[seat.shard_];
  std::lock_guard lock(own.mutex);
  if (!seat.seated_ || seat.evicted_) return false;
  unline(own, seat);
  seat.phase_ = phase;
  seat.since_ = now;
  line(own, seat);
  return true;
}

void ConnectionRoom::leave(Seat& seat) {
  Shard& own = *shards_[seat.shard_];
  std::lock_guard lock(own.mutex);
  if (!seat.seated_) return;
  seat.seated_ = false;
  unline(own, seat);
  if (seat.evicted_) {
    --closing_;
  } else {
    --held_;
  }
}

void ConnectionRoom::line(Shard& shard, Seat& seat) {
  if (!listed(seat.phase_)) return;
  // Times come from one clock and mostly in order, so the place is found from the back at once.
  SeatList& list = shard.lines[static_cast<std::size_t>(seat.phase_)];
  auto at = list.end();
  while (at != list.begin() && seat.since_ < std::prev(at)->since_) --at;
  list.insert(at, seat);
}

void ConnectionRoom::unline(Shard& shard, Seat& seat) {
  if (!seat.hook_.is_linked()) return;
  SeatList& list = shard.lines[static_cast<std::size_t>(seat.phase_)];
  list.erase(list.iterator_to(seat));
}

ConnectionRoom::Seat* ConnectionRoom::frontmost() {
  for (std::size_t phase = 0; phase < kListed; ++phase) {
    Seat* first = nullptr;
    for (auto& shard : shards_) {
      SeatList& list = shard->lines[phase];
      if (!list.empty() && (!first || list.front().since_ < first->since_)) first = &list.front();
    }
    if (first) return first;
  }
  return nullptr;
}

} // namespace vorantide::platform::http
