// Stopping a run on SIGINT, SIGTERM and SIGHUP without losing what is finished.
//
// The three signals are blocked in every thread of the process (the mask is set before any
// other thread exists, and every thread inherits it), and one watcher thread takes them from
// a signalfd. No signal handler runs, so nothing is done in a handler's restricted context.
// The first signal only raises the run's stop request: a watch waiting for recordings wakes
// at once, the fold abandons its recording at the next piece of a frame, a recording whose
// outputs are being written finishes them, and the driver stops before the next recording
// and closes the run video. A second signal (also one already waiting with the first) ends
// the process at once with status 128 + its number, after removing the temporary files of the
// outputs being written, so that no partial file is left beside the final names.
#ifndef SERFOLD_DRIVER_INTERRUPTS_H
#define SERFOLD_DRIVER_INTERRUPTS_H

#include <thread>

#include "fileio/unique_fd.h"
#include "recording/stop_request.h"

class InterruptWatcher {
public:
    // Blocks the three signals in the calling thread and starts the watcher, which raises
    // `stop`. Call it before any other thread is started. `stop` outlives the watcher.
    explicit InterruptWatcher(StopRequest* stop);
    // Stops the watcher; the signals stay blocked.
    ~InterruptWatcher();
    InterruptWatcher(const InterruptWatcher&) = delete;
    InterruptWatcher& operator=(const InterruptWatcher&) = delete;

private:
    void Watch();
    StopRequest* stop_;
    UniqueFd signals_;
    UniqueFd wake_;
    std::thread thread_;
};

#endif
