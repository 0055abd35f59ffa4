// The OpenMP team of serfold waits passively unless the user's environment says otherwise.
//
// A run has threads of its own beside its OpenMP team: the FITS file is written on one while
// the PNG file is encoded, and the video's frames are encoded on another while the next
// recording is folded. The OpenMP runtime's default is to let a team's idle threads spin for
// a while after each parallel region; those spinning threads then hold every core, and the
// run's own threads, and the next region's members, wait for the scheduler to give them one
// (a run of 100 short recordings took 7 s instead of 0.7 s). Passive waiting lets idle
// threads sleep at once. The runtime reads OMP_WAIT_POLICY once, when it is loaded, before
// main and before any constructor of this program, so it is set from the executable's
// pre-initialisation array, which runs before the libraries are initialised. A value that
// the user gave is kept. The team's size stays the runtime's default.
#include <cstdlib>

namespace {

void PassiveWaitUnlessAsked(int, char**, char**) {
    setenv("OMP_WAIT_POLICY", "passive", 0);
}

}  // namespace

__attribute__((section(".preinit_array"),
               used)) static void (*const kPassiveWait)(int, char**,
                                                        char**) = PassiveWaitUnlessAsked;
