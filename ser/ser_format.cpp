/*
 * Turns the header's stored bytes into a SerHeader and back, and takes text out of its
 * fixed-length fields. Decoding and encoding walk the fields in the same order, so a change to one
 * must be matched in the other. Neither judges the values it carries.
 */
#include "ser/ser_format.h"

#include <cstring>

#include "ser/byte_cursor.h"

std::string SerFieldText(const char* field, std::size_t length) {
    const void* nul = std::memchr(field, '\0', length);
    return std::string(field, nul ? static_cast<const char*>(nul) - field : length);
}

void DecodeSerHeader(const unsigned char* bytes, SerHeader* h) {
    ByteCursor in(bytes, kSerHeaderBytes);
    in.Bytes(h->FileID, sizeof h->FileID);
    h->LuID = in.Int32();
    h->ColorID = in.Int32();
    h->LittleEndian = in.Int32();
    h->ImageWidth = in.Int32();
    h->ImageHeight = in.Int32();
    h->PixelDepthPerPlane = in.Int32();
    h->FrameCount = in.Int32();
    in.Bytes(h->Observer, sizeof h->Observer);
    in.Bytes(h->Instrument, sizeof h->Instrument);
    in.Bytes(h->Telescope, sizeof h->Telescope);
    h->DateTime = in.Int64();
    h->DateTime_UTC = in.Int64();
}

std::array<unsigned char, kSerHeaderBytes> EncodeSerHeader(const SerHeader& h) {
    std::array<unsigned char, kSerHeaderBytes> out{};
    unsigned char* p = out.data();
    std::memcpy(p, h.FileID, sizeof h.FileID);
    p += sizeof h.FileID;
    // FileID's 14 bytes and these seven integers end at byte 42, the three texts at 162, and the
    // two 8-byte times at 178, the size of the array.
    for (std::int32_t v : {h.LuID, h.ColorID, h.LittleEndian, h.ImageWidth, h.ImageHeight,
                           h.PixelDepthPerPlane, h.FrameCount}) {
        PutLittleEndian(p, static_cast<std::uint32_t>(v), 4);
        p += 4;
    }
    for (const char* text : {h.Observer, h.Instrument, h.Telescope}) {
        std::memcpy(p, text, 40);
        p += 40;
    }
    PutLittleEndian(p, static_cast<std::uint64_t>(h.DateTime), 8);
    PutLittleEndian(p + 8, static_cast<std::uint64_t>(h.DateTime_UTC), 8);
    return out;
}
