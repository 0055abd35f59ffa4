// The banded PNG encoder: its files decode to the image's pixels through OpenCV (libpng) at
// any team size, are the same bytes at every team size, hold a well-formed chunk sequence and
// zlib stream, and are refused for what it cannot write. png_placement_test.cpp moves its
// streams through memory.
#include <gtest/gtest.h>
#include <omp.h>
#include <zlib.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "outputs/png_encoder.h"
#include "tests/support/with_threads.h"

namespace {

const int kTeamSizes[] = {1, 3, 8};

enum class Content { kRandom, kSmooth };

cv::Mat MakeImage(int width, int height, int channels, Content content) {
    cv::Mat image(height, width, CV_MAKETYPE(CV_8U, channels));
    if (content == Content::kRandom) {
        cv::RNG rng(static_cast<std::uint64_t>(width) * 7919 + height * 31 + channels);
        rng.fill(image, cv::RNG::UNIFORM, 0, 256);
        return image;
    }
    // Gradients that differ by channel, so that a swap of red and blue shows.
    for (int y = 0; y < height; ++y) {
        unsigned char* row = image.ptr<unsigned char>(y);
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c)
                row[x * channels + c] = static_cast<unsigned char>((x * (c + 1) + y * 3) / 4);
    }
    return image;
}

bool SamePixels(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

std::uint32_t Get32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

struct Chunk {
    std::string type;
    std::vector<unsigned char> data;
};

// Splits a file into its chunks, failing the test on a wrong signature, a chunk that runs
// past the end or a CRC that does not match.
std::vector<Chunk> Chunks(const std::vector<unsigned char>& file) {
    static const unsigned char kSignature[8] = {137, 'P', 'N', 'G', '\r', '\n', 26, '\n'};
    std::vector<Chunk> chunks;
    if (file.size() < 8 || std::memcmp(file.data(), kSignature, 8) != 0) {
        ADD_FAILURE() << "no PNG signature";
        return chunks;
    }
    std::size_t at = 8;
    while (at < file.size()) {
        if (file.size() - at < 12) {
            ADD_FAILURE() << "a chunk header is cut short at " << at;
            break;
        }
        const std::uint32_t length = Get32(&file[at]);
        if (file.size() - at - 12 < length) {
            ADD_FAILURE() << "a chunk runs past the end at " << at;
            break;
        }
        const unsigned char* type = &file[at + 4];
        const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, type, length + 4));
        EXPECT_EQ(Get32(type + 4 + length), crc) << "CRC of the chunk at " << at;
        chunks.push_back(
            {std::string(type, type + 4), std::vector<unsigned char>(type + 4, type + 4 + length)});
        at += 12 + length;
    }
    return chunks;
}

// Inflates the file's zlib stream with zlib, which also checks its Adler-32; the stream must
// end exactly where the last IDAT chunk does.
std::vector<unsigned char> Inflate(const std::vector<Chunk>& chunks) {
    std::vector<unsigned char> stream;
    for (const Chunk& chunk : chunks)
        if (chunk.type == "IDAT") stream.insert(stream.end(), chunk.data.begin(), chunk.data.end());
    std::vector<unsigned char> rows;
    z_stream z{};
    EXPECT_EQ(inflateInit(&z), Z_OK);
    z.next_in = stream.data();
    z.avail_in = static_cast<uInt>(stream.size());
    unsigned char buffer[1 << 16];
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        status = inflate(&z, Z_NO_FLUSH);
        rows.insert(rows.end(), buffer, z.next_out);
    }
    EXPECT_EQ(status, Z_STREAM_END) << (z.msg ? z.msg : "");
    EXPECT_EQ(z.avail_in, 0u) << "bytes after the end of the zlib stream";
    inflateEnd(&z);
    return rows;
}

struct Size {
    int width, height;
};

const Size kSizes[] = {
    {1, 1},      {57, 1},    {1, 57},   {3, 2},
    {17, 5},     {333, 401}, {997, 61}, {100000, 5},  // fewer rows than threads, each band a row
    {1, 200000},                                      // many bands of tiny rows
    {1000, 700},
};

