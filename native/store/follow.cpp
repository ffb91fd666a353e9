/*
 * follow.cpp - following a store by its path (the design is in follow.h).
 */
#include "follow.h"

#include <errno.h>
#include <sys/stat.h>

#include "store_internal.h"

namespace vstore {

Follower::Follower(std::string path, Filter filter, std::optional<int64_t> last, bool bodies)
    : path_(std::move(path)), filter_(std::move(filter)), last_(last), bodies_(bodies) {}

/* Opens what is at the path now, after the store was lost or before it
 * existed; decides where to go on from. */
Status Follower::reopen(const std::function<void(const std::string &)> &note) {
    bool missing = false;
    Status s = Store::open_reader(path_, &store_, &missing);
    if (!s.ok() || !store_.is_open()) return s;
    if (!lost_) return {};
    lost_ = false;
    bool same = false;
    if (seen_.id > 0 && !(s = store_.holds(seen_, &same)).ok()) return s;
    if (same) {
        note("the store " + path_ + " was replaced by one with the same records; going on after record " +
             std::to_string(seen_.id));
    } else {
        note("the store " + path_ + " was replaced; following the new one from its first record");
        seen_ = {};
    }
    return {};
}

Status Follower::poll(const std::function<bool(const Row &)> &each,
                      const std::function<void(const std::string &)> &note) {
    if (store_.is_open()) {
        struct stat st;
        const bool gone = lstat(path_.c_str(), &st) != 0;
        if (gone && errno != ENOENT && errno != ENOTDIR)
            return errno_status(errno, "cannot look at the store", path_, kExitIoErr);
        const FileId now{gone ? 0 : static_cast<uint64_t>(st.st_dev),
                         gone ? 0 : static_cast<uint64_t>(st.st_ino)};
        if (gone || !(now == store_.file())) {
            if (gone) note("the store " + path_ + " was removed; waiting for a new one");
            store_ = Store();
            lost_ = true;
        }
    }
    if (!store_.is_open()) {
        Status s = reopen(note);
        if (!s.ok() || !store_.is_open()) return s;
    }
    Cursor top;
    Status s = store_.last(&top);
    if (!s.ok()) return s;
    if (top.id < seen_.id) { /* the ids went back: another history in the same file */
        note("the store " + path_ + " was rewritten; following it from its first record");
        seen_ = {};
    }
    if (top.id > seen_.id) {
        Range r{seen_.id, top.id, started_ ? std::nullopt : last_};
        s = store_.select(filter_, r, bodies_, each);
        if (!s.ok()) return s;
        seen_ = top;
    }
    started_ = true;
    return {};
}

}  // namespace vstore
