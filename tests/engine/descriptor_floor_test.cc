// A host may run with its standard streams closed: the engine must then
// keep none of its files on descriptors 0-2, or the host's next write to
// standard output lands in a table file.  Each case runs in a child with
// 0, 1 and 2 closed and checks, after every step and from inside the long
// calls (through the progress callback, while their temporary files are
// open), that 0-2 are still closed and that every file of the table's
// directory the process holds is close-on-exec.
#include "io/descriptor_floor.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "isam.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/two_key_table.h"

namespace {

using isam::testing::RunInChild;
using isam::testing::TempDir;
using isam::testing::TwoKeyTable;

constexpr uint16_t kRecordLength = 48;
constexpr int kRecords = 200;

std::vector<uint8_t> Rec(uint32_t k1) {
  std::vector<uint8_t> r(kRecordLength, static_cast<uint8_t>(k1));
  const uint32_t k2 = k1 % 7;
  std::memcpy(r.data(), &k1, 4);
  std::memcpy(r.data() + 4, &k2, 4);
  return r;
}

// True when no descriptor below 3 is open and every descriptor naming a
// file under `dir` is close-on-exec.
bool DescriptorsAreSafe(const std::string& dir) {
  for (int fd = 0; fd < isam::kFirstNonStandardDescriptor; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) return false;
  }
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return false;
  const int own = ::dirfd(fds);
  bool safe = true;
  while (const dirent* e = ::readdir(fds)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char target[PATH_MAX];
    const ssize_t n =
        ::readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (std::string(target).rfind(dir, 0) != 0) continue;
    if (fd < isam::kFirstNonStandardDescriptor || (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0)
      safe = false;
  }
  ::closedir(fds);
  return safe;
}

struct ProgressCheck {
  std::string dir;
  bool safe = true;
  int calls = 0;
};

void CheckFromProgress(uint64_t /*done*/, uint64_t /*total*/, void* context) {
  auto* check = static_cast<ProgressCheck*>(context);
  ++check->calls;
  if (!DescriptorsAreSafe(check->dir)) check->safe = false;
}

// One step of a case: what it does, and whether it worked.
struct Step {
  const char* what;
  std::function<bool()> run;
};

// Runs the steps in a child with descriptors 0-2 closed; returns the name
// of the first step that failed or left a descriptor unsafe, "" when none.
std::string WithStandardStreamsClosed(const std::string& dir, const std::vector<Step>& steps) {
  const isam::testing::ChildOutcome out = RunInChild(60, [&] {
    for (int fd = 0; fd < isam::kFirstNonStandardDescriptor; ++fd) ::close(fd);
    for (size_t i = 0; i < steps.size(); ++i) {
      if (!steps[i].run()) return static_cast<int>(1 + 2 * i);
      if (!DescriptorsAreSafe(dir)) return static_cast<int>(2 + 2 * i);
    }
    return 0;
  });
  if (out.signaled) return "child killed by signal " + std::to_string(out.signal);
  if (out.exit_code == 0) return "";
  if (out.exit_code < 1 || static_cast<size_t>(out.exit_code) > 2 * steps.size())
    return "child exited " + std::to_string(out.exit_code);
  const Step& failed = steps[static_cast<size_t>(out.exit_code - 1) / 2];
  return std::string(failed.what) + (out.exit_code % 2 == 1 ? ": failed" : ": unsafe descriptor");
}

class DescriptorFloorTest : public ::testing::Test {
 protected:
  std::string Base() const { return dir_.path() + "/t"; }

  // The long call `call` on the open table, with the descriptors checked
  // from its progress callback too.
  bool Checked(const std::function<int16_t(int16_t)>& call) {
    ProgressCheck check{dir_.path()};
    const int16_t t = table_.def.table_number;
    if (isam_set_progress(t, CheckFromProgress, &check) != ISAM_OK) return false;
    const bool ok = call(t) == ISAM_OK;
    return isam_set_progress(t, nullptr, nullptr) == ISAM_OK && ok && check.safe && check.calls > 0;
  }

  int16_t Key1() const { return static_cast<int16_t>(table_.def.table_number + 1); }

  bool AddRecords(int first) {
    for (int k = first; k < first + kRecords; ++k) {
      if (ADDREC(table_.def.table_number, Rec(static_cast<uint32_t>(k)).data()) != ISAM_OK)
        return false;
    }
    return true;
  }

  bool OpenWith(int16_t mode) {
    table_.def.data_mode = static_cast<int16_t>(ISAM_MODE_SHARED | mode);
    return table_.Open() == ISAM_OK;
  }