TEST(PngEncoder, DecodesToTheImageAtEveryTeamSize) {
    for (const Size& size : kSizes) {
        for (int channels : {1, 3}) {
            for (Content content : {Content::kRandom, Content::kSmooth}) {
                const cv::Mat image = MakeImage(size.width, size.height, channels, content);
                std::vector<unsigned char> reference;
                ASSERT_TRUE(cv::imencode(".png", image, reference));
                ASSERT_TRUE(SamePixels(cv::imdecode(reference, cv::IMREAD_UNCHANGED), image));
                for (int team : kTeamSizes) {
                    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) +
                                 " channels " + std::to_string(channels) + " content " +
                                 std::to_string(static_cast<int>(content)) + " threads " +
                                 std::to_string(team));
                    ThreadTeam teamSize(team);
                    PngEncoder encoder;
                    std::vector<unsigned char> file;
                    std::string reason;
                    ASSERT_TRUE(encoder.Encode(image, &file, &reason)) << reason;
                    EXPECT_TRUE(SamePixels(cv::imdecode(file, cv::IMREAD_UNCHANGED), image));
                }
            }
        }
    }
}

TEST(PngEncoder, WritesHeaderBandsAndEnd) {
    struct Case {
        int width, height, channels, team;
        // One a band, of as many whole rows as fit in 128 KiB filtered, whatever the team.
        std::size_t idats;
    };
    const Case cases[] = {
        {1000, 700, 3, 1, 17}, {1000, 700, 3, 3, 17}, {1000, 700, 3, 8, 17},  // 43 rows a band
        {1000, 700, 1, 8, 6},                                                 // 130 rows
        {100000, 5, 3, 8, 5},  // a row alone is more: one a band
        {3, 2, 3, 8, 1},       // too small to share
        {1, 1, 1, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " channels " +
                     std::to_string(c.channels) + " threads " + std::to_string(c.team));
        ThreadTeam teamSize(c.team);
        const cv::Mat image = MakeImage(c.width, c.height, c.channels, Content::kRandom);
        PngEncoder encoder;
        std::vector<unsigned char> file;
        std::string reason;
        ASSERT_TRUE(encoder.Encode(image, &file, &reason)) << reason;
        const std::vector<Chunk> chunks = Chunks(file);
        ASSERT_EQ(chunks.size(), c.idats + 2);
        ASSERT_EQ(chunks.front().type, "IHDR");
        const std::vector<unsigned char>& ihdr = chunks.front().data;
        ASSERT_EQ(ihdr.size(), 13u);
        EXPECT_EQ(Get32(&ihdr[0]), static_cast<std::uint32_t>(c.width));
        EXPECT_EQ(Get32(&ihdr[4]), static_cast<std::uint32_t>(c.height));
        EXPECT_EQ(ihdr[8], 8);                         // bit depth
        EXPECT_EQ(ihdr[9], c.channels == 3 ? 2 : 0);   // RGB or grey
        EXPECT_EQ(ihdr[10] | ihdr[11] | ihdr[12], 0);  // deflate, adaptive filters, no interlace
        for (std::size_t i = 1; i + 1 < chunks.size(); ++i)
            EXPECT_EQ(chunks[i].type, "IDAT");
        EXPECT_EQ(chunks.back().type, "IEND");
        EXPECT_TRUE(chunks.back().data.empty());

        const std::vector<unsigned char> rows = Inflate(chunks);
        const std::size_t stride = 1 + static_cast<std::size_t>(c.width) * c.channels;
        ASSERT_EQ(rows.size(), stride * c.height);
        // Every row carries Sub or Average, which store the first byte (red in colour) as it
        // is or less half the byte above it; the row above a band's first row is in the band
        // before.
        for (int y = 0; y < c.height; ++y) {
            const unsigned char* row = &rows[y * stride];
            const int first = image.ptr<unsigned char>(y)[c.channels - 1];
            const int above = y > 0 ? image.ptr<unsigned char>(y - 1)[c.channels - 1] : 0;
            if (row[0] == 1)
                EXPECT_EQ(row[1], first) << "row " << y;
            else if (row[0] == 3)
                EXPECT_EQ(row[1], static_cast<unsigned char>(first - above / 2)) << "row " << y;
            else
                ADD_FAILURE() << "filter type " << int(row[0]) << " in row " << y;
        }
    }
}

