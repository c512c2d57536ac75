#include "server/config/usage.h"

#include "server/config/server_config.h"

#include <array>
#include <cstdio>

namespace vorantide::server {
namespace {

constexpr std::array kSettings{
    EnvironmentSetting{"DATABASE_URL", "required",
                       "PostgreSQL URL, postgresql://user:password@host:port/database (user and database "
                       "default to vorantide, the port to 5432); a sslmode query parameter is honoured, "
                       "otherwise TLS is off."},
    EnvironmentSetting{"VORANTIDE_ADMIN_TOKEN", "required",
                       "Bearer token of the administration routes (POST /v1/admin/...)."},
    EnvironmentSetting{"VORANTIDE_SERVER_HOST", "127.0.0.1", "Address to bind."},
    EnvironmentSetting{"VORANTIDE_SERVER_PORT", "8080", "Port to bind, 1 to 65535."},
    EnvironmentSetting{"VORANTIDE_PUBLIC_URL", kDefaultPublicURL,
                       "The API address handed to devices at registration and silent login: the address "
                       "at which devices reach this server."},
    EnvironmentSetting{"VORANTIDE_SERVER_ID", "vorantide", "Server id reported by the sync snapshot."},
    EnvironmentSetting{"WECHAT_APPID", "required",
                       "The WeChat mini-program's app id; used only by WeChat registration and silent "
                       "login."},
    EnvironmentSetting{"WECHAT_SECRET", "required",
                       "The WeChat mini-program's secret; used only by WeChat registration and silent "
                       "login."},
    EnvironmentSetting{"VORANTIDE_DATABASE_POOL_WAIT_MS", "10000",
                       "How long a request waits for a free database session while all are busy before "
                       "it is answered 500; 1 to 2147483647."},
    EnvironmentSetting{"VORANTIDE_DATABASE_STATEMENT_TIMEOUT_MS", "30000",
                       "PostgreSQL's statement_timeout for the server's sessions (lock waits included); "
                       "the start-up migration runs without it; 1 to 2147483647."},
    EnvironmentSetting{"VORANTIDE_DATABASE_KEEPALIVE_IDLE_SECONDS", "15",
                       "Silence on a database connection before the first TCP keepalive probe; 1 to "
                       "32767."},
    EnvironmentSetting{"VORANTIDE_DATABASE_KEEPALIVE_INTERVAL_SECONDS", "5",
                       "Time between keepalive probes; 1 to 32767."},
    EnvironmentSetting{"VORANTIDE_DATABASE_KEEPALIVE_COUNT", "3",
                       "Unanswered probes after which the database is taken for gone; 1 to 127."},
    EnvironmentSetting{"VORANTIDE_DATABASE_REQUEST_DEADLINE_MS", "the statement time-out",
                       "All of one request's database work (the wait for a session, the queue of "
                       "creations, every statement) must end within this; then its statement is "
                       "cancelled and the request answered 500. JSONL imports run without it; 1 to "
                       "2147483647."},
    EnvironmentSetting{"VORANTIDE_SHUTDOWN_GRACE_SECONDS", "30",
                       "After SIGTERM or SIGINT, how long requests in flight may go on; then their "
                       "statements are cancelled and the server exits with status 3, as it does at "
                       "once on a second signal. A stop that cut nothing short exits 0; 1 to 86400."},
    EnvironmentSetting{"LOG_LEVEL", "info",
                       "Level of the log on standard error, in lower case: trace, debug, info, notice, "
                       "warning, error or critical."},
    EnvironmentSetting{"VORANTIDE_WECHAT_API_BASE", "WeChat's own address",
                       "Base URL of WeChat's API: https, or http on a loopback address (a stand-in "
                       "for WeChat)."},
};

constexpr std::string_view kIntroduction =
    "Usage: vorantide-server [--help | -h | --version]\n"
    "\n"
    "Serves the Vorantide HTTP JSON API until SIGTERM or SIGINT. It takes no other\n"
    "argument and reads these environment variables (an empty value counts as unset):\n";

constexpr std::size_t kWidth = 80;
constexpr std::string_view kIndent = "      ";

// The text broken into lines of at most kWidth columns (a longer word stands alone), each indented.
void appendWrapped(std::string& out, std::string_view text) {
  std::size_t column = 0;
  while (!text.empty()) {
    std::size_t end = text.find(' ');
    std::string_view word = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (column > 0 && column + 1 + word.size() > kWidth) {
      out += '\n';
      column = 0;
    }
    if (column == 0) {
      out += kIndent;
      column = kIndent.size();
    } else {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
  }
  out += '\n';
}

} // namespace

std::span<const EnvironmentSetting> environmentSettings() { return kSettings; }

std::string usageText() {
  std::string out(kIntroduction);
  for (const EnvironmentSetting& setting : kSettings) {
    out += "\n  ";
    out += setting.name;
    out += setting.fallback == "required" ? std::string(" (required)")
                                          : " (default: " + std::string(setting.fallback) + ")";
    out += '\n';
    appendWrapped(out, setting.meaning);
  }
  return out;
}

std::string versionText() { return "vorantide-server " VORANTIDE_VERSION "\n"; }

std::optional<int> answerCommandLine(int argc, const char* const* argv) {
  if (argc <= 1) return std::nullopt;
  std::string text = usageText();
  std::string_view argument = argc == 2 ? std::string_view(argv[1]) : std::string_view();
  if (argument == "--help" || argument == "-h" || argument == "--version") {
    std::string answer = argument == "--version" ? versionText() : text;
    std::fputs(answer.c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }
  std::string refusal = "vorantide-server: unknown argument (only --help, -h and --version are understood)\n\n" + text;
  std::fputs(refusal.c_str(), stderr);
  std::fflush(stderr);
  return 2;
}

} // namespace vorantide::server
