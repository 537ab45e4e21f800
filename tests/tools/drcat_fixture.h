// Shared pieces of the drcat tests: a small catalogue made through the
// library in a temporary directory, an in-process runner for the tool, and
// snapshots of the catalogue's eight files.
//
// The catalogue (ids and values are what the tests expect back):
//   metadata  afile 1   appType 3  job 5           "alpha"  catalogued
//             afile 2   appType 3  job 5           "beta"   catalogued
//             afile 3   appType 7  job 2^32        "gamma"  not marked
//             afile 256 appType 7  job 2^32 - 1    "alpha"  catalogued
//   chunk map afile 1: chunkId 7/seq 3, 3/seq 1, 5/seq 2 (complete)
//             afile 2: chunkId 1/seq 2, 2/seq 4 (gap: not catalogued)
//   chunk info (group 1, chunk 3, afile 0, seq 1): "first", "detail", 42
//   OML       "abc", "ABC"
// Every record carries caller-defined bytes of its own (a pattern from its
// id), so dumps can be checked byte for byte.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drcat.h"
#include "drcatalog.h"
#include "exit_codes.h"
#include "support/catalogue_files.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"
#include "support/verify_catalogue.h"

namespace drcat::testing {

inline constexpr const auto& kExtensions = isam::testing::kCatalogueExtensions;

struct RunResult {
  int code;
  std::string out;
  std::string err;
};

inline RunResult Drcat(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int code = Run(args, out, err);
  return {code, out.str(), err.str()};
}

#ifdef DRCAT_BINARY
// In a child of fork() whose standard streams are set: runs the built drcat
// with `args`; exits 127 if it cannot.
[[noreturn]] inline void ExecDrcat(const std::vector<std::string>& args) {
  std::vector<char*> argv = {const_cast<char*>(DRCAT_BINARY)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(DRCAT_BINARY, argv.data());
  _exit(127);
}
#endif

// Runs the tool in process in a child of fork() that switched to the user
// and group nobody (65534); what it wrote to err comes back, its output
// is dropped.  REQUIRES: root.  Code 100: the switch failed.
inline RunResult DrcatAsNobody(const std::vector<std::string>& args) {
  RunResult r{-1, "", ""};
  int fds[2];
  if (::pipe(fds) != 0) return r;
  const pid_t pid = ::fork();
  if (pid == -1) return r;
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    const RunResult child = Drcat(args);
    (void)!::write(fds[1], child.err.data(), child.err.size());
    ::_exit(child.code);
  }
  ::close(fds[1]);
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    r.err.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.code = WEXITSTATUS(status);
  return r;
}

// The arguments with every "BASE" replaced by base.
inline std::vector<std::string> WithBase(std::vector<std::string> args, const std::string& base) {
  for (std::string& a : args) {
    if (a == "BASE") a = base;
  }
  return args;
}

// The arguments as one line, for failure messages.
inline std::string Joined(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += a + " ";
  return s;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline void PutU32(uint8_t* record, size_t offset, uint32_t v) {
  std::memcpy(record + offset, &v, sizeof v);
}

// A metadata record with its job id and name where the library's keys 3
// and 4 expect them.
inline AFileMetaDataRec MetaRecord(uint32_t id, uint32_t app_type, uint64_t job,
                                   const std::string& name, uint32_t catalog_flag) {
  std::vector<uint8_t> b(sizeof(AFileMetaDataRec), 0);
  PutU32(b.data(), 0, 0xC0DE0000u | id);  // caller-defined
  PutU32(b.data(), 4, id);
  PutU32(b.data(), 8, app_type);
  b[20] = static_cast<uint8_t>(id);  // caller-defined
  PutU32(b.data(), 48, catalog_flag);
  const size_t job_at = AFileMetaData.keys[2].segments[0].offset;
  const size_t name_at = AFileMetaData.keys[3].segments[0].offset;
  PutU32(b.data(), job_at, static_cast<uint32_t>(job >> 32));
  PutU32(b.data(), job_at + 4, static_cast<uint32_t>(job));
  std::memcpy(b.data() + name_at, name.data(), name.size());
  b[b.size() - 1] = 0xAB;  // caller-defined, the record's last byte
  AFileMetaDataRec r;
  std::memcpy(&r, b.data(), sizeof r);
  return r;
}

inline AFileChunkMapRec ChunkRecord(uint32_t afile, uint32_t group, uint32_t chunk, uint32_t seq) {
  uint8_t b[sizeof(AFileChunkMapRec)] = {};
  PutU32(b, 0, 0xBEEF0000u | chunk);
  PutU32(b, 4, afile);
  PutU32(b, 8, group);
  PutU32(b, 12, chunk);
  PutU32(b, 16, seq);
  b[55] = static_cast<uint8_t>(seq);
  AFileChunkMapRec r;
  std::memcpy(&r, b, sizeof r);
  return r;
}

inline ChunkInfoRec InfoRecord(uint32_t group, uint32_t chunk, uint32_t afile, uint32_t seq,
                               const std::string& name, const std::string& detail, uint32_t value) {
  std::vector<uint8_t> b(sizeof(ChunkInfoRec), 0);
  std::memcpy(b.data(), name.data(), name.size());
  PutU32(b.data(), 128, group);
  PutU32(b.data(), 132, chunk);
  PutU32(b.data(), 136, afile);
  PutU32(b.data(), 140, seq);
  b[150] = 0x5A;  // caller-defined
  PutU32(b.data(), 168, value);
  std::memcpy(b.data() + 196, detail.data(), detail.size());
  ChunkInfoRec r;
  std::memcpy(&r, b.data(), sizeof r);
  return r;
}

inline OMLDataRec OmlRecord(const std::string& name, uint8_t fill) {
  uint8_t b[sizeof(OMLDataRec)] = {};
  std::memcpy(b, name.data(), name.size());
  for (size_t i = 32; i < 40; ++i) b[i] = fill;
  OMLDataRec r;
  std::memcpy(&r, b, sizeof r);
  return r;
}

// Adds the catalogue above to an open database.
inline void FillCatalogue(CDRDatabase& db) {
  AFileMetaDataRec metas[] = {MetaRecord(1, 3, 5, "alpha", 1), MetaRecord(2, 3, 5, "beta", 1),
                              MetaRecord(3, 7, uint64_t{1} << 32, "gamma", 0),
                              MetaRecord(256, 7, 0xFFFFFFFFu, "alpha", 1)};
  for (auto& m : metas) ASSERT_EQ(db.AddAFileMetaData(&m), 0);
  AFileChunkMapRec chunks[] = {ChunkRecord(1, 1, 7, 3), ChunkRecord(1, 1, 3, 1),
                               ChunkRecord(1, 1, 5, 2), ChunkRecord(2, 1, 1, 2),
                               ChunkRecord(2, 1, 2, 4)};
  for (auto& c : chunks) ASSERT_EQ(db.AddChunkMapRecord(&c), 0);
  ChunkInfoRec info = InfoRecord(1, 3, 0, 1, "first", "detail", 42);
  ASSERT_EQ(db.AddChunkData(&info), 0);
  OMLDataRec omls[] = {OmlRecord("abc", 0x11), OmlRecord("ABC", 0x22)};
  for (auto& o : omls) ASSERT_EQ(db.AddOMLData(&o), 0);
}

// The catalogue above at dir_/cat, closed.  The tear-down opens base_ for
// reading only and verifies its tables (keeping the directory when they
// have findings).
class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeCatalogue("cat"); }
  void TearDown() override {
    if (IsSkipped() || base_.empty() || !verify_at_end_) return;
    if (!drcatalog::testing::ExpectCatalogueVerifies(base_)) dir_.Keep();
  }

