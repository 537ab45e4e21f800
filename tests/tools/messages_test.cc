// What drcat says when a command cannot go on: the cause, in one line
// where one will do, and nothing created before the input was judged.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "drcat_fixture.h"

namespace drcat::testing {
namespace {

class MessagesTest : public CatalogueTest {
 protected:
  // `text` with its "BASE" replaced by base.
  static std::string Replaced(std::string text, const std::string& base) {
    const size_t at = text.find("BASE");
    return at == std::string::npos ? text : text.replace(at, 4, base);
  }
  // Holds the catalogue open for writing in a child until Release().
  void Hold() {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release_), 0);
    holder_ = ::fork();
    ASSERT_NE(holder_, -1);
    if (holder_ == 0) {
      ::close(ready[0]);
      ::close(release_[1]);
      CDRDatabase db;
      const char ok = db.Init() && db.OpenDb(base_) ? 1 : 0;
      (void)!::write(ready[1], &ok, 1);
      char c;
      (void)!::read(release_[0], &c, 1);  // until the parent closes its end
      db.Done();
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release_[0]);
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(ok, 1);
  }
  void Release() {
    if (holder_ <= 0) return;
    ::close(release_[1]);
    int status = 0;
    ::waitpid(holder_, &status, 0);
    holder_ = 0;
  }
  void TearDown() override {
    Release();
    CatalogueTest::TearDown();
  }

  pid_t holder_ = 0;
  int release_[2] = {-1, -1};
};

TEST_F(MessagesTest, EachFailureSaysWhatWentWrong) {
  const bool root = ::geteuid() == 0;
  const std::string dir = dir_.path();
  struct Case {
    const char* name;
    std::function<void()> set_up;  // may be empty
    std::vector<std::string> args;
    int code;
    std::string message;   // a line of stderr holds it
    const char* not_said;  // null, or what no line may say
    bool one_line;         // stderr is that one line
    bool as_nobody;        // run by another user than root (when root)
  };
  const Case cases[] = {
      {"a writing open that fails names its cause",
       [&] {
         if (root) {
           ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
           for (const char* ext : kExtensions)
             ASSERT_EQ(::chown(File(ext).c_str(), 65534, 65534), 0);
         }
         for (const char* ext : kExtensions) ASSERT_EQ(::chmod(File(ext).c_str(), 0444), 0);
       },
       {"prune", "BASE", "--afile", "1"},
       kExitOpenFailed,
       std::string("drcat: cannot open the catalogue BASE for writing: ") +
           isam_status_text(ISAM_ACCESS_DENIED),
       nullptr,
       true,
       true},
      {"a flag given twice",
       nullptr,
       {"prune", "BASE", "--chunk-info", "--chunk-info"},
       kExitUsage,
       "--chunk-info: given more than once",
       "is required",
       false,
       false},
      {"an unknown command",
       nullptr,
       {"frobnicate", "BASE"},
       kExitUsage,
       "drcat: unknown command 'frobnicate' (commands: info, verify,",
       "A subcommand is required",
       false,
       false},
      {"an unknown question",
       nullptr,
       {"query", "BASE", "frobnicate"},
       kExitUsage,
       "drcat: unknown question 'frobnicate' (questions: afile, afiles,",
       "A subcommand is required",
       false,
       false},
      {"a directory to load",
       [&] { ASSERT_EQ(::mkdir((dir + "/adir").c_str(), 0755), 0); },
       {"load", dir + "/new", dir + "/adir"},
       kExitUsage,
       "drcat: cannot read " + dir + "/adir: it is a directory",
       nullptr,
       true,
       false},
      {"a missing file to load",
       nullptr,
       {"load", dir + "/new", dir + "/missing"},
       kExitUsage,
       "drcat: cannot open " + dir + "/missing: No such file or directory",
       nullptr,
       true,
       false},
      {"a base ending in '/' where the hidden files exist",
       [&] {
         ASSERT_EQ(::mkdir((dir + "/d").c_str(), 0755), 0);
         for (const char* ext : kExtensions)
           ASSERT_EQ(::link(File(ext).c_str(), (dir + "/d/" + ext).c_str()), 0);
       },
       {"info", dir + "/d/"},
       kExitUsage,
       "'" + dir + "/d/' names a directory, not a catalogue",
       "missing argument",
       false,
       false},
      {"a catalogue a host holds, to a command that writes",
       [&] { Hold(); },
       {"repair", "BASE"},
       kExitOpenFailed,
       "drcat: BASE: in use by ",
       nullptr,
       true,
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeCatalogue("cat" + std::to_string(n++));
    if (c.set_up) c.set_up();
    const std::vector<std::string> args = WithBase(c.args, base_);
    const RunResult r = root && c.as_nobody ? DrcatAsNobody(args) : Drcat(args);
    Release();
    EXPECT_EQ(r.code, c.code) << r.err;
    const std::vector<std::string> lines = Lines(r.err);
    bool said = false;
    for (const std::string& line : lines) {
      said |= line.find(Replaced(c.message, base_)) != std::string::npos;
      if (c.not_said != nullptr) {
        EXPECT_EQ(line.find(c.not_said), std::string::npos) << line;
      }
    }
    EXPECT_TRUE(said) << r.err;
    if (c.one_line) {
      EXPECT_EQ(lines.size(), 1u) << r.err;
    }
    // Nothing is created for an input that cannot be read.
    EXPECT_TRUE(drcatalog::NoCatalogueFiles(dir + "/new"));
    // The catalogue as the next case finds it: writable by its owner.
    for (const char* ext : kExtensions) ::chmod(File(ext).c_str(), 0644);
  }
}

}  // namespace
}  // namespace drcat::testing
