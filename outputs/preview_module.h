// The preview module: serfold's own shared object (libserfold-preview.so) that shows an
// image in a window through OpenCV's window library (highgui).
//
// That library loads a GUI toolkit and its own dependencies, tens of libraries that a run
// without a display never needs: PreviewWindow (preview.h) opens this module with dlopen on
// the first preview that a reachable display can show, and reaches it only through the
// table of functions below, a narrow C interface that both sides compile from this header.
#ifndef SERFOLD_OUTPUTS_PREVIEW_MODULE_H
#define SERFOLD_OUTPUTS_PREVIEW_MODULE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// The version of this interface; the module's table carries the one it was built with.
#define SERFOLD_PREVIEW_MODULE_VERSION 1
// The function that the executable looks up with dlsym.
#define SERFOLD_PREVIEW_MODULE_ENTRY "serfold_preview_module"

typedef struct SerfoldPreviewModule {
    int version;  // SERFOLD_PREVIEW_MODULE_VERSION
    // Shows the image of `width` x `height` pixels of `channels` bytes (1: grey, 3:
    // blue-green-red), rows `step` bytes apart, in the window named `window` (created on the
    // first call), and lets the window draw it. Returns 0, or -1 with the reason in `error`
    // (at most `errorSize` bytes, terminated).
    int (*show)(const char* window, const unsigned char* pixels, int width, int height,
                int channels, size_t step, char* error, size_t errorSize);
} SerfoldPreviewModule;

typedef const SerfoldPreviewModule* (*SerfoldPreviewModuleEntry)(void);

#ifdef __cplusplus
}
#endif

#endif
