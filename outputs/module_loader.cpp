/*
 * Finds a shared object, opens it and hands back the address of one of its symbols. With no path
 * given, LoadModule asks ExecutableDirectory where the program lies and tries the installed place
 * before the one beside it. Each failure comes back as a Status that gives its reason.
 */
#include "outputs/module_loader.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#ifndef SERFOLD_MODULE_DIR
// The installed modules' directory relative to the executable's (CMake sets it from
// CMAKE_INSTALL_BINDIR and CMAKE_INSTALL_LIBDIR).
#define SERFOLD_MODULE_DIR "../lib/serfold"
#endif

namespace {

// The directory of the running executable, or "" when /proc cannot say.
std::string ExecutableDirectory() {
    std::vector<char> path(PATH_MAX + 1);
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
    // readlink writes no terminator, so n alone gives the length. A result that fills the room
    // offered may have been cut short, and counts as unknown.
    if (n <= 0 || static_cast<std::size_t>(n) >= path.size() - 1) return "";
    const std::string exe(path.data(), static_cast<std::size_t>(n));
    const std::size_t slash = exe.rfind('/');
    return slash == std::string::npos ? "" : exe.substr(0, slash);
}

bool IsRegularFile(const std::string& path) {
    struct stat st;
    // stat follows links, so a symbolic link to a regular file passes too.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Status LoadModule(const std::string& name, const std::string& path, const char* symbol,
                  void** entry) {
    std::string file = path;
    if (file.empty()) {
        const std::string dir = ExecutableDirectory();
        if (dir.empty())
            return Status(StatusCode::kFailed, "cannot find the executable's directory");
        const std::string installed = dir + "/" SERFOLD_MODULE_DIR "/" + name;
        const std::string beside = dir + "/" + name;
        if (IsRegularFile(installed)) {
            file = installed;
        } else if (IsRegularFile(beside)) {
            file = beside;
        } else {
            return Status(StatusCode::kFailed, "cannot find " + name + " in " + dir +
                                                   "/" SERFOLD_MODULE_DIR " or " + dir);
        }
    }
    // RTLD_LOCAL: the module's libraries stay out of the executable's symbol lookups.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        // The loader's own text is preferred; the path stands in when dlerror has none to give.
        return Status(StatusCode::kFailed,
                      std::string("cannot load ") + (why ? why : file.c_str()));
    }
    dlerror();
    *entry = dlsym(handle, symbol);
    if (!*entry) return Status(StatusCode::kFailed, file + " has no " + symbol);
    return Status();
}
