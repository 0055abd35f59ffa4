// Fuzz target: a fuzzed file read back through the FITS reader, step by step as a caller
// does: getFisHeader, getFitsValue for several keys, getFitsImageSize and getFitsImage. A
// failed image load, which ends the process in a run, comes back as FuzzProcessEnd. The same
// file then goes through the library's ReadFitsImage, whose image must agree with the fixed
// reader's wherever both take it.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fileio/unique_fd.h"
#include "fits/fits_file_reader.h"
#include "fits/fits_image.h"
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

// Whether the reader is to add 32768 to every sample: the file's header cards, as the
// library reads them, describe a standard unsigned file.
bool UnsignedOffset(const std::string& path) {
    UniqueFile file(std::fopen(path.c_str(), "rb"));
    std::vector<std::string> cards;
    std::int64_t bytes = 0;
    return file && ReadFitsHeaderCards(file.get(), &cards, &bytes).ok() &&
           HoldsUnsignedOffset(cards);
}

void CheckImage(const std::string& path, const std::uint8_t* data, std::size_t size) {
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
    // Each pair as stored, most significant byte first, back in host order, and turned into
    // its physical value for a standard unsigned file.
    const std::uint16_t offset = UnsignedOffset(path) ? 0x8000 : 0;
    for (std::int32_t i = 0; i + 1 < length; i += 2) {
        const auto stored =
            static_cast<std::uint16_t>((data[start + i] << 8 | data[start + i + 1]) ^ offset);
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

void CheckLibraryImage(const std::string& path, const std::uint8_t* data, std::size_t size) {
    FitsImage image;
    image.cards = {"left over"};
    const Status status = ReadFitsImage(path, &image);
    if (!status.ok()) {
        if (!image.cards.empty() || !image.samples.empty() || image.width != 0)
            FuzzFail("a refused file left an image");
        if (status.message().empty()) FuzzFail("a refusal without a reason");
        return;
    }
    const std::size_t start = DataStart(data, size);
    const std::size_t bytes = image.samples.size() * 2;
    if (image.samples.size() != static_cast<std::size_t>(image.width) * image.height ||
        start == 0 || size - start < bytes)
        FuzzFail("ReadFitsImage took an image that the file does not hold");
    for (const std::string& card : image.cards)
        if (card.size() != kCard) FuzzFail("a card of other than 80 characters");
    const bool standard = image.layout == FitsLayout::kStandard;
    if (standard != UnsignedOffset(path)) FuzzFail("ReadFitsImage took the other layout");
    // Where the fixed reader loaded the same samples, both agree.
    if (Fits.image && static_cast<std::size_t>(Fits.imageSize) == bytes &&
        std::memcmp(Fits.image, image.samples.data(), bytes) != 0)
        FuzzFail("ReadFitsImage and getFitsImage disagree");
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
    CheckImage(path, data, size);
    CheckLibraryImage(path, data, size);
    return 0;
}
