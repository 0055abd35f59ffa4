/*
 * Hands a run its recordings one at a time, either from a single directory listing or from a watch
 * on the directory. Start must come first and keeps pointers to the options and the console, so
 * both must outlive the source. In watch mode Next draws on the watch until it ends, then on
 * whatever the watch had left over. The reason for the end is kept in end_, and once it is set
 * Next returns only false.
 */
#include "driver/recording_source.h"

#include <cstdio>

#include "fileio/file_names.h"
#include "fileio/file_stamp.h"

namespace {

std::string Plural(int n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// How a watch with `options` will end, for the line that starts it.
std::string WatchEnd(const Options& options) {
    // With untilMinute 390 and idleSeconds 600 the text is "06:30 or until none comes for 600 s,
    // or a signal". A negative untilMinute or an idleSeconds of 0 drops its part.
    std::string end;
    if (options.untilMinute >= 0) {
        char text[16];
        std::snprintf(text, sizeof text, "%02d:%02d", options.untilMinute / 60,
                      options.untilMinute % 60);
        end = text;
    }
    if (options.idleSeconds > 0) {
        char text[64];
        std::snprintf(text, sizeof text, "none comes for %g s", options.idleSeconds);
        end += (end.empty() ? "" : " or until ") + std::string(text);
    }
    return end.empty() ? "a signal (SIGINT, SIGTERM or SIGHUP)" : end + ", or a signal";
}

}  // namespace

Status RecordingSource::Start(const Options& options, StopRequest* stop, const Console& console) {
    options_ = &options;
    console_ = &console;
    const std::string& dir = options.directory;
    if (options.watch) {
        // A service started at dusk may come before the capture program has made tonight's
        // directory.
        const bool created = !StampOf(dir).exists;
        if (created) {
            const Status made = MakeDirectories(dir);
            if (!made.ok())
                return Status(StatusCode::kFailed, "cannot create directory: " + made.message());
        }
        DirectoryWatch::Settings settings;
        settings.settleSeconds = options.settleSeconds;
        settings.idleSeconds = options.idleSeconds;
        settings.untilMinute = options.untilMinute;
        // A null stop is allowed; the two stop settings then keep their defaults.
        if (stop) {
            settings.stop = &stop->signal;
            settings.stopFd = stop->raised.get();
        }
        // The watch starts before the directory is listed. In the reverse order, a recording that
        // arrived between the two steps could be missed by both.
        const Status watching = watch_.Start(dir, settings, console);
        if (!watching.ok())
            return Status(StatusCode::kFailed, "cannot watch directory: " + watching.message());
        watching_ = true;
        console.Warn(dir, std::string(created ? "created, and watching" : "watching") +
                              " for new recordings until " + WatchEnd(options));
    }
    const Status listed = ListRecordings(dir, &list_);
    if (!listed.ok())
        return Status(StatusCode::kFailed, "cannot list directory: " + listed.message());
    // An empty directory is normal for a watch, so only a plain run warns about it.
    if (list_.paths.empty() && !options.watch) console.Warn(dir, "holds no *.ser recording");
    if (list_.otherCase > 0) {
        console.Warn(dir, Plural(list_.otherCase, "file ends", "files end") +
                              " in another case of .ser (such as " + list_.otherCaseExample +
                              ") and " + (list_.otherCase == 1 ? "was" : "were") +
                              " left out: the match is case-sensitive");
    }
    // Next does not read list_ in watch mode, so recordings that were there at the start are
    // passed on through the watch.
    if (options.watch) watch_.AddPresent(list_.paths);
    return Status();
}

bool RecordingSource::Next(std::string* path, Arrival* arrival) {
    if (end_ != End::kNone) return false;
    *arrival = Arrival::kListed;
    if (!options_->watch) {
        if (next_ >= list_.paths.size()) {
            end_ = End::kDone;
            return false;
        }
        *path = list_.paths[next_++];
        return true;
    }
    if (watching_) {
        if (watch_.Next(path)) return true;
        // Cleared so that the end of the watch is handled and reported once; later calls go
        // straight to left_.
        watching_ = false;
        const std::string& dir = options_->directory;
        char text[64];
        switch (watch_.end()) {
            case DirectoryWatch::End::kIdle:
                std::snprintf(text, sizeof text, "%g", options_->idleSeconds);
                console_->Warn("", "no new recording for " + std::string(text) +
                                       " s; the watch of " + dir + " ends");
                // An idle end or a reached time still lets the run finish what the watch holds: it
                // moves to left_, and Next hands it out as kWatchEnded.
                left_ = watch_.Remaining();
                break;
            case DirectoryWatch::End::kUntil:
                std::snprintf(text, sizeof text, "%02d:%02d", options_->untilMinute / 60,
                              options_->untilMinute % 60);
                console_->Warn("",
                               "it is " + std::string(text) + "; the watch of " + dir + " ends");
                left_ = watch_.Remaining();
                break;
            // Unlike the two ends above, a lost or stopped watch returns at once and leaves left_
            // empty, so no further recording is handed out.
            case DirectoryWatch::End::kLost:
                console_->Error(dir, watch_.lost() + "; the watch ends");
                end_ = End::kLost;
                return false;
            case DirectoryWatch::End::kStopped:
                end_ = End::kStopped;
                return false;
            case DirectoryWatch::End::kNone:
                break;
        }
    }
    // With two recordings left over, two calls return true and the third sets kDone.
    if (nextLeft_ >= left_.size()) {
        end_ = End::kDone;
        return false;
    }
    *path = left_[nextLeft_++];
    *arrival = Arrival::kWatchEnded;
    return true;
}

// Copies what lies beyond the cursor and moves nothing: after Next has handed out 2 of 5 listed
// paths, this returns the last 3.
std::vector<std::string> RecordingSource::NotGiven() const {
    if (!options_->watch)
        return {list_.paths.begin() + static_cast<std::ptrdiff_t>(next_), list_.paths.end()};
    return {left_.begin() + static_cast<std::ptrdiff_t>(nextLeft_), left_.end()};
}

// A listing is fixed, so its size is the total and `given` is ignored. In a watch the total can
// grow. There `given` has to include recordings taken from left_, since these are subtracted here:
// 3 given, 2 queued and 4 left over with 1 of them handed out make 3 + 2 + 3 = 8.
int RecordingSource::Known(int given) const {
    if (!options_->watch) return static_cast<int>(list_.paths.size());
    return given + watch_.queued() + static_cast<int>(left_.size() - nextLeft_);
}
