// What the native suites share: the tree they start from, exact comparison
// of double arrays, and the sanitizer's count of the bytes allocated.

#ifndef PHYLOPART_TEST_FIXTURES_H
#define PHYLOPART_TEST_FIXTURES_H

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "interrupt_poll.h"

using Doubles = std::vector<double>;
using Ints = std::vector<int>;

// ((1:1, 2:2)6:0.5, (3:1.5, 4:0.25)7:0.75)5, one row per edge, with the
// lengths followed by the extra 0 that gives every node a slot, as the R side
// hands them over, and its cophenetic matrix.
namespace worked_example {

constexpr int root = 5;
constexpr int maxnode = 7;
constexpr int endofclade = 6;
inline const Ints anc{5, 6, 6, 5, 7, 7};
inline const Ints des{6, 1, 2, 7, 3, 4};
inline const Doubles edges{0.5, 1.0, 2.0, 0.75, 1.5, 0.25, 0.0};
inline const Doubles cophenetic{0,    3,    3.75, 2.5, 3,   0,   4.75, 3.5,
                                3.75, 4.75, 0,    1.75, 2.5, 3.5, 1.75, 0};

}  // namespace worked_example

// The values, -0 told apart from 0.
inline std::string show(const Doubles& v) {
    std::string s;
    for (double x : v) s += (std::signbit(x) && x == 0 ? "-0" : std::to_string(x)) + " ";
    return s;
}

// Exact comparison, down to the sign of zeros and NaN payloads.
inline ::testing::AssertionResult same_bits(const Doubles& got, const Doubles& want) {
    if (got.size() == want.size() &&
        (got.empty() || std::memcmp(got.data(), want.data(), got.size() * sizeof(double)) == 0)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "got  " << show(got) << "\nwant " << show(want);
}

// A poll that says "stop" at its stop_at-th question (never for 0) and
// counts the questions.
struct CountingPoll {
    int calls = 0;
    int stop_at = 0;

    InterruptPoll poll(std::size_t every) {
        return InterruptPoll{[](void* data) {
                                 auto* c = static_cast<CountingPoll*>(data);
                                 return ++c->calls == c->stop_at;
                             },
                             this, every};
    }
};

// Runs `work` on a thread with a stack of `bytes`, for routines that must
// not recurse as deep as the tree; false when the thread could not be had.
inline bool on_small_stack(const std::function<void()>& work, std::size_t bytes = 256 * 1024) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    bool ran = pthread_attr_setstacksize(&attr, bytes) == 0;
    pthread_t thread;
    auto body = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    ran = ran && pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&work)) == 0;
    ran = ran && pthread_join(thread, nullptr) == 0;
    pthread_attr_destroy(&attr);
    return ran;
}

// Declared by no header of the sanitizer runtime the tests are built with.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();

#endif  // PHYLOPART_TEST_FIXTURES_H
