// Turns the fuzzer's bytes into the values the harnesses feed to the native
// code. Most bytes stand for small numbers, so that mutations of a few bytes
// keep a tree or a table meaningful; a handful of byte values stand for the
// extremes (NaN, R's NA, infinities, -0.0, the int limits) that hand-written
// tests tend to forget. Bytes are read front to back; past the end every value is
// 0, so a short input is still a complete one.
//
// The layout each harness reads is described at its top; make-corpus.R
// writes the seed inputs in it.

#ifndef PHYLOPART_FUZZ_INPUT_H
#define PHYLOPART_FUZZ_INPUT_H

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

    // 0 .. max (max < 65536), from one byte when max fits in one, else two.
    std::size_t count(std::size_t max) {
        std::size_t raw = byte();
        if (max > 255) raw |= static_cast<std::size_t>(byte()) << 8;
        return raw % (max + 1);
    }

    // A byte below 0xF0 is that byte - 32 (-32 .. 207); the others select
    // the int limits, the 32-bit matrix limit on tips, or 4 raw bytes.
    std::int32_t integer() {
        const std::uint8_t b = byte();
        if (b < 0xF0) return static_cast<std::int32_t>(b) - 32;
        switch (b) {
            case 0xF0: return INT_MIN;
            case 0xF1: return INT_MAX;
            case 0xF2: return INT_MIN + 1;
            case 0xF3: return INT_MAX - 1;
            case 0xF4: return 46341;  // the largest N + 1 with N * N < 2^31
            case 0xF5: return 46342;
            case 0xF6: return 65537;  // N * N overflows 32 bits unsigned, too
            default: return raw<std::int32_t>();
        }
    }

    // A small count that may also be negative: a signed byte, with -128
    // standing for INT_MIN and values above `max` folded back into 0 .. max.
    std::int32_t small_count(int max) {
        const auto v = static_cast<std::int8_t>(byte());
        if (v == INT8_MIN) return INT_MIN;
        return v > max ? v % (max + 1) : v;
    }

    // A byte below 0xE0 is (byte - 64) / 4, exact quarters in -16 .. 39.75;
    // the others select special values or 8 raw bytes.
    double real() {
        const std::uint8_t b = byte();
        if (b < 0xE0) return (static_cast<double>(b) - 64.0) / 4.0;
        switch (b) {
            case 0xE0: return std::numeric_limits<double>::quiet_NaN();
            case 0xE1: return std::numeric_limits<double>::infinity();
            case 0xE2: return -std::numeric_limits<double>::infinity();
            case 0xE3: return -0.0;
            case 0xE4: return DBL_MAX;
            case 0xE5: return -DBL_MAX;
            case 0xE6: return std::numeric_limits<double>::denorm_min();
            case 0xE7: return DBL_MIN;
            case 0xE8: return 1e300;
            case 0xE9: return -1e300;
            case 0xEA: return 2.0 * FLT_MAX;  // beyond single precision
            case 0xEB: return 1e-300;
            case 0xEC: return -std::numeric_limits<double>::quiet_NaN();
            case 0xED: return r_na();
            default: return raw<double>();
        }
    }

private:
    // R's NA for doubles: a NaN that R tells apart from other NaN by the
    // low word of its payload, 1954.
    static double r_na() {
        const std::uint64_t bits = 0x7ff00000000007a2ULL;
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

    template <typename T>
    T raw() {
        std::uint8_t bytes[sizeof(T)];
        for (std::uint8_t& b : bytes) b = byte();
        T value;
        std::memcpy(&value, bytes, sizeof(T));
        return value;
    }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

#endif
