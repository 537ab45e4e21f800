// Backup of a set of open tables (backup.h): the capture, the copies, the
// renames and the clean-up.
#include "table/backup.h"

#include <utility>

#include "table/live_records.h"
#include "util/random.h"

namespace isam {

namespace {

std::string Temp(const std::string& path) { return path + kBackupSuffix; }

// The files one backup made, removed again if it does not complete.
class MadeFiles {
 public:
  explicit MadeFiles(Env* env) : env_(env) {}
  MadeFiles(const MadeFiles&) = delete;
  MadeFiles& operator=(const MadeFiles&) = delete;
  ~MadeFiles() {
    if (keep_) return;
    for (const std::string& p : paths_) env_->Remove(p).IgnoreError();
  }
  void Add(const std::string& path) { paths_.push_back(path); }
  void Renamed(const std::string& from, const std::string& to) {
    for (std::string& p : paths_)
      if (p == from) p = to;
  }
  void Keep() { keep_ = true; }

 private:
  Env* env_;
  std::vector<std::string> paths_;
  bool keep_ = false;
};

// Gives the file at path the permission bits `mode`, its owner kept.
Status SetMode(Env* env, const std::string& path, uint32_t mode) {
  std::unique_ptr<File> f;
  ISAM_RETURN_IF_ERROR(env->Open(path, OpenMode::kExistingReadOnlyNoFollow, &f));
  FileStat st;
  ISAM_RETURN_IF_ERROR(f->Stat(&st));
  st.mode = mode;
  return f->SetOwnerAndMode(st);
}

// Opens the copy as a table of its own, which rebuilds its index from the
// data file into the empty index file (an index that does not check out),
// verifies it completely and closes it clean.
Status BuildAndVerify(Env* env, const TableBackup& piece) {
  std::unique_ptr<Table> copy;
  ISAM_RETURN_IF_ERROR(Table::Open(env, Temp(piece.data_path), Temp(piece.index_path),
                                   piece.prefix.schema, TableOptions{}, &copy));
  // An open without the room to rebuild the index file keeps the index in
  // memory and leaves the file unbuilt: no copy to hand over.
  isam_table_info info{};
  Status figures = copy->Info(&info);
  if (!figures.ok()) {
    copy->Close().IgnoreError();
    return figures;
  }
  if (info.index_in_memory != 0) {
    copy->Close().IgnoreError();
    return Status::Error(ISAM_DISK_FULL, Temp(piece.index_path) + ": no room for the index");
  }
  std::string first;
  uint64_t findings = 0;
  Status verified =
      copy->Verify([&](const std::string& file, uint64_t location, const std::string& message) {
        if (findings++ == 0) first = file + " at " + std::to_string(location) + ": " + message;
      });
  Status closed = copy->Close();
  if (!verified.ok())
    return Status::Corrupt("the copy does not verify (" + std::to_string(findings) +
                           " finding(s)), first: " + first);
  return closed;
}

}  // namespace

Status CheckBackupTargets(Env* env, const std::vector<TableBackup>& pieces) {
  for (const TableBackup& piece : pieces) {
    for (const std::string* p : {&piece.data_path, &piece.index_path}) {
      if (env->Exists(*p)) return Status::Error(ISAM_FILE_EXISTS, *p);
      if (env->Exists(Temp(*p))) return Status::Error(ISAM_FILE_EXISTS, Temp(*p));
    }
  }
  return Status::OK();
}

Status CaptureBackup(Table* table, TableBackup* piece) {
  DataFile* data = table->data();
  if (data == nullptr) return Status::Error(ISAM_NOT_OPEN, table->data_path());
  if (data->recovering())
    return Status::Error(ISAM_WRITE_DISABLED,
                         table->data_path() + " is still recovering; it has no one state to copy");
  return data->CapturePrefix(&piece->prefix);
}

Status WriteBackup(Env* env, std::vector<TableBackup>* pieces, const BackupProgressFn& progress) {
  MadeFiles made(env);
  // Two passes over each prefix: one slot each to check it, one to copy.
  uint64_t total = 0;
  for (const TableBackup& piece : *pieces) total += 2 * piece.prefix.slots;
  uint64_t before = 0;
  auto report = [&](uint64_t done) {
    if (progress) progress(before + done, total);
  };
  // 1 and 2, table by table.
  for (TableBackup& piece : *pieces) {
    // The slots of the prefix's live records: what a compaction of the
    // prefix would keep.
    std::vector<bool> keep;
    ISAM_RETURN_IF_ERROR(MarkLiveSlots(piece.prefix, &keep, report));
    before += piece.prefix.slots;
    uint8_t pairing[kPairingIdLength];
    RandomBytes(pairing, sizeof pairing);
    // Recorded once made: WriteDataCopy removes its own file when it
    // fails, and a create that found something there made nothing.
    Status st = WriteDataCopy(env, piece.prefix, keep, Temp(piece.data_path), pairing, report);
    if (!st.ok()) return st;
    made.Add(Temp(piece.data_path));
    // The index file starts empty and private; the open below builds it.
    std::unique_ptr<File> index;
    ISAM_RETURN_IF_ERROR(env->Open(Temp(piece.index_path), OpenMode::kCreatePrivate, &index));
    index.reset();
    made.Add(Temp(piece.index_path));
    ISAM_RETURN_IF_ERROR(BuildAndVerify(env, piece));
    // Only a whole copy gets the source's permission bits.
    ISAM_RETURN_IF_ERROR(SetMode(env, Temp(piece.data_path), piece.prefix.mode));
    ISAM_RETURN_IF_ERROR(SetMode(env, Temp(piece.index_path), piece.prefix.mode));
    // The capture's handle is no longer needed.
    piece.prefix.file.reset();
    before += piece.prefix.slots;
  }
  // 3. Index files, then data files, each in the reverse order of the
  // pieces, so that the first table's data file comes last.
  std::vector<const std::string*> order;
  for (auto it = pieces->rbegin(); it != pieces->rend(); ++it) order.push_back(&it->index_path);
  for (auto it = pieces->rbegin(); it != pieces->rend(); ++it) order.push_back(&it->data_path);
  for (const std::string* p : order) {
    ISAM_RETURN_IF_ERROR(env->RenameNoReplace(Temp(*p), *p));
    made.Renamed(Temp(*p), *p);
  }
  std::string synced;
  for (const std::string* p : order) {
    const std::string dir = p->substr(0, p->rfind('/') + 1);
    if (dir == synced) continue;
    ISAM_RETURN_IF_ERROR(env->SyncDirectoryOf(*p));
    synced = dir;
  }
  made.Keep();
  return Status::OK();
}

}  // namespace isam
