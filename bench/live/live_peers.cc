// The readers-beside-a-writer run of live_peers.h.  Every engine is driven
// through one small interface (Side): our catalogue through CDRDatabase and
// the read-only open, each peer through its backend adapter, so the writer
// and the readers do the same calls on the same records for all of them.
//
// Per engine: the parent creates the store and closes it; a writer child
// opens it and adds, then rewrites, for `seconds` each; the reader children
// open it, read for `seconds` with the writer idle, then read on while the
// writer adds and rewrites again.  Children talk to the parent over pipes:
// a command byte down, doubles up.
#include "live/live_peers.h"

#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <sstream>

#include "backends/backend.h"
#include "backends/registry.h"
#include "drcatalog.h"
#include "drcatalog_maintenance.h"

namespace drbench {
namespace {

constexpr uint32_t kChunksPerAFile = 100;
// Writes per write transaction (for an engine that has them: the batch of
// the backends' contract), and reader iterations (one walk and one exact
// read) per snapshot.
constexpr int kWriteBatch = 10000;
constexpr int kReadBatch = 100;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string NameOf(uint32_t afile) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "afile-%08u", afile);
  return buf;
}

// One engine as the writer and the readers use it.  Calls throw
// BackendError on an engine error or a wrong answer.
class Side {
 public:
  virtual ~Side() = default;
  virtual std::string name() const = 0;
  virtual std::string settings() const = 0;
  virtual void Create(const std::string& dir) = 0;  // empty store, open for writing
  virtual void OpenWriter(const std::string& dir) = 0;
  virtual void OpenReader(const std::string& dir) = 0;
  virtual void Close() = 0;
  // A write transaction, or (writes false) a reader's snapshot.
  virtual void Begin(bool writes) = 0;
  virtual void End() = 0;
  virtual void AddChunk(uint32_t afile, uint32_t seq) = 0;
  virtual void AddMetadata(uint32_t afile) = 0;
  virtual void Rewrite(uint32_t afile) = 0;  // read and rewrite with its flag flipped
  // A restore walk of an afile created with the store (100 chunks), and
  // the exact read of its metadata record by name.
  virtual void Walk(uint32_t afile) = 0;
  virtual void ReadByName(uint32_t afile) = 0;
};

class OurSide final : public Side {
 public:
  std::string name() const override { return "drcatalog"; }
  std::string settings() const override {
    return "writer: CDRDatabase::OpenDb, each write on its own, durable at the engine's group "
           "sync (at most a second); readers: OpenCatalogueReadOnly, RefreshCatalogue every " +
           std::to_string(kReadBatch) + " iterations";
  }
  void Create(const std::string& dir) override {
    if (!Fresh().CreateDb(dir + "/live")) throw BackendError("cannot create");
  }
  void OpenWriter(const std::string& dir) override {
    if (!Fresh().OpenDb(dir + "/live")) throw BackendError("cannot open");
  }
  void OpenReader(const std::string& dir) override {
    reader_ = true;
    if (!drcatalog::OpenCatalogueReadOnly(Fresh(), dir + "/live"))
      throw BackendError("read-only open refused beside the writer");
  }
  void Close() override {
    if (db_) db_->Done();
    db_.reset();
  }
  void Begin(bool writes) override {
    if (!writes && reader_ && !drcatalog::RefreshCatalogue(*db_)) throw BackendError("refresh");
  }
  void End() override {}
  void AddChunk(uint32_t afile, uint32_t seq) override {
    AFileChunkMapRec c{};
    c.afileId = afile;
    c.chunkGroupId = 1;
    c.chunkId = afile * kChunksPerAFile + seq;
    c.chunkSeq = seq;
    Check(db_->AddChunkMapRecord(&c), "add chunk");
  }
  void AddMetadata(uint32_t afile) override {
    AFileMetaDataRec m{};
    m.afileId = afile;
    m.catalogFlag = 1;
    std::snprintf(m.afileName, sizeof m.afileName, "%s", NameOf(afile).c_str());
    Check(db_->AddAFileMetaData(&m), "add metadata");
  }
  void Rewrite(uint32_t afile) override {
    AFileMetaDataRec m{};
    Check(db_->GetAFileMetaDataInfo(afile, &m), "read metadata");
    m.catalogFlag = m.catalogFlag == 1 ? 2 : 1;
    Check(db_->UpdateAFileMetaData(&m), "rewrite metadata");
  }
  void Walk(uint32_t afile) override {
    chunks_.clear();
    if (db_->GetChunksToRestore(afile, &chunks_) != 0 || chunks_.size() != kChunksPerAFile)
      throw BackendError("restore walk");
  }
  void ReadByName(uint32_t afile) override {
    char name[256] = {};
    std::snprintf(name, sizeof name, "%s", NameOf(afile).c_str());
    AFileMetaDataRec m{};
    if (db_->GetAFileMetaDataInfo(name, &m) != 0 || m.afileId != afile)
      throw BackendError("read by name");
  }

