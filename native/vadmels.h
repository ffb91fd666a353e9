/*
 * vadmels.h - submission of event-log records to the external log command.
 *
 * A record travels to the log command at VADMELS_LOG_COMMAND as its property
 * string, the command's single argument; the caller waits for the command and
 * gets its raw wait status back.  A process runs at most MAX_PARALLEL log
 * commands at once; further callers wait at the gate.  A forked child starts
 * with none running, whatever its parent had.
 */
#ifndef VADMELS_H
#define VADMELS_H

#include <stdint.h>

#include "trace.h" /* SPRET, PSPRET */
#include "vadmelp.h" /* SAELLogData */

#ifdef __cplusplus
extern "C" {
#endif

#define MAX_PARALLEL 10
#define VADMELS_LOG_COMMAND "/opt/omvu/vadmel"
#define VADMELS_NOT_DONE 28673 /* 0x7001: the request was not carried out */
#define VADMELS_ALWAYS_FAILS 65535 /* answer of xplog_surveillence_error */
#define VADMELS_EXEC_FAILED 127 /* child only: the log command did not start */

typedef struct xplog_surveillence_error_block {
    char ipAddr[16];
    char ipv6Addr[46];
    char machineMTMS[22];
    char machineName[40];
    uint32_t erroReason;
} xplog_surveillence_error_block;

/* Submit one record; blocks until the log command has ended.
 * Result: the raw wait status of the log command (comp_rc 0);
 * 28673 with comp_rc 28673 when no property string could be made or no
 * child process could be created (nothing was started);
 * 127 in the child process only, when the log command could not be started
 * (the child then carries on in the caller, which should end it). */
SPRET xplog_SAEL(SAELLogData *saelLog, PSPRET comp_rc);

/* Report a surveillance error: not carried out; comp_rc 28673, result 65535. */
SPRET xplog_surveillence_error(xplog_surveillence_error_block *surveillenceErrorPtr,
                               PSPRET comp_rc);

#ifdef __cplusplus
}
#endif

#endif /* VADMELS_H */
