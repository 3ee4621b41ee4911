// The operating system's threads as TCrossThread uses them. The platform folder
// (posix/thread_posix.cpp, win32/thread_win32.cpp) defines TSystemThread,
// TSystemThreadRelease and these functions, together with GetSystemThreadCount,
// CrossPreciseTimers and CrossSetThreadName of crossthread.h; nothing else in the
// core calls the system's thread functions.
//
// Threads: StartSystemThread, JoinSystemThread and the release of a handle are called
// by the thread that owns the TCrossThread; the others from any thread.
#pragma once

#include "crossthread.h"

#include <cstddef>
#include <cstdint>

// Starts Body(Arg) on a new thread with a stack of StackSize bytes (0: the system's
// default; a size below the system's least is raised to it). Null when the system
// refuses the thread. The handle is released with TSystemThreadRelease: a thread
// released without a join is left to end by itself.
TSystemThread* StartSystemThread(void (*Body)(void*), void* Arg, size_t StackSize);
// Waits until the thread has ended. Not from the thread itself, and only once.
void JoinSystemThread(TSystemThread& Thread);
// Whether the calling thread is Thread.
bool IsCallingThread(const TSystemThread& Thread);

// The system's id of the calling thread, never 0; what SetThreadPriorityOf takes.
int64_t CallingThreadId();
// Sets the priority of the thread with the system id ThreadId, within the normal
// scheduling class (never a real-time one). A refused change is ignored.
void SetThreadPriorityOf(int64_t ThreadId, TThreadPriority Priority);
