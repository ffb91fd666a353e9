/*
 * actzmemdebug.cpp - the allocation wrappers.
 *
 * The switch is read afresh on every call, without a lock: another process
 * may set it at any time, and the change takes effect at the next call here.
 * Reading pxtr_hdr (rather than calling xtr_get_hdr or tracing first) is what
 * keeps the wrappers from arming a process on their own.  The trace lines
 * after a library call are written whatever it returned, so a failed
 * allocation shows up as a null address reported "successful"; readers of the
 * trace know that convention.  Sizes are shown as 32-bit signed numbers, the
 * width the trace has always used for them.
 */
#include "actzmemdebug.h"

#include <stdlib.h>
#include <string.h>

#include "trace.h"

namespace {

bool memory_trace_on() {
    PTRACE_HDR hdr = pxtr_hdr;
    return hdr != nullptr && hdr->memoryTraceEnabled != 0;
}

inline int shown(size_t n) { return static_cast<int>(static_cast<unsigned int>(n)); }


}  // namespace

extern "C" {

void *actzmemdebug_malloc(size_t len, const char *fileName, int lineNum) {
    if (!memory_trace_on()) return malloc(len);
    xtr_trace("HEAPI__F: -> malloc(size:%d bytes, file: %s line number:%d)", shown(len), fileName,
              lineNum);
    void *p = malloc(len);
    xtr_trace("HEAPI__F: <- malloc at %p successful for %d bytes", p, shown(len));
    return p;
}

void *actzmemdebug_calloc(size_t nmemb, size_t len, const char *fileName, int lineNum) {
    if (!memory_trace_on()) return calloc(nmemb, len);
    xtr_trace("HEAPI__F: -> calloc(number:%d bytes, size:%d bytes, file: %s line number:%d)",
              shown(nmemb), shown(len), fileName, lineNum);
    void *p = calloc(nmemb, len);
    unsigned int total = static_cast<unsigned int>(nmemb) * static_cast<unsigned int>(len);
    xtr_trace("HEAPI__F: <- calloc at %p successful for %d bytes", p, static_cast<int>(total));
    return p;
}

/* A resize is traced as a release followed by an allocation, inside a realloc
 * pair, so that a reader that pairs mallocs with frees stays balanced. */
void *actzmemdebug_realloc(void *ptr, size_t len, const char *fileName, int lineNum) {
    if (!memory_trace_on()) return realloc(ptr, len);
    xtr_trace("HEAPI__F: -> realloc(size:%d bytes, file: %s line number:%d)", shown(len), fileName,
              lineNum);
    xtr_trace("HEAPI__F: -> free(ptr:%p, file: %s, line number:%d)", ptr, fileName, lineNum);
    /* Only the old address is shown after the resize, never the block; the
     * copy keeps the compiler from treating that as a use of freed storage. */
    void *volatile old = ptr;
    void *p = realloc(ptr, len);
    xtr_trace("HEAPI__F: <- free at %p successful", old);
    xtr_trace("HEAPI__F: -> malloc(size:%d bytes, file: %s line number:%d)", shown(len), fileName,
              lineNum);
    xtr_trace("HEAPI__F: <- malloc at %p successful for %d bytes", p, shown(len));
    xtr_trace("HEAPI__F: <- realloc at %p successful for %d bytes", p, shown(len));
    return p;
}

/* A null text has no copy; answering null (untraced) is kinder than the
 * library's crash. */
char *actzmemdebug_strdup(const char *s, const char *fileName, int lineNum) {
    if (s == nullptr) return nullptr;
    if (!memory_trace_on()) return strdup(s);
    int size = shown(strlen(s) + 1);
    xtr_trace("HEAPI__F: -> strdup(size:%d bytes, file: %s line number:%d)", size, fileName,
              lineNum);
    xtr_trace("HEAPI__F: -> malloc(size:%d bytes, file: %s line number:%d)", size, fileName,
              lineNum);
    char *copy = strdup(s);
    /* Without a copy there is no length to take; the requested size stands. */
    int got = copy != nullptr ? shown(strlen(copy) + 1) : size;
    xtr_trace("HEAPI__F: <- malloc at %p successful for %d bytes", static_cast<void *>(copy), got);
    xtr_trace("HEAPI__F: <- strdup");
    return copy;
}

void actzmemdebug_free(void *ptr, const char *fileName, int lineNum) {
    if (ptr == nullptr) return;
    if (!memory_trace_on()) {
        free(ptr);
        return;
    }
    xtr_trace("HEAPI__F: -> free(ptr:%p, file: %s, line number:%d)", ptr, fileName, lineNum);
    void *volatile released = ptr;
    free(ptr);
    xtr_trace("HEAPI__F: <- free at %p successful", released);
}

}  // extern "C"
