/*
 * Checks where the client finds its server URL and token, and how it reports that choice. The
 * fixture plants token files in a throwaway home, and two tables then run resolve and summary
 * against combinations of environment variables and settings.json. Both look at the environment
 * first and at the settings file after it, but resolve reads and checks the values while summary
 * just describes them. The last tests swap the disk for files in memory and pin down the JSON
 * forms.
 */
#include "client/client_settings.h"
#include "client/client_settings_document.h"

#include "platform/json/codec.h"

#include "settings_home.h"

#include <gtest/gtest.h>

#include <map>

using namespace vorantide::client;
using vorantide::testing::SettingsHome;

namespace {

// Replaces every "{home}" with the test's home directory.
std::string withHome(std::string text, const std::string& home) {
  // Each pass searches from the start again, and 6 is the length of "{home}". With home "/tmp/h",
  // "{home}/tok" becomes "/tmp/h/tok". The home path itself must not contain "{home}", or the loop
  // would not end.
  for (std::size_t at; (at = text.find("{home}")) != std::string::npos;) text.replace(at, 6, home);
  return text;
}

// Two rows below edit this text by position: one inserts a key right after the opening brace at
// index 0, the other turns the first "true" into "false". Keep the brace first and let no other
// "true" come before B's isActive.
const char* kTwoEndpointsSecondActive = R"({"remotes":[
  {"id":"A","name":"a","apiURL":"https://a.example","deviceToken":"ta","isActive":false,"createdAt":"2024-05-01T08:00:00Z"},
  {"id":"B","name":"b","apiURL":"https://b.example/api","deviceToken":"tb","isActive":true,"createdAt":"2024-05-01T08:00:00Z"}]})";

// Everything after the endpoints is complete too, to show that an unusable endpoint ends the search.
const char* kFirstEndpointUnregistered = R"({"remotes":[
  {"id":"A","name":"a","apiURL":"https://a.example","isActive":false,"createdAt":"2024-05-01T08:00:00Z"},
  {"id":"B","name":"b","apiURL":"https://b.example","deviceToken":"tb","isActive":false,"createdAt":"2024-05-01T08:00:00Z"}],
  "preferences":{"mode":"remote"},"api":{"baseURL":"https://api.example","deviceToken":"tapi"},
  "apiURL":"https://old.example","tokenFile":"{home}/tok"})";

class SettingsResolutionTest : public SettingsHome {
protected:
  // The base call must come first, since it creates the home directory that plant writes into. The
  // files differ in their bytes: a plain token, one with CR LF, one with inner padding, one of
  // line ends alone, and one that is not valid UTF-8. The directory stands where a file would be
  // expected.
  void SetUp() override {
    SettingsHome::SetUp();
    plant("tok", "file-token\n");
    plant("tok-crlf", "abc\r\n");
    plant("tok-padded", " \tabc \t\r\n");
    plant("tok-lines", "\r\n\n\r");
    plant("tok-bad", "\xFF\xFE\n");
    std::filesystem::create_directories(home() + "/tok-dir");
  }

  // The outcome of resolve as text: "local", "<url> <token>" or the error's case.
  std::string resolved(const Environment& environment) const {
    // The brackets around the token make kept or trimmed blanks visible in the comparison. Other
    // exception types are not caught and fail the test.
    try {
      auto config = ClientSettings::resolve(environment);
      return config ? config->apiURL + " [" + config->deviceToken + "]" : "local";
    } catch (const ClientSettingsError& e) {
      return e.what();
    }
  }
};

} // namespace

