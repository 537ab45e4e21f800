// IndexFile: the ways to come by one — create, open, recreate over a
// damaged file, or a scratch file.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "btree/index_file_impl.h"
#include "io/lock_layout.h"
#include "io/writer_locks.h"

namespace isam {

namespace {

// 0 when the system does not say.
size_t PhysicalMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<size_t>(pages) * static_cast<size_t>(page_size);
}

}  // namespace

size_t EffectiveCacheBytes(size_t requested) {
  const size_t memory = PhysicalMemory();
  return memory == 0 ? requested : std::min(requested, memory / 16);
}

// A quarter: enough for one table's index of some 10^7 records to be
// cached whole (at 3x10^7 chunk map records, exact reads were well ahead
// of those with 1 GiB per file), while the rest of memory is left to the
// kernel's cache of the data files, which reads and adds map.  An index
// much larger than the budget is better served by the kernel's cache than
// by a larger budget, whose frames hold copies of the kernel's pages
// (docs/benchmarks.md, "One cache budget for every index file").
size_t DefaultCacheBudget() {
  const size_t memory = PhysicalMemory();
  return memory == 0 ? size_t{ISAM_DEFAULT_INDEX_CACHE_BYTES} : memory / 4;
}

namespace {

Status CheckSchema(const TableSchema& schema) {
  if (schema.keys.size() > ISAM_MAX_KEYS) {
    return Status::Error(ISAM_BAD_DEFINITION, "too many keys for an index file");
  }
  for (const KeySchema& k : schema.keys) {
    if (k.length == 0 || k.length > ISAM_MAX_KEY_LENGTH) {
      return Status::Error(ISAM_BAD_DEFINITION, "key length out of range");
    }
  }
  return Status::OK();
}

// ISAM_NO_MEMORY when the cache's frames cannot be had.
Status NewImpl(Env* env, const std::string& path, std::unique_ptr<File> file,
               const IndexFileOptions& options, std::unique_ptr<IndexFile::Impl>* out) {
  auto impl = std::make_unique<IndexFile::Impl>();
  impl->env = env;
  impl->path = path;
  impl->file = std::move(file);
  impl->options = options;
  const size_t bound =
      options.pool != nullptr ? options.cache_bytes : EffectiveCacheBytes(options.cache_bytes);
  ISAM_RETURN_IF_ERROR(PageCache::Make(impl->file.get(), impl.get(), kIndexPageSize, bound,
                                       &impl->cache, options.pool));
  *out = std::move(impl);
  return Status::OK();
}

// target + kRebuildSuffix, its file name shortened (and told apart by a
// hash of the whole) when that would pass NAME_MAX.
std::string RebuildPath(const std::string& target) {
  constexpr size_t kNameMax = 255;
  const size_t slash = target.rfind('/');
  const size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  const size_t suffix = std::strlen(kRebuildSuffix);
  if (target.size() - name_at + suffix <= kNameMax) return target + kRebuildSuffix;
  uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a of the name
  for (size_t i = name_at; i < target.size(); ++i) {
    h ^= static_cast<unsigned char>(target[i]);
    h *= 0x100000001b3ull;
  }
  char hash[18];
  std::snprintf(hash, sizeof hash, ".%016llx", static_cast<unsigned long long>(h));
  return target.substr(0, name_at + kNameMax - suffix - (sizeof hash - 1)) + hash + kRebuildSuffix;
}

void FreshHeader(IndexHeader* h, const TableSchema& schema,
                 const uint8_t pairing_id[kIndexPairingIdLength], bool clean) {
  *h = IndexHeader{};
  std::memcpy(h->pairing_id, pairing_id, kIndexPairingIdLength);
  h->schema = schema;
  h->clean = clean;
  h->trees.assign(schema.keys.size(), TreeMeta{});
}

}  // namespace

Status IndexFile::Create(Env* env, const std::string& path, const TableSchema& schema,
                         const uint8_t pairing_id[kIndexPairingIdLength],
                         const IndexFileOptions& options, std::unique_ptr<IndexFile>* out) {
  ISAM_RETURN_IF_ERROR(CheckSchema(schema));
  if (options.read_only) return Status::Error(ISAM_BAD_ARGUMENT, "create read-only " + path);
  std::unique_ptr<File> file;
  ISAM_RETURN_IF_ERROR(env->Open(path, OpenMode::kCreateNew, &file));
  ISAM_RETURN_IF_ERROR(TakeWriterLocks(file.get(), TableFileKind::kIndex, options.exclusive));
  std::unique_ptr<Impl> impl;
  ISAM_RETURN_IF_ERROR(NewImpl(env, path, std::move(file), options, &impl));
  FreshHeader(&impl->header, schema, pairing_id, true);
  impl->header.checkpoint = 1;
  impl->clean_at_open = true;
  impl->disk_clean = true;
  ISAM_RETURN_IF_ERROR(impl->WriteHeader());
  ISAM_RETURN_IF_ERROR(impl->file->Sync());
  ISAM_RETURN_IF_ERROR(env->SyncDirectoryOf(path));
  impl->AttachTrees();
  out->reset(new IndexFile(std::move(impl)));
  return Status::OK();
}

