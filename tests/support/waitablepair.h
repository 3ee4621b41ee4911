// A byte channel between two handles that the ports' wait (WaitReady, wakeup.h) can
// watch, for tests of that wait: one end to read from (with or without data waiting),
// one to write to (with room), and a way to make the reading end report that the other
// went away. On POSIX it is a pipe, whose reading end hangs up when the writing end
// closes, as a terminal's does; on Windows, where WaitReady watches events, serial lines
// and sockets, it is a connection on 127.0.0.1, broken by a reset. Made by
// posix/waitablepair_posix.cpp and win32/waitablepair_win32.cpp.
//
// Threads: made and used on one thread; WaitReady on its ends may run on another.
#pragma once

#include "wakeup.h"

class TWaitablePair {
public:
    TWaitablePair();
    ~TWaitablePair();
    TWaitablePair(const TWaitablePair&) = delete;
    TWaitablePair& operator=(const TWaitablePair&) = delete;

    // False when the system gave no channel.
    bool Valid() const { return FReader != NoWaitHandle && FWriter != NoWaitHandle; }
    TWaitHandle Reader() const { return FReader; }
    TWaitHandle Writer() const { return FWriter; }
    // One byte into the channel: the reading end then has data. False when it failed.
    bool Put();
    // The writing end goes away so that the reading end reports a hang-up or an error.
    void Break();

private:
    TWaitHandle FReader = NoWaitHandle;
    TWaitHandle FWriter = NoWaitHandle;
};
