// The system asking the program to end (SIGTERM or SIGINT on POSIX; the console's
// Ctrl+C, Ctrl+Break or close on Windows) is turned into a call on the main thread,
// from the event loop, so the window closes the normal way (settings written, the
// device let go). Provided by the platform folder (posix/terminaterequests_posix.cpp,
// win32/terminaterequests_win32.cpp). Main thread.
#pragma once

#include <functional>

class QObject;

// Installs the watch once the application object exists: OnRequest runs on the main
// thread for each request. What the watch needs on the toolkit's side is a child of
// Parent. When the system refuses a part of it, the program runs without the watch.
void WatchTerminateRequests(QObject* Parent, std::function<void()> OnRequest);
