// drbench_live: the catalogue beside a live host, as processes.  Figures:
//   host throughput (chunk map adds, metadata rewrites) alone, with four
//   reader processes running restore walks and name lookups, and with four
//   such readers of a closed copy of the catalogue (the same load on the
//   machine, no live reader): rounds of the three, interleaved, medians;
//   a reader's restore walks and exact reads on a closed catalogue and on
//   a live one (its host adding meanwhile);
//   freshness: from the host's acknowledgement of a write to the write in
//   a reader's snapshot, refreshed every millisecond, with the host idle
//   and with it adding chunk map records meanwhile (busy);
//   read-only open of the catalogue closed, live and idle, and live with
//   its host adding; and closed again once the host is gone (the same
//   catalogue as the live opens, grown by the host's writes).
// Writes one markdown section to --out.  Nothing here asserts speed.  An
// engine without readers beside a writer gets the closed figures and a
// note in place of the live ones.
//
//   drbench_live --dir D --out FILE [--afiles A] [--seconds S] [--rounds R]
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include "drcatalog.h"
#include "drcatalog_maintenance.h"
#include "live/live_peers.h"

namespace {

constexpr uint32_t kChunksPerAFile = 100;
constexpr int kReaders = 4;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void Name(uint32_t afile, char* out, size_t size) { std::snprintf(out, size, "afile-%08u", afile); }

AFileChunkMapRec Chunk(uint32_t afile, uint32_t seq) {
  AFileChunkMapRec c{};
  c.afileId = afile;
  c.chunkGroupId = 1;
  c.chunkId = afile * kChunksPerAFile + seq;
  c.chunkSeq = seq;
  return c;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "drbench_live: %s\n", what.c_str());
  _exit(1);
}

void Create(const std::string& base, uint32_t afiles) {
  CDRDatabase db;
  if (!db.Init() || !db.CreateDb(base)) Fail("cannot create " + base);
  for (uint32_t a = 1; a <= afiles; ++a) {
    for (uint32_t s = 1; s <= kChunksPerAFile; ++s) {
      AFileChunkMapRec c = Chunk(a, s);
      if (db.AddChunkMapRecord(&c) != 0) Fail("add chunk");
    }
    AFileMetaDataRec m{};
    m.afileId = a;
    m.catalogFlag = 1;
    Name(a, m.afileName, sizeof m.afileName);
    if (db.AddAFileMetaData(&m) != 0) Fail("add metadata");
  }
  db.Done();
}

// A child process and two pipes to it.
struct Child {
  pid_t pid = -1;
  int to = -1;
  int from = -1;
  void Send(char c) const {
    if (write(to, &c, 1) != 1) Fail("pipe");
  }
  double Receive() const {
    double v = 0;
    if (read(from, &v, sizeof v) != sizeof v) Fail("a child died");
    return v;
  }
  void Wait() const {
    close(to);
    int status = 0;
    waitpid(pid, &status, 0);
    close(from);
  }
};

Child Spawn(const std::function<void(int in, int out)>& body) {
  int down[2], up[2];
  if (pipe(down) != 0 || pipe(up) != 0) Fail("pipe");
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    close(down[1]);
    close(up[0]);
    body(down[0], up[1]);
    _exit(0);
  }
  close(down[0]);
  close(up[1]);
  c.to = down[1];
  c.from = up[0];
  return c;
}

void Put(int fd, double v) {
  if (write(fd, &v, sizeof v) != sizeof v) _exit(1);
}
char Get(int fd) {
  char c = 0;
  return read(fd, &c, 1) == 1 ? c : 'q';
}

