/*
 * actzmemdebug.h - drop-in replacements for the C library's storage calls
 * that trace every allocation and release with the caller's source unit and
 * line while allocation tracing is on.
 *
 * Allocation tracing is on while this process is attached to the shared trace
 * block and the block's memoryTraceEnabled flag is set (any process that arms
 * with KOVNA_TRACE_MEMCALLS in its environment sets it, for every process on
 * the machine).  The wrappers never arm the facility themselves: in a process
 * that has not traced yet they are the plain library calls.
 */
#ifndef ACTZMEMDEBUG_H
#define ACTZMEMDEBUG_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *actzmemdebug_malloc(size_t len, const char *fileName, int lineNum);
void *actzmemdebug_calloc(size_t nmemb, size_t len, const char *fileName, int lineNum);
void *actzmemdebug_realloc(void *ptr, size_t len, const char *fileName, int lineNum);
char *actzmemdebug_strdup(const char *s, const char *fileName, int lineNum);
void actzmemdebug_free(void *ptr, const char *fileName, int lineNum);

#ifdef __cplusplus
}
#endif

#endif /* ACTZMEMDEBUG_H */
