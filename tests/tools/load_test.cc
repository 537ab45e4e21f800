// drcat load: a JSON dump loaded into a new catalogue dumps again to the
// same bytes, and a line that is not a record of the catalogue stops the
// load at that line, with its number and cause, keeping what came before.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "drcat_fixture.h"

namespace drcat::testing {
namespace {

class LoadTest : public CatalogueTest {
 protected:
  std::string WriteFile(const std::string& name, const std::string& text) {
    const std::string path = dir_.File(name);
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
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("line 2"), std::string::npos) << r.err;
    // What came before the bad line stays; nothing after it was added.
    EXPECT_EQ(Drcat({"dump", target, "--table", "oml", "--json"}).out, good + "\n");
  }
}

}  // namespace
}  // namespace drcat::testing