Status IndexFile::Open(Env* env, const std::string& path, const IndexFileOptions& options,
                       std::unique_ptr<IndexFile>* out, const uint8_t* pairing) {
  std::unique_ptr<File> file;
  ISAM_RETURN_IF_ERROR(env->Open(
      path, options.read_only ? OpenMode::kExistingReadOnly : OpenMode::kExisting, &file));
  ISAM_RETURN_IF_ERROR(options.read_only
                           ? file->LockRange(lock_layout::kPresenceByte, 1, false, true)
                           : TakeWriterLocks(file.get(), TableFileKind::kIndex, options.exclusive));
  std::vector<uint8_t> page(kIndexPageSize);
  size_t got = 0;
  ISAM_RETURN_IF_ERROR(file->Read(0, page.data(), kIndexPageSize, &got));
  if (!MayBeIndexHeader(page.data(), got, pairing)) {
    return Status::Error(ISAM_NOT_PAIRED,
                         path + " is not an index file (no index header); left as it is");
  }
  if (got != kIndexPageSize) return Status::Corrupt(path + " header: file too short");
  std::unique_ptr<Impl> impl;
  ISAM_RETURN_IF_ERROR(NewImpl(env, path, std::move(file), options, &impl));
  ISAM_RETURN_IF_ERROR(IndexHeader::Decode(page.data(), path, &impl->header));
  IndexHeader& h = impl->header;
  impl->clean_at_open = h.clean;
  if (h.version < kIndexFormatVersion) {
    // An older format names no checkpoint this engine can load: the open
    // takes it for an index out of date, and rebuilds it in this format.
    h.clean = false;
    h.checkpoint = 0;
  }
  if (h.clean || h.checkpoint != 0) {
    // A checkpoint vouches for every page it counts.
    uint64_t size = 0;
    ISAM_RETURN_IF_ERROR(impl->file->Size(&size));
    if (size / kIndexPageSize < h.page_count) {
      return Status::Corrupt(path + ": file cut short, " + std::to_string(size) + " bytes for " +
                             std::to_string(h.page_count) + " pages");
    }
  }
  // A reader never allocates a page of the file (what it changes lives in
  // the cache alone), so it reads the free list only when it verifies: at
  // 10^7 records the list is most of an open's time.
  if (h.checkpoint != 0) {
    if (options.read_only) {
      impl->free_list_put_off = true;
    } else {
      ISAM_RETURN_IF_ERROR(impl->LoadFreeList());
    }
  }
  impl->disk_clean = h.clean;
  impl->AttachTrees();
  out->reset(new IndexFile(std::move(impl)));
  return Status::OK();
}

Status IndexFile::Recreate(Env* env, const std::string& path, const TableSchema& schema,
                           const uint8_t pairing_id[kIndexPairingIdLength],
                           const IndexFileOptions& options, std::unique_ptr<IndexFile>* out,
                           const FileStat* like, const std::string& replace, Status* name_sync) {
  std::unique_ptr<IndexFile> made;
  ISAM_RETURN_IF_ERROR(CreateBeside(env, path, schema, pairing_id, options, &made, like, replace));
  ISAM_RETURN_IF_ERROR(made->Install(name_sync));
  *out = std::move(made);
  return Status::OK();
}