 private:
  static void Check(int status, const char* what) {
    if (status != 0) throw BackendError(std::string(what) + ": status " + std::to_string(status));
  }
  // A database object per open, so that every child starts from its own.
  CDRDatabase& Fresh() {
    db_ = std::make_unique<CDRDatabase>();
    if (!db_->Init()) throw BackendError("init");
    return *db_;
  }

  std::unique_ptr<CDRDatabase> db_;
  bool reader_ = false;
  std::list<AFileChunkMapRec> chunks_;
};

// A peer through its backend adapter: the writer and each reader open the
// same store with Backend::Open, which for these engines admits readers
// in other processes beside one writer.
class PeerSide final : public Side {
 public:
  PeerSide(std::function<std::unique_ptr<Backend>()> make, std::string readers)
      : make_(std::move(make)), readers_(std::move(readers)) {}
  std::string name() const override { return make_()->name(); }
  std::string settings() const override { return make_()->settings() + "; readers: " + readers_; }
  void Create(const std::string& dir) override {
    b_ = make_();
    b_->Create(dir);
  }
  void OpenWriter(const std::string& dir) override {
    b_ = make_();
    b_->Open(dir);
  }
  void OpenReader(const std::string& dir) override { OpenWriter(dir); }
  void Close() override {
    if (b_) b_->Close();
    b_.reset();
  }
  void Begin(bool writes) override { b_->BeginBatch(writes); }
  void End() override { b_->EndBatch(); }
  void AddChunk(uint32_t afile, uint32_t seq) override {
    std::array<uint8_t, chunkmap::kLength> r{};
    PutU32(r.data(), chunkmap::kAfileId, afile);
    PutU32(r.data(), chunkmap::kChunkGroupId, 1);
    PutU32(r.data(), chunkmap::kChunkId, afile * kChunksPerAFile + seq);
    PutU32(r.data(), chunkmap::kChunkSeq, seq);
    b_->AddChunkMap(r.data());
  }
  void AddMetadata(uint32_t afile) override {
    std::fill(record_.begin(), record_.end(), 0);
    PutU32(record_.data(), metadata::kAfileId, afile);
    PutU32(record_.data(), metadata::kCatalogFlag, 1);
    const std::string n = NameOf(afile);
    std::memcpy(record_.data() + metadata::kName, n.data(), n.size());
    b_->AddMetadata(record_.data());
  }
  void Rewrite(uint32_t afile) override {
    if (!b_->ReadMetadata(afile, record_.data())) throw BackendError("read metadata");
    const uint32_t flag = GetU32(record_.data(), metadata::kCatalogFlag);
    PutU32(record_.data(), metadata::kCatalogFlag, flag == 1 ? 2 : 1);
    b_->RewriteMetadata(record_.data());
  }
  void Walk(uint32_t afile) override {
    chunks_.clear();
    b_->ChunksToRestore(afile, &chunks_);
    if (chunks_.size() != kChunksPerAFile) throw BackendError("restore walk");
  }
  void ReadByName(uint32_t afile) override {
    if (!b_->LookupByName(NameOf(afile), record_.data()) ||
        GetU32(record_.data(), metadata::kAfileId) != afile)
      throw BackendError("read by name");
  }

 private:
  std::function<std::unique_ptr<Backend>()> make_;
  std::string readers_;
  std::unique_ptr<Backend> b_;
  std::vector<uint8_t> record_ = std::vector<uint8_t>(metadata::kLength);
  std::vector<ChunkImage> chunks_;
};