  TempDir dir_;
  TwoKeyTable table_{Base(), kRecordLength};
};

TEST_F(DescriptorFloorTest, WritingKeepsTableFilesAboveTheStandardStreams) {
  const std::vector<Step> steps = {
      {"start", [] { return isam::testing::StartEngine() == ISAM_OK; }},
      {"create", [&] { return table_.Create() == ISAM_OK; }},
      {"add", [&] { return AddRecords(0); }},
      {"close", [&] { return CLIFIL(&table_.def) == ISAM_OK; }},
      {"reopen", [&] { return OpenWith(0); }},
      {"add after reopen", [&] { return AddRecords(kRecords); }},
      {"close again", [&] { return CLIFIL(&table_.def) == ISAM_OK; }},
      {"remove the index", [&] { return ::unlink((Base() + ".idx").c_str()) == 0; }},
      {"repair open", [&] { return OpenWith(ISAM_MODE_REPAIR); }},
      {"close after repair", [&] { return CLIFIL(&table_.def) == ISAM_OK; }},
      {"stop", [] { return CLISAM() == ISAM_OK; }},
  };
  EXPECT_EQ(WithStandardStreamsClosed(dir_.path(), steps), "");
}

// The maintenance calls that write files of their own (a compaction's new
// data file, a rebuild's index, a backup's copies), each on a table opened
// while the streams were still open: so the files the call itself opens
// are the ones that would take the free numbers 0-2.
struct MaintenanceCase {
  const char* name;
  int16_t (*call)(int16_t table);  // null: isam_backup to copy.dat/copy.idx
};

void PrintTo(const MaintenanceCase& c, std::ostream* os) { *os << c.name; }

class MaintenanceDescriptorTest : public DescriptorFloorTest,
                                  public ::testing::WithParamInterface<MaintenanceCase> {
 protected:
  bool RunCase() {
    if (GetParam().call != nullptr) return Checked(GetParam().call);
    const std::string data = dir_.path() + "/copy.dat", index = dir_.path() + "/copy.idx";
    const isam_backup_table copy = {table_.def.table_number, data.c_str(), index.c_str()};
    ProgressCheck check{dir_.path()};
    return isam_backup(&copy, 1, CheckFromProgress, &check) == ISAM_OK && check.safe &&
           check.calls > 0;
  }
};

TEST_P(MaintenanceDescriptorTest, KeepsItsFilesAboveTheStandardStreams) {
  ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
  ASSERT_EQ(table_.Create(), ISAM_OK);
  ASSERT_TRUE(AddRecords(0));
  const uint32_t key = 3;
  std::vector<uint8_t> got(kRecordLength);
  ASSERT_EQ(EQLREC(Key1(), &key, got.data()), ISAM_OK);
  ASSERT_EQ(DELREC(table_.def.table_number), ISAM_OK);
  ASSERT_EQ(CLIFIL(&table_.def), ISAM_OK);
  ASSERT_EQ(CLISAM(), ISAM_OK);
  const std::vector<Step> steps = {
      {"call", [&] { return RunCase(); }},
      {"close", [&] { return CLIFIL(&table_.def) == ISAM_OK; }},
      {"stop", [] { return CLISAM() == ISAM_OK; }},
  };
  // The child opens the table with its streams open, then closes them.
  const isam::testing::ChildOutcome out = RunInChild(60, [&] {
    if (isam::testing::StartEngine() != ISAM_OK || !OpenWith(0)) return 100;
    for (int fd = 0; fd < isam::kFirstNonStandardDescriptor; ++fd) ::close(fd);
    for (size_t i = 0; i < steps.size(); ++i) {
      if (!steps[i].run()) return static_cast<int>(1 + 2 * i);
      if (!DescriptorsAreSafe(dir_.path())) return static_cast<int>(2 + 2 * i);
    }
    return 0;
  });
  EXPECT_FALSE(out.signaled) << out.signal;
  EXPECT_EQ(out.exit_code, 0) << "odd: a step failed, even: a descriptor below 3 or without "
                                 "close-on-exec after step (code - 1) / 2";
}

INSTANTIATE_TEST_SUITE_P(Calls, MaintenanceDescriptorTest,
                         ::testing::Values(MaintenanceCase{"rebuild", isam_rebuild_index},
                                           MaintenanceCase{"compact", isam_compact},
                                           MaintenanceCase{"backup", nullptr}),
                         [](const ::testing::TestParamInfo<MaintenanceCase>& param) {
                           return std::string(param.param.name);
                         });

// A read-only open of a table whose index is damaged rebuilds it in an
// unnamed scratch file: that one too stays above 2.
TEST_F(DescriptorFloorTest, ReadOnlyOpenKeepsItsScratchIndexAboveTheStandardStreams) {
  ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
  ASSERT_EQ(table_.Create(), ISAM_OK);
  ASSERT_TRUE(AddRecords(0));
  ASSERT_EQ(CLIFIL(&table_.def), ISAM_OK);
  ASSERT_EQ(CLISAM(), ISAM_OK);
  // An index the open takes for damaged: its first page zeroed.
  {
    const int fd = ::open((Base() + ".idx").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::vector<char> zeros(4096, 0);
    ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), 0), static_cast<ssize_t>(zeros.size()));
    ::close(fd);
  }
  const std::vector<Step> steps = {
      {"start", [] { return isam::testing::StartEngine() == ISAM_OK; }},
      {"read-only open", [&] { return OpenWith(ISAM_MODE_READONLY); }},
      {"read",
       [&] {
         const uint32_t key = 5;
         std::vector<uint8_t> got(kRecordLength);
         return EQLREC(Key1(), &key, got.data()) == ISAM_OK && got == Rec(key);
       }},
      {"close", [&] { return CLIFIL(&table_.def) == ISAM_OK; }},
  };
  EXPECT_EQ(WithStandardStreamsClosed(dir_.path(), steps), "");
  CLISAM();
}

// The helper itself: a low descriptor comes back moved and close-on-exec,
// the low number free again; others come back as they are.
TEST(AboveStandardStreamsTest, MovesOnlyLowDescriptors) {
  const isam::testing::ChildOutcome out = RunInChild(10, [] {
    ::close(STDIN_FILENO);
    const int low = ::open("/dev/null", O_RDONLY);  // takes 0
    if (low != STDIN_FILENO) return 1;
    const int moved = isam::AboveStandardStreams(low);
    if (moved < isam::kFirstNonStandardDescriptor) return 2;
    if ((::fcntl(moved, F_GETFD) & FD_CLOEXEC) == 0) return 3;
    if (::fcntl(STDIN_FILENO, F_GETFD) != -1 || errno != EBADF) return 4;
    if (isam::AboveStandardStreams(moved) != moved) return 5;
    if (isam::AboveStandardStreams(-1) != -1) return 6;
    return 0;
  });
  EXPECT_FALSE(out.signaled);
  EXPECT_EQ(out.exit_code, 0);
}

}  // namespace
