// Shared pieces of the catalogue tests: a fresh catalogue in a temporary
// directory and record builders.  The engine and the table definitions are
// process-wide, so every test ends with Done() (the fixture's TearDown).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "drcatalog.h"
#include "support/catalogue_files.h"
#include "support/temp_dir.h"
#include "support/verify_catalogue.h"

namespace drcatalog::testing {

inline constexpr const auto& kExtensions = isam::testing::kCatalogueExtensions;

// Bytes, mode, owner, mtime and ctime of the eight files of `base`: what
// an open that promises to change nothing must leave as it was.
inline std::string Attributes(const std::string& base) {
  std::ostringstream out;
  for (const char* ext : kExtensions) {
    struct stat st {};
    if (::lstat((base + ext).c_str(), &st) != 0) continue;
    std::ifstream in(base + ext, std::ios::binary);
    out << ext << ' ' << std::oct << (st.st_mode & 07777) << std::dec << ' ' << st.st_uid << ':'
        << st.st_gid << ' ' << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec << ' '
        << st.st_ctim.tv_sec << '.' << st.st_ctim.tv_nsec << ' ' << in.rdbuf() << '\n';
  }
  return out.str();
}

inline bool FileExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Permission bits of path (not following a symbolic link), or -1.
inline int ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

inline AFileMetaDataRec Meta(uint32_t id, const char* name = "", uint32_t appType = 0,
                             uint64_t job = 0, uint32_t catalogFlag = 1) {
  AFileMetaDataRec r;
  std::memset(&r, 0, sizeof r);
  r.afileId = id;
  r.appType = appType;
  r.catalogFlag = catalogFlag;
  r.jobIdHigh = static_cast<uint32_t>(job >> 32);
  r.jobIdLow = static_cast<uint32_t>(job);
  std::strncpy(r.afileName, name, sizeof r.afileName);
  r.callerBytes0[0] = static_cast<uint8_t>(id);
  r.callerBytes332[100] = static_cast<uint8_t>(id + 1);
  return r;
}

inline AFileChunkMapRec ChunkMap(uint32_t afileId, uint32_t chunkId, uint32_t chunkSeq,
                                 uint32_t chunkGroupId = 1) {
  AFileChunkMapRec r;
  std::memset(&r, 0, sizeof r);
  r.afileId = afileId;
  r.chunkGroupId = chunkGroupId;
  r.chunkId = chunkId;
  r.chunkSeq = chunkSeq;
  r.callerBytes20[0] = static_cast<uint8_t>(chunkSeq);
  return r;
}

inline ChunkInfoRec ChunkInfo(uint32_t chunkGroupId, uint32_t chunkId, uint32_t afileId,
                              uint32_t chunkSeq, const char* name = "", const char* detail = "",
                              uint32_t detailValue = 0) {
  ChunkInfoRec r;
  std::memset(&r, 0, sizeof r);
  r.chunkGroupId = chunkGroupId;
  r.chunkId = chunkId;
  r.afileId = afileId;
  r.chunkSeq = chunkSeq;
  r.detailValue = detailValue;
  std::strncpy(r.nameText, name, sizeof r.nameText - 1);
  std::strncpy(r.detailText, detail, sizeof r.detailText - 1);
  return r;
}

inline OMLDataRec Oml(const char* name, uint8_t tag = 0) {
  OMLDataRec r;
  std::memset(&r, 0, sizeof r);
  std::memcpy(r.omlName, name, std::min(std::strlen(name), sizeof r.omlName));
  r.callerBytes32[0] = tag;
  r.callerBytes32[279] = tag;
  return r;
}

// A created, open catalogue at dir/cat.  The tear-down verifies the tables
// the test left open (keeping the directory when they have findings), then
// closes them.
class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = dir_.File("cat");
    ASSERT_TRUE(db_.Init());
    ASSERT_TRUE(db_.CreateDb(base_));
  }
  void TearDown() override {
    if (verify_at_end_ && !ExpectOpenCatalogueVerifies()) dir_.Keep();
    db_.Done();
  }

  // Closes and opens the catalogue again, so reads come from the files.
  void Reopen() {
    db_.Done();
    ASSERT_TRUE(db_.Init(base_));
  }

  isam::testing::TempDir dir_;
  std::string base_;
  CDRDatabase db_;
  // Cleared by a test that damages the catalogue's files on purpose.
  bool verify_at_end_ = true;
};

// A catalogue at dir/cat holding afile 7 ("seven"), closed: for tests of
// the opens themselves.
class ClosedCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = dir_.File("cat");
    CDRDatabase db;
    ASSERT_TRUE(db.Init());
    ASSERT_TRUE(db.CreateDb(base_));
    AFileMetaDataRec meta = Meta(7, "seven");
    ASSERT_EQ(db.AddAFileMetaData(&meta), 0);
    db.Done();
  }

  isam::testing::TempDir dir_;
  std::string base_;
};

// The data modes of the library's four table definitions.
inline std::array<int16_t, 4> DataModes() {
  return {AFileChunkMap.data_mode, Chunks.data_mode, AFileMetaData.data_mode, OMLData.data_mode};
}

// Leaves the catalogue at `base` as a killed writer does: afile 8
// ("eight") added by a child that exits without closing.
inline void LeaveUncleanAsAKilledWriter(const std::string& base) {
  const pid_t pid = ::fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    CDRDatabase db;
    AFileMetaDataRec meta = Meta(8, "eight");
    _exit(db.Init(base) && db.AddAFileMetaData(&meta) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace drcatalog::testing
