/*
 * Turns inotify events and file stamps into a queue of complete recordings. Start has to come
 * first; AddPresent then feeds in the listing, and Next drives the rest: it gives out queued
 * paths, has Evaluate judge settled candidates, checks the end conditions and blocks in poll until
 * an event or the deadline from Timeout. A name goes from candidates_ to ready_ through
 * MoveToReady and enters handed_ at that moment, so later events cannot bring it back. Settling
 * and idle time run on the steady clock, file ages and the --until moment on the wall clock.
 */
#include "driver/watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>

#include "driver/recording_list.h"
#include "fileio/file_names.h"
#include "ser/ser_completeness.h"
#include "ser/ser_format.h"

namespace {

// Real time rather than the steady clock, because the result is compared with file modification
// times and with until_.
std::int64_t WallNowNs() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

std::time_t NextLocalTime(std::time_t now, int minuteOfDay) {
    for (int day = 0; day < 3; ++day) {
        std::tm local;
        localtime_r(&now, &local);
        // mktime normalises a day past the end of the month. With now at 22:30 and minuteOfDay
        // 360, day 0 gives 06:00 today, which is not after now, so day 1 gives 06:00 tomorrow.
        local.tm_mday += day;
        local.tm_hour = minuteOfDay / 60;
        local.tm_min = minuteOfDay % 60;
        local.tm_sec = 0;
        local.tm_isdst = -1;  // whichever offset holds on that day
        const std::time_t t = std::mktime(&local);
        if (t != static_cast<std::time_t>(-1) && t > now) return t;
    }
    return now + 86400;
}

Status DirectoryWatch::Start(const std::string& dir, const Settings& settings,
                             const Console& console) {
    dir_ = dir;
    settings_ = settings;
    console_ = &console;
    settle_ = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(settings.settleSeconds));
    idle_ = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(settings.idleSeconds));
    // Fixed once here: a moment recomputed after it had passed would always lie in the future.
    if (settings.untilMinute >= 0) until_ = NextLocalTime(std::time(nullptr), settings.untilMinute);
    // Non-blocking, since ReadEvents reads until the queue is empty and would otherwise hang on
    // its last read.
    inotify_ = UniqueFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify_) return SystemFailure(StatusCode::kFailed, errno);
    // Plain writes are not in the mask; Evaluate notices a growing file by its changed stamp
    // instead.
    const std::uint32_t mask = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE |
                               IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    if (inotify_add_watch(inotify_.get(), dir.c_str(), mask) < 0)
        return SystemFailure(StatusCode::kFailed, errno);
    lastNews_ = Clock::now();
    return Status();
}

void DirectoryWatch::Add(const std::string& name, Clock::time_point changed) {
    // An entry that already exists is refreshed: its settling time starts again and it may be
    // judged again, but `reported` stays set, so an incomplete file is not warned about twice.
    if (handed_.count(name)) return;
    Candidate& c = candidates_[name];
    c.path = dir_ + "/" + name;
    c.seen = StampOf(c.path);
    c.changed = changed;
    c.waiting = false;
}

void DirectoryWatch::AddPresent(const std::vector<std::string>& paths) {
    const Clock::time_point now = Clock::now();
    const std::int64_t wall = WallNowNs();
    for (const std::string& path : paths) {
        const std::string name = FileName(path);
        Add(name, now);
        Candidate& c = candidates_[name];
        // A file last written long ago has long settled.
        const std::int64_t age = std::max<std::int64_t>(0, wall - c.seen.mtimeNs);
        // Backdates the last change by the file's age: with 5 seconds of settling, a file written
        // 3 seconds ago is due in 2. A modification time in the future counts as age 0, and the
        // age is capped at one day.
        c.changed = now - std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(
                              std::min<std::int64_t>(age, 86400LL * 1000000000)));
    }
}

