// drbench_index_fill: how full the B+tree pages of index files are.
//
//   drbench_index_fill FILE.idx...
//
// Reads each index file as it lies on disk (after a close, or a kill: the
// header's trees are those of its last checkpoint) and walks every tree
// from its root, printing per key the leaves, their entries, the fill (the
// entries over the leaves' capacity), the internal pages, and per file the
// pages allocated and the free pages listed.  Page layouts: docs/file-format.md,
// "Index file".  Nothing is checked beyond what the walk needs: verify the
// file with drcat first if in doubt.
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kPage = 4096;
constexpr uint32_t kNodeHeader = 24;

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint64_t U64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

bool ReadPage(int fd, uint64_t page, uint8_t* out) {
  return pread(fd, out, kPage, static_cast<off_t>(page * kPage)) == static_cast<ssize_t>(kPage);
}

int Report(const char* path) {
  const int fd = open(path, O_RDONLY);
  if (fd < 0) {
    std::perror(path);
    return 1;
  }
  std::vector<uint8_t> header(kPage), page(kPage);
  if (!ReadPage(fd, 0, header.data()) || std::memcmp(header.data(), "DRCIDX01", 8) != 0) {
    std::fprintf(stderr, "%s: not an index file\n", path);
    close(fd);
    return 1;
  }
  const uint64_t pages = U64(&header[56]);
  const uint16_t keys = U16(&header[64]);
  std::printf("%s: %" PRIu64 " pages allocated (%.1f MiB), %" PRIu64 " listed free, clean %u\n",
              path, pages, static_cast<double>(pages) * kPage / (1 << 20), U64(&header[856]),
              header[32]);
  int rc = 0;
  for (uint16_t k = 0; k < keys; ++k) {
    const uint8_t* t = &header[72 + 24 * k];
    uint64_t root = U64(t);
    if (root == 0) {
      std::printf("  key %u: empty\n", k);
      continue;
    }
    uint64_t leaves = 0, entries = 0, internal = 0, key_length = 0;
    std::vector<uint64_t> level{root}, next;
    bool bad = false;
    while (!level.empty() && !bad) {
      next.clear();
      for (const uint64_t p : level) {
        if (p == 0 || p >= pages || !ReadPage(fd, p, page.data())) {
          bad = true;
          break;
        }
        const uint32_t n = U16(&page[8]);
        key_length = U16(&page[10]);
        if (page[4] == 1) {
          ++leaves;
          entries += n;
        } else {
          ++internal;
          for (uint32_t i = 0; i < n; ++i) {
            next.push_back(U64(&page[kNodeHeader + i * (key_length + 8) + key_length]));
          }
        }
      }
      level.swap(next);
    }
    if (bad) {
      std::fprintf(stderr, "%s: key %u: a page out of range or unreadable\n", path, k);
      rc = 1;
      continue;
    }
    const uint64_t capacity = (kPage - kNodeHeader) / (key_length + 8);
    std::printf("  key %u: %" PRIu64 "-byte keys, %" PRIu64 " entries in %" PRIu64
                " leaves (%.1f a leaf of %" PRIu64 ", fill %.1f%%), %" PRIu64 " internal pages\n",
                k, key_length, entries, leaves,
                static_cast<double>(entries) / static_cast<double>(leaves), capacity,
                100.0 * static_cast<double>(entries) / static_cast<double>(leaves * capacity),
                internal);
  }
  close(fd);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: drbench_index_fill FILE.idx...\n");
    return 2;
  }
  int rc = 0;
  for (int i = 1; i < argc; ++i) rc |= Report(argv[i]);
  return rc;
}
