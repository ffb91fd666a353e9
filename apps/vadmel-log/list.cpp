/*
 * list.cpp - list, export and show: records out of the store, and list
 * --follow, which keeps printing them as they are stored.
 *
 * A follower given a cursor (--cursor-file, --after) starts after that
 * record instead of with the last N.  With a cursor file it names, after
 * each record's line has been written and flushed, that record in the file
 * (replaced atomically), so a follower started again after being killed
 * goes on where the last one stopped: at most the record in flight is
 * printed twice, and its id tells.  After each poll the output (when it is
 * a file) and then the cursor are synced; syncing every record would cost
 * two disk flushes a record, so a power cut can still leave the cursor
 * naming a record of the last poll whose line was not yet on disk.  Records
 * removed (by retention) before they were read are reported in their
 * place: {"lost": N, "first": ID, "last": ID} in JSON, a note on standard
 * error otherwise.
 */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <fmt/core.h>

#include "commands.h"
#include "follow.h"
#include "output.h"
#include "terminal_text.h"

namespace vlog {

namespace {

volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }

std::function<bool(const vstore::Row &)> printer(bool json, bool utc) {
    return [json, utc](const vstore::Row &row) {
        return put(json ? vstore::row_json(row) : vstore::row_line(row, utc));
    };
}

/* The store polled every kPollNs until SIGINT or SIGTERM (only once unless
 * following); what happened to the store is said on standard error. */
int follow(vstore::Follower &follower, const ListOptions &o) {
    constexpr long kPollNs = 150 * 1000 * 1000;
    struct sigaction sa = {};
    sa.sa_handler = on_stop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    const auto print = printer(o.json, o.utc);
    const bool cursor = !o.cursor_file.empty();
    vstore::Status failed;
    vstore::Cursor named = follower.position(); /* in the file */
    int64_t synced = named.id;                  /* ... and on disk */
    const auto each = [&](const vstore::Row &row) {
        if (!print(row) || fflush(stdout) != 0) return false;
        if (!cursor) return true;
        named = {row.id, row.received_us};
        failed = vstore::write_cursor(o.cursor_file, named, false);
        return failed.ok();
    };
    const auto lost = [&](int64_t first, int64_t last) {
        const int64_t n = last - first + 1;
        if (o.json) {
            put(fmt::format("{{\"lost\":{},\"first\":{},\"last\":{}}}", n, first, last));
            return;
        }
        fflush(stdout);
        note(fmt::format("{} record{} ({} to {}) removed from the store before {} read", n,
                         n == 1 ? "" : "s", first, last, n == 1 ? "it was" : "they were"));
    };
    const auto said = [](const std::string &n) { note(n); };
    do {
        vstore::Status s = follower.poll(each, lost, said);
        if (!failed.ok()) return fail(failed);
        if (!s.ok()) return fail(s);
        if (fflush(stdout) != 0 || ferror(stdout)) return finish_output();
        if (cursor && follower.position().id != synced) {
            /* Lines first, then the cursor that names them: a file or a
             * pipe (EINVAL) alike. */
            if (fdatasync(1) != 0 && errno != EINVAL && errno != EROFS)
                return fail(vstore::kExitIoErr, std::string("cannot sync the output: ") + strerror(errno));
            named = follower.position();
            if (!(s = vstore::write_cursor(o.cursor_file, named, true)).ok()) return fail(s);
            synced = named.id;
        }
        if (!o.follow) break;
        struct timespec ts = {0, kPollNs};
        nanosleep(&ts, nullptr);
    } while (!g_stop);
    return finish_output();
}

}  // namespace

int run_list(const ListOptions &o) {
    const std::string path = vstore::store_path();
    vstore::Follower follower(path, o.filter, o.last, o.json);
    if (!o.cursor_file.empty() || o.after) {
        vstore::Cursor c{o.after.value_or(0), 0};
        bool found = false;
        /* Read, and written back at once: a file that cannot be written
         * ends list before it prints anything that would be printed again
         * by every restart. */
        if (!o.cursor_file.empty())
            if (vstore::Status s = vstore::read_cursor(o.cursor_file, &c, &found);
                !s.ok() || !(s = vstore::write_cursor(o.cursor_file, c, true)).ok())
                return fail(s);
        follower.start_after(c);
    }
    if (o.follow) return follow(follower, o);
    /* Once: a store must be there. */
    vstore::Store store;
    bool missing = false;
    vstore::Status s = vstore::Store::open_reader(path, &store, &missing);
    if (!s.ok()) return fail(s);
    if (missing) return fail(vstore::kExitNotFound, "no record store at " + path);
    if (!o.cursor_file.empty() || o.after) return follow(follower, o);
    if (store.is_open()) {
        s = store.select(o.filter, vstore::Range{0, std::nullopt, o.last}, o.json, printer(o.json, o.utc));
        if (!s.ok()) return fail(s);
    }
    return finish_output();
}

int run_show(int64_t id, const std::string &format, bool utc) {
    const std::string path = vstore::store_path();
    vstore::Store store;
    bool missing = false;
    vstore::Status s = vstore::Store::open_reader(path, &store, &missing);
    if (!s.ok()) return fail(s);
    if (missing) return fail(vstore::kExitNotFound, "no record store at " + path);
    vstore::Row row;
    bool found = false;
    if (store.is_open() && !(s = store.get(id, &row, &found)).ok()) return fail(s);
    if (!found) return fail(vstore::kExitNotFound, "no record " + std::to_string(id));
    if (format == "json") put(vstore::row_json(row));
    /* The exact bytes into a file or a pipe; on a terminal, shown. */
    else if (format == "raw") put(isatty(1) ? app::shown(row.text) : row.text);
    else fputs(vstore::row_text(row, utc).c_str(), stdout);
    return finish_output();
}

}  // namespace vlog
