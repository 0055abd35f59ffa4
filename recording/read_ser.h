// readSer: the recording processor of the fixed programming interface.
//
// The serfold program processes its recordings through process_recording.h with the run it
// builds, and ends in one place. readSer keeps the interface's form for other programs: one
// call processes one recording with its outputs beside it, as a run of its own, and a file
// cut short ends the process.
#ifndef SERFOLD_RECORDING_READ_SER_H
#define SERFOLD_RECORDING_READ_SER_H

// Processes the recording at `path` as a run of the running average (the mode that any text
// but sl and sd selects) with the 16-to-8-bit conversion ratio `ratio` and no run video:
// prints its path, folds its frames and writes its preview, PNG and FITS files. Returns 0
// when the recording was processed, and 1 after one line on standard error when it is
// refused (it cannot be opened, is not a regular file, its header is short, its frame size
// or depth is unusable, it holds three-plane RGB frames, its buffers cannot be obtained) or
// OpenCV fails on its image. A short trailer or frame ("trailer read error", "image read
// error"), a FITS file that cannot be written ("header write error", "image write error")
// and memory that cannot be obtained print their report and end the process with status 1
// through EndProcess (fits/process_exit.h).
int readSer(const char* path, float ratio);

#endif
