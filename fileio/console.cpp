/*
 * Sends each message to one stream after flushing the other, so that output keeps its order when
 * both streams lead to the same terminal or file. Report picks the stream and the form from the
 * status code and hands most of the work to Error and Out.
 */
#include "fileio/console.h"

#include <cstdio>

void Console::Line(const std::string& subject, const std::string& text) const {
    std::fflush(stdout);
    const std::string line = "serfold: " + (subject.empty() ? text : subject + ": " + text) + "\n";
    std::fputs(line.c_str(), stderr);
}

void Console::Warn(const std::string& subject, const std::string& text) const {
    if (!quiet_) Line(subject, text);
}

void Console::Error(const std::string& subject, const std::string& text) const {
    Line(subject, text);
}

void Console::Out(const std::string& line) const {
    std::fflush(stderr);
    // puts adds the line break itself, so `line` comes without one.
    std::puts(line.c_str());
    std::fflush(stdout);
}

void Console::Report(const Status& status, const std::string& subject) const {
    switch (status.code()) {
        case StatusCode::kOk:
            return;
        case StatusCode::kFailed:
        case StatusCode::kInterrupted:
            Error(subject, status.message());
            return;
        case StatusCode::kReadError:
        case StatusCode::kWriteError:
            // The detail goes out first, on standard error; Out then flushes that stream before it
            // prints.
            if (!status.detail().empty()) Error(subject, status.detail());
            // The plain report follows whatever the run printed on standard output before.
            Out(status.message());
            return;
        case StatusCode::kNoMemory:
            std::fflush(stdout);
            std::fputs(("malloc error: " + status.message() + "\n").c_str(), stderr);
            return;
    }
}