// In the settings file a non-empty activeMode other than remote settles on local, as the "local"
// row shows. Next come the remotes: the active one, or the first if none is active. An endpoint
// without a token or with an unparsable URL gives local at once, even when later sources are
// complete. Remotes that do not decode are passed over. The api block counts only under the exact
// preference "remote", and apiURL with tokenFile comes last.
TEST_F(SettingsResolutionTest, ResolvesFromTheEnvironmentFirstThenTheSettingsFile) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> variables; // HOME is added unless "HOME" is listed (then as given)
    std::optional<std::string> settings;          // settings.json, "{home}" replaced
    std::string expected;                         // "{home}" replaced
  };
  const std::string url = "https://tracker.example/api";
  // Any of the three variables, even an empty one, commits to the environment; without a URL and a
  // token source the result is a partial configuration. An empty token falls through to the token
  // file, while a blank one such as " \n " is an error. A token variable is trimmed on both sides,
  // but a token file loses just its trailing line ends, so " \tabc \t\r\n" keeps its blanks and
  // tabs. The token is read before the URL is checked; for the older keys in settings.json it is
  // the other way round.
  const Case cases[] = {
      // The environment
      {"padded token, no HOME needed",
       {{"HOME", ""}, {"VORANTIDE_API_URL", url}, {"VORANTIDE_DEVICE_TOKEN", " \t t \n"}},
       std::nullopt,
       url + " [t]"},
      {"environment beats the file",
       {{"VORANTIDE_API_URL", url}, {"VORANTIDE_DEVICE_TOKEN", "t"}},
       R"({"activeMode":"local"})",
       url + " [t]"},
      {"empty token, token file with CR LF",
       {{"VORANTIDE_API_URL", url}, {"VORANTIDE_DEVICE_TOKEN", ""}, {"VORANTIDE_DEVICE_TOKEN_FILE", "~/tok-crlf"}},
       std::nullopt,
       url + " [abc]"},
      {"only trailing line ends go",
       {{"VORANTIDE_API_URL", url}, {"VORANTIDE_DEVICE_TOKEN_FILE", "$HOME/tok-padded"}},
       std::nullopt,
       url + " [ \tabc \t]"},
      {"token wins over token file",
       {{"VORANTIDE_API_URL", url}, {"VORANTIDE_DEVICE_TOKEN", "t"}, {"VORANTIDE_DEVICE_TOKEN_FILE", "~/missing"}},
       std::nullopt,
       url + " [t]"},
      {"empty token, no token file",
       {{"VORANTIDE_API_URL", url}, {"VORANTIDE_DEVICE_TOKEN", ""}},
       std::nullopt,
       "partialEnvironmentConfiguration"},
      {"token alone", {{"VORANTIDE_DEVICE_TOKEN", "t"}}, std::nullopt, "partialEnvironmentConfiguration"},
      {"empty URL alone", {{"VORANTIDE_API_URL", ""}}, std::nullopt, "partialEnvironmentConfiguration"},
      {"token file alone", {{"VORANTIDE_DEVICE_TOKEN_FILE", "~/tok"}}, std::nullopt, "partialEnvironmentConfiguration"},
      {"blank token",
       {{"VORANTIDE_API_URL", url}, {"VORANTIDE_DEVICE_TOKEN", " \n "}},
       std::nullopt,
       "emptyDeviceToken"},
      {"other scheme",
       {{"VORANTIDE_API_URL", "ftp://t.example"}, {"VORANTIDE_DEVICE_TOKEN", "t"}},
       std::nullopt,
       "invalidAPIURL(ftp://t.example)"},
      {"token read before the URL is checked",
       {{"VORANTIDE_API_URL", "not a url"}, {"VORANTIDE_DEVICE_TOKEN_FILE", "~/missing"}},
       std::nullopt,
       "unreadableTokenFile({home}/missing)"},
      {"token file of line ends",
       {{"VORANTIDE_API_URL", url}, {"VORANTIDE_DEVICE_TOKEN_FILE", "~/tok-lines"}},
       std::nullopt,
       "emptyDeviceToken"},
      {"token file not UTF-8",
       {{"VORANTIDE_API_URL", url}, {"VORANTIDE_DEVICE_TOKEN_FILE", "~/tok-bad"}},
       std::nullopt,
       "unreadableTokenFile({home}/tok-bad)"},
      {"token file is a directory",
       {{"VORANTIDE_API_URL", url}, {"VORANTIDE_DEVICE_TOKEN_FILE", "~/tok-dir"}},
       std::nullopt,
       "unreadableTokenFile({home}/tok-dir)"},
      {"token file needs HOME",
       {{"HOME", ""}, {"VORANTIDE_API_URL", url}, {"VORANTIDE_DEVICE_TOKEN_FILE", "~/tok"}},
       std::nullopt,
       "missingHome"},
      // The settings file
      {"no file", {}, std::nullopt, "local"},
      {"another mode",
       {},
       R"({"activeMode":"local","remotes":[{"id":"A","name":"a","apiURL":"https://a.example",
        "deviceToken":"t","isActive":true,"createdAt":"2024-05-01T08:00:00Z"}]})",
       "local"},
      {"the active endpoint", {}, kTwoEndpointsSecondActive, "https://b.example/api [tb]"},
      {"empty mode counts as none",
       {},
       std::string(kTwoEndpointsSecondActive).replace(1, 0, R"("activeMode":"",)"),
       "https://b.example/api [tb]"},
      {"no active endpoint: the first",
       {},
       std::string(kTwoEndpointsSecondActive).replace(std::string(kTwoEndpointsSecondActive).find("true"), 4, "false"),
       "https://a.example [ta]"},
      {"unregistered endpoint ends the search", {}, kFirstEndpointUnregistered, "local"},
      {"endpoint URL not parsed beyond syntax",
       {},
       R"({"remotes":[{"id":"A","name":"a","apiURL":"tracker.example","deviceToken":"t","isActive":true,
           "createdAt":"2024-05-01T08:00:00Z"}]})",
       "tracker.example [t]"},
      {"endpoint URL that does not parse",
       {},
       R"({"remotes":[{"id":"A","name":"a","apiURL":"http://a b","deviceToken":"t","isActive":true,
           "createdAt":"2024-05-01T08:00:00Z"}]})",
       "local"},
      {"api block",
       {},
       R"({"preferences":{"mode":"remote"},"api":{"baseURL":"https://api.example","deviceToken":" t "}})",
       "https://api.example [ t ]"},
      {"api block with another scheme",
       {},
       R"({"preferences":{"mode":"remote"},"api":{"baseURL":"ftp://api.example","deviceToken":"t"}})",
       "invalidAPIURL(ftp://api.example)"},
      {"api block without remote preference",
       {},
       R"({"preferences":{"mode":"Remote"},"api":{"baseURL":"https://api.example","deviceToken":"t"}})",
       "local"},
      {"older keys", {}, R"({"apiURL":"https://old.example","tokenFile":"~/tok"})", "https://old.example [file-token]"},
      {"older keys incomplete", {}, R"({"apiURL":"https://old.example","tokenFile":""})", "local"},
      {"older keys: URL checked before the token",
       {},
       R"({"apiURL":"ftp://old.example","tokenFile":"~/missing"})",
       "invalidAPIURL(ftp://old.example)"},
      {"older keys: unreadable token",
       {},
       R"({"apiURL":"https://old.example","tokenFile":"{home}/missing"})",
       "unreadableTokenFile({home}/missing)"},
      {"fallback to the older keys",
       {},
       R"({"apiURL":"https://old.example","tokenFile":"~/tok","remotes":[{"id":"A"}]})",
       "https://old.example [file-token]"},
      {"not an object", {}, "[]", "malformedSettings"},
      {"empty environment", {{"HOME", "<remove>"}}, std::nullopt, "missingHome"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the previous row's settings, so a row without any really has no file. The token
    // files lie directly in the home directory and survive this.
    std::filesystem::remove_all(settingsDir());
    if (c.settings) plantSettings(withHome(*c.settings, home()));
    Environment environment = env();
    for (const auto& [key, value] : c.variables) environment[key] = withHome(value, home());
    // The marker empties the whole environment, unlike "", which leaves HOME set but empty.
    if (environment["HOME"] == "<remove>") environment.clear();
    EXPECT_EQ(resolved(environment), withHome(c.expected, home()));
  }

  std::filesystem::remove_all(settingsDir());
  // A directory in the place of settings.json exists but cannot be read, and that must be an
  // error, not "local" as for a missing file.
  std::filesystem::create_directories(settingsPath());
  EXPECT_EQ(resolved(env()), "unreadableSettings(" + settingsPath() + ")");
}

// The summary does not judge values: the URL "u" and a blank token still give "remote". A token
// file counts as readable even if it holds line ends alone or bad UTF-8, but a directory does not.
// Paths from the environment are expanded, stored ones are not, so "~/tok" in settings.json is
// reported unreadable although the file exists. An inline api token sets the flag without any
// tokenFile. Endpoints are ignored: the same text that resolve turns into b's URL is "local" here.
TEST_F(SettingsResolutionTest, SummarisesTheSameSourcesWithoutReadingTokens) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> variables;
    std::optional<std::string> settings;
    ClientSettingsSummary expected; // "{home}" replaced in tokenFile
  };
  const Case cases[] = {
      {"nothing at all", {}, std::nullopt, {"local", std::nullopt, std::nullopt, false}},
      {"environment URL and token",
       {{"VORANTIDE_API_URL", "u"}, {"VORANTIDE_DEVICE_TOKEN", " "}},
       R"({"activeMode":"local"})",
       {"remote", "u", std::nullopt, false}},
      {"environment token alone",
       {{"VORANTIDE_DEVICE_TOKEN", "t"}},
       std::nullopt,
       {"incomplete", std::nullopt, std::nullopt, false}},
      {"environment empty URL alone",
       {{"VORANTIDE_API_URL", ""}},
       std::nullopt,
       {"incomplete", std::nullopt, std::nullopt, false}},
      {"environment token file",
       {{"VORANTIDE_API_URL", "u"}, {"VORANTIDE_DEVICE_TOKEN_FILE", "~/tok-lines"}},
       std::nullopt,
       {"remote", "u", "{home}/tok-lines", true}},
      {"environment missing token file",
       {{"VORANTIDE_API_URL", "u"}, {"VORANTIDE_DEVICE_TOKEN_FILE", "$HOME/none"}},
       std::nullopt,
       {"remote", "u", "{home}/none", false}},
      {"environment token file is a directory",
       {{"VORANTIDE_DEVICE_TOKEN_FILE", "~/tok-dir"}},
       std::nullopt,
       {"incomplete", std::nullopt, "{home}/tok-dir", false}},
      {"stored mode with older keys",
       {},
       R"({"activeMode":"custom","apiURL":"x","tokenFile":"{home}/tok"})",
       {"custom", "x", "{home}/tok", true}},
      {"stored token path is not expanded",
       {},
       R"({"activeMode":"remote","apiURL":"","tokenFile":"~/tok"})",
       {"remote", std::nullopt, "~/tok", false}},
      {"preference mode, even empty",
       {},
       R"({"activeMode":"","preferences":{"mode":""},"api":{"baseURL":"","deviceToken":"t"}})",
       {"", std::nullopt, std::nullopt, true}},
      {"preference mode without api block",
       {},
       R"({"preferences":{"mode":"remote"},"apiURL":"x","tokenFile":"{home}/tok"})",
       {"remote", std::nullopt, std::nullopt, false}},
      {"older URL only",
       {},
       R"({"apiURL":"https://old.example"})",
       {"incomplete", "https://old.example", std::nullopt, false}},
      {"older token file only", {}, R"({"tokenFile":"{home}/tok"})", {"incomplete", std::nullopt, "{home}/tok", true}},
      {"older keys complete",
       {},
       R"({"apiURL":"x","tokenFile":"{home}/tok-bad"})",
       {"remote", "x", "{home}/tok-bad", true}},
      {"endpoints are not looked at", {}, kTwoEndpointsSecondActive, {"local", std::nullopt, std::nullopt, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(settingsDir());
    if (c.settings) plantSettings(withHome(*c.settings, home()));
    Environment environment = env();
    // Values go in as written, without withHome, so rows must use "~" or "$HOME" here; "{home}" is
    // replaced in the settings and the expected tokenFile alone.
    for (const auto& [key, value] : c.variables) environment[key] = value;
    ClientSettingsSummary expected = c.expected;
    if (expected.tokenFile) expected.tokenFile = withHome(*expected.tokenFile, home());
    EXPECT_EQ(ClientSettings::summary(environment), expected);
  }

  // Valid JSON that is not an object is refused, and so is an environment without HOME.
  plantSettings("[1]");
  EXPECT_THROW(ClientSettings::summary(env()), ClientSettingsError);
  EXPECT_THROW(ClientSettings::summary({}), ClientSettingsError);
}

// Both the settings file and the token file it names must be read through the object passed in. If
// resolve went to the disk for the settings it would find none and return nothing; if it did so
// for the token, the read would fail.
TEST_F(SettingsResolutionTest, ReadsThroughTheGivenFileAccess) {
  // Files that exist only in this file access, not on disk.
  class MemoryFiles : public FileAccess {
  public:
    std::map<std::string, std::string> files;
    bool fileExists(const std::string& path) const override { return files.count(path) > 0; }
    // An empty result means the file is missing, which differs from a file with empty contents.
    std::optional<std::string> contents(const std::string& path) const override {
      auto it = files.find(path);
      if (it == files.end()) return std::nullopt;
      return it->second;
    }
  } memory;
  memory.files[settingsPath()] = R"({"apiURL":"https://mem.example","tokenFile":"/mem/token"})";
  memory.files["/mem/token"] = "memory-token\r\n";

  auto config = ClientSettings::resolve(env(), memory);
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, (RemoteConfig{"https://mem.example", "memory-token"}));
  EXPECT_EQ(ClientSettings::resolve(env()), std::nullopt) << "nothing of it is on disk";
  // Called directly, readToken drops the trailing CR LF just as resolve does.
  EXPECT_EQ(ClientSettings::readToken("/mem/token", memory), "memory-token");
}

TEST(ClientSettingsRecords, JSONForms) {
  using vorantide::platform::json::decode;
  using vorantide::platform::json::DecodingError;
  using vorantide::platform::json::encode;
  ClientSettingsSummary summary{"remote", "u", std::nullopt, true};
  // Sorted keys make the text comparable; the empty tokenFile is left out.
  EXPECT_EQ(encode(summary, {.sortedKeys = true}), R"({"apiURL":"u","mode":"remote","tokenFileReadable":true})");
  EXPECT_EQ(decode<ClientSettingsSummary>(R"({"mode":"local","apiURL":null,"tokenFileReadable":false})"),
            (ClientSettingsSummary{"local", std::nullopt, std::nullopt, false}));
  EXPECT_THROW(decode<ClientSettingsSummary>(R"({"mode":"local"})"), DecodingError);

  EXPECT_EQ(decode<ClientSettingsDocument>(R"({"apiURL":"u","tokenFile":"/t","x":1})"),
            (ClientSettingsDocument{"u", "/t"}));
  // The document needs both keys, whereas summary still reports a lone apiURL, as "incomplete".
  EXPECT_THROW(decode<ClientSettingsDocument>(R"({"apiURL":"u"})"), DecodingError);
}
