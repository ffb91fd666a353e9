/*
 * trace.h - public interface of the xtr trace facility.
 *
 * One System V shared-memory block (key 0x96728001) is shared by every process
 * on the machine that traces: it holds the cross-process lock word, the main
 * ring, two component rings (IDs 98 and 99) and the trace criteria.  Beside it
 * each process keeps a private ring of its own.  The layouts below are an
 * inter-process format: every offset and size is pinned by a static assertion,
 * so another program built against this header reads the same block.
 *
 * Everything here is C-callable.
 */
#ifndef XTR_TRACE_H
#define XTR_TRACE_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t SPRET;
typedef SPRET *PSPRET;

#define XTR_SHM_KEY 0x96728001
#define XTR_SEM_KEY 0x96728012
#define XTR_PERMS 0666
#define XTR_HDR_SIZE 2425424
#define XTR_MAIN_RING_SIZE 65536
#define XTR_PRIVATE_RING_SIZE 262144
#define XTR_NUM_TEMPLATES 10
#define XTR_NUM_CRITERIA 4
#define XTR_NUM_COMPONENT_BUFFERS 2
#define XTR_FIRST_COMPONENT_BUFFER 98
#define XTR_ENTRY_HEAD 40 /* bytes before the text of an entry */
#define XTR_ENTRY_OVERHEAD 48 /* an entry of n characters takes 48 + n bytes */

/* Lock record: the futex lock word and the last owner's identity. */
typedef struct SRNSEM {
    volatile uint64_t ulOwningPID;
    volatile uint64_t ulOwningTID;
    volatile int32_t iSem; /* 0 free, 1 held, 2 held with possible sleepers */
    volatile int32_t iCount;
    volatile int32_t iNeedClear;
} SRNSEM, *PSRNSEM;

/* One criteria template. */
typedef struct TEMPLATE {
    uint64_t pid;
    uint64_t tid;
    char tc[7];
    char criteria[XTR_NUM_CRITERIA];
} TEMPLATE, *PTEMPLATE;

/* Head of a component buffer; the ring storage follows it directly. */
typedef struct XTR_COMPONENT_BUFFER_FIXED_PART {
    char pszEyeCatcher[16];
    volatile uint32_t length;
    volatile uint32_t begin;
    volatile uint32_t end;
} XTR_COMPONENT_BUFFER_FIXED_PART, *PXTR_COMPONENT_BUFFER_FIXED_PART;

/* The shared header block. */
typedef struct TRACE_HDR {
    char eyecatcher[16];
    volatile int32_t bInitialized;
    SRNSEM semXtr; /* natural alignment puts it at 24 */
    volatile int32_t iBufferLock;
    volatile int32_t memoryTraceEnabled;
    volatile uint64_t max_file_size;
    volatile uint64_t abs_max_file_size;
    volatile uint64_t wrapposition;
    volatile uint64_t startposition;
    volatile int32_t pid;
    volatile uint16_t active;
    volatile uint16_t cont;
    volatile uint16_t cont_running;
    volatile uint16_t not_first_file_open;
    volatile int32_t iEventSem;
    volatile uint32_t lost_msg;
    volatile uint32_t count;
    volatile uint32_t begin;
    volatile uint32_t end;
    volatile uint32_t oldest;
    volatile char priority;
    volatile unsigned char trace_all[XTR_NUM_CRITERIA];
    volatile unsigned char trace_none[XTR_NUM_CRITERIA];
    TEMPLATE template_[XTR_NUM_TEMPLATES];
    unsigned char template_length[XTR_NUM_TEMPLATES];
    unsigned char type[XTR_NUM_CRITERIA][XTR_NUM_TEMPLATES + 1];
    unsigned char pbuffer[XTR_MAIN_RING_SIZE + 2];
    uint32_t component_buffer_offsets[XTR_NUM_COMPONENT_BUFFERS];
    unsigned char component_buffers[262144 + 2097152 + 2 * 28 + 2];
} TRACE_HDR, *PTRACE_HDR;

/* A process's private ring. */
typedef struct TRACE_P_HDR {
    char eyecatcher[16];
    volatile uint32_t length;
    volatile uint32_t begin;
    volatile uint32_t end;
    unsigned char pbuffer[XTR_PRIVATE_RING_SIZE + 2];
} TRACE_P_HDR, *PTRACE_P_HDR;

/* One ring entry.  Entries are packed byte after byte with no alignment, so
 * the record is packed and its 64-bit fields are read unaligned. */
typedef struct __attribute__((packed)) TRACE_ENTRY {
    uint16_t length; /* 48 + text length; 0 = wrap marker or nothing */
    char reserved[6];
    uint64_t pid;
    uint64_t tid;
    uint64_t time;
    uint64_t usecs;
    char msg[1]; /* text and its NUL */
} TRACE_ENTRY, *PMSG;

