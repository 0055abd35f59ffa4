// Names of files and directories, as paths are handed around: plain strings.
#ifndef SERFOLD_FILEIO_FILE_NAMES_H
#define SERFOLD_FILEIO_FILE_NAMES_H

#include <string>

#include "fileio/status.h"

// The last component of `path`: what follows its last slash, or all of it without one.
std::string FileName(const std::string& path);

// Makes the directory `dir` exist, with its missing parents. Fails with kFailed and the
// system's reason when it cannot (also when `dir` or a parent is not a directory).
Status MakeDirectories(const std::string& dir);

#endif
