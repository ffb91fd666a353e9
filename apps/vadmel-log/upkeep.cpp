/*
 * upkeep.cpp - status and prune: the store against its limits, and the
 * oldest records removed on demand.
 *
 * status --json prints one object (sizes in bytes, times as in list -o
 * json, null where there is nothing):
 *   {"path", "schema", "records", "oldest": {"id", "received"}, "newest",
 *    "last_id", "size": {"file", "used", "spare"},
 *    "filesystem": {"size", "free"},
 *    "limits": {"config", "max_use", "keep_free", "max_age", "allowed"},
 *    "removed": {"records", "last_id", "last_at"}, "gives_space_back",
 *    "writable", "write_refusal"}
 */
#include <fmt/core.h>

#include "commands.h"
#include "json_text.h"
#include "output.h"
#include "time_arg.h"

namespace vlog {

namespace {

std::string when(int64_t us, bool utc) {
    // The seconds are rounded down instead of toward zero, and the remainder is kept in 0 to
    // 999999: for -1500000 us, -1 - 1 gives -2 seconds and (-500000 + 1000000) % 1000000 gives
    // 500000 microseconds.
    return app::iso_time(us / 1000000 - (us % 1000000 < 0), (us % 1000000 + 1000000) % 1000000, utc);
}

// Divides by 1024 until the value is below 1024 or TiB is reached: 1536 gives "1.5 KiB", while
// 1000 stays "1000 B" with no decimal.
std::string human(int64_t bytes) {
    const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(bytes);
    int u = 0;
    while (v >= 1024 && u < 4) v /= 1024, ++u;
    return u == 0 ? fmt::format("{} B", bytes) : fmt::format("{:.1f} {}", v, units[u]);
}

std::string record_json(const vstore::Cursor &c) {
    // An id of 0 means there is no such record, for example in an empty store, and gives JSON
    // null.
    if (c.id == 0) return "null";
    return fmt::format("{{\"id\":{},\"received\":\"{}\"}}", c.id, when(c.received_us, true));
}

/* Opens the store (writing, for prune), or says why not: 1 when there is
 * none. */
int open_store(bool write, vstore::Store *store) {
    const std::string path = vstore::store_path();
    bool missing = false;
    vstore::Status s = vstore::Store::open_reader(path, store, &missing);
    if (s.ok() && missing) return fail(vstore::kExitNotFound, "no record store at " + path);
    // Only prune without --dry-run reopens the store for writing; status and a dry run stay
    // read-only.
    if (s.ok() && write) s = vstore::Store::open_writer(path, store);
    // Opening can succeed without an open store while the file is being created; that case is
    // reported with kExitTempFail so the caller can try again.
    if (s.ok() && !store->is_open())
        s = {vstore::kExitTempFail, "the store " + path + " is being created; try again"};
    return s.ok() ? 0 : fail(s);
}

}  // namespace

// Problems in the configuration file are printed as notes on standard error and do not stop the
// command; the limits returned are whatever load_limits filled in.
vstore::Limits configured_limits() {
    vstore::Limits l;
    std::vector<std::string> warnings;
    vstore::load_limits(vstore::config_path(), &l, &warnings);
    for (const std::string &w : warnings) note(w);
    return l;
}

int run_status(bool json) {
    vstore::Store store;
    if (int rc = open_store(false, &store)) return rc;
    vstore::Info i;
    if (vstore::Status s = store.info(&i); !s.ok()) return fail(s);
    const vstore::Limits l = configured_limits();
    const vstore::Usage &u = i.usage;
    // MaxUse and KeepFree can depend on the size of the file system, so of() turns each into bytes
    // for this file system before they are shown.
    const int64_t max_use = l.max_use.of(u.fs_size), keep_free = l.keep_free.of(u.fs_size);
    const int64_t allowed = vstore::allowed_use(l, u);
    const vstore::Status w = vstore::may_write(store.path());
    const std::string config = vstore::config_path();
    if (json) {
        std::string j = fmt::format(
            "{{\"path\":{},\"schema\":{},\"records\":{},\"oldest\":{},\"newest\":{},\"last_id\":{},"
            "\"size\":{{\"file\":{},\"used\":{},\"spare\":{}}},\"filesystem\":{{\"size\":{},\"free\":{}}},",
            app::json_string(store.path()), i.version, u.records, record_json(i.oldest),
            record_json(i.newest), i.issued, i.file_bytes, u.used, u.spare, u.fs_size, u.fs_free);
        j += fmt::format("\"limits\":{{\"config\":{},\"max_use\":{},\"keep_free\":{},\"max_age\":{},"
                         "\"allowed\":{}}},",
                         app::json_string(config), max_use, keep_free,
                         l.max_age_us > 0 ? std::to_string(l.max_age_us / 1000000) : "null", allowed);
        j += fmt::format("\"removed\":{{\"records\":{},\"last_id\":{},\"last_at\":{}}},",
                         i.by_retention.records, i.by_retention.last_id,
                         i.last_removal_us > 0 ? "\"" + when(i.last_removal_us, true) + "\"" : "null");
        j += fmt::format("\"gives_space_back\":{},\"writable\":{},\"write_refusal\":{}}}",
                         i.shrinks, w.ok(), w.ok() ? "null" : app::json_string(w.message));
        put(j);
        return finish_output();
    }
    std::string t = fmt::format("{:<14}{} (schema {})\n", "Store", store.path(), i.version);
    t += fmt::format("{:<14}{} on disk, {} in use; file system {}, {} free\n", "Size",
                     human(i.file_bytes), human(u.used), human(u.fs_size), human(u.fs_free));
    // An id of 0 for the newest record means the store is empty, so the ids and times are not
    // shown.
    if (i.newest.id == 0) t += fmt::format("{:<14}none\n", "Records");
    else
        t += fmt::format("{:<14}{}: ids {} ({}) to {} ({})\n", "Records", u.records, i.oldest.id,
                         when(i.oldest.received_us, false), i.newest.id, when(i.newest.received_us, false));
    t += fmt::format("{:<14}MaxUse {} = {}, KeepFree {} = {}, MaxAge {} ({})\n", "Limits",
                     vstore::limit_text(l.max_use), human(max_use), vstore::limit_text(l.keep_free),
                     human(keep_free), vstore::age_text(l.max_age_us), config);
    t += fmt::format("{:<14}{} now\n", "May take", human(allowed));
    if (i.by_retention.records == 0) t += fmt::format("{:<14}none\n", "Removed");
    else
        t += fmt::format("{:<14}{} record{} to keep the limits, the last up to id {} at {}\n",
                         "Removed", i.by_retention.records, i.by_retention.records == 1 ? "" : "s",
                         i.by_retention.last_id, when(i.last_removal_us, false));
    t += fmt::format("{:<14}{}\n", "Space",
                     i.shrinks ? "free pages go back to the file system when it is short of "
                                 "KeepFree, and on prune"
                               : "free pages are reused, never given back (an older store: the "
                                 "next prune that removes records rebuilds it)");
    t += fmt::format("{:<14}{}\n", "Writable", w.ok() ? "yes" : "no: " + w.message);
    fputs(t.c_str(), stdout);
    return finish_output();
}

int run_prune(const PruneOptions &o) {
    vstore::Store store;
    vstore::PruneRequest req;
    req.limits = configured_limits();
    // --max-size replaces only MaxUse; KeepFree and MaxAge still come from the configuration file.
    if (o.max_size) req.limits.max_use = *o.max_size;
    req.before_us = o.before_us;
    req.dry_run = o.dry_run;
    // The store is opened after the limits are read, so configuration notes come first even when
    // opening fails.
    if (int rc = open_store(!o.dry_run, &store)) return rc;
    vstore::PruneResult r;
    if (vstore::Status s = store.prune(req, &r); !s.ok()) return fail(s);
    const vstore::Removed &m = r.removed;
    // For example "removed 3 records (ids 1 to 3); 12.0 MiB in use now 11.5 MiB", or with
    // --dry-run "would remove ..." and "would become about".
    std::string t = m.records == 0 ? std::string(o.dry_run ? "nothing would be removed" : "nothing removed")
                                   : fmt::format("{} {} record{} (ids {} to {})",
                                                 o.dry_run ? "would remove" : "removed", m.records,
                                                 m.records == 1 ? "" : "s", m.first_id, m.last_id);
    t += fmt::format("; {} in use {} {}", human(r.before.used), o.dry_run ? "would become about" : "now",
                     human(r.after.used));
    if (r.rebuilt) t += "; the store was rebuilt so that it gives space back from now on";
    put(t);
    return finish_output();
}

}  // namespace vlog
