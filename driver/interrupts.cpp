#include "driver/interrupts.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "fileio/console.h"

namespace {

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

InterruptWatcher::InterruptWatcher(StopRequest* stop) : stop_(stop) {
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signals_ = UniqueFd(signalfd(-1, &set, SFD_CLOEXEC));
    wake_ = UniqueFd(eventfd(0, EFD_CLOEXEC));
    if (!signals_ || !wake_) {
        // Without a watcher the signals keep their usual effect.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        Console().Error("", std::string("cannot watch for interrupts: ") + std::strerror(errno));
        return;
    }
    thread_ = std::thread([this] { Watch(); });
}

InterruptWatcher::~InterruptWatcher() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    if (write(wake_.get(), &one, sizeof one) != sizeof one) {
        thread_.detach();
        return;
    }
    thread_.join();
}

void InterruptWatcher::Watch() {
    for (;;) {
        pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        signalfd_siginfo info;
        if (read(signals_.get(), &info, sizeof info) != sizeof info) continue;
        int number = static_cast<int>(info.ssi_signo);
        // Signals that came together are taken together: with a second one already waiting
        // the run is not asked to stop first, so that it cannot finish stopping before this
        // thread gets to the second, however late the scheduler runs it again.
        pollfd more{signals_.get(), POLLIN, 0};
        if (poll(&more, 1, 0) > 0 && read(signals_.get(), &info, sizeof info) == sizeof info) {
            number = static_cast<int>(info.ssi_signo);
        } else if (stop_->Raise(number)) {
            continue;
        }
        // A second signal: the process ends now, without its unfinished outputs.
        stop_->temporaries.RemoveAll();
        _exit(128 + number);
    }
}
