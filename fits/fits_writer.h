// Writing one 16-bit image as a FITS file.
//
// A file is one 2880-byte header block of nine 80-character cards (SIMPLE, BITPIX 16, NAXIS 2,
// NAXIS1 = width, NAXIS2 = height, BZERO 0, BSCALE 1, SENSOR, END; the rest of the block
// blank), then the samples, most significant byte first, zero-padded to a multiple of 2880
// bytes. Every value ends in column 29 and every slash stands in column 31, one column left
// of the standard's fixed format; fits_reader.h and the files already written rely on that
// layout. SENSOR holds the camera sensor named in the file's path ("imx" and its digits).
//
// The writer keeps one file's state in the variables below: InitFits prepares it and
// WriteFTS writes it, one file at a time, on one thread. Failures end the process with
// status 1 through FitsExit (fits_exit.h); nothing is printed on success.
#ifndef SERFOLD_FITS_FITS_WRITER_H
#define SERFOLD_FITS_FITS_WRITER_H

#include <cstdint>

constexpr int kFitsBlockBytes = 2880;
constexpr int kFitsCardBytes = 80;

// The file being built; InitFits replaces all four, and the writer owns both buffers.
extern unsigned char* FtsHeader;  // the header block, kFitsBlockBytes of ASCII, no NUL
extern unsigned char* FtsImage;   // the data block, FtsSize bytes
extern std::int32_t FtsSize;      // the image byte count rounded up to a multiple of 2880
extern char sensorname[18];       // the SENSOR name, at most 17 characters; empty for none

// Prepares the header block and the data block of one file. `size` is the image byte count
// (width * height * 2 for a whole image), written into the file by WriteFTS; `naxis1` and
// `naxis2` are the width and the height; `path` is only searched for the sensor name, whose
// first 17 characters go into the SENSOR card. Returns 0. Ends the process with status 1
// after "malloc error: <reason>" on standard error when a buffer cannot be obtained, or after
// one line on standard error when `size` is negative or too large for a data block.
int InitFits(int size, int naxis1, int naxis2, const char* path);

// Writes the file prepared by InitFits at `path`, replacing any file there. `data` holds
// `size` bytes (at most the count given to InitFits) of 16-bit samples in host byte order;
// they are stored most significant byte first for every `depth` from 1 to 16 (an unpaired
// last byte is stored as it is), and the data block is zero for any other depth. Returns 0.
// A new file or a plain file of ours is built under a temporary name in the directory of
// `path` (".serfold-" and six characters) and renamed over it only when complete, so that a failed
// write leaves an earlier file of that name as it was; other paths (devices, FIFOs, symbolic links)
// are written in place. Ends the process with status 1 after "header write error" on standard
// output when the file cannot be opened (or no temporary file created for want of room or
// inodes, since a rewrite in place would first truncate the earlier file) or its header block
// not written, after "image write error"
// when its data block cannot be written or the file not completed and renamed, removing the
// temporary file first, and after one line on standard error when no file was prepared or `size`
// exceeds it.
int WriteFTS(const unsigned char* data, int size, int depth, const char* path);

// Puts into `name` the first "imx" of `path` (directory part included) that is followed by
// a digit, together with all the digits that follow it; the empty text when there is none.
// The match is case-sensitive and not shortened: `name` must hold strlen(path) + 1 bytes.
void GetSensorName(const char* path, char* name);

// Copies `size` bytes of 16-bit samples from `src` to `dst`, exchanging the two bytes of each
// sample, when `depth` is 10, 12 or 16; an unpaired last byte is copied as it is. Writes
// nothing for any other depth or a `size` of 0 or less. The buffers must not overlap.
void EndianChange(unsigned char* dst, const unsigned char* src, int size, int depth);

#endif