std::vector<std::unique_ptr<Side>> Sides() {
  std::vector<std::unique_ptr<Side>> sides;
  sides.push_back(std::make_unique<OurSide>());
#ifdef DRBENCH_HAVE_LMDB
  sides.push_back(std::make_unique<PeerSide>(
      MakeLmdbBackend, "an environment per process (LMDB's reader table), a read transaction per " +
                           std::to_string(kReadBatch) + " iterations"));
#endif
#ifdef DRBENCH_HAVE_SQLITE
  sides.push_back(std::make_unique<PeerSide>(
      MakeSqliteBackend, "a connection per process, a read transaction (BEGIN ... COMMIT) per " +
                             std::to_string(kReadBatch) + " iterations"));
#endif
#ifdef DRBENCH_HAVE_BDB
  sides.push_back(std::make_unique<PeerSide>(
      MakeBdbSharedBackend,
      "the same environment opened by every process; no snapshots: each call reads the shared "
      "pool's pages under the environment's lock"));
#endif
  return sides;
}

// ---- Processes ----

// The parent's ends of every child's pipes, which each new child closes:
// a child holding another's pipe open would keep it from seeing the
// parent close it.
std::vector<int>& ParentEnds() {
  static std::vector<int> ends;
  return ends;
}
void CloseParentEnd(int fd) {
  auto& ends = ParentEnds();
  ends.erase(std::remove(ends.begin(), ends.end(), fd), ends.end());
  close(fd);
}

struct Child {
  pid_t pid = -1;
  int to = -1;
  int from = -1;
  bool Send(char c) const { return write(to, &c, 1) == 1; }
  bool Receive(double* v) const { return read(from, v, sizeof *v) == sizeof *v; }
  // Closes the pipes and reaps the child; false if it failed.
  bool Wait() {
    CloseParentEnd(to);
    CloseParentEnd(from);
    int status = 0;
    const bool ok =
        waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    pid = -1;
    return ok;
  }
};

// Forks a child running body(in, out); it exits 0 when body returns and 1
// when it throws (the error on stderr, prefixed with `who`).
Child Spawn(const std::string& who, const std::function<void(int, int)>& body) {
  int down[2], up[2];
  if (pipe(down) != 0 || pipe(up) != 0) throw BackendError("pipe");
  Child c;
  c.pid = fork();
  if (c.pid < 0) throw BackendError("fork");
  if (c.pid == 0) {
    close(down[1]);
    close(up[0]);
    for (const int fd : ParentEnds()) close(fd);
    int rc = 0;
    try {
      body(down[0], up[1]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "drbench_live: %s: %s\n", who.c_str(), e.what());
      rc = 1;
    }
    _exit(rc);
  }
  close(down[0]);
  close(up[1]);
  c.to = down[1];
  c.from = up[0];
  ParentEnds().push_back(c.to);
  ParentEnds().push_back(c.from);
  return c;
}

void Put(int fd, double v) {
  if (write(fd, &v, sizeof v) != sizeof v) throw BackendError("pipe to the parent");
}
char Get(int fd) {
  char c = 0;
  return read(fd, &c, 1) == 1 ? c : 'q';
}
bool Readable(int fd) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  timeval zero{};
  return select(fd + 1, &set, nullptr, nullptr, &zero) > 0;
}

// Writes for `seconds`, or `limit` writes if that comes first (0: no
// limit), in transactions of kWriteBatch writes (the last one cut short);
// returns writes/s.
double WriteFor(Side& side, double seconds, uint64_t limit, const std::function<void()>& one) {
  const double start = Now();
  uint64_t n = 0;
  bool more = true;
  while (more) {
    side.Begin(true);
    for (int i = 0; i < kWriteBatch && more; ++i) {
      one();
      ++n;
      more = Now() - start < seconds && n != limit;
    }
    side.End();
  }
  return static_cast<double>(n) / (Now() - start);
}

