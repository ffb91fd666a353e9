// Parses arbitrary text, checks the record against a key-by-key reading of
// the same text, serialises it, and where the round trip is promised (no value
// holds "="), checks that parsing and serialising the text again reproduces it.
//
// Half the inputs are taken as they are; the other half are read as a string
// of tokens (key names, indices, "=", ";", "null", numbers, "|"), which gets
// the fuzzer to texts full of real keys far sooner than bytes would.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "../tests/codec_support.h"
#include "vadmelp.h"
#include "vadmelp_fields.h"

namespace {

std::string tokens(const uint8_t *data, size_t size) {
    static const char *const bits[] = {"=",  ";",  "null", "nul", "*",  "|",   "0",  "1",  "2",
                                       "5",  "-1", " ",    ".",   ".0", ".1",  ".01", "x", "\"",
                                       "12a", "8191", "8192", "99999999999", "A|B|"};
    constexpr size_t nbits = sizeof bits / sizeof bits[0];
    constexpr size_t nnames = vadmelp::kTopCount + vadmelp::kFruCount + vadmelp::kNodeCount;
    std::string t;
    for (size_t i = 0; i < size; ++i) {
        size_t k = data[i] % (nbits + nnames);
        if (k < nbits) {
            t += bits[k];
            continue;
        }
        k -= nbits;
        const vadmelp::Field &f = k < vadmelp::kTopCount ? vadmelp::kTop[k]
                                  : k < vadmelp::kTopCount + vadmelp::kFruCount
                                      ? vadmelp::kFru[k - vadmelp::kTopCount]
                                      : vadmelp::kNode[k - vadmelp::kTopCount - vadmelp::kFruCount];
        t += f.name;
    }
    return t;
}

void die(const char *what, const std::string &a, const std::string &b) {
    fprintf(stderr, "%s\n  %s\n  %s\n", what, a.c_str(), b.c_str());
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    std::string text = data[0] & 1 ? tokens(data + 1, size - 1)
                                   : std::string(reinterpret_cast<const char *>(data + 1), size - 1);
    const char *t = text.c_str();  // an embedded NUL ends the text, as for any C text
    SAELLogData *r = vadmelp_makeSAELLogData(t);
    if (!r) return 0;
    // The key-by-key reading costs keys x text: only for small records.
    if (r->numOfFRULists <= 64 && r->numOfNodes <= 64) {
        std::string err = codec_test::Checker(t).check(r);
        if (!err.empty()) die("parsed record differs from the reading rules", t, err);
    }
    char *s1 = vadmelp_makestr(r);
    codec_test::free_parsed(r);
    if (!s1) return 0;
    size_t eq = 0, semi = 0;
    for (const char *c = s1; *c; ++c) {
        eq += *c == '=';
        semi += *c == ';';
    }
    if (eq == semi) {  // one "=" per pair: no value holds one
        SAELLogData *r2 = vadmelp_makeSAELLogData(s1);
        if (!r2) die("serialised text does not parse", t, s1);
        std::string s2 = codec_test::take(vadmelp_makestr(r2));
        codec_test::free_parsed(r2);
        if (s2 != s1) die("round trip changed the text", s1, s2);
    }
    free(s1);
    return 0;
}