// The filter types of the file's rows.
std::vector<int> RowFilters(const std::vector<unsigned char>& file, const cv::Mat& image) {
    const std::vector<unsigned char> rows = Inflate(Chunks(file));
    const std::size_t stride = 1 + image.cols * static_cast<std::size_t>(image.channels());
    std::vector<int> filters;
    for (std::size_t at = 0; at + stride <= rows.size(); at += stride)
        filters.push_back(rows[at]);
    return filters;
}

TEST(PngEncoder, FiltersFlatRowsWithSubAndNoiseWithAverage) {
    // The upper half is flat along each row, each row another grey: Sub leaves zeros and
    // Average half the step from the row above. The lower half is sky noise, which the mean
    // of two neighbours predicts better than one.
    const int height = 400;
    cv::Mat image(height, 1000, CV_8UC3);
    cv::RNG rng(5);
    for (int y = 0; y < height / 2; ++y)
        image.row(y).setTo(cv::Scalar::all(static_cast<double>(rng.uniform(0, 256))));
    cv::Mat sky = image.rowRange(height / 2, height);
    rng.fill(sky, cv::RNG::NORMAL, 60, 4);
    for (int team : kTeamSizes) {
        SCOPED_TRACE("threads " + std::to_string(team));
        ThreadTeam teamSize(team);
        std::vector<unsigned char> file;
        std::string reason;
        ASSERT_TRUE(PngEncoder().Encode(image, &file, &reason)) << reason;
        const std::vector<int> filters = RowFilters(file, image);
        ASSERT_EQ(filters.size(), static_cast<std::size_t>(height));
        // Runs of rows share a filter, so only the rows well away from the middle are sure.
        for (int y = 0; y < height / 4; ++y)
            EXPECT_EQ(filters[y], 1) << "row " << y;
        for (int y = height * 3 / 4; y < height; ++y)
            EXPECT_EQ(filters[y], 3) << "row " << y;
    }
}

TEST(PngEncoder, ReusedBuffersGiveTheBytesOfAFreshEncoder) {
    ThreadTeam teamSize(3);
    const cv::Mat big = MakeImage(1000, 700, 3, Content::kRandom);
    const cv::Mat small = MakeImage(333, 401, 1, Content::kSmooth);
    std::string reason;
    std::vector<unsigned char> freshBig, freshSmall;
    ASSERT_TRUE(PngEncoder().Encode(big, &freshBig, &reason)) << reason;
    ASSERT_TRUE(PngEncoder().Encode(small, &freshSmall, &reason)) << reason;

    PngEncoder encoder;
    std::vector<unsigned char> file;
    ASSERT_TRUE(encoder.Encode(big, &file, &reason)) << reason;
    EXPECT_EQ(file, freshBig);
    // Into the same, larger vector: it must come out at the small file's size.
    ASSERT_TRUE(encoder.Encode(small, &file, &reason)) << reason;
    EXPECT_EQ(file, freshSmall);
    ASSERT_TRUE(encoder.Encode(big, &file, &reason)) << reason;
    EXPECT_EQ(file, freshBig);
}

