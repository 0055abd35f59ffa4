// The recordings of a run: the *.ser files of its directory.
#ifndef SERFOLD_DRIVER_RECORDING_LIST_H
#define SERFOLD_DRIVER_RECORDING_LIST_H

#include <string>
#include <vector>

#include "fileio/status.h"

struct RecordingList {
    // dir + "/" + name of every entry whose name ends in ".ser" (case-sensitive) and does
    // not begin with a dot, sorted by the bytes of the paths.
    std::vector<std::string> paths;
    // Names left out only because their ".ser" is in another case (.SER, .Ser, ...).
    int otherCase = 0;
    std::string otherCaseExample;  // the first of them in byte order
};

// True for a name that the listing takes: it ends in ".ser" (case-sensitive) and does not
// begin with a dot.
bool IsRecordingName(const std::string& name);

// Lists `dir` as above. Its name is taken literally, pattern characters included. Fails with
// kFailed and the system's reason when the directory cannot be opened or read.
Status ListRecordings(const std::string& dir, RecordingList* list);

#endif
