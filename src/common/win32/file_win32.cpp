// Files on Windows: names as UTF-8 turned into UTF-16 for the "W" functions, a lock on
// a byte far past any data for an exclusive writer (it keeps another exclusive holder
// out as an advisory lock would, and no reader or appender), and a temporary file moved
// over the old one to replace a file whole (rename does not replace on Windows).
#include "crossfile.h"

#include "win32/error_win32.h"
#include "win32/widetext_win32.h"

#include <windows.h>

#include <atomic>
#include <string>

namespace {

// Writes Size bytes of Data; a write cut short continues. 0 or the error code (as
// errno values, like every code given out here); a write that makes no progress counts
// as a full disk.
int WriteAll(HANDLE File, const char* Data, size_t Size) {
    while (Size > 0) {
        const DWORD part = static_cast<DWORD>(Size < (1u << 30) ? Size : (1u << 30));
        DWORD written = 0;
        if (!WriteFile(File, Data, part, &written, nullptr))
            return ErrnoFromLastError();
        if (written == 0)
            return ErrnoOfSystemError(ERROR_DISK_FULL);
        Data += written;
        Size -= written;
    }
    return 0;
}

// A name for a new file beside FileName, unique within this process and unlikely to
// meet another's; CREATE_NEW makes sure it is not taken.
std::wstring TemporaryNameFor(const std::wstring& FileName) {
    static std::atomic<unsigned> counter{0};
    return FileName + L"." + std::to_wstring(GetCurrentProcessId()) + L"." +
           std::to_wstring(++counter) + L".tmp";
}

// The handle of a new temporary file beside FileName, its name in Tmp.
HANDLE CreateTemporaryBeside(const std::wstring& FileName, std::wstring& Tmp) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        Tmp = TemporaryNameFor(FileName);
        HANDLE file = CreateFileW(Tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS)
            return file;
    }
    SetLastError(ERROR_FILE_EXISTS);
    return INVALID_HANDLE_VALUE;
}

// The byte an exclusive holder locks: the last one a file could have, so the lock
// never stands in the way of the data appended.
constexpr DWORD LockOffsetLow = 0xFFFFFFFEu;
constexpr DWORD LockOffsetHigh = 0x7FFFFFFFu;

bool LockExclusive(HANDLE File) {
    OVERLAPPED at{};
    at.Offset = LockOffsetLow;
    at.OffsetHigh = LockOffsetHigh;
    return LockFileEx(File, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
}

} // namespace

int ReplaceFileContents(const std::string& FileName, const std::string& Data) {
    std::wstring name;
    if (const int err = Utf8ToWide(FileName, name))
        return err;
    std::wstring tmp;
    HANDLE file = CreateTemporaryBeside(name, tmp);
    if (file == INVALID_HANDLE_VALUE)
        return ErrnoFromLastError();
    int err = WriteAll(file, Data.data(), Data.size());
    if (err == 0 && !FlushFileBuffers(file))
        err = ErrnoFromLastError();
    CloseHandle(file);
    // The new file takes the old one's place in one step, written through to the disk.
    if (err == 0 &&
        !MoveFileExW(tmp.c_str(), name.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        err = ErrnoFromLastError();
    if (err != 0)
        DeleteFileW(tmp.c_str());
    return err;
}

bool IsWritable(const std::string& Path) {
    std::wstring name;
    if (Utf8ToWide(Path, name) != 0)
        return false;
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        // A folder's read-only mark means nothing and its rights are in its access list:
        // making a file in it is the one sure test (Program Files refuses users).
        std::wstring probe;
        HANDLE file = CreateTemporaryBeside(name + L"\\webhmi-write-test", probe);
        if (file == INVALID_HANDLE_VALUE)
            return false;
        CloseHandle(file);
        DeleteFileW(probe.c_str());
        return true;
    }
    if (attributes & FILE_ATTRIBUTE_READONLY)
        return false;
    // Opening for writing changes nothing in the file; every sharing is allowed so that
    // another program's open does not count as a refusal.
    HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(file);
    return true;
}

int MakeFolder(const std::string& Path) {
    std::wstring name;
    if (const int err = Utf8ToWide(Path, name))
        return err;
    // The new folder takes the access list its parent passes on (under the user's
    // profile: the user alone).
    if (CreateDirectoryW(name.c_str(), nullptr))
        return 0;
    const DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS)
        return ErrnoOfSystemError(err);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)
               ? 0
               : ErrnoOfSystemError(ERROR_DIRECTORY);
}

TAppendFile::~TAppendFile() {
    Close();
}

int TAppendFile::Open(const std::string& FileName, TSharing Sharing) {
    Close();
    std::wstring name;
    if (const int err = Utf8ToWide(FileName, name))
        return err;
    // Appending only (no right to write elsewhere): every write goes to the end of the
    // file, whoever else appends. Others may read, append, rename or remove it
    // meanwhile, as on POSIX. A lock needs the right to read or write data, and append
    // is not enough, so an exclusive holder may also read.
    DWORD access = FILE_APPEND_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES;
    if (Sharing == afExclusive)
        access |= FILE_READ_DATA;
    HANDLE file =
        CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return ErrnoFromLastError();
    if (Sharing == afExclusive && !LockExclusive(file)) {
        const DWORD err = GetLastError();
        CloseHandle(file);
        return ErrnoOfSystemError(err);
    }
    FHandle = reinterpret_cast<intptr_t>(file);
    return 0;
}

void TAppendFile::Close() {
    if (FHandle != -1) {
        // Closing the handle gives its lock back.
        CloseHandle(reinterpret_cast<HANDLE>(FHandle));
        FHandle = -1;
    }
}

int TAppendFile::Append(const std::string& Text) {
    return WriteAll(reinterpret_cast<HANDLE>(FHandle), Text.data(), Text.size());
}

int TAppendFile::CheckNotRemoved() const {
    // A removed file that is still open is marked for deletion (or, with the newer
    // removal, has no name left); devices and pipes give no such facts.
    FILE_STANDARD_INFO info{};
    if (GetFileInformationByHandleEx(reinterpret_cast<HANDLE>(FHandle), FileStandardInfo, &info,
                                     sizeof(info)) &&
        (info.DeletePending || info.NumberOfLinks == 0))
        return ErrnoOfSystemError(ERROR_FILE_NOT_FOUND);
    return 0;
}
