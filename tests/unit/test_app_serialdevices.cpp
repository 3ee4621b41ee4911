#ifdef _WIN32
#include "win32/serialdevices_win32.h"
#else
#include "posix/serialdevices_posix.h"
#endif

#include <gtest/gtest.h>

#ifndef _WIN32
#include <dirent.h>
#endif
#include <filesystem>
#include <fstream>
#include <map>

namespace fs = std::filesystem;

#ifndef _WIN32

TEST(SerialDevices, DevicesWithADeviceLinkInDirectoryOrder) {
    std::string tmpl = (fs::temp_directory_path() / "ttyclass.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path root = tmpl;
    for (const char* name : {"ttyUSB0", "ttyS3", "tty1", "ttyACM0"})
        fs::create_directory(root / name);
    // Virtual terminals have no device link; serial devices do.
    for (const char* name : {"ttyUSB0", "ttyS3", "ttyACM0"})
        fs::create_directory_symlink("../../devices/x", root / name / "device");

    std::vector<std::string> expected;
    DIR* dir = ::opendir(root.c_str());
    while (const dirent* e = ::readdir(dir)) {
        const std::string n = e->d_name;
        if (n != "." && n != ".." && n != "tty1")
            expected.push_back("/dev/" + n);
    }
    ::closedir(dir);

    std::vector<std::string> names;
    for (const TSerialDevice& device : ListSerialDevices({root.string(), "", "/dev/"}))
        names.push_back(device.Name);
    EXPECT_EQ(names, expected);

    EXPECT_TRUE(ListSerialDevices({(root / "missing").string(), "", "/dev/"}).empty());
    fs::remove_all(root);
}

// A tree like the system's: adapters with a stable name are offered under it (in the
// tty class's order, whatever order the stable names come in), the others under
// /dev/, and serial ports without hardware (type 0) not at all.
TEST(SerialDevices, StableNamesFirstChoiceWithReadableLabels) {
    std::string tmpl = (fs::temp_directory_path() / "serialtree.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path root = tmpl;
    const fs::path ttyClass = root / "class", byId = root / "by-id";
    fs::create_directories(ttyClass);
    fs::create_directories(byId);
    const struct {
        const char* Tty;
        const char* Type; // the "type" file, when the entry has one
    } ttys[] = {{"ttyS0", "0"},
                {"ttyUSB1", nullptr},
                {"ttyS1", "4"},
                {"ttyACM0", nullptr},
                {"ttyUSB0", nullptr}};
    for (const auto& t : ttys) {
        fs::create_directory(ttyClass / t.Tty);
        fs::create_directory_symlink("../../devices/x", ttyClass / t.Tty / "device");
        if (t.Type)
            std::ofstream(ttyClass / t.Tty / "type") << t.Type << "\n";
    }
    fs::create_directory(ttyClass / "tty1"); // a virtual terminal: no device link
    fs::create_symlink("../../ttyUSB0", byId / "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    fs::create_symlink("../../ttyACM0", byId / "usb-Arduino__www.arduino.cc__0043_1234-if00");
    fs::create_symlink("../../ttyUSB7", byId / "usb-Gone_Adapter-if00-port0"); // unplugged

    const std::string by = byId.string() + "/";
    const std::map<std::string, TSerialDevice> offered{
        {"ttyS1", {"/dev/ttyS1", "/dev/ttyS1"}},
        {"ttyUSB1", {"/dev/ttyUSB1", "/dev/ttyUSB1"}},
        {"ttyUSB0",
         {by + "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",
          "FTDI FT232R USB UART A50285BI (ttyUSB0)"}},
        {"ttyACM0",
         {by + "usb-Arduino__www.arduino.cc__0043_1234-if00",
          "Arduino www.arduino.cc 0043 1234 (ttyACM0)"}},
    };
    std::vector<TSerialDevice> expected;
    DIR* dir = ::opendir(ttyClass.c_str());
    while (const dirent* e = ::readdir(dir))
        if (offered.count(e->d_name))
            expected.push_back(offered.at(e->d_name));
    ::closedir(dir);

    const TSerialDeviceFolders folders{ttyClass.string(), byId.string(), "/dev/"};
    EXPECT_EQ(ListSerialDevices(folders), expected);
    // Without the stable names' folder every device has its /dev/ name.
    const std::vector<TSerialDevice> plain =
        ListSerialDevices({ttyClass.string(), (root / "none").string(), "/dev/"});
    ASSERT_EQ(plain.size(), expected.size());
    for (const TSerialDevice& d : plain)
        EXPECT_EQ(d.Name, d.Label);
    fs::remove_all(root);
}

#else

namespace {

// A registry key of the test's own under HKEY_CURRENT_USER, standing for
// HKEY_LOCAL_MACHINE; removed with everything in it when the object goes.
class TTestRoot {
public:
    TTestRoot() {
        FPath = L"Software\\webhmi-test-" + std::to_wstring(GetCurrentProcessId());
        RegDeleteTreeW(HKEY_CURRENT_USER, FPath.c_str());
        EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, FPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &FKey, nullptr),
                  ERROR_SUCCESS);
    }
    ~TTestRoot() {
        RegCloseKey(FKey);
        RegDeleteTreeW(HKEY_CURRENT_USER, FPath.c_str());
    }
    TTestRoot(const TTestRoot&) = delete;
    TTestRoot& operator=(const TTestRoot&) = delete;

    HKEY Key() const { return FKey; }
    // Makes the key Path (levels apart by backslashes) under the root.
    void MakeKey(const std::wstring& Path) const {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(FKey, Path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // Sets the text value Name of the SERIALCOMM key (with its terminator or without).
    void SetPort(const wchar_t* Name, const std::wstring& Port, bool Terminated = true) const {
        const DWORD size =
            static_cast<DWORD>((Port.size() + (Terminated ? 1 : 0)) * sizeof(wchar_t));
        ASSERT_EQ(RegSetKeyValueW(FKey, SerialComm, Name, REG_SZ, Port.c_str(), size),
                  ERROR_SUCCESS);
    }

    static constexpr const wchar_t* SerialComm = L"HARDWARE\\DEVICEMAP\\SERIALCOMM";

private:
    std::wstring FPath;
    HKEY FKey = nullptr;
};

} // namespace

// The registry's text values are offered in the order the registry enumerates them,
// not sorted by the program (COM3 before COM1, COM10 before COM1); values that are no
// text are left out. The value names follow the same order, so the expectation holds
// whether the registry enumerates by name or by creation.
TEST(SerialDevices, RegistryPortsInTheRegistrysOrder) {
    TTestRoot root;
    root.MakeKey(TTestRoot::SerialComm);
    root.SetPort(L"\\Device\\Serial0", L"COM3");
    root.SetPort(L"\\Device\\Serial1", L"COM10", false);
    root.SetPort(L"\\Device\\Serial2", L"COM1");
    const DWORD number = 3;
    ASSERT_EQ(RegSetKeyValueW(root.Key(), TTestRoot::SerialComm, L"\\Device\\Serial3", REG_DWORD,
                              &number, sizeof(number)),
              ERROR_SUCCESS);
    root.SetPort(L"\\Device\\VCP0", L"CNCA0");
    const std::vector<TSerialDevice> expected = {
        {"COM3", "COM3"}, {"COM10", "COM10"}, {"COM1", "COM1"}, {"CNCA0", "CNCA0"}};
    EXPECT_EQ(RegistrySerialDevices(root.Key()), expected);
}

// Each level of the path is needed; a missing one or an empty key offers nothing.
TEST(SerialDevices, RegistryWithoutTheKeyOffersNothing) {
    for (const wchar_t* made :
         {L"", L"HARDWARE", L"HARDWARE\\DEVICEMAP", L"HARDWARE\\DEVICEMAP\\SERIALCOMM"}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(made)));
        TTestRoot root;
        if (*made)
            root.MakeKey(made);
        EXPECT_TRUE(RegistrySerialDevices(root.Key()).empty());
    }
}

#endif

TEST(SerialDevices, StableNameLabels) {
    const struct {
        const char* Entry;
        const char* Label;
    } cases[] = {
        {"usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "FTDI FT232R USB UART A50285BI"},
        {"usb-Silicon_Labs_CP2102_USB_to_UART_Bridge_Controller_0001-if00-port0",
         "Silicon Labs CP2102 USB to UART Bridge Controller 0001"},
        {"usb-1a86_USB2.0-Ser_-if00-port0", "1a86 USB2.0-Ser"},
        {"usb-__-if00", "usb-__-if00"}, // nothing readable: the name itself
        {"pci-0000:00:14.0-usb-0:2:1.0", "pci-0000:00:14.0-usb-0:2:1.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Entry);
        EXPECT_EQ(StableNameLabel(c.Entry), c.Label);
    }
}
