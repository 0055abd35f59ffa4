// Reading and stacking one SER recording.
//
// A SER file is a 178-byte header (little-endian integers), then FrameCount frames of
// ImageWidth x ImageHeight samples, row after row from the top, and a trailer of FrameCount
// 64-bit timestamps. Samples of depth 9 to 16 take two bytes (little-endian), samples of
// depth 1 to 8 one byte; one-byte samples are widened to 16 bits with their values kept.
#ifndef SERFOLD_RECORDING_SER_READER_H
#define SERFOLD_RECORDING_SER_READER_H

#include <cstdint>

constexpr int kSerHeaderBytes = 178;

// The header as stored; text fields are fixed-length bytes without a required terminator.
struct SerHeader {
    char FileID[14];
    std::int32_t LuID;
    std::int32_t ColorID;
    std::int32_t LittleEndian;
    std::int32_t ImageWidth;
    std::int32_t ImageHeight;
    std::int32_t PixelDepthPerPlane;
    std::int32_t FrameCount;
    char Observer[40];
    char Instrument[40];
    char Telescope[40];
    std::int64_t DateTime;      // ticks of 100 ns since 0001-01-01 00:00:00
    std::int64_t DateTime_UTC;  // the same, in UTC
};

// Decodes the 178 header bytes of a SER file, field by field in file order.
void DecodeSerHeader(const unsigned char* bytes, SerHeader* header);

// Processes one recording: prints its path on standard output, stacks all of its frames into
// the accumulator BinImage2 with StackImage, starting from InitVal (run_state.h), and writes
// its outputs (outputs.h) with the 16-to-8-bit conversion ratio `ratio`.
// Returns 0 when the recording was processed. Returns 1 after one line on standard error
// when it is skipped: it cannot be opened, is not a regular file (a directory, a FIFO, a
// device: looked at without blocking, never read), its header is short, its frame size or
// depth is unusable, it holds three-plane RGB frames, or its buffers cannot be obtained;
// also when OpenCV fails on its image.
// A short trailer or a short frame prints "trailer read error" or "image read error" on
// standard output and ends the process with status 1 through RecordingExit
// (recording_exit.h), as does a FITS file that cannot be written (fits_writer.h, FitsExit).
int readSer(const char* path, float ratio);

#endif