// The CPU time of this process so far, all its threads, in seconds.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// What a host child does when told: 'a' n chunk map adds and 'r' one
// rewrite of every metadata record (answering their seconds, then the CPU
// seconds its threads spent meanwhile), 'f' one afile added
// (answering its id and the moment it was acknowledged; the engine's own
// sync makes it durable within the sync interval), 'g' the same while busy
// (chunk map adds for a fifth of a second, the afile, then adds until any
// byte comes, answering the adds made), 'q' (or a closed pipe) close.
// It answers 1 once open.
void Host(const std::string& base, uint32_t afiles, uint32_t n, int in, int out) {
  CDRDatabase db;
  if (!db.Init() || !db.OpenDb(base)) _exit(2);
  Put(out, 1);
  uint32_t next = afiles + 1, rewrite = 0;
  for (char c; (c = Get(in)) != 'q';) {
    const double start = Now();
    const double cpu = CpuSeconds();
    if (c == 'a') {
      for (uint32_t i = 0; i < n; ++i) {
        AFileChunkMapRec r = Chunk(next, i % kChunksPerAFile + 1);
        if (i % kChunksPerAFile == kChunksPerAFile - 1) ++next;
        if (db.AddChunkMapRecord(&r) != 0) _exit(3);
      }
      ++next;
    } else if (c == 'r') {
      // Every afile's record once (a record is 19 KB).
      for (uint32_t i = 0; i < afiles; ++i) {
        AFileMetaDataRec m{};
        if (db.GetAFileMetaDataInfo(rewrite % afiles + 1, &m) != 0) _exit(4);
        m.catalogFlag = m.catalogFlag == 1 ? 2 : 1;
        if (db.UpdateAFileMetaData(&m) != 0) _exit(5);
        ++rewrite;
      }
    } else if (c == 'g') {
      // Adds of one afile's chunks at a time, the pipe polled between them.
      uint64_t adds = 0;
      const auto add_afile = [&] {
        for (uint32_t s = 1; s <= kChunksPerAFile; ++s) {
          AFileChunkMapRec r = Chunk(next, s);
          if (db.AddChunkMapRecord(&r) != 0) _exit(3);
        }
        ++next;
        adds += kChunksPerAFile;
      };
      while (Now() - start < 0.2) add_afile();
      AFileMetaDataRec m{};
      m.afileId = next++;
      if (db.AddAFileMetaData(&m) != 0) _exit(6);
      Put(out, m.afileId);
      Put(out, Now());
      for (;;) {
        add_afile();
        fd_set set;
        FD_ZERO(&set);
        FD_SET(in, &set);
        timeval zero{};
        if (select(in + 1, &set, nullptr, nullptr, &zero) > 0) break;
      }
      static_cast<void>(Get(in));
      Put(out, static_cast<double>(adds));
      continue;
    } else if (c == 'f') {
      AFileMetaDataRec m{};
      m.afileId = next++;
      if (db.AddAFileMetaData(&m) != 0) _exit(6);
      Put(out, m.afileId);
      Put(out, Now());
      continue;
    }
    Put(out, Now() - start);
    Put(out, CpuSeconds() - cpu);
  }
  db.Done();
}

// One restore walk of a random afile and one exact read by name.
void ReadOne(CDRDatabase& db, uint32_t afiles, uint64_t* state) {
  *state = *state * 6364136223846793005ULL + 1442695040888963407ULL;
  const auto a = static_cast<uint32_t>((*state >> 33) % afiles + 1);
  std::list<AFileChunkMapRec> chunks;
  if (db.GetChunksToRestore(a, &chunks) != 0 || chunks.size() != kChunksPerAFile) _exit(7);
  char name[256] = {};
  Name(a, name, sizeof name);
  AFileMetaDataRec m{};
  if (db.GetAFileMetaDataInfo(name, &m) != 0 || m.afileId != a) _exit(8);
}

// A reader child: opens (answering 1, or 0 when refused), then on 'w'
// reads for `seconds` and answers the reads per second; on 'l' keeps
// reading, refreshing every 100 reads, until told 'q'.
void Reader(const std::string& base, uint32_t afiles, double seconds, int in, int out) {
  CDRDatabase db;
  const bool open = db.Init() && drcatalog::OpenCatalogueReadOnly(db, base);
  Put(out, open ? 1 : 0);
  if (!open) return;
  uint64_t state = static_cast<uint64_t>(getpid());
  for (char c; (c = Get(in)) != 'q';) {
    const double start = Now();
    uint64_t reads = 0;
    if (c == 'w') {
      while (Now() - start < seconds) {
        ReadOne(db, afiles, &state);
        ++reads;
      }
      Put(out, static_cast<double>(reads) / (Now() - start));
    } else if (c == 'l') {
      // Until the parent writes again: poll the pipe between reads.
      for (;;) {
        ReadOne(db, afiles, &state);
        if (++reads % 100 == 0 && !drcatalog::RefreshCatalogue(db)) _exit(9);
        fd_set set;
        FD_ZERO(&set);
        FD_SET(in, &set);
        timeval zero{};
        if (select(in + 1, &set, nullptr, nullptr, &zero) > 0) break;
      }
    } else if (c == 'o') {
      // Freshness: refresh until the afile named next arrives.
      double id = 0;
      if (read(in, &id, sizeof id) != sizeof id) return;
      AFileMetaDataRec m{};
      while (true) {
        if (!drcatalog::RefreshCatalogue(db)) _exit(9);
        if (db.GetAFileMetaDataInfo(static_cast<uint32_t>(id), &m) == 0) break;
        usleep(1000);
      }
      Put(out, Now());
    }
  }
  db.Done();
}

