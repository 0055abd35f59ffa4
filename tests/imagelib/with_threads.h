// Runs image operations under a chosen OpenMP team size and nesting depth.
#ifndef SERFOLD_TESTS_IMAGELIB_WITH_THREADS_H
#define SERFOLD_TESTS_IMAGELIB_WITH_THREADS_H

#include <omp.h>

// Runs the body with the given default team size and nesting depth, then restores both.
template <typename Body>
void WithThreads(int threads, int levels, Body body) {
    const int savedThreads = omp_get_max_threads();
    const int savedLevels = omp_get_max_active_levels();
    omp_set_num_threads(threads);
    omp_set_max_active_levels(levels);
    body();
    omp_set_num_threads(savedThreads);
    omp_set_max_active_levels(savedLevels);
}

#endif
