// How a run is asked to stop, by a signal, without losing what is finished.
//
// The interrupt watcher (driver/interrupts.h) raises the request; the fold looks at it
// between pieces of a frame, the watch of a directory polls its descriptor, and the driver
// looks at it between recordings.
#ifndef SERFOLD_RECORDING_STOP_REQUEST_H
#define SERFOLD_RECORDING_STOP_REQUEST_H

#include <atomic>
#include <string>

#include "fileio/temporary_files.h"
#include "fileio/unique_fd.h"

struct StopRequest {
    StopRequest();
    // The number of the signal that asked, 0 until one does.
    std::atomic<int> signal{0};
    // The temporary files of the outputs being written, which an immediate end removes.
    TemporaryFiles temporaries;
    // An eventfd that turns readable when the request is raised, so that a wait in poll
    // (the watch of a directory) wakes at once; not open when no eventfd could be made.
    UniqueFd raised;

    // Sets `signal` to `number` and makes `raised` readable, unless a signal was set before.
    // Returns true when this call set it.
    bool Raise(int number);
};

// The signal's name: "SIGINT", "SIGTERM", "SIGHUP", else "signal N".
std::string SignalName(int signal);

#endif
