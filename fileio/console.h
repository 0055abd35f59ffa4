// The one place where serfold writes lines on standard error.
//
// Every line that a run writes on standard error goes through one Console, which keeps the
// tool's conventions: the line begins with "serfold: " and then its subject (the file or
// directory it concerns) and a colon; warnings are left out in a quiet run; standard output
// is flushed first, so that the two streams interleave in the order the run wrote them; and
// each line is written with one call, so that lines of other threads (the video's, a
// thumbnail's) never cut into it. The specified plain lines of standard output (a
// recording's path, "avr select", "image read error", ...) go through it too, flushed at
// once, so that a pipe sees them as they happen.
//
// A Console holds only its quiet setting, fixed when it is made; it may be shared by threads.
#ifndef SERFOLD_FILEIO_CONSOLE_H
#define SERFOLD_FILEIO_CONSOLE_H

#include <string>

#include "fileio/status.h"

class Console {
public:
    // `quiet`: warnings are not written (failures still are).
    explicit Console(bool quiet = false) : quiet_(quiet) {}

    bool quiet() const { return quiet_; }

    // "serfold: <subject>: <text>", or "serfold: <text>" for an empty subject, unless quiet.
    void Warn(const std::string& subject, const std::string& text) const;

    // The same line for a failure, written even in a quiet run.
    void Error(const std::string& subject, const std::string& text) const;

    // `line` and a line break on standard output, flushed at once.
    void Out(const std::string& line) const;

    // Writes a failed status the tool's way (nothing for an ok one):
    // - kFailed and kInterrupted: Error(subject, message);
    // - kReadError and kWriteError: Error(subject, detail) when there is a detail, then the
    //   message, the plain report, as one line on standard output;
    // - kNoMemory: "malloc error: <message>" on standard error, as the system-error report.
    void Report(const Status& status, const std::string& subject) const;

private:
    void Line(const std::string& subject, const std::string& text) const;
    bool quiet_;
};

#endif
