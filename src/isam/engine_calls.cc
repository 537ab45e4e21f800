/*
 * Passes each catalogue operation on to one ISAM engine call, turning an ifil definition into the
 * 16-bit file or key number the engine expects and its 16-bit status into an int. Start must
 * succeed before a table is opened, and the record and key calls need a table that OpenTable has
 * opened or created. No state is kept here: the current record and the running sets live in the
 * engine, so a call's result can depend on the calls before it.
 */
#include "isam/engine_calls.h"

#include "drcatalog_maintenance.h"

namespace drcatalog::engine {
namespace {

// Sizing hints of the engine's start-up call; fixed for the catalogue.
constexpr int16_t kIndexBuffers = 9;
constexpr int16_t kMaxFiles = 7;
constexpr int16_t kNodeSectors = 32;
constexpr int16_t kDataBuffers = 5;
constexpr int16_t kOptions = 0;

// Start statuses besides 0 that the catalogue takes as "the engine runs".
// This engine leaves both numbers unused (isam_status.def) and answers a
// repeated start with 0.
constexpr int kStartedAlready = 125;
constexpr int kStartedShared = 518;

// The int16_t parameter makes the conversion sign-extend, so a status with the bits 0xFFFF arrives
// as -1 and not as 65535.
int Widen(int16_t status) { return status; }

int16_t TableNumber(const ifil& table) { return table.table_number; }

// The sum is formed in int from the unsigned table number and then cut to 16 bits: table 3 with
// key 2 gives 5, and table -1 with key 1 gives 65536, which becomes 0.
int16_t KeyNumber(const ifil& table, int key) {
  return static_cast<int16_t>(static_cast<uint16_t>(table.table_number) + key);
}

}  // namespace

bool Start() {
  const int st = Widen(StartEngine());
  return st == ISAM_OK || st == kStartedAlready || st == kStartedShared;
}

void Stop() { static_cast<void>(CLISAM()); }

int StopChecked() { return Widen(CLISAM()); }

int OpenTable(ifil* table, const char* data_ext, const char* index_ext, bool open) {
  if (open) return Widen(OPNIFILX(table, data_ext, index_ext, nullptr));
  return Widen(CREIFILX(table, data_ext, index_ext, 0, nullptr, nullptr));
}

int OpenTableExclusive(ifil* table, const char* data_ext, const char* index_ext) {
  const int16_t mode = table->data_mode;
  table->data_mode = static_cast<int16_t>(mode | ISAM_MODE_EXCLUSIVE);
  const int st = OpenTable(table, data_ext, index_ext, true);
  // Success and ISAM_LOCKED both return here with the exclusive bit still set. Retrying after
  // ISAM_LOCKED would drop the exclusivity the caller asked for, so only a refused definition gets
  // the second open, with the old mode already put back.
  if (st != ISAM_BAD_DEFINITION) return st;
  table->data_mode = mode;
  return OpenTable(table, data_ext, index_ext, true);
}

int RecoverTables() { return Widen(isam_recover()); }

int Refresh() { return Widen(isam_refresh()); }

int TakeBackCreate(const std::string& data_path, const std::string& index_path, bool remove) {
  return Widen(isam_take_back_create(data_path.c_str(), index_path.c_str(), remove ? 1 : 0));
}

int CloseTableChecked(ifil* table) { return Widen(CLIFIL(table)); }

int Add(const ifil& table, const void* record) { return Widen(ADDREC(TableNumber(table), record)); }

int Rewrite(const ifil& table, const void* record) {
  return Widen(RWTREC(TableNumber(table), record));
}

// Takes no key, so a read must first have made the intended record current.
int Delete(const ifil& table) { return Widen(DELREC(TableNumber(table))); }

int ReadEqual(const ifil& table, int key, const void* key_value, void* record) {
  return Widen(EQLREC(KeyNumber(table, key), key_value, record));
}

int ReadFirst(const ifil& table, int key, void* record) {
  return Widen(FRSREC(KeyNumber(table, key), record));
}

int ReadNext(const ifil& table, int key, void* record) {
  return Widen(NXTREC(KeyNumber(table, key), record));
}

int ReadFirstInSet(const ifil& table, int key, const void* key_value, void* record,
                   int significant) {
  return Widen(FRSSET(KeyNumber(table, key), key_value, record, static_cast<int16_t>(significant)));
}

// Takes no key value: it continues the set begun by ReadFirstInSet, so table and key must be the
// same as there.
int ReadNextInSet(const ifil& table, int key, void* record) {
  return Widen(NXTSET(KeyNumber(table, key), record));
}

int ReadFirstInSetPart(const ifil& table, int key, const void* key_value, int significant,
                       size_t offset, size_t length, void* part) {
  return Widen(
      isam_first_in_set_part(KeyNumber(table, key), key_value, static_cast<int16_t>(significant),
                             static_cast<int32_t>(offset), static_cast<int32_t>(length), part));
}

// Offset and length are handed over anew at each step, so a walk repeats the values of its first
// read.
int ReadNextInSetPart(const ifil& table, int key, size_t offset, size_t length, void* part) {
  return Widen(isam_next_in_set_part(KeyNumber(table, key), static_cast<int32_t>(offset),
                                     static_cast<int32_t>(length), part));
}

int NextKey(const ifil& table, int key, const void* target, bool strictly_greater, void* key_out) {
  return Widen(isam_next_key(KeyNumber(table, key), target, strictly_greater ? 1 : 0, key_out));
}

int Info(const ifil& table, isam_table_info* info) {
  return Widen(isam_get_table_info(TableNumber(table), info));
}

int SetProgress(const ifil& table, isam_progress_fn fn, void* context) {
  return Widen(isam_set_progress(TableNumber(table), fn, context));
}

int Verify(const ifil& table, isam_finding_fn fn, void* context) {
  return Widen(isam_verify(TableNumber(table), fn, context));
}

int Salvage(const ifil& table, isam_finding_fn fn, void* context) {
  return Widen(isam_salvage(TableNumber(table), fn, context));
}

int Compact(const ifil& table) { return Widen(isam_compact(TableNumber(table))); }

}  // namespace drcatalog::engine

namespace drcatalog {

// Returns the engine's raw status; Start decides which values count as running.
int16_t StartEngine() {
  return INTISAMX(engine::kIndexBuffers, engine::kMaxFiles, engine::kNodeSectors,
                  engine::kDataBuffers, engine::kOptions, nullptr, nullptr, nullptr);
}

}  // namespace drcatalog