// The writer: answers 1 once open; 'a' adds chunk map records to new
// afiles for `seconds`, 'r' rewrites the metadata records in turn, each
// once at most (the data files of some engines grow by every rewrite),
// for `seconds` at most; each answers its writes/s.  'q' (or a closed
// pipe) closes.
void Writer(Side& side, const LiveOptions& o, int in, int out) {
  side.OpenWriter(o.dir);
  Put(out, 1);
  uint32_t afile = o.afiles + 1, seq = 0, rewrite = 0;
  for (char c; (c = Get(in)) != 'q';) {
    if (c == 'a') {
      Put(out, WriteFor(side, o.seconds, 0, [&] {
            if (++seq > kChunksPerAFile) seq = 1, ++afile;
            side.AddChunk(afile, seq);
          }));
    } else if (c == 'r') {
      Put(out,
          WriteFor(side, o.seconds, o.afiles, [&] { side.Rewrite(rewrite++ % o.afiles + 1); }));
    }
  }
  side.Close();
}

// A reader: answers 1 once open; 'i' reads for `seconds`, 'l' reads until
// the parent writes again; both answer walks/s and exact reads/s, each
// over the time spent in its calls.  Other bytes are ignored; 'q' closes.
void Reader(Side& side, const LiveOptions& o, int in, int out) {
  side.OpenReader(o.dir);
  Put(out, 1);
  auto state = static_cast<uint64_t>(getpid());
  for (char c; (c = Get(in)) != 'q';) {
    if (c != 'i' && c != 'l') continue;
    const double start = Now();
    double walking = 0, reading = 0;
    uint64_t n = 0;
    while (c == 'i' ? Now() - start < o.seconds : !Readable(in)) {
      side.Begin(false);
      for (int i = 0; i < kReadBatch; ++i, ++n) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const auto a = static_cast<uint32_t>((state >> 33) % o.afiles + 1);
        const double t0 = Now();
        side.Walk(a);
        const double t1 = Now();
        side.ReadByName(a);
        walking += t1 - t0;
        reading += Now() - t1;
      }
      side.End();
    }
    Put(out, static_cast<double>(n) / walking);
    Put(out, static_cast<double>(n) / reading);
  }
  side.Close();
}

void Fill(Side& side, const LiveOptions& o) {
  side.Create(o.dir);
  int in_batch = 0;
  side.Begin(true);
  const auto step = [&] {
    if (++in_batch < 10000) return;
    side.End();
    side.Begin(true);
    in_batch = 0;
  };
  for (uint32_t a = 1; a <= o.afiles; ++a) {
    for (uint32_t s = 1; s <= kChunksPerAFile; ++s) {
      side.AddChunk(a, s);
      step();
    }
    side.AddMetadata(a);
    step();
  }
  side.End();
  side.Close();
}

// Sends `c` to every reader and takes their two rates each, averaged.
void AskReaders(std::vector<Child>& readers, char c, double* walks, double* reads) {
  for (Child& r : readers) {
    if (!r.Send(c)) throw BackendError("a reader died");
  }
  *walks = *reads = 0;
  for (Child& r : readers) {
    double w = 0, x = 0;
    if (!r.Receive(&w) || !r.Receive(&x)) throw BackendError("a reader died");
    *walks += w / static_cast<double>(readers.size());
    *reads += x / static_cast<double>(readers.size());
  }
}

double Ask(const Child& c, char cmd, const char* who) {
  double v = 0;
  if (!c.Send(cmd) || !c.Receive(&v)) throw BackendError(std::string(who) + " died");
  return v;
}

void RunOne(Side& side, const LiveOptions& o, LiveFigures* f) {
  Fill(side, o);
  Child writer = Spawn(side.name() + " writer", [&](int in, int out) { Writer(side, o, in, out); });
  std::vector<Child> readers;
  const auto reap = [&] {
    bool ok = true;
    for (Child& r : readers) ok = r.Wait() && ok;
    return writer.Wait() && ok;
  };
  try {
    double v = 0;
    if (!writer.Receive(&v)) throw BackendError("the writer's open failed");
    f->adds_alone = Ask(writer, 'a', "the writer");
    f->rewrites_alone = Ask(writer, 'r', "the writer");
    for (int i = 0; i < o.readers; ++i) {
      readers.push_back(
          Spawn(side.name() + " reader", [&](int in, int out) { Reader(side, o, in, out); }));
      if (!readers.back().Receive(&v)) throw BackendError("a reader's open failed");
    }
    AskReaders(readers, 'i', &f->walks_idle, &f->reads_idle);
    for (Child& r : readers) {
      if (!r.Send('l')) throw BackendError("a reader died");
    }
    f->adds_busy = Ask(writer, 'a', "the writer");
    f->rewrites_busy = Ask(writer, 'r', "the writer");
    AskReaders(readers, 's', &f->walks_busy, &f->reads_busy);
  } catch (const BackendError& e) {
    f->error = e.what();
  }
  if (!reap() && f->error.empty()) f->error = "a child failed";
}

