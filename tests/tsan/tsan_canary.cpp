// tsan_canary: shows that a ThreadSanitizer build sees what it must (tools/run-tsan.sh).
//
//   tsan_canary race | ordered
//
// `race`: two members of an OpenMP team add to one int with nothing ordering them, which the
// sanitizer must report. `ordered`: the same memory handed between threads the ways serfold
// orders it (a single construct and its barrier, a barrier, a critical section, a worksharing
// loop's end, a future of std::async), which it must not report: without the OpenMP
// runtime's synchronisation made known to it, it would.
#include <omp.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2 || (std::strcmp(argv[1], "race") != 0 && std::strcmp(argv[1], "ordered") != 0)) {
        std::fprintf(stderr, "usage: tsan_canary race|ordered\n");
        return 2;
    }
    int shared = 0;
    if (std::strcmp(argv[1], "race") == 0) {
#pragma omp parallel num_threads(2)
        shared += omp_get_thread_num() + 1;
        std::printf("%d\n", shared);
        return 0;
    }
    std::vector<int> rows(64);
#pragma omp parallel num_threads(4)
    {
#pragma omp single
        shared = 5;
        const int seen = shared;  // after the single's barrier
#pragma omp barrier
#pragma omp master
        shared = seen + 1;
#pragma omp barrier
#pragma omp critical
        shared += 1;
#pragma omp for schedule(dynamic, 1)
        for (int i = 0; i < 64; ++i)
            rows[i] = i;
    }
    int sum = 0;
    for (int v : rows)
        sum += v;
    std::future<int> later = std::async(std::launch::async, [&rows] { return rows[7] + 1; });
    rows[7] = later.get();
    std::printf("%d %d %d\n", shared, sum, rows[7]);
    return 0;
}