double OpenSeconds(const std::string& base) {
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    CDRDatabase db;
    if (!db.Init()) Fail("init");
    const double start = Now();
    const bool ok = drcatalog::OpenCatalogueReadOnly(db, base);
    times.push_back(Now() - start);
    db.Done();
    if (!ok) return -1;
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

std::string Ratio(double a, double b) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", b > 0 ? a / b : 0);
  return buf;
}

// Copies the closed catalogue at `from` to `to`, file by file.
void CopyCatalogue(const std::string& from, const std::string& to) {
  for (const drcatalog::CatalogueTableFiles& t : drcatalog::kCatalogueTableFiles) {
    for (const char* ext : {t.data_ext, t.index_ext}) {
      std::error_code ec;
      std::filesystem::copy_file(from + ext, to + ext,
                                 std::filesystem::copy_options::overwrite_existing, ec);
      if (ec) Fail("cannot copy " + from + ext + ": " + ec.message());
    }
  }
}

// What runs beside the host while it is timed: nothing, four readers of its
// catalogue (live), or four readers of a closed copy of it, which load the
// machine alike (CPU, memory bandwidth, page cache) with no live protocol.
enum Beside { kAlone, kLive, kCopy, kBesides };

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct HostFigures {
  // Seconds of each round, per Beside, and the host's CPU seconds in them.
  std::vector<double> adds[kBesides], rewrites[kBesides];
  std::vector<double> adds_cpu[kBesides], rewrites_cpu[kBesides];
  double load_before = 0, load_after = 0;  // one-minute load average

  // The median over the rounds of the throughput beside b over that beside
  // `over` (the seconds of `over` over those of b), and the lowest and
  // highest.
  static void RatioOf(const std::vector<double>* t, Beside b, Beside over, double* median,
                      double* low, double* high) {
    std::vector<double> r;
    for (size_t i = 0; i < t[over].size(); ++i) r.push_back(t[over][i] / t[b][i]);
    *median = Median(r);
    *low = r.empty() ? 0 : *std::min_element(r.begin(), r.end());
    *high = r.empty() ? 0 : *std::max_element(r.begin(), r.end());
  }
};

double LoadAverage() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// One timed host step ('a' or 'r') with `beside` running; its seconds, and
// the host's CPU seconds in *cpu.
// The readers are fresh processes each time, opened before the step and
// reading (refreshing every 100) until it ends, so that no reader's old
// snapshot outlives its step.
double HostStep(const Child& host, char step, Beside beside, const std::string& base,
                const std::string& copy, uint32_t afiles, double seconds, double* cpu) {
  std::vector<Child> readers;
  if (beside != kAlone) {
    const std::string& at = beside == kLive ? base : copy;
    for (int i = 0; i < kReaders; ++i) {
      readers.push_back(Spawn([&](int in, int o) { Reader(at, afiles, seconds, in, o); }));
    }
    for (Child& r : readers) {
      if (r.Receive() != 1) Fail("a reader's open");
    }
    for (Child& r : readers) r.Send('l');
  }
  host.Send(step);
  const double t = host.Receive();
  *cpu = host.Receive();
  for (Child& r : readers) r.Send('q');
  for (Child& r : readers) r.Wait();
  return t;
}

// `rounds` rounds of the host's adds and rewrites alone, beside live
// readers and beside readers of the copy, interleaved (the order turns each
// round) so that a change in the shared machine's load falls on all three.
HostFigures MeasureHost(const Child& host, const std::string& base, const std::string& copy,
                        uint32_t afiles, double seconds, int rounds) {
  HostFigures f;
  f.load_before = LoadAverage();
  for (int round = 0; round < rounds; ++round) {
    for (const char step : {'a', 'r'}) {
      for (int i = 0; i < kBesides; ++i) {
        const auto beside = static_cast<Beside>((i + round) % kBesides);
        double cpu = 0;
        const double t = HostStep(host, step, beside, base, copy, afiles, seconds, &cpu);
        (step == 'a' ? f.adds : f.rewrites)[beside].push_back(t);
        (step == 'a' ? f.adds_cpu : f.rewrites_cpu)[beside].push_back(cpu);
      }
    }
  }
  f.load_after = LoadAverage();
  return f;
}

