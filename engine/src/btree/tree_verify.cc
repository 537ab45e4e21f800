// Tree: the full consistency walk behind IndexFile::Verify.  Each page is
// copied out of the cache before its children are visited, so the walk pins
// one page at a time whatever the height.
#include <cstring>
#include <vector>

#include "btree/index_file_impl.h"
#include "btree/node_format.h"
#include "btree/tree.h"

namespace isam {
namespace {

struct Walk {
  const std::function<void(uint64_t, const std::string&)>* report;
  size_t findings = 0;
  uint64_t entries = 0;
  std::vector<bool> seen;
  std::vector<uint8_t> last_key;
  bool have_last = false;
  Status failed;  // the walk itself could not go on (no memory)

  void Note(uint64_t page, const std::string& msg) {
    ++findings;
    (*report)(page, msg);
  }
};

}  // namespace

size_t Tree::Verify(const std::function<void(uint64_t page, const std::string& message)>& report,
                    Status* failed) {
  const TreeMeta& m = meta();
  Walk w;
  w.report = &report;
  const std::string who = "key " + std::to_string(k_) + ": ";
  if (m.root == 0) {
    if (m.entries != 0) w.Note(0, who + "empty tree with a nonzero entry count");
    return w.findings;
  }
  w.seen.assign(file_->header.page_count, false);
  w.last_key.resize(kl_);

  // Explicit recursion over (page, level, lower bound, upper bound); the
  // bounds are copies, nullptr when open.
  std::function<void(uint64_t, uint32_t, const uint8_t*, const uint8_t*)> visit =
      [&](uint64_t page, uint32_t level, const uint8_t* lo, const uint8_t* hi) {
        if (!w.failed.ok()) return;
        if (page == 0 || page >= file_->header.page_count) {
          w.Note(page, who + "child page number out of range");
          return;
        }
        if (w.seen[page]) {
          w.Note(page, who + "page reached twice");
          return;
        }
        w.seen[page] = true;
        std::vector<uint8_t> copy(kIndexPageSize);
        {
          PageRef ref;
          Status st = FetchNode(page, level, &ref);
          if (st.is(ISAM_NO_MEMORY)) {
            // Says nothing of the page: the check stops, failed.
            w.failed = st;
            return;
          }
          if (!st.ok()) {
            w.Note(page, who + st.ToString());
            return;
          }
          std::memcpy(copy.data(), ref.data(), kIndexPageSize);
        }
        NodeView v(copy.data(), kl_);
        const uint32_t n = v.count();
        // Entry 0 of an internal page is not a bound; every leaf key is.
        for (uint32_t i = level == 0 ? 1 : 2; i < n; ++i) {
          if (std::memcmp(v.key(i - 1), v.key(i), kl_) >= 0) {
            w.Note(page, who + "keys out of order at entry " + std::to_string(i));
          }
        }
        for (uint32_t i = level == 0 ? 0 : 1; i < n; ++i) {
          if ((lo != nullptr && std::memcmp(v.key(i), lo, kl_) < 0) ||
              (hi != nullptr && std::memcmp(v.key(i), hi, kl_) >= 0)) {
            w.Note(page, who + "key outside its parent's bounds at entry " + std::to_string(i));
          }
        }
        if (level == 0) {
          for (uint32_t i = 0; i < n; ++i) {
            if (w.have_last && std::memcmp(w.last_key.data(), v.key(i), kl_) >= 0) {
              w.Note(page, who + "key not above the previous leaf's keys");
            }
            std::memcpy(w.last_key.data(), v.key(i), kl_);
            w.have_last = true;
          }
          w.entries += n;
          return;
        }
        for (uint32_t i = 0; i < n; ++i) {
          const uint8_t* clo = i == 0 ? lo : v.key(i);
          const uint8_t* chi = i + 1 < n ? v.key(i + 1) : hi;
          visit(v.value(i), level - 1, clo, chi);
        }
      };
  visit(m.root, m.height - 1, nullptr, nullptr);
  if (!w.failed.ok()) {
    *failed = w.failed;
    return w.findings;
  }
  if (w.entries != m.entries) {
    w.Note(m.root, who + "header counts " + std::to_string(m.entries) + " entries, tree holds " +
                       std::to_string(w.entries));
  }
  return w.findings;
}

}  // namespace isam
