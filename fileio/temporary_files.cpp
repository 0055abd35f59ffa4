#include "fileio/temporary_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

int TemporaryFiles::Create(std::string* name) {
    // Created and listed under one lock, so that RemoveAll never misses a file that exists.
    const std::lock_guard<std::mutex> lock(mutex_);
    const int fd = mkostemp(name->data(), O_CLOEXEC);
    if (fd >= 0) names_.insert(*name);
    return fd;
}

void TemporaryFiles::Forget(const std::string& name) {
    const std::lock_guard<std::mutex> lock(mutex_);
    names_.erase(name);
}

void TemporaryFiles::RemoveAll() {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& name : names_)
        unlink(name.c_str());
    names_.clear();
}
