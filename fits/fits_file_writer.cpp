/*
 * Writes FITS files in three steps: the header is prepared in memory, header and samples are
 * staged in a temporary file and forced to the disk, and a final rename puts the file under its
 * own name. WriteLegacyFits and WriteStandardFits run all three steps and differ in the header
 * they prepare and in how the samples are encoded. A caller can also run the steps itself,
 * provided each one succeeded before the next starts. The AtomicFile carries the open file from
 * staging to completion, so it must outlive both.
 */
#include "fits/fits_file_writer.h"

#include <regex.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "fileio/atomic_file.h"
#include "fits/fits_format.h"

namespace {

// Fills one card slot with the first 80 characters of `text`, padded with blanks.
void PutCard(unsigned char* slot, const char* text) {
    const std::size_t length = std::strlen(text);
    const std::size_t used = length < kFitsCardBytes ? length : kFitsCardBytes;
    std::memcpy(slot, text, used);
    std::memset(slot + used, ' ', kFitsCardBytes - used);
}

// Integer cards: the value right-justified to end in column 29, the slash in column 31.
void PutIntegerCard(unsigned char* slot, const char* keyword, int value, const char* comment) {
    char line[kFitsCardBytes + 2];
    // The keyword and "= " take columns 1 to 10, the number columns 11 to 29, and the comment
    // starts in column 33. That makes 81 characters, which with the terminator fill the 82 bytes
    // of the buffer; PutCard then drops the last one, a padding blank for the comments used here.
    std::snprintf(line, sizeof line, "%-8.8s= %19d / %-49.49s", keyword, value, comment);
    PutCard(slot, line);
}

}  // namespace

std::string SensorNameOf(const char* path) {
    regex_t pattern;
    // When regcomp fails there is no compiled pattern, so this return needs no regfree.
    if (regcomp(&pattern, "(imx[0-9]+)", REG_EXTENDED | REG_NEWLINE) != 0) return {};
    regmatch_t match[2];
    std::string name;
    // The leftmost match wins, directories included: /data/imx571/imx455.fit gives imx571. Group 1
    // holds byte offsets into the path, from which the name is copied.
    if (regexec(&pattern, path, 2, match, 0) == 0 && match[1].rm_so >= 0) {
        name.assign(path + match[1].rm_so,
                    static_cast<std::size_t>(match[1].rm_eo - match[1].rm_so));
    }
    regfree(&pattern);
    return name;
}

void BuildLegacyHeader(int naxis1, int naxis2, const std::string& sensor, unsigned char* block) {
    // The slot moves forward by one card before each later PutCard, so the order of the calls is
    // the order of the cards in the block.
    unsigned char* slot = block;
    PutCard(slot, "SIMPLE  =                   T / Created by Corvinbastle");
    PutIntegerCard(slot += kFitsCardBytes, "BITPIX", 16, "number of bits per data pixel");
    PutIntegerCard(slot += kFitsCardBytes, "NAXIS", 2, "number of data axes");
    PutIntegerCard(slot += kFitsCardBytes, "NAXIS1", naxis1, "length of data axis 1");
    PutIntegerCard(slot += kFitsCardBytes, "NAXIS2", naxis2, "length of data axis 2");
    PutIntegerCard(slot += kFitsCardBytes, "BZERO", 0, "data range offset");
    PutIntegerCard(slot += kFitsCardBytes, "BSCALE", 1, "lscaling factor");
    char line[kFitsCardBytes + 2];
    // The opening quote stands in column 11 and the closing one in column 29, with exactly 17
    // characters between them. A shorter name such as imx571 is padded with 11 blanks, a longer
    // one is cut, so the slash stays in column 31.
    std::snprintf(line, sizeof line, "SENSOR  = '%-17.17s' / %-49s", sensor.c_str(),
                  "image sensor name");
    PutCard(slot += kFitsCardBytes, line);
    PutCard(slot += kFitsCardBytes, "END");
    slot += kFitsCardBytes;
    // The nine cards take 720 of the 2880 bytes, and the other 2160 become blanks, since header
    // blocks are padded with blanks and not zeros.
    std::memset(slot, ' ', static_cast<std::size_t>(block + kFitsBlockBytes - slot));
}

namespace {

// The plain report of a FITS file that cannot be written, with the system's reason (what
// the atomic writer said) as its detail.
Status WriteFailure(const char* report, const Status& cause) {
    return Status(StatusCode::kWriteError, report, cause.message());
}

}  // namespace

Status StageFitsFile(AtomicFile* file, const std::string& path, const unsigned char* header,
                     std::size_t headerBytes, const unsigned char* data, std::size_t dataBytes) {
    Status status = file->Open(path);
    if (status.ok()) status = file->Write(header, headerBytes);
    // A failure to open the file is reported as a header error too, and everything after the
    // header counts as an image error.
    if (!status.ok()) return WriteFailure("header write error", status);
    status = file->Write(data, dataBytes);
    // The data must reach the disk before CompleteFitsFile renames the file, or a crash could
    // leave the final name on incomplete contents.
    if (status.ok()) status = file->Sync();
    if (!status.ok()) return WriteFailure("image write error", status);
    return Status();
}

Status CompleteFitsFile(AtomicFile* file) {
    const Status committed = file->Commit();
    if (!committed.ok()) return WriteFailure("image write error", committed);
    return Status();
}

