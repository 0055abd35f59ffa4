// The recordings of a run: the *.ser files of its directory.
#ifndef SERFOLD_DRIVER_RECORDING_LIST_H
#define SERFOLD_DRIVER_RECORDING_LIST_H

#include <string>
#include <vector>

// The paths of the files of `dir` whose names end in ".ser" (case-sensitive) and do not
// begin with a dot, as dir + "/" + name, sorted by the bytes of the paths (glob's own order
// follows the collation of the locale, which a library may change). The directory's name
// is taken literally, pattern characters included. Empty when nothing matches or the
// directory cannot be read.
std::vector<std::string> ListRecordings(const std::string& dir);

#endif
