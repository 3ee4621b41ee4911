// The waitable channel on POSIX: a pipe.
#include "waitablepair.h"

#include <fcntl.h>
#include <unistd.h>

// If pipe2 fails, nothing is assigned, and Put and Break test the handles against NoWaitHandle.
TWaitablePair::TWaitablePair() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
        FReader = fds[0];
        FWriter = fds[1];
    }
}

TWaitablePair::~TWaitablePair() {
    Break();
    if (FReader != NoWaitHandle)
        ::close(static_cast<int>(FReader));
}

bool TWaitablePair::Put() {
    // Each Put makes the reader readable with one byte. After Break, the reader sees end of file.
    return FWriter != NoWaitHandle && ::write(static_cast<int>(FWriter), "x", 1) == 1;
}

void TWaitablePair::Break() {
    if (FWriter != NoWaitHandle)
        ::close(static_cast<int>(FWriter));
    FWriter = NoWaitHandle;
}
