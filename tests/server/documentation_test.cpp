#include "platform/pg/client.h"
#include "server/app/build_application.h"
#include "server/config/server_config.h"
#include "server/config/usage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vorantide::server {
namespace {

std::string readSourceFile(const std::string& relative) {
  std::ifstream in(std::string(VORANTIDE_SOURCE_DIR) + "/" + relative);
  if (!in) throw std::runtime_error("cannot read " + relative);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lines of the Markdown section under `heading` (a whole "## ..." line), up to the next
// heading of the same level.
std::vector<std::string> sectionLines(const std::string& markdown, const std::string& heading) {
  std::istringstream in(markdown);
  std::vector<std::string> lines;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) {
      if (inside) break;
      inside = line == heading;
      continue;
    }
    if (inside) lines.push_back(line);
  }
  if (lines.empty()) throw std::runtime_error("no section " + heading);
  return lines;
}

// A route as both sides can state it: no leading "/", and parameters named only ":", since the
// router matches any ":name" alike and renaming one changes no route.
std::string routeKey(const std::string& method, std::string pattern) {
  if (!pattern.empty() && pattern.front() == '/') pattern.erase(0, 1);
  return method + " " + std::regex_replace(pattern, std::regex(":[^/]+"), ":");
}

TEST(Documentation, RouteTableOfTheAPIReferenceListsExactlyTheServedRoutes) {
  // A client whose database is never reached: building the routes opens no connection.
  boost::asio::io_context unused;
  auto client = std::make_shared<platform::pg::Client>(
      unused.get_executor(), platform::pg::ConnectionSettings{"127.0.0.1", 1, "u", std::nullopt, "none", std::nullopt});
  ServerConfig config{
      "postgres://127.0.0.1:1/none", "admin", "127.0.0.1", 8080, kDefaultPublicURL, "vorantide", "wx", "secret"};
  platform::http::Application app = buildApplication(config, client);

  std::multiset<std::string> served;
  for (const auto& route : app.router().routes()) served.insert(routeKey(route.method, route.pattern));

  // Rows like: | `GET` | `/v1/tasks/:id` | ...
  static const std::regex row(R"(^\|\s*`([A-Z]+)`\s*\|\s*`([^`]+)`\s*\|)");
  std::multiset<std::string> documented;
  for (const std::string& line : sectionLines(readSourceFile("docs/api.md"), "## Routes")) {
    std::smatch match;
    if (std::regex_search(line, match, row)) documented.insert(routeKey(match[1], match[2]));
  }

  EXPECT_GE(served.size(), 20u) << "the application was built without its route families";
  std::vector<std::string> withoutRow;
  std::vector<std::string> withoutRoute;
  std::set_difference(served.begin(), served.end(), documented.begin(), documented.end(),
                      std::back_inserter(withoutRow));
  std::set_difference(documented.begin(), documented.end(), served.begin(), served.end(),
                      std::back_inserter(withoutRoute));
  EXPECT_THAT(withoutRow, ::testing::IsEmpty()) << "served, but no row in docs/api.md, section Routes";
  EXPECT_THAT(withoutRoute, ::testing::IsEmpty()) << "a row in docs/api.md, section Routes, that nothing serves";
}

// The settings table is the one place a setting is declared; --help prints it, and the README's
// table must name the same variables with the same defaults and ranges.
TEST(Documentation, ConfigurationTableOfTheReadmeMatchesTheSettingsTable) {
  struct Row {
    std::string fallback;
    std::string text;
  };
  std::map<std::string, Row> inTable;
  std::string help = usageText();
  for (const EnvironmentSetting& setting : environmentSettings()) {
    std::string range = setting.max != 0 ? "1 to " + std::to_string(setting.max) : "";
    inTable[std::string(setting.name)] = {fallbackText(setting), range};
    std::string shown = setting.required ? "required" : "default: " + fallbackText(setting);
    if (!range.empty()) shown = range + ", " + shown;
    EXPECT_THAT(help, ::testing::HasSubstr("\n  " + std::string(setting.name) + " (" + shown + ")\n"));
  }

  // Rows like: | `A`, `B` | meaning | `default` |. The first column may name several variables.
  static const std::regex name("`([A-Z][A-Z0-9_]+)`");
  std::map<std::string, Row> inReadme;
  for (const std::string& line : sectionLines(readSourceFile("README.md"), "## Configuration")) {
    if (line.rfind("| `", 0) != 0) continue;
    std::string firstColumn = line.substr(1, line.find('|', 1) - 1);
    std::string lastColumn = line.substr(0, line.find_last_not_of(" |") + 1);
    lastColumn = lastColumn.substr(lastColumn.rfind('|') + 1);
    lastColumn = std::regex_replace(lastColumn, std::regex("^ +| +$|`"), "");
    for (std::sregex_iterator it(firstColumn.begin(), firstColumn.end(), name), end; it != end; ++it) {
      inReadme[(*it)[1]] = {lastColumn, line};
    }
  }

  ASSERT_EQ(inReadme.size(), inTable.size());
  for (const auto& [variable, row] : inTable) {
    SCOPED_TRACE(variable);
    ASSERT_TRUE(inReadme.contains(variable)) << "no row in the README";
    EXPECT_EQ(inReadme[variable].fallback, row.fallback);
    // A number's range stands in its row.
    if (!row.text.empty()) {
      EXPECT_THAT(inReadme[variable].text, ::testing::HasSubstr(row.text));
    }
  }
}

} // namespace
} // namespace vorantide::server
