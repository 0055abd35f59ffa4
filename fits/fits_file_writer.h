// The reentrant core of the FITS writer: header blocks and whole files as values.
//
// These functions keep no state, print nothing and never end the process; failures come
// back as a Status. fits_writer.h builds the fixed InitFits/WriteFTS interface on them, and
// the run's outputs stage calls them directly.
//
// The tool's own layout (the "legacy" header) is one block of nine cards: SIMPLE, BITPIX 16,
// NAXIS 2, NAXIS1 = width, NAXIS2 = height, BZERO 0, BSCALE 1, SENSOR, END, the rest of the
// block blank. Every value ends in column 29 and every slash stands in column 31, one column
// left of the standard's fixed format: fits_reader.h and the files already written rely on
// that layout. The 16 bits of each sample are stored unchanged, so a general FITS reader,
// which takes BITPIX 16 as signed, reads values of 32768 and more as the value - 65536.
//
// The standard layout (fits_standard_header.h) is a standard unsigned 16-bit file: BZERO
// 32768, each value stored as value - 32768, and the cards of the observation.
#ifndef SERFOLD_FITS_FITS_FILE_WRITER_H
#define SERFOLD_FITS_FITS_FILE_WRITER_H

#include <cstddef>
#include <string>
#include <vector>

#include "fileio/atomic_file.h"
#include "fileio/status.h"
#include "fileio/temporary_files.h"
#include "fits/fits_format.h"
#include "fits/fits_standard_header.h"

// The first "imx" of `path` (directory part included) that is followed by a digit, with all
// the digits that follow it; empty when there is none. Case-sensitive, not shortened.
std::string SensorNameOf(const char* path);

// Fills the kFitsBlockBytes of `block` with the legacy header of a naxis1 x naxis2 image
// whose SENSOR card holds the first 17 characters of `sensor`.
void BuildLegacyHeader(int naxis1, int naxis2, const std::string& sensor, unsigned char* block);

// Writes `path` (fileio/atomic_file.h's policy): `headerBytes` of header blocks, then
// `dataBytes` of data, both as they are. Fails with kWriteError and "header write error"
// when the file cannot be opened (or no temporary made for want of room) or its header not
// written, and with "image write error" when the data cannot be written or the file not
// completed; an earlier file at `path` then stays as it was, and no temporary is left.
// `temporaries`, when given, lists the temporary while it exists.
Status WriteFitsFile(const std::string& path, const unsigned char* header, std::size_t headerBytes,
                     const unsigned char* data, std::size_t dataBytes,
                     TemporaryFiles* temporaries = nullptr);

// Writes the legacy file of a width x height image of host-order 16-bit samples at `path`,
// as InitFits and WriteFTS together do: the samples stored most significant byte first and
// zero-padded to a whole block, the sensor name taken from `path`. `data` is scratch memory
// for the pieces of the data block, kept by the caller for the next file. Fails as
// WriteFitsFile, or with kNoMemory when that memory cannot be obtained, or kFailed when the
// image does not fit in a data block of at most 2147483647 bytes.
Status WriteLegacyFits(const std::string& path, const unsigned short* samples, int width,
                       int height, std::vector<unsigned char>* data,
                       TemporaryFiles* temporaries = nullptr);

// Writes the standard file of a width x height image of host-order unsigned 16-bit values at
// `path`: the header of `observation` (fits_standard_header.h), then each value stored as
// value - 32768, most significant byte first, zero-padded to a whole block. `data` is
// scratch memory as above. Fails as WriteFitsFile, with kNoMemory when the data block
// cannot be obtained, or with kFailed when the width or the height is negative.
Status WriteStandardFits(const std::string& path, const unsigned short* samples, int width,
                         int height, const FitsObservation& observation,
                         std::vector<unsigned char>* data, TemporaryFiles* temporaries = nullptr);

// The writers above in steps, so that a file's header can be made while other outputs are
// written, and its data go to the disk meanwhile:
// - PrepareLegacyFits and PrepareStandardFits build the file's header blocks into `header`
//   (kept by the caller for the next file), with the failures of WriteLegacyFits and
//   WriteStandardFits other than the writing;
// - StageFitsImage opens `file` at `path`, writes the header and the `count` samples (each
//   stored as the layout says, a piece at a time through `scratch`, so that no image-sized
//   data block is needed) with the zero padding, and forces the file to the disk under its
//   temporary name, failing as WriteFitsFile (or kNoMemory when `scratch` cannot grow), but
//   does not rename it yet; StageFitsFile does the same for a data block already made;
// - CompleteFitsFile renames it over `path`, failing with kWriteError "image write error".
// A staged file that is never completed is removed when `file` goes.
Status PrepareLegacyFits(const std::string& path, int width, int height,
                         std::vector<unsigned char>* header);
Status PrepareStandardFits(int width, int height, const FitsObservation& observation,
                           std::vector<unsigned char>* header);
Status StageFitsImage(AtomicFile* file, const std::string& path,
                      const std::vector<unsigned char>& header, const unsigned short* samples,
                      std::int64_t count, FitsLayout layout, std::vector<unsigned char>* scratch);
Status StageFitsFile(AtomicFile* file, const std::string& path, const unsigned char* header,
                     std::size_t headerBytes, const unsigned char* data, std::size_t dataBytes);
Status CompleteFitsFile(AtomicFile* file);

#endif
