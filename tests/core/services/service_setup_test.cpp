/*
 * Checks how a service is set up and how its reads answer. One factory takes a data directory and
 * resolves projects from the working directory; the other takes a project root, finds the ledger
 * beside it and resolves projects from that root. The setup tests look at the files each factory
 * creates, and at which of them appear only after a first listing or a first added task. The read
 * tests use the ServiceTest fixture to check filters, ordering, links and daily statistics.
 */
#include "service_fixture.h"

#include "core/ledger/ledger_error.h"
#include "core/session/stub_session_adapter.h"

#include <gmock/gmock.h>

namespace vorantide::core::service_test {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;
using testing::TempDirectory;
using testing::WorkingDirectory;

TEST(ServiceSetupTest, DataDirectoryFactoryKeepsStateInItAndTheProjectListWhereAsked) {
  TempDirectory tmp;
  fs::create_directories(tmp / "work/dovecrest/app");
  WorkingDirectory cwd(tmp / "work/dovecrest/app");

  for (bool separateProjectDir : {false, true}) {
    SCOPED_TRACE(separateProjectDir);
    // Each round gets its own data directory, so the checks for files that do not exist yet are
    // not upset by the round before.
    fs::path data = tmp / (separateProjectDir ? "data2" : "data1");
    std::optional<fs::path> projectDir;
    if (separateProjectDir) projectDir = tmp / "config/projects";

    // The added slash must not survive: ledgerRoot is compared with the path without it.
    auto service = VorantideService::initialize(data.string() + "/", projectDir);

    EXPECT_EQ(service.ledgerConfig().ledgerRoot, data.string());
    EXPECT_TRUE(fs::is_regular_file(data / ".vorantide/projection.db"));
    EXPECT_EQ(service.lockFile().lockPath(), data / ".vorantide/lock");
    EXPECT_FALSE(fs::exists(data / "events")) << "created by the first append";
    EXPECT_EQ(service.currentPath(), (tmp / "work/dovecrest/app").string());
    EXPECT_TRUE(std::dynamic_pointer_cast<StubSessionAdapter>(service.sessionAdapter()));

    // Without a separate project directory the list falls back to the ledger's .vorantide
    // directory.
    fs::path projects = projectDir.value_or(data / ".vorantide") / "projects.json";
    EXPECT_FALSE(fs::exists(projects));
    // Listing is what writes the file: it is absent before this call and present after it, with
    // six projects to begin with.
    EXPECT_THAT(service.listProjects(), SizeIs(6));
    EXPECT_TRUE(fs::exists(projects));

    // The working directory decides the project when nothing in the text does.
    TaskID id = service.addTask({.title = "Tidy up"});
    EXPECT_EQ(service.getTask(id)->project, "dovecrest");
    EXPECT_TRUE(fs::exists(data / "events"));
    EXPECT_FALSE(fs::exists(service.lockFile().lockPath()));
  }
}

TEST(ServiceSetupTest, ProjectRootFactoryFindsTheLedgerBesideIt) {
  TempDirectory tmp;
  fs::create_directories(tmp / "Dovecrest");
  // errorOf gives nothing for another error type, so the assertion below checks the type as well
  // as the throw. The same root is tried three times: with no ledger directory, with an empty one,
  // and after bootstrapping.
  auto missing = errorOf<LedgerError>([&] { VorantideService::initialize(tmp / "Dovecrest", nullptr); });
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind(), LedgerError::Kind::notFound);
  EXPECT_FALSE(fs::exists(tmp / "vorantide-data")) << "nothing is created when there is no ledger";

  fs::create_directories(tmp / "vorantide-data");
  auto invalid = errorOf<LedgerError>([&] { VorantideService::initialize(tmp / "Dovecrest", nullptr); });
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->kind(), LedgerError::Kind::invalidLedger);

  LedgerConfig::bootstrapSibling((tmp / "Dovecrest").string());
  auto adapter = std::make_shared<StubSessionAdapter>();
  auto service = VorantideService::initialize(tmp / "Dovecrest", adapter);
  EXPECT_EQ(service.sessionAdapter(), adapter);
  EXPECT_EQ(service.ledgerConfig().ledgerRoot, (tmp / "vorantide-data").string());
  EXPECT_TRUE(fs::exists(tmp / "vorantide-data/.vorantide/projection.db"));
  EXPECT_EQ(service.currentPath(), (tmp / "Dovecrest").string()) << "the project root, not the working directory";

  TaskID id = service.addTask({.title = "Tidy up"});
  EXPECT_EQ(service.getTask(id)->project, "dovecrest") << "a path component equal to the id, in any case";
  EXPECT_TRUE(fs::exists(tmp / "vorantide-data/.vorantide/projects.json"));
}

