/*
 * vadmel-log - the default log command at /opt/omvu/vadmel, and the
 * operator's query over what it kept.
 *
 * Two roles, told apart by the first argument:
 *   vadmel-log "<property string>"   store role: exactly one argument that
 *       begins with a double quote (as every property string does).  The
 *       record is stored (store.h) and the exit value is 0 only once it is
 *       committed to disk; vadmel passes this exit value on to its caller.
 *   vadmel-log list|show|export ...  query role (CLI11 subcommands).
 *
 * Every failure ends with one line on standard error, "vadmel-log: " and the
 * cause, and an exit value of store.h (64 usage, 73 cannot create, 74 I/O,
 * read-only, damaged, altered or not a regular file, 75 locked or too long,
 * try again, 77 permission denied, 1 no such record or no store).  Output
 * that goes to a closed pipe ends the command quietly with 0.  The logic is
 * in the store library; this file reads options and prints.
 */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <functional>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "cli_usage.h"
#include "follow.h"
#include "store.h"
#include "terminal_text.h"
#include "time_arg.h"
#include "vadmel_version.h"

namespace {

constexpr const char *kExitHelp =
    "Store role: vadmel-log \"<property string>\" stores one record (as the log\n"
    "command at /opt/omvu/vadmel, run by vadmel).\n\n"
    "Store: $VADMEL_LOG_DB, or /var/lib/vadmel/records.db; writable by root and\n"
    "the directory's group.\n\n"
    "Exit values: 0 done; 1 no such record, or no store; 64 usage; 73 the store\n"
    "cannot be created; 74 input/output error (disk full, read-only file system,\n"
    "damaged or altered store, not a regular file); 75 the store stayed locked\n"
    "or an operation ran too long, try again; 77 permission denied.";

/* One line, whatever a path or a stored name in it holds. */
int fail(int code, const std::string &message) {
    std::string line;
    for (size_t i = 0; i < message.size();) {
        const size_t n = app::safe_char_length(std::string_view(message).substr(i));
        if (n > 0) line.append(message, i, n);
        else line += fmt::format("\\x{:02x}", static_cast<unsigned char>(message[i]));
        i += n > 0 ? n : 1;
    }
    fmt::print(stderr, "vadmel-log: {}\n", line);
    return code;
}

int fail(const vstore::Status &s) { return fail(s.code, s.message); }

int store_role(int argc, char **argv) {
    if (argc != 2)
        return fail(vstore::kExitUsage, "the store role takes exactly one property string (" +
                                            std::to_string(argc - 1) + " arguments given)");
    vstore::Store store;
    vstore::Status s = vstore::Store::open_writer(vstore::store_path(), &store);
    if (s.ok()) s = store.insert({vstore::submission_of(argv[1])});
    return s.ok() ? 0 : fail(s);
}

/* ---- query role ---- */

struct Args {
    std::string since, until, creator, refcode, host, words, lines = "10", format, id;
    uint32_t severity = 0;
    bool follow = false, utc = false;
    CLI::Option *severity_opt = nullptr, *creator_opt = nullptr, *refcode_opt = nullptr,
                *host_opt = nullptr, *words_opt = nullptr;
};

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
    const app::usec_t now = app::now_usec();
    app::usec_t t = 0;
    if (!a.since.empty()) {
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
        if (a.words.find_first_not_of(" \t\n") == std::string::npos)
            return *err = "--text: no word given", false;
        f->words = a.words;
    }
    return true;
}

volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }
int g_write_errno = 0; /* why the output failed */

/* Writes one line; false once the output is closed or broken (SIGPIPE is
 * ignored, so a reader that went away shows as EPIPE). */
bool put(const std::string &s) {
    fwrite(s.data(), 1, s.size(), stdout);
    if (fputc('\n', stdout) != EOF && !ferror(stdout)) return true;
    if (!g_write_errno) g_write_errno = errno;
    return false;
}

/* 0 when everything was written, or the reader closed the pipe (as head
 * does: nothing more is wanted); 74 for any other write error. */
int finish_output() {
    if (fflush(stdout) != 0 && !g_write_errno) g_write_errno = errno;
    if (!ferror(stdout) || g_write_errno == EPIPE) return 0;
    return fail(vstore::kExitIoErr, std::string("cannot write the output: ") + strerror(g_write_errno));
}

