// The engine's one seam to the file system.  Every byte the engine reads or
// writes, every sync, allocation and lock goes through File and Env, so a
// test can swap in a backend that fails the N-th call, reports a full disk,
// or keeps unsynced writes apart and drops or tears them at a simulated
// power cut.
//
// Writes through a mapping (File::Map) are part of the file's contents like
// writes through File::Write; a backend that simulates power cuts must
// treat them alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "util/status.h"

namespace isam {

struct FileStat {
  uint32_t owner = 0;
  uint32_t group = 0;
  uint32_t mode = 0;  // permission bits, 07777
  uint64_t links = 1;
  // Which file it is: two opens of one file agree, a file put at the name
  // since differs.  0: the backend cannot tell.
  uint64_t device = 0;
  uint64_t inode = 0;
};

class File {
 public:
  virtual ~File() = default;

  const std::string& path() const { return path_; }
  // The name messages give the file from now on (one made under a
  // temporary name to replace another, say).
  void set_path(std::string path) { path_ = std::move(path); }

  // Reads up to n bytes at `offset`; *got receives how many were read,
  // fewer than n only at the end of the file.
  virtual Status Read(uint64_t offset, void* buf, size_t n, size_t* got) = 0;
  // Writes n bytes at `offset`, extending the file if needed.  The bytes
  // are in the operating system's hands when it returns.
  virtual Status Write(uint64_t offset, const void* buf, size_t n) = 0;
  // Writes pieces[0..n) one after another from `offset`, as Write of their
  // concatenation would (the same file contents, the same guarantees), so
  // a caller need not copy its pieces into one buffer first.  The default
  // does exactly that copy and one Write; a backend may gather instead.
  struct Piece {
    const void* data;
    size_t size;
  };
  virtual Status WritePieces(uint64_t offset, const Piece* pieces, size_t n);
  // Makes every write so far, mapped writes included, and the file's size
  // durable.  A failure here must not be retried as if it had worked.
  virtual Status Sync() = 0;
  virtual Status Size(uint64_t* size) = 0;
  // Reserves disk blocks for [offset, offset + length) and extends the
  // file to cover it; a full disk is ISAM_DISK_FULL, never a later SIGBUS.
  virtual Status Allocate(uint64_t offset, uint64_t length) = 0;
  virtual Status Truncate(uint64_t size) = 0;
  // A hint: start writing [offset, offset + length) back to the disk
  // without waiting, so that a later Sync() has less to do.  Nothing is
  // promised about durability; failures surface at Sync().
  virtual void StartWriteback(uint64_t offset, uint64_t length) {
    (void)offset;
    (void)length;
  }
  // A shared, writable view of bytes [0, length) of the file, which must
  // not exceed its size.  Replaces any earlier view of this file, whose
  // address becomes invalid (the view may move).  length 0 unmaps.
  virtual Status Map(uint64_t length, uint8_t** base) = 0;
  // Open-file-description locks on byte ranges, which may lie past the
  // file's end and never change the file (io/lock_layout.h says which
  // byte the engine uses for what).  LockRange takes [offset, offset +
  // length) exclusive, or shared when `exclusive` is false, replacing any
  // lock this File holds there.  ISAM_LOCKED if another opener holds a
  // conflicting lock; when `patient`, the real file system first waits up
  // to half a second for it to go away (a process killed a moment ago may
  // still hold one), never longer.
  virtual Status LockRange(uint64_t offset, uint64_t length, bool exclusive, bool patient) = 0;
  // Drops this File's locks in the range (nothing held there is no error).
  virtual Status UnlockRange(uint64_t offset, uint64_t length) = 0;
  // Whether another opener holds a lock over part of the range that would
  // conflict with one this File took `exclusive`ly (or shared); if so,
  // *found_start and *found_length (either may be null) receive the range
  // of one such lock, clipped to nothing: the kernel's whole lock.
  virtual Status FindLock(uint64_t offset, uint64_t length, bool exclusive, bool* found,
                          uint64_t* found_start, uint64_t* found_length) = 0;
  // The writer's lock of a table file (lock_layout.h, kWriterByte):
  // exclusive, or shared for a short look that no writer may overlap.
  Status Lock(bool exclusive);

