// FaultEnv: an in-memory file system behind the Env seam, for tests that
// need to see what the engine does when the disk misbehaves.
//
// The disk.  Every file is a node with two contents: its current bytes
// (what reads, writes and mappings see) and its durable bytes (what a power
// cut is guaranteed to keep).  File::Sync() makes the durable bytes equal
// to the current ones.  Nodes outlive the File objects that open them, so
// a test can close, reopen, remove and rename as on a real disk; a removed
// file stays readable through the File objects still holding it.  A file's
// existence is durable from its creation (with empty durable contents);
// Remove and Rename are durable at once.
//
// Mappings.  The current bytes of each node live in a memfd, so Map()
// gives a real shared mapping: writes through it are file contents, and an
// access past the end of the file faults as it would on a real file.  Every
// Map() call places the view at a new address, so code that keeps a
// pointer across a remap breaks here rather than in the field.
//
// Power cuts.  SimulatePowerCut(seed) decides, for every file and every
// 512-byte sector whose current and durable bytes differ, independently
// whether the new or the old bytes survive (so a 4 KiB block can tear in
// the middle), and whether the size survives.  Afterwards every File object
// opened before the cut fails every call with ISAM_IO_ERROR, its mapping
// no longer reaches the disk, and its locks are gone.
//
// Faults.  FailNth(op, n, code) makes the n-th call of that kind from now
// on fail with `code` without doing anything (sticky: that call and every
// later one).  A failed call names the call and the file, as the real
// Env does: "sync /t.dat: injected fault".  SetQuota(bytes) caps the
// total size of all files: a Write or Allocate that would pass it is
// ISAM_DISK_FULL and changes nothing.
// Count(op) tells how many calls of a kind were made (failed ones
// included).  OpenMemory files stand for memory, not disk: the quota does
// not count or limit them.
//
// Identity.  Every file has an owner, group and mode (0644, or 0600 when
// created private) that Stat reports and SetOwnerAndMode changes, and an
// inode number of its own (on device 1) that Stat reports, so that a file
// renamed over a name differs from the one it replaced; a file has one
// name and no symbolic links exist, so RealPath is the path.
//
// Locks behave like open-file-description locks on byte ranges: a
// conflicting LockRange() from another File object is ISAM_LOCKED, even in
// the same process, and FindLock() sees the locks of every other File
// object.  A File's own locks are replaced or dropped only whole.
//
// PowerCutAtSync(n, seed) makes the power fail in the middle of a sync.
//
// Time.  NowMicros() is a fake clock that moves only by AdvanceMicros(),
// and by SetSyncMicros(m) for every File::Sync (a disk whose syncs take m).
//
// Boots.  BootId() names the current boot of the simulated machine; every
// power cut starts a new boot (the machine restarts), so a file can tell
// the cut from a process death.  Reboot() starts one without a cut.
//
// Thread safety: every Env and File call takes one mutex; bytes written
// through a mapping are the caller's to order.  The FaultEnv must outlive
// every File it opened.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "io/env.h"
#include "support/start_engine.h"

namespace isam::testing {

enum class Op {
  kOpen,
  kRead,
  kWrite,
  kSync,
  kSize,
  kAllocate,
  kTruncate,
  kMap,
  kLock,
  kRemove,
  kRename,
  kSyncDirectory,
};
inline constexpr size_t kOpKinds = 12;
// The call's name as failure texts give it ("write", "directory sync").
const char* OpName(Op op);

class FaultEnv final : public Env {
 public:
  static constexpr size_t kSectorSize = 512;

  FaultEnv();
  ~FaultEnv() override;
  FaultEnv(const FaultEnv&) = delete;
  FaultEnv& operator=(const FaultEnv&) = delete;

  // Env.
  Status Open(const std::string& path, OpenMode mode, std::unique_ptr<File>* file) override;
  Status OpenTemporary(const std::string& near_path, std::unique_ptr<File>* file) override;
  Status OpenMemory(const std::string& name, std::unique_ptr<File>* file) override;
  bool Exists(const std::string& path) override;
  Status Remove(const std::string& path) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status SyncDirectoryOf(const std::string& path) override;
  uint64_t NowMicros() override;
  std::string BootId() override;

  // Fault injection and counting.
  void FailNth(Op op, uint64_t n, int16_t code);
  void ClearFaults();                   // and a pending PowerCutAtSync
  void SetQuota(uint64_t total_bytes);  // UINT64_MAX: no quota (the default)
  uint64_t Count(Op op) const;
  void ResetCounts();
  uint64_t UsedBytes() const;

  void AdvanceMicros(uint64_t micros);
  void SetSyncMicros(uint64_t micros);
  void Reboot();

  void SimulatePowerCut(uint64_t seed);
  // The n-th File::Sync call from now (of any file) does not sync: the
  // power fails while it runs (as SimulatePowerCut(seed)) and the call
  // returns ISAM_IO_ERROR.  Catches a durable point recorded in the same
  // sync as the data it points at.
  void PowerCutAtSync(uint64_t n, uint64_t seed);

  // Direct access to the disk, for byte surgery and for judging results.
  // GetContents/GetDurable: false if there is no such file.  SetContents
  // replaces both the current and the durable bytes (creating the file).
  bool GetContents(const std::string& path, std::string* bytes) const;
  bool GetDurable(const std::string& path, std::string* bytes) const;
  void SetContents(const std::string& path, const std::string& bytes);
  std::vector<std::string> ListFiles() const;

  // Internal: a file's node; public only for the File implementation.
  struct Node;

 private:
  friend class FaultFile;
  // REQUIRES: mu_ held.
  Status Enter(Op op);  // counts the call and applies any pending fault
  std::shared_ptr<Node> NewNode();
  uint64_t UsedBytesLocked();
  void PowerCutLocked(uint64_t seed);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Node>> files_;
  std::vector<std::weak_ptr<Node>> all_;  // every node, named or not, for the quota
  std::array<uint64_t, kOpKinds> counts_{};
  struct Fault {
    uint64_t at = 0;  // 0: none
    int16_t code = 0;
  };
  std::array<Fault, kOpKinds> faults_{};
  uint64_t quota_ = UINT64_MAX;
  uint64_t now_ = 1'000'000;
  uint64_t sync_micros_ = 0;  // the clock's move per File::Sync
  uint64_t cut_at_sync_ = 0;  // 0: none
  uint64_t cut_seed_ = 0;
  uint64_t epoch_ = 0;       // bumped by every power cut
  uint64_t boot_ = 1;        // bumped by every power cut and Reboot()
  uint64_t next_owner_ = 1;  // lock owner ids, one per File object
  uint64_t next_inode_ = 1;  // file identities, one per node
};

// Stops the engine, makes a new FaultEnv its Env, held by `env`, and starts
// the engine on it.  The test hands the engine its own Env back with
// TEST_SetEnv(nullptr) once the engine is stopped again.
inline int16_t StartEngineOn(std::unique_ptr<FaultEnv>* env) {
  CLISAM();
  *env = std::make_unique<FaultEnv>();
  isam::TEST_SetEnv(env->get());
  return StartEngine();
}

}  // namespace isam::testing
