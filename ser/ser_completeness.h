// Whether a recording that a capture program may still be writing is complete yet.
//
// Capture programs write a recording's frames as they come and its header's FrameCount last,
// so a file is complete when it holds every frame its header counts. A header that the run
// refuses anyway (ser_file.h's CheckSerHeader) has nothing to wait for and counts as
// complete: the run then reports it as it reports any recording it refuses.
#ifndef SERFOLD_SER_SER_COMPLETENESS_H
#define SERFOLD_SER_SER_COMPLETENESS_H

#include <cstddef>
#include <cstdint>
#include <string>

// How complete a recording's file is, from its header and its size.
enum class Completeness {
    kComplete,   // it holds every frame its header counts, or the run's checks refuse it anyway
    kShort,      // its header is not whole, or it holds fewer frames than its header counts
    kNoCount,    // its header counts no frames and nothing follows it
    kUncounted,  // its header counts no frames, but bytes of frames follow it
};

struct Judgement {
    Completeness completeness = Completeness::kComplete;
    std::string detail;  // for all but kComplete: what the file holds, for a line
};

// Judges a file of `fileBytes` bytes whose first `headerBytes` bytes (at most the header's)
// are at `header`.
Judgement JudgeRecording(const unsigned char* header, std::size_t headerBytes,
                         std::int64_t fileBytes);

// Judges the file at `path`: opened without blocking, and complete when it is not a regular
// file or cannot be opened (the run then reports it as any other recording it refuses).
Judgement JudgeRecordingFile(const std::string& path);

#endif
