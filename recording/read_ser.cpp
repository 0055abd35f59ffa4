/*
 * Wraps the recording pipeline in one call: a fresh Run for each recording, whose status becomes
 * 0, 1 or the process's end.
 */
#include "recording/read_ser.h"

#include "fits/process_exit.h"
#include "recording/process_recording.h"

int readSer(const char* path, float ratio) {
    Options options;
    options.mode = StackMode::kAverage;
    options.outputs.ratio = ratio;
    Run run(options);
    // The pipeline reports a failure itself.
    const Status status = ProcessRecording(run, path);
    if (status.ok()) return 0;
    if (EndsTheRun(status)) EndProcess(1);
    return 1;
}
