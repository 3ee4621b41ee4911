// File names as the program keeps them: UTF-8 texts on every system. The char forms of
// std::filesystem::path (constructing from std::string, string()) use the system's
// narrow code page, which on Windows is not UTF-8, so a folder named with letters beyond
// ASCII would become another name. These two go through char8_t instead. Any thread.
#pragma once

#include <filesystem>
#include <string>

inline std::filesystem::path PathOfText(const std::string& Utf8) {
    return std::filesystem::path(std::u8string(Utf8.begin(), Utf8.end()));
}

inline std::string TextOfPath(const std::filesystem::path& Path) {
    const std::u8string text = Path.u8string();
    return std::string(text.begin(), text.end());
}
