// serfold's own modules: shared objects that the executable opens with dlopen when a run
// needs what they link (FFmpeg for the video, OpenCV's window library for the preview),
// so that a run without them never loads those libraries.
//
// A module is looked for only where serfold itself put it, by a path computed from the
// executable's own file (/proc/self/exe), never from the current directory or the
// environment: first in the installed layout, <prefix>/<libdir>/serfold/ beside
// <prefix>/<bindir>/serfold (the directories CMake installs to), then beside the executable,
// where the build tree puts it.
#ifndef SERFOLD_OUTPUTS_MODULE_LOADER_H
#define SERFOLD_OUTPUTS_MODULE_LOADER_H

#include <string>

#include "fileio/status.h"

// Opens the module `name` (such as "libserfold-video.so") from the places above, or from
// `path` when it is not empty, and returns in `*entry` the address of its function `symbol`.
// The module stays loaded for the life of the process. Fails with kFailed and the loader's
// reason when no place holds it or it cannot be loaded, or it lacks `symbol`.
Status LoadModule(const std::string& name, const std::string& path, const char* symbol,
                  void** entry);

#endif
