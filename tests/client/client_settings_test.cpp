/*
 * Exercises the settings file under a home directory, the lock beside it and the endpoint
 * operations built on both. Each test reaches the code through an environment naming its home,
 * plants or saves a document, runs an operation and then checks the outcome text, the bytes on
 * disk or the file modes. Failures are compared as strings, so the case name and its payload are
 * part of what is pinned down. Changes take the lock, read, and write back, which is why the tests
 * also cover refused reads, a competing process and nested locking.
 */
#include "client/client_settings.h"
#include "client/remote_endpoint_error.h"
#include "client/remote_endpoint_manager.h"

#include "platform/json/codec.h"

#include "settings_home.h"
#include "support/kernel_view.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

using namespace vorantide::client;
using vorantide::platform::json::parseJSON;
using vorantide::platform::time::fromUnixSeconds;
using vorantide::testing::SettingsHome;
using namespace std::chrono_literals;

namespace {

// "ok", or the failure's what(): the case name (and payload) of a ClientSettingsError, the
// message of a RemoteEndpointError.
std::string outcome(const std::function<void()>& operation) {
  // Only exceptions derived from std::exception become text; anything else escapes and fails the
  // test.
  try {
    operation();
    return "ok";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The creation time is a whole second, 2024-05-01T08:00:00Z, so an endpoint built here survives a
// save and load unchanged. The device token stays empty unless a test sets one.
RemoteEndpoint endpoint(std::string id, std::string name, bool active = false) {
  return RemoteEndpoint{.id = std::move(id),
                        .name = std::move(name),
                        .apiURL = "https://tracker.example/api",
                        .isActive = active,
                        .createdAt = fromUnixSeconds(1714550400)};
}

// A second process that holds the settings lock until told to let go.
class LockHolder {
public:
  // Returns only once the child has reported in. One pipe carries the child's "lock taken" byte to
  // the parent, the other keeps the child waiting until the parent closes its end.
  explicit LockHolder(const std::string& lockPath) {
    int ready[2], release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]); // so that the parent's close is seen as the end of the pipe
      // The child opens the file itself because an flock belongs to the open file description; one
      // inherited through fork would be shared with the parent. O_CREAT covers a missing lock
      // file, but its directory must already exist.
      int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      char c = 1;
      // Written only after flock succeeded, so the byte proves the lock is held.
      if (::write(ready[1], &c, 1) != 1) ::_exit(1);
      ::read(release[0], &c, 1); // returns when the parent writes or closes
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    // Blocks until the child writes or exits. The parent has closed its own write end by now, so a
    // child that exits early gives end of file, a read of 0, instead of a hang.
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1) << "the child could not take the lock";
    ::close(ready[0]);
    release_ = release[1];
  }
  // Closing the pipe ends the child's read, and its exit drops the lock. Waiting for the child
  // means the lock is free by the time this returns, and also reaps it.
  void letGo() {
    if (release_ >= 0) {
      ::close(release_);
      // Marks the holder as released, so the destructor's call after an explicit one does nothing.
      release_ = -1;
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  // Covers a test that returns early: the child would otherwise keep waiting with the lock held.
  ~LockHolder() { letGo(); }

private:
  pid_t pid_ = -1;
  // Write end of the release pipe, or -1 once the lock has been let go.
  int release_ = -1;
};

} // namespace

class ClientSettingsTest : public SettingsHome {};

// A missing file is not an error: it loads as default settings with no active mode.
TEST_F(ClientSettingsTest, SavesSortedPrivateDocumentsAndReadsThemBack) {
  EXPECT_EQ(ClientSettings::loadStoredSettings(env()), ClientSettings::StoredSettings{});
  EXPECT_EQ(ClientSettings::readActiveMode(env()), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(settingsDir())) << "reading creates nothing";

  ClientSettings::StoredSettings settings;
  settings.preferences = ClientSettings::StoredSettings::Preferences{"remote", std::nullopt};
  settings.api = ClientSettings::StoredSettings::APIConfig{"https://a.example", std::nullopt, "tok", "laptop"};
  RemoteEndpoint e = endpoint("E1", "home", true);
  e.createdAt += 123456us; // stored to the whole second
  e.deviceToken = "secret";
  settings.remotes = std::vector<RemoteEndpoint>{e};
  // The save runs inside the lock and does not take it itself; since the lock is not re-entrant,
  // doing so would time out here after 2 s.
  ClientSettings::withSettingsLock(env(), 2s, 20ms, [&] { ClientSettings::saveStoredSettings(settings, env()); });

  std::string text = *settingsText();
  // Empty optionals, such as the second preference and the second API field, are left out instead
  // of being written as null.
  EXPECT_EQ(text.find("null"), std::string::npos);
  // Key order is checked by first occurrence. The closing quote in the search text keeps "api"
  // from matching "apiURL", and the top-level apiURL is unset, so the "apiURL" found below is the
  // endpoint's.
  EXPECT_LT(text.find("\"api\""), text.find("\"preferences\""));
  EXPECT_LT(text.find("\"baseURL\""), text.find("\"deviceName\""));
  EXPECT_LT(text.find("\"apiURL\""), text.find("\"createdAt\""));
  EXPECT_NE(text.find("\n"), std::string::npos) << "pretty-printed";
  EXPECT_NE(text.find("\"2024-05-01T08:00:00Z\""), std::string::npos);

  auto back = ClientSettings::loadStoredSettings(env());
  // The expected endpoint drops its 123456 microseconds, because the stored text ends at the
  // second.
  e.createdAt = fromUnixSeconds(1714550400);
  settings.remotes = std::vector<RemoteEndpoint>{e};
  EXPECT_EQ(back, settings);

  EXPECT_EQ(mode(settingsDir()), 0700u);
  EXPECT_EQ(mode(settingsPath()), 0600u) << "the file holds device tokens";
  EXPECT_EQ(mode(lockPath()), 0600u);
  // The lock file carries no data; only the lock on it counts.
  EXPECT_EQ(std::filesystem::file_size(lockPath()), 0u);
  auto leftovers = std::distance(std::filesystem::directory_iterator(settingsDir()), {});
  EXPECT_EQ(leftovers, 2) << "no temporary file stays behind";
}

TEST_F(ClientSettingsTest, ReadsDocumentsThatFailTheTypedDecodingThroughTheOlderKeys) {
  struct Case {
    const char* file;
    std::optional<ClientSettings::StoredSettings> expected; // none: malformedSettings
  };
  // What the fallback yields: just these two keys. The first case also has a valid activeMode,
  // which is absent from the result because one endpoint without isActive makes the whole typed
  // decoding fail. In the second case the cause is a numeric createdAt.
  ClientSettings::StoredSettings olderKeys;
  olderKeys.apiURL = "https://old.example";
  olderKeys.tokenFile = "/t";
  const Case cases[] = {
      {R"({"apiURL":"https://old.example","tokenFile":"/t","activeMode":"remote",
           "remotes":[{"id":"E","name":"n","apiURL":"u","createdAt":"2024-05-01T08:00:00Z"}]})",
       olderKeys},
      {R"({"apiURL":"https://old.example","tokenFile":"/t","remotes":[{"id":"E","name":"n","apiURL":"u",
           "isActive":true,"createdAt":1714550400}]})",
       olderKeys},
      {R"({"activeMode":5})", ClientSettings::StoredSettings{}},
      {R"({"apiURL":5})", std::nullopt},
      {R"({"apiURL":null,"remotes":7})", std::nullopt},
      {R"([{"apiURL":"x"}])", std::nullopt},
      {"null", std::nullopt},
      {"{not json", std::nullopt},
      {"", std::nullopt},
  };
  // The fallback has its own limits. A wrongly typed activeMode is passed over and gives empty
  // settings, whereas a number or null under apiURL, a document that is not an object, or text
  // that is not JSON is malformed.
  for (const auto& c : cases) {
    plantSettings(c.file);
    std::optional<ClientSettings::StoredSettings> loaded;
    std::string result = outcome([&] { loaded = ClientSettings::loadStoredSettings(env()); });
    if (c.expected) {
      EXPECT_EQ(loaded, c.expected) << c.file;
    } else {
      EXPECT_EQ(result, "malformedSettings") << c.file;
    }
    EXPECT_EQ(settingsText(), c.file) << "reading leaves the file alone";
  }

  // Reading the mode is more lenient than loading the settings: other keys do not matter, and a
  // wrong type, a non-object or broken JSON gives no mode instead of an error. The calls are
  // unwrapped, so a throw would fail the test.
  plantSettings(R"({"activeMode":"remote","x":1})");
  EXPECT_EQ(ClientSettings::readActiveMode(env()), "remote");
  for (const char* noMode : {R"({"activeMode":1})", "[]", "{bad"}) {
    plantSettings(noMode);
    EXPECT_EQ(ClientSettings::readActiveMode(env()), std::nullopt) << noMode;
  }
}

