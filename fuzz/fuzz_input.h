#pragma once
// One fuzz input read from the front as a sequence of steps: small numbers and pieces of bytes.
// Once the input is used up every number reads 0 and every piece is empty, so a target never reads
// past its input however the bytes fall.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ks::fuzz {

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return at_ == size_; }
    size_t left() const { return size_ - at_; }

    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
    uint32_t u32() { return static_cast<uint32_t>(u16() | static_cast<uint32_t>(u16()) << 16); }

    // The next `n` bytes, fewer at the end.
    std::string_view bytes(size_t n) {
        const size_t take = n < left() ? n : left();
        const std::string_view piece(reinterpret_cast<const char*>(data_ + at_), take);
        at_ += take;
        return piece;
    }
    // A piece whose length (at most `max`) comes first, in two bytes.
    std::string_view piece(size_t max) { return bytes(u16() % (max + 1)); }
    // Everything up to the next `separator` byte (which is passed over), or to the end.
    std::string_view until(uint8_t separator) {
        size_t end = at_;
        while (end < size_ && data_[end] != separator) ++end;
        const std::string_view piece(reinterpret_cast<const char*>(data_ + at_), end - at_);
        at_ = end < size_ ? end + 1 : end;
        return piece;
    }
    std::string_view rest() { return bytes(left()); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Stops the run, so that the fuzzer keeps the input, when a property a target checks does not hold.
inline void require(bool holds) {
    if (!holds) __builtin_trap();
}

}  // namespace ks::fuzz