#ifdef __cplusplus
#define XTR_STATIC_ASSERT static_assert
#else
#define XTR_STATIC_ASSERT _Static_assert
#endif
XTR_STATIC_ASSERT(sizeof(SRNSEM) == 32, "SRNSEM size");
XTR_STATIC_ASSERT(offsetof(SRNSEM, iSem) == 16, "iSem offset");
XTR_STATIC_ASSERT(offsetof(SRNSEM, iNeedClear) == 24, "iNeedClear offset");
XTR_STATIC_ASSERT(sizeof(TEMPLATE) == 32, "TEMPLATE size");
XTR_STATIC_ASSERT(offsetof(TEMPLATE, tc) == 16, "tc offset");
XTR_STATIC_ASSERT(offsetof(TEMPLATE, criteria) == 23, "criteria offset");
XTR_STATIC_ASSERT(sizeof(XTR_COMPONENT_BUFFER_FIXED_PART) == 28, "component fixed part");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, bInitialized) == 16, "bInitialized");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, semXtr) == 24, "semXtr");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, iBufferLock) == 56, "iBufferLock");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, memoryTraceEnabled) == 60, "memoryTraceEnabled");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, max_file_size) == 64, "max_file_size");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, abs_max_file_size) == 72, "abs_max_file_size");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, wrapposition) == 80, "wrapposition");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, startposition) == 88, "startposition");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, pid) == 96, "pid");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, active) == 100, "active");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, cont) == 102, "cont");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, cont_running) == 104, "cont_running");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, not_first_file_open) == 106, "not_first_file_open");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, iEventSem) == 108, "iEventSem");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, lost_msg) == 112, "lost_msg");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, count) == 116, "count");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, begin) == 120, "begin");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, end) == 124, "end");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, oldest) == 128, "oldest");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, priority) == 132, "priority");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, trace_all) == 133, "trace_all");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, trace_none) == 137, "trace_none");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, template_) == 144, "template");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, template_length) == 464, "template_length");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, type) == 474, "type");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, pbuffer) == 518, "pbuffer");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, component_buffer_offsets) == 66056, "component_buffer_offsets");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, component_buffers) == 66064, "component_buffers");
XTR_STATIC_ASSERT(sizeof(((TRACE_HDR *)0)->component_buffers) == 2359354, "component area");
XTR_STATIC_ASSERT(sizeof(TRACE_HDR) == XTR_HDR_SIZE, "TRACE_HDR size");
XTR_STATIC_ASSERT(offsetof(TRACE_P_HDR, pbuffer) == 28, "private pbuffer");
XTR_STATIC_ASSERT(sizeof(TRACE_P_HDR) == 262176, "TRACE_P_HDR size");
XTR_STATIC_ASSERT(offsetof(TRACE_ENTRY, pid) == 8, "entry pid");
XTR_STATIC_ASSERT(offsetof(TRACE_ENTRY, time) == 24, "entry time");
XTR_STATIC_ASSERT(offsetof(TRACE_ENTRY, usecs) == 32, "entry usecs");
XTR_STATIC_ASSERT(offsetof(TRACE_ENTRY, msg) == XTR_ENTRY_HEAD, "entry msg");

/* Capacities of the component rings, indexed by buffer ID minus 98. */
extern const uint32_t componentBufferSizes[XTR_NUM_COMPONENT_BUFFERS];

/* The process's attachment and the time-stamp state other modules may read. */
extern volatile PTRACE_HDR pxtr_hdr;
extern volatile uint32_t gl_arm_fail_seen;
extern uint32_t gl_cpu_freq;
extern uint32_t gl_trace_count;
extern uint64_t gl_ulTime;
extern uint64_t gl_ulUsecs;
extern uint64_t gl_mytimestamp;
/* A process-wide recursive mutex offered to the facility's users; the
 * facility never takes it itself (its lock is the futex word in the block). */
extern pthread_mutex_t xtr_mutex_sem;

/* Arming and identity. */
PTRACE_HDR xtr_get_hdr(void);
int xtr_was_trace_running(void);
pid_t xtr_getpid(void);
pid_t xtr_gettid(void);
void xtr_fork_child_init(void);

/* Criteria: rebuild the control data after the templates were edited. */
void xtr_build_control_information(void);

/* Lock and event semaphore. */
int xtr_lock_buf(void);
int xtr_unlock_buf(void);
int xtrWaitEventSem(void);
int xtrResetEventSem(void);
int xtrPostEventSem(void);

/* Formatter. */
int mysprintf(char *dest, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Trace calls and byte dumps; they never fail towards the caller and leave
 * errno as they found it. */
void xtr_trace(const char *text, ...);
void xtr_trace_cb(int iBufferID, const char *text, ...);
void xtr_dump_bytes(const char *prefix, const void *addr, uint32_t n);
void xtr_dump_bytes_cb(int iBufferID, const char *prefix, const void *addr, uint32_t n);

/* Reading the rings back. */
int xtr_fetch(void *pbuffer, unsigned int num_traces, unsigned int line_length,
              unsigned int *num_fetched, SPRET *fun_rc_ptr);
int xtr_fetch_pid_tid_clr(void *pbuffer, unsigned int ulBufferSize, pid_t ulPid, pid_t ulTid,
                          int iBufferID, SPRET *fun_rc_ptr);
int xtr_fetch_pid_tid(void *pbuffer, unsigned int ulBufferSize, pid_t ulPid, pid_t ulTid,
                      int iBufferID, SPRET *fun_rc_ptr);
int xtr_fetch_tid(void *pbuffer, unsigned int ulBufferSize, SPRET *fun_rc_ptr);
int xtr_fetch_pid(void *pbuffer, unsigned int ulBufferSize, SPRET *fun_rc_ptr);
int xtr_dump_component_buffer(int iBufferID, unsigned int uiFormat);

#ifdef __cplusplus
}
#endif

#endif /* XTR_TRACE_H */
