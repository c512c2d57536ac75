// The real vorantide-server binary, started with a chosen environment.

#include "server/config/usage.h"
#include "support/held_lock.h"
#include "support/http_test_client.h"
#include "support/kernel_view.h"
#include "support/test_database.h"

#include <boost/json.hpp>
#include <libpq-fe.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vorantide::server {
namespace {

using namespace std::chrono_literals;
using Environment = std::map<std::string, std::string>;

std::uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// One run of the binary with its standard output and error collected.
class ServerProcess {
public:
  // `maxDescriptors`, when not 0, caps the process's open files (RLIMIT_NOFILE): the soft limit,
  // and the hard one too unless `hardDescriptors` is given.
  explicit ServerProcess(const Environment& environment, rlim_t maxDescriptors = 0, rlim_t hardDescriptors = 0,
                         std::vector<std::string> arguments = {}) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> entries;
    for (const auto& [k, v] : environment) entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      if (maxDescriptors != 0) {
        rlimit limit{maxDescriptors, hardDescriptors != 0 ? hardDescriptors : maxDescriptors};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      std::vector<char*> argv{const_cast<char*>(VORANTIDE_SERVER_BINARY)};
      for (auto& a : arguments) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execve(VORANTIDE_SERVER_BINARY, argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }

  ~ServerProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  void signal(int number) { ::kill(pid_, number); }

  // The exit status, or -1 when the process did not end in time (or ended by a signal).
  int wait(std::chrono::milliseconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      drain();
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exited_ = true;
        drain();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  // Waits until the port accepts connections; false when the process ended first.
  bool waitUntilListening(std::uint16_t port) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      try {
        testing::HttpTestClient probe(port);
        return true;
      } catch (const std::runtime_error&) {}
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  const std::string& output() {
    drain();
    return stdout_;
  }
  const std::string& errors() {
    drain();
    return stderr_;
  }

private:
  void drain() {
    for (auto [fd, text] : {std::pair{out_, &stdout_}, std::pair{err_, &stderr_}}) {
      pollfd p{fd, POLLIN, 0};
      while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
        char chunk[4096];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        text->append(chunk, static_cast<std::size_t>(n));
      }
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool exited_ = false;
  std::string stdout_;
  std::string stderr_;
};

Environment baseEnvironment(std::string databaseURL) {
  return {{"DATABASE_URL", std::move(databaseURL)},
          {"VORANTIDE_ADMIN_TOKEN", "admin-token"},
          {"WECHAT_APPID", "wx-app"},
          {"WECHAT_SECRET", "wx-secret"}};
}

TEST(ServerProcess, FatalStartUpConditionsPrintOneLineAndExit1) {
  Environment badPort = baseEnvironment("postgres://127.0.0.1:1/x");
  badPort["VORANTIDE_SERVER_PORT"] = "80a";
  Environment noHost = baseEnvironment("/var/run/postgresql");
  Environment secretInBadURL = baseEnvironment("postgres://me:p@ss/w rd@/db");
  // Read loosely, these would reach the default port 5432 and port 54 instead of failing.
  Environment wordForPort = baseEnvironment("postgres://me:hunter2@127.0.0.1:notaport/db");
  Environment digitsThenLetters = baseEnvironment("postgres://me:hunter2@127.0.0.1:54x/db");
  // Nothing listens on port 1: the migration cannot connect.
  Environment unreachable = baseEnvironment("postgres://me:hunter2@127.0.0.1:1/db");
  struct Case {
    Environment environment;
    std::string line; // the whole line, or its start when it ends in ": "
  };
  for (const Case& c : {
           Case{{}, "Configuration error: Missing required environment variable: DATABASE_URL\n"},
           Case{badPort, "Configuration error: Invalid VORANTIDE_SERVER_PORT value: 80a\n"},
           Case{noHost, "Invalid DATABASE_URL: /var/run/postgresql\n"},
           Case{secretInBadURL, "Invalid DATABASE_URL: postgres://me:***@/db\n"},
           Case{wordForPort, "Invalid DATABASE_URL: postgres://me:***@127.0.0.1:notaport/db\n"},
           Case{digitsThenLetters, "Invalid DATABASE_URL: postgres://me:***@127.0.0.1:54x/db\n"},
           Case{unreachable, "Database migration error: "},
       }) {
    ServerProcess process(c.environment);
    EXPECT_EQ(process.wait(), 1) << c.line;
    const std::string& out = process.output();
    if (c.line.ends_with(": ")) {
      EXPECT_EQ(out.rfind(c.line, 0), 0u) << out;
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    } else {
      EXPECT_EQ(out, c.line);
    }
    EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
    EXPECT_EQ(process.errors().find("hunter2"), std::string::npos);
  }
}

TEST(ServerProcess, HelpPrintsTheEnvironmentTableVersionTheVersionAndAnyOtherArgumentIsRefusedInOneLine) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string output;
    std::string errors;
  };
  const std::string usage = usageText();
  EXPECT_TRUE(std::regex_match(versionText(), std::regex("vorantide-server [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << versionText();
  auto refusal = [](const std::string& argument) {
    return "vorantide-server: unknown argument \"" + argument + "\"; see --help\n";
  };
  // Without arguments the server starts as ever: here it stops at the missing configuration.
  const std::string unconfigured = "Configuration error: Missing required environment variable: DATABASE_URL\n";
  for (const Case& c : {
           Case{{"--help"}, 0, usage, ""},
           Case{{}, 1, unconfigured, ""},
           Case{{"-h"}, 0, usage, ""},
           Case{{"--version"}, 0, versionText(), ""},
           Case{{"-v"}, 2, "", refusal("-v")},
           Case{{"--version", "--help"}, 2, "", refusal("--help")},
           Case{{"help"}, 2, "", refusal("help")},
           Case{{"--help", "-x"}, 2, "", refusal("-x")},
           Case{{"--port=9000", "--help"}, 2, "", refusal("--port=9000")},
           Case{{""}, 2, "", refusal("")},
       }) {
    std::string shown = c.arguments.empty() ? "(none)" : c.arguments.front();
    // The environment is empty: --help needs no configuration, and a refusal reads none.
    ServerProcess process({}, 0, 0, c.arguments);
    EXPECT_EQ(process.wait(), c.status) << shown;
    EXPECT_EQ(process.output(), c.output) << shown;
    EXPECT_EQ(process.errors(), c.errors) << shown;
  }
}

class ServerProcessPgTest : public testing::PgTest {};

TEST_F(ServerProcessPgTest, SignalsShutDownGracefullyAfterAnsweringTheRequestInFlight) {
  for (int number : {SIGTERM, SIGINT}) {
    std::uint16_t port = freePort();
    Environment environment = baseEnvironment(db().url());
    environment["VORANTIDE_SERVER_PORT"] = std::to_string(port);
    ServerProcess process(environment);
    ASSERT_TRUE(process.waitUntilListening(port)) << process.output() << process.errors();

    testing::HttpTestClient idle(port);
    EXPECT_EQ(idle.request("GET /health HTTP/1.1\r\nHost: t\r\n\r\n").body, R"({"status":"ok"})");
    // A request still arriving when the signal comes.
    testing::HttpTestClient slow(port);
    ASSERT_TRUE(slow.send("GET /health HTTP/1.1\r\nHo"));
    ASSERT_TRUE(testing::waitUntil([&] { return testing::serverHasReadAll(port, slow.localPort()); }))
        << "the server never read the start of the head";
    ASSERT_TRUE(testing::tcpSocket(port, 0)) << "the listener does not show in /proc/net/tcp";
    process.signal(number);
    EXPECT_TRUE(idle.closedByPeer(5s));
    // The rest comes only once the server has stopped taking connections.
    ASSERT_TRUE(testing::waitUntil([&] { return !testing::tcpSocket(port, 0); })) << "the server still listens";
    ASSERT_TRUE(slow.send("st: t\r\n\r\n"));
    testing::RawResponse answer = slow.read();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Connection"), "close");
    EXPECT_EQ(process.wait(), 0) << strsignal(number) << process.output() << process.errors();
    EXPECT_EQ(process.output(), "");
  }
}

// A directory of its own under the system's temporary directory, removed with everything in it.
class TemporaryDirectory {
public:
  TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorantide-ledger-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TemporaryDirectory() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

// The lines of `log` that hold `text`.
std::vector<std::string> linesWith(const std::string& log, std::string_view text) {
  std::vector<std::string> found;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

// What the letter of the configuration and the routes asks of the running binary, each case one
// start: LOG_LEVEL that names no level exactly is info, said once in a warning line; and a JSONL
// import, free of the request deadline on every path the router sends to it, imports the whole
// file under a deadline of 1 ms and is answered as without one.
TEST_F(ServerProcessPgTest, LogLevelsThatNameNoLevelServeAtInfoAndImportsRunFreeOfA1msDeadline) {
  constexpr int kTasks = 300;
  struct Case {
    std::optional<std::string> logLevel; // none: unset
    std::string importPath;
  };
  const std::string accepted = R"(accepted="trace, debug, info, notice, warning, error, critical")";
  int run = 0;
  for (const Case& c : {
           Case{"ERROR", "/v1/admin/import-jsonl"},
           Case{"INFO", "/v1/admin/import-jsonl/"},
           Case{"verbose", "//v1/admin//import-jsonl/"},
           Case{std::nullopt, "/v1/admin/import-jsonl/"},
       }) {
    SCOPED_TRACE(c.logLevel.value_or("unset") + " " + c.importPath);
    ++run;
    // A ledger of its own per case, with task numbers of its own.
    TemporaryDirectory ledger;
    std::filesystem::create_directories(ledger.path() / "events");
    {
      std::ofstream day(ledger.path() / "events" / "2025-01-02.jsonl");
      for (int i = 0; i < kTasks; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "VT-%d%03d", run, i);
        day << R"({"type":"task_created","taskID":")" << id
            << R"(","title":"Imported","body":"b","source":"ledger","timestamp":"2025-01-02T10:00:00Z"})"
            << "\n";
      }
    }

    std::uint16_t port = freePort();
    Environment environment = baseEnvironment(db().url());
    environment["VORANTIDE_SERVER_PORT"] = std::to_string(port);
    environment["VORANTIDE_DATABASE_REQUEST_DEADLINE_MS"] = "1";
    if (c.logLevel) environment["LOG_LEVEL"] = *c.logLevel;
    ServerProcess process(environment);
    ASSERT_TRUE(process.waitUntilListening(port)) << process.output() << process.errors();

    const std::string body = R"({"ledgerPath":")" + ledger.path().string() + R"("})";
    testing::HttpTestClient admin(port);
    testing::RawResponse imported = admin.request("POST " + c.importPath +
                                                  " HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer admin-token\r\n"
                                                  "Content-Type: application/json\r\nContent-Length: " +
                                                  std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(imported.status, 200) << imported.body;
    EXPECT_EQ(imported.body, R"({"importedEvents":)" + std::to_string(kTasks) + R"(,"importedFiles":1})");
    EXPECT_EQ(db().scalar("SELECT count(*) FROM tasks WHERE id LIKE 'VT-" + std::to_string(run) + "%'"),
              std::to_string(kTasks));

    process.signal(SIGTERM);
    EXPECT_EQ(process.wait(), 0) << process.errors();
    const std::string& log = process.errors();
    std::vector<std::string> warnings = linesWith(log, "LOG_LEVEL names no level; logging at info");
    if (c.logLevel) {
      ASSERT_EQ(warnings.size(), 1u) << log;
      EXPECT_EQ(warnings[0].find(" warning "), warnings[0].find(' ')) << warnings[0];
      EXPECT_THAT(warnings[0], ::testing::HasSubstr(" value=" + *c.logLevel + " "));
      EXPECT_THAT(warnings[0], ::testing::HasSubstr(accepted));
    } else {
      EXPECT_THAT(warnings, ::testing::IsEmpty());
    }
    // Served at info: the request's own line is kept.
    std::vector<std::string> requests = linesWith(log, "request.path=" + c.importPath);
    ASSERT_FALSE(requests.empty()) << log;
    EXPECT_THAT(requests[0], ::testing::HasSubstr(" info [")) << requests[0];
  }
}

TEST_F(ServerProcessPgTest, AnAddressInUseIsAServerError) {
  std::uint16_t port = freePort();
  Environment environment = baseEnvironment(db().url());
  environment["VORANTIDE_SERVER_PORT"] = std::to_string(port);
  ServerProcess first(environment);
  ASSERT_TRUE(first.waitUntilListening(port));
  ServerProcess second(environment);
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(second.output(),
            "Server error: cannot bind 127.0.0.1:" + std::to_string(port) + ": Address already in use\n");
}

// A server starting while a long reader (a dump, say) holds its lock on a table holds up none of
// the requests of a server already serving. On a migrated database the start takes no table lock
// and comes up beside the reader; with a column missing, it waits for its lock only a short while
// at a time, says what it waits for, lets the queued requests through between its tries, and comes
// up once the reader has gone.
TEST_F(ServerProcessPgTest, AStartBesideALongReaderHoldsUpNoRequestOfAServerServing) {
  Environment environment = baseEnvironment(db().url());
  const std::uint16_t port = freePort();
  environment["VORANTIDE_SERVER_PORT"] = std::to_string(port);
  ServerProcess serving(environment);
  ASSERT_TRUE(serving.waitUntilListening(port)) << serving.output() << serving.errors();

  const std::string admin = "Authorization: Bearer admin-token\r\n";
  const std::string device = R"({"name":"beside-a-reader"})";
  testing::RawResponse created = testing::HttpTestClient(port).request(
      "POST /v1/admin/devices HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + admin +
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(device.size()) + "\r\n\r\n" + device);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string bearer =
      "Authorization: Bearer " + std::string(boost::json::parse(created.body).at("token").as_string()) + "\r\n";
  // Answered, or 0 when the server gave no answer within the client's time-out.
  auto answered = [&](const std::string& request) {
    try {
      return testing::HttpTestClient(port).request(request).status;
    } catch (const std::runtime_error&) {
      return 0;
    }
  };
  const std::string task = R"({"title":"t","body":"b","source":"s"})";
  auto serve = [&](const char* when) {
    // Authentication writes to devices, the listing reads tasks, the creation writes both.
    EXPECT_EQ(answered("GET /v1/tasks HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + bearer + "\r\n"), 200) << when;
    EXPECT_EQ(answered("POST /v1/tasks HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + bearer +
                       "Content-Type: application/json\r\nContent-Length: " + std::to_string(task.size()) + "\r\n\r\n" +
                       task),
              201)
        << when;
  };
  auto waitingForALock = [&] {
    return db().scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                       "AND wait_event_type = 'Lock'") != "0";
  };
  constexpr std::string_view kWaitLine = "Database migration waits for a lock";

  {
    testing::HeldLock reader(db(), "LOCK TABLE tasks IN ACCESS SHARE MODE");
    Environment second = environment;
    const std::uint16_t secondPort = freePort();
    second["VORANTIDE_SERVER_PORT"] = std::to_string(secondPort);
    ServerProcess starting(second);
    // Up, or stuck on a lock behind the reader.
    ASSERT_TRUE(testing::waitUntil(
        [&] {
          return starting.errors().find("Server started and listening") != std::string::npos || waitingForALock();
        },
        60s))
        << starting.output() << starting.errors();
    serve("the reader open, a migrated database");
    EXPECT_TRUE(starting.waitUntilListening(secondPort)) << starting.output() << starting.errors();
    EXPECT_EQ(starting.errors().find(kWaitLine), std::string::npos) << starting.errors();
  }

  // No statement of the server uses this column, so the running server does not miss it.
  db().exec("ALTER TABLE devices DROP COLUMN wechat_nickname");
  testing::HeldLock reader(db(), "LOCK TABLE devices IN ACCESS SHARE MODE");
  Environment third = environment;
  const std::uint16_t thirdPort = freePort();
  third["VORANTIDE_SERVER_PORT"] = std::to_string(thirdPort);
  ServerProcess starting(third);
  ASSERT_TRUE(testing::waitUntil([&] { return starting.errors().find(kWaitLine) != std::string::npos; }, 60s))
      << starting.output() << starting.errors();
  EXPECT_NE(starting.errors().find("db.table=devices"), std::string::npos) << starting.errors();
  serve("the reader open, a column missing");
  EXPECT_EQ(starting.errors().find("Server started and listening"), std::string::npos) << starting.errors();
  reader.release();
  EXPECT_TRUE(starting.waitUntilListening(thirdPort)) << starting.output() << starting.errors();
  EXPECT_EQ(db().scalar("SELECT count(*) FROM pg_attribute WHERE attrelid = 'devices'::regclass "
                        "AND attname = 'wechat_nickname' AND NOT attisdropped"),
            "1");
  EXPECT_EQ(starting.output(), "");
  serve("after both starts");
}

// Connections a flooding client opens, each of which sends half a request head and then holds on.
// Opened without waiting for the handshakes: a connection the server leaves unaccepted stays
// pending.
class Flood {
public:
  using Clock = std::chrono::steady_clock;

  explicit Flood(std::uint16_t port) : port_(port) {}
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // Opens `count` more connections.
  void open(int count) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) throw std::runtime_error("socket failed");
      const Clock::time_point opened = Clock::now();
      // A connection refused outright counts as closed by the server.
      bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS;
      sockets_.push_back({fd, false, refused, opened});
    }
  }

  // Opens `count` connections a wave at a time, each wave once the server has taken all but a
  // wave's worth of those before from its listen queue; false when it stopped taking them. A
  // handshake that finds the queue full is dropped and retried on the kernel's back-off (1 s,
  // 3 s, 7 s, 15 s after the first try), so a flood sent at once would last as long as those
  // retries, which a slow server (an instrumented build) stretches past its head time-out, and
  // not as long as the server takes to accept.
  bool openInWaves(int count) {
    constexpr int kWave = 64;
    for (int opened = 0; opened < count; opened += kWave) {
      const bool roomInQueue = testing::waitUntil(
          [&] {
            census(); // the half heads go out as the handshakes complete
            std::optional<testing::TcpSocketView> listener = testing::tcpSocket(port_, 0);
            return listener && listener->receiveQueue <= static_cast<unsigned long>(kWave);
          },
          60s);
      if (!roomInQueue) return false;
      open(std::min(kWave, count - opened));
    }
    return true;
  }

  // When the connection `index` (in the order opened) was opened: the server took it no earlier.
  Clock::time_point openedAt(std::size_t index) const { return sockets_.at(index).opened; }

  ~Flood() { close(); }

  struct Census {
    std::size_t pending = 0; // not connected yet
    std::size_t held = 0;    // connected, head sent, still open
    std::size_t closed = 0;  // ended by the server
  };
  // Sends the half head on those newly connected and counts them all.
  Census census() {
    std::vector<pollfd> polls;
    for (const Socket& s : sockets_) {
      short events = s.closed ? 0 : static_cast<short>(POLLIN | POLLRDHUP | (s.sent ? 0 : POLLOUT));
      polls.push_back({s.closed ? -1 : s.fd, events, 0});
    }
    ::poll(polls.data(), polls.size(), 0);
    Census census;
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
      Socket& s = sockets_[i];
      short seen = polls[i].revents;
      if (!s.closed && (seen & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0) s.closed = true;
      if (!s.closed && !s.sent && (seen & POLLOUT) != 0) {
        static constexpr std::string_view kHalfHead = "GET /health HTTP/1.1\r\nHost: t\r\nX-Hold: ";
        s.sent = true;
        if (::send(s.fd, kHalfHead.data(), kHalfHead.size(), MSG_NOSIGNAL) < 0) s.closed = true;
      }
      if (s.closed) {
        ++census.closed;
      } else if (s.sent) {
        ++census.held;
      } else {
        ++census.pending;
      }
    }
    return census;
  }
  void close() {
    for (Socket& s : sockets_) ::close(s.fd);
    sockets_.clear();
  }

private:
  struct Socket {
    int fd;
    bool sent;
    bool closed;
    Clock::time_point opened;
  };
  std::uint16_t port_;
  std::vector<Socket> sockets_;
};

std::size_t countOf(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Half request heads held on far more connections than the server has descriptors. Started with a
// soft limit below the hard one, the server raises it and holds connections up to its cap; each
// connection beyond it takes the place of the one that has waited longest for a request. Clients
// on new connections, working the database or asking for /health, are served all along; the head
// time-out cuts the flood off; the log says it once and never runs out of descriptors.
TEST_F(ServerProcessPgTest, HeldHalfHeadsBeyondTheDescriptorLimitMakeRoomForNewClients) {
  using Clock = std::chrono::steady_clock;
  constexpr rlim_t kSoft = 128;
  constexpr rlim_t kHard = 600;
  constexpr int kFlood = 3 * static_cast<int>(kHard);
  constexpr auto kHeaderTimeout = 10s; // the binary's
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_max < kFlood + 200) GTEST_SKIP() << "the test needs " << kFlood + 200 << " descriptors";
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);

