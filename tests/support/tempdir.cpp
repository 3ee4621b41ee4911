#include "tempdir.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <stdlib.h>

TTempDir::TTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "webhmi-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed for " + pattern);
    FPath = pattern;
}

TTempDir::~TTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
}

std::string TTempDir::Read(const std::string& Name) const {
    std::ifstream in(File(Name), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void TTempDir::Write(const std::string& Name, const std::string& Text) const {
    std::ofstream(File(Name), std::ios::binary | std::ios::trunc) << Text;
}
