#include "driver/recording_source.h"

#include <cstdio>

namespace {

std::string Plural(int n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

Status RecordingSource::Start(const Options& options, StopRequest* stop, const Console& console) {
    options_ = &options;
    console_ = &console;
    const std::string& dir = options.directory;
    if (options.watch) {
        DirectoryWatch::Settings settings;
        settings.settleSeconds = options.settleSeconds;
        settings.idleSeconds = options.idleSeconds;
        settings.untilMinute = options.untilMinute;
        if (stop) {
            settings.stop = &stop->signal;
            settings.stopFd = stop->raised.get();
        }
        const Status watching = watch_.Start(dir, settings, console);
        if (!watching.ok())
            return Status(StatusCode::kFailed, "cannot watch directory: " + watching.message());
        watching_ = true;
    }
    const Status listed = ListRecordings(dir, &list_);
    if (!listed.ok())
        return Status(StatusCode::kFailed, "cannot list directory: " + listed.message());
    if (list_.paths.empty() && !options.watch) console.Warn(dir, "holds no *.ser recording");
    if (list_.otherCase > 0) {
        console.Warn(dir, Plural(list_.otherCase, "file ends", "files end") +
                              " in another case of .ser (such as " + list_.otherCaseExample +
                              ") and " + (list_.otherCase == 1 ? "was" : "were") +
                              " left out: the match is case-sensitive");
    }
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
        watching_ = false;
        const std::string& dir = options_->directory;
        char text[64];
        switch (watch_.end()) {
            case DirectoryWatch::End::kIdle:
                std::snprintf(text, sizeof text, "%g", options_->idleSeconds);
                console_->Warn("", "no new recording for " + std::string(text) +
                                       " s; the watch of " + dir + " ends");
                left_ = watch_.Remaining();
                break;
            case DirectoryWatch::End::kUntil:
                std::snprintf(text, sizeof text, "%02d:%02d", options_->untilMinute / 60,
                              options_->untilMinute % 60);
                console_->Warn("",
                               "it is " + std::string(text) + "; the watch of " + dir + " ends");
                left_ = watch_.Remaining();
                break;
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
    if (nextLeft_ >= left_.size()) {
        end_ = End::kDone;
        return false;
    }
    *path = left_[nextLeft_++];
    *arrival = Arrival::kWatchEnded;
    return true;
}

int RecordingSource::Known(int given) const {
    if (!options_->watch) return static_cast<int>(list_.paths.size());
    return given + watch_.queued() + static_cast<int>(left_.size() - nextLeft_);
}
