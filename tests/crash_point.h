/*
 * crash_point.h - deterministic crash points for the units that change rings.
 *
 * Every store into a ring or its positions is followed by
 * XTR_RING_STORE_POINT(), which the library compiles to nothing.  A test
 * includes this header first and then the unit itself (ring.cpp,
 * ring_walk.cpp, fetch.cpp): the unit is built once more inside the test, with
 * the point calling the observer, and its definitions take the place of the
 * library's.  At the k-th call the memory is exactly what a holder killed
 * after its k-th store leaves behind, so the observer can take an image of
 * the ring there and a test can check it, or load it back later and carry on
 * from it as the next holder would.
 */
#ifndef VADMEL_TESTS_CRASH_POINT_H
#define VADMEL_TESTS_CRASH_POINT_H

#include <stdint.h>
#include <string.h>

#include <functional>
#include <vector>

namespace crashpoint {

inline std::function<void()> observer;
inline int stores = 0;
inline void store_point() {
    ++stores;
    if (observer) observer();
}

}  // namespace crashpoint

#define XTR_RING_STORE_POINT() ::crashpoint::store_point()

#include "ring_check.h"
#include "ring_walk.h"

namespace crashpoint {

/* A ring's whole state: storage (capacity + 2 bytes), positions and, for the
 * main ring, the consumer's mark and lost_msg. */
struct Image {
    std::vector<unsigned char> data;
    uint32_t begin = 0, end = 0, oldest = 0, lost = 0;
};

/* The ring r into im (reusing its storage); lost is the main ring's
 * lost_msg (null for the others). */
inline void take_into(Image &im, const XtrRing &r, const volatile uint32_t *lost) {
    im.data.assign(r.data, r.data + r.cap + 2);
    im.begin = *r.pbegin;
    im.end = *r.pend;
    im.oldest = r.poldest ? *r.poldest : 0;
    im.lost = lost ? *lost : 0;
}
inline Image take(const XtrRing &r, const volatile uint32_t *lost) {
    Image im;
    take_into(im, r, lost);
    return im;
}

inline void load(const XtrRing &r, volatile uint32_t *lost, const Image &im) {
    memcpy(r.data, im.data.data(), im.data.size());
    *r.pbegin = im.begin;
    *r.pend = im.end;
    if (r.poldest) *r.poldest = im.oldest;
    if (lost) *lost = im.lost;
}

inline ringcheck::Walk walk(const Image &im, bool corrupt_wraps = false) {
    const uint32_t cap = (uint32_t)im.data.size() - 2;
    return ringcheck::walk(ringcheck::Ring{im.data.data(), cap, im.begin, im.end}, corrupt_wraps);
}

/* Whether pos is a place of the chain w from begin to end: an entry, a wrap
 * marker it passes, begin or end.  The consumer's mark must always be one. */
inline bool on_chain(const ringcheck::Walk &w, uint32_t begin, uint32_t end, uint32_t pos) {
    if (pos == begin || pos == end) return true;
    for (const auto &e : w.entries)
        if (e.offset == pos) return true;
    for (uint32_t m : w.markers)
        if (m == pos) return true;
    return false;
}
inline bool on_chain(const ringcheck::Walk &w, const Image &im, uint32_t pos) {
    return on_chain(w, im.begin, im.end, pos);
}

/* Images at every store point of fn, in out[0..n), n returned; out's
 * storage is reused from call to call (big rings, many points). */
inline size_t images_of(const XtrRing &r, const volatile uint32_t *lost,
                        const std::function<void()> &fn, std::vector<Image> &out) {
    size_t n = 0;
    stores = 0;
    observer = [&] {
        if (n == out.size()) out.emplace_back();
        take_into(out[n++], r, lost);
    };
    fn();
    observer = nullptr;
    return n;
}
inline std::vector<Image> images_of(const XtrRing &r, const volatile uint32_t *lost,
                                    const std::function<void()> &fn) {
    std::vector<Image> out;
    out.resize(images_of(r, lost, fn, out));
    return out;
}

}  // namespace crashpoint

#endif
