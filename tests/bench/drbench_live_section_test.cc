// bench/live/replace-section, which bench/run --live uses to put a fresh
// live section into a results file: the section of the same heading is
// replaced whole (its subsections too), everything else is kept byte for
// byte, and a report without one gets it appended.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

const char* const kSection =
    "\n## Readers beside a live host\n\nnew figures\n\n### Beside a writer\n\nnew peers\n";

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class ReplaceSection : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("replace_section_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by a killed run with the same process id could still hold a latest.md, and
    // the test that needs no report would then start with one.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // The unnamed stream is closed at the end of this statement, so the text is on disk before the
    // script reads it.
    std::ofstream(dir_ / "live.md") << kSection;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs the script on the report; its exit status.
  int Run() const {
    const std::string cmd = std::string(DRBENCH_REPLACE_SECTION) + " '" +
                            (dir_ / "latest.md").string() + "' '" + (dir_ / "live.md").string() +
                            "'";
    const int rc = std::system(cmd.c_str());
    // std::system returns a wait status, not the exit code. A script ended by a signal gives -1,
    // which matches neither the 0 nor the 2 the tests expect.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  std::filesystem::path dir_;
};

TEST_F(ReplaceSection, TakesThePlaceOfTheOldSectionWhereverItStandsOrIsAppended) {
  const struct {
    const char* what;
    const char* before;
    const char* after;
  } cases[] = {
      {"between two sections",
       "# R\n\nintro\n\n## Floors\n\nf\n\n## Readers beside a live host\n\nold\n\n### Beside a "
       "writer\n\nold peers\n\n## Online backup\n\nb\n",
       "# R\n\nintro\n\n## Floors\n\nf\n\n## Readers beside a live host\n\nnew figures\n\n### "
       "Beside a writer\n\nnew peers\n\n## Online backup\n\nb\n"},
      {"at the end",
       "# R\n\n## Floors\n\nf\n\n## Readers beside a live host\n\nold\n\n### Beside a "
       "writer\n\nold "
       "peers\n",
       "# R\n\n## Floors\n\nf\n\n## Readers beside a live host\n\nnew figures\n\n### Beside a "
       "writer\n\nnew peers\n"},
      {"none yet", "# R\n\n## Floors\n\nf\n",
       "# R\n\n## Floors\n\nf\n\n## Readers beside a live host\n\nnew figures\n\n### Beside a "
       "writer\n\nnew peers\n"},
      {"appended twice by full runs",
       "# R\n\n## Readers beside a live host\n\nold 1\n\n## Readers beside a live host\n\nold 2\n",
       "# R\n\n## Readers beside a live host\n\nnew figures\n\n### Beside a writer\n\nnew peers\n"},
      {"a heading that only starts like it",
       "# R\n\n## Readers beside a live host (old name)\n\nkept\n",
       "# R\n\n## Readers beside a live host (old name)\n\nkept\n\n## Readers beside a live "
       "host\n\nnew figures\n\n### Beside a writer\n\nnew peers\n"},
  };
  for (const auto& c : cases) {
    std::ofstream(dir_ / "latest.md") << c.before;
    ASSERT_EQ(Run(), 0) << c.what;
    EXPECT_EQ(ReadAll(dir_ / "latest.md"), c.after) << c.what;
    // Again: the section replaces itself.
    ASSERT_EQ(Run(), 0) << c.what;
    // A second run must change nothing, which would fail if each replacement added or lost a blank
    // line around the section.
    EXPECT_EQ(ReadAll(dir_ / "latest.md"), c.after) << c.what << ", run twice";
  }
}

TEST_F(ReplaceSection, MakesTheReportWhenThereIsNone) {
  ASSERT_EQ(Run(), 0);
  // The blank line that opens the section is kept even at the top of a new file.
  EXPECT_EQ(ReadAll(dir_ / "latest.md"), kSection);
}

TEST_F(ReplaceSection, RefusesASectionWithoutAHeadingAndLeavesTheReport) {
  // Overwrites the section the fixture put there.
  std::ofstream(dir_ / "live.md") << "no heading here\n";
  std::ofstream(dir_ / "latest.md") << "# R\n\n## Floors\n";
  EXPECT_EQ(Run(), 2);
  EXPECT_EQ(ReadAll(dir_ / "latest.md"), "# R\n\n## Floors\n");
}

}  // namespace
