#pragma once

#include <boost/intrusive/list.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace vorantide::platform::http {

// The server's connection places and who gives one up when a new connection comes and every place
// is taken. Each connection tells the room what it is doing as it goes; the listener asks the room
// about each connection it accepts and hears admit, admit once this one is closed (evict), or shed.
//
// The one closed to make room is the one whose loss costs working clients least: first a client
// that does not take its answer at the minimum rate (the longest behind first), then a connection
// draining what a refused client still sends, then a request head still coming (the longest
// waiting first), then a connection kept alive between requests (the longest idle first). A body
// arriving at the minimum rate or above, a request at work and an answer going out at the rate are
// never closed for it: when nothing else is left, the newcomer is shed.
//
// The places are split in shards, one per I/O context, each with its own mutex: a connection only
// ever locks its own, so the connections' threads never wait for each other; the listener alone
// locks them all, and only when the room is full.
class ConnectionRoom {
public:
  using Clock = std::chrono::steady_clock;

  // What a connection is doing, as far as making room goes. The first four may be closed to make
  // room, in this order; the others never are.
  enum class Phase {
    slowAnswer, // its answer goes out below the minimum rate: a client that does not read it
    lingering,  // its last answer is written; what the client still sends is drained before closing
    head,       // a head is awaited: a new connection's, or the next request's once it has begun
    idle,       // kept alive between requests, nothing of the next one come yet
    body,       // its body arrives at the minimum rate or above
    work,       // its request is at work, or its answer goes out at the minimum rate or above
  };

  // A connection as the listener reaches it to close it.
  class Occupant {
  public:
    // From the listener's thread, with no lock of the room held: closes the connection soon, on
    // the connection's own thread, which then leaves its seat.
    virtual void evict() = 0;

  protected:
    ~Occupant() = default;
  };

  // A connection's place. Only the room touches its members; the connection owns it.
  class Seat {
  public:
    Seat() = default;
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;

  private:
    friend class ConnectionRoom;
    boost::intrusive::list_member_hook<> hook_;
    std::weak_ptr<Occupant> occupant_;
    std::size_t shard_ = 0;
    Phase phase_ = Phase::head;
    Clock::time_point since_{};
    bool seated_ = false;
    // Set once, under the shard's mutex, when the listener picks it to make room.
    std::atomic<bool> evicted_{false};
  };

  struct Admission {
    enum class Answer { admit, evict, shed };
    Answer answer = Answer::shed;
    // With evict: the connection to close (empty when it is already on its way out).
    std::shared_ptr<Occupant> victim;
  };

  // `capacity` places, shared by connections on `shards` threads. At most `closingAtOnce`
  // connections picked to make room may still be open at a time (see closingBacklog).
  ConnectionRoom(std::size_t capacity, std::size_t shards, std::size_t closingAtOnce);
  ConnectionRoom(const ConnectionRoom&) = delete;
  ConnectionRoom& operator=(const ConnectionRoom&) = delete;

  // From the listener alone, for a connection it has just accepted. With admit or evict the
  // newcomer has a place, which it takes at once with seat(); with evict the listener then calls
  // the victim's evict(). With shed it has none and is closed.
  Admission admit();
  // The newcomer takes its place on shard `shard`, a new connection awaiting its first head since
  // `now`.
  void seat(Seat& seat, std::size_t shard, std::weak_ptr<Occupant> occupant, Clock::time_point now);
  // From the connection's own thread, as it moves to `phase` at `now` (the same phase again keeps
  // its place in line). False once it has been picked to make room: it is about to be closed and
  // must begin nothing, a request it has read is dropped unanswered as if the close had come
  // first.
  bool report(Seat& seat, Phase phase, Clock::time_point now);
  // The connection is closing: its place is free from now on. Once only counts.
  void leave(Seat& seat);

  // Places taken, not counting connections picked to make room.
  std::size_t held() const { return held_; }
  std::size_t capacity() const { return capacity_; }
  // Whether as many connections picked to make room are still open as may be at once: each holds a
  // descriptor beyond the capacity until its thread closes it, so the listener waits for some
  // before it accepts more.
  bool closingBacklog() const { return closing_ >= closingAtOnce_; }

private:
  static constexpr std::size_t kListed = 4; // the phases that may be closed to make room
  using SeatList =
      boost::intrusive::list<Seat,
                             boost::intrusive::member_hook<Seat, boost::intrusive::list_member_hook<>, &Seat::hook_>,
                             boost::intrusive::constant_time_size<false>>;
  struct Shard {
    std::mutex mutex;
    // Per listed phase, the earliest `since` first.
    std::array<SeatList, kListed> lines;
  };

  static bool listed(Phase phase) { return static_cast<std::size_t>(phase) < kListed; }
  // With the shard's mutex held.
  static void line(Shard& shard, Seat& seat);
  static void unline(Shard& shard, Seat& seat);
  // With every shard's mutex held.
  Seat* frontmost();

  const std::size_t capacity_;
  const std::size_t closingAtOnce_;
  std::vector<std::unique_ptr<Shard>> shards_;
  // Only the listener adds to either; connections leaving take away.
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> closing_{0};
};

} // namespace vorantide::platform::http
