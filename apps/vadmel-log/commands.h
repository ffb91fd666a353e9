/*
 * commands.h - vadmel-log's subcommands once their options are read
 * (main.cpp reads them): each returns the exit value.
 */
#ifndef VADMEL_LOG_COMMANDS_H
#define VADMEL_LOG_COMMANDS_H

#include <optional>
#include <string>

#include "store.h"

namespace vlog {

struct ListOptions {
    vstore::Filter filter;
    std::optional<int64_t> last; /* -n; absent: all */
    bool json = false, utc = false, follow = false;
    std::optional<int64_t> after; /* --after */
    std::string cursor_file;      /* --cursor-file */
};

/* list and export (export: json, all, never following). */
int run_list(const ListOptions &o);
int run_show(int64_t id, const std::string &format, bool utc);
int run_status(bool json);

struct PruneOptions {
    std::optional<int64_t> before_us;
    std::optional<vstore::SizeLimit> max_size;
    bool dry_run = false;
};
int run_prune(const PruneOptions &o);

/* The limits in force: the configuration file's, its problems said on
 * standard error. */
vstore::Limits configured_limits();

}  // namespace vlog

#endif