// Files that complete in the same pass are queued by modification time, with the path deciding
// ties.
void DirectoryWatch::MoveToReady(std::vector<Candidate> complete) {
    std::sort(complete.begin(), complete.end(), [](const Candidate& a, const Candidate& b) {
        if (a.seen.mtimeNs != b.seen.mtimeNs) return a.seen.mtimeNs < b.seen.mtimeNs;
        return a.path < b.path;
    });
    for (Candidate& c : complete) {
        // Taken before the path is moved out below.
        const std::string name = FileName(c.path);
        candidates_.erase(name);
        handed_.insert(name);
        ready_.push_back(std::move(c.path));
    }
}

void DirectoryWatch::Evaluate(Clock::time_point now) {
    std::vector<Candidate> complete;
    for (auto it = candidates_.begin(); it != candidates_.end();) {
        Candidate& c = it->second;
        if (c.waiting || now < c.changed + settle_) {
            ++it;
            continue;
        }
        const FileStamp stamp = StampOf(c.path);
        if (!stamp.exists) {
            console_->Warn(c.path, "disappeared before it was read");
            it = candidates_.erase(it);
            continue;
        }
        // Changed without an event, as while a capture is still writing: the settling time starts
        // over. With 5 seconds of settling, a file created at 0 and found larger at 5 is looked at
        // again at 10.
        if (stamp != c.seen) {
            c.seen = stamp;
            c.changed = now;
            ++it;
            continue;
        }
        const Judgement j = stamp.regular ? JudgeRecordingFile(c.path) : Judgement();
        if (j.completeness == Completeness::kComplete) {
            // Copied, not erased here: MoveToReady removes the map entry after the loop, so the
            // iterator stays valid.
            complete.push_back(c);
        } else {
            // Timeout skips waiting candidates too, so an unfinished file causes no wakeups until
            // Add clears the flag.
            c.waiting = true;
            if (!c.reported) console_->Warn(c.path, j.detail + "; waiting for it to be complete");
            c.reported = true;
        }
        ++it;
    }
    MoveToReady(std::move(complete));
}

// Names already handed out are skipped by Add; the others settle afresh. If the listing fails, the
// candidates stay as they are.
void DirectoryWatch::Rescan(Clock::time_point now) {
    RecordingList list;
    if (!ListRecordings(dir_, &list).ok()) return;
    for (const std::string& path : list.paths)
        Add(FileName(path), now);
}

void DirectoryWatch::ReadEvents(Clock::time_point now) {
    // Aligned for the events that the kernel writes into it.
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = read(inotify_.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Also the normal way out: an empty queue makes the non-blocking read fail with EAGAIN.
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            // One read can return several events of varying length; stepping on before the checks
            // lets each `continue` reach the next event.
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if (e->mask & IN_Q_OVERFLOW) {
                // Events were lost: every file is looked at afresh.
                lastNews_ = now;
                Rescan(now);
                continue;
            }
            if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                lost_ = "the directory was removed or moved away";
                // The rest of the buffer is still parsed; Next sees end_ at the top of its loop.
                end_ = End::kLost;
                continue;
            }
            const std::string name = e->len > 0 ? std::string(e->name) : std::string();
            // Filtered before lastNews_ is touched, so other files and recordings already handed
            // out do not put off the idle end.
            if (!IsRecordingName(name) || handed_.count(name)) continue;
            lastNews_ = now;
            if (e->mask & (IN_DELETE | IN_MOVED_FROM)) {
                const auto it = candidates_.find(name);
                // Evaluate may have noticed the loss and warned already; then there is no entry
                // left and no second line.
                if (it == candidates_.end()) continue;
                console_->Warn(it->second.path, "disappeared before it was read");
                candidates_.erase(it);
                continue;
            }
            Add(name, now);
        }
    }
}

