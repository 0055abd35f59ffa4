// The kappa-sigma fold: the clipped average of imagelib/sigma_clip.h over the frames a plan
// uses (recording/fold_frames.h says what the plan means; FoldFramesPlanned hands the fold
// here). Used only by fold_frames.cpp.
//
// Each member takes the samples of its rows a piece at a time (64 Ki samples, 128 KiB of the
// file) through both passes over all frames before the next piece, reading the piece's frames
// four at a time: the first pass sums every frame's values and squares, the second every
// value kept, so each frame is read twice, in pieces. Up to kSigmaNarrowFrames frames used,
// the sums are 32-bit, beyond that 64-bit. The frames' statistics, the dark and the minimum
// are taken in the first pass.
#ifndef SERFOLD_RECORDING_FOLD_CLIPPED_H
#define SERFOLD_RECORDING_FOLD_CLIPPED_H

#include "fileio/status.h"
#include "recording/fold_team.h"

// Fills acc (and the plan's minimum, with 65535) and folds into it the clipped average of the
// frames that team.plan uses, with team.plan.sigma's kappa, by the team's default size;
// `stats`, when not null, receives every frame's statistics (one share per member). Fails as
// the team's reads and stop flag say (FoldTeam::Result).
Status FoldClipped(FoldTeam& team, unsigned short* acc, SharedFrameStats* stats);

#endif
