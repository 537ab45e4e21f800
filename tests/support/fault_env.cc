/*
 * An in-memory disk that can be made to fail on demand, standing in for the real Env. Each path
 * leads to a Node holding the current bytes in a memfd and the last synced bytes beside them, and
 * the File objects opened on that path share the Node. A counted call on a file passes through
 * Enter, which numbers it and may refuse it, before it touches the Node. One mutex of the Env
 * guards the Nodes, counters, clock and locks. A power cut mixes synced and current sectors and
 * raises the epoch, after which counted calls on files opened earlier fail and the engine must
 * open them anew.
 */
#include "support/fault_env.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

namespace isam::testing {

const char* OpName(Op op) {
  switch (op) {
    case Op::kOpen:
      return "open";
    case Op::kRead:
      return "read";
    case Op::kWrite:
      return "write";
    case Op::kSync:
      return "sync";
    case Op::kSize:
      // The name given to a Size() call in messages; Stat() is neither counted nor failed.
      return "stat";
    case Op::kAllocate:
      return "allocate";
    case Op::kTruncate:
      return "truncate";
    case Op::kMap:
      return "map";
    case Op::kLock:
      return "lock";
    case Op::kRemove:
      return "remove";
    case Op::kRename:
      return "rename";
    case Op::kSyncDirectory:
      return "directory sync";
  }
  return "?";
}

// A file of the in-memory disk.  `fd` is a memfd holding the current
// bytes; `size` is kept here because writes through a mapping never change
// it.  `locks` holds every File object's byte-range locks on it.
struct FaultEnv::Node {
  int fd = -1;
  uint64_t size = 0;
  // The bytes as of the last sync, from which a power cut takes its old sectors. It is empty for a
  // new file, so a file never synced can come back empty.
  std::string durable;
  struct RangeLock {
    uint64_t owner;
    uint64_t start;
    uint64_t end;  // past the last byte; ~0: to the end, as a length of 0 says
    bool exclusive;
  };
  std::vector<RangeLock> locks;
  FileStat stat{0, 0, 0644, 1};
  bool in_memory = false;  // an OpenMemory file: outside the quota

  ~Node() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

int NewMemfd() {
  int fd = ::memfd_create("fault_env", MFD_CLOEXEC);
  if (fd < 0) std::abort();  // the test cannot go on without its disk
  return fd;
}

// Reads exactly `size` bytes. A pread that returns 0 means the memfd is shorter than the size kept
// for it, which counts as an error and not as a short read.
Status ReadAll(int fd, uint64_t size, std::string* out) {
  out->assign(size, '\0');
  size_t done = 0;
  while (done < size) {
    ssize_t r = ::pread(fd, out->data() + done, size - done, static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return Status::IoError("memfd read");
    done += static_cast<size_t>(r);
  }
  return Status::OK();
}

// Repeats pwrite until all n bytes are down. If it fails midway, the bytes already written stay.
Status WriteAll(int fd, uint64_t offset, const void* buf, size_t n) {
  const auto* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pwrite(fd, p + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return Status::IoError("memfd write");
    done += static_cast<size_t>(r);
  }
  return Status::OK();
}

// An injected fault, named as the real Env names its failures
// ("sync /x.dat: injected fault").
Status Named(Status st, const std::string& what) {
  if (st.ok()) return st;
  return Status::Error(st.code(), what + ": " + st.context());
}

}  // namespace

// An open handle on a Node. It shares ownership, so a file that is removed or replaced by a rename
// stays usable through handles already open, as an unlinked file does. Each handle has its own
// owner number for locks and at most one mapping, and remembers the epoch it was opened in.
class FaultFile final : public File {
 public:
  // REQUIRES: env->mu_ held, since epoch_ and next_owner_ are read here without taking it.
  FaultFile(FaultEnv* env, std::string path, std::shared_ptr<FaultEnv::Node> node, bool writable)
      : File(std::move(path)),
        env_(env),
        node_(std::move(node)),
        writable_(writable),
        epoch_(env->epoch_),
        owner_(env->next_owner_++) {}

