// The real file system behind the Env seam: POSIX calls, OFD locks,
// fallocate-reserved extents and a shared mapping grown with mremap.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "io/descriptor_floor.h"
#include "io/env.h"
#include "io/lock_layout.h"

namespace isam {
namespace {

// How long Lock() waits for a conflicting lock to go away.
constexpr uint64_t kLockPatienceMicros = 500'000;

class PosixFile final : public File {
 public:
  PosixFile(std::string path, int fd, bool writable)
      : File(std::move(path)), fd_(fd), writable_(writable) {}
  ~PosixFile() override {
    if (map_ != nullptr) ::munmap(map_, map_len_);
    ::close(fd_);  // also drops the OFD lock
  }

  Status Read(uint64_t offset, void* buf, size_t n, size_t* got) override {
    size_t done = 0;
    auto* p = static_cast<char*>(buf);
    while (done < n) {
      ssize_t r = ::pread(fd_, p + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Status::FromErrno(errno, "read " + path());
      }
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
    *got = done;
    return Status::OK();
  }

  Status Write(uint64_t offset, const void* buf, size_t n) override {
    size_t done = 0;
    const auto* p = static_cast<const char*>(buf);
    while (done < n) {
      ssize_t r = ::pwrite(fd_, p + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Status::FromErrno(errno, "write " + path());
      }
      done += static_cast<size_t>(r);
    }
    return Status::OK();
  }

  Status WritePieces(uint64_t offset, const Piece* pieces, size_t n) override {
    constexpr size_t kMaxPieces = 64;
    if (n > kMaxPieces) return File::WritePieces(offset, pieces, n);
    iovec iov[kMaxPieces];
    size_t total = 0;
    for (size_t i = 0; i < n; ++i) {
      iov[i] = {const_cast<void*>(pieces[i].data), pieces[i].size};
      total += pieces[i].size;
    }
    size_t done = 0, first = 0;
    while (done < total) {
      ssize_t r = ::pwritev(fd_, iov + first, static_cast<int>(n - first),
                            static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Status::FromErrno(errno, "write " + path());
      }
      if (r == 0) return Status::IoError("write " + path() + ": no progress");
      done += static_cast<size_t>(r);
      // A short write: drop the pieces written, trim the one cut.
      for (auto left = static_cast<size_t>(r); left > 0 && first < n;) {
        const size_t take = std::min(left, iov[first].iov_len);
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + take;
        iov[first].iov_len -= take;
        left -= take;
        if (iov[first].iov_len == 0) ++first;
      }
      while (first < n && iov[first].iov_len == 0) ++first;
    }
    return Status::OK();
  }

  Status Sync() override {
    // fdatasync also writes back pages dirtied through the shared mapping.
    if (::fdatasync(fd_) != 0) return Status::FromErrno(errno, "sync " + path());
    return Status::OK();
  }

  Status Size(uint64_t* size) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Status::FromErrno(errno, "stat " + path());
    *size = static_cast<uint64_t>(st.st_size);
    return Status::OK();
  }

  Status Allocate(uint64_t offset, uint64_t length) override {
    int r = ::fallocate(fd_, 0, static_cast<off_t>(offset), static_cast<off_t>(length));
    if (r == 0) return Status::OK();
    if (errno != EOPNOTSUPP) return Status::FromErrno(errno, "allocate " + path());
    // File systems without fallocate: posix_fallocate writes the blocks.
    r = ::posix_fallocate(fd_, static_cast<off_t>(offset), static_cast<off_t>(length));
    if (r != 0) return Status::FromErrno(r, "allocate " + path());
    return Status::OK();
  }

  Status Truncate(uint64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0)
      return Status::FromErrno(errno, "truncate " + path());
    return Status::OK();
  }

  void StartWriteback(uint64_t offset, uint64_t length) override {
    // Only a hint: an error here shows again, for real, at the next sync.
    (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length),
                            SYNC_FILE_RANGE_WRITE);
  }

