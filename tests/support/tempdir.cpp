#include "tempdir.h"

#include <filesystem>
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
