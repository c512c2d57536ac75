#include "client/client_settings.h"
#include "client/remote_endpoint_error.h"
#include "client/remote_endpoint_manager.h"

#include "platform/json/codec.h"
#include "platform/text/uuid.h"

#include "settings_home.h"

#include <functional>
#include <sstream>

using namespace vorantide::client;
using vorantide::platform::json::encode;
using vorantide::platform::time::fromUnixSeconds;
using vorantide::platform::time::Timestamp;
using vorantide::testing::SettingsHome;

namespace {

const Timestamp kEarlier = fromUnixSeconds(1714550400);

// A list written as "a* b@ c": each endpoint by name (its id is the name in capitals), "*" when
// active, "@" when last used at kEarlier, "+" when last used later.
std::vector<RemoteEndpoint> parseList(const std::string& text) {
  std::vector<RemoteEndpoint> list;
  std::istringstream in(text);
  for (std::string word; in >> word;) {
    RemoteEndpoint e;
    e.name = word.substr(0, word.find_first_of("*@"));
    e.id = e.name;
    for (char& c : e.id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    e.apiURL = "https://" + e.name + ".example";
    e.isActive = word.find('*') != std::string::npos;
    e.createdAt = kEarlier;
    if (word.find('@') != std::string::npos) e.lastUsedAt = kEarlier;
    list.push_back(e);
  }
  return list;
}

std::string describe(const std::vector<RemoteEndpoint>& list) {
  std::string out;
  for (const auto& e : list) {
    if (!out.empty()) out += " ";
    out += e.name;
    if (e.isActive) out += "*";
    if (e.lastUsedAt) out += *e.lastUsedAt == kEarlier ? "@" : "+";
  }
  return out;
}

RemoteEndpoint named(const std::string& id, const std::string& name, bool active = false) {
  RemoteEndpoint e = parseList(name).front();
  e.id = id;
  e.isActive = active;
  return e;
}

class RemoteEndpointManagerTest : public SettingsHome {
protected:
  // A document with the list and the other fields a change must carry through.
  void plantList(const std::optional<std::string>& list) {
    ClientSettings::StoredSettings settings;
    settings.activeMode = "remote";
    settings.apiURL = "https://old.example";
    settings.api = ClientSettings::StoredSettings::APIConfig{"https://api.example", "D", "secret", "laptop"};
    settings.preferences = ClientSettings::StoredSettings::Preferences{"remote", "proj"};
    if (list) settings.remotes = parseList(*list);
    plantSettings(encode(settings, {.pretty = true, .sortedKeys = true}));
  }
};

} // namespace

TEST_F(RemoteEndpointManagerTest, ChangesTheListByItsRules) {
  using Op = std::function<void(const Environment&)>;
  struct Case {
    const char* what;
    std::optional<std::string> start; // none: no "remotes" key
    Op operation;
    std::string expected; // the resulting list, or the error message (file unchanged)
  };
  const Case cases[] = {
      {"add to no list", std::nullopt, [](auto& e) { RemoteEndpointManager::add(named("X", "x"), e); }, "x*"},
      {"add to an empty list", "", [](auto& e) { RemoteEndpointManager::add(named("X", "x"), e); }, "x*"},
      {"add inactive", "a*", [](auto& e) { RemoteEndpointManager::add(named("B", "b"), e); }, "a* b"},
      {"add active", "a*", [](auto& e) { RemoteEndpointManager::add(named("B", "b", true), e); }, "a* b*"},
      {"add a taken name", "a* b", [](auto& e) { RemoteEndpointManager::add(named("Z", "b"), e); },
       "远端名称 'b' 已存在"},
      {"names are case-sensitive", "a*", [](auto& e) { RemoteEndpointManager::add(named("Z", "A"), e); }, "a* A"},
      {"ids are not checked", "a*", [](auto& e) { RemoteEndpointManager::add(named("A", "z"), e); }, "a* z"},
      {"update keeps the place", "a* b c", [](auto& e) { RemoteEndpointManager::update(named("B", "d", true), e); },
       "a* d* c"},
      {"update to its own name", "a* b",
       [](auto& e) {
         RemoteEndpoint b = named("B", "b@");
         RemoteEndpointManager::update(b, e);
       },
       "a* b@"},
      {"update to another's name", "a* b", [](auto& e) { RemoteEndpointManager::update(named("B", "a"), e); },
       "远端名称 'a' 已存在"},
      {"update an unknown id", "a*", [](auto& e) { RemoteEndpointManager::update(named("Z", "z"), e); },
       "未找到远端配置: Z"},
      {"update without a list", std::nullopt, [](auto& e) { RemoteEndpointManager::update(named("A", "a"), e); },
       "未找到远端配置: A"},
      {"delete the active one", "a b* c", [](auto& e) { RemoteEndpointManager::remove("B", e); }, "a* c"},
      {"delete an inactive one", "a b c*", [](auto& e) { RemoteEndpointManager::remove("A", e); }, "b c*"},
      {"delete the last one", "a*", [](auto& e) { RemoteEndpointManager::remove("A", e); }, ""},
      {"delete an unknown id", "a*", [](auto& e) { RemoteEndpointManager::remove("Z", e); }, "未找到远端配置: Z"},
      {"delete without a list", std::nullopt, [](auto& e) { RemoteEndpointManager::remove("A", e); },
       "未找到远端配置: A"},
      {"activate", "a*@ b c*", [](auto& e) { RemoteEndpointManager::setActive("B", e); }, "a@ b*+ c"},
      {"activate an unknown id", "a* b", [](auto& e) { RemoteEndpointManager::setActive("Z", e); },
       "未找到远端配置: Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    plantList(c.start);
    std::string before = *settingsText();
    std::string result;
    try {
      c.operation(env());
      auto settings = ClientSettings::loadStoredSettings(env());
      ASSERT_TRUE(settings.remotes) << "the list is written, also when empty";
      result = describe(*settings.remotes);
      // Everything but the list stays as it was.
      EXPECT_EQ(settings.activeMode, "remote");
      EXPECT_EQ(settings.apiURL, "https://old.example");
      ASSERT_TRUE(settings.api);
      EXPECT_EQ(settings.api->deviceToken, "secret");
      EXPECT_EQ(settings.preferences->defaultProject, "proj");
    } catch (const RemoteEndpointError& e) {
      result = e.what();
      EXPECT_EQ(settingsText(), before);
    }
    EXPECT_EQ(result, c.expected);
  }
}

TEST_F(RemoteEndpointManagerTest, Reads) {
  EXPECT_TRUE(RemoteEndpointManager::list(env()).empty());
  EXPECT_TRUE(std::filesystem::exists(lockPath()));
  EXPECT_FALSE(std::filesystem::exists(settingsPath())) << "reading writes no settings file";

  plantList("a b* c*");
  EXPECT_EQ(describe(RemoteEndpointManager::list(env())), "a b* c*");
  EXPECT_EQ(RemoteEndpointManager::getActive(env())->id, "B");
  EXPECT_EQ(RemoteEndpointManager::get("C", env())->name, "c");
  EXPECT_EQ(RemoteEndpointManager::get("Z", env()), std::nullopt);
  plantList("a b");
  EXPECT_EQ(RemoteEndpointManager::getActive(env()), std::nullopt) << "no fallback to the first, unlike resolve";
  // A document that only decodes through the older keys shows no endpoints.
  plantSettings(R"({"apiURL":"https://old.example","remotes":[{"id":"A"}]})");
  EXPECT_TRUE(RemoteEndpointManager::list(env()).empty());
}

TEST_F(RemoteEndpointManagerTest, MigratesOlderSettingsOnce) {
  plant("token", "older-token\n");
  struct Case {
    const char* what;
    std::string settings;
    std::string expected; // "url [token] (deviceId)" per endpoint, or "unchanged"
  };
  const Case cases[] = {
      {"older keys, token file missing", R"({"apiURL":"https://old.example","tokenFile":"~/missing"})",
       "https://old.example [-] (-)"},
      {"older keys, token read", R"({"apiURL":"https://old.example","tokenFile":"~/token"})",
       "https://old.example [older-token] (-)"},
      {"same URL in the api block", R"({"apiURL":"https://old.example","tokenFile":"~/missing",
         "api":{"baseURL":"https://old.example","deviceToken":"t","deviceId":"D"}})",
       "https://old.example [-] (-)"},
      {"two URLs, two active endpoints", R"({"apiURL":"https://old.example","tokenFile":"~/token",
         "api":{"baseURL":"https://api.example","deviceToken":"t","deviceId":"D"}})",
       "https://old.example [older-token] (-), https://api.example [t] (D)"},
      {"api block only", R"({"api":{"baseURL":"https://api.example","deviceToken":"","deviceId":"D"}})",
       "https://api.example [] (D)"},
      {"after the last endpoint was deleted", R"({"apiURL":"https://old.example","tokenFile":"/nowhere","remotes":[]})",
       "https://old.example [-] (-)"},
      {"incomplete older keys", R"({"apiURL":"https://old.example","api":{"deviceToken":"t"}})", "unchanged"},
      {"endpoints exist", R"({"apiURL":"https://old.example","tokenFile":"~/token","remotes":[
         {"id":"A","name":"a","apiURL":"https://a.example","isActive":false,"createdAt":"2024-05-01T08:00:00Z"}]})",
       "unchanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    plantSettings(c.settings);
    auto started = vorantide::platform::time::floorToSecond(vorantide::platform::time::now());
    RemoteEndpointManager::migrateIfNeeded(env());
    std::string after = *settingsText();
    if (c.expected == "unchanged") {
      EXPECT_EQ(after, c.settings);
      continue;
    }
    auto settings = ClientSettings::loadStoredSettings(env());
    std::string result;
    for (const auto& e : settings.remotes.value()) {
      if (!result.empty()) result += ", ";
      result += e.apiURL + " [" + e.deviceToken.value_or("-") + "] (" + e.deviceId.value_or("-") + ")";
      EXPECT_EQ(e.name, "默认远端");
      EXPECT_TRUE(e.isActive);
      EXPECT_EQ(e.lastUsedAt, std::nullopt);
      EXPECT_GE(e.createdAt, started);
      EXPECT_EQ(e.id.size(), 36u);
      EXPECT_EQ(e.id, vorantide::platform::text::canonicalUUID(e.id).value_or("")) << "upper-case UUID";
    }
    EXPECT_EQ(result, c.expected);
    // The older keys stay, and a second run changes nothing.
    EXPECT_EQ(settings.apiURL, vorantide::platform::json::parseJSON(c.settings).as_object().contains("apiURL")
                                   ? std::optional<std::string>("https://old.example")
                                   : std::nullopt);
    RemoteEndpointManager::migrateIfNeeded(env());
    EXPECT_EQ(settingsText(), after);
  }
}
