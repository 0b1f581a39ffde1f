/*
 * Writes small TOML texts into a temporary folder and reads them back through readFleetFile,
 * checking either the groups it returns or its one error message. The fixture registers some
 * options in a FlagSet and hands the reader a lookup into it, so the accepted keys and their types
 * follow from the options. Settings come back as text with their line numbers, and their meaning
 * is not checked at this stage.
 */
#include "cmd/fleet_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace vcam::cli {
namespace {

// A folder of its own for the files one test writes, removed after it.
class FleetFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and pattern
    // holds the real folder name afterwards.
    std::string pattern = ::testing::TempDir() + "fleet_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    flags_.Int("profiles", &profiles_, 3, "");
    flags_.Int("port", &port_, 8080, "");
    flags_.Bool("ptz", &ptz_, true, "");
    flags_.Bool("verbose", &verbose_, false, "");
    flags_.String("model", &model_, "", "");
    flags_.String("password", &password_, "", "");
    flags_.Duration("motion", &motion_, {}, "");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Uses the same file name each time, so a later call in one test replaces the earlier text.
  // Binary mode keeps bytes such as \xff and the newlines as given. The stream is a temporary,
  // closed at the end of its statement, so the file is complete before the path is returned.
  std::string write(const std::string& text) const {
    std::string path = (dir_ / "fleet.toml").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }
  Result<std::vector<FleetGroup>> read(const std::string& path) const {
    // An empty answer from Kind() marks a key that is not an option; otherwise the kind tells
    // which TOML type the value must have.
    return readFleetFile(path, [this](std::string_view name) { return flags_.Kind(name); });
  }

  std::filesystem::path dir_;
  FlagSet flags_;
  // These are here because registering an option needs a target. The tests look at the kinds of
  // the options, not at these values.
  int64_t profiles_ = 0, port_ = 0;
  bool ptz_ = false, verbose_ = false;
  std::string model_, password_;
  std::chrono::nanoseconds motion_{};
};

