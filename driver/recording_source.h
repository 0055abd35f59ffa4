// Where a run's recordings come from, in the order they are processed.
//
// Without --watch, the listing of the directory (recording_list.h). With --watch, the watch
// of the directory (watch.h), started before the listing so that nothing created meanwhile
// is missed: the recordings present, then each new one as it is complete; when the watch
// ends of itself (--idle, --until) one line says so, and the recordings it still holds come
// last, as arrivals whose capture may be unfinished.
#ifndef SERFOLD_DRIVER_RECORDING_SOURCE_H
#define SERFOLD_DRIVER_RECORDING_SOURCE_H

#include <cstddef>
#include <string>
#include <vector>

#include "driver/recording_list.h"
#include "driver/watch.h"
#include "fileio/console.h"
#include "fileio/status.h"
#include "recording/options.h"
#include "recording/process_recording.h"
#include "recording/stop_request.h"

class RecordingSource {
public:
    // Why Next gave no more recordings.
    enum class End {
        kNone,     // it has not yet
        kDone,     // every recording was given
        kStopped,  // a signal stopped the watch while it waited
        kLost,     // the watched directory was removed or could not be waited on (reported)
    };

    // Starts the source of a run with `options` (which outlive it): with --watch the watch,
    // then the listing, whose surprises (no *.ser at all outside a watch, names in another
    // case of .ser) are warnings on `console`. Fails with kFailed and "cannot watch directory:
    // <why>" or "cannot list directory: <why>", whose subject is the directory.
    Status Start(const Options& options, StopRequest* stop, const Console& console);

    // The next recording: true with its path and how it arrives; false once there are none,
    // with the reason in end().
    bool Next(std::string* path, Arrival* arrival);

    End end() const { return end_; }

    // How many recordings the run knows of, `given` of them given so far (for the progress
    // line).
    int Known(int given) const;

    // The recordings that the source holds and has not given: those of the listing, or those
    // a watch left when it ended of itself.
    std::vector<std::string> NotGiven() const;

private:
    const Options* options_ = nullptr;
    const Console* console_ = nullptr;
    RecordingList list_;
    std::size_t next_ = 0;
    DirectoryWatch watch_;
    bool watching_ = false;
    std::vector<std::string> left_;  // what the watch held when it ended of itself
    std::size_t nextLeft_ = 0;
    End end_ = End::kNone;
};

#endif
