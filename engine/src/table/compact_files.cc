#include "table/compact_files.h"

#include <cstdio>
#include <cstring>

namespace isam {
namespace {

constexpr size_t kNameMax = 255;  // bytes in one path component (NAME_MAX)
constexpr char kSuffix[] = ".compact";

// FNV-1a, 64 bits: stable across builds and machines, as the name must be.
uint64_t NameHash(const std::string& name) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : name) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace

std::string CompactTempPath(const std::string& real_path) {
  const size_t slash = real_path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : real_path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? real_path : real_path.substr(slash + 1);
  const size_t suffix = sizeof kSuffix - 1;
  if (name.size() + suffix <= kNameMax) return dir + name + kSuffix;
  char hash[18];
  std::snprintf(hash, sizeof hash, ".%016llx", static_cast<unsigned long long>(NameHash(name)));
  const size_t keep = kNameMax - suffix - (sizeof hash - 1);
  return dir + name.substr(0, keep) + hash + kSuffix;
}

void RemoveCompactLeftover(Env* env, DataFile* data) {
  std::string real;
  if (!data->RealPath(&real).ok()) return;
  const std::string path = CompactTempPath(real);
  if (!env->Exists(path)) return;
  uint8_t pairing[kPairingIdLength];
  bool creation_stub = false;
  const Status peek = DataFile::PeekPairingId(env, path, pairing, &creation_stub);
  // Ours: a data file of this very table, or what a compaction killed while
  // it was creating the file leaves before either header copy is whole.
  const bool stub = peek.is(ISAM_CORRUPT) && creation_stub;
  if (!peek.ok() && !stub) return;
  if (peek.ok() && std::memcmp(pairing, data->pairing_id(), kPairingIdLength) != 0) return;
  // A failure leaves the file; the next compaction then reports the name.
  env->Remove(path).IgnoreError();
}

}  // namespace isam