  // Takes env_->mu_ itself, so the last reference must go while the mutex is free. The range up to
  // ~0 covers every possible lock, so closing a file releases all it held.
  ~FaultFile() override {
    if (map_ != nullptr) ::munmap(map_, map_len_);
    std::lock_guard<std::mutex> l(env_->mu_);
    DropLocks(0, ~uint64_t{0});
  }

  // A read at or past the end succeeds with *got = 0, and one that crosses the end is cut short:
  // at size 100, offset 90 and n = 20 give 10 bytes. When a fault is injected, *got is left as it
  // was.
  Status Read(uint64_t offset, void* buf, size_t n, size_t* got) override {
    std::lock_guard<std::mutex> l(env_->mu_);
    ISAM_RETURN_IF_ERROR(Enter(Op::kRead));
    *got = 0;
    if (offset >= node_->size) return Status::OK();
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, node_->size - offset));
    size_t done = 0;
    auto* p = static_cast<char*>(buf);
    while (done < want) {
      ssize_t r = ::pread(node_->fd, p + done, want - done, static_cast<off_t>(offset + done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return Status::IoError("read " + path());
      done += static_cast<size_t>(r);
    }
    *got = done;
    return Status::OK();
  }

  Status Write(uint64_t offset, const void* buf, size_t n) override {
    std::lock_guard<std::mutex> l(env_->mu_);
    // The call is counted before the writable check, so a refused write on a read-only handle also
    // uses up a number. The quota is checked before the first byte goes down, so a full disk
    // leaves the file unchanged.
    ISAM_RETURN_IF_ERROR(Enter(Op::kWrite));
    if (!writable_) return Status::Error(ISAM_ACCESS_DENIED, "write " + path());
    ISAM_RETURN_IF_ERROR(Grow(offset + n, "write "));
    ISAM_RETURN_IF_ERROR(WriteAll(node_->fd, offset, buf, n));
    node_->size = std::max<uint64_t>(node_->size, offset + n);
    return Status::OK();
  }

  // Makes the current bytes the durable ones, unless a cut planned by PowerCutAtSync falls on this
  // call. Then the power goes before `durable` is updated, so the writes this sync was meant to
  // save are still unsynced and survive only by chance. This handle is dead afterwards, too.
  Status Sync() override {
    std::lock_guard<std::mutex> l(env_->mu_);
    ISAM_RETURN_IF_ERROR(Enter(Op::kSync));
    env_->now_ += env_->sync_micros_;
    if (env_->cut_at_sync_ != 0 &&
        env_->counts_[static_cast<size_t>(Op::kSync)] == env_->cut_at_sync_) {
      // Disarmed so that the cut happens once, even if ResetCounts later lets the counter reach
      // the same number again.
      env_->cut_at_sync_ = 0;
      env_->PowerCutLocked(env_->cut_seed_);
      return Status::IoError("power failed during sync of " + path());
    }
    // Writes made through a mapping are included, because the mapping is a shared one of the same
    // memfd.
    return ReadAll(node_->fd, node_->size, &node_->durable);
  }

  Status Size(uint64_t* size) override {
    std::lock_guard<std::mutex> l(env_->mu_);
    ISAM_RETURN_IF_ERROR(Enter(Op::kSize));
    *size = node_->size;
    return Status::OK();
  }

  // Only ever grows the file, and the new bytes read as zeros. A range that lies within the
  // present size changes nothing.
  Status Allocate(uint64_t offset, uint64_t length) override {
    std::lock_guard<std::mutex> l(env_->mu_);
    ISAM_RETURN_IF_ERROR(Enter(Op::kAllocate));
    if (!writable_) return Status::Error(ISAM_ACCESS_DENIED, "allocate " + path());
    const uint64_t end = offset + length;
    ISAM_RETURN_IF_ERROR(Grow(end, "allocate "));
    if (end > node_->size) {
      if (::ftruncate(node_->fd, static_cast<off_t>(end)) != 0)
        return Status::FromErrno(errno, "allocate " + path());
      node_->size = end;
    }
    return Status::OK();
  }

  Status Truncate(uint64_t size) override {
    std::lock_guard<std::mutex> l(env_->mu_);
    ISAM_RETURN_IF_ERROR(Enter(Op::kTruncate));
    if (!writable_) return Status::Error(ISAM_ACCESS_DENIED, "truncate " + path());
    if (::ftruncate(node_->fd, static_cast<off_t>(size)) != 0)
      return Status::FromErrno(errno, "truncate " + path());
    node_->size = size;
    return Status::OK();
  }

  // Replaces the handle's single view of the file. A length of 0 drops the view and yields a null
  // base. If the new mapping cannot be made, the old one stays valid.
  Status Map(uint64_t length, uint8_t** base) override {
    std::lock_guard<std::mutex> l(env_->mu_);
    ISAM_RETURN_IF_ERROR(Enter(Op::kMap));
    if (length > node_->size)
      return Status::Error(ISAM_BAD_ARGUMENT, "map past the end of " + path());
    void* fresh = nullptr;
    if (length > 0) {
      int prot = PROT_READ | (writable_ ? PROT_WRITE : 0);
      fresh = ::mmap(nullptr, length, prot, MAP_SHARED, node_->fd, 0);
      if (fresh == MAP_FAILED) return Status::FromErrno(errno, "map " + path());
    }
    // The new view is placed before the old one goes, so it never lands
    // at the old address: a stale pointer faults or reads the wrong bytes.
    if (map_ != nullptr) ::munmap(map_, map_len_);
    map_ = fresh;
    map_len_ = length;
    *base = static_cast<uint8_t*>(fresh);
    return Status::OK();
  }

  // Does not pass through Enter, so it takes no number, meets no injected fault and still answers
  // after a power cut.
  Status Stat(FileStat* out) override {
    std::lock_guard<std::mutex> l(env_->mu_);
    *out = node_->stat;
    return Status::OK();
  }

  Status SetOwnerAndMode(const FileStat& want) override {
    std::lock_guard<std::mutex> l(env_->mu_);
    node_->stat.owner = want.owner;
    node_->stat.group = want.group;
    // Only the permission and set-id/sticky bits are kept; device and inode stay the Node's own.
    node_->stat.mode = want.mode & 07777;
    return Status::OK();
  }

  Status RealPath(std::string* real) override {
    *real = path();  // no links on this disk
    return Status::OK();
  }

  Status LockRange(uint64_t offset, uint64_t length, bool exclusive, bool patient) override {
    (void)patient;  // nothing here goes away by waiting
    std::lock_guard<std::mutex> l(env_->mu_);
    ISAM_RETURN_IF_ERROR(Enter(Op::kLock));
    const uint64_t end = length == 0 ? ~uint64_t{0} : offset + length;
    // Checked before anything is dropped, so a refused request leaves this handle's own locks as
    // they were.
    if (Conflict(offset, end, exclusive) != nullptr) return Status::Error(ISAM_LOCKED, path());
    // Own locks inside the range give way to the new one. Asking again with another `exclusive`
    // therefore converts the lock, where keeping both would leave the old exclusive one blocking
    // others.
    DropLocks(offset, end);
    node_->locks.push_back({owner_, offset, end, exclusive});
    return Status::OK();
  }

  // Never fails and is not counted. A lock that only partly lies in the range is kept whole.
  Status UnlockRange(uint64_t offset, uint64_t length) override {
    std::lock_guard<std::mutex> l(env_->mu_);
    DropLocks(offset, length == 0 ? ~uint64_t{0} : offset + length);
    return Status::OK();
  }

  // Asks about a conflict without taking a lock, but counts as a lock call. With no conflict,
  // *found_start and *found_length are not written. A lock that runs to the end is reported with
  // length 0, the same convention as in the arguments.
  Status FindLock(uint64_t offset, uint64_t length, bool exclusive, bool* found,
                  uint64_t* found_start, uint64_t* found_length) override {
    std::lock_guard<std::mutex> l(env_->mu_);
    ISAM_RETURN_IF_ERROR(Enter(Op::kLock));
    const FaultEnv::Node::RangeLock* c =
        Conflict(offset, length == 0 ? ~uint64_t{0} : offset + length, exclusive);
    *found = c != nullptr;
    if (c != nullptr) {
      if (found_start != nullptr) *found_start = c->start;
      if (found_length != nullptr) *found_length = c->end == ~uint64_t{0} ? 0 : c->end - c->start;
    }
    return Status::OK();
  }

 private:
  // REQUIRES: env_->mu_ held.  Another File's lock over part of [start,
  // end) that one taken `exclusive`ly would conflict with.
  const FaultEnv::Node::RangeLock* Conflict(uint64_t start, uint64_t end, bool exclusive) const {
    for (const FaultEnv::Node::RangeLock& r : node_->locks) {
      // Ranges are half-open, so [100, 101) and [101, 102) do not meet. Two shared locks never
      // conflict. Owners are handles and not processes, so two handles on one file in the same
      // process can refuse each other.
      if (r.owner != owner_ && r.start < end && start < r.end && (exclusive || r.exclusive))
        return &r;
    }
    return nullptr;
  }
  // REQUIRES: env_->mu_ held.  Drops this File's locks that lie within
  // [start, end) (the engine never splits a lock it took).
  void DropLocks(uint64_t start, uint64_t end) {
    std::erase_if(node_->locks, [&](const FaultEnv::Node::RangeLock& r) {
      return r.owner == owner_ && start <= r.start && r.end <= end;
    });
  }

  // REQUIRES: env_->mu_ held.
  // An injected fault names the call and the file, so a test can check
  // that the engine passes both on.
  Status Enter(Op op) {
    // Comes before the Env's own Enter, so a call on a handle lost in a cut neither moves the
    // counters nor meets a planned fault.
    if (epoch_ != env_->epoch_) return Status::IoError("file lost in a power cut: " + path());
    return Named(env_->Enter(op), std::string(Verb(op)) + " " + path());
  }
  static const char* Verb(Op op) { return OpName(op); }

  // Applies the quota to growing the file to `end` bytes.
  Status Grow(uint64_t end, const char* what) {
    // Only growth is charged, since the present size is already part of the used bytes. With a
    // quota of 1000 and 900 used, a file of 300 may grow to 400 (exactly 1000) but not to 450.
    if (end <= node_->size || node_->in_memory) return Status::OK();
    const uint64_t used = env_->UsedBytesLocked();
    if (used + (end - node_->size) > env_->quota_)
      return Status::Error(ISAM_DISK_FULL, what + path());
    return Status::OK();
  }

  FaultEnv* env_;
  std::shared_ptr<FaultEnv::Node> node_;
  bool writable_;
  uint64_t epoch_;
  uint64_t owner_;
  void* map_ = nullptr;
  size_t map_len_ = 0;
};

FaultEnv::FaultEnv() = default;
FaultEnv::~FaultEnv() = default;

// REQUIRES: mu_ held. The list all_ holds weak references: it lets the quota see files without a
// name, such as temporary ones, without keeping them alive.
std::shared_ptr<FaultEnv::Node> FaultEnv::NewNode() {
  auto node = std::make_shared<Node>();
  node->fd = NewMemfd();
  node->stat.device = 1;
  node->stat.inode = next_inode_++;
  all_.push_back(node);
  return node;
}

// REQUIRES: mu_ held. Numbers the call and then compares it with the planned fault. A fault is not
// used up: the call numbered `at` and all later ones of that kind fail until ClearFaults, as if
// the machine had stopped there.
Status FaultEnv::Enter(Op op) {
  const auto k = static_cast<size_t>(op);
  const uint64_t n = ++counts_[k];
  if (faults_[k].at != 0 && n >= faults_[k].at)
    return Status::Error(faults_[k].code, "injected fault");
  return Status::OK();
}

// REQUIRES: mu_ held. A removed file still counts while a handle keeps its Node alive, as on a
// real disk. Expired entries are pruned on the way.
uint64_t FaultEnv::UsedBytesLocked() {
  uint64_t used = 0;
  std::erase_if(all_, [](const std::weak_ptr<Node>& w) { return w.expired(); });
  for (const auto& w : all_) {
    if (auto n = w.lock()) used += n->size;
  }
  return used;
}

// Finds or creates the Node for a path. The two creating modes insist that the path is free, the
// others that it exists. A new name is in place at once and survives a power cut, even if the
// bytes behind it do not.
Status FaultEnv::Open(const std::string& path, OpenMode mode, std::unique_ptr<File>* file) {
  std::lock_guard<std::mutex> l(mu_);
  ISAM_RETURN_IF_ERROR(Named(Enter(Op::kOpen), "open " + path));
  auto it = files_.find(path);
  std::shared_ptr<Node> node;
  const bool create = mode == OpenMode::kCreateNew || mode == OpenMode::kCreatePrivate;
  if (create) {
    if (it != files_.end()) return Status::Error(ISAM_FILE_EXISTS, "open " + path);
    node = NewNode();
    if (mode == OpenMode::kCreatePrivate) node->stat.mode = 0600;
    files_[path] = node;
  } else {
    if (it == files_.end()) return Status::Error(ISAM_FILE_NOT_FOUND, "open " + path);
    node = it->second;
  }
  const bool writable =
      mode != OpenMode::kExistingReadOnly && mode != OpenMode::kExistingReadOnlyNoFollow;
  file->reset(new FaultFile(this, path, std::move(node), writable));
  return Status::OK();
}

// The Node gets no entry in files_, so it goes with its handle, but it comes from NewNode and so
// counts against the quota.
Status FaultEnv::OpenTemporary(const std::string& near_path, std::unique_ptr<File>* file) {
  std::lock_guard<std::mutex> l(mu_);
  ISAM_RETURN_IF_ERROR(Enter(Op::kOpen));
  file->reset(new FaultFile(this, near_path + " (temporary)", NewNode(), true));
  return Status::OK();
}

Status FaultEnv::OpenMemory(const std::string& name, std::unique_ptr<File>* file) {
  std::lock_guard<std::mutex> l(mu_);
  ISAM_RETURN_IF_ERROR(Enter(Op::kOpen));
  // Made without NewNode, so it is missing from all_ and adds nothing to the used bytes; in_memory
  // exempts its own growth from the quota as well.
  auto node = std::make_shared<Node>();
  node->fd = NewMemfd();
  node->in_memory = true;
  file->reset(new FaultFile(this, name + " (in memory)", std::move(node), true));
  return Status::OK();
}

bool FaultEnv::Exists(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  return files_.count(path) != 0;
}

Status FaultEnv::Remove(const std::string& path) {
  std::shared_ptr<Node> doomed;  // dies after the lock is released
  std::lock_guard<std::mutex> l(mu_);
  ISAM_RETURN_IF_ERROR(Named(Enter(Op::kRemove), "remove " + path));
  auto it = files_.find(path);
  if (it == files_.end()) return Status::Error(ISAM_FILE_NOT_FOUND, "remove " + path);
  doomed = std::move(it->second);
  files_.erase(it);
  return Status::OK();
}

Status FaultEnv::Rename(const std::string& from, const std::string& to) {
  // Declared before the lock guard so that it is destroyed after the mutex is released. Handles
  // still open on the replaced file keep its Node.
  std::shared_ptr<Node> replaced;
  std::lock_guard<std::mutex> l(mu_);
  ISAM_RETURN_IF_ERROR(Named(Enter(Op::kRename), "rename " + from));
  auto it = files_.find(from);
  if (it == files_.end()) return Status::Error(ISAM_FILE_NOT_FOUND, "rename " + from);
  if (from == to) return Status::OK();
  std::shared_ptr<Node> node = std::move(it->second);
  files_.erase(it);
  auto& slot = files_[to];
  replaced = std::move(slot);
  // The whole Node moves, with its durable bytes, so a power cut after the rename mixes the two
  // states of the renamed file and never brings back the replaced one.
  slot = std::move(node);
  return Status::OK();
}

// Only counts and may fail: creations, renames and removals take effect at once here and are not
// undone by a power cut.
Status FaultEnv::SyncDirectoryOf(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  return Named(Enter(Op::kSyncDirectory), "sync the directory of " + path);
}

// The clock stands still except for AdvanceMicros and the time charged to each sync, so timing in
// a test is repeatable.
uint64_t FaultEnv::NowMicros() {
  std::lock_guard<std::mutex> l(mu_);
  return now_;
}

std::string FaultEnv::BootId() {
  std::lock_guard<std::mutex> l(mu_);
  return "fault-env-boot-" + std::to_string(boot_);
}

// Changes the boot id alone. Unlike a power cut, it leaves open handles, locks and unsynced bytes
// as they are.
void FaultEnv::Reboot() {
  std::lock_guard<std::mutex> l(mu_);
  ++boot_;
}

void FaultEnv::AdvanceMicros(uint64_t micros) {
  std::lock_guard<std::mutex> l(mu_);
  now_ += micros;
}

void FaultEnv::SetSyncMicros(uint64_t micros) {
  std::lock_guard<std::mutex> l(mu_);
  sync_micros_ = micros;
}

// Counts from now, with n = 0 taken as 1, and replaces an earlier fault of the same kind. After 5
// writes, n = 3 sets `at` to 8: writes 6 and 7 pass, and the 8th and later ones fail.
void FaultEnv::FailNth(Op op, uint64_t n, int16_t code) {
  std::lock_guard<std::mutex> l(mu_);
  const auto k = static_cast<size_t>(op);
  faults_[k].at = counts_[k] + std::max<uint64_t>(n, 1);
  faults_[k].code = code;
}

// Also cancels a cut planned by PowerCutAtSync. The counters keep their values.
void FaultEnv::ClearFaults() {
  std::lock_guard<std::mutex> l(mu_);
  faults_ = {};
  cut_at_sync_ = 0;
}

void FaultEnv::SetQuota(uint64_t total_bytes) {
  std::lock_guard<std::mutex> l(mu_);
  quota_ = total_bytes;
}

uint64_t FaultEnv::Count(Op op) const {
  std::lock_guard<std::mutex> l(mu_);
  return counts_[static_cast<size_t>(op)];
}

void FaultEnv::ResetCounts() {
  std::lock_guard<std::mutex> l(mu_);
  for (size_t k = 0; k < kOpKinds; ++k) {
    // Keep pending faults at the same distance from the new zero.
    if (faults_[k].at != 0)
      faults_[k].at = faults_[k].at > counts_[k] ? faults_[k].at - counts_[k] : 1;
    counts_[k] = 0;
  }
}

uint64_t FaultEnv::UsedBytes() const {
  std::lock_guard<std::mutex> l(mu_);
  // The cast is needed because counting also prunes expired entries from all_.
  return const_cast<FaultEnv*>(this)->UsedBytesLocked();
}

void FaultEnv::SimulatePowerCut(uint64_t seed) {
  std::lock_guard<std::mutex> l(mu_);
  PowerCutLocked(seed);
}

// Plans a cut inside the n-th sync from now, with 0 taken as 1. Sync carries it out.
void FaultEnv::PowerCutAtSync(uint64_t n, uint64_t seed) {
  std::lock_guard<std::mutex> l(mu_);
  cut_at_sync_ = counts_[static_cast<size_t>(Op::kSync)] + std::max<uint64_t>(n, 1);
  cut_seed_ = seed;
}

// REQUIRES: mu_ held. Rebuilds each named file from its durable and current bytes. The size is
// taken whole from one of the two, then each changed sector from either. Say a file had 2 sectors
// synced and has 3 now: with the old size the third is gone, with the new size it holds either its
// new bytes or zeros.
void FaultEnv::PowerCutLocked(uint64_t seed) {
  std::mt19937_64 rng(seed);
  ++epoch_;  // every File opened so far is now invalid
  ++boot_;   // and the machine restarts
  for (auto& [path, node] : files_) {
    std::string current;
    if (!ReadAll(node->fd, node->size, &current).ok()) std::abort();
    const std::string& old = node->durable;
    const uint64_t size = (rng() & 1) != 0 ? current.size() : old.size();
    // Both versions padded with zeros to the larger size, so every sector
    // has an old and a new state.
    const size_t span = std::max({current.size(), old.size(), static_cast<size_t>(size)});
    std::string now_bytes = current, then_bytes = old;
    now_bytes.resize(span, '\0');
    then_bytes.resize(span, '\0');
    std::string cut(size, '\0');
    for (uint64_t s = 0; s < size; s += kSectorSize) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(size - s, kSectorSize));
      const char* a = now_bytes.data() + s;
      const char* b = then_bytes.data() + s;
      const bool same = std::memcmp(a, b, n) == 0;
      // Unsynced sectors are chosen one by one, so a write over several of them can survive in
      // part and out of order.
      std::memcpy(&cut[s], same || (rng() & 1) != 0 ? a : b, n);
    }
    // A fresh memfd, so mappings of the old File objects no longer reach
    // the disk.
    ::close(node->fd);
    node->fd = NewMemfd();
    if (!WriteAll(node->fd, 0, cut.data(), cut.size()).ok() ||
        ::ftruncate(node->fd, static_cast<off_t>(size)) != 0)
      std::abort();
    node->size = size;
    // What survived is now on the disk for good: a second cut with no writes in between changes
    // nothing.
    node->durable = cut;
    // The holders of these locks died with the machine, and their handles may be destroyed only
    // later.
    node->locks.clear();
  }
}

