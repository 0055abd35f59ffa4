// How the functions of the fixed programming interface end the process after a failure.
//
// A few functions are defined to end the process when they fail: the FITS writer's InitFits
// and WriteFTS (a buffer that cannot be obtained, a file that cannot be written), the FITS
// reader's image load, and readSer on a recording cut short. Each is a thin wrapper over a
// core that returns a Status; the wrapper prints the report and then calls EndProcess, which
// calls ProcessExit. In a normal program ProcessExit is std::exit, so such a failure ends the
// process exactly as its report says. A harness that must go on after one, as the fuzz
// targets do, replaces it with a function that throws: the open files on the way out are
// closed by their owners during the unwinding, and the buffers left behind are ones that the
// next call releases. A replacement must not longjmp past those owners and must not return;
// if it does, the process ends all the same. The serfold program itself never calls these
// wrappers: its run hands every Status up to main, the one place where it ends.
#ifndef SERFOLD_FITS_PROCESS_EXIT_H
#define SERFOLD_FITS_PROCESS_EXIT_H

// Called with the exit status after a report; std::exit unless a harness replaced it.
extern void (*ProcessExit)(int status);

// Ends the process with `status` through ProcessExit.
[[noreturn]] void EndProcess(int status);

#endif
