// The OpenMP team of serfold waits passively unless the user's environment says otherwise.
//
// A run has threads of its own beside its OpenMP team: the FITS file is written on one while
// the PNG file is encoded, and the video's frames are encoded on another while the next
// recording is folded. The OpenMP runtime's default is to let a team's idle threads spin for
// a while after each parallel region; those spinning threads then hold every core, and the
// run's own threads, and the next region's members, wait for the scheduler to give them one
// (100 short recordings took twice as long in their outputs). Passive waiting lets idle
// threads sleep at once. The team's size stays the runtime's default.
//
// The runtime reads OMP_WAIT_POLICY once, from its own initialiser, before main, and nothing
// of the executable can set the variable in time: its pre-initialisation functions run before
// the C library's initialiser, which then resets the environment to the one the process was
// started with, and its constructors run after the runtime's. So the executable answers the
// runtime's question itself: it defines getenv, which the dynamic loader binds every
// library's calls to, with the C library's rule (the first NAME=value of the environment),
// and answers "passive" for OMP_WAIT_POLICY when the environment has no such entry. A value
// that the user gave is kept, and the environment itself is left as it was (the program
// starts no other programs). tests/driver/wait_policy_test.py checks the runtime's setting.
#include <cstddef>
#include <cstring>

extern "C" {

extern char** environ;

char* getenv(const char* name) noexcept {
    if (name == nullptr || name[0] == '\0' || std::strchr(name, '=') != nullptr) return nullptr;
    const std::size_t length = std::strlen(name);
    if (environ != nullptr) {
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=')
                return *entry + length + 1;
        }
    }
    static char passive[] = "passive";
    if (std::strcmp(name, "OMP_WAIT_POLICY") == 0) return passive;
    return nullptr;
}

}  // extern "C"