  Status Map(uint64_t length, uint8_t** base) override {
    if (length == 0) {
      if (map_ != nullptr) ::munmap(map_, map_len_);
      map_ = nullptr;
      map_len_ = 0;
      *base = nullptr;
      return Status::OK();
    }
    int prot = PROT_READ | (writable_ ? PROT_WRITE : 0);
    void* p;
    if (map_ == nullptr) {
      p = ::mmap(nullptr, length, prot, MAP_SHARED, fd_, 0);
    } else {
      p = ::mremap(map_, map_len_, length, MREMAP_MAYMOVE);
    }
    if (p == MAP_FAILED) return Status::FromErrno(errno, "map " + path());
    map_ = p;
    map_len_ = length;
    *base = static_cast<uint8_t*>(p);
    return Status::OK();
  }

  Status LockRange(uint64_t offset, uint64_t length, bool exclusive, bool patient) override {
    struct flock fl = {};
    fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);
    // A lock held by a process that was just killed can outlive it for a
    // moment: the kernel may drop the last reference to its open file a
    // few milliseconds after the process was reaped (seen up to 85 ms when
    // a thread of it was inside fdatasync).  A holder still there after
    // kLockPatienceMicros is taken for a live one.
    uint64_t waited = 0;
    for (uint64_t pause = 1000;; pause = std::min<uint64_t>(pause * 2, 50'000)) {
      if (::fcntl(fd_, F_OFD_SETLK, &fl) == 0) return Status::OK();
      if (errno != EAGAIN && errno != EACCES) return Status::FromErrno(errno, "lock " + path());
      if (!patient || waited >= kLockPatienceMicros) return Status::Error(ISAM_LOCKED, path());
      ::usleep(static_cast<useconds_t>(pause));
      waited += pause;
    }
  }

  Status UnlockRange(uint64_t offset, uint64_t length) override {
    struct flock fl = {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);
    if (::fcntl(fd_, F_OFD_SETLK, &fl) != 0) return Status::FromErrno(errno, "unlock " + path());
    return Status::OK();
  }

  Status FindLock(uint64_t offset, uint64_t length, bool exclusive, bool* found,
                  uint64_t* found_start, uint64_t* found_length) override {
    struct flock fl = {};
    fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);
    if (::fcntl(fd_, F_OFD_GETLK, &fl) != 0)
      return Status::FromErrno(errno, "look at the locks of " + path());
    *found = fl.l_type != F_UNLCK;
    if (*found) {
      if (found_start != nullptr) *found_start = static_cast<uint64_t>(fl.l_start);
      if (found_length != nullptr) *found_length = static_cast<uint64_t>(fl.l_len);
    }
    return Status::OK();
  }

  Status Stat(FileStat* out) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Status::FromErrno(errno, "stat " + path());
    out->owner = st.st_uid;
    out->group = st.st_gid;
    out->mode = st.st_mode & 07777;
    out->links = st.st_nlink;
    out->device = st.st_dev;
    out->inode = st.st_ino;
    return Status::OK();
  }

  Status SetOwnerAndMode(const FileStat& want) override {
    if (::fchown(fd_, want.owner, want.group) != 0)
      return Status::FromErrno(errno, "change the owner of " + path());
    if (::fchmod(fd_, want.mode) != 0)
      return Status::FromErrno(errno, "change the mode of " + path());
    return Status::OK();
  }

  Status RealPath(std::string* real) override {
    // The kernel's name for the open file itself, so a rename or a link
    // changed since the open cannot point elsewhere.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(self.c_str(), buf, sizeof buf);
    if (n > 0 && static_cast<size_t>(n) < sizeof buf && buf[0] == '/') {
      real->assign(buf, static_cast<size_t>(n));
      return Status::OK();
    }
    // No /proc: resolve the name the file was opened under.
    char* r = ::realpath(path().c_str(), nullptr);
    if (r == nullptr) return Status::FromErrno(errno, "resolve " + path());
    real->assign(r);
    std::free(r);
    return Status::OK();
  }

 private:
  int fd_;
  bool writable_;
  void* map_ = nullptr;
  size_t map_len_ = 0;
};

// ISAM_NOT_REGULAR_FILE naming the path and what it is.
Status NotRegular(const std::string& path, mode_t mode) {
  const char* what = S_ISDIR(mode)    ? "is a directory"
                     : S_ISFIFO(mode) ? "is a FIFO"
                     : S_ISSOCK(mode) ? "is a socket"
                     : S_ISCHR(mode)  ? "is a character device"
                     : S_ISBLK(mode)  ? "is a block device"
                     : S_ISLNK(mode)  ? "is a symbolic link"
                                      : "is not a regular file";
  return Status::Error(ISAM_NOT_REGULAR_FILE, path + " " + what);
}

