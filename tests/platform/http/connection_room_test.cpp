// The connection cap's policy: who gives up a place when a new connection comes and every place is
// taken, and what becomes of one that was picked.

#include "platform/http/connection_room.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vorantide::platform::http {
namespace {

using Phase = ConnectionRoom::Phase;
using Answer = ConnectionRoom::Admission::Answer;
using namespace std::chrono_literals;

struct Guest final : ConnectionRoom::Occupant {
  explicit Guest(std::string name) : name(std::move(name)) {}
  void evict() override { ++evictions; }
  std::string name;
  int evictions = 0;
  ConnectionRoom::Seat seat;
};

// A room and the connections seated in it, at times counted from a start in milliseconds.
class Room {
public:
  Room(std::size_t capacity, std::size_t shards, std::size_t closingAtOnce = 100)
      : room(capacity, shards, closingAtOnce) {}
  ~Room() {
    for (auto& [name, guest] : guests) room.leave(guest->seat);
  }

  ConnectionRoom::Clock::time_point at(int ms) const { return start + std::chrono::milliseconds(ms); }

  // A connection accepted at `seatedAt` on `shard`, then moved to `phase` at `movedAt`.
  Guest& seat(const std::string& name, std::size_t shard, int seatedAt, Phase phase = Phase::head, int movedAt = -1) {
    EXPECT_EQ(room.admit().answer, Answer::admit) << name;
    return seatAdmitted(name, shard, seatedAt, phase, movedAt < 0 ? seatedAt : movedAt);
  }
  Guest& seatAdmitted(const std::string& name, std::size_t shard, int seatedAt, Phase phase, int movedAt) {
    auto guest = std::make_shared<Guest>(name);
    room.seat(guest->seat, shard, guest, at(seatedAt));
    if (phase != Phase::head) {
      EXPECT_TRUE(room.report(guest->seat, phase, at(movedAt))) << name;
    }
    guests[name] = guest;
    return *guest;
  }
  Guest& operator[](const std::string& name) { return *guests.at(name); }

  // What the room answers a newcomer: "admit", "shed", or the name of the connection closed for
  // it, which then leaves as its thread would. A newcomer let in goes straight to work.
  std::string newcomer() {
    ConnectionRoom::Admission admission = room.admit();
    if (admission.answer == Answer::shed) return "shed";
    std::string said = "admit";
    if (admission.answer == Answer::evict) {
      auto* victim = dynamic_cast<Guest*>(admission.victim.get());
      if (!victim) return "evict with no one";
      victim->evict();
      said = victim->name;
      room.leave(victim->seat);
    }
    seatAdmitted("newcomer " + std::to_string(++newcomers), 0, 0, Phase::work, 0);
    return said;
  }

