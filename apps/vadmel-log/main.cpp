/*
 * vadmel-log - the default log command at /opt/omvu/vadmel, and the
 * operator's query over what it kept.
 *
 * Two roles, told apart by the first argument:
 *   vadmel-log "<property string>"   store role: exactly one argument that
 *       begins with a double quote (as every property string does).  The
 *       record is stored (store.h) within the limits of the configuration
 *       file, and the exit value is 0 only once it is committed to disk;
 *       vadmel passes this exit value on to its caller.
 *   vadmel-log list|show|export|status|prune ...  query role (CLI11
 *       subcommands, carried out in list.cpp and upkeep.cpp).
 *
 * Every failure ends with one line on standard error, "vadmel-log: " and the
 * cause, and an exit value of store.h (64 usage, 73 cannot create, 74 I/O,
 * read-only, damaged, altered or not a regular file, 75 locked or too long,
 * try again, 77 permission denied, 1 no such record or no store).  Output
 * that goes to a closed pipe ends the command quietly with 0.  The logic is
 * in the store library; these files read options and print.
 */
#include <errno.h>
#include <signal.h>
#include <stdlib.h>

#include <CLI/CLI.hpp>

#include "cli_usage.h"
#include "commands.h"
#include "output.h"
#include "time_arg.h"
#include "vadmel_version.h"

