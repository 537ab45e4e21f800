// A host whose CDRDatabase lives at namespace scope, so its destructor (and
// Done()) runs while the process exits, after the thread's thread_local
// objects are gone.  Run by static_database_test:
//
//   static_database_child MODE BASE
//
// MODE "fails": OpenDb(BASE) is expected to fail (no catalogue, or one
// held by another process).  MODE "opens": OpenDb(BASE) is expected to
// succeed, BASE holding the chunks 2 and 1 of afile 1, which are restored
// once in main and once more from a static destructor that runs before the
// database's own.  MODE "reopens": as "opens", and that static destructor
// then closes the catalogue, opens it once more and adds afile 9.  Exit
// status 0 and nothing on standard error is the pass;
// a wrong outcome is a line on standard error and status 1.
#include <cstdio>
#include <cstring>
#include <list>
#include <string>

#include "drcatalog.h"

namespace {

CDRDatabase g_database;

bool RestoresInOrder() {
  std::list<AFileChunkMapRec> chunks;
  if (g_database.GetChunksToRestore(1, &chunks) != 0 || chunks.size() != 2) return false;
  return chunks.front().chunkId == 1 && chunks.back().chunkId == 2;
}

// Destroyed before g_database (constructed after it), and after every
// static object that the library or the engine made once main had begun.
struct RestoreAtExit {
  bool armed = false;
  std::string reopen;  // the base to open once more, or empty
  ~RestoreAtExit() {
    if (armed && !RestoresInOrder()) std::fputs("restore at exit: wrong chunks\n", stderr);
    if (reopen.empty()) return;
    g_database.Done();
    AFileMetaDataRec meta;
    std::memset(&meta, 0, sizeof meta);
    meta.afileId = 9;
    if (!g_database.Init() || !g_database.OpenDb(reopen) || g_database.AddAFileMetaData(&meta) != 0)
      std::fputs("reopen at exit failed\n", stderr);
  }
} g_restore_at_exit;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: static_database_child fails|opens|reopens BASE\n", stderr);
    return 2;
  }
  const bool reopens = std::strcmp(argv[1], "reopens") == 0;
  const bool opens = reopens || std::strcmp(argv[1], "opens") == 0;
  if (!g_database.Init()) {
    std::fputs("Init failed\n", stderr);
    return 1;
  }
  if (g_database.OpenDb(argv[2]) != opens) {
    std::fputs(opens ? "OpenDb failed\n" : "OpenDb succeeded\n", stderr);
    return 1;
  }
  if (opens) {
    if (!RestoresInOrder()) {
      std::fputs("restore: wrong chunks\n", stderr);
      return 1;
    }
    g_restore_at_exit.armed = true;
    if (reopens) g_restore_at_exit.reopen = argv[2];
  }
  return 0;  // exit(): the destructors above run now
}
