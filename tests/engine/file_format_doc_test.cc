// docs/file-format.md against the engine's field tables: every byte table
// of the document lists, in order, the fixed fields of the table the
// encoder and decoder are written from (offset, size, name, the version
// that added it), and states the version the engine writes.  A field
// added, moved or renamed on one side only fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "btree/index_header.h"
#include "btree/node_format.h"
#include "data/data_format.h"

namespace isam {
namespace {

struct DocRow {
  std::string offset, size, field, since;
};

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

bool IsNumber(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

std::string ReadDoc() {
  std::ifstream in(FILE_FORMAT_DOC);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The rows of the first table after `heading`; empty when either is missing.
std::vector<DocRow> TableAfter(const std::string& doc, const std::string& heading) {
  std::vector<DocRow> rows;
  size_t at = doc.find("\n" + heading + "\n");
  if (at == std::string::npos) return rows;
  at = doc.find("\n|", at);
  if (at == std::string::npos) return rows;
  std::istringstream lines(doc.substr(at + 1));
  std::string line;
  int n = 0;
  while (std::getline(lines, line) && !line.empty() && line[0] == '|') {
    if (n++ < 2) continue;  // the column names and the rule under them
    std::vector<std::string> cells;
    size_t from = 1;
    for (size_t bar; (bar = line.find(" |", from)) != std::string::npos; from = bar + 2)
      cells.push_back(Trim(line.substr(from, bar - from)));
    if (cells.size() != 4) {
      ADD_FAILURE() << heading << ": a row without 4 cells: " << line;
      continue;
    }
    rows.push_back({cells[0], cells[1], cells[2], cells[3]});
  }
  return rows;
}

struct FormatCase {
  const char* heading;
  std::vector<FormatField> fields;  // the fixed fields the document must list
  uint32_t version;                 // the one the engine writes (0: no version field)
};

std::vector<FormatCase> Cases() {
  std::vector<FormatField> data(std::begin(data_header::kFields), std::end(data_header::kFields));
  data.push_back({SchemaLengthOffset(kDataFormatVersion), 4, "schema length", kDataVersionFirst});
  std::vector<FormatField> index(std::begin(index_header::kFields),
                                 std::end(index_header::kFields));
  index.push_back(index_header::kCrc);
  return {
      {"### Header copy (4096 bytes)", data, kDataFormatVersion},
      {"### Slot (slot_length bytes)",
       {std::begin(data_slot::kFields), std::end(data_slot::kFields)},
       0},
      {"### Header (page 0)", index, kIndexFormatVersion},
      {"### Tree page (page p >= 1)",
       {std::begin(node_page::kFields), std::end(node_page::kFields)},
       0},
  };
}

TEST(FileFormatDocTest, EveryByteTableListsTheEnginesFields) {
  const std::string doc = ReadDoc();
  ASSERT_FALSE(doc.empty()) << "cannot read " << FILE_FORMAT_DOC;
  for (const FormatCase& c : Cases()) {
    SCOPED_TRACE(c.heading);
    const std::vector<DocRow> rows = TableAfter(doc, c.heading);
    ASSERT_FALSE(rows.empty()) << "no table under the heading";
    // The rows of fixed offset and size are the fixed fields; the others
    // (schema, entries, padding) have lengths that vary.
    std::vector<DocRow> fixed;
    for (const DocRow& r : rows) {
      if (IsNumber(r.offset) && IsNumber(r.size)) fixed.push_back(r);
    }
    ASSERT_EQ(fixed.size(), c.fields.size());
    for (size_t i = 0; i < fixed.size(); ++i) {
      const FormatField& f = c.fields[i];
      const DocRow& r = fixed[i];
      SCOPED_TRACE(f.name);
      EXPECT_EQ(r.offset, std::to_string(f.offset));
      EXPECT_EQ(r.size, std::to_string(f.size));
      EXPECT_EQ(r.field.rfind(f.name, 0), 0u) << "the document calls it: " << r.field;
      EXPECT_EQ(r.since, std::to_string(f.since));
      if (c.version != 0 && std::string(f.name) == "format version") {
        EXPECT_NE(r.field.find("(" + std::to_string(c.version) + ")"), std::string::npos)
            << "the document states another version: " << r.field;
      }
    }
  }
}

// Each table runs from offset 0 without a gap or an overlap, and no field
// is newer than the version the engine writes.
TEST(FileFormatDocTest, FieldTablesTileTheirBytes) {
  const struct {
    const char* name;
    const FormatField* begin;
    const FormatField* end;
    uint32_t newest;
  } tables[] = {
      {"data header", std::begin(data_header::kFields), std::end(data_header::kFields),
       kDataFormatVersion},
      {"slot", std::begin(data_slot::kFields), std::end(data_slot::kFields), kDataFormatVersion},
      {"index header", std::begin(index_header::kFields), std::end(index_header::kFields),
       kIndexFormatVersion},
      {"tree page", std::begin(node_page::kFields), std::end(node_page::kFields),
       kIndexFormatVersion},
  };
  for (const auto& t : tables) {
    uint32_t next = 0;
    for (const FormatField* f = t.begin; f != t.end; ++f) {
      EXPECT_EQ(f->offset, next) << t.name << ": a gap or an overlap before " << f->name;
      EXPECT_GE(f->since, 1u) << t.name << ": " << f->name;
      EXPECT_LE(f->since, t.newest) << t.name << ": " << f->name;
      next = f->end();
    }
  }
}

// Each earlier version's layout, as the open reads it: the schema follows
// the last fixed field that version has.
TEST(FileFormatDocTest, EarlierVersionsPlaceTheSchemaAfterTheirLastField) {
  const struct {
    uint32_t version, schema_length_at;
  } data[] = {{kDataVersionFirst, 72}, {kDataVersionGroups, 164}, {kDataVersionTombstones, 172}};
  for (const auto& d : data) EXPECT_EQ(SchemaLengthOffset(d.version), d.schema_length_at);
  EXPECT_EQ(kHeaderFixedLength, 176u);
  EXPECT_EQ(kSlotHeaderLength, 24u);
  EXPECT_EQ(index_header::SchemaOffset(kIndexVersionFirst), 840u);
  EXPECT_EQ(index_header::SchemaOffset(kIndexVersionCheckpoint), 872u);
  EXPECT_EQ(kNodeHeaderSize, 24u);
}

}  // namespace
}  // namespace isam