std::function<bool(const vstore::Row &)> printer(bool json, bool utc) {
    return [json, utc](const vstore::Row &row) {
        return put(json ? vstore::row_json(row) : vstore::row_line(row, utc));
    };
}

/* Prints the last N, then every new record every kPollNs until SIGINT or
 * SIGTERM (follow.h); what happened to the store is said on standard
 * error. */
int follow(vstore::Follower &follower, bool json, bool utc) {
    constexpr long kPollNs = 150 * 1000 * 1000;
    struct sigaction sa = {};
    sa.sa_handler = on_stop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    const auto each = printer(json, utc);
    const auto note = [](const std::string &n) { fmt::print(stderr, "vadmel-log: {}\n", n); };
    while (!g_stop) {
        vstore::Status s = follower.poll(each, note);
        if (!s.ok()) return fail(s);
        if (fflush(stdout) != 0 || ferror(stdout)) return finish_output();
        struct timespec ts = {0, kPollNs};
        nanosleep(&ts, nullptr);
    }
    return finish_output();
}

int query_role(int argc, char **argv) {
    CLI::App app{"vadmel-log: keeps every event-log record submitted through vadmel, and lists,\n"
                 "shows and exports them.",
                 "vadmel-log"};
    app.set_version_flag("--version", std::string("vadmel-log ") + VADMEL_VERSION);
    app.footer(kExitHelp);
    app.require_subcommand(1);
    Args a;
    CLI::App *list = app.add_subcommand("list", "The last records, oldest first (one line each)");
    add_filters(list, a);
    list->add_option("-n,--lines", a.lines, "The last N records, or all (default 10)")
        ->type_name("N|all");
    list->add_option("-o,--output", a.format, "line (default) or json")
        ->check(CLI::IsMember({"line", "json"}));
    list->add_flag("-f,--follow", a.follow, "Keep printing records as they are stored");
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
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == 0) return app.exit(e);
        std::string unknown = app::unknown_subcommand(app);
        return fail(vstore::kExitUsage, unknown.empty() ? e.what() : unknown);
    }

    long long id = 0;
    if (show->parsed()) {
        char *end = nullptr;
        errno = 0;
        id = strtoll(a.id.c_str(), &end, 10);
        if (a.id.empty() || *end || errno || id <= 0)
            return fail(vstore::kExitUsage, "show: not a record id: " + a.id);
    }
    Args &fa = list->parsed() ? a : ea;
    vstore::Filter f;
    std::string err;
    if (!show->parsed() && !make_filter(fa, &f, &err)) return fail(vstore::kExitUsage, err);
    std::optional<int64_t> last;
    if (list->parsed() && a.lines != "all") {
        char *end = nullptr;
        errno = 0;
        long long n = strtoll(a.lines.c_str(), &end, 10);
        if (a.lines.empty() || *end || errno || n < 0)
            return fail(vstore::kExitUsage, "-n: not a number of records or all: " + a.lines);
        last = n;
    }
    const bool json = exp->parsed() || a.format == "json";

    signal(SIGPIPE, SIG_IGN);
    const std::string path = vstore::store_path();
    if (list->parsed() && a.follow) {
        vstore::Follower follower(path, f, last, json);
        return follow(follower, json, a.utc);
    }
    vstore::Store store;
    bool missing = false;
    vstore::Status s = vstore::Store::open_reader(path, &store, &missing);
    if (!s.ok()) return fail(s);
    if (missing) return fail(vstore::kExitNotFound, "no record store at " + path);

    if (show->parsed()) {
        vstore::Row row;
        bool found = false;
        if (store.is_open() && !(s = store.get(id, &row, &found)).ok()) return fail(s);
        if (!found) return fail(vstore::kExitNotFound, "no record " + a.id);
        if (a.format == "json") put(vstore::row_json(row));
        /* The exact bytes into a file or a pipe; on a terminal, shown. */
        else if (a.format == "raw") put(isatty(1) ? app::shown(row.text) : row.text);
        else fputs(vstore::row_text(row, a.utc).c_str(), stdout);
        return finish_output();
    }
    if (store.is_open()) {
        s = store.select(f, vstore::Range{0, std::nullopt, last}, json, printer(json, a.utc));
        if (!s.ok()) return fail(s);
    }
    return finish_output();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && argv[1][0] == '"') return store_role(argc, argv);
    return query_role(argc, argv);
}