  ConnectionRoom room;
  ConnectionRoom::Clock::time_point start = ConnectionRoom::Clock::now();
  std::map<std::string, std::shared_ptr<Guest>> guests;
  int newcomers = 0;
};

// Up to its capacity the room admits; beyond it, with every connection at work, at its body or
// writing its answer at the rate, the newcomer is shed, until one leaves.
TEST(ConnectionRoom, AdmitsUpToItsCapacityAndShedsWhileNoneMayGiveWay) {
  Room room(3, 2);
  room.seat("work", 0, 1, Phase::work);
  room.seat("body", 1, 2, Phase::body);
  room.seat("answer", 1, 3, Phase::work);
  EXPECT_EQ(room.room.held(), 3u);
  EXPECT_EQ(room.newcomer(), "shed");
  EXPECT_EQ(room.newcomer(), "shed");
  room.room.leave(room["body"].seat);
  EXPECT_EQ(room.room.held(), 2u);
  EXPECT_EQ(room.newcomer(), "admit");
  EXPECT_EQ(room.newcomer(), "shed");
  EXPECT_EQ(room["work"].evictions + room["body"].evictions + room["answer"].evictions, 0);
}

// A full room makes way, across its shards, first for clients that do not take their answers, the
// longest behind first; then for connections draining a refused client; then for heads still
// coming, the longest waiting first, however recently their bytes came; then for connections idle
// between requests, the longest idle first. Bodies at the rate and requests at work never.
TEST(ConnectionRoom, MakesWayInTheOrderThatCostsWorkingClientsLeast) {
  Room room(11, 3);
  room.seat("body", 0, 0, Phase::body);
  room.seat("work", 1, 0, Phase::work);
  room.seat("idle since 10", 2, 0, Phase::idle, 10);
  room.seat("idle since 50", 1, 0, Phase::idle, 50);
  room.seat("head since 20", 1, 20);
  room.seat("head since 90", 0, 90);
  room.seat("head since 30", 2, 30);
  room.room.report(room["head since 30"].seat, Phase::head, room.at(95)); // more of it came
  room.seat("lingering", 2, 0, Phase::lingering, 80);
  room.seat("slow since 70", 0, 0, Phase::slowAnswer, 70);
  room.seat("slow since 60", 2, 0, Phase::slowAnswer, 60);
  room.seat("answer at the rate", 1, 0, Phase::work, 5);

  std::vector<std::string> order;
  for (int i = 0; i < 10; ++i) order.push_back(room.newcomer());
  EXPECT_EQ(order,
            (std::vector<std::string>{"slow since 60", "slow since 70", "lingering", "head since 20", "head since 30",
                                      "head since 90", "idle since 10", "idle since 50", "shed", "shed"}));
  for (const char* kept : {"body", "work", "answer at the rate"}) EXPECT_EQ(room[kept].evictions, 0) << kept;
  EXPECT_EQ(room.room.held(), 11u);
}

// A connection's place in line follows what it does: at work it leaves the line, kept alive after
// its answer it joins the idle ones at the back, and once its next head begins it waits among the
// heads from then on. An answer that catches up again leaves the line of slow ones.
TEST(ConnectionRoom, AConnectionJoinsTheLineOfWhatItDoesNow) {
  Room room(5, 1);
  room.seat("first", 0, 1);
  room.seat("second", 0, 2);
  room.seat("third", 0, 3, Phase::idle, 4);
  room.seat("reader", 0, 0, Phase::slowAnswer, 1);
  ConnectionRoom& r = room.room;
  ASSERT_TRUE(r.report(room["reader"].seat, Phase::work, room.at(2)));
  ASSERT_TRUE(r.report(room["first"].seat, Phase::work, room.at(5)));
  ASSERT_TRUE(r.report(room["first"].seat, Phase::idle, room.at(6)));
  ASSERT_TRUE(r.report(room["third"].seat, Phase::head, room.at(7)));
  room.seat("fourth", 0, 8, Phase::idle, 8);
  EXPECT_EQ(room.newcomer(), "second");
  EXPECT_EQ(room.newcomer(), "third");
  EXPECT_EQ(room.newcomer(), "first");
  EXPECT_EQ(room.newcomer(), "fourth");
  EXPECT_EQ(room.newcomer(), "shed");
  EXPECT_EQ(room["reader"].evictions, 0);
}

// A connection picked to make room begins nothing more: it is told so whatever it reports, and the
// request it has read is dropped. Its place went to the newcomer, but its descriptor counts until
// it leaves: with as many as may be closing at once, the listener holds back.
TEST(ConnectionRoom, APickedConnectionBeginsNothingAndHoldsItsDescriptorUntilItLeaves) {
  Room room(2, 2, 2);
  ConnectionRoom& r = room.room;
  room.seat("a", 0, 1);
  room.seat("b", 1, 2, Phase::idle, 2);
  ConnectionRoom::Admission first = r.admit();
  ASSERT_EQ(first.answer, Answer::evict);
  EXPECT_EQ(first.victim.get(), &room["a"]);
  EXPECT_FALSE(r.closingBacklog());
  room.seatAdmitted("c", 0, 3, Phase::work, 3);
  ConnectionRoom::Admission second = r.admit();
  ASSERT_EQ(second.answer, Answer::evict);
  EXPECT_EQ(second.victim.get(), &room["b"]);
  room.seatAdmitted("d", 1, 4, Phase::work, 4);
  EXPECT_TRUE(r.closingBacklog());
  EXPECT_EQ(r.held(), 2u);

  EXPECT_FALSE(r.report(room["a"].seat, Phase::work, room.at(5)));
  EXPECT_FALSE(r.report(room["a"].seat, Phase::head, room.at(5)));
  EXPECT_FALSE(r.report(room["b"].seat, Phase::idle, room.at(5)));
  r.leave(room["a"].seat);
  r.leave(room["a"].seat);
  EXPECT_FALSE(r.closingBacklog());
  EXPECT_EQ(r.held(), 2u);
  r.leave(room["b"].seat);
  EXPECT_EQ(room.newcomer(), "shed");
  r.leave(room["c"].seat);
  r.leave(room["c"].seat);
  EXPECT_EQ(r.held(), 1u);
  EXPECT_EQ(room.newcomer(), "admit");
}

// Connections on threads of their own move between phases while the listener makes room among
// them: a connection is never picked while it is at work, each one picked is told so and leaves
// once, and when all have left no place or closing is left counted.
TEST(ConnectionRoom, ThreadsMovingWhileTheListenerMakesRoomKeepTheCountsTrue) {
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kSeatsPerThread = 8;
  constexpr int kRounds = 2000;
  ConnectionRoom room(kThreads * kSeatsPerThread, kThreads, kThreads * kSeatsPerThread);

  struct Racer final : ConnectionRoom::Occupant {
    void evict() override {
      if (atWork) ++pickedAtWork;
      picked = true;
    }
    ConnectionRoom::Seat seat;
    std::atomic<bool> atWork{false};
    std::atomic<bool> picked{false};
    std::atomic<int> pickedAtWork{0};
    bool newcomer = false;
  };
  std::vector<std::vector<std::shared_ptr<Racer>>> racers(kThreads);
  for (std::size_t t = 0; t < kThreads; ++t) {
    for (std::size_t i = 0; i < kSeatsPerThread; ++i) {
      ASSERT_EQ(room.admit().answer, Answer::admit);
      auto racer = std::make_shared<Racer>();
      room.seat(racer->seat, t, racer, ConnectionRoom::Clock::now());
      racers[t].push_back(racer);
    }
  }
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        for (auto& racer : racers[t]) {
          // A picked one begins nothing; it leaves, and a new one takes its seat object's place.
          if (racer->picked) {
            room.leave(racer->seat);
            continue;
          }
          if (room.report(racer->seat, Phase::work, ConnectionRoom::Clock::now())) {
            racer->atWork = true;
            racer->atWork = false;
          }
          room.report(racer->seat, round % 2 ? Phase::idle : Phase::head, ConnectionRoom::Clock::now());
        }
      }
      for (auto& racer : racers[t]) room.leave(racer->seat);
    });
  }
  go = true;
  // Newcomers stay, awaiting their heads, until the end; the room stays full and each newcomer
  // makes room, among the racers and the newcomers before it.
  int evicted = 0;
  std::vector<std::shared_ptr<Racer>> newcomers;
  for (int i = 0; i < kRounds; ++i) {
    ConnectionRoom::Admission admission = room.admit();
    if (admission.answer == Answer::shed) continue;
    if (admission.victim) {
      auto* victim = static_cast<Racer*>(admission.victim.get());
      victim->evict();
      ++evicted;
      // A newcomer picked leaves at once; a racer leaves on its own thread.
      if (victim->newcomer) room.leave(victim->seat);
    }
    newcomers.push_back(std::make_shared<Racer>());
    newcomers.back()->newcomer = true;
    room.seat(newcomers.back()->seat, i % kThreads, newcomers.back(), ConnectionRoom::Clock::now());
  }
  for (auto& thread : threads) thread.join();
  for (auto& newcomer : newcomers) room.leave(newcomer->seat);
  int pickedAtWork = 0;
  for (auto& line : racers) {
    for (auto& racer : line) pickedAtWork += racer->pickedAtWork;
  }
  EXPECT_EQ(pickedAtWork, 0);
  EXPECT_GT(evicted, 0);
  EXPECT_EQ(room.held(), 0u);
  EXPECT_FALSE(room.closingBacklog());
}

} // namespace
} // namespace vorantide::platform::http