// A change never writes back a document it could not read whole.
TEST_F(ClientSettingsTest, ChangesRefuseFilesTheyCouldNotReadWhole) {
  // The endpoint lacks required keys, so a plain load would succeed through the older keys with
  // apiURL and tokenFile alone. Saving that result would erase the device token and the remotes,
  // which is the loss the typed operations must refuse.
  const std::string brokenEndpoint =
      R"({"apiURL":"https://old.example","tokenFile":"/t","api":{"deviceToken":"keep-me"},"remotes":[{"id":"E","name":"n"}]})";
  const std::string notAnObject = R"(["remotes"])";
  struct Operation {
    const char* name;
    std::function<void(const Environment&)> run;
  };
  const Operation operations[] = {
      {"setAPIURL", [](const Environment& e) { ClientSettings::setAPIURL("https://new.example", e); }},
      {"setTokenFile", [](const Environment& e) { ClientSettings::setTokenFile("/new", e); }},
      {"updateActiveMode", [](const Environment& e) { ClientSettings::updateActiveMode("remote", e); }},
      {"add", [](const Environment& e) { RemoteEndpointManager::add(endpoint("N", "new"), e); }},
      {"update", [](const Environment& e) { RemoteEndpointManager::update(endpoint("E", "n"), e); }},
      {"delete", [](const Environment& e) { RemoteEndpointManager::remove("E", e); }},
      {"setActive", [](const Environment& e) { RemoteEndpointManager::setActive("E", e); }},
      {"migrateIfNeeded", [](const Environment& e) { RemoteEndpointManager::migrateIfNeeded(e); }},
  };
  for (const auto& op : operations) {
    SCOPED_TRACE(op.name);
    plantSettings(brokenEndpoint);
    // updateActiveMode edits the parsed object directly and needs no typed decoding, so it alone
    // succeeds here.
    std::string expected = std::string(op.name) == "updateActiveMode" ? "ok" : "malformedSettings";
    EXPECT_EQ(outcome([&] { op.run(env()); }), expected);
    if (expected == "ok") {
      // The untyped change keeps every key, the broken endpoint included.
      auto written = parseJSON(*settingsText()).as_object();
      EXPECT_EQ(written.at("activeMode"), "remote");
      EXPECT_EQ(written.at("api").as_object().at("deviceToken"), "keep-me");
      EXPECT_EQ(written.at("remotes").as_array().size(), 1u);
    } else {
      // Compared as text, so even a rewrite with the same content but other formatting would fail.
      EXPECT_EQ(settingsText(), brokenEndpoint);
    }

    // With an array at the top there is no object to put a key into, so the untyped change refuses
    // as well.
    plantSettings(notAnObject);
    EXPECT_EQ(outcome([&] { op.run(env()); }), "malformedSettings");
    EXPECT_EQ(settingsText(), notAnObject);

    std::filesystem::remove(settingsPath());
    // A path that exists but cannot be read must not pass for a missing file, which would count as
    // empty settings and be written over.
    std::filesystem::create_directories(settingsPath()); // exists, cannot be read as a file
    EXPECT_EQ(outcome([&] { op.run(env()); }), "unreadableSettings(" + settingsPath() + ")");
    EXPECT_TRUE(std::filesystem::is_directory(settingsPath()));
    std::filesystem::remove(settingsPath());
  }
}

