// How the recording reader ends the process after a short trailer or frame.
//
// readSer reports a trailer or a frame that the file cannot deliver with one line on
// standard output ("trailer read error", "image read error") and then calls
// RecordingExit(1). In a normal run RecordingExit is std::exit, so the run ends exactly as
// the line says. A harness that must go on after such a failure, as the fuzz targets do,
// replaces it with a function that throws: the recording's file is closed by its owner during
// the unwinding, and the run buffers stay with run_state.h for the next recording. The call
// is made on the thread that called readSer and never inside a parallel region, so that
// such an exception cannot cross one. A replacement must not longjmp past those owners, and
// must not return; if it does, the process ends all the same.
#ifndef SERFOLD_RECORDING_RECORDING_EXIT_H
#define SERFOLD_RECORDING_RECORDING_EXIT_H

// Called with the exit status after a report; std::exit unless a harness replaced it.
extern void (*RecordingExit)(int status);

// Ends the process with `status` through RecordingExit; for the modules of recording/ only.
[[noreturn]] void RecordingEndProcess(int status);

#endif
