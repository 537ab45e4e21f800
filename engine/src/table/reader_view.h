// ReaderView: a read-only table's side of readers beside a writer
// (docs/durability.md): its anchor on the index file (reader_anchor.h), the
// age of its view's cut S, whether its view is stale, and the live view
// moving forward with the index.  The Table holds one and keeps the
// judgement of what a failure does to it (broken) and the reopen.
//
// The view works on the table's data file and index keeper; the data file
// is passed to each call, since the table replaces it when it opens again.
// Every call is made under the engine's lock.
#pragma once

#include <cstdint>
#include <string>

#include "data/data_file.h"
#include "io/env.h"
#include "isam.h"
#include "table/index_keeper.h"
#include "table/reader_anchor.h"
#include "util/status.h"

namespace isam {

class ReaderView {
 public:
  // Refers to the table's Env, paths and index keeper, which outlive it.
  ReaderView(Env* env, const std::string& data_path, const std::string& index_path,
             IndexKeeper& index)
      : env_(env), data_path_(data_path), index_path_(index_path), index_(index) {}

  // Takes the presence byte on the index file (ReaderAnchor::Open), before
  // the data file is opened.
  Status Open() { return anchor_.Open(env_, index_path_); }
  // At open, before the index is levelled: holds the reader slot of the
  // checkpoint the index file opened at (`*index_open`: how that open
  // went), moving the view of `data` forward to it if it is newer, and
  // fixes S's age.  A checkpoint whose slot could not be held is not read:
  // *index_open becomes ISAM_CORRUPT, so the level rebuilds.
  Status Anchor(DataFile* data, Status* index_open);
  // Once the index is level: takes or drops the anchor's own reader slot
  // by whether the index reads a checkpoint of the file.
  Status Settle() { return anchor_.OwnIndex(!index_.reads_checkpoint()); }

  // Whether `data`'s view was built in another state of the files than the
  // one they are in now (GroupMember::ReaderStale).
  Status Stale(DataFile* data, bool* stale) const;
  // Whether the data file at the path is no longer `data` (the writer
  // replaced it by rename: a compaction).
  Status Replaced(DataFile* data, bool* replaced) const;
  // Moves `data`'s live view forward to `cut` and the index with it; with
  // `reanchor`, the index moves to a newer checkpoint within the view.  A
  // failure leaves the index out of step with the view.
  Status Follow(DataFile* data, uint64_t cut, bool reanchor);

  // The live fields of isam_table_info for the live view of `data`.
  Status Info(DataFile* data, isam_table_info* info) const;

  void Release() { anchor_.Release(); }

 private:
  Env* env_;
  const std::string& data_path_;
  const std::string& index_path_;
  IndexKeeper& index_;
  // The locks on the index file; counting readers takes a lock of its own.
  mutable ReaderAnchor anchor_;
  // Env clock when a live view's cut was last fixed (the age of S).
  uint64_t snapshot_micros_ = 0;
};

}  // namespace isam
