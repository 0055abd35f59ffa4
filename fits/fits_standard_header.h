// The header of a standard unsigned 16-bit FITS file and the observation it describes.
//
// A standard file's header holds, in this order: SIMPLE = T, BITPIX 16, NAXIS 2, NAXIS1
// (the width), NAXIS2 (the height), BZERO 32768 and BSCALE 1 (so that every FITS reader
// takes the stored value - 32768 back as the unsigned value), then the cards an observer's
// tools look for, each only where the observation gives it a value: INSTRUME (the camera),
// TELESCOP, OBSERVER, DATE-OBS and DATE-END (UTC), NCOMBINE (frames combined), STACKMOD (how
// they were combined), BAYERPAT (the colour filter mosaic), ROWORDER, SENSOR (the image
// sensor), and always CREATOR ("serfold VERSION") and END. Every value is in the fixed
// format of fits_cards.h, text cleaned of what FITS forbids, and the header fills as many
// 2880-byte blocks as its cards need, blank-padded.
//
// These functions keep no state, print nothing and never end the process; failures come
// back as a Status.
#ifndef SERFOLD_FITS_FITS_STANDARD_HEADER_H
#define SERFOLD_FITS_FITS_STANDARD_HEADER_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fileio/status.h"

// What a standard file says about the observation behind its image. A text left empty, or
// empty once cleaned, and a number left unset leave its card out.
struct FitsObservation {
    std::string instrument;  // INSTRUME: the camera
    std::string telescope;   // TELESCOP
    std::string observer;    // OBSERVER
    // DATE-OBS and DATE-END: ticks of 100 ns since 0001-01-01 00:00:00 UTC, as SER
    // recordings count time; a tick count that names no time from 0001 to 9999 (0, which
    // recordings write for "unknown", or less) leaves the card out.
    std::optional<std::int64_t> startTicks;      // when the observation began
    std::optional<std::int64_t> endTicks;        // when its last frame was taken
    std::optional<std::int64_t> framesCombined;  // NCOMBINE; a negative count is left out
    // NRECORDS: the recordings whose stacks make this one (a night stack); left out when none
    // is given, as for a recording's own stack.
    std::optional<std::int64_t> recordings;
    std::string stackMode;     // STACKMOD: sl (maximum), sd (minimum) or avr (average)
    std::string bayerPattern;  // BAYERPAT, as RGGB; empty for a monochrome image
    std::string rowOrder;      // ROWORDER: TOP-DOWN when the first row stored is the top one
    std::string sensor;        // SENSOR: the image sensor, as imx585
};

// The UTC time of `ticks` (100 ns since 0001-01-01 00:00:00, proleptic Gregorian calendar)
// as FITS dates are written: "YYYY-MM-DDThh:mm:ss.ffffff", the last tenth of a microsecond
// dropped. Empty for 0 and less, and for ticks past 9999-12-31 23:59:59.9999999.
std::optional<std::string> FitsDateFromTicks(std::int64_t ticks);

// The cards of the standard header of a width x height image of `observation`, END last,
// each 80 characters. Fails with kFailed when the width or the height is negative.
Status StandardHeaderCards(int width, int height, const FitsObservation& observation,
                           std::vector<std::string>* cards);

// `cards` laid out in whole 2880-byte blocks, the rest of the last block blank. Fails with
// kFailed when a card is not 80 characters of printable ASCII or the last card is not END.
Status PackFitsHeader(const std::vector<std::string>& cards, std::vector<unsigned char>* blocks);

// StandardHeaderCards packed into blocks.
Status BuildStandardHeader(int width, int height, const FitsObservation& observation,
                           std::vector<unsigned char>* header);

#endif
