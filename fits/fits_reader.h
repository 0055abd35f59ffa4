// Reading back a FITS image of the kind fits_writer.h writes.
//
// The reader holds one file at a time in the process-wide record Fits: its path, its first
// header block, the image length from BITPIX x NAXIS1 x NAXIS2 / 8, and the image with its
// 16-bit samples in host byte order. It reads both layouts that serfold writes: a legacy
// file's samples come back exactly as stored, and so do those of any file without BZERO
// 32768; a standard unsigned file (BITPIX 16, BZERO 32768, BSCALE 1) gives its physical
// values, stored + 32768, which are the values that were written.
// The first block is where BITPIX, NAXIS1 and NAXIS2 stand; a header that runs over several
// blocks, as many cameras and observatories write, is skipped up to the block holding END,
// and the image starts at the block after it. A header load prints "Path    <path>" and,
// when the file exists, "FitsSize <n> bytes" and "FitsSize <n / 2880> Blocks" on standard
// output. One thread at a time. A failed image load ends the process through EndProcess
// (process_exit.h). This is the fixed interface over the reentrant core of fits_file_reader.h.
#ifndef SERFOLD_FITS_FITS_READER_H
#define SERFOLD_FITS_FITS_READER_H

#include <cstdint>

struct fits {
    char path[512];              // the file, NUL-terminated, at most 511 characters
    unsigned char header[2880];  // the first block as read: 36 cards of 80 characters
    std::int32_t imageSize;      // image length in bytes, 0 when none is known
    unsigned char* image;        // imageSize bytes, owned by the record; null until loaded
};

// The reader's one record: empty path, length 0 and no image at start.
extern fits Fits;

// Loads the header of the file at `path`: stores the path, prints the console lines and reads
// the first 2880 bytes into Fits.header. Releases the image held for an earlier load and sets
// the length to 0. Returns 1 when a whole block was read, else 0: after "stat: <reason>" on
// standard error when the file's status cannot be obtained, silently when it cannot be opened
// or is shorter than a block, and after one line on standard error (no console line) when
// `path` is longer than 511 characters; the record's path is then empty.
int getFisHeader(const char* path);

// Puts into `value` (at least 20 bytes) the raw text of columns 11 to 29 of the first card
// of Fits.header whose first strlen(key) characters are `key`, or "Unknown" when none is.
// Only the first block is searched; the empty key matches the first card.
void getFitsValue(const char* key, char* value);

// Computes the image length from the integers in columns 11 to 30 of the BITPIX, NAXIS1 and
// NAXIS2 cards of Fits.header (an absent card counts as 0), stores it in Fits.imageSize and
// returns it. A length that does not fit in 32 bits is stored and returned as 0.
int getFitsImageSize();

// Returns Fits.image, loading it first when the record holds none: Fits.imageSize bytes from
// the block after the header, with every byte pair turned from most significant byte first
// into host order (an unpaired last byte stays as read) and, for a standard unsigned file,
// into its physical value. Ends the process with status 1
// after "read: <reason>" on standard error when the length is 0 or less, the file cannot be
// opened, fewer bytes follow the header than the length, or the buffer cannot be obtained.
unsigned char* getFitsImage();

// Loads a whole file: header, length and image. Returns 0 when the header load fails (and
// then does nothing more), else 1; a failed image load ends the process as getFitsImage says.
int getFits(const char* path);

// Exchanges the two bytes of every pair of record->image below record->imageSize, in place;
// an unpaired last byte stays. Applied twice it restores the image. Changes nothing when the
// length is 0 or less or the record holds no image.
void changeEndian(fits* record);

#endif
