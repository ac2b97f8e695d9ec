// The file layer as the store uses it: modes of what it creates, appends, truncation, listing
// and a forwarding wrapper standing in for the real implementation.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kivo/platform/file.h"
#include "kivo/platform/text.h"
#include "kivo/testing/testing.h"

using kivo::testing::TempRoot;
using kivo::platform::DirEntry;
using kivo::platform::File;
using kivo::platform::Files;
using kivo::platform::FileSystemWrapper;
using kivo::platform::OpenMode;
using kivo::platform::ScopedFiles;

// The umask of 077 would otherwise strip group and other bits, yet folders are expected at 0755
// and files at 0644, so the layer sets these modes itself. The backslash paths reach POSIX as
// slash-separated ones, as the stat calls under root.path() show.
TEST(FileLayer, CreatesFilesAndFoldersReadableByEveryone) {
    TempRoot root;
    const std::u16string dir = kivo::platform::ToUtf16(root.path()) + u"\\a\\b";
#ifdef _WIN32
    // Windows files and folders take their parent's access list: no modes to check, only that they exist.
    EXPECT_EQ(0u, Files()->MakeDirs(dir));
    std::unique_ptr<File> f;
    EXPECT_EQ(0u, Files()->OpenFile(dir + u"\\x.csv", OpenMode::kAppend, &f));
    EXPECT_EQ(0u, Files()->WriteWholeFile(dir + u"\\y.csv", "yy"));
    EXPECT_TRUE(Files()->IsDirectory(dir));
    EXPECT_TRUE(Files()->Exists(dir + u"\\x.csv"));
    EXPECT_FALSE(Files()->IsDirectory(dir + u"\\y.csv"));
#else
    // The old mask is put back right after the three creations, so nothing after them runs with
    // 077.
    const mode_t old = ::umask(077);
    EXPECT_EQ(0u, Files()->MakeDirs(dir));
    std::unique_ptr<File> f;
    EXPECT_EQ(0u, Files()->OpenFile(dir + u"\\x.csv", OpenMode::kAppend, &f));
    EXPECT_EQ(0u, Files()->WriteWholeFile(dir + u"\\y.csv", "yy"));
    ::umask(old);
    struct stat st;
    ASSERT_EQ(0, ::stat((root.path() + "/a").c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 0777);
    ASSERT_EQ(0, ::stat((root.path() + "/a/b").c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 0777);
    ASSERT_EQ(0, ::stat((root.path() + "/a/b/x.csv").c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777);
    ASSERT_EQ(0, ::stat((root.path() + "/a/b/y.csv").c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777);
#endif
    // MakeDirs on a path that is already a plain file reports ERROR_ALREADY_EXISTS on both
    // platforms.
    EXPECT_EQ(ERROR_ALREADY_EXISTS, Files()->MakeDirs(dir + u"\\y.csv"));
}

TEST(FileLayer, AppendReadTruncateAndFolderOperations) {
    TempRoot root;
    // A folder of its own: the root already holds the application-data folder.
    const std::u16string dir = kivo::platform::ToUtf16(root.path()) + u"\\files";
    ASSERT_EQ(0u, Files()->MakeDirs(dir));
    const std::u16string path = dir + u"\\f.bin";
    std::unique_ptr<File> f;
    // A missing file opened for reading fails with ERROR_FILE_NOT_FOUND and leaves the out pointer
    // empty.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Files()->OpenFile(path, OpenMode::kRead, &f));
    EXPECT_FALSE(f);
    ASSERT_EQ(0u, Files()->OpenFile(path, OpenMode::kAppend, &f));
    size_t written = 0;
    EXPECT_EQ(0u, f->Append("hello", 5, &written));
    EXPECT_EQ(5u, written);
    EXPECT_EQ(0u, f->Append(" world", 6));
    // Worked: "hello" plus " world" is 11 bytes. Truncate(5) leaves "hello", and the next Append
    // lands at offset 5, giving "hello!" of 6 bytes. ReadAt from offset 1 with a 16-byte buffer
    // stops at the end and returns the 5 bytes "ello!".
    EXPECT_EQ(0u, f->Truncate(5));
    EXPECT_EQ(0u, f->Append("!", 1));   // appends continue at the cut
    uint64_t size = 0;
    EXPECT_EQ(0u, f->Size(&size));
    EXPECT_EQ(6u, size);
    char buf[16] = {};
    size_t got = 0;
    EXPECT_EQ(0u, f->ReadAt(1, buf, sizeof buf, &got));
    EXPECT_EQ("ello!", std::string(buf, got));
    EXPECT_EQ(0u, f->Sync());
    f.reset();

    ASSERT_EQ(0u, Files()->OpenFile(path, OpenMode::kRead, &f));
    // A handle opened with kRead refuses writes with ERROR_ACCESS_DENIED.
    EXPECT_EQ(ERROR_ACCESS_DENIED, f->Append("x", 1));   // read-only
    f.reset();

    EXPECT_EQ(0u, Files()->Rename(path, dir + u"\\g.bin"));
    EXPECT_FALSE(Files()->Exists(path));
    EXPECT_EQ(0u, Files()->FileSize(dir + u"\\g.bin", &size));
    EXPECT_EQ(6u, size);
    // The path-level Truncate cuts the renamed 6 bytes "hello!" down to "he".
    EXPECT_EQ(0u, Files()->Truncate(dir + u"\\g.bin", 2));
    std::string bytes;
    EXPECT_EQ(0u, Files()->ReadWholeFile(dir + u"\\g.bin", &bytes));
    EXPECT_EQ("he", bytes);
    EXPECT_EQ(0u, Files()->MakeDirs(dir + u"\\sub"));
    std::vector<DirEntry> entries;
    EXPECT_EQ(0u, Files()->ListFolder(dir, &entries));
    // ListFolder promises no order, so entries are sorted by name before indexing. The count of 2
    // also shows that "." and ".." are not listed.
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.name < b.name; });
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ(u"g.bin", entries[0].name);
    EXPECT_FALSE(entries[0].isDirectory);
    EXPECT_EQ(u"sub", entries[1].name);
    EXPECT_TRUE(entries[1].isDirectory);
    EXPECT_TRUE(Files()->IsDirectory(dir + u"\\sub"));
    EXPECT_EQ(0u, Files()->RemoveDir(dir + u"\\sub"));
    EXPECT_EQ(0u, Files()->RemoveFile(dir + u"\\g.bin"));
    // Removing the same file a second time reports ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Files()->RemoveFile(dir + u"\\g.bin"));
}

TEST(FileLayer, WrapperReplacesTheInstanceForItsLifetime) {
    // Forwards every call to the default file system and counts only the Exists calls.
    struct Counting : FileSystemWrapper {
        using FileSystemWrapper::FileSystemWrapper;
        bool Exists(std::u16string_view path) override {
            ++calls;
            return FileSystemWrapper::Exists(path);
        }
        int calls = 0;
    } counting(kivo::platform::DefaultFileSystem());
    {
        ScopedFiles scoped(&counting);
        EXPECT_EQ(&counting, Files());
        EXPECT_TRUE(Files()->Exists(u"/"));
    }
    EXPECT_EQ(kivo::platform::DefaultFileSystem(), Files());
    EXPECT_TRUE(Files()->Exists(u"/"));
    // Only the call made inside the ScopedFiles block reached the wrapper: one call, not two. So
    // leaving the scope restored DefaultFileSystem() as the instance.
    EXPECT_EQ(1, counting.calls);
}
