// The roles of writers beside readers in other processes: a writer that
// wants the table to itself (ISAM_MODE_EXCLUSIVE) and a reader exclude
// each other, on both files and on every file such a writer puts in place
// of one by rename, while a host writes beside readers; a second writer
// is told which process writes; while a host compacts, the data file at
// the table's name is held by a writer at every moment, so that a reader
// never takes the old file for one whose writer has gone.  A reader here
// is the lock a reader's
// open takes (io/lock_layout.h): a read-only File holding the presence
// byte shared.  Real files, through the C interface.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/index_test_util.h"
#include "io/env.h"
#include "io/lock_layout.h"
#include "isam.h"
#include "support/start_engine.h"
#include "support/temp_dir.h"
#include "support/two_key_table.h"

namespace {

using isam::Env;
using isam::File;
using isam::OpenMode;
using isam::testing::TwoKeyTable;
namespace lock_layout = isam::lock_layout;

constexpr uint16_t kRecordLength = 48;

std::vector<uint8_t> Image(uint32_t id) {
  std::vector<uint8_t> r(kRecordLength, static_cast<uint8_t>(id));
  std::memcpy(r.data(), &id, 4);
  return r;
}

class WriterRolesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CLISAM();
    ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
    table_ = std::make_unique<TwoKeyTable>(dir_.File("t"), kRecordLength);
    ASSERT_EQ(table_->Create(), ISAM_OK) << isam_last_error();
    ASSERT_EQ(ADDREC(table_->def.table_number, Image(1).data()), ISAM_OK);
    ASSERT_EQ(CLIFIL(&table_->def), ISAM_OK) << isam_last_error();
  }
  void TearDown() override { CLISAM(); }

  std::string Path(const char* ext) const { return table_->base + ext; }
  std::unique_ptr<File> Presence(const char* ext, int16_t* code) const {
    std::unique_ptr<File> f;
    EXPECT_TRUE(Env::Posix()->Open(Path(ext), OpenMode::kExistingReadOnly, &f).ok());
    *code = f->LockRange(lock_layout::kPresenceByte, 1, false, false).code();
    return f;
  }

  isam::testing::TempDir dir_;
  std::unique_ptr<TwoKeyTable> table_;
};

TEST_F(WriterRolesTest, AnExclusiveWriterIsRefusedWhileAReaderIsInAndTouchesNothing) {
  for (const char* ext : {".dat", ".idx"}) {
    SCOPED_TRACE(ext);
    int16_t code = 0;
    std::unique_ptr<File> reader = Presence(ext, &code);
    ASSERT_EQ(code, ISAM_OK);
    const std::vector<uint8_t> data = isam::testing::ReadFileBytes(Path(".dat"));
    const std::vector<uint8_t> index = isam::testing::ReadFileBytes(Path(".idx"));
    table_->def.data_mode = ISAM_MODE_SHARED | ISAM_MODE_EXCLUSIVE;
    ASSERT_EQ(table_->Open(), ISAM_LOCKED);
    const std::string text = isam_last_error();
    EXPECT_NE(text.find(Path(ext)), std::string::npos) << text;
    EXPECT_NE(text.find("read by another process"), std::string::npos) << text;
    EXPECT_EQ(isam::testing::ReadFileBytes(Path(".dat")), data);
    EXPECT_EQ(isam::testing::ReadFileBytes(Path(".idx")), index);
    // A host writes beside the reader.
    table_->def.data_mode = ISAM_MODE_SHARED;
    ASSERT_EQ(table_->Open(), ISAM_OK) << isam_last_error();
    ASSERT_EQ(ADDREC(table_->def.table_number, Image(2 + (ext[1] == 'i')).data()), ISAM_OK);
    ASSERT_EQ(CLIFIL(&table_->def), ISAM_OK) << isam_last_error();
  }
}