// Milliseconds until the earliest deadline: 0 when one is already due, -1 to let poll wait without
// limit when there is none.
int DirectoryWatch::Timeout(Clock::time_point now) const {
    bool any = false;
    Clock::time_point next = Clock::time_point::max();
    const auto consider = [&](Clock::time_point t) {
        any = true;
        next = std::min(next, t);
    };
    for (const auto& entry : candidates_) {
        if (!entry.second.waiting) consider(entry.second.changed + settle_);
    }
    if (settings_.idleSeconds > 0) consider(lastNews_ + idle_);
    if (settings_.untilMinute >= 0) {
        // The wall-clock moment becomes a remaining span, which can then be compared with the
        // steady-clock deadlines.
        const double left = static_cast<double>(until_) - WallNowNs() / 1e9;
        consider(now + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(std::max(0.0, left))));
    }
    // Without a stop descriptor the stop flag is looked at once a second.
    if (settings_.stop && settings_.stopFd < 0) consider(now + std::chrono::seconds(1));
    if (!any) return -1;
    if (next <= now) return 0;
    // Rounded up, so that the wait never ends before the deadline and spins.
    const double ms = std::ceil(std::chrono::duration<double, std::milli>(next - now).count());
    // Clamped because poll takes an int; an early wakeup merely runs the loop in Next once more.
    return ms >= INT_MAX ? INT_MAX : static_cast<int>(ms);
}

bool DirectoryWatch::Next(std::string* path) {
    if (handedOut_) {
        // Idle time counts from the end of the last recording's processing.
        lastNews_ = Clock::now();
        handedOut_ = false;
    }
    for (;;) {
        if (end_ != End::kNone) return false;
        // Checked ahead of the queue, so a stop leaves queued recordings for Remaining.
        if (Stopped()) {
            end_ = End::kStopped;
            return false;
        }
        if (!ready_.empty()) {
            *path = ready_.front();
            ready_.pop_front();
            // Gone while the recordings before it were processed: nothing for the run to do.
            if (!StampOf(*path).exists) {
                console_->Warn(*path, "disappeared before it was read");
                continue;
            }
            handedOut_ = true;
            return true;
        }
        const Clock::time_point now = Clock::now();
        Evaluate(now);
        // Recordings that have just completed go out before the idle and --until ends are tested.
        if (!ready_.empty()) continue;
        if (settings_.idleSeconds > 0 && now >= lastNews_ + idle_) {
            end_ = End::kIdle;
            return false;
        }
        if (settings_.untilMinute >= 0 &&
            WallNowNs() >= static_cast<std::int64_t>(until_) * 1000000000) {
            end_ = End::kUntil;
            return false;
        }
        pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {settings_.stopFd, POLLIN, 0}};
        const int count = settings_.stopFd >= 0 ? 2 : 1;
        // After EINTR, revents still holds the zeros set above, so the loop comes round and looks
        // at the stop flag. The stop descriptor is not read here; its readiness just ends the
        // wait.
        if (poll(fds, count, Timeout(now)) < 0 && errno != EINTR) {
            lost_ =
                "cannot wait for events: " + SystemFailure(StatusCode::kFailed, errno).message();
            end_ = End::kLost;
            return false;
        }
        if (fds[0].revents & POLLIN) ReadEvents(Clock::now());
    }
}

std::vector<std::string> DirectoryWatch::Remaining() {
    // These names entered handed_ when they were queued; those of the candidates are added below.
    std::vector<std::string> paths(ready_.begin(), ready_.end());
    ready_.clear();
    std::vector<Candidate> rest;
    for (auto& entry : candidates_)
        rest.push_back(entry.second);
    std::sort(rest.begin(), rest.end(), [](const Candidate& a, const Candidate& b) {
        if (a.seen.mtimeNs != b.seen.mtimeNs) return a.seen.mtimeNs < b.seen.mtimeNs;
        return a.path < b.path;
    });
    for (Candidate& c : rest) {
        handed_.insert(FileName(c.path));
        paths.push_back(std::move(c.path));
    }
    candidates_.clear();
    return paths;
}
