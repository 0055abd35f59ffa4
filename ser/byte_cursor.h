// Reading little-endian fields one after the other from a span of bytes.
//
// A cursor never reads past its span: a read that would is refused, yields 0 (or leaves the
// destination zeroed) and makes ok() false for good, so a decoder can read every field and
// check once at the end.
#ifndef SERFOLD_SER_BYTE_CURSOR_H
#define SERFOLD_SER_BYTE_CURSOR_H

#include <cstddef>
#include <cstdint>
#include <cstring>

class ByteCursor {
public:
    ByteCursor(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}

    // A signed integer of `bytes` bytes (at most 8), least significant byte first.
    std::int64_t Signed(int bytes) {
        const unsigned char* p = Take(static_cast<std::size_t>(bytes));
        if (!p) return 0;
        std::uint64_t v = 0;
        for (int i = bytes - 1; i >= 0; --i)
            v = v << 8 | p[i];
        // Sign-extends from the field's top bit.
        const int unused = 64 - 8 * bytes;
        return unused > 0 ? static_cast<std::int64_t>(v << unused) >> unused
                          : static_cast<std::int64_t>(v);
    }
    std::int32_t Int32() { return static_cast<std::int32_t>(Signed(4)); }
    std::int64_t Int64() { return Signed(8); }

    // Copies the next `n` bytes to dst as they are.
    void Bytes(void* dst, std::size_t n) {
        const unsigned char* p = Take(n);
        if (p)
            std::memcpy(dst, p, n);
        else
            std::memset(dst, 0, n);
    }

    // False once any read went past the end of the span.
    bool ok() const { return ok_; }
    std::size_t offset() const { return offset_; }

private:
    const unsigned char* Take(std::size_t n) {
        if (!ok_ || n > size_ - offset_) {
            ok_ = false;
            return nullptr;
        }
        const unsigned char* p = data_ + offset_;
        offset_ += n;
        return p;
    }
    const unsigned char* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
    bool ok_ = true;
};

#endif