// The bytes a reader would see now, unsynced writes included; false if there is no such file.
bool FaultEnv::GetContents(const std::string& path, std::string* bytes) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return false;
  return ReadAll(it->second->fd, it->second->size, bytes).ok();
}

// The bytes as of the last sync, power cut or SetContents, without later writes.
bool FaultEnv::GetDurable(const std::string& path, std::string* bytes) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return false;
  *bytes = it->second->durable;
  return true;
}

// Puts the bytes in place as if already synced, creating the file if needed, with no call counted,
// no fault and no quota. An existing Node is reused, so handles open on it see the new bytes.
void FaultEnv::SetContents(const std::string& path, const std::string& bytes) {
  std::lock_guard<std::mutex> l(mu_);
  auto& node = files_[path];
  if (!node) node = NewNode();
  if (::ftruncate(node->fd, static_cast<off_t>(bytes.size())) != 0 ||
      !WriteAll(node->fd, 0, bytes.data(), bytes.size()).ok())
    std::abort();
  node->size = bytes.size();
  node->durable = bytes;
}

// Names only: temporary and in-memory files have no entry in files_ and do not appear.
std::vector<std::string> FaultEnv::ListFiles() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> names;
  for (const auto& [path, node] : files_) names.push_back(path);
  return names;
}

}  // namespace isam::testing
