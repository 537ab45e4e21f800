// Lookups by a name that fills its whole field: the name needs no NUL, the
// byte after the field is never read, and the answer does not depend on it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "catalog/catalog_fixture.h"

namespace drcatalog::testing {
namespace {

// A readable page followed by one that cannot be touched: bytes placed at
// the end of the first have nothing readable after them.
class GuardedPage {
 public:
  GuardedPage() : size_(static_cast<size_t>(::sysconf(_SC_PAGESIZE))) {
    void* p =
        ::mmap(nullptr, 2 * size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    base_ = static_cast<char*>(p);
    if (::mprotect(base_ + size_, size_, PROT_NONE) != 0) {
      ::munmap(base_, 2 * size_);
      base_ = nullptr;
    }
  }
  ~GuardedPage() {
    if (base_ != nullptr) ::munmap(base_, 2 * size_);
  }
  GuardedPage(const GuardedPage&) = delete;
  GuardedPage& operator=(const GuardedPage&) = delete;

  // The bytes copied so that the last one is the page's last byte.
  char* PlaceAtEnd(const std::string& bytes) {
    char* at = base_ + size_ - bytes.size();
    std::memcpy(at, bytes.data(), bytes.size());
    return at;
  }
  bool ok() const { return base_ != nullptr; }

 private:
  size_t size_;
  char* base_ = nullptr;
};

class NameFieldBoundTest : public CatalogTest {
 protected:
  // 32 and 256 bytes, no NUL among them.
  const std::string oml_name_ = "abcdefghijklmnopqrstuvwxyz012345";
  const std::string afile_name_ = std::string(200, 'p') + std::string(56, 'Q');
};

TEST_F(NameFieldBoundTest, AFullLengthNameIsFoundWhateverFollowsIt) {
  ASSERT_EQ(oml_name_.size(), sizeof(OMLDataRec::omlName));
  ASSERT_EQ(afile_name_.size(), sizeof(AFileMetaDataRec::afileName));
  OMLDataRec oml = Oml(oml_name_.c_str(), 3);
  ASSERT_EQ(db_.AddOMLData(&oml), 0);
  AFileMetaDataRec meta = Meta(7, "", 0, 9);
  std::memcpy(meta.afileName, afile_name_.data(), afile_name_.size());
  ASSERT_EQ(db_.AddAFileMetaData(&meta), 0);

  struct Lookup {
    const char* what;
    const std::string& name;
    std::function<bool(char*)> found;  // the lookup found the stored record
  };
  const Lookup kLookups[] = {
      {"GetOMLDataInfo", oml_name_,
       [&](char* name) {
         OMLDataRec out;
         return db_.GetOMLDataInfo(name, &out) == 0 && out.callerBytes32[0] == 3;
       }},
      {"GetAFileMetaDataInfo by name", afile_name_,
       [&](char* name) {
         AFileMetaDataRec out;
         return db_.GetAFileMetaDataInfo(name, &out) == 0 && out.afileId == 7;
       }},
      {"GetAFileMetaDataInfo by job and name", afile_name_,
       [&](char* name) {
         AFileMetaDataRec out;
         return db_.GetAFileMetaDataInfo(name, 0, 9, &out) == 0 && out.afileId == 7;
       }},
  };
  for (const Lookup& l : kLookups) {
    SCOPED_TRACE(l.what);
    // In a heap buffer, the byte after the field a NUL, a letter, anything.
    for (const char after : {'\0', 'z', '\xff'}) {
      std::string buffer = l.name + after;
      EXPECT_TRUE(l.found(buffer.data())) << "byte after the field " << int{after};
    }
    // And with no readable byte after it at all.
    GuardedPage page;
    ASSERT_TRUE(page.ok());
    EXPECT_TRUE(l.found(page.PlaceAtEnd(l.name)));
  }
}

}  // namespace
}  // namespace drcatalog::testing
