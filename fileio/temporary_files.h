// The temporary files of a process that are not yet renamed to their final names.
//
// An AtomicFile given a registry creates its temporary through it and forgets it once it is
// renamed or removed. When the process must end at once (a second interrupt), RemoveAll
// removes every temporary still listed, so that nothing of an unfinished output is left
// beside the final names. Safe to use from several threads.
#ifndef SERFOLD_FILEIO_TEMPORARY_FILES_H
#define SERFOLD_FILEIO_TEMPORARY_FILES_H

#include <mutex>
#include <set>
#include <string>

class TemporaryFiles {
public:
    // Creates a new file from the mkostemp pattern `name` (which ends in XXXXXX and
    // receives the file's name), opened for writing, and lists it. Returns its descriptor,
    // or -1 with errno set.
    int Create(std::string* name);

    // Takes `name` off the list (it was renamed or removed).
    void Forget(const std::string& name);

    // Removes every file still on the list.
    void RemoveAll();

private:
    std::mutex mutex_;
    std::set<std::string> names_;
};

#endif
