// Engine::Backup: resolves the tables and fixes their prefixes under the
// engine's lock, then lets go of it for the copy (table/backup.h).

#include "api/engine.h"

namespace isam {

Status Engine::Backup(const isam_backup_table* tables, int16_t count,
                      const BackupProgressFn& progress) {
  if (tables == nullptr || count < 1)
    return Status::Error(ISAM_BAD_ARGUMENT, "no tables to back up");
  std::vector<TableBackup> pieces(static_cast<size_t>(count));
  {
    EngineLockGuard lock(mutex_);
    if (!started_) return Status::Error(ISAM_NOT_STARTED);
    std::vector<Table*> chosen;
    bool writers = false;
    for (size_t i = 0; i < pieces.size(); ++i) {
      const isam_backup_table& b = tables[i];
      if (b.data_path == nullptr || b.index_path == nullptr || *b.data_path == '\0' ||
          *b.index_path == '\0')
        return Status::Error(ISAM_BAD_ARGUMENT, "a backup table without its two paths");
      Table* t = nullptr;
      ISAM_RETURN_IF_ERROR(TableFor(b.table_number, &t));
      for (Table* c : chosen)
        if (c == t)
          return Status::Error(ISAM_BAD_ARGUMENT,
                               "table " + std::to_string(b.table_number) + " named twice");
      chosen.push_back(t);
      writers = writers || !t->read_only();
      pieces[i].data_path = b.data_path;
      pieces[i].index_path = b.index_path;
    }
    ISAM_RETURN_IF_ERROR(CheckBackupTargets(CurrentEnv(), pieces));
    // A table whose old group's recovery is still pending shows only what
    // its own header vouches for; the copy takes the group's cut (in
    // memory only for a table open read-only).
    for (Table* t : chosen) ISAM_RETURN_IF_ERROR(group_.Resolve(t));
    // Everything the copy holds is durable in the tables themselves first:
    // a power cut after the backup never leaves the tables behind it.
    if (writers) ISAM_RETURN_IF_ERROR(group_.SyncPoint());
    for (size_t i = 0; i < pieces.size(); ++i)
      ISAM_RETURN_IF_ERROR(CaptureBackup(chosen[i], &pieces[i]));
  }
  return WriteBackup(CurrentEnv(), &pieces, progress);
}

}  // namespace isam
