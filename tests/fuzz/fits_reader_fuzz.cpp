// Fuzz target: a fuzzed file read back through the FITS reader, step by step as a caller
// does: getFisHeader, getFitsValue for several keys, getFitsImageSize and getFitsImage. A
// failed image load, which ends the process in a run, comes back as FuzzProcessEnd.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fits/fits_reader.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr std::size_t kBlock = 2880;
constexpr std::size_t kCard = 80;

// Where the image starts: after the first block that holds an END card, as the reader skips
// multi-block headers. Zero when no block does.
std::size_t DataStart(const std::uint8_t* data, std::size_t size) {
    for (std::size_t block = 0; block + kBlock <= size; block += kBlock) {
        for (std::size_t card = block; card < block + kBlock; card += kCard) {
            if (std::memcmp(data + card, "END     ", 8) == 0) return block + kBlock;
        }
    }
    return 0;
}

void CheckValues() {
    const std::string longKey(kCard + 1, 'A');
    const char* keys[] = {"",
                          "SIMPLE",
                          "BITPIX",
                          "NAXIS",
                          "NAXIS1",
                          "NAXIS2",
                          "SENSOR",
                          "OBJECT",
                          "END",
                          longKey.c_str() + 1,
                          longKey.c_str()};
    for (const char* key : keys) {
        // Exactly the 20 bytes the contract asks for, so that a write past them shows.
        std::vector<char> value(20, '#');
        getFitsValue(key, value.data());
        if (std::memchr(value.data(), '\0', value.size()) == nullptr) {
            FuzzFail("getFitsValue left no terminator in 20 bytes");
        }
    }
}

void CheckImage(const std::uint8_t* data, std::size_t size) {
    const std::int32_t length = Fits.imageSize;
    unsigned char* image = nullptr;
    try {
        image = getFitsImage();
    } catch (const FuzzProcessEnd& end) {
        if (end.status != 1) FuzzFail("a failed image load ended with a status other than 1");
        if (Fits.image != nullptr) FuzzFail("a failed image load kept an image");
        return;
    }
    const std::size_t start = DataStart(data, size);
    if (length <= 0 || start == 0 || size - start < static_cast<std::size_t>(length)) {
        FuzzFail("an image was loaded that the file does not hold");
    }
    // Each pair as stored, most significant byte first, back in host order.
    for (std::int32_t i = 0; i + 1 < length; i += 2) {
        const auto stored = static_cast<std::uint16_t>(data[start + i] << 8 | data[start + i + 1]);
        std::uint16_t held;
        std::memcpy(&held, image + i, sizeof held);
        if (held != stored) FuzzFail("a loaded sample differs from the file's");
    }
    if (length % 2 == 1 && image[length - 1] != data[start + length - 1]) {
        FuzzFail("the unpaired last byte differs from the file's");
    }
    if (getFitsImage() != image) FuzzFail("a second image load did not return the image held");
    const std::vector<unsigned char> before(image, image + length);
    changeEndian(&Fits);
    changeEndian(&Fits);
    if (std::memcmp(before.data(), image, before.size()) != 0) {
        FuzzFail("changeEndian twice did not restore the image");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzCatchProcessEnd();
    static const std::string path = FuzzScratchDir() + "/input.fts";
    FuzzWriteFile(path, data, size);

    const int loaded = getFisHeader(path.c_str());
    if (loaded != (size >= kBlock ? 1 : 0)) FuzzFail("getFisHeader misjudged a whole block");
    if (Fits.image != nullptr) FuzzFail("getFisHeader kept the image of the file before");
    CheckValues();
    const std::int32_t length = getFitsImageSize();
    if (length != Fits.imageSize) FuzzFail("getFitsImageSize returned another length");
    CheckImage(data, size);
    return 0;
}
