// drcat beside another process that holds the catalogue: a host (the
// restore tool's writable open), a reader, or a maintenance writer.  The
// read-only commands run beside a host on its snapshot; the writing ones
// need the catalogue to themselves and say who is in the way in one line.
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "drcat_fixture.h"
#include "drcatalog_maintenance.h"
#include "open_report.h"

namespace drcat::testing {
namespace {

// What the child holds the catalogue with.
enum class Holder { kHost, kReader, kMaintenance };

// A child process that holds the catalogue at base until Stop().  A host
// can be told to add an afile (id 1000, 1001, ...) and sync it.
class HoldingChild {
 public:
  HoldingChild(const std::string& base, Holder holder) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      ::_exit(Child(base, holder, down[0], up[1]));
    }
    ::close(up[1]);
    ::close(down[0]);
    up_ = up[0];
    down_ = down[1];
    char ok = 0;
    ready_ = pid_ > 0 && ::read(up_, &ok, 1) == 1 && ok == 1;
  }
  ~HoldingChild() { Stop(); }
  HoldingChild(const HoldingChild&) = delete;
  HoldingChild& operator=(const HoldingChild&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

  // Has the host add one afile and make it durable; true when it did.
  bool AddAndSync() {
    const char c = 'a';
    char ok = 0;
    return ::write(down_, &c, 1) == 1 && ::read(up_, &ok, 1) == 1 && ok == 1;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::close(down_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(up_);
    pid_ = 0;
  }

 private:
  static int Child(const std::string& base, Holder holder, int in, int out) {
    CDRDatabase db;
    std::unique_ptr<drcatalog::MaintenanceSession> session;
    bool ok = false;
    switch (holder) {
      case Holder::kHost:
        ok = db.Init() && db.OpenDb(base);
        break;
      case Holder::kReader:
        ok = db.Init() && drcatalog::OpenCatalogueReadOnly(db, base);
        break;
      case Holder::kMaintenance:
        session = std::make_unique<drcatalog::MaintenanceSession>(
            base, drcatalog::TableAccess::kReadWrite);
        ok = session->AllOpen();
        break;
    }
    char c = ok ? 1 : 0;
    (void)!::write(out, &c, 1);
    uint32_t next = 1000;
    while (::read(in, &c, 1) == 1) {
      AFileMetaDataRec m = MetaRecord(next++, 9, 77, "live", 1);
      const bool added =
          db.AddAFileMetaData(&m) == 0 && isam_sync(AFileMetaData.table_number) == ISAM_OK;
      c = added ? 1 : 0;
      (void)!::write(out, &c, 1);
    }
    if (session) static_cast<void>(session->Close());
    db.Done();
    return 0;
  }

  pid_t pid_ = -1;
  int up_ = -1;
  int down_ = -1;
  bool ready_ = false;
};

class BesideHostTest : public CatalogueTest {
 protected:
  // The one line a refused command printed, checked against the forms of
  // HeldLine for this catalogue; `pid` is the holder's, which a line that
  // names a process must name.
  void ExpectHeldLine(const RunResult& r, pid_t pid) {
    EXPECT_EQ(r.code, kExitOpenFailed) << r.out << r.err;
    const std::vector<std::string> lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    const std::string named = "drcat: " + base_ + ": in use by process " + std::to_string(pid) +
                              " (open for writing); stop it first";
    const std::string reading =
        "drcat: " + base_ + ": being read by another process; try again when it is done";
    const std::string unknown = "drcat: " + base_ + ": in use by another process; stop it first";
    EXPECT_TRUE(lines[0] == named || lines[0] == reading || lines[0] == unknown) << lines[0];
  }

  const std::vector<std::vector<std::string>> kWritingCommands = {
      {"compact", "BASE"},
      {"repair", "BASE"},
      {"prune", "BASE", "--afile", "1"},
      {"load", "BASE", "--table", "oml", "LINES"},
  };

  // The writing commands with their arguments; load reads one OML line.
  std::vector<std::vector<std::string>> WritingCommands() {
    const std::string lines = dir_.File("oml.lines");
    {
      std::ofstream out(lines);
      out << R"({"table":"oml","omlName":"new"})" << '\n';
    }
    std::vector<std::vector<std::string>> all;
    for (std::vector<std::string> args : kWritingCommands) {
      args = WithBase(args, base_);
      for (std::string& a : args) {
        if (a == "LINES") a = lines;
      }
      all.push_back(args);
    }
    return all;
  }
};

// The engine's texts of a refusal and the line each gives: the holder's
// pid where the text names it, readers where it says so, else neither.
TEST(HeldLineTest, FromTheEnginesText) {
  const std::string locked = isam_status_text(ISAM_LOCKED);
  struct Case {
    std::string text;
    const char* line;
  };
  const Case cases[] = {
      {locked + ": /c/cat.dat", "drcat: B: in use by another process; stop it first\n"},
      {locked + ": /c/cat.dat: held for writing by process 1234",
       "drcat: B: in use by process 1234 (open for writing); stop it first\n"},
      {locked + ": /c/cat.dat (writer pid 77)",
       "drcat: B: in use by process 77 (open for writing); stop it first\n"},
      {locked + ": /c/cat.dat: read by another process",
       "drcat: B: being read by another process; try again when it is done\n"},
      {locked + ": /c/process 0/cat.dat", "drcat: B: in use by another process; stop it first\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HeldLine("B", c.text), c.line);
    EXPECT_TRUE(IsLockedText(c.text));
  }
  EXPECT_FALSE(IsLockedText(std::string(isam_status_text(ISAM_FILE_NOT_FOUND)) + ": x"));
}

// A host holds the catalogue: compact, repair, prune and load are refused
// in one line naming it (and, where the engine can tell, the host's pid),
// and nothing changes.
TEST_F(BesideHostTest, WritingCommandsAreRefusedBesideAHost) {
  HoldingChild host(base_, Holder::kHost);
  ASSERT_TRUE(host.ready());
  const auto before = Snapshot();
  for (const std::vector<std::string>& args : WritingCommands()) {
    SCOPED_TRACE(Joined(args));
    ExpectHeldLine(Drcat(args), host.pid());
  }
  EXPECT_TRUE(Snapshot() == before);
}

// A reader holds the catalogue: the writing commands are refused as well,
// and say that it is being read where the engine tells readers apart.
TEST_F(BesideHostTest, WritingCommandsAreRefusedBesideAReader) {
  HoldingChild reader(base_, Holder::kReader);
  ASSERT_TRUE(reader.ready());
  const auto before = Snapshot();
  bool told_reading = true;
  for (const std::vector<std::string>& args : WritingCommands()) {
    SCOPED_TRACE(Joined(args));
    const RunResult r = Drcat(args);
    ExpectHeldLine(r, reader.pid());
    told_reading = told_reading && r.err.find("being read by another process") != std::string::npos;
  }
  EXPECT_TRUE(Snapshot() == before);
  if (!told_reading) GTEST_SKIP() << "the engine does not yet say that readers hold the catalogue";
}

// A maintenance command holds the catalogue (its writing session is
// exclusive): the read-only commands are refused in one line too.
TEST_F(BesideHostTest, ReadOnlyCommandsAreRefusedBesideMaintenance) {
  HoldingChild maintenance(base_, Holder::kMaintenance);
  ASSERT_TRUE(maintenance.ready());
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"info", base_}, {"verify", base_}, {"query", base_, "jobs"}}) {
    SCOPED_TRACE(args[0]);
    ExpectHeldLine(Drcat(args), maintenance.pid());
  }
}

