// Splits a fuzzer's input into the fields a harness needs. Every read is
// bounded by what is left; past the end, numbers read as 0 and byte runs as
// empty, so any input is a valid (possibly short) description.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace rerido::fuzz {

class FuzzInput {
public:
    FuzzInput(const uint8_t *data, size_t size) : p_(data), left_(size) {}

    size_t left() const { return left_; }

    uint8_t u8() {
        if (left_ == 0) return 0;
        --left_;
        return *p_++;
    }
    uint16_t u16() { return static_cast<uint16_t>(u8() << 8 | u8()); }
    uint32_t u32() {
        uint32_t hi = u16();
        return hi << 16 | u16();
    }
    // Up to n bytes (fewer when the input ends).
    std::string bytes(size_t n) {
        if (n > left_) n = left_;
        std::string out(reinterpret_cast<const char *>(p_), n);
        p_ += n;
        left_ -= n;
        return out;
    }
    // A run whose length comes first: one byte (short) or two bytes (long).
    std::string short_bytes() { return bytes(u8()); }
    std::string long_bytes() { return bytes(u16()); }
    // Everything that is left.
    std::string rest() { return bytes(left_); }

private:
    const uint8_t *p_;
    size_t left_;
};

// Writes the fields in the order FuzzInput reads them; used to build seeds
// and regression inputs.
class FuzzOutput {
public:
    FuzzOutput &u8(uint8_t v) {
        s_.push_back(static_cast<char>(v));
        return *this;
    }
    FuzzOutput &u16(uint16_t v) {
        return u8(static_cast<uint8_t>(v >> 8)).u8(static_cast<uint8_t>(v));
    }
    FuzzOutput &u32(uint32_t v) {
        return u16(static_cast<uint16_t>(v >> 16)).u16(static_cast<uint16_t>(v));
    }
    FuzzOutput &raw(const std::string &b) {
        s_ += b;
        return *this;
    }
    FuzzOutput &short_bytes(const std::string &b) {
        u8(static_cast<uint8_t>(b.size()));
        return raw(b.substr(0, 255));
    }
    FuzzOutput &long_bytes(const std::string &b) {
        u16(static_cast<uint16_t>(b.size()));
        return raw(b.substr(0, 65535));
    }
    const std::string &str() const { return s_; }

private:
    std::string s_;
};

}  // namespace rerido::fuzz
