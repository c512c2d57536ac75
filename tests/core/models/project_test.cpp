/*
 * Checks how a project is chosen for a task: a store keeps the project list as JSON in a file, an
 * extractor takes a #tag out of free text, and a resolver picks an id from an explicit value, the
 * text and the path. The store tests work in fresh temporary directories and write the file behind
 * the store's back, then compare both the loaded list and the bytes left on disk, so a stale or
 * rewriting load shows up. The extractor and resolver tests are tables of input and expected
 * output that touch no file.
 */
#include "core/models/project_config_store.h"
#include "core/models/project_resolver.h"
#include "core/models/project_tag_parser.h"
#include "core/temp_directory.h"
#include "platform/json/codec.h"

#include <gtest/gtest.h>

#include <fstream>

namespace vorantide::core {
namespace {

namespace fs = std::filesystem;
using testing::TempDirectory;

// Binary mode keeps line ends as stored, so callers can compare byte for byte. A file that cannot
// be opened reads as an empty string rather than an error.
std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary that is flushed and closed at the end of the statement, so a load on
// the next line sees the whole content. The parent directory must already exist.
void write(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::trunc) << content; }

std::vector<std::string> idsOf(const std::vector<Project>& projects) {
  std::vector<std::string> ids;
  for (const auto& p : projects) ids.push_back(p.id);
  return ids;
}

TEST(ProjectConfigStoreTest, FirstLoadWritesTheBuiltInList) {
  TempDirectory tmp;
  ProjectConfigStore store(tmp / "a/b/.vorantide"); // parents are created
  auto projects = store.load();
  // Order is part of the contract here: the comparison is element by element, with the catch-all
  // row last.
  EXPECT_EQ(idsOf(projects), (std::vector<std::string>{"vorantide", "alderwick", "brambleton", "cindervale-qa",
                                                       "dovecrest", "default"}));
  EXPECT_EQ(projects, ProjectConfigStore::defaultProjects());
  EXPECT_EQ(projects.back(), Project::defaultProject());
  EXPECT_EQ(Project::defaultProject().name, "未分类");

  std::string text = contentOf(store.filePath());
  // Decoding the file without the store proves that what was written equals what the first load
  // returned.
  EXPECT_EQ(platform::json::decode<std::vector<Project>>(text), projects);
  // Pretty, with each row's keys sorted.
  EXPECT_LT(text.find("\"id\""), text.find("\"keywords\""));
  // find gives the first hit, so these offsets belong to the first row.
  EXPECT_LT(text.find("\"keywords\""), text.find("\"name\""));
  EXPECT_LT(text.find("\"name\""), text.find("\"pathPrefixes\""));
  // Compact JSON would put no breaks between its tokens; more breaks than the six projects shows
  // the text is spread out.
  EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 6);
  EXPECT_EQ(store.load(), projects) << "the second load reads the file";
}

TEST(ProjectConfigStoreTest, LoadAppendsTheDefaultProjectWithoutRewritingTheFile) {
  const std::string x = R"({"id":"x","name":"X","pathPrefixes":[],"keywords":["ex"]})";
  const std::string def = R"({"id":"default","name":"Other","pathPrefixes":[],"keywords":[]})";
  struct Case {
    std::string file;
    std::vector<std::string> ids;
  };
  // With only x in the file the default row is appended at the end. A file that already has one
  // keeps its position and gets no second, and an empty array still yields the default row alone.
  for (const auto& c : {Case{"[" + x + "]", {"x", "default"}}, Case{"[" + def + "," + x + "]", {"default", "x"}},
                        Case{"[]", {"default"}}}) {
    TempDirectory tmp;
    ProjectConfigStore store(tmp.path());
    // The file must exist before the load, or the load would take the first-run path and write the
    // built-in list instead.
    write(store.filePath(), c.file);
    auto projects = store.load();
    EXPECT_EQ(idsOf(projects), c.ids) << c.file;
    EXPECT_EQ(contentOf(store.filePath()), c.file);
  }
}