Status IndexFile::CreateBeside(Env* env, const std::string& path, const TableSchema& schema,
                               const uint8_t pairing_id[kIndexPairingIdLength],
                               const IndexFileOptions& options, std::unique_ptr<IndexFile>* out,
                               const FileStat* like, const std::string& replace) {
  ISAM_RETURN_IF_ERROR(CheckSchema(schema));
  if (options.read_only) return Status::Error(ISAM_ACCESS_DENIED, "recreate read-only " + path);
  const std::string& target = replace.empty() ? path : replace;
  // A leftover of a rebuild that was killed is only ever our own file;
  // removing the name never touches what a link there points at.
  const std::string fresh = RebuildPath(target);
  // Another opener's lock on the old file stands until the name is ours
  // (a caller that names `replace` holds the file open itself).
  std::unique_ptr<File> old;
  if (replace.empty() && env->Open(path, OpenMode::kExisting, &old).ok())
    ISAM_RETURN_IF_ERROR(old->Lock(true));
  if (env->Exists(fresh)) ISAM_RETURN_IF_ERROR(env->Remove(fresh));
  std::unique_ptr<File> file;
  ISAM_RETURN_IF_ERROR(env->Open(fresh, OpenMode::kCreateNew, &file));
  file->set_path(path);  // the index it is to be
  // The old file's locks, taken before the rename: the new file is never
  // under the name without them (a maintenance writer's presence lock
  // included, so that no reader opens it meanwhile).
  Status st = TakeWriterLocks(file.get(), TableFileKind::kIndex, options.exclusive);
  if (st.ok() && like != nullptr) {
    // The file of the table's owner, even when root rebuilds it; a caller
    // that may not give it away keeps the owner and takes the mode.
    st = file->SetOwnerAndMode(*like);
    FileStat self;
    if (st.is(ISAM_ACCESS_DENIED) && file->Stat(&self).ok())
      st = file->SetOwnerAndMode(FileStat{self.owner, self.group, like->mode, 1});
  }
  std::unique_ptr<Impl> impl;
  if (st.ok()) st = NewImpl(env, path, std::move(file), options, &impl);
  if (st.ok()) {
    FreshHeader(&impl->header, schema, pairing_id, false);
    st = impl->WriteHeader();
  }
  if (st.ok()) st = impl->file->Sync();
  if (!st.ok()) {
    impl.reset();
    env->Remove(fresh).IgnoreError();
    return st;
  }
  impl->beside = fresh;
  impl->install_at = target;
  impl->displaced = std::move(old);
  impl->changed = true;
  impl->AttachTrees();
  out->reset(new IndexFile(std::move(impl)));
  return Status::OK();
}

Status IndexFile::Install(Status* name_sync) {
  Impl& f = *impl_;
  if (f.beside.empty()) return Status::OK();
  // The new file takes the name: whatever was there (a damaged index, a
  // link, another name of a hard-linked file) is replaced, never written.
  ISAM_RETURN_IF_ERROR(f.env->Rename(f.beside, f.install_at));
  f.beside.clear();
  f.displaced.reset();
  // The new file is in place whether or not the name is durable.
  Status synced = f.env->SyncDirectoryOf(f.install_at);
  if (!synced.ok()) {
    if (name_sync == nullptr) return synced;
    *name_sync = synced;
  }
  return Status::OK();
}

namespace {

// An index in the scratch file `file`, never clean.
Status CreateScratch(Env* env, const std::string& name, std::unique_ptr<File> file,
                     const TableSchema& schema, const uint8_t pairing_id[kIndexPairingIdLength],
                     const IndexFileOptions& options, std::unique_ptr<IndexFile::Impl>* out) {
  IndexFileOptions o = options;
  o.read_only = false;  // the scratch file is ours to write
  std::unique_ptr<IndexFile::Impl> impl;
  ISAM_RETURN_IF_ERROR(NewImpl(env, name, std::move(file), o, &impl));
  impl->temporary = true;
  FreshHeader(&impl->header, schema, pairing_id, false);
  ISAM_RETURN_IF_ERROR(impl->WriteHeader());
  impl->changed = true;
  impl->AttachTrees();
  *out = std::move(impl);
  return Status::OK();
}

}  // namespace

Status IndexFile::CreateTemporary(Env* env, const std::string& near_path, const TableSchema& schema,
                                  const uint8_t pairing_id[kIndexPairingIdLength],
                                  const IndexFileOptions& options,
                                  std::unique_ptr<IndexFile>* out) {
  ISAM_RETURN_IF_ERROR(CheckSchema(schema));
  std::unique_ptr<File> file;
  ISAM_RETURN_IF_ERROR(env->OpenTemporary(near_path, &file));
  std::unique_ptr<Impl> impl;
  ISAM_RETURN_IF_ERROR(
      CreateScratch(env, near_path, std::move(file), schema, pairing_id, options, &impl));
  out->reset(new IndexFile(std::move(impl)));
  return Status::OK();
}

Status IndexFile::CreateInMemory(Env* env, const std::string& near_path, const TableSchema& schema,
                                 const uint8_t pairing_id[kIndexPairingIdLength],
                                 const IndexFileOptions& options, std::unique_ptr<IndexFile>* out) {
  ISAM_RETURN_IF_ERROR(CheckSchema(schema));
  std::unique_ptr<File> file;
  ISAM_RETURN_IF_ERROR(env->OpenMemory(near_path, &file));
  std::unique_ptr<Impl> impl;
  ISAM_RETURN_IF_ERROR(
      CreateScratch(env, near_path, std::move(file), schema, pairing_id, options, &impl));
  out->reset(new IndexFile(std::move(impl)));
  return Status::OK();
}

}  // namespace isam