Status WriteFitsFile(const std::string& path, const unsigned char* header, std::size_t headerBytes,
                     const unsigned char* data, std::size_t dataBytes,
                     TemporaryFiles* temporaries) {
    AtomicFile file(temporaries);
    const Status staged = StageFitsFile(&file, path, header, headerBytes, data, dataBytes);
    // When staging failed there is no rename, and the temporary goes with the local AtomicFile.
    return staged.ok() ? CompleteFitsFile(&file) : staged;
}

namespace {

// Samples go to the file a piece at a time, so that no image-sized data block is needed.
constexpr std::int64_t kPieceSamples = 256 * 1024;

}  // namespace

Status PrepareLegacyFits(const std::string& path, int width, int height,
                         std::vector<unsigned char>* header) {
    // The cast widens the product before it can overflow an int: 40000 x 40000 samples need
    // 3200000000 bytes and are refused below.
    const std::int64_t bytes = static_cast<std::int64_t>(width) * height * 2;
    // The limit applies to the padded size, so the largest data block accepted is 2147483520
    // bytes, the last multiple of 2880 below the limit.
    if (width < 0 || height < 0 || FitsPaddedBytes(bytes) > INT32_MAX) {
        return Status(StatusCode::kFailed,
                      "image byte count " + std::to_string(bytes) +
                          " does not fit in a FITS data block of at most 2147483647 bytes");
    }
    header->resize(kFitsBlockBytes);
    BuildLegacyHeader(width, height, SensorNameOf(path.c_str()), header->data());
    return Status();
}

Status PrepareStandardFits(int width, int height, const FitsObservation& observation,
                           std::vector<unsigned char>* header) {
    return BuildStandardHeader(width, height, observation, header);
}

Status StageFitsImage(AtomicFile* file, const std::string& path,
                      const std::vector<unsigned char>& header, const unsigned short* samples,
                      std::int64_t count, FitsLayout layout, std::vector<unsigned char>* scratch) {
    try {
        // One piece is at most 524288 bytes. The extra block leaves room for the padding even when
        // the image is tiny or empty. Growing the memory before the file is opened means that a
        // failure here leaves no temporary behind.
        scratch->resize(static_cast<std::size_t>(2 * std::min(count, kPieceSamples)) +
                        kFitsBlockBytes);
    } catch (const std::bad_alloc&) {
        return SystemFailure(StatusCode::kNoMemory, ENOMEM);
    }
    Status status = file->Open(path);
    if (status.ok()) status = file->Write(header.data(), header.size());
    if (!status.ok()) return WriteFailure("header write error", status);
    // The last piece may be shorter: 600000 samples go out as 262144, 262144 and 75712. A failed
    // write ends the loop, and its status skips the padding and the sync.
    for (std::int64_t done = 0; done < count && status.ok();) {
        const std::int64_t n = std::min(count - done, kPieceSamples);
        // The two encoders count differently: the standard one takes a number of samples, the
        // legacy one a number of bytes, hence 2 * n.
        if (layout == FitsLayout::kStandard)
            StoreBigEndianOffset(scratch->data(), samples + done, n);
        else
            StoreBigEndian(scratch->data(), reinterpret_cast<const unsigned char*>(samples + done),
                           2 * n);
        status = file->Write(scratch->data(), static_cast<std::size_t>(2 * n));
        done += n;
    }
    // For 1000 x 500 samples the data take 1000000 bytes, the next whole block ends at 1002240,
    // and 2240 zero bytes are added. Data that already fill their last block get none.
    const std::int64_t padding = FitsPaddedBytes(2 * count) - 2 * count;
    if (status.ok() && padding > 0) {
        std::memset(scratch->data(), 0, static_cast<std::size_t>(padding));
        status = file->Write(scratch->data(), static_cast<std::size_t>(padding));
    }
    if (status.ok()) status = file->Sync();
    if (!status.ok()) return WriteFailure("image write error", status);
    return Status();
}

namespace {

// A header made, the file written under its final name with the samples in `layout`.
Status WritePreparedFits(const std::string& path, const std::vector<unsigned char>& header,
                         const unsigned short* samples, int width, int height, FitsLayout layout,
                         std::vector<unsigned char>* data, TemporaryFiles* temporaries) {
    AtomicFile file(temporaries);
    // Width and height are widened before they are multiplied, so the sample count is computed in
    // 64 bits.
    const Status staged = StageFitsImage(&file, path, header, samples,
                                         static_cast<std::int64_t>(width) * height, layout, data);
    return staged.ok() ? CompleteFitsFile(&file) : staged;
}

}  // namespace

Status WriteLegacyFits(const std::string& path, const unsigned short* samples, int width,
                       int height, std::vector<unsigned char>* data, TemporaryFiles* temporaries) {
    std::vector<unsigned char> header;
    const Status prepared = PrepareLegacyFits(path, width, height, &header);
    // Nothing has been opened yet, so a refused image leaves an earlier file at the path as it
    // was.
    if (!prepared.ok()) return prepared;
    return WritePreparedFits(path, header, samples, width, height, FitsLayout::kLegacy, data,
                             temporaries);
}

Status WriteStandardFits(const std::string& path, const unsigned short* samples, int width,
                         int height, const FitsObservation& observation,
                         std::vector<unsigned char>* data, TemporaryFiles* temporaries) {
    std::vector<unsigned char> header;
    // The observation matters only here; afterwards the header is plain bytes, and the layout
    // passed below must be the one it describes, because kStandard stores each value less 32768.
    const Status prepared = PrepareStandardFits(width, height, observation, &header);
    if (!prepared.ok()) return prepared;
    return WritePreparedFits(path, header, samples, width, height, FitsLayout::kStandard, data,
                             temporaries);
}