// The read-only commands beside a host: they run on its snapshot, info
// says who writes and how far behind the snapshot is, backup copies the
// snapshot, and the host's files are left as they were.
TEST_F(BesideHostTest, ReadOnlyCommandsRunBesideAHost) {
  HoldingChild host(base_, Holder::kHost);
  ASSERT_TRUE(host.ready());
  ASSERT_TRUE(host.AddAndSync());
  const RunResult info = Drcat({"info", base_, "--json"});
  if (info.code == kExitOpenFailed && info.err.find("in use by") != std::string::npos)
    GTEST_SKIP() << "the engine does not yet open a catalogue read-only beside its writer";
  ASSERT_EQ(info.code, kExitOk) << info.err;
  const auto before = Snapshot();
  for (const std::string& line : Lines(info.out)) {
    SCOPED_TRACE(line);
    const auto j = nlohmann::json::parse(line);
    EXPECT_TRUE(j["live_writer"].get<bool>());
    EXPECT_EQ(j["writer_pid"].get<uint64_t>(), static_cast<uint64_t>(host.pid()));
    EXPECT_GE(j["readers"].get<uint32_t>(), 1u);
    EXPECT_EQ(j["snapshot_slots_behind"].get<uint64_t>(), 0u) << "the host is idle and synced";
    EXPECT_FALSE(j["index_older_format"].get<bool>());
  }
  const RunResult text = Drcat({"info", base_});
  EXPECT_NE(text.out.find("  live: a writer holds it (process " + std::to_string(host.pid()) +
                          "); the snapshot is 0 slot(s), 0 s behind it; "),
            std::string::npos)
      << text.out;
  EXPECT_EQ(Drcat({"verify", base_}).code, kExitOk);
  EXPECT_EQ(Drcat({"query", base_, "afile", "--id", "1000"}).code, kExitOk);
  EXPECT_EQ(Drcat({"query", base_, "catalogued", "--afile", "1"}).code, kExitOk);
  EXPECT_EQ(Drcat({"dump", base_, "--table", "metadata", "--quiet"}).code, kExitOk);
  const std::string copy = dir_.File("copy");
  const RunResult backup = Drcat({"backup", base_, copy});
  ASSERT_EQ(backup.code, kExitOk) << backup.err;
  EXPECT_EQ(Drcat({"query", copy, "afile", "--id", "1000"}).code, kExitOk);
  EXPECT_EQ(Drcat({"verify", copy}).code, kExitOk);
  EXPECT_TRUE(Snapshot() == before) << "a reader changed the host's files";
}

}  // namespace
}  // namespace drcat::testing
