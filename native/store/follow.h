/*
 * follow.h - following a store as it grows: what list --follow prints.
 *
 * A follower keeps a cursor (the newest record it has seen) and, at every
 * poll, hands out the matching records stored since.  Ids become visible in
 * ascending order with no gaps filled later (store.h), so "after the
 * cursor" misses nothing -- except records removed (by retention) before
 * the follower read them: those are the ids missing after the cursor, and
 * each run of them is reported as lost, before the records that follow.
 *
 * It may start after a cursor kept from an earlier run (a cursor file, or
 * --after): the records after it come first, and ids missing after it are
 * lost.  A cursor that names a record the store holds with another time,
 * or an id the store never gave, belongs to another history (the store was
 * made anew): that is said in a note, and the store is read from its first
 * record.
 *
 * It follows the store's path, not the file it first opened: when the path
 * leads to another file (the store was replaced: its device and inode
 * changed) or to nothing (removed), or the ids went back, it says so in a
 * note and opens what is there now.  If that store still holds the
 * cursor's record (same id, same time: the same history, say restored from
 * a copy), it goes on after the cursor; otherwise it is a new history, read
 * from its first record.  A store that does not exist yet is waited for.
 */
#ifndef VADMEL_STORE_FOLLOW_H
#define VADMEL_STORE_FOLLOW_H

#include "store.h"

namespace vstore {

class Follower {
public:
    /* last: how many of the records already stored to hand out first (all
     * when absent); bodies: rows with their text and record. */
    Follower(std::string path, Filter filter, std::optional<int64_t> last, bool bodies);

    /* Start after c instead (c.received_us 0: its time is not known). */
    void start_after(const Cursor &c);

    /* One poll: each gets every new matching record in order (returning
     * false to stop), lost every run of ids removed before they were read,
     * note one line about a store replaced or removed.  A failure (a store
     * refused, damaged, unreadable) ends following. */
    Status poll(const std::function<bool(const Row &)> &each,
                const std::function<void(int64_t first, int64_t last)> &lost,
                const std::function<void(const std::string &)> &note);

    /* Where it stands: every record up to here was handed out, filtered
     * out or reported lost. */
    const Cursor &position() const { return seen_; }

private:
    Status reopen(const std::function<void(const std::string &)> &note);
    Status check_start(const std::function<void(const std::string &)> &note);

    std::string path_;
    Filter filter_;
    std::optional<int64_t> last_;
    bool bodies_;
    Store store_;
    Cursor seen_;
    bool started_ = false; /* the first records have been handed out */
    bool lost_ = false;    /* the store was replaced or removed */
    bool resumed_ = false; /* started after a cursor not yet checked */
};

/* A cursor file holds "ID TIME\n": the last record's id and the time it
 * was received (microseconds, 0 when unknown).  *found is false when there
 * is no file; a file that holds anything else is refused (74). */
Status read_cursor(const std::string &file, Cursor *out, bool *found);
/* Replaces the file atomically (FILE.tmp.PID, then renamed over it), so
 * that it always holds one whole cursor; durable also syncs it and its
 * directory. */
Status write_cursor(const std::string &file, const Cursor &c, bool durable);

}  // namespace vstore

#endif
