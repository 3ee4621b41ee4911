// Files on POSIX: descriptors, an advisory flock for an exclusive writer, a temporary
// file renamed over the old one to replace a file whole.
#include "crossfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes Size bytes of Data to Fd; a write cut short (a signal) continues. 0 or the
// error code; a write that makes no progress gives ENOSPC.
int WriteAll(int Fd, const char* Data, size_t Size) {
    size_t done = 0;
    while (done < Size) {
        const ssize_t n = ::write(Fd, Data + done, Size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : ENOSPC;
        done += static_cast<size_t>(n);
    }
    return 0;
}

} // namespace

int ReplaceFileContents(const std::string& FileName, const std::string& Data) {
    mode_t mode = 0644;
    struct stat st {};
    if (::stat(FileName.c_str(), &st) == 0)
        mode = st.st_mode & 07777;

    std::string tmp = FileName + ".XXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0)
        return errno;
    int err = WriteAll(fd, Data.data(), Data.size());
    if (err == 0 && (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0))
        err = errno;
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && ::rename(tmp.c_str(), FileName.c_str()) != 0)
        err = errno;
    if (err != 0)
        ::unlink(tmp.c_str());
    return err;
}

bool IsWritable(const std::string& Path) {
    return ::access(Path.c_str(), W_OK) == 0;
}

int MakeFolder(const std::string& Path) {
    if (::mkdir(Path.c_str(), 0700) == 0)
        return 0;
    if (errno != EEXIST)
        return errno;
    struct stat st {};
    return ::stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

TAppendFile::~TAppendFile() {
    Close();
}

int TAppendFile::Open(const std::string& FileName, TSharing Sharing) {
    Close();
    const int fd = ::open(FileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    // The advisory lock keeps a second exclusive writer out; readers are not affected.
    if (Sharing == afExclusive && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    FHandle = fd;
    return 0;
}

void TAppendFile::Close() {
    if (FHandle != -1) {
        ::close(static_cast<int>(FHandle));
        FHandle = -1;
    }
}

int TAppendFile::Append(const std::string& Text) {
    return WriteAll(static_cast<int>(FHandle), Text.data(), Text.size());
}

int TAppendFile::CheckNotRemoved() const {
    // Devices and pipes have no name to lose; a regular file without links has.
    struct stat info {};
    if (::fstat(static_cast<int>(FHandle), &info) == 0 && S_ISREG(info.st_mode) &&
        info.st_nlink == 0)
        return ENOENT;
    return 0;
}