// Path prefixes are absolute, so a project root named relative to the working directory must
// become the absolute path of that directory before project resolution sees it.
TEST(ServiceSetupTest, ARelativeProjectRootIsResolvedToTheDirectorysAbsolutePath) {
  TempDirectory tmp;
  fs::create_directories(tmp / "work/app/src");
  LedgerConfig::bootstrapSibling((tmp / "work/app").string());
  const std::string app = (tmp / "work/app").string();
  // The list is saved before a service opens, in the place where the project-root factory keeps
  // it, so the services below use these two projects.
  ProjectConfigStore((tmp / "work/vorantide-data/.vorantide").string())
      .save({Project{"app", "App", {app}, {}}, Project::defaultProject()});
  WorkingDirectory cwd(tmp / "work");

  // All five spellings name one directory from inside work. The src directory was created above so
  // that "app/src/.." passes through a real path.
  for (const char* root : {"app", "app/", "./app", "app/src/..", "../work/app"}) {
    SCOPED_TRACE(root);
    auto service = VorantideService::initialize(root, nullptr);
    EXPECT_EQ(service.currentPath(), app);
    TaskID id = service.addTask({.title = std::string("Tidy up ") + root});
    EXPECT_EQ(service.getTask(id)->project, "app") << "the path prefix selects the project";
  }
}

class ServiceReadsTest : public ServiceTest {};

TEST_F(ServiceReadsTest, ListTasksChoosesTheQueryByItsFilters) {
  TaskID a = add("A", {.project = "alpha"});
  TaskID b = add("B", {.project = "beta"});
  TaskID c = add("C", {.priority = Priority::p0, .project = "alpha"});
  service().startTask(a);

  auto ids = [](const std::vector<TaskRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  };
  using Opt = std::optional<std::string>;
  // A is running and B is captured at the same priority, so A comes first although B is newer. C
  // leads by its p0 priority.
  EXPECT_THAT(ids(service().listTasks(Opt{}, Opt{})), ElementsAre(c.rawValue(), a.rawValue(), b.rawValue()))
      << "display order: priority, then state";
  EXPECT_THAT(ids(service().listTasks(Opt{}, "alpha")), ElementsAre(c.rawValue(), a.rawValue()));
  // With a state filter the order changes to creation time, so C, added last, precedes B.
  EXPECT_THAT(ids(service().listTasks("captured", Opt{})), ElementsAre(c.rawValue(), b.rawValue())) << "newest first";
  EXPECT_THAT(ids(service().listTasks("captured", "beta")), ElementsAre(b.rawValue()));

  // State names must match exactly: a capital letter or a trailing space is enough for an error,
  // which carries the rejected text.
  for (const char* bad : {"Running", "running ", "", "in progress"}) {
    auto error = errorOf<ServiceError>([&] { service().listTasks(bad, Opt{}); });
    ASSERT_TRUE(error) << bad;
    EXPECT_EQ(*error, ServiceError::invalidState(bad));
  }
}

TEST_F(ServiceReadsTest, ReadsPassThroughToTheQueries) {
  TaskID a = add("A"), b = add("B", {.blockedBy = {a}});
  EXPECT_EQ(service().getTask(TaskID("VT-0404")), std::nullopt);
  auto contexts = service().linkContexts({a.rawValue(), b.rawValue(), "VT-0404"});
  // Three entries for three ids: the unknown one gets an entry too instead of being dropped or
  // raising an error.
  ASSERT_THAT(contexts, SizeIs(3));
  EXPECT_EQ(contexts[b.rawValue()], service().linkContext(b));
  // Only B's request named the link, yet A shows it from its side as blocks. A is still captured,
  // so B's blocker counts as unresolved.
  EXPECT_THAT(contexts[a.rawValue()].blocks, SizeIs(1));
  EXPECT_TRUE(contexts[b.rawValue()].hasUnresolvedBlockers());

  auto stats = service().fetchDailyStats(7);
  // Seven days give seven entries even though both tasks were created within seconds, so days
  // without activity are listed as well.
  ASSERT_THAT(stats, SizeIs(7));
  EXPECT_GT(stats.front().date, stats.back().date) << "today first";
}

} // namespace
} // namespace vorantide::core::service_test
