// The night stack: the stacks of all the recordings of a run folded into one, with the run's
// mode, and the file that keeps it across runs.
//
// It is one running accumulator, fed with each recording's raw stack (before the white
// balance) as the recording is done, never by reading the outputs back: the maximum of the
// maxima, the minimum of the minima, or for the average the exact mean weighted by each
// recording's frame count (64-bit sums of stack x frames per sample, divided once at the end
// and truncated). The first recording sets the night's size; a stack of another size is left
// out. The accumulator, with the list of the recordings it has seen, is saved to a state file
// after each recording, so that a run killed at any moment and resumed (--resume) reloads it
// instead of stacking the finished recordings again.
#ifndef SERFOLD_OUTPUTS_NIGHT_STACK_H
#define SERFOLD_OUTPUTS_NIGHT_STACK_H

#include <cstdint>
#include <string>
#include <vector>

#include "fileio/status.h"
#include "fileio/temporary_files.h"
#include "fits/fits_standard_header.h"
#include "imagelib/bayer.h"
#include "imagelib/imagelib.h"
#include "outputs/recording_outputs.h"

// A recording that the night stack has seen: its file's name in the run's directory, the size
// and modification time the file had when it was stacked, its stack's size, the frames it
// weighs with (its frame count, 0 when that is 0 or less) and whether the stack was folded
// in (false: left out for its size).
struct NightMember {
    std::string name;
    std::int64_t bytes = 0;
    std::int64_t mtimeNs = 0;
    int width = 0;
    int height = 0;
    std::int64_t frames = 0;
    bool folded = false;
    // What the recording says of its observation, for the night stack's standard FITS file:
    // its header's UTC start and its last frame's time (0 when not known), the mosaic as its
    // stack was balanced and its FITS name (empty for a monochrome stack), and its header's
    // camera, telescope and observer.
    std::int64_t startTicks = 0;
    std::int64_t endTicks = 0;
    BayerPattern pattern = BayerPattern::kRGGB;
    std::string bayerName;
    std::string instrument;
    std::string telescope;
    std::string observer;
};

class NightStack {
public:
    explicit NightStack(StackMode mode = StackMode::kMax) : mode_(mode) {}

    StackMode mode() const { return mode_; }
    // True until a stack has been folded in; the size is 0 x 0 until then.
    bool empty() const { return width_ == 0; }
    int width() const { return width_; }
    int height() const { return height_; }
    const std::vector<NightMember>& members() const { return members_; }
    // The member named `name`, or null.
    const NightMember* Find(const std::string& name) const;

    // Folds the raw width x height `stack` of a recording of `frames` frames (0 or less counts
    // as 0) into the night and lists `member` with its size, its frames and whether it was
    // folded. The first stack sets the size; a stack of another size is not folded and false
    // is returned. `member` names a recording of the run's directory that held the stack's
    // frames: a state file whose members could not be such recordings is refused by Decode.
    bool Add(const unsigned short* stack, int width, int height, std::int64_t frames,
             NightMember member);

    // The night's width x height stack, before the white balance (empty when nothing was
    // folded). The average of a night of 0 frames is 0.
    std::vector<unsigned short> Result() const;

    // The night's observation, from the members folded in: DATE-OBS the first's start,
    // DATE-END the last's end, NCOMBINE the frames folded in all, NRECORDS how many they are,
    // STACKMOD the mode, BAYERPAT the first's mosaic, and INSTRUME, TELESCOP and OBSERVER
    // where all of them say the same. The mosaic the night stack is balanced and rendered
    // with is the first member's too (Pattern).
    FitsObservation Observation() const;
    BayerPattern Pattern() const;

    // The state file's bytes (layout 2): "SFNIGHT2", the mode, the size, the frames, the
    // members and the accumulator, little-endian, and at the end the CRC-64 (ECMA-182,
    // reflected, as xz's) of all the bytes before it.
    std::vector<unsigned char> Encode() const;
    // Replaces this night with the one `bytes` encode. The file is trusted only as far as its
    // own checks go: every count and size is checked against the bytes left before anything
    // is allocated for it; each member must name a plain file name once, hold a stack of 1 to
    // 2^30 samples, and count frames that fit in the recording's bytes after its header; the
    // members must have been folded or left out exactly as Add would have, and the night's
    // size and frames must be theirs; each average sum at most 65535 x the frames; and the
    // checksum must match. Fails with kFailed and the reason when the bytes are not a state
    // file of this layout and of this night's mode (a file of the earlier layout, which had
    // no frame counts, is refused as another layout) or fail a check; the night is then left
    // as it was.
    Status Decode(const std::vector<unsigned char>& bytes);

    // Saves Encode() at `path` (fileio/atomic_file.h's policy; a FIFO, a device or a
    // directory at `path` is refused, since the file is read back). Fails with kWriteError.
    Status Save(const std::string& path, TemporaryFiles* temporaries = nullptr) const;
    // Reads and decodes the state file at `path`, opened without blocking (a FIFO or a device
    // is refused before a byte is read) and read in pieces, so that only the night it holds
    // is allocated. Fails with kFailed and the system's reason when it cannot be read, or
    // with Decode's reason.
    Status Load(const std::string& path);

private:
    // Decode of the `size` bytes at `data`, or of the open file `fd` when it is 0 or more.
    Status DecodeFrom(const unsigned char* data, int fd, std::uint64_t size);

    StackMode mode_;
    int width_ = 0;
    int height_ = 0;
    std::int64_t frames_ = 0;
    std::vector<unsigned short> extreme_;  // the maximum or the minimum
    std::vector<std::uint64_t> sums_;      // the average: stack x frames, summed
    std::vector<NightMember> members_;
};

// Writes the night's products from `night` (not empty), whose recordings have samples of up
// to `depth` bits: its result white-balanced, rendered and written as
// `dir`/night_`modeText`.png and .fts by WriteRecordingOutputs, under the same rules as a
// recording's PNG and FITS files (`settings`' brightness and FITS layout; no preview, no
// video frame), and says what it wrote as WriteRecordingOutputs does.
WrittenOutputs WriteNightStack(const NightStack& night, const OutputSettings& settings,
                               const std::string& dir, const std::string& modeText, int depth,
                               TemporaryFiles* temporaries = nullptr);

#endif
