// Table::Abandon: the close of a table copied into a forked child.
//
// Tempting but wrong: Close() with writes disabled.  Every step of a close
// writes into files the parent still has open: the data file's final sync
// point and clean header, the cut of its reserved space (the parent's
// mapping past the cut would fault), the index's dirty pages and its clean
// mark (pages of the child's moment, older than the parent's).  Destroying
// the two files instead writes nothing: neither DataFile nor IndexFile nor
// the page cache writes on destruction, and the descriptors' close keeps the
// parent's open file descriptions, and with them the parent's locks.
#include "table/table.h"

namespace isam {

void Table::Abandon() {
  if (reclaim_ != nullptr) reclaim_->Abandon();
  reclaim_.reset();
  current_ = {};
  data_.reset();
  index_.Release();
  view_.Release();
}

}  // namespace isam
