// Writing one 16-bit image as a FITS file.
//
// A file is the legacy header block of fits_file_writer.h (nine cards; SENSOR holds the
// camera sensor named in the file's path, "imx" and its digits), then the samples, most
// significant byte first, zero-padded to a multiple of 2880 bytes.
//
// This is the fixed interface over the reentrant core of fits_file_writer.h. It keeps one
// file's state in the variables below: InitFits prepares it and WriteFTS writes it, one file
// at a time, on one thread. Failures print their report and end the process with status 1
// through EndProcess (process_exit.h); nothing is printed on success.
#ifndef SERFOLD_FITS_FITS_WRITER_H
#define SERFOLD_FITS_FITS_WRITER_H

#include <cstdint>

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
// The file is written under fileio/atomic_file.h's policy: a new file or a plain file of ours
// is built under a temporary name beside it and renamed over it only when complete, so that
// a failed write leaves an earlier file of that name as it was; other paths (devices, FIFOs,
// symbolic links) are written in place. Ends the process with status 1 after "header write
// error" on standard output when the file cannot be opened (or no temporary file created for
// want of room or inodes, since a rewrite in place would first truncate the earlier file) or
// its header block not written; after "image write error" when its data block cannot be
// written or the file not completed and renamed, removing the temporary file first; and
// after one line on standard error when no file was prepared or `size` exceeds it.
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
