// Runs code under a chosen OpenMP team size and nesting depth, and restores both after it.
#ifndef SERFOLD_TESTS_SUPPORT_WITH_THREADS_H
#define SERFOLD_TESTS_SUPPORT_WITH_THREADS_H

#include <omp.h>

// Sets the default team size (and, when given, the nesting depth) of the regions opened on
// this thread for as long as it lives; the destructor restores both.
class ThreadTeam {
public:
    explicit ThreadTeam(int threads, int levels = omp_get_max_active_levels())
        : savedThreads_(omp_get_max_threads()), savedLevels_(omp_get_max_active_levels()) {
        omp_set_num_threads(threads);
        omp_set_max_active_levels(levels);
    }
    ~ThreadTeam() {
        omp_set_num_threads(savedThreads_);
        omp_set_max_active_levels(savedLevels_);
    }
    ThreadTeam(const ThreadTeam&) = delete;
    ThreadTeam& operator=(const ThreadTeam&) = delete;

private:
    int savedThreads_;
    int savedLevels_;
};

// Runs the body with the given default team size and nesting depth, then restores both.
template <typename Body>
void WithThreads(int threads, int levels, Body body) {
    const ThreadTeam team(threads, levels);
    body();
}

#endif
