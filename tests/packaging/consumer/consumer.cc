// A program built against an installed drcatalog: creates a catalogue under
// the base path given as its argument, stores an OML data record, reopens
// the catalogue and finds the record again, then once more through the
// read-only open of drcatalog_maintenance.h.  Exit 0 when all of that works.
#include <cstdio>
#include <cstring>
#include <string>

#include "drcatalog.h"
#include "drcatalog_maintenance.h"
#include "isam.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: consumer BASE\n");
    return 2;
  }
  const std::string base = argv[1];
  OMLDataRec record;
  std::memset(&record, 0, sizeof record);
  std::memcpy(&record, "installed", 9);
  reinterpret_cast<unsigned char*>(&record)[100] = 0x42;
  {
    CDRDatabase db;
    if (!db.Init() || !db.CreateDb(base)) {
      std::fprintf(stderr, "consumer: cannot create %s\n", base.c_str());
      return 1;
    }
    const int st = db.AddOMLData(&record);
    db.Done();
    if (st != 0) {
      std::fprintf(stderr, "consumer: add: %s\n", isam_status_text(st));
      return 1;
    }
  }
  CDRDatabase db;
  if (!db.Init(base)) {
    std::fprintf(stderr, "consumer: cannot open %s\n", base.c_str());
    return 1;
  }
  OMLDataRec found;
  std::memset(&found, 0, sizeof found);
  char name[] = "installed";
  const int st = db.GetOMLDataInfo(name, &found);
  db.Done();
  if (st != 0 || std::memcmp(&found, &record, sizeof record) != 0) {
    std::fprintf(stderr, "consumer: lookup: %s\n", isam_status_text(st));
    return 1;
  }
  CDRDatabase reader;
  const bool read_only = reader.Init() && drcatalog::OpenCatalogueReadOnly(reader, base);
  const int read_st = read_only ? reader.GetOMLDataInfo(name, &found) : -1;
  reader.Done();
  if (read_st != 0) {
    std::fprintf(stderr, "consumer: read-only open of %s failed\n", base.c_str());
    return 1;
  }
  std::printf("consumer: ok\n");
  return 0;
}
