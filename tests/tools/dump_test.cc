// drcat dump: every record in key-1 order, decoded, and nothing lost: the
// JSON of a record gives back every one of its bytes.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "drcat_fixture.h"
#include "record_format.h"

namespace drcat::testing {
namespace {

uint8_t HexDigit(char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); }

// Rebuilds a record's bytes from its dump: decoded fields at the layout's
// offsets, caller-defined runs from their hex, zero elsewhere.
std::vector<uint8_t> Rebuild(const RecordLayout& layout, const nlohmann::json& j) {
  std::vector<uint8_t> b(layout.record_length, 0);
  for (const Field& f : layout.fields) {
    switch (f.kind) {
      case FieldKind::kU32:
        PutU32(b.data(), f.offset, j[f.name].get<uint32_t>());
        break;
      case FieldKind::kJobId: {
        const uint64_t job = j[f.name].get<uint64_t>();
        PutU32(b.data(), f.offset, static_cast<uint32_t>(job >> 32));
        PutU32(b.data(), f.offset + 4, static_cast<uint32_t>(job));
        break;
      }
      case FieldKind::kText: {
        const std::string text = j[f.name].get<std::string>();  // plain ASCII here
        std::memcpy(b.data() + f.offset, text.data(), text.size());
        break;
      }
    }
  }
  for (const auto& r : j["caller_bytes"]) {
    const std::string hex = r["hex"].get<std::string>();
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      b[r["offset"].get<size_t>() + i / 2] =
          static_cast<uint8_t>(HexDigit(hex[i]) << 4 | HexDigit(hex[i + 1]));
    }
  }
  return b;
}

template <typename Rec>
std::vector<uint8_t> Bytes(const Rec& r) {
  const auto* p = reinterpret_cast<const uint8_t*>(&r);
  return std::vector<uint8_t>(p, p + sizeof r);
}

class DumpTest : public CatalogueTest {};

TEST_F(DumpTest, JsonGivesBackEveryByteInKeyOneOrder) {
  // Expected records per table, in key-1 order.  On this little-endian
  // host afile 256 (bytes 00 01 00 00) sorts before afile 1.
  const std::map<std::string, std::vector<std::vector<uint8_t>>> expected = {
      {"metadata",
       {Bytes(MetaRecord(256, 7, 0xFFFFFFFFu, "alpha", 1)), Bytes(MetaRecord(1, 3, 5, "alpha", 1)),
        Bytes(MetaRecord(2, 3, 5, "beta", 1)),
        Bytes(MetaRecord(3, 7, uint64_t{1} << 32, "gamma", 0))}},
      {"chunkmap",
       {Bytes(ChunkRecord(1, 1, 3, 1)), Bytes(ChunkRecord(1, 1, 5, 2)),
        Bytes(ChunkRecord(1, 1, 7, 3)), Bytes(ChunkRecord(2, 1, 1, 2)),
        Bytes(ChunkRecord(2, 1, 2, 4))}},
      {"chunkinfo", {Bytes(InfoRecord(1, 3, 0, 1, "first", "detail", 42))}},
      {"oml", {Bytes(OmlRecord("ABC", 0x22)), Bytes(OmlRecord("abc", 0x11))}},
  };
  const RunResult r = Drcat({"dump", base_, "--json"});
  ASSERT_EQ(r.code, kExitOk) << r.err;
  std::map<std::string, std::vector<std::vector<uint8_t>>> got;
  for (const std::string& line : Lines(r.out)) {
    const auto j = nlohmann::json::parse(line);
    const std::string table = j["table"];
    got[table].push_back(Rebuild(LayoutOf(*FindTable(table)), j));
  }
  EXPECT_TRUE(got == expected);
}

TEST_F(DumpTest, TextShowsFieldsAndNonZeroCallerBytes) {
  const RunResult r = Drcat({"dump", base_, "--table", "metadata"});
  ASSERT_EQ(r.code, kExitOk) << r.err;
  for (const char* want :
       {"== metadata", "afileName = \"gamma\"", "jobId = 4294967296 (high 1, low 0)",
        "bytes 0..3 = 0300dec0", "(4 records)"}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want << " missing in\n" << r.out;
  }
  // Only metadata was asked for.
  EXPECT_EQ(r.out.find("== oml"), std::string::npos);
}

TEST_F(DumpTest, TextFieldsEscapeBytesAndShowTails) {
  // A name with a byte outside ASCII and bytes left behind its NUL: an
  // exact lookup of "x\xff" would miss this record, so the dump shows why.
  CDRDatabase db;
  ASSERT_TRUE(db.Init());
  ASSERT_TRUE(db.OpenDb(base_));
  OMLDataRec o = OmlRecord(std::string("x\xff\0zz", 5), 0);
  ASSERT_EQ(db.AddOMLData(&o), 0);
  db.Done();
  const RunResult r = Drcat({"dump", base_, "--table", "oml", "--json"});
  ASSERT_EQ(r.code, kExitOk) << r.err;
  bool seen = false;
  for (const std::string& line : Lines(r.out)) {
    const auto j = nlohmann::json::parse(line);
    if (j["omlName"] != "x\\xff") continue;
    seen = true;
    EXPECT_EQ(j["omlNameTail"], "7a7a");
  }
  EXPECT_TRUE(seen) << r.out;
}

TEST_F(DumpTest, UnknownTableIsAUsageError) {
  const RunResult r = Drcat({"dump", base_, "--table", "nope"});
  EXPECT_EQ(r.code, kExitUsage);
  EXPECT_NE(r.err.find("metadata"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace drcat::testing
