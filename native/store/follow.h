/*
 * follow.h - following a store as it grows: what list --follow prints.
 *
 * A follower keeps a cursor (the newest record it has seen) and, at every
 * poll, hands out the matching records stored since.  Ids become visible in
 * ascending order with no gaps filled later (store.h), so "after the
 * cursor" misses nothing.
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

    /* One poll: each gets every new matching record in order (returning
     * false to stop), note one line about a store replaced or removed.  A
     * failure (a store refused, damaged, unreadable) ends following. */
    Status poll(const std::function<bool(const Row &)> &each,
                const std::function<void(const std::string &)> &note);

private:
    Status reopen(const std::function<void(const std::string &)> &note);

    std::string path_;
    Filter filter_;
    std::optional<int64_t> last_;
    bool bodies_;
    Store store_;
    Cursor seen_;
    bool started_ = false; /* the first records have been handed out */
    bool lost_ = false;    /* the store was replaced or removed */
};

}  // namespace vstore

#endif