TEST(ProjectConfigStoreTest, ABadFileFailsAndStaysAsItWas) {
  // The four inputs are a row without keywords, text cut off in the middle, an object where the
  // array belongs, and a string where a list of prefixes belongs. Broken syntax and a wrong shape
  // must surface as the same error type.
  for (std::string bad : {R"([{"id":"x","name":"X","pathPrefixes":[]}])", R"([{"id":"x","name":"X")", R"({"id":"x"})",
                          R"([{"id":"x","name":"X","pathPrefixes":"/w","keywords":[]}])"}) {
    TempDirectory tmp;
    ProjectConfigStore store(tmp.path());
    write(store.filePath(), bad);
    EXPECT_THROW(store.load(), platform::json::DecodingError) << bad;
    // Falling back to the built-in list and saving it would destroy a hand-edited file over one
    // typing mistake, so the bytes must survive the failed load.
    EXPECT_EQ(contentOf(store.filePath()), bad);
  }
}

// One store, and a copy of it, over a file that changes between loads: each load answers what
// the file holds at that moment, whatever was loaded before (same length, a bad file in between,
// the file removed, content seen before).
TEST(ProjectConfigStoreTest, EachLoadFollowsTheFileAsItIsNow) {
  const std::string one = R"([{"id":"aaa","name":"A","pathPrefixes":[],"keywords":[]}])";
  const std::string two = R"([{"id":"bbb","name":"B","pathPrefixes":[],"keywords":[]}])"; // same length
  // This is the second text without its closing bracket, so a failed load is followed by good
  // content that was already seen before the failure.
  const std::string bad = R"([{"id":"bbb","name":"B","pathPrefixes":[],"keywords":[]})";
  struct Step {
    std::optional<std::string> file; // none: the file is removed
    std::vector<std::string> ids;    // empty: the load fails
  };
  const std::vector<std::string> builtIn = idsOf(ProjectConfigStore::defaultProjects());
  TempDirectory tmp;
  ProjectConfigStore store(tmp.path());
  // The copy is made before anything is loaded, so whatever the two objects remember, shared or
  // separate, has to keep up with the file.
  ProjectConfigStore copy = store;
  int n = 0;
  // An empty file and a missing file are different cases: step 6 has a file of zero bytes and must
  // fail, while step 7 has no file and must give the built-in list.
  for (const auto& step :
       {Step{one, {"aaa", "default"}}, Step{two, {"bbb", "default"}}, Step{bad, {}}, Step{two, {"bbb", "default"}},
        Step{one, {"aaa", "default"}}, Step{"", {}}, Step{std::nullopt, builtIn}, Step{one, {"aaa", "default"}}}) {
    ++n;
    if (step.file) {
      write(store.filePath(), *step.file);
    } else {
      fs::remove(store.filePath());
    }
    // Both objects load at each step. In the step without a file the first load writes the
    // built-in list back, so the copy then reads a file that exists.
    for (const ProjectConfigStore* s : {&store, &copy}) {
      if (step.ids.empty()) {
        EXPECT_THROW(s->load(), platform::json::DecodingError) << "step " << n;
      } else {
        EXPECT_EQ(idsOf(s->load()), step.ids) << "step " << n;
      }
    }
  }
}

TEST(ProjectConfigStoreTest, SaveReplacesTheFileWholeAndAsGiven) {
  TempDirectory tmp;
  ProjectConfigStore store(tmp.path());
  // This load puts the longer built-in list on disk, so the save below has to replace existing
  // content; a leftover tail would make the decode fail.
  store.load();
  std::vector<Project> mine{{"app", "App", {"/work/app"}, {"app"}}};
  store.save(mine);
  EXPECT_EQ(platform::json::decode<std::vector<Project>>(contentOf(store.filePath())), mine) << "no default row added";
  // The default row is added while loading, so the same file gives one row when decoded directly
  // and two through the store.
  EXPECT_EQ(idsOf(store.load()), (std::vector<std::string>{"app", "default"}));
  // The count covers the entries directly in the directory, where the config file should be the
  // only one.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1)
      << "no temporary file is left behind";
}

