// A host that creates a catalogue and closes it, killed part-way by
// kill_at_call_preload (preloaded by interrupted_create_test):
//
//   killed_create_child BASE
//
// Exit 0 when the create and the close both went through, 1 when the
// create failed, 99 when the preloaded library ended it.
#include <dlfcn.h>

#include <cstring>

#include "drcatalog.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  CDRDatabase db;
  if (!db.Init()) return 1;
  // Counting starts here: the start of the engine is not the create's.
  void* arm = dlsym(RTLD_DEFAULT, "kill_at_call_arm");
  if (arm != nullptr) {
    void (*fn)();
    std::memcpy(&fn, &arm, sizeof fn);
    fn();
  }
  const bool created = db.CreateDb(argv[1]);
  db.Done();
  return created ? 0 : 1;
}
