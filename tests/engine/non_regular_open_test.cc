// A FIFO, a directory or a socket under a table's file name: every open,
// read-only or writable, is refused at once with ISAM_NOT_REGULAR_FILE and
// a message naming the file and what it is.  Each open runs in a child
// process under an alarm, so an open that blocks fails the test instead of
// hanging the suite.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/two_key_table.h"

namespace isam::testing {
namespace {

enum class Kind { kFifo, kDirectory, kSocket };

struct Case {
  const char* name;
  Kind kind;
  const char* ext;  // which file is replaced
  bool read_only;
  const char* what;  // expected in the message
};

const Case kCases[] = {
    {"fifo_data_read_only", Kind::kFifo, ".dat", true, "is a FIFO"},
    {"fifo_data_writable", Kind::kFifo, ".dat", false, "is a FIFO"},
    {"fifo_index_read_only", Kind::kFifo, ".idx", true, "is a FIFO"},
    {"fifo_index_writable", Kind::kFifo, ".idx", false, "is a FIFO"},
    {"directory_data_read_only", Kind::kDirectory, ".dat", true, "is a directory"},
    {"directory_data_writable", Kind::kDirectory, ".dat", false, "is a directory"},
    {"directory_index_read_only", Kind::kDirectory, ".idx", true, "is a directory"},
    {"directory_index_writable", Kind::kDirectory, ".idx", false, "is a directory"},
    {"socket_data_writable", Kind::kSocket, ".dat", false, "is a socket"},
    {"socket_index_read_only", Kind::kSocket, ".idx", true, "is a socket"},
};

// Puts a file of that kind at path; false if it could not be made.
bool MakeNonRegular(Kind kind, const std::string& path, int* socket_fd) {
  switch (kind) {
    case Kind::kFifo:
      return ::mkfifo(path.c_str(), 0666) == 0;
    case Kind::kDirectory:
      return ::mkdir(path.c_str(), 0777) == 0;
    case Kind::kSocket: {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      if (path.size() >= sizeof addr.sun_path) return false;
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      *socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      return *socket_fd >= 0 &&
             ::bind(*socket_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
  }
  return false;
}

class NonRegularOpenTest : public ::testing::TestWithParam<Case> {};

TEST_P(NonRegularOpenTest, OpenIsRefusedAtOnceNamingTheFile) {
  const Case& c = GetParam();
  TempDir dir;
  TwoKeyTable table(dir.File("t"), 32);
  ASSERT_EQ(StartEngine(), ISAM_OK);
  ASSERT_EQ(table.Create(), ISAM_OK);
  ASSERT_EQ(CLIFIL(&table.def), ISAM_OK);
  ASSERT_EQ(CLISAM(), ISAM_OK);
  const std::string path = table.base + c.ext;
  ASSERT_EQ(::unlink(path.c_str()), 0);
  int socket_fd = -1;
  ASSERT_TRUE(MakeNonRegular(c.kind, path, &socket_fd)) << path;
  if (c.read_only) table.def.data_mode |= ISAM_MODE_READONLY;

  const ChildOutcome child = RunInChild(20, [&] {
    int16_t st = StartEngine();
    if (st == ISAM_OK) st = table.Open();
    const std::string message = isam_last_error();
    const bool named =
        message.find(path) != std::string::npos && message.find(c.what) != std::string::npos;
    if (st != ISAM_NOT_REGULAR_FILE || !named)
      std::fprintf(stderr, "status %d, message \"%s\"\n", st, message.c_str());
    return st == ISAM_NOT_REGULAR_FILE && named ? 0 : 1;
  });
  if (socket_fd >= 0) ::close(socket_fd);
  ASSERT_FALSE(child.signaled) << "the open blocked (signal " << child.signal << ")";
  EXPECT_EQ(child.exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, NonRegularOpenTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

}  // namespace
}  // namespace isam::testing
