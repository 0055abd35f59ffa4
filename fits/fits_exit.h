// How the FITS writer and reader end the process after a failure.
//
// Every failure of fits_writer.h and fits_reader.h that ends the process (the write and read
// errors, a buffer that cannot be obtained, a refused byte count) first prints its report and
// then calls FitsExit(1). In a normal run FitsExit is std::exit, so the run ends exactly as
// the reports say. A harness that must go on after such a failure, as the fuzz targets do,
// replaces it with a function that throws: the open files on the way out are closed by their
// owners during the unwinding, and the buffers left behind are ones that the next InitFits or
// getFisHeader releases. A replacement must not longjmp past those owners, and must not
// return; if it does, the process ends all the same.
#ifndef SERFOLD_FITS_FITS_EXIT_H
#define SERFOLD_FITS_FITS_EXIT_H

// Called with the exit status after a report; std::exit unless a harness replaced it.
extern void (*FitsExit)(int status);

// Ends the process with `status` through FitsExit; for the modules of fits/ only.
[[noreturn]] void FitsEndProcess(int status);

#endif