TEST(ProjectTagParserTest, Extract) {
  struct Case {
    std::string text;
    std::vector<std::string> known;
    std::optional<std::string> id;
    std::string rest;
  };
  // A match ignores case and returns the id as the known list spells it, so #VORANTIDE gives
  // "vorantide". The whole tag is compared, so #alderwick-2 is not alderwick, and #2fa is no tag
  // even though "2fa" is known. A tag may follow text directly, as in a#alderwick. Without a match
  // the text comes back untouched, outer blanks included.
  for (const auto& c : {
           Case{"#VORANTIDE fix  login", {"vorantide"}, "vorantide", "fix login"},
           Case{"#other #alderwick note", {"alderwick"}, "alderwick", "#other note"},
           Case{"#alderwick-2 note", {"alderwick"}, std::nullopt, "#alderwick-2 note"},
           Case{"enable #2fa", {"2fa"}, std::nullopt, "enable #2fa"},
           Case{"a#alderwick", {"alderwick"}, "alderwick", "a"},
           Case{"  no tag here\t", {"alderwick"}, std::nullopt, "  no tag here\t"},
           Case{"#app x", {"APP", "app"}, "APP", "x"},                  // the earliest equal id, as spelled
           Case{"\t#app   a    b  ", {"app"}, "app", "a b"},            // blanks collapsed, tabs trimmed
           Case{"#app first\n", {"app"}, "app", "first\n"},             // line breaks are not trimmed
           Case{"#unknown then #app", {"app"}, "app", "#unknown then"}, // an unknown tag is skipped
       }) {
    auto result = ProjectTagParser::extract(c.text, c.known);
    EXPECT_EQ(result.projectID, c.id) << c.text;
    EXPECT_EQ(result.text, c.rest) << c.text;
  }
}

TEST(ProjectResolverTest, Resolve) {
  // The reference is valid whether the call returns a reference or a value, since a const
  // reference keeps a returned temporary alive for the scope.
  const auto& builtIn = ProjectConfigStore::defaultProjects();
  // The rows are traps for the resolver: an empty keyword, an id that differs from the reserved
  // "default" just by case, a "default" row whose prefix and keyword would match if it took part,
  // and an empty prefix that fits any path. The last one stands at the end because an earlier
  // place would hide the path matches of later rows.
  std::vector<Project> custom{
      {"first", "First", {"/work/app"}, {""}},       {"Default", "Capital", {}, {"capital"}},
      {"default", "Catch-all", {"/"}, {"anything"}}, {"second", "Second", {"/Work/App"}, {"later"}},
      {"empty-prefix", "Everywhere", {""}, {}},
  };
  struct Case {
    std::vector<Project> projects;
    std::optional<std::string> explicitID;
    std::string path, title, body;
    std::string expected;
  };
  // The order is explicit id, then keywords, then path prefixes, then "default". A non-empty
  // explicit id is returned unchecked, even a single blank, while an empty one counts as absent.
  // Among several keyword hits the list order decides: "Dovecrest and alderwick" gives alderwick,
  // which stands earlier in the list. Prefixes ignore case, so /Work/App covers /work/app/src, and
  // an empty project list still answers "default".
  for (const auto& c : {
           Case{builtIn, "given", "/x", "alderwick", "", "given"}, Case{builtIn, " ", "/x", "alderwick", "", " "},
           Case{builtIn, "", "/x", "alderwick", "", "alderwick"},
           Case{builtIn, std::nullopt, "/x", "Look at this", "see vt-0042", "vorantide"},
           Case{builtIn, std::nullopt, "/x", "Dovecrest and alderwick", "", "alderwick"},
           Case{builtIn, std::nullopt, "/x", "doves everywhere", "", "dovecrest"},
           Case{builtIn, std::nullopt, "/home/u/src/Dovecrest/app", "plain", "", "dovecrest"},
           Case{builtIn, std::nullopt, "/home/u/src/dovecrest-app", "plain", "", "default"},
           Case{{}, std::nullopt, "/home/u/src/Dovecrest", "alderwick", "", "default"},
           Case{custom, std::nullopt, "/work/app", "something later", "", "second"}, // keyword beats earlier path
           Case{custom, std::nullopt, "/elsewhere", "anything", "", "empty-prefix"}, // "default" never matches
           Case{custom, std::nullopt, "/elsewhere", "CAPITAL", "", "Default"},
           Case{custom, std::nullopt, "/work/application", "x", "", "first"}, // a plain text prefix
           Case{{custom[3]}, std::nullopt, "/work/app/src", "x", "", "second"},
           Case{{custom[0]}, std::nullopt, "/elsewhere", "", "", "default"}, // an empty keyword matches nothing
       }) {
    ProjectResolver resolver(c.projects);
    EXPECT_EQ(resolver.resolve(c.explicitID, c.path, c.title, c.body, "cli"), c.expected)
        << c.title << " / " << c.body << " @ " << c.path;
  }
  // The source is searched too, after a line feed.
  EXPECT_EQ(ProjectResolver(builtIn).resolve(std::nullopt, "/x", "t", "b", "from brambleton"), "brambleton");
}

} // namespace
} // namespace vorantide::core
