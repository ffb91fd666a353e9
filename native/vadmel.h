/*
 * vadmel.h - the vadmel command: entry and the sample record of its test mode.
 *
 *   vadmel test               build the sample record, convert it to text,
 *                             parse the text back, convert again, print both
 *   vadmel "<property string>" parse the record and submit it to the log
 *                             command (vadmels.h)
 */
#ifndef VADMEL_H
#define VADMEL_H

#include "vadmelp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Exit values of the command besides the log command's own. */
#define VADMEL_EXIT_USAGE 1
#define VADMEL_EXIT_NO_RECORD 4

/* The usage text, written to standard error without a line end. */
#define VADMEL_USAGE "Usage: vadmel \"SEALLogData String\""

/* What test mode prints in place of a text that could not be made. */
#define VADMEL_NO_TEXT "null"

/* The sample record: every text points at a constant, every list is a fresh
 * copy of the sample list, all storage comes from actzmemdebug_malloc.
 * Null when no storage for the record itself can be had. */
SAELLogData *vadmel_makeSAELLogData_Test(void);

/* The sample list: the five items ABC, DEF, XYZ, CCC, DDD as a null list. */
char *vadmel_makenulllist_Test(void);

/* Exit value for what the entry ended with: the log command's exit code when
 * it exited, 128 plus the signal number when a signal ended it; results that
 * are not wait statuses keep their low eight bits. */
int vadmel_exit_value(SPRET sysrc, SPRET comp_rc, int is_wait_status);

#ifdef __cplusplus
}
#endif

#endif /* VADMEL_H */
