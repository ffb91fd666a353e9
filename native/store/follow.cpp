/*
 * follow.cpp - following a store by its path (the design is in follow.h),
 * and the cursor file that lets a follower go on where the last one stopped.
 */
#include "follow.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store_internal.h"

namespace vstore {

Follower::Follower(std::string path, Filter filter, std::optional<int64_t> last, bool bodies)
    : path_(std::move(path)), filter_(std::move(filter)), last_(last), bodies_(bodies) {}

void Follower::start_after(const Cursor &c) {
    seen_ = c;
    started_ = true;
    resumed_ = c.id > 0;
}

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

/* A cursor from an earlier run names a record of this history, or one
 * removed since; one held with another time is of another history. */
Status Follower::check_start(const std::function<void(const std::string &)> &note) {
    resumed_ = false;
    Row row;
    bool found = false;
    if (seen_.received_us == 0) return {};
    Status s = store_.get(seen_.id, &row, &found);
    if (s.ok() && found && row.received_us != seen_.received_us) {
        note("record " + std::to_string(seen_.id) + " of the store " + path_ +
             " is not the one the cursor names; following the store from its first record");
        seen_ = {};
    }
    return s;
}

Status Follower::poll(const std::function<bool(const Row &)> &each,
                      const std::function<void(int64_t, int64_t)> &lost,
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
    if (resumed_)
        if (Status s = check_start(note); !s.ok()) return s;
    Cursor top;
    int64_t issued = 0;
    Status s = store_.last(&top, &issued);
    if (!s.ok()) return s;
    if (issued < seen_.id) { /* the ids went back: another history in the same file */
        note("the store " + path_ + " was rewritten; following it from its first record");
        seen_ = {};
    }
    if (issued > seen_.id) {
        /* Ids missing after a cursor were removed unread; before the first
         * record handed out, they are only history. */
        Range r{seen_.id, top.id, started_ ? std::nullopt : last_, started_ && seen_.id > 0 ? issued : 0};
        s = store_.select(filter_, r, bodies_, each, lost);
        if (!s.ok()) return s;
        seen_ = issued > top.id ? Cursor{issued, 0} : top;
    }
    started_ = true;
    return {};
}

Status read_cursor(const std::string &file, Cursor *out, bool *found) {
    *out = {};
    *found = false;
    const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return {};
        return errno_status(errno, "cannot read the cursor file", file, kExitIoErr);
    }
    char buf[64] = {};
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    char *end = nullptr;
    errno = 0;
    const long long id = n > 0 ? strtoll(buf, &end, 10) : -1;
    const long long at = end && *end == ' ' ? strtoll(end + 1, &end, 10) : 0;
    if (n <= 0 || errno || id < 0 || at < 0 || !end || (*end != '\n' && *end != '\0') ||
        !(buf[0] >= '0' && buf[0] <= '9'))
        return {kExitIoErr, "cannot use the cursor file " + file +
                                ": it does not hold a record id and time (\"ID TIME\")"};
    *out = {id, at};
    *found = true;
    return {};
}

Status write_cursor(const std::string &file, const Cursor &c, bool durable) {
    /* Its own temporary file, so that two followers given the same file by
     * mistake never write into one another's; made afresh (O_EXCL), so that
     * whatever someone who can write the directory left under that name, a
     * link to another file included, is replaced and never written through. */
    const std::string tmp = file + ".tmp." + std::to_string(getpid());
    const std::string text = std::to_string(c.id) + " " + std::to_string(c.received_us) + "\n";
    unlink(tmp.c_str());
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    int e = errno;
    if (ok && durable && fdatasync(fd) != 0) ok = false, e = errno;
    if (fd >= 0) close(fd);
    if (ok && rename(tmp.c_str(), file.c_str()) != 0) ok = false, e = errno;
    if (!ok) {
        if (fd >= 0) unlink(tmp.c_str());
        return errno_status(e, "cannot write the cursor file", file, kExitIoErr);
    }
    if (durable) {
        const int dir = open(parent_of(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) fsync(dir), close(dir);
    }
    return {};
}

}  // namespace vstore