namespace {

using vlog::fail;

// Shown as the footer of the command's help and of every subcommand's help, so the exit values and
// paths can be read whichever --help is asked for.
constexpr const char *kExitHelp =
    "Store role: vadmel-log \"<property string>\" stores one record (as the log\n"
    "command at /opt/omvu/vadmel, run by vadmel).\n\n"
    "Store: $VADMEL_LOG_DB, or /var/lib/vadmel/records.db; writable by root and\n"
    "the directory's group.  Limits: $VADMEL_LOG_CONF, or\n"
    "/etc/vadmel/vadmel-log.conf (MaxUse, KeepFree, MaxAge).\n\n"
    "Exit values: 0 done; 1 no such record, or no store; 64 usage; 73 the store\n"
    "cannot be created; 74 input/output error (disk full, read-only file system,\n"
    "damaged or altered store, not a regular file); 75 the store stayed locked\n"
    "or an operation ran too long, try again; 77 permission denied.";

// The first argument already starts with a double quote, so any other count means the string was
// split or more were passed; the message gives the count, for example "(3 arguments given)".
int store_role(int argc, char **argv) {
    if (argc != 2)
        return fail(vstore::kExitUsage, "the store role takes exactly one property string (" +
                                            std::to_string(argc - 1) + " arguments given)");
    vstore::Store store;
    // The status from opening for writing is kept and the insert is made only when it is ok; the
    // exit value is 0 only when both succeed, otherwise fail() prints the cause and returns its
    // code.
    vstore::Status s = vstore::Store::open_writer(vstore::store_path(), &store);
    store.keep_within(vlog::configured_limits());
    if (s.ok()) s = store.insert({vstore::submission_of(argv[1])});
    return s.ok() ? 0 : fail(s);
}

/* ---- query role ---- */

struct Args {
    // lines starts as the text "10" and is turned into a number, or into "all", only after
    // parsing; since, until, before and the other times stay text until parse_time reads them.
    std::string since, until, creator, refcode, host, words, lines = "10", format, id;
    std::string after, cursor_file, before, max_size;
    uint32_t severity = 0;
    bool follow = false, utc = false, json = false, dry_run = false;
    // The options are kept so that count() can tell a filter that was given from one left out; a
    // given --severity 0 or an empty --creator still filters, and a left-out one never does.
    CLI::Option *severity_opt = nullptr, *creator_opt = nullptr, *refcode_opt = nullptr,
                *host_opt = nullptr, *words_opt = nullptr, *lines_opt = nullptr;
};

// Called once for list and once for export, each time with its own Args, so the same filter
// options can be read from either subcommand.
void add_filters(CLI::App *c, Args &a) {
    c->add_option("--since", a.since, "Records received at or after TIME")->type_name("TIME");
    c->add_option("--until", a.until, "Records received at or before TIME")->type_name("TIME");
    a.severity_opt = c->add_option("--severity", a.severity, "EventSeverity at least N")
                         ->type_name("N");
    a.creator_opt = c->add_option("--creator", a.creator, "pCreatorID equal to ID")->type_name("ID");
    a.refcode_opt = c->add_option("--refcode", a.refcode, "pSystemRefCode equal to CODE")
                        ->type_name("CODE");
    a.host_opt = c->add_option("--host", a.host, "Any node's pHostName equal to NAME")
                     ->type_name("NAME");
    a.words_opt = c->add_option("--text", a.words,
                                "Full text: every word occurs (word* for a prefix)")
                      ->type_name("WORDS");
}

bool make_filter(const Args &a, vstore::Filter *f, std::string *err) {
    // The current time is read once, so a relative --since and --until are both measured from the
    // same instant.
    const app::usec_t now = app::now_usec();
    app::usec_t t = 0;
    if (!a.since.empty()) {
        // The comma expression prefixes the option name to the parser's message and returns false
        // in one statement.
        if (!app::parse_time(a.since, now, &t, err)) return *err = "--since: " + *err, false;
        f->since_us = t;
    }
    if (!a.until.empty()) {
        if (!app::parse_time(a.until, now, &t, err)) return *err = "--until: " + *err, false;
        f->until_us = t;
    }
    if (a.severity_opt->count()) f->min_severity = a.severity;
    if (a.creator_opt->count()) f->creator = a.creator;
    if (a.refcode_opt->count()) f->refcode = a.refcode;
    if (a.host_opt->count()) f->host = a.host;
    if (a.words_opt->count()) {
        // A --text made only of spaces, tabs and newlines has no word to search for, so it is
        // refused here instead of reaching the store.
        if (a.words.find_first_not_of(" \t\n") == std::string::npos)
            return *err = "--text: no word given", false;
        f->words = a.words;
    }
    return true;
}

/* A whole number >= min, or absent. */
std::optional<int64_t> whole(const std::string &text, int64_t min) {
    char *end = nullptr;
    errno = 0;
    const long long v = strtoll(text.c_str(), &end, 10);
    // Trailing text, overflow and values below min all give absent: "12x" stops at 'x', "-1" with
    // min 0 is too small, and a number past the long long range sets ERANGE.
    if (text.empty() || *end || errno || v < min) return std::nullopt;
    return v;
}

int query_role(int argc, char **argv) {
    CLI::App app{"vadmel-log: keeps every event-log record submitted through vadmel, and lists,\n"
                 "shows and exports them.",
                 "vadmel-log"};
    app.set_version_flag("--version", std::string("vadmel-log ") + VADMEL_VERSION);
    app.footer(kExitHelp);
    // Exactly one subcommand must be given, so a bare vadmel-log is a usage error.
    app.require_subcommand(1);
    Args a;
    CLI::App *list = app.add_subcommand("list", "The last records, oldest first (one line each)");
    add_filters(list, a);
    a.lines_opt = list->add_option("-n,--lines", a.lines, "The last N records, or all (default 10)")
                      ->type_name("N|all");
    list->add_option("-o,--output", a.format, "line (default) or json")
        ->check(CLI::IsMember({"line", "json"}));
    list->add_flag("-f,--follow", a.follow, "Keep printing records as they are stored");
    // A cursor file supplies its own starting point, so it cannot be combined with -n; --after
    // excludes both -n and --cursor-file for the same reason.
    auto *cursor = list->add_option("--cursor-file", a.cursor_file,
                                    "Start after the record named in FILE; name each one there "
                                    "once printed")
                       ->type_name("FILE")
                       ->excludes(a.lines_opt);
    list->add_option("--after", a.after, "Start after record ID")
        ->type_name("ID")
        ->excludes(a.lines_opt)
        ->excludes(cursor);
    list->add_flag("--utc", a.utc, "Times in UTC instead of local time");
    list->footer(kExitHelp);
    CLI::App *show = app.add_subcommand("show", "One record, every field");
    show->add_option("ID", a.id, "The record's id")->required();
    show->add_option("-o,--output", a.format, "text (default), json or raw")
        ->check(CLI::IsMember({"text", "json", "raw"}));
    show->add_flag("--utc", a.utc, "Times in UTC instead of local time");
    show->footer(kExitHelp);
    CLI::App *exp = app.add_subcommand("export", "Every matching record as JSON Lines");
    Args ea;
    add_filters(exp, ea);
    exp->add_option("-o,--output", ea.format, "json (the only format)")
        ->check(CLI::IsMember({"json"}));
    exp->footer(kExitHelp);
    CLI::App *status = app.add_subcommand("status", "The store: size, records, limits, removals");
    status->add_flag("--json", a.json, "One JSON object");
    status->footer(kExitHelp);
    CLI::App *prune = app.add_subcommand("prune", "Remove the oldest records as the limits ask");
    prune->add_option("--before", a.before, "Also remove records received before TIME")
        ->type_name("TIME");
    prune->add_option("--max-size", a.max_size, "Keep the store within SIZE (as MaxUse)")
        ->type_name("SIZE");
    prune->add_flag("--dry-run", a.dry_run, "Say what would be removed; change nothing");
    prune->footer(kExitHelp);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // Exit code 0 is returned for --help and --version, which app.exit prints and ends
        // normally; every other parse error becomes a one-line usage failure with 64.
        if (e.get_exit_code() == 0) return app.exit(e);
        // A mistyped subcommand is named as such when it can be; otherwise CLI11's own message is
        // shown.
        std::string unknown = app::unknown_subcommand(app);
        return fail(vstore::kExitUsage, unknown.empty() ? e.what() : unknown);
    }
    // Once SIGPIPE is ignored, a reader that closes the pipe shows up as EPIPE on writes, which
    // finish_output turns into a quiet 0.
    signal(SIGPIPE, SIG_IGN);

