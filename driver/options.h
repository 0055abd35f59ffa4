// The command line of serfold, parsed into one Options value.
//
//   serfold [options] <width> <height> <sers dir> <sl|sd|avr> [8bit conv ratio]
//
// Options may stand anywhere on the line, as GNU programs take them, and are long options
// only (--name or --name=value; a required value may also follow as the next argument),
// each parsed with getopt_long; "--" ends them. Only an argument that begins with "--" is an
// option, so a positional argument such as a width of -5 keeps its meaning. Without options
// a run is exactly what the positional arguments say.
#ifndef SERFOLD_DRIVER_OPTIONS_H
#define SERFOLD_DRIVER_OPTIONS_H

#include <string>
#include <vector>

#include "recording/options.h"

// What the command line asks for: a run with its options, the help or version text, or the
// usage text after a mistake.
struct CommandLine {
    enum class Action { kRun, kHelp, kVersion, kUsage };
    Action action = Action::kRun;
    Options options;
    // For kUsage: the line that says what was wrong, empty when the argument count was.
    std::string error;
    // For kRun: what the arguments do that a user may not expect (a mode that is none of
    // sl, sd and avr, a ratio that makes black images or has trailing text), one line each.
    // The error and the warnings quote arguments with their control characters escaped (\n,
    // \r, \t, \xHH), so that each stays one line.
    std::vector<std::string> warnings;
};

// Parses argv. Width and height must each be a whole base-10 integer from 1 to 32767; the
// mode is taken as typed (sl and sd exactly, anything else the average); the conversion
// ratio is strtod's reading of the fifth argument (0 for text that is no number, trailing
// text ignored), 2.0 without one. Fewer than four or more than five positional arguments,
// a bad width or height, an unknown option, an option without its value or with a value
// it does not take give kUsage; --help and --version give kHelp and kVersion whatever
// follows.
CommandLine ParseCommandLine(int argc, char** argv);

// Prints the usage line and the example line on standard output, with `program` as the
// program's name.
void PrintUsage(const char* program);

// Prints the full help text (synopsis, arguments, options, outputs, an example, the exit
// statuses) on standard output.
void PrintHelp(const char* program);

#endif
