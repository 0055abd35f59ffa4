// serfold: stacks every SER recording of a directory.
//
//   serfold [options] <width> <height> <sers dir> <sl|sd|avr> [8bit conv ratio]
//
// Each *.ser file of the directory is processed in byte order of its path: its frames are
// folded into one 16-bit stack by per-sample maximum (sl), minimum (sd) or running average
// (any other mode). The run video "<dir>/out_<mode>.mp4" collects one frame per recording.
// Exit status 0 when every recording was processed, 1 otherwise. This is the one place
// where the program ends.
#include <cstdio>

#include "driver/interrupts.h"
#include "driver/options.h"
#include "driver/run_driver.h"
#include "fileio/console.h"
#include "serfold/version.h"

int main(int argc, char** argv) {
    // Before any other thread exists, so that every thread inherits the blocked signals.
    StopRequest stop;
    const InterruptWatcher watcher(&stop);
    const CommandLine line = ParseCommandLine(argc, argv);
    switch (line.action) {
        case CommandLine::Action::kUsage:
            if (!line.error.empty()) Console().Error("", line.error);
            PrintUsage(argv[0]);
            return 1;
        case CommandLine::Action::kHelp:
            PrintHelp(argv[0]);
            return 0;
        case CommandLine::Action::kVersion:
            std::printf("serfold %s\n", SERFOLD_VERSION);
            return 0;
        case CommandLine::Action::kRun:
            break;
    }
    return RunRecordings(line.options, line.warnings, &stop);
}
