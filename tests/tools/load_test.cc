// drcat load: a JSON dump loaded into a new catalogue dumps again to the
// same bytes, and a line that is not a record of the catalogue stops the
// load at that line, with its number and cause, keeping what came before.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "drcat_fixture.h"
#include "record_format.h"
#include "support/child_process.h"

namespace drcat::testing {
namespace {

class LoadTest : public CatalogueTest {
 protected:
  std::string WriteFile(const std::string& name, const std::string& text) {
    std::string path = dir_.File(name);
    std::ofstream(path) << text;
    return path;
  }
  std::string DumpJson(const std::string& base) {
    const RunResult r = Drcat({"dump", base, "--json"});
    EXPECT_EQ(r.code, kExitOk) << r.err;
    return r.out;
  }
};

TEST_F(LoadTest, DumpLoadDumpGivesTheSameBytes) {
  // Texts that need escapes and bytes behind a text's NUL, besides the
  // fixture's caller-defined bytes in every table.
  {
    CDRDatabase db;
    ASSERT_TRUE(db.Init());
    ASSERT_TRUE(db.OpenDb(base_));
    OMLDataRec odd = OmlRecord("back\\slash\x01\x7f\xff", 0x33);
    reinterpret_cast<uint8_t*>(&odd)[20] = 0x9c;  // behind the name's NUL
    ASSERT_EQ(db.AddOMLData(&odd), 0);
    db.Done();
  }
  const std::string dump = DumpJson(base_);
  ASSERT_NE(dump.find("Tail"), std::string::npos);
  ASSERT_NE(dump.find("\\\\x01"), std::string::npos);

  const std::string copy = dir_.File("copy");
  const RunResult r = Drcat({"load", copy, WriteFile("dump.jsonl", dump)});
  ASSERT_EQ(r.code, kExitOk) << r.err;
  EXPECT_NE(r.out.find("oml: 3 records loaded"), std::string::npos) << r.out;
  EXPECT_EQ(DumpJson(copy), dump);
  EXPECT_TRUE(drcatalog::testing::ExpectCatalogueVerifies(copy));

  // One table at a time, from standard input, into a catalogue that exists.
  const std::string tables = dir_.File("tables");
  ASSERT_EQ(Drcat({"load", tables, WriteFile("empty.jsonl", "")}).code, kExitOk);
  for (const char* t : {"chunkmap", "chunkinfo", "metadata", "oml"}) {
    const RunResult one = Drcat({"dump", base_, "--table", t, "--json"});
    std::istringstream in(one.out);
    std::streambuf* saved = std::cin.rdbuf(in.rdbuf());
    const RunResult loaded = Drcat({"load", tables, "--table", t, "-"});
    std::cin.rdbuf(saved);
    ASSERT_EQ(loaded.code, kExitOk) << t << ": " << loaded.err;
  }
  EXPECT_EQ(DumpJson(tables), dump);
}

TEST_F(LoadTest, ABadLineStopsTheLoadAndKeepsTheLinesBeforeIt) {
  const std::string good = Lines(Drcat({"dump", base_, "--table", "oml", "--json"}).out).at(0);
  const std::string meta = Lines(Drcat({"dump", base_, "--table", "metadata", "--json"}).out).at(0);
  struct Case {
    const char* name;
    std::string line;
    std::vector<std::string> extra;  // options before FILE
    const char* message;
    int code;
  };
  auto with = [](std::string line, const std::string& from, const std::string& to) {
    const size_t at = line.find(from);
    EXPECT_NE(at, std::string::npos) << from << " in " << line;
    return at == std::string::npos ? line : line.replace(at, from.size(), to);
  };
  const std::string other_oml = with(good, "\"omlName\":\"", "\"omlName\":\"y");
  const Case cases[] = {
      {"not json", "{\"table\":", {}, "line 2: not JSON", kExitNegative},
      {"no table", "{\"omlName\":\"x\"}", {}, "line 2: not a record: no \"table\"", kExitNegative},
      {"unknown table",
       with(good, "\"oml\"", "\"jobs\""),
       {},
       "a record of table 'jobs'",
       kExitNegative},
      {"other table than --table",
       meta,
       {"--table", "oml"},
       "a record of table 'metadata', not of oml",
       kExitNegative},
      {"unknown member",
       with(good, "\"caller_bytes\"", "\"colour\":1,\"caller_bytes\""),
       {},
       "\"colour\" is no field of table oml",
       kExitNegative},
      {"missing field", with(meta, "\"appType\":7,", ""), {}, "no \"appType\"", kExitNegative},
      {"number out of range",
       with(meta, "\"appType\":7", "\"appType\":4294967296"),
       {},
       "\"appType\" is not a number from 0 to 4294967295",
       kExitNegative},
      {"negative number",
       with(meta, "\"appType\":7", "\"appType\":-7"),
       {},
       "\"appType\" is not a number",
       kExitNegative},
      {"text too long",
       with(good, "\"omlName\":\"", "\"omlName\":\"" + std::string(30, 'x')),
       {},
       "\"omlName\" is longer than its 32 bytes",
       kExitNegative},
      {"bad escape",
       with(good, "\"omlName\":\"", "\"omlName\":\"\\\\q"),
       {},
       "a backslash that is neither",
       kExitNegative},
      {"run over a field",
       with(good, "\"offset\":32", "\"offset\":30"),
       {},
       "caller_bytes[0] does not lie inside the caller-defined bytes",
       kExitNegative},
      {"run at an offset that wraps",
       with(good, "\"offset\":32", "\"offset\":18446744073709551615"),
       {},
       "caller_bytes[0] does not lie inside",
       kExitNegative},
      {"bad hex",
       with(good, "\"hex\":\"", "\"hex\":\"zz"),
       {},
       "\"hex\" is not hex",
       kExitNegative},
      {"duplicate key",
       good,
       {},
       "line 2: a record of table oml with a key value already stored",
       kExitNegative},
      // Behind a NUL byte the parser would stop, and the rest of the line
      // would be dropped unseen.
      {"NUL byte",
       other_oml + std::string(1, '\0') + "junk",
       {},
       "a NUL byte at column",
       kExitNegative},
      {"member given twice",
       with(good, "\"omlName\":\"", "\"omlName\":\"new\",\"omlName\":\""),
       {},
       "\"omlName\" given twice",
       kExitNegative},
      {"member given twice in a run",
       with(good, "\"offset\":32", "\"offset\":32,\"offset\":33"),
       {},
       "\"offset\" given twice",
       kExitNegative},
      {"nested deeper than a record",
       "[[[[[1]]]]]",
       {},
       "nested deeper than a record",
       kExitNegative},
      {"longer than any record",
       std::string(LongestRecordLine() + 1, ' '),
       {},
       "longer than the longest record line",
       kExitNegative},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = dir_.File("bad" + std::to_string(n++));
    // Line 1 is a good record, line 2 the bad one, line 3 never read.
    const std::string other = with(good, "\"omlName\":\"", "\"omlName\":\"z");
    std::vector<std::string> args = {"load", target};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(WriteFile("in" + std::to_string(n), good + "\n" + c.line + "\n" + other + "\n"));
    const RunResult r = Drcat(args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err.substr(0, 500);
    EXPECT_NE(r.err.find("line 2"), std::string::npos) << r.err;
    // What came before the bad line stays; nothing after it was added.
    EXPECT_EQ(Drcat({"dump", target, "--table", "oml", "--json"}).out, good + "\n");
  }
}

// The bound on a line holds for the longest lines dump writes: every text
// byte escaped and as many runs of caller-defined bytes as there can be,
// with the largest numbers; such lines load and dump back unchanged.
TEST_F(LoadTest, TheLongestRecordLinesAreWithinTheBoundAndLoad) {
  std::string lines;
  for (const TableRef& t : CatalogTables()) {
    SCOPED_TRACE(t.name);
    const RecordLayout& layout = LayoutOf(t);
    for (const bool sparse : {true, false}) {
      std::vector<uint8_t> record(layout.record_length, 0xff);
      for (const Field& f : layout.fields) {
        // A text of \x01 bytes filling its field; in the second record a
        // NUL early on and a tail of \xff behind it.
        if (f.kind == FieldKind::kText) std::memset(&record[f.offset], 0x01, f.length);
        if (f.kind == FieldKind::kText && !sparse) record[f.offset + 1] = 0;
      }
      for (const ByteRange& r : layout.caller_bytes) {
        // One non-zero byte, then just too many zeros to stay in its run.
        for (size_t i = 0; sparse && i < r.length; ++i)
          record[r.offset + i] = i % (kRunGap + 1) == 0 ? 0x80 : 0;
      }
      const std::string line = RecordJson(layout, record.data()).dump();
      EXPECT_LE(line.size(), LongestJsonLine(layout));
      EXPECT_LE(line.size(), LongestRecordLine());
      if (sparse) lines += line + "\n";
    }
  }
  const std::string copy = dir_.File("longest");
  const RunResult r = Drcat({"load", copy, WriteFile("longest.jsonl", lines)});
  ASSERT_EQ(r.code, kExitOk) << r.err.substr(0, 500);
  std::string dumped;
  for (const TableRef& t : CatalogTables())
    dumped += Drcat({"dump", copy, "--table", t.name, "--json"}).out;
  EXPECT_EQ(dumped, lines);
}

// Hands out `total` bytes of one character, made as they are asked for,
// and counts what it gave.
class EndlessInput : public std::streambuf {
 public:
  EndlessInput(char c, size_t total) : chunk_(4096, c), left_(total) {}
  size_t given() const { return given_; }

 protected:
  int_type underflow() override {
    if (left_ == 0) return traits_type::eof();
    const size_t n = std::min(left_, chunk_.size());
    left_ -= n;
    given_ += n;
    setg(chunk_.data(), chunk_.data(), chunk_.data() + n);
    return traits_type::to_int_type(chunk_[0]);
  }

 private:
  std::string chunk_;
  size_t left_;
  size_t given_ = 0;
};

TEST_F(LoadTest, ALineLongerThanAnyRecordIsRefusedBeforeItIsRead) {
  for (const char c : {'[', 'x'}) {
    SCOPED_TRACE(c);
    EndlessInput input(c, size_t{64} << 20);
    std::streambuf* saved = std::cin.rdbuf(&input);
    const RunResult r = Drcat({"load", dir_.File(std::string("long") + c), "-"});
    std::cin.rdbuf(saved);
    EXPECT_EQ(r.code, kExitNegative);
    EXPECT_NE(r.err.find("line 1: longer than the longest record line"), std::string::npos)
        << r.err.substr(0, 500);
    EXPECT_LT(input.given(), LongestRecordLine() + 8192);
  }
}

// Serves the first byte of `line` (which load peeks at before it opens the
// catalogue), then lowers the address-space limit to what the process has
// mapped, takes what the heap has left but a little, and serves the rest.
class StarvingInput : public std::streambuf {
 public:
  explicit StarvingInput(const std::string& line)
      : first_(line.substr(0, 1)), second_(line.substr(1)) {
    ballast_.reserve(size_t{1} << 20);
  }
  ~StarvingInput() override {
    for (void* p : ballast_) std::free(p);
  }

 protected:
  int_type underflow() override {
    std::string* next = nullptr;
    if (step_ == 0) next = &first_;
    if (step_ == 1) {
      next = &second_;
      struct rlimit limit {};
      ::getrlimit(RLIMIT_AS, &limit);
      limit.rlim_cur = MappedBytes();
      ::setrlimit(RLIMIT_AS, &limit);
      for (void* p; ballast_.size() < ballast_.capacity() && (p = std::malloc(4096)) != nullptr;)
        ballast_.push_back(p);
      for (int i = 0; i < 16 && !ballast_.empty(); ++i) {
        std::free(ballast_.back());
        ballast_.pop_back();
      }
    }
    if (next == nullptr) return traits_type::eof();
    ++step_;
    setg(next->data(), next->data(), next->data() + next->size());
    return traits_type::to_int_type((*next)[0]);
  }

 private:
  static rlim_t MappedBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    return static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
  }
  std::string first_, second_;
  std::vector<void*> ballast_;
  int step_ = 0;
};

// An allocation that fails in the middle of a load ends it with the line's
// number and exit 4, and the tables it opened for writing are closed
// cleanly: none needs recovery at its next open.  (No record is added
// before the failure: the engine's sync thread, which a write wakes, does
// not survive an allocation failure of its own.)
TEST_F(LoadTest, AnAllocationFailureClosesTheCatalogueCleanly) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator does not run under an address-space limit";
#endif
  // Thousands of small objects: far more memory as a parsed value than
  // the line takes.
  std::string heavy = "{\"table\":\"chunkinfo\",\"caller_bytes\":[";
  while (heavy.size() + 64 < LongestRecordLine()) heavy += "{\"offset\":1,\"hex\":\"aa\"},";
  heavy += "{\"offset\":1,\"hex\":\"aa\"}]}\n";
  const std::string target = dir_.File("starved");
  const isam::testing::ChildOutcome child = isam::testing::RunInChild(60, [&] {
    StarvingInput input(heavy);
    std::cin.rdbuf(&input);
    const RunResult r = Drcat({"load", target, "-"});
    const bool reported = r.err.find("line 1: out of memory") != std::string::npos;
    if (!reported) std::fprintf(stderr, "%s", r.err.c_str());
    return reported ? r.code : 100;
  });
  ASSERT_FALSE(child.signaled) << "signal " << child.signal;
  ASSERT_EQ(child.exit_code, kExitFailed);
  const RunResult info = Drcat({"info", target, "--json"});
  ASSERT_EQ(info.code, kExitOk) << info.err;
  for (const std::string& line : Lines(info.out)) {
    const auto j = nlohmann::json::parse(line);
    EXPECT_FALSE(j["recovered"].get<bool>()) << j["table"] << " was not closed cleanly";
  }
  EXPECT_TRUE(drcatalog::testing::ExpectCatalogueVerifies(target));
}

}  // namespace
}  // namespace drcat::testing