  // Creates the catalogue above under dir_/name and makes it base_.
  void MakeCatalogue(const std::string& name) {
    base_ = dir_.File(name);
    CDRDatabase db;
    ASSERT_TRUE(db.Init());
    ASSERT_TRUE(db.CreateDb(base_));
    FillCatalogue(db);
    db.Done();
  }

  // Opens the catalogue in a child process, adds a record and exits without
  // closing, as a killed restore tool would: the index is left unclean.
  void LeaveUncleanCatalogue() {
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      CDRDatabase db;
      AFileMetaDataRec m = MetaRecord(77, 9, 9, "crashed", 0);
      const bool ok = db.Init() && db.OpenDb(base_) && db.AddAFileMetaData(&m) == 0;
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
  }

  // The mode, owner, modification and change times (to the nanosecond)
  // and contents of each of the eight files, by extension.  A change of
  // any attribute moves the ctime, but only by the file system's clock
  // tick: a test that looks for one waits a few milliseconds after its own
  // last change first (PauseForTheClock).  The contents are read without
  // touching the access time, so AccessTimes() can be checked around it.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> files;
    for (const char* ext : kExtensions) {
      struct stat st {};
      if (::stat((base_ + ext).c_str(), &st) != 0) continue;
      std::ostringstream bytes;
      bytes << "mode " << std::oct << (st.st_mode & 07777) << std::dec << " owner " << st.st_uid
            << ':' << st.st_gid << " mtime " << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec
            << " ctime " << st.st_ctim.tv_sec << '.' << st.st_ctim.tv_nsec << ' '
            << ContentsKeepingAccessTime(base_ + ext);
      files[ext] = bytes.str();
    }
    return files;
  }

  // The access time of each of the eight files, to the nanosecond.
  std::map<std::string, std::string> AccessTimes() const {
    std::map<std::string, std::string> times;
    for (const char* ext : kExtensions) {
      struct stat st {};
      if (::stat((base_ + ext).c_str(), &st) != 0) continue;
      times[ext] = std::to_string(st.st_atim.tv_sec) + "." + std::to_string(st.st_atim.tv_nsec);
    }
    return times;
  }

  // Sets the access time of each of the eight files a day before its
  // modification time, so that any read would move it, relatime or not
  // (the change time moves with it).
  void AgeAccessTimes() const {
    for (const char* ext : kExtensions) {
      struct stat st {};
      ASSERT_EQ(::stat((base_ + ext).c_str(), &st), 0) << ext;
      struct timespec times[2] = {st.st_mtim, {0, UTIME_OMIT}};
      times[0].tv_sec -= 24 * 3600;
      ASSERT_EQ(::utimensat(AT_FDCWD, (base_ + ext).c_str(), times, 0), 0) << ext;
    }
  }

  // A file's bytes, read with O_NOATIME where the kernel allows it (a file
  // of the test's own, or any file for root).
  static std::string ContentsKeepingAccessTime(const std::string& path) {
    std::string bytes;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "(unreadable)";
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      bytes.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return bytes;
  }

  static void PauseForTheClock() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

  std::string File(const char* ext) const { return base_ + ext; }

  isam::testing::TempDir dir_;
  std::string base_;
  // Cleared by a test that damages or removes the catalogue's files on
  // purpose.
  bool verify_at_end_ = true;
};

}  // namespace drcat::testing