TEST(PngEncoder, GivesTheSameBytesAtEveryTeamSize) {
    const cv::Mat images[] = {
        MakeImage(1000, 700, 3, Content::kRandom), MakeImage(640, 480, 3, Content::kSmooth),
        MakeImage(1, 200000, 1, Content::kRandom), MakeImage(100000, 5, 3, Content::kSmooth),
        MakeImage(333, 401, 1, Content::kRandom),
    };
    PngEncoder reused;  // one encoder through every team size, its threads' state kept
    for (const cv::Mat& image : images) {
        SCOPED_TRACE(std::to_string(image.cols) + "x" + std::to_string(image.rows));
        std::vector<unsigned char> first;
        for (int team : {1, 2, 3, 6, 8, 15}) {
            SCOPED_TRACE("threads " + std::to_string(team));
            ThreadTeam teamSize(team);
            std::vector<unsigned char> fresh, again;
            std::string reason;
            ASSERT_TRUE(PngEncoder().Encode(image, &fresh, &reason)) << reason;
            ASSERT_TRUE(reused.Encode(image, &again, &reason)) << reason;
            if (first.empty()) {
                first = fresh;
                EXPECT_TRUE(SamePixels(cv::imdecode(first, cv::IMREAD_UNCHANGED), image));
            }
            EXPECT_TRUE(fresh == first);
            EXPECT_TRUE(again == first);
        }
    }
}

TEST(PngEncoder, StartsEachStreamsHistoryWithItsFirstBytes) {
    // Without it, the bytes could depend on where the streams lie (png_encoder.h).
    EXPECT_TRUE(PngEncoder::PrimingKeepsHistory());
}

TEST(PngEncoder, TakesAViewWithItsOwnRowStep) {
    const cv::Mat whole = MakeImage(640, 480, 3, Content::kRandom);
    const cv::Mat view = whole(cv::Rect(13, 7, 301, 222));
    ASSERT_FALSE(view.isContinuous());
    for (int team : kTeamSizes) {
        ThreadTeam teamSize(team);
        std::vector<unsigned char> file;
        std::string reason;
        ASSERT_TRUE(PngEncoder().Encode(view, &file, &reason)) << reason;
        EXPECT_TRUE(SamePixels(cv::imdecode(file, cv::IMREAD_UNCHANGED), view)) << team;
    }
}

TEST(PngEncoder, EncodersOnSeveralThreadsAreIndependent) {
    const cv::Mat images[] = {MakeImage(1000, 700, 3, Content::kRandom),
                              MakeImage(997, 61, 1, Content::kSmooth)};
    bool decoded[2] = {false, false};
#pragma omp parallel num_threads(2)
    {
        const int i = omp_get_thread_num();
        PngEncoder encoder;
        std::vector<unsigned char> file;
        std::string reason;
        if (encoder.Encode(images[i], &file, &reason))
            decoded[i] = SamePixels(cv::imdecode(file, cv::IMREAD_UNCHANGED), images[i]);
    }
    EXPECT_TRUE(decoded[0]);
    EXPECT_TRUE(decoded[1]);
}

TEST(PngEncoder, RefusesWhatItCannotWrite) {
    static unsigned char pixel[4] = {};
    const int dims[3] = {2, 2, 2};
    const cv::Mat cases[] = {
        cv::Mat(),
        cv::Mat(4, 4, CV_16UC1, cv::Scalar(1)),
        cv::Mat(4, 4, CV_8UC4, cv::Scalar(1)),
        cv::Mat(4, 4, CV_8UC2, cv::Scalar(1)),
        cv::Mat(4, 4, CV_32FC3, cv::Scalar(1)),
        cv::Mat(3, dims, CV_8UC1, cv::Scalar(1)),
        // Far beyond any memory; only the header exists, and it must be refused unread.
        cv::Mat(INT_MAX, INT_MAX, CV_8UC3, pixel),
    };
    for (const cv::Mat& image : cases) {
        SCOPED_TRACE(cv::typeToString(image.type()) + " dims " + std::to_string(image.dims));
        std::vector<unsigned char> file = {1, 2, 3};
        std::string reason;
        EXPECT_FALSE(PngEncoder().Encode(image, &file, &reason));
        EXPECT_FALSE(reason.empty());
        EXPECT_EQ(file, (std::vector<unsigned char>{1, 2, 3}));
    }
}

}  // namespace