TEST_F(FleetFile, Errors) {
  // Each file with its message after the file's name.
  const std::pair<std::string, std::string> cases[] = {
      {"", ": no groups"},
      {"# nothing but a comment\n", ": no groups"},
      {"group = []\n", ": no groups"},
      {"[[group]]\ncount = 1\ncolour = \"red\"\n", ":3: unknown key \"colour\""},
      {"[[group]]\nzz = 1\naa = 2\n", ":2: unknown key \"zz\""},  // the first written
      {"[[group]]\ncolour = 1\n", ":2: unknown key \"colour\""},  // before the missing count
      {"[[group]]\ncount = 1\nhelp = true\n", ":3: unknown key \"help\""},
      {"[[group]]\ncount = 1\n\"a\\nb\" = 1\n", ":3: unknown key \"a\\nb\""},
      {"name = \"x\"\n[[group]]\ncount = 1\n", ":1: unknown key \"name\""},
      {"group = [{count = 1, colour = 2}]\n", ":1: unknown key \"colour\""},
      {"[[group]]\nprofiles = 2\n", ":1: group without \"count\""},
      {"[[group]]\ncount = 1\n\n[[group]]\nptz = false\n", ":4: group without \"count\""},
      {"[[group]]\ncount = 0\n", ":2: key \"count\" must be between 1 and 10000"},
      {"[[group]]\ncount = 10001\n", ":2: key \"count\" must be between 1 and 10000"},
      {"[[group]]\ncount = \"3\"\n", ":2: key \"count\" must be an integer"},
      {"[[group]]\ncount = 1\nptz = \"yes\"\n", ":3: key \"ptz\" must be a boolean"},
      {"[[group]]\ncount = 1\nptz = { on = true }\n", ":3: key \"ptz\" must be a boolean"},
      {"[[group]]\ncount = 1\nprofiles = 2.5\n", ":3: key \"profiles\" must be an integer"},
      {"[[group]]\ncount = 1\nmodel = 3\n", ":3: key \"model\" must be a string"},
      {"[[group]]\ncount = 1\nmodel = [\"a\"]\n", ":3: key \"model\" must be a string"},
      {"[[group]]\ncount = 1\nmotion = 45\n",
       ":3: key \"motion\" must be a string such as \"30s\""},
      {"[[group]]\ncount = 1\nport = 9000\n",
       ":3: key \"port\" is set for the whole fleet, not a group"},
      {"[[group]]\ncount = 1\nverbose = true\n",
       ":3: key \"verbose\" is set for the whole fleet, not a group"},
      {"[[group]]\ncount = 1\ncameras = 3\n",  // refused even where the command has no such option
       ":3: key \"cameras\" is set for the whole fleet, not a group"},
      {"[group]\ncount = 1\n", ":1: key \"group\" must be a list of [[group]] tables"},
      {"group = 3\n", ":1: key \"group\" must be a list of [[group]] tables"},
      {"[[group]]\ncount = 6000\n[[group]]\ncount = 4000\n[[group]]\ncount = 1\n",
       ":5: the groups come to 10001 cameras, more than 10000"},
      {"[[group]]\ncount = 1\nptz =\n",
       ":3: TOML error: Error while parsing key-value pair: expected value, saw '\\n'"},
      {"[[group]]\ncount = 1\ncount = 2\n",
       ":3: TOML error: Error while parsing key-value pair: cannot redefine existing integer "
       "'count'"},
      {"[[group]]\ncount = 1\nmodel = \"\xff\"\n",
       ":3: TOML error: Encountered invalid utf-8 sequence"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    const std::string path = write(text);
    const Result<std::vector<FleetGroup>> groups = read(path);
    ASSERT_FALSE(groups);
    // The message is the path followed directly by the expected text, which starts with a line
    // number unless the file has no groups at all.
    EXPECT_EQ(groups.error().message(), path + want);
  }
}

TEST_F(FleetFile, CannotRead) {
  const std::string missing = (dir_ / "none.toml").string();
  EXPECT_EQ(read(missing).error().message(), missing + ": cannot read: No such file or directory");
  // The folder itself serves as a path that exists but cannot be read as a file.
  EXPECT_EQ(read(dir_.string()).error().message(), dir_.string() + ": cannot read: Is a directory");
}

TEST_F(FleetFile, Groups) {
  const std::string path = write(R"(# two kinds of camera
[[group]]
count = 100
profiles = 0x2
ptz = false
model = "Dome \"X1\" é"
motion = "45s"

[[group]]
count = 20
password = "other"
profiles = -1   # the option refuses it later, not the file
motion = "soon"
)");
  const Result<std::vector<FleetGroup>> groups = read(path);
  ASSERT_TRUE(groups) << groups.error().message();
  ASSERT_EQ(groups->size(), 2u);
  // Flattens the settings into tuples, so one comparison covers keys, values, lines and their
  // order.
  const auto settings = [](const FleetGroup& g) {
    std::vector<std::tuple<std::string, std::string, int>> out;
    for (const FleetSetting& s : g.settings) out.emplace_back(s.key, s.value, s.line);
    return out;
  };
  using Settings = std::vector<std::tuple<std::string, std::string, int>>;
  EXPECT_EQ((*groups)[0].count, 100);
  EXPECT_EQ((*groups)[0].line, 2);
  // Values come back in plain form: 0x2 as "2", the boolean as "false", and the string with its
  // escapes resolved. The count is a field of the group, so it is not among the settings.
  EXPECT_EQ(settings((*groups)[0]), (Settings{{"profiles", "2", 4},
                                              {"ptz", "false", 5},
                                              {"model", "Dome \"X1\" \xc3\xa9", 6},
                                              {"motion", "45s", 7}}));
  EXPECT_EQ((*groups)[1].count, 20);
  EXPECT_EQ((*groups)[1].line, 9);
  // Only the TOML type is checked here: "soon" is no duration, yet it passes because it is a
  // string.
  EXPECT_EQ(settings((*groups)[1]),
            (Settings{{"password", "other", 11}, {"profiles", "-1", 12}, {"motion", "soon", 13}}));
}

}  // namespace
}  // namespace vcam::cli
