// The reentrant core of the FITS reader: header blocks, card values and image data as values.
//
// These functions keep no state, print nothing and never end the process; failures come
// back as a Status. fits_reader.h builds the fixed getFisHeader/getFitsImage interface on
// them. A header block is kFitsBlockBytes bytes: 36 cards of 80 characters.
#ifndef SERFOLD_FITS_FITS_FILE_READER_H
#define SERFOLD_FITS_FITS_FILE_READER_H

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fileio/status.h"

// Reads the first block of the file at `path` into `block`. Fails with kReadError and the
// system's reason when the file cannot be opened (`block` is then unchanged), and with
// kReadError "file shorter than one block" when it holds fewer bytes (the bytes of `block`
// after those read are then 0).
Status ReadFirstFitsBlock(const char* path, unsigned char* block);

// The raw text of columns 11 to 29 of the first card of `block` whose first strlen(key)
// characters are `key` (the empty key matches the first card); "Unknown" when none is.
std::string FitsCardText(const unsigned char* block, const char* key);

// The integer in columns 11 to 30 of the first card of `block` whose keyword is the
// six-character `keyword` (leading blanks skipped, parsing stops at the first character that
// cannot continue the number); 0 when no card has it.
long long FitsCardInteger(const unsigned char* block, const char* keyword);

// The image length in bytes, NAXIS1 x NAXIS2 x BITPIX / 8 from the cards of `block`; 0 when
// it does not fit in a signed 32-bit integer.
std::int32_t FitsImageLength(const unsigned char* block);

struct FreeDeleter {
    void operator()(unsigned char* p) const { std::free(p); }
};
// Memory from malloc, which the fixed interface hands out and releases with free.
using MallocBytes = std::unique_ptr<unsigned char, FreeDeleter>;

// Loads `length` bytes of image data from the file at `path`: they start at the block after
// the header block that holds END (a header of several blocks is skipped), and every byte
// pair is turned from most significant byte first into host order (an unpaired last byte
// stays). Fails with kReadError and the system's reason ("Invalid argument" for a length of
// 0 or less, "No data available" when fewer bytes follow the header or no END is found)
// and leaves `image` empty.
Status LoadFitsData(const char* path, std::int32_t length, MallocBytes* image);

#endif
