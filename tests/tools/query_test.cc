// drcat query: the library's answers, as the tool prints them.
#include <string>
#include <vector>

#include "drcat_fixture.h"

namespace drcat::testing {
namespace {

struct ListCase {
  std::vector<std::string> args;  // after "query BASE"
  int code;
  std::string out;  // stdout, exactly
};

// Job ids ascend by their whole 64-bit value; afile ids come in key order
// (equal key values in the order they were added).
const ListCase kListCases[] = {
    {{"jobs"}, kExitOk, "5\n4294967295\n4294967296\n"},
    {{"jobs", "--app-type", "3"}, kExitOk, "5\n"},
    {{"jobs", "--app-type", "7"}, kExitOk, "4294967295\n4294967296\n"},
    {{"jobs", "--app-type", "7", "--app-type", "3", "--app-type", "7"},
     kExitOk,
     "5\n4294967295\n4294967296\n"},
    {{"jobs", "--app-type", "0"}, kExitOk, ""},  // 0 is a type here, not "all"
    {{"jobs", "--json"}, kExitOk, "{\"jobs\":[5,4294967295,4294967296]}\n"},
    {{"afiles", "--app-type", "3"}, kExitOk, "1\n2\n"},
    {{"afiles", "--app-type", "7"}, kExitOk, "3\n256\n"},
    {{"afiles", "--app-type", "4"}, kExitOk, ""},
    {{"afiles", "--job", "5", "--json"}, kExitOk, "{\"afiles\":[1,2]}\n"},
    {{"afiles", "--job", "4294967296"}, kExitOk, "3\n"},
    // Names beginning with the prefix, in name order (equal names in the
    // order added), with their names.
    {{"afiles", "--name-prefix", "al"}, kExitOk, "1 alpha\n256 alpha\n"},
    {{"afiles", "--name-prefix", ""}, kExitOk, "1 alpha\n256 alpha\n2 beta\n3 gamma\n"},
    {{"afiles", "--name-prefix", "b", "--json"},
     kExitOk,
     "{\"afiles\":[{\"afileId\":2,\"afileName\":\"beta\"}]}\n"},
    {{"afiles", "--name-prefix", "Al"}, kExitOk, ""},  // exactly these bytes
    {{"catalogued", "--afile", "1"}, kExitOk, "yes\n"},
    {{"catalogued", "--afile", "2"}, kExitNegative, "no\n"},  // gap in the sequence
    {{"catalogued", "--afile", "3"}, kExitNegative, "no\n"},  // not marked, no chunks
    {{"catalogued", "--afile", "1", "--json"}, kExitOk, "{\"afileId\":1,\"catalogued\":true}\n"},
    {{"chunks", "--afile", "256"}, kExitNegative, ""},
    {{"afile", "--id", "999"}, kExitNegative, ""},
    {{"afile", "--name", "alph"}, kExitNegative, ""},  // names match whole
    {{"oml", "--name", "abd"}, kExitNegative, ""},
    {{"display", "--afile", "3"}, kExitNegative, ""},
};

class QueryTest : public CatalogueTest {
 protected:
  RunResult Query(std::vector<std::string> args) {
    args.insert(args.begin(), {"query", base_});
    return Drcat(args);
  }
  nlohmann::json QueryJson(std::vector<std::string> args) {
    args.push_back("--json");
    const RunResult r = Query(args);
    EXPECT_EQ(r.code, kExitOk) << r.err;
    return nlohmann::json::parse(r.out);
  }
};

TEST_F(QueryTest, ListsAndAnswers) {
  for (const ListCase& c : kListCases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    const RunResult r = Query(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (c.code == kExitNegative && c.out.empty()) {
      EXPECT_FALSE(r.err.empty());
    }
  }
}

TEST_F(QueryTest, AfileLookups) {
  struct Case {
    std::vector<std::string> args;
    uint32_t id;
  };
  const Case cases[] = {
      {{"afile", "--id", "2"}, 2},
      {{"afile", "--name", "alpha"}, 256},  // the newest of the name
      {{"afile", "--name", "ALPHA"}, 256},  // names match without case
      {{"afile", "--job", "5", "--name", "beta"}, 2},
      {{"afile", "--job", "5", "--name", "alpha"}, 1},
      {{"afile", "--job", "4294967295", "--name", "alpha"}, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    const nlohmann::json j = QueryJson(c.args);
    EXPECT_EQ(j["afileId"], c.id);
  }
  const nlohmann::json j = QueryJson({"afile", "--id", "256"});
  EXPECT_EQ(j["table"], "metadata");
  EXPECT_EQ(j["appType"], 7);
  EXPECT_EQ(j["jobId"], 0xFFFFFFFFu);
  EXPECT_EQ(j["afileName"], "alpha");
  EXPECT_EQ(j["catalogFlag"], 1);
}

TEST_F(QueryTest, ChunksComeInRestoreOrder) {
  const RunResult r = Query({"chunks", "--afile", "1", "--json"});
  ASSERT_EQ(r.code, kExitOk) << r.err;
  std::vector<uint32_t> ids, seqs;
  for (const std::string& line : Lines(r.out)) {
    const auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["afileId"], 1);
    ids.push_back(j["chunkId"]);
    seqs.push_back(j["chunkSeq"]);
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{3, 5, 7}));
  EXPECT_EQ(seqs, (std::vector<uint32_t>{1, 2, 3}));
}

TEST_F(QueryTest, DisplayAndOml) {
  const nlohmann::json d = QueryJson({"display", "--afile", "1"});
  EXPECT_EQ(d["nameText"], "first");
  EXPECT_EQ(d["detailText"], "detail");
  EXPECT_EQ(d["detailValue"], 42);
  EXPECT_EQ(d["isCatalogued"], true);

  const RunResult text = Query({"display", "--afile", "1"});
  EXPECT_NE(text.out.find("nameText = \"first\""), std::string::npos) << text.out;

  // OML names are exact: case matters.
  for (const auto& [name, fill] :
       {std::pair{"abc", "1111111111111111"}, std::pair{"ABC", "2222222222222222"}}) {
    const nlohmann::json o = QueryJson({"oml", "--name", name});
    EXPECT_EQ(o["omlName"], name);
    EXPECT_EQ(o["caller_bytes"][0]["hex"], fill);
  }
}

}  // namespace
}  // namespace drcat::testing
