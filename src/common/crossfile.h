// Files as the core writes them: a file replaced whole (the settings file), a file
// that whole lines are appended to (the traffic log, the exchange capture), and the
// folder checks of the settings' location. Provided by the platform folder
// (posix/file_posix.cpp, win32/file_win32.cpp). Errors are the system's codes, for
// SysErrorMessage.
//
// Threads: the functions may be called from any thread. A TAppendFile is used by one
// thread at a time; its owner serialises the calls with a lock of its own.
#pragma once

#include <cstdint>
#include <string>

// Replaces FileName whole with Data: a new file in the same folder is written, flushed
// to the disk and renamed over the old one, so a reader or a crash sees the old file
// or the new one, never a part. The new file keeps the old one's permissions
// (rw-r--r-- when there was none). Returns 0, or the system's error code with the file
// unchanged and no temporary file left behind.
int ReplaceFileContents(const std::string& FileName, const std::string& Data);

// Whether the calling user may write Path (a file, or a folder's entries).
bool IsWritable(const std::string& Path);

// Makes the folder Path (its parent exists), readable by the user alone. Returns 0
// when it was made or is there already, else the system's error code (something not a
// folder in the way gives the code for "not a directory").
int MakeFolder(const std::string& Path);

// A file that text is appended to, each Append with as few writes as the system
// allows, so a line never mixes with another writer's.
class TAppendFile {
public:
    TAppendFile() = default;
    ~TAppendFile();
    TAppendFile(const TAppendFile&) = delete;
    TAppendFile& operator=(const TAppendFile&) = delete;

    enum TSharing : int32_t {
        afShared,   // other writers may append too
        afExclusive // no other exclusive holder (port or program) may open it meanwhile
    };
    // Opens FileName for appending, made (rw-r--r--) when missing; an open file is
    // closed first. Returns 0, or the system's error code with the file closed.
    int Open(const std::string& FileName, TSharing Sharing);
    void Close();
    bool IsOpen() const { return FHandle != -1; }

    // Appends Text whole (a write the system cuts short continues). Returns 0, or the
    // system's error code (a write that makes no progress counts as a full disk).
    int Append(const std::string& Text);
    // 0 while the open file still has a name in a folder; once it was removed, the
    // system's code for a missing file (lines appended then would reach nobody).
    int CheckNotRemoved() const;

private:
    // The system's handle of the open file, -1 while closed.
    intptr_t FHandle = -1;
};
