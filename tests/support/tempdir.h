// A folder of its own under the system's temporary folder for one test; removed
// with everything in it when the object goes.
#pragma once

#include <string>

class TTempDir {
public:
    TTempDir();
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    const std::string& Path() const { return FPath; }
    // Path of Name inside the folder.
    std::string File(const std::string& Name) const { return FPath + "/" + Name; }
    // The whole content of file Name of the folder ("" when it cannot be read).
    std::string Read(const std::string& Name) const;
    // Replaces file Name of the folder with Text.
    void Write(const std::string& Name, const std::string& Text) const;

private:
    std::string FPath;
};
