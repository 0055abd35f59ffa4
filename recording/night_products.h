// The night's own products: the night stack and the keogram (README "Live nights").
//
// One NightProducts observes a run with --night-stack or --keogram (recording_observer.h):
// - With --night-stack, each recording's stack, once its outputs are written, is folded into
//   the night stack (outputs/night_stack.h), which is then saved to <products>/night_MODE.state;
//   at the end of the run the night stack's PNG and FITS files are written. With --resume a
//   recording whose outputs are up to date is resumed only when the saved night stack holds
//   it (CanResume); any other is stacked again (its outputs rewritten with the same bytes),
//   since its stack is needed.
// - With --keogram, the middle column of each recording's image (written or resumed) is
//   appended to the keogram, which is rewritten (atomically) as <products>/keogram_MODE.png
//   after each recording.
// A recording left out of either for its size, a night state or keogram that cannot be
// written, each costs only that, after one line on the console.
#ifndef SERFOLD_RECORDING_NIGHT_PRODUCTS_H
#define SERFOLD_RECORDING_NIGHT_PRODUCTS_H

#include <string>

#include <opencv2/core.hpp>

#include "fileio/console.h"
#include "fileio/status.h"
#include "fileio/temporary_files.h"
#include "outputs/keogram.h"
#include "outputs/night_stack.h"
#include "recording/options.h"
#include "recording/recording_observer.h"
#include "recording/run_products.h"

class NightProducts : public RecordingObserver {
public:
    // For a run with `options` (which outlive it); lines go to `console`, the files written
    // are noted in `products`, and `temporaries` (when given) lists the temporary files.
    NightProducts(const Options& options, const Console& console, TemporaryFiles* temporaries,
                  RunProducts* products);

    // With --resume and --night-stack, reloads the saved night stack when it can be read and
    // every recording it lists is still there, unchanged, with its outputs up to date;
    // otherwise (one line says why, none when nothing was saved) the night starts afresh.
    void Begin();

    bool CanResume(const std::string& path, std::string* why) override;
    void Resumed(const ResumedRecording& recording) override;
    void Written(const OpenedRecording& recording, const WrittenOutputs& outputs) override;

    // With --night-stack, writes night_MODE.png and night_MODE.fts (WriteNightStack) or, when
    // no recording was stacked, one line instead. Fails as WriteNightStack's FITS file.
    Status Finish();

    // The night stack's FITS file, the subject of Finish's failure report.
    std::string NightFitsPath() const;

private:
    std::string ProductPath(const std::string& stem, const char* ext) const;
    void AddColumn(const cv::Mat& image, const std::string& path);
    // Says on the console, and in the run's products for the report, that the recording at
    // `path` is left out of `product` and why.
    void LeaveOut(const std::string& path, const std::string& product, const std::string& why);

    const Options& options_;
    const Console& console_;
    TemporaryFiles* temporaries_;
    RunProducts* products_;
    NightStack night_;
    // The largest sample depth of the recordings the night holds that this run has seen.
    int depth_ = 0;
    Keogram keogram_;
};

#endif
