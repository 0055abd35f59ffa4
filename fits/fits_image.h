// FITS images as values: reading a 16-bit image with its header, and writing one, for
// programs that use serfold's FITS code as a library.
//
// Unlike the fixed interface of fits_reader.h and fits_writer.h, these functions keep no
// state, print nothing and never end the process, so a program may read several files, on
// several threads, and go on after a bad one: every failure comes back as a Status with a
// one-line reason. They read and write two-dimensional images of 16-bit samples (BITPIX 16)
// in either layout of fits_format.h: the standard unsigned file (BZERO 32768), whose
// physical values come back unchanged, and serfold's legacy file (BZERO 0), whose 16 stored
// bits come back as they are, as the legacy writer took them. Card values are looked up in
// the image's cards with FitsCardValue and its kin (fits_cards.h).
//
//     FitsImage image;
//     Status status = ReadFitsImage("moon.fts", &image);
//     if (!status.ok()) { /* status.message() says why */ }
//     std::optional<std::string> camera = FitsCardValue(image.cards, "INSTRUME");
//     status = WriteFitsImage("copy.fits", image.width, image.height, image.samples,
//                             FitsLayout::kStandard, FitsObservation{});
#ifndef SERFOLD_FITS_FITS_IMAGE_H
#define SERFOLD_FITS_FITS_IMAGE_H

#include <cstdint>
#include <string>
#include <vector>

#include "fileio/status.h"
#include "fits/fits_cards.h"
#include "fits/fits_format.h"
#include "fits/fits_standard_header.h"

// A 16-bit image read from a FITS file.
struct FitsImage {
    int width = 0;   // NAXIS1: samples per row
    int height = 0;  // NAXIS2: rows
    // width x height values, row after row in the file's order (the first row stored first):
    // the physical values of a standard unsigned file, the stored bits of a legacy one.
    std::vector<std::uint16_t> samples;
    // Every card of the header before END, in order, 80 characters each.
    std::vector<std::string> cards;
    // kStandard when the header says BZERO 32768 and BSCALE 1, kLegacy when it says BZERO 0
    // (or nothing) and BSCALE 1.
    FitsLayout layout = FitsLayout::kLegacy;
};

// Reads the file at `path` into `*image`. The header may span any number of blocks; the data
// start at the block after the one holding END, and bytes after the image are ignored.
// Fails, leaving `*image` empty (no samples, no cards), with:
// - kReadError and the system's reason when the file cannot be opened or read, "no END card
//   in the header" when it ends before one, and "the image needs N bytes after the header;
//   the file has M" when the data are cut short;
// - kFailed and the reason when it is not a FITS file (no SIMPLE = T card first) or not an
//   image this reader takes: BITPIX other than 16, NAXIS other than 2, an axis length that
//   is missing or outside 0 to 2147483647, or a BZERO and BSCALE other than 0 or 32768 and 1;
// - kNoMemory when the samples do not fit in memory.
Status ReadFitsImage(const std::string& path, FitsImage* image);

// Writes `samples` (width x height host-order values, row after row) as a FITS file at
// `path` in `layout`, with fileio/atomic_file.h's policy (built under a temporary name beside
// it and renamed over an earlier file only when complete). A standard file carries the cards
// of `observation` (fits_standard_header.h). A legacy file is exactly what the fixed
// writer makes: its one observation card, SENSOR, holds the sensor named in `path` ("imx"
// and its digits), and `observation` is not used. Fails with kFailed when a size is negative
// or `samples` does not hold width x height values (or, for a legacy file, the data block
// would exceed 2147483647 bytes); kWriteError "header write error" or "image write error"
// when the file cannot be written, an earlier file at `path` then left as it was; kNoMemory
// when the data block cannot be obtained.
Status WriteFitsImage(const std::string& path, int width, int height,
                      const std::vector<std::uint16_t>& samples, FitsLayout layout,
                      const FitsObservation& observation = {});

#endif