  std::uint16_t port = freePort();
  Environment environment = baseEnvironment(db().url());
  environment["VORANTIDE_SERVER_PORT"] = std::to_string(port);
  ServerProcess process(environment, kSoft, kHard);
  // Listening once it says so; no probe connection, which the server would count for a while.
  for (auto until = Clock::now() + 20s; process.errors().find("Server started and listening") == std::string::npos;) {
    ASSERT_LT(Clock::now(), until) << process.output() << process.errors();
    std::this_thread::sleep_for(20ms);
  }
  std::smatch started;
  const std::string startLog = process.errors();
  const bool named = std::regex_search(startLog, started, std::regex(R"(maxConnections=(\d+) descriptorLimit=(\d+))"));
  EXPECT_TRUE(named) << "the start line names no connection cap: " << startLog;
  const std::size_t cap = named ? std::stoul(started[1].str()) : kHard;
  if (named) {
    EXPECT_EQ(started[2].str(), std::to_string(kHard));
  }
  // Under the soft limit the cap could not pass it.
  EXPECT_GT(cap, kSoft);
  EXPECT_LT(cap, kHard);

  // Two established clients: an administrator and a device, on connections kept alive.
  // Clients that open a connection for each request, as most do.
  auto createDevice = [&](const std::string& name) {
    std::string body = R"({"name":")" + name + R"("})";
    testing::RawResponse r = testing::HttpTestClient(port).request(
        "POST /v1/admin/devices HTTP/1.1\r\nHost: t\r\nConnection: close\r\nAuthorization: Bearer admin-token\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? std::string(boost::json::parse(r.body).at("token").as_string()) : std::string();
  };
  const std::string deviceToken = createDevice("flood-1");
  auto listTasks = [&] {
    return testing::httpGet(port, "/v1/tasks", "Authorization: Bearer " + deviceToken + "\r\n").status;
  };
  EXPECT_EQ(listTasks(), 200);

  Flood flood(port);
  ASSERT_TRUE(flood.openInWaves(kFlood)) << "the server stopped taking connections";
  // The server takes every connection; beyond its cap each one closes the one that has waited
  // longest, so the newest stay.
  Flood::Census census;
  for (auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    census = flood.census();
    if (census.pending == 0 && census.held <= cap) break;
  }
  EXPECT_EQ(countOf(process.errors(), "Too many open files"), 0u) << process.errors();
  // Every connection was either taken or closed: none is left waiting for the server.
  ASSERT_EQ(census.pending, 0u);
  EXPECT_EQ(census.held, cap);

  // While the cap is full, new clients are served, database work included.
  EXPECT_EQ(listTasks(), 200);
  createDevice("flood-2");
  try {
    EXPECT_EQ(testing::httpGet(port, "/health").body, R"({"status":"ok"})");
  } catch (const std::runtime_error& e) {
    ADD_FAILURE() << "/health unanswered while the cap is full: " << e.what();
  }
  // The connections that stay were opened less than the head time-out ago, and the server took
  // each after it was opened: the time-out has cut none of them off, so the room was all made by
  // closing those that had waited longest.
  ASSERT_LT(Clock::now() - flood.openedAt(kFlood - cap), kHeaderTimeout)
      << "the machine is too slow for this test: the flood was cut off before it was seen";

  // The head time-out cuts the flood off.
  for (auto until = Clock::now() + 30s; census.held > 0 && Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    census = flood.census();
  }
  EXPECT_EQ(census.held, 0u) << "half heads still held";
  flood.close();

  // Everything is served as before.
  EXPECT_EQ(testing::httpGet(port, "/health").status, 200);
  EXPECT_EQ(listTasks(), 200);
  createDevice("flood-3");
  process.signal(SIGTERM);
  EXPECT_EQ(process.wait(), 0) << process.errors();
  const std::string& log = process.errors();
  EXPECT_EQ(countOf(log, "Too many open files"), 0u) << log;
  EXPECT_EQ(countOf(log, "Connection limit reached, closing the connections that have waited longest for a request "
                         "maxConnections=" +
                             std::to_string(cap)),
            1u)
      << log;
  EXPECT_EQ(countOf(log, "closing new connections"), 0u) << log;
}

// Runs one statement on the cluster's maintenance database.
void onCluster(const std::string& sql) {
  PGconn* connection = PQconnectdb(testing::TestDatabase::clusterURL().c_str());
  ASSERT_EQ(PQstatus(connection), CONNECTION_OK) << PQerrorMessage(connection);
  PGresult* result = PQexec(connection, sql.c_str());
  EXPECT_TRUE(PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK)
      << PQerrorMessage(connection);
  PQclear(result);
  PQfinish(connection);
}

TEST_F(ServerProcessPgTest, HealthAnswersWhileTheDatabaseIsGone) {
  std::uint16_t port = freePort();
  Environment environment = baseEnvironment(db().url());
  environment["VORANTIDE_SERVER_PORT"] = std::to_string(port);
  ServerProcess process(environment);
  ASSERT_TRUE(process.waitUntilListening(port)) << process.output();

  // Cut the server's connections and take its database away under its feet.
  const std::string name = db().name();
  onCluster("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + name + "'");
  onCluster("ALTER DATABASE \"" + name + "\" RENAME TO \"" + name + "_away\"");
  testing::RawResponse health = testing::httpGet(port, "/health");
  onCluster("ALTER DATABASE \"" + name + "_away\" RENAME TO \"" + name + "\"");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok"})");
}

} // namespace
} // namespace vorantide::server