// Root's open of `path`, a symbolic link (its O_NOFOLLOW open failed with
// ELOOP), follows it only to a file of the link's own owner: the rule the
// kernel applies to links in sticky directories, so that a user who can
// put a link in place of a table file cannot make root write into a file
// the user could not, nor make a command of root's read one out to its
// output.  The link is looked at before and after
// the open, and the file opened must be the one the name leads to then.
// Returns the descriptor, or -1: with errno set when the open itself
// failed, with *refused set when the link is not followed.
int OpenThroughLink(const std::string& path, int flags, mode_t create_mode, Status* refused) {
  struct stat link_before, link_after, opened, named;
  if (::lstat(path.c_str(), &link_before) != 0) return -1;
  const int fd = ::open(path.c_str(), flags, create_mode);
  if (fd < 0) return -1;
  std::string why;
  if (::fstat(fd, &opened) != 0 || ::lstat(path.c_str(), &link_after) != 0 ||
      ::stat(path.c_str(), &named) != 0 || !S_ISLNK(link_before.st_mode) ||
      link_after.st_dev != link_before.st_dev || link_after.st_ino != link_before.st_ino ||
      named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
    why = " changed while it was opened";
  } else if (link_before.st_uid != opened.st_uid) {
    why = " is a symbolic link of uid " + std::to_string(link_before.st_uid) +
          " to a file of uid " + std::to_string(opened.st_uid);
  }
  if (why.empty()) return fd;
  ::close(fd);
  *refused = Status::Error(ISAM_ACCESS_DENIED, path + why + "; an open as root does not follow it");
  return -1;
}

