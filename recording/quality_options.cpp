/*
 * Settles a recording's Bayer pattern in two stages: a fixed or given choice is final whatever the
 * header says, and only the automatic choice goes on to look at the colour field.
 */
#include "recording/quality_options.h"

Status ChooseBayerPattern(const QualityOptions& options, std::int32_t colorId,
                          BayerPattern* pattern) {
    switch (options.bayer) {
        // Even a header with ColorID 0 yields RGGB here.
        case BayerChoice::kFixed:
            *pattern = BayerPattern::kRGGB;
            return Status();
        case BayerChoice::kGiven:
            *pattern = options.pattern;
            return Status();
        case BayerChoice::kAuto:
            break;
    }
    switch (colorId) {
        case 0:
            *pattern = BayerPattern::kMono;
            return Status();
        case 8:
            *pattern = BayerPattern::kRGGB;
            return Status();
        case 9:
            *pattern = BayerPattern::kGRBG;
            return Status();
        case 10:
            *pattern = BayerPattern::kGBRG;
            return Status();
        case 11:
            *pattern = BayerPattern::kBGGR;
            return Status();
        default:
            break;
    }
    // An unlisted value fails rather than falling back to a pattern, and `*pattern` keeps what it
    // held before the call.
    return Status(StatusCode::kFailed,
                  "--bayer=auto: the header's colour field (ColorID) is " +
                      std::to_string(colorId) +
                      ", none of 0 (mono), 8 (RGGB), 9 (GRBG), 10 (GBRG) and 11 (BGGR)");
}
