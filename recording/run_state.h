// The process-wide state of one run.
//
// The driver sets all of it before the first recording; readSer reads it, and grows the two
// buffers when a recording's frames are larger than they are. The buffers are image buffers
// of imagelib.h and are reused by one recording after another.
#ifndef SERFOLD_RECORDING_RUN_STATE_H
#define SERFOLD_RECORDING_RUN_STATE_H

#include <cstddef>

#include <opencv2/videoio.hpp>

// A stacking operator of imagelib.h: (accumulator, frame, width, height, frame index).
using StackOperator = void (*)(unsigned short*, unsigned short*, int, int, int);

extern unsigned short* BinImage;   // frame buffer: one raw frame at a time
extern unsigned short* BinImage2;  // accumulator: the stack of the current recording
extern std::size_t BinCapacity;    // samples that each of the two buffers holds
extern StackOperator StackImage;   // operator of the selected stacking mode
extern unsigned short InitVal;     // the accumulator's initial value for that mode
extern cv::VideoWriter writer;     // the run video; released by its destructor at exit
extern cv::Size VideoFrameSize;    // the run video's frame size, from the command line

// Makes both buffers hold at least `samples` samples, replacing them with larger ones when
// they are smaller (their contents are not kept). Returns false with errno set when memory
// cannot be obtained; the buffers held before are then left as they were.
bool GrowRunBuffers(std::size_t samples);

// Frees both buffers.
void FreeRunBuffers();

#endif
