#include "outputs/preview.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "outputs/module_loader.h"

namespace {

// Opens and closes a connection to the X server named by DISPLAY through Xlib, which reads
// the same authority files as the window backend. Xlib is loaded at run time: the window
// backend already depends on it, and serfold itself needs no X headers to build.
bool XServerAnswers(const char* name, std::string* reason) {
    void* xlib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!xlib) {
        *reason = "cannot load libX11.so.6 to reach display \"" + std::string(name) + "\"";
        return false;
    }
    using OpenDisplay = void* (*)(const char*);
    using CloseDisplay = int (*)(void*);
    auto open = reinterpret_cast<OpenDisplay>(dlsym(xlib, "XOpenDisplay"));
    auto close = reinterpret_cast<CloseDisplay>(dlsym(xlib, "XCloseDisplay"));
    bool answered = false;
    if (open && close) {
        if (void* display = open(name)) {
            close(display);
            answered = true;
        }
    }
    // Xlib stays loaded: the window backend keeps using the same library.
    if (!answered) *reason = "cannot open display \"" + std::string(name) + "\"";
    return answered;
}

// Connects to the Wayland compositor's socket named by WAYLAND_DISPLAY.
bool WaylandAnswers(std::string* reason) {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!name || !*name) name = "wayland-0";
    std::string path = name;
    if (name[0] != '/') path = std::string(runtime ? runtime : "") + "/" + name;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    bool answered = false;
    if (path.size() < sizeof address.sun_path) {
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            answered = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(fd);
        }
    }
    if (!answered) *reason = "cannot reach the Wayland display \"" + path + "\"";
    return answered;
}

}  // namespace

bool PreviewDisplayReachable(std::string* reason) {
    // The window backend picks its platform from QT_QPA_PLATFORM and falls back to X.
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const std::string qpa = platform ? platform : "";
    if (qpa.rfind("offscreen", 0) == 0 || qpa.rfind("minimal", 0) == 0) return true;
    if (qpa.rfind("wayland", 0) == 0) return WaylandAnswers(reason);
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        *reason = "DISPLAY is not set";
        return false;
    }
    return XServerAnswers(display, reason);
}

cv::Mat MakePreview(const cv::Mat& colour) {
    cv::Mat preview;
    if (colour.cols >= 2 && colour.rows >= 2) {
        cv::resize(colour, preview, cv::Size(0, 0), 0.5, 0.5, cv::INTER_LINEAR);
    } else {
        // Half of one sample rounds to none, which OpenCV refuses as a target size.
        const cv::Size size((colour.cols + 1) / 2, (colour.rows + 1) / 2);
        cv::resize(colour, preview, size, 0.5, 0.5, cv::INTER_LINEAR);
    }
    return preview;
}

void PreviewWindow::Show(const cv::Mat& preview) {
    if (display_ == Display::kUnknown) {
        std::string reason;
        display_ = PreviewDisplayReachable(&reason) ? Display::kReachable : Display::kAbsent;
        if (display_ == Display::kReachable) {
            void* entry = nullptr;
            const Status loaded =
                LoadModule("libserfold-preview.so", "", SERFOLD_PREVIEW_MODULE_ENTRY, &entry);
            if (loaded.ok()) module_ = reinterpret_cast<SerfoldPreviewModuleEntry>(entry)();
            if (!module_ || module_->version != SERFOLD_PREVIEW_MODULE_VERSION) {
                display_ = Display::kAbsent;
                reason = loaded.ok() ? "the preview module is of another version than serfold"
                                     : loaded.message();
            }
        }
        if (display_ == Display::kAbsent && console_)
            console_->Warn("", reason + "; previews are not shown");
    }
    if (display_ == Display::kAbsent) return;
    char error[512] = {};
    if (module_->show("opencv_viewer", preview.ptr<unsigned char>(0), preview.cols, preview.rows,
                      preview.channels(), preview.step, error, sizeof error) != 0)
        throw std::runtime_error(std::string("OpenCV error: ") + error);
}
