// The one way serfold's own functions report failure.
//
// A function that can fail returns a Status: ok, or a code with one line of message. The
// code says what the failure means for a run: an input that cannot be used is skipped and
// the run goes on; a file cut short or an output that cannot be written ends the run with
// the plain report that the tool has always printed; memory that cannot be obtained ends
// it with a system-error report. No function below the driver ends the process or prints a
// failure that it hands up: the console (console.h) prints it where the run decides to.
#ifndef SERFOLD_FILEIO_STATUS_H
#define SERFOLD_FILEIO_STATUS_H

#include <string>
#include <utility>

enum class StatusCode {
    kOk,
    // The input cannot be used (a recording or a FITS file that is refused), or its work
    // failed in a way that costs only that input; the message is the reason, reported on
    // standard error after the name of the input, and a run goes on with the next one.
    kFailed,
    // A file ends before the bytes that its own header promises, or cannot be read; the
    // message is the plain report ("image read error", "trailer read error", "read: ...").
    kReadError,
    // An output file cannot be written; the message is the plain report ("header write
    // error", "image write error") or, for outputs without one, the reason.
    kWriteError,
    // Memory cannot be obtained; the message is the system's description of the error.
    kNoMemory,
    // The run was asked to stop (a signal) before the work was done.
    kInterrupted,
};

class [[nodiscard]] Status {
public:
    // Ok.
    Status() = default;
    Status(StatusCode code, std::string message, std::string detail = {})
        : code_(code), message_(std::move(message)), detail_(std::move(detail)) {}

    bool ok() const { return code_ == StatusCode::kOk; }
    StatusCode code() const { return code_; }
    // The line of the report: a reason, or the plain report itself.
    const std::string& message() const { return message_; }
    // What more there is to say about a plain report (where in the file, how many bytes),
    // for a line on standard error beside it; empty for most failures.
    const std::string& detail() const { return detail_; }

private:
    StatusCode code_ = StatusCode::kOk;
    std::string message_;
    std::string detail_;
};

// The status of a failed system call: `code` with the description of errno `error`.
Status SystemFailure(StatusCode code, int error);

#endif
