#include "cache/archive_library.h"

#include <archive.h>
#include <gtest/gtest.h>

#include <string>

namespace qbk {
namespace {

TEST(ArchiveLibraryTest, OpensOnlyALibraryWithEveryFunction) {
  struct Case {
    const char* file;
    std::string want;  // the error; empty for none
  } cases[] = {
      {kArchiveLibraryName, ""},
      {"libquillbeck-absent.so.1",
       "cannot load libquillbeck-absent.so.1: libquillbeck-absent.so.1: cannot open shared object "
       "file: No such file or directory"},
      // A library that loads but is not libarchive.
      {"libz.so.1", "cannot load libz.so.1: it has no archive_entry_new"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<ArchiveLibrary> lib;
    Status s = ArchiveLibrary::Open(c.file, &lib);
    EXPECT_EQ(s.message(), c.want) << c.file;
    EXPECT_EQ(lib != nullptr, c.want.empty()) << c.file;
  }
}

TEST(ArchiveLibraryTest, TheProgramsFunctionsCallTheLoadedLibrary) {
  const Status* error = nullptr;
  ASSERT_NE(ProcessArchiveLibrary(&error), nullptr);
  EXPECT_TRUE(error->ok());
  EXPECT_STREQ(ArchiveLibrary::LoadError(), "");
  // A call through the program's definition reaches libarchive: an archive
  // opened on a descriptor that is not open fails with its own message.
  struct archive* a = archive_read_new();
  ASSERT_NE(a, nullptr);
  archive_read_support_format_tar(a);
  EXPECT_NE(archive_read_open_fd(a, -1, 10240), ARCHIVE_OK);
  EXPECT_NE(archive_error_string(a), nullptr);
  EXPECT_EQ(archive_read_free(a), ARCHIVE_OK);
}

}  // namespace
}  // namespace qbk