void HostRows(const HostFigures& f, uint32_t n, uint32_t afiles, std::ostringstream& md) {
  char line[320];
  const auto rows = [&](const char* what, const char* one, const std::vector<double>* t,
                        const std::vector<double>* cpu, double count) {
    std::snprintf(line, sizeof line, "| host %s alone | %.3g /s | |\n", what,
                  count / Median(t[kAlone]));
    md << line;
    double live = 0, live_low = 0, live_high = 0, copy = 0, copy_low = 0, copy_high = 0;
    double cost = 0, cost_low = 0, cost_high = 0;
    HostFigures::RatioOf(t, kLive, kAlone, &live, &live_low, &live_high);
    HostFigures::RatioOf(t, kCopy, kAlone, &copy, &copy_low, &copy_high);
    HostFigures::RatioOf(t, kLive, kCopy, &cost, &cost_low, &cost_high);
    std::snprintf(line, sizeof line,
                  "| host %s, %d readers | %.3g /s | ratio %.2f (%.2f-%.2f) (>= 0.9) |\n", what,
                  kReaders, count / Median(t[kLive]), live, live_low, live_high);
    md << line;
    std::snprintf(line, sizeof line,
                  "| host %s, %d readers of a closed copy (the machine's share) | %.3g /s | "
                  "ratio %.2f (%.2f-%.2f) |\n",
                  what, kReaders, count / Median(t[kCopy]), copy, copy_low, copy_high);
    md << line;
    std::snprintf(line, sizeof line,
                  "| host %s, %d readers / %d readers of the copy (the protocol's share) | %.2f "
                  "(%.2f-%.2f) | |\n",
                  what, kReaders, kReaders, cost, cost_low, cost_high);
    md << line;
    // The host's own work per write: what the readers add to it, apart from
    // the time it waits for a CPU.
    std::snprintf(line, sizeof line,
                  "| host CPU per %s: alone / %d readers / %d readers of the copy | %.3g / %.3g / "
                  "%.3g us | |\n",
                  one, kReaders, kReaders, Median(cpu[kAlone]) / count * 1e6,
                  Median(cpu[kLive]) / count * 1e6, Median(cpu[kCopy]) / count * 1e6);
    md << line;
    // Its CPU seconds per second: below 1 (two threads may pass it) it
    // waited, for a CPU or for I/O.
    const auto share = [&](Beside b) {
      std::vector<double> r;
      for (size_t i = 0; i < t[b].size(); ++i) r.push_back(cpu[b][i] / t[b][i]);
      return Median(r);
    };
    std::snprintf(line, sizeof line,
                  "| host CPU seconds per second in %s: alone / %d readers / %d readers of the "
                  "copy | %.2f / %.2f / %.2f | |\n",
                  what, kReaders, kReaders, share(kAlone), share(kLive), share(kCopy));
    md << line;
  };
  rows("chunk map adds", "chunk map add", f.adds, f.adds_cpu, n);
  rows("metadata rewrites", "metadata rewrite", f.rewrites, f.rewrites_cpu, afiles);
  std::snprintf(line, sizeof line,
                "| host rounds (medians; ratio ranges in brackets), load average | %zu | "
                "%.1f before, %.1f after |\n",
                f.adds[kAlone].size(), f.load_before, f.load_after);
  md << line;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, out;
  uint32_t afiles = 200;
  double seconds = 1;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--dir") dir = argv[i + 1];
    if (opt == "--out") out = argv[i + 1];
    if (opt == "--afiles") afiles = static_cast<uint32_t>(std::stoul(argv[i + 1]));
    if (opt == "--seconds") seconds = std::stod(argv[i + 1]);
    if (opt == "--rounds") rounds = std::max(1, std::stoi(argv[i + 1]));
  }
  if (dir.empty() || out.empty() || afiles == 0)
    Fail("usage: --dir D --out FILE [--afiles A] [--seconds S] [--rounds R]");
  signal(SIGPIPE, SIG_IGN);  // a child that died is reported, not fatal
  const std::string base = dir + "/live";
  Create(base, afiles);
  const std::string copy = dir + "/copy";
  CopyCatalogue(base, copy);
  const uint32_t n = afiles * kChunksPerAFile / 4;
  std::ostringstream md;
  md << "\n## Readers beside a live host\n\n"
     << "`drbench_live --afiles " << afiles << " --seconds " << seconds << " --rounds " << rounds
     << "`: " << afiles << " afiles of " << kChunksPerAFile << " chunk map records; " << kReaders
     << " reader processes each running restore walks and name lookups in a loop (refreshing "
        "every 100); processes of their own, ratios from the same run.\n\n";

  // Closed: a reader's rate and the read-only open.
  const double open_closed = OpenSeconds(base);
  Child solo = Spawn([&](int in, int o) { Reader(base, afiles, seconds, in, o); });
  if (solo.Receive() != 1) Fail("read-only open of the closed catalogue");
  solo.Send('w');
  const double reads_closed = solo.Receive();
  solo.Wait();

  Child host = Spawn([&](int in, int o) { Host(base, afiles, n, in, o); });
  if (host.Receive() != 1) Fail("the host's open");
  Child probe = Spawn([&](int in, int o) { Reader(base, afiles, seconds, in, o); });
  const bool live = probe.Receive() == 1;
  probe.Wait();
  md << "| figure | value | target |\n|---|---|---|\n";
  char line[256];
  if (!live) {
    host.Send('a');
    const double adds_alone = host.Receive();
    static_cast<void>(host.Receive());
    host.Send('q');
    host.Wait();
    md << "| host chunk map adds alone | " << static_cast<uint64_t>(n / adds_alone) << " /s | |\n"
       << "| reader walks + lookups, closed catalogue | " << static_cast<uint64_t>(reads_closed)
       << " /s | |\n"
       << "| read-only open, closed | " << open_closed * 1000 << " ms | |\n\n"
       << "Not measured beside the host: this engine does not open a catalogue read-only "
          "while its writer holds it.\n";
  } else {
    const HostFigures hf = MeasureHost(host, base, copy, afiles, seconds, rounds);
    // A reader beside the host while it adds.
    Child one = Spawn([&](int in, int o) { Reader(base, afiles, seconds, in, o); });
    if (one.Receive() != 1) Fail("read-only open beside the host");
    host.Send('a');
    one.Send('w');
    const double reads_live = one.Receive();
    static_cast<void>(host.Receive());
    static_cast<void>(host.Receive());
    // Freshness: five writes, the slowest, with the host idle ('f') and
    // with it adding meanwhile ('g', stopped once the reader has the write).
    const auto freshness = [&](char how) {
      double slowest = 0;
      for (int i = 0; i < 5; ++i) {
        host.Send(how);
        const double id = host.Receive();
        const double acked = host.Receive();
        one.Send('o');
        if (write(one.to, &id, sizeof id) != sizeof id) Fail("pipe");
        slowest = std::max(slowest, one.Receive() - acked);
        if (how == 'g') {
          host.Send('s');
          static_cast<void>(host.Receive());
        }
      }
      return slowest;
    };
    const double fresh = freshness('f');
    const double open_live = OpenSeconds(base);
    const double fresh_busy = freshness('g');
    one.Wait();
    // The read-only open while the host adds.
    host.Send('g');
    static_cast<void>(host.Receive());
    static_cast<void>(host.Receive());
    const double open_busy = OpenSeconds(base);
    host.Send('s');
    static_cast<void>(host.Receive());
    // The same catalogue closed: the figure above is of the catalogue as
    // created, before the host's adds and rewrites grew it.
    host.Send('q');
    host.Wait();
    const double open_after = OpenSeconds(base);
    const auto row = [&](const char* what, double v, const char* unit, const std::string& target) {
      std::snprintf(line, sizeof line, "| %s | %.3g %s | %s |\n", what, v, unit, target.c_str());
      md << line;
    };
    HostRows(hf, n, afiles, md);
    row("reader walks + lookups, closed", reads_closed, "/s", "");
    row("reader walks + lookups, live", reads_live, "/s",
        "ratio " + Ratio(reads_live, reads_closed) + " (>= 0.8)");
    row("freshness: acknowledged to refreshed snapshot (slowest of 5, idle host)", fresh * 1000,
        "ms", "<= 1200 ms");
    row("freshness: acknowledged to refreshed snapshot (slowest of 5, host adding)",
        fresh_busy * 1000, "ms", "<= 1200 ms");
    row("read-only open, closed", open_closed * 1000, "ms", "");
    row("read-only open, live", open_live * 1000, "ms",
        "ratio " + Ratio(open_live, open_closed) + " (<= 2)");
    row("read-only open, live, host adding", open_busy * 1000, "ms",
        "ratio " + Ratio(open_busy, open_closed));
    row("read-only open, closed, after the host (the catalogue it left)", open_after * 1000, "ms",
        "live / this: " + Ratio(open_live, open_after) + " (<= 2)");
  }
  // Then readers beside a writer on ours and on each peer, alike (live_peers.h).
  const drbench::LiveOptions peers{dir + "/peers", afiles, seconds, kReaders};
  md << drbench::LivePeersMarkdown(peers, drbench::RunLivePeers(peers));
  std::ofstream(out) << md.str();
  return 0;
}
