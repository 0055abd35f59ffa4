// The reentrant core of the FITS reader: header blocks, card values and image data as values.
//
// These functions keep no state, print nothing and never end the process; failures come
// back as a Status. fits_reader.h builds the fixed getFisHeader/getFitsImage interface on
// them. A header block is kFitsBlockBytes bytes: 36 cards of 80 characters.
#ifndef SERFOLD_FITS_FITS_FILE_READER_H
#define SERFOLD_FITS_FITS_FILE_READER_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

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

// Reads the header blocks from the current position of `file` (its start) up to the block
// that holds the END card, which leaves the file at the first data byte. `cards` receives
// every card before END, 80 characters each, and `bytes` the length of the header blocks.
// Fails with kReadError and the system's reason ("No data available" when the file ends
// before a block holding END).
Status ReadFitsHeaderCards(std::FILE* file, std::vector<std::string>* cards, std::int64_t* bytes);

// True when `cards` describe unsigned 16-bit values stored the standard way: BITPIX 16,
// BZERO 32768 and BSCALE 1 (or no BSCALE card, which means 1). The physical value of each
// stored sample is then the stored signed value + 32768.
bool HoldsUnsignedOffset(const std::vector<std::string>& cards);

// Loads `length` bytes of image data from the file at `path`: they start at the block after
// the header block that holds END (a header of several blocks is skipped), and every byte
// pair is turned from most significant byte first into host order (an unpaired last byte
// stays). When the header holds unsigned values the standard way (HoldsUnsignedOffset, any
// of its blocks), each sample is turned into its physical value, stored + 32768; samples of
// any other file stay as stored (BZERO and BSCALE not applied). Fails with kReadError and
// the system's reason ("Invalid argument" for a length of 0 or less, "No data available"
// when fewer bytes follow the header or no END is found) and leaves `image` empty.
Status LoadFitsData(const char* path, std::int32_t length, MallocBytes* image);

#endif
