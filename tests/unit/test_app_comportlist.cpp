/*
 * Tests that LoadSerialPortsFrom lists only the entries of a class folder that have a "device"
 * link, as paths under the given prefix. The test builds a temporary folder of tty entries and
 * links three of them. It also checks that the list is replaced, not appended to, and that a
 * missing folder leaves it empty.
 */
#include "ucomportlist.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <filesystem>

namespace fs = std::filesystem;

TEST(ComPortList, DevicesWithADeviceLinkInDirectoryOrder) {
    std::string tmpl = (fs::temp_directory_path() / "ttyclass.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path root = tmpl;
    for (const char* name : {"ttyUSB0", "ttyS3", "tty1", "ttyACM0"})
        fs::create_directory(root / name);
    // Virtual terminals have no device link; serial devices do.
    for (const char* name : {"ttyUSB0", "ttyS3", "ttyACM0"})
        fs::create_directory_symlink("../../devices/x", root / name / "device");

    // The expected order comes from readdir on the same folder, so the test holds whatever order
    // the filesystem returns; tty1 is left out because it has no device link.
    std::vector<std::string> expected;
    DIR* dir = ::opendir(root.c_str());
    while (const dirent* e = ::readdir(dir)) {
        const std::string n = e->d_name;
        if (n != "." && n != ".." && n != "tty1")
            expected.push_back("/dev/" + n);
    }
    ::closedir(dir);

    // The "stale" entry must be gone afterwards, which shows the call replaces the list's
    // contents.
    std::vector<std::string> list = {"stale"};
    LoadSerialPortsFrom(root.string(), "/dev/", list);
    EXPECT_EQ(list, expected);

    // The same list is reused, so an empty result proves a missing folder clears it rather than
    // leaving the earlier ports.
    LoadSerialPortsFrom((root / "missing").string(), "/dev/", list);
    EXPECT_TRUE(list.empty());
    fs::remove_all(root);
}