class PosixEnv final : public Env {
 public:
  Status Open(const std::string& path, OpenMode mode, std::unique_ptr<File>* file) override {
    // O_NONBLOCK so that a FIFO (or a device) under the name cannot block
    // the open; anything but a regular file is refused right after it.
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    bool writable = true;
    mode_t create_mode = 0666;
    switch (mode) {
      case OpenMode::kExisting:
        flags |= O_RDWR;
        break;
      case OpenMode::kExistingReadOnly:
        flags |= O_RDONLY;
        writable = false;
        break;
      case OpenMode::kExistingReadOnlyNoFollow:
        flags |= O_RDONLY | O_NOFOLLOW;
        writable = false;
        break;
      case OpenMode::kCreateNew:
        flags |= O_RDWR | O_CREAT | O_EXCL;
        break;
      case OpenMode::kCreatePrivate:
        flags |= O_RDWR | O_CREAT | O_EXCL;
        create_mode = 0600;
        break;
    }
    // A read leaves the access time alone where the caller may ask for
    // that: the kernel refuses O_NOATIME (EPERM) on a file of another
    // owner unless the caller is privileged, and that file is read with
    // its access time updated as usual.
    const bool keep_atime = !writable;
    // Root opens only through links of the target's own owner.
    const bool guard_links =
        (mode == OpenMode::kExisting || mode == OpenMode::kExistingReadOnly) && ::geteuid() == 0;
    int fd =
        ::open(path.c_str(), flags | (keep_atime ? O_NOATIME : 0) | (guard_links ? O_NOFOLLOW : 0),
               create_mode);
    if (fd < 0 && keep_atime && errno == EPERM) fd = ::open(path.c_str(), flags, create_mode);
    if (fd < 0 && guard_links && errno == ELOOP) {
      Status refused;
      fd = OpenThroughLink(path, flags, create_mode, &refused);
      if (!refused.ok()) return refused;
    }
    fd = AboveStandardStreams(fd);
    if (fd < 0) {
      const int err = errno;
      // A directory opened for writing, a socket, a device without a
      // driver, a link where none may be: say what is there.
      const bool no_follow = mode == OpenMode::kExistingReadOnlyNoFollow;
      struct stat st;
      if ((err == EISDIR || err == ENXIO || err == ENODEV || (err == ELOOP && no_follow)) &&
          (no_follow ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st)) == 0 &&
          !S_ISREG(st.st_mode))
        return NotRegular(path, st.st_mode);
      return Status::FromErrno(err, "open " + path);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return Status::FromErrno(err, "stat " + path);
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return NotRegular(path, st.st_mode);
    }
    // The flag was only for the open: the file is used as one opened
    // without it.
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
      const int err = errno;
      ::close(fd);
      return Status::FromErrno(err, "open " + path);
    }
    file->reset(new PosixFile(path, fd, writable));
    return Status::OK();
  }

  Status OpenTemporary(const std::string& near_path, std::unique_ptr<File>* file) override {
    std::string dir = near_path;
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : dir.substr(0, slash == 0 ? 1 : slash);
    int fd = AboveStandardStreams(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd < 0) fd = AboveStandardStreams(::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd < 0) return Status::FromErrno(errno, "temporary file near " + near_path);
    file->reset(new PosixFile(near_path + " (temporary)", fd, true));
    return Status::OK();
  }

  Status OpenMemory(const std::string& name, std::unique_ptr<File>* file) override {
    int fd = AboveStandardStreams(::memfd_create("isam-scratch", MFD_CLOEXEC));
    if (fd < 0) return Status::FromErrno(errno, "memory file for " + name);
    file->reset(new PosixFile(name + " (in memory)", fd, true));
    return Status::OK();
  }

  bool Exists(const std::string& path) override {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }

  Status Missing(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 && errno == ENAMETOOLONG)
      return Status::Error(ISAM_NAME_TOO_LONG, path);
    return Status::Error(ISAM_FILE_NOT_FOUND, path);
  }

  Status Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return Status::FromErrno(errno, "remove " + path);
    return Status::OK();
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return Status::FromErrno(errno, "rename " + from);
    return Status::OK();
  }

  Status RenameNoReplace(const std::string& from, const std::string& to) override {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
      return Status::OK();
    if (errno == EEXIST) return Status::Error(ISAM_FILE_EXISTS, to);
    if (errno != EINVAL && errno != ENOSYS) return Status::FromErrno(errno, "rename " + from);
    // A file system without the flag: a hard link refuses an existing name
    // just as well, and the old name then goes.
    if (::link(from.c_str(), to.c_str()) != 0) {
      if (errno == EEXIST) return Status::Error(ISAM_FILE_EXISTS, to);
      return Status::FromErrno(errno, "link " + from);
    }
    if (::unlink(from.c_str()) != 0) return Status::FromErrno(errno, "remove " + from);
    return Status::OK();
  }

  Status SyncDirectoryOf(const std::string& path) override {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    int fd = AboveStandardStreams(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd < 0) return Status::FromErrno(errno, "open directory " + dir);
    int r = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (r != 0) return Status::FromErrno(err, "sync directory " + dir);
    return Status::OK();
  }

  uint64_t NowMicros() override {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }

  std::string BootId() override {
    // The kernel's random id of this boot; read once, as it cannot change
    // while the process runs.  Never destroyed: an open made from a host's
    // static destructor, after the statics made since main began are gone,
    // still writes the right id.
    static const std::string* const id = new std::string([] {
      std::string text;
      const int fd =
          AboveStandardStreams(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
      if (fd < 0) return text;
      char buf[64];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      ::close(fd);
      if (n > 0) text.assign(buf, static_cast<size_t>(n));
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      return text;
    }());
    return *id;
  }
};

Env* g_current = nullptr;

}  // namespace

Status File::Lock(bool exclusive) {
  return LockRange(lock_layout::kWriterByte, 1, exclusive, /*patient=*/true);
}

Status File::WritePieces(uint64_t offset, const Piece* pieces, size_t n) {
  size_t total = 0;
  for (size_t i = 0; i < n; ++i) total += pieces[i].size;
  std::string joined;
  joined.reserve(total);
  for (size_t i = 0; i < n; ++i)
    joined.append(static_cast<const char*>(pieces[i].data), pieces[i].size);
  return Write(offset, joined.data(), joined.size());
}

Env* Env::Posix() {
  // Never destroyed: the engine's sync thread may still read the clock
  // while the process exits.
  static PosixEnv* const env = new PosixEnv();
  return env;
}

Env* CurrentEnv() { return g_current != nullptr ? g_current : Env::Posix(); }

void TEST_SetEnv(Env* env) { g_current = env; }

}  // namespace isam
