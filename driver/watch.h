// Watching a capture directory for new recordings (--watch).
//
// The watch hands out each recording of the directory once, when it is complete, in the
// order of completion: first those present at the start, then each new one. It learns of new
// and changed files from inotify (created, closed after writing, moved in, removed, moved
// away) and never polls: between events it blocks in poll, with a timeout that is the next
// of its deadlines (a recording's settling time, the idle end, the --until end), and beside
// the inotify descriptor it polls the run's stop descriptor, so that a signal wakes it at
// once. A recording is complete when its file has not changed for the settling time and
// holds all the frames that its header counts (capture programs write the count last). One
// that has settled while short is reported once and waits for the next event on its file;
// whatever is left when the watch ends is handed over by Remaining. A recording that
// disappears before it is handed out gives one line and is forgotten. Names that the run's
// listing would not take (recording_list.h), the run's own outputs among them, are ignored;
// a name once handed out is not handed out again, even when its file is written anew.
#ifndef SERFOLD_DRIVER_WATCH_H
#define SERFOLD_DRIVER_WATCH_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fileio/console.h"
#include "fileio/file_stamp.h"
#include "fileio/status.h"
#include "fileio/unique_fd.h"

// The first moment after `now` (strictly) at which the local clock shows `minuteOfDay`
// minutes after midnight and 0 seconds: today's when it is still to come, else tomorrow's.
std::time_t NextLocalTime(std::time_t now, int minuteOfDay);

class DirectoryWatch {
public:
    struct Settings {
        double settleSeconds = 5;
        double idleSeconds = 0;  // the watch ends after this long without news; 0: never
        int untilMinute = -1;    // the watch ends at this local time of day; -1: never
        // The run's stop request: the flag, and a descriptor readable once it is raised
        // (-1 for none; the flag is then looked at once a second).
        const std::atomic<int>* stop = nullptr;
        int stopFd = -1;
    };
    // Why Next handed out no recording.
    enum class End { kNone, kStopped, kIdle, kUntil, kLost };

    // Starts watching `dir` with `settings`: call it before listing the directory, so that
    // nothing created meanwhile is missed. Its lines go to `console`, which outlives the
    // watch. Fails with kFailed and the system's reason when the directory cannot be watched.
    Status Start(const std::string& dir, const Settings& settings, const Console& console);

    // Adds the recordings of the listing (paths "dir/name"); each counts as settled once its
    // modification time is the settling time in the past.
    void AddPresent(const std::vector<std::string>& paths);

    // Waits for the next complete recording and returns true with its path; false when the
    // watch ends: a signal (kStopped), --idle seconds without news of a recording since the
    // start or since the last recording handed out was done (kIdle), the --until moment
    // (kUntil), or a directory removed or moved away (kLost). Once false, always false.
    bool Next(std::string* path);

    End end() const { return end_; }
    // For kLost: what happened.
    const std::string& lost() const { return lost_; }
    // The moment --until stands for.
    std::time_t until() const { return until_; }

    // Complete recordings found and not yet handed out.
    int queued() const { return static_cast<int>(ready_.size()); }

    // Everything seen and not handed out, complete ones first in their order, then the others
    // by modification time and name; each is then counted as handed out.
    std::vector<std::string> Remaining();

private:
    using Clock = std::chrono::steady_clock;
    struct Candidate {
        std::string path;
        FileStamp seen;
        Clock::time_point changed;  // when `seen` was last found different
        bool waiting = false;       // settled while short: judged again after the next event
        bool reported = false;
    };

    void Add(const std::string& name, Clock::time_point changed);
    void Evaluate(Clock::time_point now);
    void ReadEvents(Clock::time_point now);
    void Rescan(Clock::time_point now);
    int Timeout(Clock::time_point now) const;
    void MoveToReady(std::vector<Candidate> complete);
    bool Stopped() const { return settings_.stop && settings_.stop->load() != 0; }

    std::string dir_;
    Settings settings_;
    const Console* console_ = nullptr;
    UniqueFd inotify_;
    Clock::duration settle_{};
    Clock::duration idle_{};
    std::time_t until_ = 0;
    std::map<std::string, Candidate> candidates_;  // by name
    std::set<std::string> handed_;                 // names handed out or queued
    std::deque<std::string> ready_;                // paths, in the order of completion
    Clock::time_point lastNews_;
    bool handedOut_ = false;
    End end_ = End::kNone;
    std::string lost_;
};

#endif