TEST_F(WriterRolesTest, NoReaderComesInBesideAnExclusiveWriterNorBesideTheFilesItReplaces) {
  table_->def.data_mode = ISAM_MODE_SHARED | ISAM_MODE_EXCLUSIVE;
  ASSERT_EQ(table_->Open(), ISAM_OK) << isam_last_error();
  // Each step replaces a file by rename: the new one holds the old one's
  // locks.
  enum class Step { kOpened, kIndexRebuilt, kCompacted };
  for (const Step step : {Step::kOpened, Step::kIndexRebuilt, Step::kCompacted}) {
    SCOPED_TRACE(static_cast<int>(step));
    if (step == Step::kIndexRebuilt) {
      ASSERT_EQ(isam_rebuild_index(table_->def.table_number), ISAM_OK) << isam_last_error();
    }
    if (step == Step::kCompacted) {
      ASSERT_EQ(isam_compact(table_->def.table_number), ISAM_OK) << isam_last_error();
    }
    for (const char* ext : {".dat", ".idx"}) {
      int16_t code = 0;
      std::unique_ptr<File> reader = Presence(ext, &code);
      EXPECT_EQ(code, ISAM_LOCKED) << ext;
    }
  }
  ASSERT_EQ(CLIFIL(&table_->def), ISAM_OK) << isam_last_error();
  // Gone with the writer.
  int16_t code = 0;
  std::unique_ptr<File> reader = Presence(".dat", &code);
  EXPECT_EQ(code, ISAM_OK);
}

TEST_F(WriterRolesTest, ASecondWriterIsToldWhichProcessWrites) {
  ASSERT_EQ(table_->Open(), ISAM_OK) << isam_last_error();
  TwoKeyTable second(table_->base, kRecordLength);
  for (const int mode : {int{ISAM_MODE_SHARED}, ISAM_MODE_SHARED | ISAM_MODE_EXCLUSIVE}) {
    second.def.data_mode = static_cast<int16_t>(mode);
    ASSERT_EQ(second.Open(), ISAM_LOCKED);
    const std::string text = isam_last_error();
    EXPECT_NE(text.find("process " + std::to_string(::getpid())), std::string::npos) << text;
    EXPECT_NE(text.find(Path(".dat")), std::string::npos) << text;
  }
  ASSERT_EQ(CLIFIL(&table_->def), ISAM_OK) << isam_last_error();
}

// An Env over the real file system that, at every rename onto one of a
// table's two names, looks at the file then at that name: whether a writer
// holds it.
class RenameWatchEnv final : public Env {
 public:
  RenameWatchEnv(std::string data_path, std::string index_path)
      : data_path_(std::move(data_path)), index_path_(std::move(index_path)) {}
  isam::Status Open(const std::string& path, OpenMode mode, std::unique_ptr<File>* file) override {
    return base_->Open(path, mode, file);
  }
  isam::Status OpenTemporary(const std::string& near, std::unique_ptr<File>* f) override {
    return base_->OpenTemporary(near, f);
  }
  isam::Status OpenMemory(const std::string& name, std::unique_ptr<File>* f) override {
    return base_->OpenMemory(name, f);
  }
  bool Exists(const std::string& path) override { return base_->Exists(path); }
  isam::Status Remove(const std::string& path) override { return base_->Remove(path); }
  isam::Status Rename(const std::string& from, const std::string& to) override {
    if (to == data_path_ || to == index_path_) {
      ++renames_;
      std::unique_ptr<File> f;
      bool found = false;
      if (base_->Open(to, OpenMode::kExistingReadOnly, &f).ok() &&
          f->FindLock(lock_layout::kWriterByte, 1, false, &found, nullptr, nullptr).ok() && !found)
        ++unheld_;
    }
    return base_->Rename(from, to);
  }
  isam::Status SyncDirectoryOf(const std::string& path) override {
    return base_->SyncDirectoryOf(path);
  }
  uint64_t NowMicros() override { return base_->NowMicros(); }
  std::string BootId() override { return base_->BootId(); }

  int renames() const { return renames_; }
  int unheld() const { return unheld_; }

 private:
  Env* base_ = Env::Posix();
  std::string data_path_, index_path_;
  int renames_ = 0, unheld_ = 0;
};

TEST_F(WriterRolesTest, AHostsCompactionLeavesTheFilesAtTheNamesHeldThroughout) {
  ASSERT_EQ(CLISAM(), ISAM_OK);
  RenameWatchEnv env(Path(".dat"), Path(".idx"));
  isam::TEST_SetEnv(&env);
  ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
  ASSERT_EQ(table_->Open(), ISAM_OK) << isam_last_error();
  for (uint32_t id = 2; id <= 50; ++id)
    ASSERT_EQ(ADDREC(table_->def.table_number, Image(id).data()), ISAM_OK);
  ASSERT_EQ(isam_compact(table_->def.table_number), ISAM_OK) << isam_last_error();
  EXPECT_EQ(env.renames(), 2);  // the data file, then the rebuilt index
  EXPECT_EQ(env.unheld(), 0) << "an old file lay at the table's name with no writer holding it";
  ASSERT_EQ(CLISAM(), ISAM_OK);
  isam::TEST_SetEnv(nullptr);
}

}  // namespace
