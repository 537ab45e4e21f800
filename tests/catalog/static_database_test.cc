// A CDRDatabase at namespace scope is closed by its destructor while the
// process exits: after a failed open, an open refused because another
// process holds the catalogue, and a successful open whose catalogue is
// still read from another static destructor.  The host is
// static_database_child, run as a child process; it must exit 0 with
// nothing on standard error (no abort from the C library's heap checks);
// a catalogue opened again from a static destructor is written whole.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "catalog/catalog_fixture.h"

namespace drcatalog::testing {
namespace {

struct ChildRun {
  int status = -1;  // as waitpid reports it
  std::string error;
};

ChildRun RunHost(const std::string& mode, const std::string& base, const std::string& error_file) {
  ChildRun run;
  const pid_t pid = ::fork();
  if (pid == -1) return run;
  if (pid == 0) {
    const int fd = ::open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd == -1 || ::dup2(fd, 2) == -1) ::_exit(126);
    ::execl(STATIC_DATABASE_CHILD, STATIC_DATABASE_CHILD, mode.c_str(), base.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (::waitpid(pid, &run.status, 0) != pid) run.status = -1;
  std::ifstream in(error_file);
  std::ostringstream text;
  text << in.rdbuf();
  run.error = text.str();
  return run;
}

using StaticDatabaseTest = CatalogTest;

TEST_F(StaticDatabaseTest, ClosesAtExitAfterAFailedARefusedAndASuccessfulOpen) {
  AFileChunkMapRec second = ChunkMap(1, 2, 1), first = ChunkMap(1, 1, 2);
  ASSERT_EQ(db_.AddChunkMapRecord(&second), 0);
  ASSERT_EQ(db_.AddChunkMapRecord(&first), 0);
  const std::string errors = dir_.File("stderr");
  struct Case {
    const char* what;
    const char* mode;
    std::string base;
    bool held;  // this process keeps the catalogue open meanwhile
  };
  const Case kCases[] = {
      {"no catalogue", "fails", dir_.File("none/cat"), false},
      {"held by this process", "fails", base_, true},
      {"opened", "opens", base_, false},
      {"opened again at exit", "reopens", base_, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    if (!c.held) db_.Done();
    const ChildRun run = RunHost(c.mode, c.base, errors);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
        << "wait status " << run.status;
    EXPECT_EQ(run.error, "");
    if (!c.held) {
      ASSERT_TRUE(db_.Init(base_));
    }
  }
  // What the open at exit wrote is whole: its record, and the boot id
  // that every header copy of the data file carries (all were written in
  // this boot).
  AFileMetaDataRec out;
  EXPECT_EQ(db_.GetAFileMetaDataInfo(9u, &out), 0);
  std::ifstream boot("/proc/sys/kernel/random/boot_id");
  std::string boot_id;
  std::getline(boot, boot_id);
  std::ifstream data(base_ + ".mdb", std::ios::binary);
  for (const std::streamoff copy : {0, 4096}) {
    std::string id(boot_id.size(), '\0');
    data.seekg(copy + 72);
    data.read(id.data(), static_cast<std::streamsize>(id.size()));
    EXPECT_EQ(id, boot_id) << "header copy at " << copy;
  }
}

}  // namespace
}  // namespace drcatalog::testing
