// Images and thread teams shared by the image-operation tests.
#ifndef SERFOLD_TESTS_IMAGELIB_TEST_IMAGES_H
#define SERFOLD_TESTS_IMAGELIB_TEST_IMAGES_H

#include <cstddef>
#include <random>
#include <string>
#include <vector>

using Image = std::vector<unsigned short>;

// Team size and nesting depth: one thread, several without nesting (also more than a small
// machine has cores), and several with nested column teams. A nested team is opened for every
// row, which is slow on a loaded machine, so the images of these tests stay small.
struct Team {
    int threads, levels;
};
inline const Team kTeams[] = {{1, 1}, {4, 1}, {9, 1}, {3, 2}, {4, 2}};

inline std::string Describe(const Team& t) {
    return "threads " + std::to_string(t.threads) + ", levels " + std::to_string(t.levels);
}

// A dark field of samples 0 .. dark - 1 with samples `bright` scattered at the given rate, the
// spots and specks that the threshold operations look for; with rate 1 any value at all.
inline Image RandomImage(int width, int height, double rate, unsigned short dark,
                         unsigned short bright, unsigned seed) {
    std::mt19937 rng(seed);
    std::bernoulli_distribution isBright(rate);
    Image image(static_cast<std::size_t>(width) * height);
    for (auto& v : image) {
        if (rate >= 1.0)
            v = static_cast<unsigned short>(rng());
        else
            v = isBright(rng) ? bright : static_cast<unsigned short>(rng() % dark);
    }
    return image;
}

#endif
