/*
 * Pins how environment text becomes a ServerConfig and how a database URL becomes
 * ConnectionSettings. The configuration tests mostly take the map from complete(), change an entry
 * and pass it to ServerConfig::fromEnvironment, while errorOf turns a thrown refusal into a value
 * that a table can compare. Reading stops at the first problem, so the order in which variables
 * are read is part of what is tested: the required ones and the port come before the database
 * limits. The URL tests call parseDatabaseURL directly and also check that a refused URL is shown
 * with its password masked.
 */
#include "server/config/database_url.h"
#include "server/config/server_config.h"
#include "server/config/server_config_error.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vorantide::server {
namespace {

using platform::pg::ConnectionSettings;

// Holds just the four required variables. Leaving one of them out, or setting it to an empty
// string, makes the reading fail, so tests copy this map and change only what they are about.
Environment complete() {
  return {{"DATABASE_URL", "postgres://db.example/app"},
          {"VORANTIDE_ADMIN_TOKEN", "admin"},
          {"WECHAT_APPID", "wx1"},
          {"WECHAT_SECRET", "s3"}};
}

// Returns the refusal, or nullopt if the environment is accepted, so that a comparison with an
// expected error fails instead of throwing. Only ServerConfigError is caught.
std::optional<ServerConfigError> errorOf(const Environment& environment) {
  try {
    ServerConfig::fromEnvironment(environment);
  } catch (const ServerConfigError& error) {
    return error;
  }
  return std::nullopt;
}

TEST(ServerConfig, ReadsEveryVariableVerbatimWithDefaults) {
  // The whole struct is compared, so the fields not named here, such as the database limits, must
  // come out of the reading with the same values as their member defaults.
  const ServerConfig defaults{
      .databaseURL = "postgres://db.example/app",
      .adminToken = "admin",
      .host = "127.0.0.1",
      .port = 8080,
      .publicURL = "https://api.vorantide.app:8081",
      .serverID = "vorantide",
      .wechatAppID = "wx1",
      .wechatSecret = "s3",
  };
  EXPECT_EQ(ServerConfig::fromEnvironment(complete()), defaults);

  Environment all = complete();
  // A single blank is a value like any other and is kept untrimmed, even as the admin token. Only
  // the empty string, tested further down, falls back to the default.
  all["VORANTIDE_SERVER_HOST"] = " ";
  all["VORANTIDE_SERVER_PORT"] = "9000";
  all["VORANTIDE_PUBLIC_URL"] = "https://x.test";
  all["VORANTIDE_SERVER_ID"] = " id ";
  all["VORANTIDE_ADMIN_TOKEN"] = " ";
  all["VORANTIDE_WECHAT_API_BASE"] = "http://127.0.0.1:9/";
  const ServerConfig verbatim{
      .databaseURL = "postgres://db.example/app",
      .adminToken = " ",
      .host = " ",
      .port = 9000,
      .publicURL = "https://x.test",
      .serverID = " id ",
      .wechatAppID = "wx1",
      .wechatSecret = "s3",
      .wechatAPIBase = "http://127.0.0.1:9/",
  };
  EXPECT_EQ(ServerConfig::fromEnvironment(all), verbatim);

  // Empty counts as absent.
  Environment empty = complete();
  empty["VORANTIDE_SERVER_HOST"] = "";
  empty["VORANTIDE_SERVER_ID"] = "";
  empty["VORANTIDE_PUBLIC_URL"] = "";
  empty["VORANTIDE_SERVER_PORT"] = "";
  ServerConfig config = ServerConfig::fromEnvironment(empty);
  EXPECT_EQ(config.host, "127.0.0.1");
  EXPECT_EQ(config.serverID, "vorantide");
  EXPECT_EQ(config.publicURL, kDefaultPublicURL);
  EXPECT_EQ(config.port, 8080);
}

TEST(ServerConfig, ReportsOnlyTheFirstProblemInVariableOrder) {
  struct Case {
    Environment environment;
    ServerConfigError error;
  };
  Environment noWechat = complete();
  noWechat.erase("WECHAT_APPID");
  noWechat.erase("WECHAT_SECRET");
  Environment badPortAndNoWechat = noWechat;
  badPortAndNoWechat["VORANTIDE_SERVER_PORT"] = "x";
  Environment emptySecret = complete();
  emptySecret["WECHAT_SECRET"] = "";
  // The cases fix the order DATABASE_URL, VORANTIDE_ADMIN_TOKEN, VORANTIDE_SERVER_PORT,
  // WECHAT_APPID, WECHAT_SECRET. For example, with a port of "x" and both WeChat variables gone,
  // the port is reported, because it is read before them.
  for (const Case& c : {
           Case{{}, ServerConfigError::missingEnvironmentVariable("DATABASE_URL")},
           Case{{{"WECHAT_APPID", "a"}, {"VORANTIDE_ADMIN_TOKEN", "t"}},
                ServerConfigError::missingEnvironmentVariable("DATABASE_URL")},
           Case{{{"DATABASE_URL", "x"}}, ServerConfigError::missingEnvironmentVariable("VORANTIDE_ADMIN_TOKEN")},
           Case{noWechat, ServerConfigError::missingEnvironmentVariable("WECHAT_APPID")},
           Case{badPortAndNoWechat, ServerConfigError::invalidPort("x")},
           Case{emptySecret, ServerConfigError::missingEnvironmentVariable("WECHAT_SECRET")},
       }) {
    EXPECT_EQ(errorOf(c.environment), c.error) << c.error.what();
  }
  EXPECT_STREQ(ServerConfigError::missingEnvironmentVariable("WECHAT_APPID").what(),
               "Missing required environment variable: WECHAT_APPID");
  // The value is put into the message as written and without quotes, so the blank in " 80" shows
  // up as a second space after the colon.
  EXPECT_STREQ(ServerConfigError::invalidPort(" 80").what(), "Invalid VORANTIDE_SERVER_PORT value:  80");
}

TEST(ServerConfig, PortMustBeAWholeDecimalFrom1To65535) {
  // A plus sign and leading zeros are accepted, so "08080" reads as 8080. Port 0 in the table
  // marks a value that must be refused.
  for (auto [raw, port] : {std::pair{"+8080", 8080}, std::pair{"08080", 8080}, std::pair{"1", 1},
                           std::pair{"65535", 65535}, std::pair{"-0001", 0}}) {
    Environment environment = complete();
    environment["VORANTIDE_SERVER_PORT"] = raw;
    if (port == 0) {
      EXPECT_EQ(errorOf(environment), ServerConfigError::invalidPort(raw)) << raw;
    } else {
      EXPECT_EQ(ServerConfig::fromEnvironment(environment).port, port) << raw;
    }
  }
  // The refused values cover both ends of the range, blanks, a bare sign, hex, full-width digits
  // and numbers too large for 64 bits: 9223372036854775808 is one more than the largest signed
  // 64-bit value, so an overflow must be refused and not wrap into the range.
  for (const char* raw : {"0", "65536", "-1", " 8080", "8080 ", "80a", "+", "-", "0x50", "8 080", "１２３",
                          "99999999999999999999", "9223372036854775808"}) {
    Environment environment = complete();
    environment["VORANTIDE_SERVER_PORT"] = raw;
    EXPECT_EQ(errorOf(environment), ServerConfigError::invalidPort(raw)) << raw;
  }
}

// The database limits are read after the eight variables above, as the port is, each within
// the range its setting accepts.
TEST(ServerConfig, DatabaseLimitsAreWholeNumbersWithinTheirRanges) {
  using namespace std::chrono_literals;
  const ServerConfig defaults = ServerConfig::fromEnvironment(complete());
  EXPECT_EQ(defaults.databasePoolWait, 10'000ms);
  EXPECT_EQ(defaults.databaseStatementTimeout, 30'000ms);
  EXPECT_EQ(defaults.databaseKeepaliveIdle, 15s);
  EXPECT_EQ(defaults.databaseKeepaliveInterval, 5s);
  EXPECT_EQ(defaults.databaseKeepaliveCount, 3);
  EXPECT_EQ(defaults.databaseRequestDeadline, 30'000ms);
  EXPECT_EQ(defaults.shutdownGrace, 30s);

  struct Case {
    const char* variable;
    const char* raw;
    std::int64_t read; // 0: refused
  };
  // Finds the field that belongs to a variable, counted in that field's own unit, milliseconds or
  // seconds. The last return is for the keepalive count, so a new variable without a branch of its
  // own would be compared with that count.
  auto readBack = [](const ServerConfig& c, const std::string& variable) -> std::int64_t {
    if (variable == "VORANTIDE_DATABASE_POOL_WAIT_MS") return c.databasePoolWait.count();
    if (variable == "VORANTIDE_DATABASE_STATEMENT_TIMEOUT_MS") return c.databaseStatementTimeout.count();
    if (variable == "VORANTIDE_DATABASE_KEEPALIVE_IDLE_SECONDS") return c.databaseKeepaliveIdle.count();
    if (variable == "VORANTIDE_DATABASE_KEEPALIVE_INTERVAL_SECONDS") return c.databaseKeepaliveInterval.count();
    if (variable == "VORANTIDE_DATABASE_REQUEST_DEADLINE_MS") return c.databaseRequestDeadline.count();
    if (variable == "VORANTIDE_SHUTDOWN_GRACE_SECONDS") return c.shutdownGrace.count();
    return c.databaseKeepaliveCount;
  };
  // The upper limits are tested in pairs, the last accepted value and the first refused one:
  // 2147483647 and 2147483648 for milliseconds, 32767 and 32768 for the idle time, 127 and 128 for
  // the count, 86400 (one day) and 86401 for the grace period. Signs and leading zeros follow the
  // port's rule, so "+0250" reads as 250.
  for (const Case& c : {
           Case{"VORANTIDE_DATABASE_POOL_WAIT_MS", "1", 1},
           Case{"VORANTIDE_DATABASE_POOL_WAIT_MS", "+0250", 250},
           Case{"VORANTIDE_DATABASE_POOL_WAIT_MS", "2147483647", 2147483647},
           Case{"VORANTIDE_DATABASE_POOL_WAIT_MS", "2147483648", 0},
           Case{"VORANTIDE_DATABASE_POOL_WAIT_MS", "0", 0},
           Case{"VORANTIDE_DATABASE_STATEMENT_TIMEOUT_MS", "5000", 5000},
           Case{"VORANTIDE_DATABASE_STATEMENT_TIMEOUT_MS", "-1", 0},
           Case{"VORANTIDE_DATABASE_STATEMENT_TIMEOUT_MS", "5s", 0},
           Case{"VORANTIDE_DATABASE_STATEMENT_TIMEOUT_MS", " 5000", 0},
           Case{"VORANTIDE_DATABASE_KEEPALIVE_IDLE_SECONDS", "32767", 32767},
           Case{"VORANTIDE_DATABASE_KEEPALIVE_IDLE_SECONDS", "32768", 0},
           Case{"VORANTIDE_DATABASE_KEEPALIVE_INTERVAL_SECONDS", "1", 1},
           Case{"VORANTIDE_DATABASE_KEEPALIVE_INTERVAL_SECONDS", "0", 0},
           Case{"VORANTIDE_DATABASE_KEEPALIVE_COUNT", "127", 127},
           Case{"VORANTIDE_DATABASE_KEEPALIVE_COUNT", "128", 0},
           Case{"VORANTIDE_DATABASE_KEEPALIVE_COUNT", "1.5", 0},
           Case{"VORANTIDE_DATABASE_REQUEST_DEADLINE_MS", "1", 1},
           Case{"VORANTIDE_DATABASE_REQUEST_DEADLINE_MS", "2147483647", 2147483647},
           Case{"VORANTIDE_DATABASE_REQUEST_DEADLINE_MS", "2147483648", 0},
           Case{"VORANTIDE_DATABASE_REQUEST_DEADLINE_MS", "0", 0},
           Case{"VORANTIDE_SHUTDOWN_GRACE_SECONDS", "1", 1},
           Case{"VORANTIDE_SHUTDOWN_GRACE_SECONDS", "86400", 86400},
           Case{"VORANTIDE_SHUTDOWN_GRACE_SECONDS", "86401", 0},
           Case{"VORANTIDE_SHUTDOWN_GRACE_SECONDS", "0", 0},
       }) {
    Environment environment = complete();
    environment[c.variable] = c.raw;
    // No case expects a zero to be accepted, which leaves 0 free to mark a refusal.
    if (c.read == 0) {
      EXPECT_EQ(errorOf(environment), ServerConfigError::invalidValue(c.variable, c.raw)) << c.variable << "=" << c.raw;
    } else {
      EXPECT_EQ(readBack(ServerConfig::fromEnvironment(environment), c.variable), c.read) << c.variable << "=" << c.raw;
    }
  }

  // Empty counts as absent; the first problem in reading order is the one reported.
  Environment environment = complete();
  environment["VORANTIDE_DATABASE_POOL_WAIT_MS"] = "";
  EXPECT_EQ(ServerConfig::fromEnvironment(environment).databasePoolWait, 10'000ms);
  // Unset, the request deadline follows the statement time-out.
  environment["VORANTIDE_DATABASE_STATEMENT_TIMEOUT_MS"] = "4500";
  EXPECT_EQ(ServerConfig::fromEnvironment(environment).databaseRequestDeadline, 4'500ms);
  // Both values are now out of range, and the statement time-out is reported because it is read
  // before the keepalive count.
  environment["VORANTIDE_DATABASE_STATEMENT_TIMEOUT_MS"] = "0";
  environment["VORANTIDE_DATABASE_KEEPALIVE_COUNT"] = "0";
  EXPECT_EQ(errorOf(environment), ServerConfigError::invalidValue("VORANTIDE_DATABASE_STATEMENT_TIMEOUT_MS", "0"));
  // With a required variable missing as well, that one is reported, although the two bad limits
  // are still in the map.
  environment.erase("WECHAT_SECRET");
  EXPECT_EQ(errorOf(environment), ServerConfigError::missingEnvironmentVariable("WECHAT_SECRET"));
  EXPECT_STREQ(ServerConfigError::invalidValue("VORANTIDE_DATABASE_KEEPALIVE_COUNT", " 3").what(),
               "Invalid VORANTIDE_DATABASE_KEEPALIVE_COUNT value:  3");
}

// Any value but the seven names, exactly so written, is read as info and kept to be reported.
TEST(ServerConfig, LogLevelIsOneOfTheLowerCaseNamesOrInfo) {
  using platform::log::Level;
  struct Case {
    const char* raw;
    Level read;
    bool recognised;
  };
  // The empty string counts as recognised because it is treated as unset, so there is nothing to
  // report. Case, blanks and short forms such as "warn" are not forgiven, but they do not stop the
  // reading either, unlike a bad port or limit.
  for (const Case& c : {
           Case{"", Level::info, true},
           Case{"trace", Level::trace, true},
           Case{"debug", Level::debug, true},
           Case{"notice", Level::notice, true},
           Case{"warning", Level::warning, true},
           Case{"error", Level::error, true},
           Case{"critical", Level::critical, true},
           Case{"verbose", Level::info, false},
           Case{"DEBUG", Level::info, false},
           Case{"ERROR", Level::info, false},
           Case{"Info", Level::info, false},
           Case{"warn", Level::info, false},
           Case{" info", Level::info, false},
       }) {
    Environment environment = complete();
    environment["LOG_LEVEL"] = c.raw;
    ServerConfig config = ServerConfig::fromEnvironment(environment);
    EXPECT_EQ(config.logLevel, c.read) << c.raw;
    // The unrecognised text is kept exactly as written, and stays nullopt when there is nothing to
    // complain about.
    EXPECT_EQ(config.unrecognisedLogLevel, c.recognised ? std::nullopt : std::optional<std::string>(c.raw)) << c.raw;
  }
  EXPECT_EQ(ServerConfig::fromEnvironment(complete()).logLevel, Level::info);
  // The list is pinned as text, in order, so adding or renaming a level means changing this string
  // too.
  EXPECT_EQ(logLevelNames(), "trace, debug, info, notice, warning, error, critical");
}

TEST(DatabaseURL, PiecesArePercentDecodedWithDefaults) {
  struct Case {
    std::string url;
    ConnectionSettings expected;
  };
  // Fields left out of an expected value keep their member defaults, so a missing password differs
  // from an empty one: "bob@h" has none, "bob:@h:" has an empty one and also falls back to port
  // 5432. Decoding comes after splitting, so p%40ss%2Fw becomes p@ss/w without its @ or / ending
  // the password, and %C3%A9 becomes the two UTF-8 bytes of é. The slashes around a database name
  // are dropped, and so are the brackets of an IPv6 host. The scheme is not checked, as the mysql
  // case shows, and a fragment is ignored.
  for (const Case& c : {
           Case{"postgres://db.example",
                {.host = "db.example", .port = 5432, .user = "vorantide", .database = "vorantide"}},
           Case{"postgres://db.example/",
                {.host = "db.example", .port = 5432, .user = "vorantide", .database = "vorantide"}},
           Case{"postgresql://h//name//", {.host = "h", .port = 5432, .user = "vorantide", .database = "name"}},
           Case{"postgres://al%20ice:p%40ss%2Fw@h:6543/d%C3%A9v",
                {.host = "h", .port = 6543, .user = "al ice", .password = "p@ss/w", .database = "dév"}},
           Case{"postgres://bob@h/db", {.host = "h", .port = 5432, .user = "bob", .database = "db"}},
           Case{"postgres://bob:@h:/db", {.host = "h", .port = 5432, .user = "bob", .password = "", .database = "db"}},
           Case{"postgres://[::1]:5433/db", {.host = "::1", .port = 5433, .user = "vorantide", .database = "db"}},
           Case{"mysql://h/db#frag", {.host = "h", .port = 5432, .user = "vorantide", .database = "db"}},
           // TLS is asked for only by sslmode, and then honoured.
           Case{"postgres://h/db?sslmode=verify-full&x=1",
                {.host = "h", .port = 5432, .user = "vorantide", .database = "db", .sslMode = "verify-full"}},
           Case{"postgres://h/db?ssl=true&sslmode=",
                {.host = "h", .port = 5432, .user = "vorantide", .database = "db"}},
       }) {
    EXPECT_EQ(parseDatabaseURL(c.url), c.expected) << c.url;
  }
}

TEST(DatabaseURL, RefusesWhatIsNoURLOrHasNoHostShowingItMasked) {
  struct Case {
    std::string url;
    std::string shown;
  };
  // The refusals are a bare path, an empty host, text that is no URL, a port out of range, and
  // passwords with an unencoded blank. Where there is a password, the shown form replaces it up to
  // the last @, so "p@ss w@rd" leaves no part of itself behind.
  for (const Case& c : {
           Case{"/var/run/postgresql", "/var/run/postgresql"},
           Case{"postgres:///db", "postgres:///db"},
           Case{"not a url", "not a url"},
           Case{"postgres://h:99999/db", "postgres://h:99999/db"},
           Case{"postgres://u:pa ss@/db", "postgres://u:***@/db"},
           Case{"postgres://u:p@ss w@rd@h/db", "postgres://u:***@h/db"},
       }) {
    try {
      parseDatabaseURL(c.url);
      // Reached only if the URL was accepted, which is the failure here.
      ADD_FAILURE() << c.url;
    } catch (const InvalidDatabaseURL& error) {
      EXPECT_EQ(error.maskedValue(), c.shown);
    }
  }
}

TEST(DatabaseURL, PortMustBeAllDigitsFrom1To65535) {
  struct Case {
    std::string url;
    std::optional<std::uint16_t> port; // none: refused, shown masked
  };
  // This is stricter than VORANTIDE_SERVER_PORT, as a plus sign is refused. Leading zeros are
  // still fine: 0005433 gives 5433. The port is not percent-decoded, so %35%34 is refused although
  // it would decode to 54. An empty port means 5432, and a port may be ended by the query as well
  // as by a slash.
  for (const Case& c : {
           Case{"postgres://u:p@127.0.0.1:notaport/db", std::nullopt},
           Case{"postgres://u:p@127.0.0.1:54x/db", std::nullopt},
           Case{"postgres://u:p@h:5x", std::nullopt},
           Case{"postgres://u:p@h:5432:5433/db", std::nullopt},
           Case{"postgres://u:p@[::1]:x/db", std::nullopt},
           Case{"postgres://u:p@h:-1/db", std::nullopt},
           Case{"postgres://u:p@h:+5432/db", std::nullopt},
           Case{"postgres://u:p@h:%35%34/db", std::nullopt},
           Case{"postgres://u:p@h:0/db", std::nullopt},
           Case{"postgres://u:p@h:00000/db", std::nullopt},
           Case{"postgres://u:p@h:65536/db", std::nullopt},
           Case{"postgres://u:p@h:99999999999999999999/db", std::nullopt},
           Case{"postgres://u:p@h:1/db", 1},
           Case{"postgres://u:p@h:65535/db", 65535},
           Case{"postgres://u:p@h:0005433/db", 5433},
           Case{"postgres://u:p@h:6543?sslmode=require", 6543},
           Case{"postgres://u:p@h:/db", 5432},
       }) {
    if (c.port) {
      EXPECT_EQ(parseDatabaseURL(c.url).port, *c.port) << c.url;
      continue;
    }
    try {
      ConnectionSettings parsed = parseDatabaseURL(c.url);
      ADD_FAILURE() << c.url << " gave port " << parsed.port;
    } catch (const InvalidDatabaseURL& error) {
      // The error must show the same text that maskDatabaseURL gives for this URL.
      EXPECT_EQ(error.maskedValue(), maskDatabaseURL(c.url));
      // Each refused URL in the table has the password p, so finding ":p@" would mean that it got
      // into the error text. Keep that password in new refused cases, or this check proves nothing
      // for them.
      EXPECT_EQ(error.maskedValue().find(":p@"), std::string::npos) << error.maskedValue();
    }
  }
}

TEST(DatabaseURL, MaskHidesThePasswordUpToTheLastAt) {
  struct Case {
    std::string url;
    std::string masked;
  };
  // The hidden part runs from the first colon after "://" to the last @, even across a slash, so
  // se@cr/et is hidden whole. Without a password colon or without an @ the text stays as it is, so
  // the port in h:5432 is not taken for a password. A "//" without its colon is no scheme mark: in
  // "postgres:u:secret@h//db" the hidden part starts after the very first colon and takes the user
  // with it.
  for (const Case& c : {
           Case{"postgres://u:secret@h/db", "postgres://u:***@h/db"},
           Case{"postgres://u:se@cr/et@h:5/db", "postgres://u:***@h:5/db"},
           Case{"postgres://u:@h/db", "postgres://u:***@h/db"},
           Case{"postgres://u@h/db", "postgres://u@h/db"},
           Case{"postgres://h:5432/db", "postgres://h:5432/db"},
           Case{"u:secret@h", "u:***@h"},
           Case{"u:secret@h//db", "u:***@h//db"},
           Case{"postgres:u:secret@h//db", "postgres:***@h//db"},
       }) {
    EXPECT_EQ(maskDatabaseURL(c.url), c.masked) << c.url;
  }
}

} // namespace
} // namespace vorantide::server
