// libFuzzer target: the settings file. Each input is a settings file as it may lie
// next to the program (hand-edited, cut short, from another system). Reading every
// setting the program reads never fails, and closing writes the device keys and the
// window bounds so that each reads back as written while every other key of the file
// keeps its value: a write never loses or garbles a setting.
#include "exception.h"
#include "fuzzsupport.h"
#include "inifile.h"
#include "settings.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string FilePath() {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/fuzz_inifile_" + std::to_string(getpid()) + ".ini";
}

// A value a key can hold: taken from the input, without line ends and without blanks
// at either end (reading trims them).
std::string ValueFrom(const std::string& Text, size_t From, size_t Length) {
    std::string value = From < Text.size() ? Text.substr(From, Length) : std::string();
    for (char& c : value)
        if (c == '\n' || c == '\r')
            c = '_';
    const size_t first = value.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "v";
    return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

const char* const Missing = "\x01missing";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    static const std::string path = FilePath();
    const std::string text(reinterpret_cast<const char*>(Data), Size);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    TIniFile ini(path);
    ReadWindowSettings(ini, TWindowBounds());
    ReadCommSettings(ini);

    // Keys the close does not write, in the program's section and in another one.
    const std::vector<std::pair<std::string, std::string>> kept = {
        {"SETUP", "HTML"},   {"SETUP", "APP_CAPTION"}, {"SETUP", "MODBUS_TIMEOUT"},
        {"SETUP", "BAUD"},   {"SETUP", "DEV"},         {"setup", "par"},
        {"OTHER", "COMDEV"}, {"Other", "POS_TOP"},     {"", "COMDEV"}};
    std::vector<std::string> before;
    for (const auto& [section, key] : kept)
        before.push_back(ini.ReadString(section, key, Missing));

    const std::string comDev = ValueFrom(text, 0, 8);
    const std::string comPort = ValueFrom(text, 8, 24);
    const std::string ipAddr = ValueFrom(text, 32, 16);
    const int32_t ipPort = int32_t(Size * 7919 % 65536);
    const int32_t station = int32_t(Size % 248);
    const TWindowBounds bounds{int32_t(Size) - 300, -int32_t(Size), int32_t(Size % 4000), 17};
    try {
        WriteCommSettings(ini, {comDev, comPort, ipAddr, ipPort, station});
        WriteWindowBounds(ini, bounds);
    } catch (const Exception&) {
        abort(); // the file lies in a writable folder
    }

    FuzzCheck(ini.ReadString("SETUP", "COMDEV", Missing) == comDev);
    FuzzCheck(ini.ReadString("SETUP", "COMPORT", Missing) == comPort);
    FuzzCheck(ini.ReadString("SETUP", "MODBUS_IP_ADDR", Missing) == ipAddr);
    FuzzCheck(ini.ReadInteger("SETUP", "MODBUS_IP_PORT", -1) == ipPort);
    FuzzCheck(ini.ReadInteger("SETUP", "MODBUS_ID", -1) == station);
    FuzzCheck(ini.ReadInteger("SETUP", "POS_TOP", 1) == bounds.Top);
    FuzzCheck(ini.ReadInteger("SETUP", "POS_LEFT", 1) == bounds.Left);
    FuzzCheck(ini.ReadInteger("SETUP", "POS_HEIGHT", -1) == bounds.ClientHeight);
    FuzzCheck(ini.ReadInteger("SETUP", "POS_WIDTH", -1) == bounds.ClientWidth);
    for (size_t i = 0; i < kept.size(); ++i)
        FuzzCheck(ini.ReadString(kept[i].first, kept[i].second, Missing) == before[i]);
    return 0;
}
