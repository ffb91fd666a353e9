/*
 * time_arg.h - the TIME arguments of the operator commands (--since, --until)
 * and the ISO 8601 form they and the store print, shared so that every
 * command reads and writes time the same way.
 *
 * TIME is one of:
 *   @SECONDS[.FRACTION]     seconds since the Epoch (UTC), as `date +%s` prints
 *   YYYY-MM-DD[THH:MM[:SS[.FRACTION]]][ZONE]
 *                           ISO 8601, 'T' or a blank between date and time;
 *                           ZONE is Z or +HH:MM, +HHMM, +HH (or -); without a
 *                           zone the time is local (TZ applies)
 *   now, today, yesterday, tomorrow
 *                           today is local midnight
 *   -SPAN, +SPAN, SPAN ago  relative to now; SPAN is one or more NUMBER UNIT
 *                           groups, such as 10min, 1h30min, "2 days",
 *                           units us, ms, s, m/min, h, d, w and their long forms
 */
#ifndef VADMEL_TEXT_TIME_ARG_H
#define VADMEL_TEXT_TIME_ARG_H

#include <stdint.h>

#include <string>
#include <string_view>

namespace app {

/* Microseconds since the Epoch. */
using usec_t = int64_t;

usec_t now_usec();

/* Parse TIME against the reference `now`; on failure false, with a short
 * reason in *err ("not a time: ..."). */
bool parse_time(std::string_view text, usec_t now, usec_t *out, std::string *err);

/* "2026-12-08T10:00:00.123456Z" when utc, else local time with its offset,
 * "2026-12-08T11:00:00.123456+01:00".  usec is taken modulo 1000000. */
std::string iso_time(int64_t sec, int64_t usec, bool utc);

}  // namespace app

#endif
