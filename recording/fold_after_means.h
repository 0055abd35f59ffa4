// The fold whose frames wait for their means: a plan with maxMean whose frames are measured
// as they are read (recording/fold_frames.h says what the plan means; FoldFramesPlanned
// hands the fold here). Used only by fold_frames.cpp.
//
// A frame counts only once its mean is known, and its mean is made up of every member's
// rows. Each member folds its rows of frame f as it reads them, piece by piece in the core's
// cache, from the stack of the frames decided so far into a second stack (and a second
// minimum), and publishes its share of the frame's sums; once every share stands, the second
// stack becomes the stack if the frame is used. Frame f + 1 can only be folded from the stack
// that frame f's decision picks, so a member that reaches frame f + 1 before that decision
// keeps the pieces it reads in its rows of `frame` (and, where its rows are small, of a few
// more frame-sized buffers: up to 8 frames and 1 MiB of rows) and folds them once the
// decisions stand. It waits only when another member is further behind than that, and then
// only a few microseconds: it reads the late member's rows of that frame itself, so that a
// member whose core another process holds does not hold up the others. The members meet
// only at the end.
#ifndef SERFOLD_RECORDING_FOLD_AFTER_MEANS_H
#define SERFOLD_RECORDING_FOLD_AFTER_MEANS_H

#include "fileio/status.h"
#include "recording/fold_frames.h"
#include "recording/fold_team.h"

// Fills acc with the mode's initial value (and the plan's minimum with 65535) and folds the
// frames whose mean does not exceed team.plan.maxMean into it, with the team's default size;
// `frame` is the landing place of the pieces read, `stats` (one share per member of that
// team) receives every frame's statistics. The second stack, the second minimum and the rows
// that wait come from `scratch` when it is not null, else from memory taken for this fold.
// Fails with kNoMemory when that memory cannot be obtained, and as the team's reads and stop
// flag say (FoldTeam::Result).
Status FoldAfterMeans(FoldTeam& team, unsigned short* frame, unsigned short* acc,
                      SharedFrameStats* stats, FoldScratch* scratch);

#endif