std::string Rate(double v) {
  char buf[32];
  if (v >= 1e6) {
    std::snprintf(buf, sizeof buf, "%.2fM", v / 1e6);
  } else if (v >= 1e3) {
    std::snprintf(buf, sizeof buf, "%.1fk", v / 1e3);
  } else {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  }
  return buf;
}

std::string Ratio(double a, double b) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", b > 0 ? a / b : 0);
  return buf;
}

}  // namespace

std::vector<LiveFigures> RunLivePeers(const LiveOptions& options) {
  std::vector<LiveFigures> all;
  for (const auto& side : Sides()) {
    LiveOptions o = options;
    o.dir = options.dir + "/" + side->name();
    std::filesystem::remove_all(o.dir);
    std::filesystem::create_directories(o.dir);
    LiveFigures f;
    f.engine = side->name();
    f.settings = side->settings();
    try {
      RunOne(*side, o, &f);
    } catch (const BackendError& e) {
      f.error = e.what();
    }
    std::filesystem::remove_all(o.dir);
    all.push_back(f);
  }
  return all;
}

std::string LivePeersMarkdown(const LiveOptions& o, const std::vector<LiveFigures>& figures) {
  std::ostringstream md;
  md << "\n### Beside a writer: ours and the peers' readers\n\n"
     << "Per engine, a store of " << o.afiles << " afiles of " << kChunksPerAFile
     << " chunk map records; one writer process adding chunk map records for " << o.seconds
     << " s, then rewriting every metadata record once (for " << o.seconds
     << " s at most), alone and then with " << o.readers
     << " reader processes beside it; a reader's figures are the mean over the readers, "
        "with the writer idle (open, not writing) and busy. A reader iteration is one "
        "restore walk of a random afile (100 records) and one exact read of its metadata "
        "record by name; each rate is over the time spent in its own calls.\n\n"
     << "| engine | writer adds/s alone / with readers | writer rewrites/s alone / with "
        "readers | reader walks/s idle / busy | reader exact reads/s idle / busy |\n"
     << "|---|---|---|---|---|\n";
  for (const LiveFigures& f : figures) {
    if (!f.error.empty()) {
      md << "| " << f.engine << " | failed: " << f.error << " | | | |\n";
      continue;
    }
    md << "| " << f.engine << " | " << Rate(f.adds_alone) << " / " << Rate(f.adds_busy) << ": "
       << Ratio(f.adds_busy, f.adds_alone) << " | " << Rate(f.rewrites_alone) << " / "
       << Rate(f.rewrites_busy) << ": " << Ratio(f.rewrites_busy, f.rewrites_alone) << " | "
       << Rate(f.walks_idle) << " / " << Rate(f.walks_busy) << " | " << Rate(f.reads_idle) << " / "
       << Rate(f.reads_busy) << " |\n";
  }
  const LiveFigures* ours = figures.empty() || !figures[0].error.empty() ? nullptr : &figures[0];
  if (ours != nullptr && figures.size() > 1) {
    md << "\nOurs against each peer, writer busy (ours / theirs, same run):\n\n"
       << "| peer | reader walks | reader exact reads | writer adds | writer rewrites |\n"
       << "|---|---|---|---|---|\n";
    for (size_t i = 1; i < figures.size(); ++i) {
      const LiveFigures& p = figures[i];
      if (!p.error.empty()) continue;
      md << "| " << p.engine << " | " << Ratio(ours->walks_busy, p.walks_busy) << " | "
         << Ratio(ours->reads_busy, p.reads_busy) << " | " << Ratio(ours->adds_busy, p.adds_busy)
         << " | " << Ratio(ours->rewrites_busy, p.rewrites_busy) << " |\n";
    }
  }
  md << "\nSettings:\n\n";
  for (const LiveFigures& f : figures) md << "- " << f.engine << ": " << f.settings << "\n";
  return md.str();
}

}  // namespace drbench
