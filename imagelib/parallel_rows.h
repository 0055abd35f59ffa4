// The two-level parallel loop that every image operation runs on.
//
// Rows are divided among an OpenMP team by the block rule; each row's columns among a
// nested team by the same rule. ForEachRowSpan serves the per-sample operations,
// ReduceRowSpans those that also gather a count, sum or extreme. Used only inside imagelib;
// the block rule itself (BlockOf) is public, in imagelib.h.
#ifndef SERFOLD_IMAGELIB_PARALLEL_ROWS_H
#define SERFOLD_IMAGELIB_PARALLEL_ROWS_H

#include <omp.h>

#include "imagelib/imagelib.h"

// The rows [first, first + count) of 0 .. rows - 1 that the block rule gives the calling
// member of the team; true when a nested team could add threads to each row.
inline bool MemberRows(int rows, int* first, int* count) {
    BlockOf(rows, omp_get_num_threads(), omp_get_thread_num(), first, count);
    return omp_get_active_level() < omp_get_max_active_levels() && omp_get_max_threads() > 1;
}

// Calls span(y, xBegin, xEnd) for every row y of rows firstRow .. firstRow + rows - 1, with
// the columns firstCol .. firstCol + cols - 1 of that row split into disjoint runs
// [xBegin, xEnd), one per member of the row's nested team. Each member visits its rows in
// ascending order and each row is finished before the member moves on. Returns when every
// row is done. When nesting is inactive the nested team would have one member, so the row
// is handed over whole without opening a region that could not add threads.
template <typename Span>
void ForEachRowSpan(int firstRow, int rows, int firstCol, int cols, Span span) {
    if (rows <= 0 || cols <= 0) return;
#pragma omp parallel
    {
        int first = 0;
        int count = 0;
        const bool nested = MemberRows(rows, &first, &count);
        for (int y = firstRow + first; y < firstRow + first + count; ++y) {
            if (!nested) {
                span(y, firstCol, firstCol + cols);
                continue;
            }
#pragma omp parallel
            {
                int colFirst = 0;
                int colCount = 0;
                BlockOf(cols, omp_get_num_threads(), omp_get_thread_num(), &colFirst, &colCount);
                if (colCount > 0) span(y, firstCol + colFirst, firstCol + colFirst + colCount);
            }
        }
    }
}

// As ForEachRowSpan, for operations that gather one result over their samples:
// span(acc, y, xBegin, xEnd) adds the run's samples into acc, the calling thread's private
// partial. Every team member starts from Acc{}, which must be the identity of
// MergeInto(Acc& into, const Acc& from), and the runtime merges the partials when each
// region ends, so no two threads ever touch one accumulator. Counts, integer sums, minima
// and maxima merged this way equal a single thread's result whatever the team sizes.
template <typename Acc, typename Span>
Acc ReduceRowSpans(int firstRow, int rows, int firstCol, int cols, Span span) {
    Acc total{};
    if (rows <= 0 || cols <= 0) return total;
#pragma omp declare reduction(merge:Acc : MergeInto(omp_out, omp_in)) initializer(omp_priv = Acc{})
#pragma omp parallel reduction(merge : total)
    {
        int first = 0;
        int count = 0;
        const bool nested = MemberRows(rows, &first, &count);
        for (int y = firstRow + first; y < firstRow + first + count; ++y) {
            if (!nested) {
                span(total, y, firstCol, firstCol + cols);
                continue;
            }
#pragma omp parallel reduction(merge : total)
            {
                int colFirst = 0;
                int colCount = 0;
                BlockOf(cols, omp_get_num_threads(), omp_get_thread_num(), &colFirst, &colCount);
                if (colCount > 0)
                    span(total, y, firstCol + colFirst, firstCol + colFirst + colCount);
            }
        }
    }
    return total;
}

#endif
