// A test library, preloaded into the real binary (LD_PRELOAD), that lists the shared objects
// of the process through dl_iterate_phdr: those loaded before main (its constructor runs
// once the loader has loaded every library the executable needs, before main) as "start
// PATH" lines, and those loaded when the process exits normally as "exit PATH" lines, in
// the file that SERFOLD_LOADED_LIBRARIES names.
#include <link.h>

#include <cstdio>
#include <cstdlib>

namespace {

struct Listing {
    std::FILE* out;
    const char* when;
};

int PrintObject(dl_phdr_info* info, std::size_t, void* data) {
    const auto* listing = static_cast<const Listing*>(data);
    if (info->dlpi_name && info->dlpi_name[0])
        std::fprintf(listing->out, "%s %s\n", listing->when, info->dlpi_name);
    return 0;
}

void List(const char* when) {
    const char* path = std::getenv("SERFOLD_LOADED_LIBRARIES");
    if (!path) return;
    Listing listing{std::fopen(path, "a"), when};
    if (!listing.out) return;
    dl_iterate_phdr(PrintObject, &listing);
    std::fclose(listing.out);
}

__attribute__((constructor)) void AtStart() {
    List("start");
}

__attribute__((destructor)) void AtExit() {
    List("exit");
}

}  // namespace