    std::string err;
    // show, status and prune each return here, so the code after them handles only list and
    // export.
    if (show->parsed()) {
        // Record ids start at 1, so "0", a negative value and any non-number are refused.
        const auto id = whole(a.id, 1);
        if (!id) return fail(vstore::kExitUsage, "show: not a record id: " + a.id);
        return vlog::run_show(*id, a.format, a.utc);
    }
    if (status->parsed()) return vlog::run_status(a.json);
    if (prune->parsed()) {
        vlog::PruneOptions p;
        p.dry_run = a.dry_run;
        app::usec_t t = 0;
        if (!a.before.empty()) {
            if (!app::parse_time(a.before, app::now_usec(), &t, &err))
                return fail(vstore::kExitUsage, "--before: " + err);
            p.before_us = t;
        }
        vstore::SizeLimit l;
        // The size is checked only when --max-size was given; without it the configured MaxUse
        // stays in force.
        if (!a.max_size.empty() && !vstore::parse_limit(a.max_size, &l))
            return fail(vstore::kExitUsage, "--max-size: not a size: " + a.max_size);
        if (!a.max_size.empty()) p.max_size = l;
        return vlog::run_prune(p);
    }
    vlog::ListOptions o;
    Args &fa = list->parsed() ? a : ea;
    if (!make_filter(fa, &o.filter, &err)) return fail(vstore::kExitUsage, err);
    // Export is always JSON; list is JSON only when -o json was given.
    o.json = exp->parsed() || a.format == "json";
    o.utc = a.utc;
    // Export returns before follow, cursor and -n are read, so o.last stays absent and every
    // matching record is printed.
    if (exp->parsed()) return vlog::run_list(o);
    o.follow = a.follow;
    o.cursor_file = a.cursor_file;
    // An --after of 0 is allowed and starts before the first record.
    if (!a.after.empty() && !(o.after = whole(a.after, 0)))
        return fail(vstore::kExitUsage, "--after: not a record id: " + a.after);
    // "all" leaves o.last absent, so every record is listed; any other value must be a whole
    // number of 0 or more.
    if (a.lines != "all" && !(o.last = whole(a.lines, 0)))
        return fail(vstore::kExitUsage, "-n: not a number of records or all: " + a.lines);
    return vlog::run_list(o);
}

}  // namespace

int main(int argc, char **argv) {
    // argv[1] exists because argc is at least 2; a leading double quote selects the store role,
    // and anything else, including no argument, goes to the query parser.
    if (argc >= 2 && argv[1][0] == '"') return store_role(argc, argv);
    return query_role(argc, argv);
}
