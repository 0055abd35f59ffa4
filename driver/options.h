// The command line of serfold, parsed into one Options value.
//
//   serfold [options] <width> <height> <sers dir> <sl|sd|avr> [8bit conv ratio]
//
// Options come first and are long options only (--name or --name=value), parsed with
// getopt_long; "--" ends them. Only an argument that begins with "--" is an option, so a
// positional argument such as a width of -5 keeps its meaning.
#ifndef SERFOLD_DRIVER_OPTIONS_H
#define SERFOLD_DRIVER_OPTIONS_H

#include <string>

#include "recording/run.h"

// What the command line asks for: a run with its options, or the usage text after a mistake.
struct CommandLine {
    enum class Action { kRun, kUsage };
    Action action = Action::kRun;
    Options options;
    // For kUsage: the line that says what was wrong, empty when the argument count was.
    std::string error;
};

// Parses argv. Width and height must each be a whole base-10 integer from 1 to 32767; the
// mode is taken as typed (sl and sd exactly, anything else the average); the conversion
// ratio is strtod's reading of the fifth argument (0 for text that is no number, trailing
// text ignored), 2.0 without one. Fewer than four or more than five positional arguments,
// or a bad width or height, give kUsage.
CommandLine ParseCommandLine(int argc, char** argv);

// Prints the usage line and the example line on standard output, with `program` as the
// program's name.
void PrintUsage(const char* program);

#endif