  // Who owns the file, its permission bits and its number of names.
  virtual Status Stat(FileStat* stat) = 0;
  // Gives the file this owner, group and permission bits (in that order,
  // as a change of owner may clear set-id bits).  ISAM_ACCESS_DENIED when
  // the caller may not.
  virtual Status SetOwnerAndMode(const FileStat& stat) = 0;
  // The absolute path, symbolic links resolved, at which this very file
  // is now (not necessarily path()).
  virtual Status RealPath(std::string* real) = 0;

 protected:
  explicit File(std::string path) : path_(std::move(path)) {}

 private:
  std::string path_;
};

enum class OpenMode {
  kExisting,          // open for reading and writing; must exist
  kExistingReadOnly,  // open for reading only; must exist
  // As kExistingReadOnly, but a symbolic link at `path` is refused
  // (ISAM_NOT_REGULAR_FILE) instead of followed.
  kExistingReadOnlyNoFollow,
  kCreateNew,      // create; ISAM_FILE_EXISTS if it exists
  kCreatePrivate,  // as kCreateNew, readable and writable by the owner only
};

// Every open of an existing path refuses anything but a regular file at
// once with ISAM_NOT_REGULAR_FILE, naming the path and what it is: a FIFO
// or a device never blocks the open.

class Env {
 public:
  virtual ~Env() = default;
  virtual Status Open(const std::string& path, OpenMode mode, std::unique_ptr<File>* file) = 0;
  // An unnamed scratch file that vanishes when closed (used to hold an
  // index rebuilt for a read-only open).
  virtual Status OpenTemporary(const std::string& near_path, std::unique_ptr<File>* file) = 0;
  // A scratch file in memory, for when no disk has room for one: like
  // OpenTemporary, but its bytes take memory (and swap), not disk space.
  // `name` only names it in messages.
  virtual Status OpenMemory(const std::string& name, std::unique_ptr<File>* file) = 0;
  virtual bool Exists(const std::string& path) = 0;
  // Why Exists(path) is false: ISAM_NAME_TOO_LONG when the path, or one
  // name in it, is longer than the file system takes (no file can be
  // there), else ISAM_FILE_NOT_FOUND.  Both name `path`.
  virtual Status Missing(const std::string& path) {
    return Status::Error(ISAM_FILE_NOT_FOUND, path);
  }
  virtual Status Remove(const std::string& path) = 0;
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  // Rename that never replaces: ISAM_FILE_EXISTS, nothing changed, when
  // anything (a symbolic link or a FIFO included) is at `to`.  The real
  // file system does it in one step; this default, for backends that only
  // simulate one, checks first.
  virtual Status RenameNoReplace(const std::string& from, const std::string& to) {
    if (Exists(to)) return Status::Error(ISAM_FILE_EXISTS, to);
    return Rename(from, to);
  }
  // Makes a rename or creation in the directory of `path` durable.
  virtual Status SyncDirectoryOf(const std::string& path) = 0;
  virtual uint64_t NowMicros() = 0;
  // Names the current boot of the machine: the same string for as long as
  // the operating system runs, another one after it restarts, so a file
  // can tell a process death (its page cache survived) from a machine
  // crash (it did not).  Empty when the backend cannot tell.
  virtual std::string BootId() = 0;

  // The real file system.
  static Env* Posix();
};

// The Env the engine uses; the real file system unless a test swapped it.
Env* CurrentEnv();
// For tests: makes `env` current (nullptr restores the real file system).
// Only while no table is open.
void TEST_SetEnv(Env* env);

}  // namespace isam
