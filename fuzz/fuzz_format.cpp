// Arbitrary formats through the bounded formatter, at many capacities, into a
// destination of exactly `cap` bytes on the heap, so AddressSanitizer sees any byte written
// past it; the bounded result must also be a prefix of the unbounded one.
//
// Every argument is the same valid pointer (to text that reads as a narrow
// string, a wide string or a number alike), and formats with more than 40
// '%' are skipped, so no conversion reads an argument that was not passed.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "xtr_internal.h"

namespace {

const uint32_t kText[] = {0x41, 0x142, 0};  // narrow "A", wide "AB"

#define A8(x) x, x, x, x, x, x, x, x
#define A128(x) A8(x), A8(x), A8(x), A8(x), A8(x), A8(x), A8(x), A8(x), \
                 A8(x), A8(x), A8(x), A8(x), A8(x), A8(x), A8(x), A8(x)

int run(char *dest, size_t cap, bool bounded, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = bounded ? myvsnprintf(dest, cap, fmt, ap) : myvsprintf(dest, fmt, ap);
    va_end(ap);
    return n;
}

}  // namespace

// One bounded run into exactly `cap` bytes, checked against the whole result.
void check(const char *fmt, size_t cap, const char *whole, int nWhole) {
    char *dest = static_cast<char *>(malloc(cap ? cap : 1));
    int n = run(dest, cap, true, fmt, A128((const void *)kText));
    if (cap == 0) {
        if (n != 0) abort();
    } else {
        size_t kept = strlen(dest);
        if (n != int(kept) || kept > cap - 1) abort();
        if (memcmp(dest, whole, kept) != 0) abort();
        if (n > nWhole) abort();
    }
    free(dest);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<char> fmt(data, data + size);
    fmt.push_back('\0');
    size_t percents = 0;
    for (char c : fmt) percents += c == '%';
    if (percents > 40) return 0;

    // Unbounded output: line feeds double, strings stop at 512, each number
    // is at most 24 characters.
    size_t wholeSize = 2 * fmt.size() + 512 + 24 * percents + 1;
    char *whole = static_cast<char *>(malloc(wholeSize));
    int nWhole = run(whole, 0, false, fmt.data(), A128((const void *)kText));
    size_t len = strlen(whole);  // what the bounded runs must reproduce

    // Every small capacity, and a few around the whole length and the trace
    // call's work area, so the cut lands inside every kind of conversion.
    for (size_t cap = 0; cap <= 80 && cap <= len + 1; ++cap) check(fmt.data(), cap, whole, nWhole);
    for (size_t cap : {len / 3, len / 2, len, len + 1, size_t(1016)})
        check(fmt.data(), cap, whole, nWhole);
    free(whole);
    return 0;
}
