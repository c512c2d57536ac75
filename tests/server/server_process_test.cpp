// The real vorantide-server binary, started with a chosen environment.

#include "support/http_test_client.h"
#include "support/test_database.h"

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

#include <gtest/gtest.h>

#include <chrono>
#include <map>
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
  // `maxDescriptors`, when not 0, caps the process's open files (RLIMIT_NOFILE).
  explicit ServerProcess(const Environment& environment, rlim_t maxDescriptors = 0) {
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
        rlimit limit{maxDescriptors, maxDescriptors};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      char* argv[] = {const_cast<char*>(VORANTIDE_SERVER_BINARY), nullptr};
      ::execve(VORANTIDE_SERVER_BINARY, argv, envp.data());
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
      } catch (const std::runtime_error&) {
      }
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
    std::this_thread::sleep_for(100ms);
    process.signal(number);
    EXPECT_TRUE(idle.closedByPeer(5s));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(slow.send("st: t\r\n\r\n"));
    testing::RawResponse answer = slow.read();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Connection"), "close");
    EXPECT_EQ(process.wait(), 0) << strsignal(number) << process.output() << process.errors();
    EXPECT_EQ(process.output(), "");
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
  EXPECT_EQ(second.output(), "Server error: cannot bind 127.0.0.1:" + std::to_string(port) + ": Address already in use\n");
}

TEST_F(ServerProcessPgTest, KeepsAcceptingAfterRunningOutOfDescriptors) {
  std::uint16_t port = freePort();
  Environment environment = baseEnvironment(db().url());
  environment["VORANTIDE_SERVER_PORT"] = std::to_string(port);
  ServerProcess process(environment, 64);
  ASSERT_TRUE(process.waitUntilListening(port)) << process.output();

  // More idle connections than the server can hold open: the rest wait in the listen queue.
  std::vector<std::unique_ptr<testing::HttpTestClient>> idle;
  for (int i = 0; i < 80; ++i) idle.push_back(std::make_unique<testing::HttpTestClient>(port));
  testing::HttpTestClient waiting(port);
  ASSERT_TRUE(waiting.send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::this_thread::sleep_for(300ms);
  idle.clear();
  testing::RawResponse answer = waiting.read();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(testing::httpGet(port, "/health").status, 200);
  process.signal(SIGTERM);
  EXPECT_EQ(process.wait(), 0) << process.errors();
  EXPECT_NE(process.errors().find("Cannot accept a connection"), std::string::npos) << "never ran out";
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