// Without a file, the change starts from an empty object and writes just the one key.
TEST_F(ClientSettingsTest, UpdateActiveModeKeepsEveryOtherKey) {
  ClientSettings::updateActiveMode("local", env());
  EXPECT_EQ(parseJSON(*settingsText()), parseJSON(R"({"activeMode":"local"})"));

  plantSettings(R"({"unknown":{"deep":[1,2.5,"x"]},"apiURL":"https://a.example","activeMode":"remote"})");
  // The mode is stored as given, with no check against known values.
  ClientSettings::updateActiveMode("anything at all", env());
  EXPECT_EQ(parseJSON(*settingsText()),
            parseJSON(
                R"({"unknown":{"deep":[1,2.5,"x"]},"apiURL":"https://a.example","activeMode":"anything at all"})"));
  EXPECT_EQ(mode(settingsPath()), 0600u);
  // A typed save, by contrast, drops keys it does not know.
  ClientSettings::setAPIURL("https://b.example", env());
  EXPECT_EQ(parseJSON(*settingsText()), parseJSON(R"({"apiURL":"https://b.example","activeMode":"anything at all"})"));
}

TEST_F(ClientSettingsTest, SetAPIURLAcceptsOnlyHttpURLsWithAHost) {
  struct Case {
    const char* url;
    std::string result;
  };
  // The scheme is matched without regard to case, and an accepted URL is stored exactly as typed,
  // capitals and trailing slash included.
  const Case cases[] = {
      {"HTTPS://Tracker.Example/api/", "ok"},
      {"http://127.0.0.1:8080", "ok"},
      {"ftp://tracker.example", "invalidAPIURL(ftp://tracker.example)"},
      {"file:///etc/passwd", "invalidAPIURL(file:///etc/passwd)"},
      {"http:///path-only", "invalidAPIURL(http:///path-only)"},
      {"tracker.example", "invalidAPIURL(tracker.example)"},
      {"not a url", "invalidAPIURL(not a url)"},
      {"", "invalidAPIURL()"},
  };
  for (const auto& c : cases) {
    // Starts each case with no settings, so a file found after a refusal can only have come from
    // that call.
    std::filesystem::remove_all(settingsDir());
    EXPECT_EQ(outcome([&] { ClientSettings::setAPIURL(c.url, env()); }), c.result) << c.url;
    if (c.result == "ok") {
      EXPECT_EQ(ClientSettings::loadStoredSettings(env()).apiURL, c.url);
    } else {
      EXPECT_FALSE(std::filesystem::exists(settingsPath())) << c.url;
    }
  }
}

TEST_F(ClientSettingsTest, ExpandsTokenFilePaths) {
  std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string path;
    std::string expanded;
  };
  // "~" and "$HOME" expand only as the whole first component, so "$HOMEX", "~user" and "$USER" are
  // ordinary names relative to the working directory. Dot components and extra slashes are then
  // removed: "$HOME/a/../b/./tok" loses "a/.." and "./" and becomes home + "/b/tok".
  const Case cases[] = {
      {"~/tok", home() + "/tok"},
      {"~", home()},
      {"$HOME", home()},
      {"$HOME/a/../b/./tok", home() + "/b/tok"},
      {"rel/tok", cwd + "/rel/tok"},
      {"$HOMEX/tok", cwd + "/$HOMEX/tok"},
      {"~user/tok", cwd + "/~user/tok"},
      {"$USER/tok", cwd + "/$USER/tok"},
      {"/a/./b//../c/", "/a/c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClientSettings::expandedTokenFile(c.path, env()), c.expanded) << c.path;
  }
  // A home is needed only when the path refers to it; an absolute path expands in an empty
  // environment.
  EXPECT_EQ(outcome([] { ClientSettings::expandedTokenFile("~/tok", {}); }), "missingHome");
  EXPECT_EQ(ClientSettings::expandedTokenFile("/abs", {}), "/abs");

  // The expanded path is what gets stored, so later readers do not depend on the HOME of that
  // moment.
  ClientSettings::setTokenFile("~/missing-token", env());
  EXPECT_EQ(ClientSettings::loadStoredSettings(env()).tokenFile, home() + "/missing-token");
  EXPECT_EQ(outcome([&] { ClientSettings::setTokenFile("", env()); }), "incompleteSettings");
}

TEST_F(ClientSettingsTest, EveryOperationNeedsAHome) {
  // Even the relative token path fails, although expanding it needs no home, because the settings
  // file itself lives under one.
  const std::function<void(const Environment&)> operations[] = {
      [](const Environment& e) { ClientSettings::settingsURL(e); },
      [](const Environment& e) { ClientSettings::loadStoredSettings(e); },
      [](const Environment& e) { ClientSettings::readActiveMode(e); },
      [](const Environment& e) { ClientSettings::withSettingsLock(e, 0s, 0s, [] {}); },
      [](const Environment& e) { ClientSettings::updateActiveMode("remote", e); },
      [](const Environment& e) { ClientSettings::setAPIURL("https://a.example", e); },
      [](const Environment& e) { ClientSettings::setTokenFile("relative/needs/no/home", e); },
      [](const Environment& e) { RemoteEndpointManager::list(e); },
  };
  // An empty HOME counts as none, and USER does not stand in for it.
  for (const Environment& homeless : {Environment{}, Environment{{"HOME", ""}}, Environment{{"USER", "u"}}}) {
    for (const auto& op : operations) EXPECT_EQ(outcome([&] { op(homeless); }), "missingHome");
  }
}

TEST_F(ClientSettingsTest, ModesHoldUnderAPermissiveUmask) {
  std::filesystem::create_directories(settingsDir());
  // The directory already exists and is open to everyone, so the 0700 expected below shows that an
  // existing directory is tightened, not just created privately.
  std::filesystem::permissions(settingsDir(), std::filesystem::perms::all);
  // The umask belongs to the whole process, so it is cleared in a child. The child leaves through
  // _exit on both paths, so it never runs the rest of the test program; its exit status carries
  // the result.
  pid_t child = ::fork();
  if (child == 0) {
    ::umask(0);
    try {
      ClientSettings::setAPIURL("https://a.example", env());
      RemoteEndpointManager::add(endpoint("E1", "one"), env());
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(mode(settingsDir()), 0700u);
  EXPECT_EQ(mode(settingsPath()), 0600u);
  EXPECT_EQ(mode(lockPath()), 0600u);

  // A fresh home: the directories made, parents included, are private from the start.
  std::string nested = home() + "/deeper/home";
  child = ::fork();
  if (child == 0) {
    ::umask(0);
    try {
      ClientSettings::updateActiveMode("remote", {{"HOME", nested}});
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent directory was missing too. With a umask of 0, default creation would have left it
  // at 0777.
  EXPECT_EQ(mode(home() + "/deeper"), 0700u);
  EXPECT_EQ(mode(nested + "/.vorantide"), 0700u);
  EXPECT_EQ(mode(nested + "/.vorantide/settings.json"), 0600u);
}

TEST_F(ClientSettingsTest, AnotherProcessHoldingTheLockTimesUsOut) {
  // Creates the directory the holder needs for its lock file, and the content that must survive
  // the time-out.
  ClientSettings::setAPIURL("https://before.example", env());
  std::string before = *settingsText();
  LockHolder holder(lockPath());

  auto started = std::chrono::steady_clock::now();
  bool ran = false;
  EXPECT_EQ(outcome([&] {
              ClientSettings::withSettingsLock(env(), 300ms, 20ms, [&] {
                ran = true;
                ClientSettings::saveStoredSettings({}, env());
              });
            }),
            "settingsLockTimeout(" + lockPath() + ")");
  auto waited = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the full time-out was spent retrying; the upper one is loose to
  // allow for a slow machine.
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 2s);
  EXPECT_FALSE(ran);
  EXPECT_EQ(settingsText(), before);
  EXPECT_EQ(outcome([&] { ClientSettings::withSettingsLock(env(), 0s, 1s, [] {}); }),
            "settingsLockTimeout(" + lockPath() + ")")
      << "a zero time-out fails at once, without sleeping";

  // The library's own operations wait for the lock, then go ahead: the holder lets go only once
  // this thread has found the lock taken and sleeps before trying again.
  const pid_t adding = ::gettid();
  // A plain bool is enough because it is read only after the join. lettingGo is read before the
  // join and has to be atomic.
  bool retrying = false;
  std::atomic<bool> lettingGo = false;
  std::thread release([&] {
    retrying = vorantide::testing::waitUntil([&] { return vorantide::testing::threadInTimedSleep(adding); });
    // Set before the release. Set afterwards, add could take the freed lock and return before the
    // flag was up, and the check below would fail for no reason.
    lettingGo = true;
    holder.letGo();
  });
  // Blocks on the held lock while the other thread watches this one, hence the thread id captured
  // above.
  RemoteEndpointManager::add(endpoint("E1", "one"), env());
  EXPECT_TRUE(lettingGo.load()) << "went ahead while the lock was held";
  release.join();
  EXPECT_TRUE(retrying) << "never waited between attempts";
  auto after = ClientSettings::loadStoredSettings(env());
  // The earlier URL is still there beside the new endpoint: add extends the stored document and
  // does not replace it.
  EXPECT_EQ(after.apiURL, "https://before.example");
  ASSERT_TRUE(after.remotes);
  EXPECT_EQ(after.remotes->size(), 1u);
}

TEST_F(ClientSettingsTest, LockFailuresAndErrorsUnderTheLock) {
  // Opening a directory for writing fails with EISDIR, and that error number is part of the
  // reported failure. It is reported as a failed lock, not as a time-out.
  std::filesystem::create_directories(lockPath()); // a directory where the lock file belongs
  EXPECT_EQ(outcome([&] { ClientSettings::setAPIURL("https://a.example", env()); }),
            "settingsLockFailed(" + lockPath() + ", " + std::to_string(EISDIR) + ")");
  // Listing takes the lock as well, so it fails in the same way.
  EXPECT_EQ(outcome([&] { RemoteEndpointManager::list(env()); }),
            "settingsLockFailed(" + lockPath() + ", " + std::to_string(EISDIR) + ")");
  EXPECT_FALSE(std::filesystem::exists(settingsPath()));
  std::filesystem::remove(lockPath());

  // The operation's own error comes through unchanged and the lock is free again.
  EXPECT_EQ(outcome([&] {
              ClientSettings::withSettingsLock(env(), 1s, 20ms,
                                               []() -> int { throw RemoteEndpointError::noActiveEndpoint(); });
            }),
            "没有激活的远端配置");
  // Returns the operation's own result. A zero time-out still makes one attempt, so success here
  // proves that the throw above released the lock.
  EXPECT_EQ(ClientSettings::withSettingsLock(env(), 0s, 0s, [] { return 7; }), 7);
  // The inner call finds the lock taken by its own caller and its time-out passes out through the
  // outer call. Code running under the lock must therefore not call an operation that takes it
  // again.
  EXPECT_EQ(outcome([&] {
              ClientSettings::withSettingsLock(env(), 0s, 0s,
                                               [&] { ClientSettings::withSettingsLock(env(), 0s, 0s, [] {}); });
            }),
            "settingsLockTimeout(" + lockPath() + ")")
      << "not re-entrant, even within one thread";
}
