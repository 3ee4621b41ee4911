// Files as the core writes them: appending whole texts (who may share a file, what a
// full disk or a removed file gives) and replacing a file whole (its permissions).
#include "crossfile.h"
#include "tempdir.h"
#include "textutils.h"

#include <gtest/gtest.h>

#include <filesystem>
#ifdef _WIN32
#include "win32/error_win32.h"
#include "winehost.h"

#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace {
// The system's texts for a missing folder and a missing file.
#ifdef _WIN32
const std::string NoFolderText = SysErrorMessage(ErrnoOfSystemError(ERROR_PATH_NOT_FOUND));
const std::string NoFileText = SysErrorMessage(ErrnoOfSystemError(ERROR_FILE_NOT_FOUND));
#else
constexpr const char* NoFolderText = "No such file or directory";
constexpr const char* NoFileText = "No such file or directory";
#endif
} // namespace

// Two openers of one file: an exclusive holder keeps a second exclusive one out,
// never a shared one; shared openers keep nobody out. Both append whole texts.
TEST(AppendFile, ExclusiveHoldersExcludeEachOtherOnly) {
    using S = TAppendFile::TSharing;
    const struct {
        const char* Name;
        S First, Second;
        bool SecondOpens;
    } cases[] = {
        {"ExclusiveThenExclusive", TAppendFile::afExclusive, TAppendFile::afExclusive, false},
        {"ExclusiveThenShared", TAppendFile::afExclusive, TAppendFile::afShared, true},
        {"SharedThenExclusive", TAppendFile::afShared, TAppendFile::afExclusive, true},
        {"SharedThenShared", TAppendFile::afShared, TAppendFile::afShared, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDir dir;
        dir.Write("log", "before\n");
        TAppendFile first, second;
        ASSERT_EQ(first.Open(dir.File("log"), c.First), 0);
        const int refused = second.Open(dir.File("log"), c.Second);
        EXPECT_EQ(refused == 0, c.SecondOpens) << SysErrorMessage(refused);
        EXPECT_EQ(second.IsOpen(), c.SecondOpens);
        EXPECT_EQ(first.Append("one\n"), 0);
        if (second.IsOpen()) {
            EXPECT_EQ(second.Append("two\n"), 0);
        }
        EXPECT_EQ(dir.Read("log"), c.SecondOpens ? "before\none\ntwo\n" : "before\none\n");
        // Once both are closed, anyone may hold it.
        first.Close();
        second.Close();
        EXPECT_FALSE(first.IsOpen());
        EXPECT_EQ(TAppendFile().Open(dir.File("log"), TAppendFile::afExclusive), 0);
    }
}

TEST(AppendFile, FailuresGiveTheSystemsReason) {
    TTempDir dir;
    TAppendFile file;
    EXPECT_EQ(SysErrorMessage(file.Open(dir.File("no/such/folder/log"), TAppendFile::afShared)),
              NoFolderText);
    EXPECT_FALSE(file.IsOpen());

#ifndef _WIN32 // Windows has no device that is always full.
    ASSERT_EQ(file.Open("/dev/full", TAppendFile::afShared), 0);
    EXPECT_EQ(file.CheckNotRemoved(), 0); // a device has no name to lose
    EXPECT_EQ(SysErrorMessage(file.Append("line\n")), "No space left on device");
#endif

    ASSERT_EQ(file.Open(dir.File("log"), TAppendFile::afExclusive), 0);
    EXPECT_EQ(file.CheckNotRemoved(), 0);
    fs::remove(dir.File("log"));
#ifdef _WIN32
    // Wine keeps a removed file in place, and reports nothing of it, until its last
    // handle is closed.
    if (RunsUnderWine())
        return;
#endif
    EXPECT_EQ(SysErrorMessage(file.CheckNotRemoved()), NoFileText);
}

#ifdef _WIN32
// Windows refuses to replace a file that another program holds open without letting
// it be removed: the file stays as it was and no temporary file is left behind. Once
// nothing stands in the way, it is replaced.
TEST(ReplaceWholeFile, ARefusedReplaceLeavesTheFileAsItWas) {
    TTempDir dir;
    dir.Write("settings.ini", "old\n");
    const std::string path = dir.File("settings.ini");
    HANDLE held = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const int err = ReplaceFileContents(path, "new\n");
    CloseHandle(held);
    EXPECT_TRUE(err == ErrnoOfSystemError(ERROR_ACCESS_DENIED) ||
                err == ErrnoOfSystemError(ERROR_SHARING_VIOLATION))
        << err << " " << SysErrorMessage(err);
    EXPECT_EQ(dir.Read("settings.ini"), "old\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);

    EXPECT_EQ(ReplaceFileContents(path, "new\n"), 0);
    EXPECT_EQ(dir.Read("settings.ini"), "new\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}
#else

// The replaced file keeps the permissions the old one had; a new one is readable by
// all, writable by its owner (as far as the process's mask allows). Nothing else is
// left in the folder.
TEST(ReplaceFile, KeepsThePermissionsOfTheFileItReplaces) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const struct {
        const char* Name;
        bool Exists;
        fs::perms Before, After;
    } cases[] = {
        {"New", false, fs::perms::none, fs::perms(0644 & ~mask)},
        {"Private", true, fs::perms::owner_read | fs::perms::owner_write,
         fs::perms::owner_read | fs::perms::owner_write},
        {"GroupWritable", true,
         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
             fs::perms::group_write,
         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
             fs::perms::group_write},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDir dir;
        const std::string path = dir.File("settings.ini");
        if (c.Exists) {
            dir.Write("settings.ini", "old\n");
            fs::permissions(path, c.Before);
        }
        ASSERT_EQ(ReplaceFileContents(path, "new\n"), 0);
        EXPECT_EQ(dir.Read("settings.ini"), "new\n");
        EXPECT_EQ(fs::status(path).permissions(), c.After);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
    }
}
#endif
