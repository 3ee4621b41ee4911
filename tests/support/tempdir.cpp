/*
 * Makes a uniquely named folder under the system temporary folder, joins names to it with forward
 * slashes, and reads or writes whole files there; the destructor removes it.
 */
#include "tempdir.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

TTempDir::TTempDir() {
    // A random name, taken only when the folder did not exist yet.
    std::random_device random;
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::ostringstream name;
        // Two random draws in hex make the name; create_directory returns false with no error when
        // the folder exists, so the loop tries another name, up to 100 times.
        name << "webhmi-" << std::hex << random() << random();
        const fs::path folder = base / name.str();
        std::error_code error;
        if (fs::create_directory(folder, error)) {
            fs::permissions(folder, fs::perms::owner_all, error);
            FPath = folder.generic_string();
            return;
        }
        // Any real failure of create_directory throws at once rather than retrying.
        if (error)
            throw std::runtime_error("cannot make a folder in " + base.string() + ": " +
                                     error.message());
    }
    throw std::runtime_error("no free folder name in " + base.string());
}

TTempDir::~TTempDir() {
    // The error_code overload keeps the destructor from throwing when removal fails.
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
