/*
 * main.cpp - xtrctl, the operator's command for the machine's trace: its
 * subcommands, options and help (CLI11).  Everything past the options lives
 * in the subcommand files and, below them, in libxtr's reading side.
 *
 * Names, options, exit values and output forms are an interface that scripts
 * rely on; xtrctl(1) documents them.
 */
#include <regex.h>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "cli_usage.h"
#include "commands.h"
#include "common.h"
#include "vadmel_version.h"

using namespace xtrctl;

namespace {

// Shown as the footer of xtrctl and of every subcommand; its numbers are those of the Exit enum
// and must change with it.
const char *kExitValues =
    "Exit values:\n"
    "  0  done\n"
    "  1  no trace block on this machine (nothing has traced yet)\n"
    "  2  usage error\n"
    "  3  the segment at the key is not a trace block or is damaged beyond reading\n"
    "  4  permission denied";

// Options as CLI11 leaves them, before make_view checks and converts them; show and follow each
// fill their own copy, starting from ring "main", 10 lines and the line form.
struct RawView {
    std::string ring = "main", lines = "10", format = "line", level, since, until, grep;
    std::vector<uint32_t> pids, tids;
    std::vector<std::string> components;
    bool utc = false, priority = false, take_over = false, resume = false;
};

// document adds trace-event to the forms -o accepts; --pid and --tid take comma-separated lists,
// and allow_extra_args(false) keeps a following word from being read as one more value.
void add_view_options(CLI::App *cmd, RawView &v, bool document) {
    cmd->add_option("--pid", v.pids, "only entries of these processes (PID[,PID...])")
        ->delimiter(',')
        ->allow_extra_args(false);
    cmd->add_option("--tid", v.tids, "only entries of these threads (TID[,TID...])")
        ->delimiter(',')
        ->allow_extra_args(false);
    cmd->add_option("--component", v.components,
                    "only entries whose 7-character component code starts with CODE (repeatable)")
        ->allow_extra_args(false);
    cmd->add_option("--level", v.level, "only entries whose criteria letter is one of LETTERS (T F D L)");
    cmd->add_option("--since", v.since, "only entries at or after TIME (@SECONDS, ISO 8601, -10min)");
    cmd->add_option("--until", v.until, "only entries at or before TIME");
    cmd->add_option("--grep", v.grep, "only entries whose text matches the extended regular expression");
    cmd->add_option("-n,--lines", v.lines, "the last N entries, or all (default 10)");
    // A document (trace-event) is written whole, so follow cannot have it.
    if (document)
        cmd->add_option("-o,--output", v.format,
                        "output form: line (default), iso, json or trace-event (one JSON "
                        "document for timeline viewers such as Perfetto)")
            ->check(CLI::IsMember({"line", "iso", "json", "trace-event"}));
    else
        cmd->add_option("-o,--output", v.format, "output form: line (default), iso or json")
            ->check(CLI::IsMember({"line", "iso", "json"}));
    cmd->add_flag("--utc", v.utc, "ISO times in UTC (-o iso)");
}

/* Check and convert what CLI11 left as text; false after printing why. */
bool make_view(const RawView &v, ViewOptions &o) {
    // Only show has a ring argument, limited by its check to main, 98 or 99, so follow always gets
    // XTR_RING_MAIN.
    o.ring = v.ring == "main" ? XTR_RING_MAIN : std::stoi(v.ring);
    // Text that matches no form falls to Line, though the IsMember check on -o has already limited
    // the choice.
    o.format = v.format == "json"          ? Format::Json
               : v.format == "iso"         ? Format::Iso
               : v.format == "trace-event" ? Format::TraceEvent
                                           : Format::Line;
    o.utc = v.utc;
    o.priority = v.priority;
    o.take_over = v.take_over;
    o.resume = v.resume;
    // "all" becomes -1; anything else must be read whole by std::stoll as a number not below zero:
    // "10x" stops after 2 of 3 characters and is refused, "-5" is refused, and a number too large
    // throws, leaving n at -1.
    if (v.lines == "all") {
        o.lines = -1;
    } else {
        size_t used = 0;
        long long n = -1;
        try {
            n = std::stoll(v.lines, &used);
        } catch (...) {
        }
        if (n < 0 || used != v.lines.size()) {
            error(fmt::format("-n takes a number of lines or \"all\", not \"{}\"", v.lines));
            return false;
        }
        o.lines = n;
    }
    // --resume cannot be given together with --lines, so this replaces only the default of 10.
    if (v.resume) o.lines = 0;  // what a registration left is all shown; no backlog else
    Filters &f = o.filters;
    f.pids = v.pids;
    f.tids = v.tids;
    // Filters::wants compares each code with the start of the 7-character component code, so a
    // code longer than 7 could never match and is refused here.
    for (const auto &c : v.components) {
        if (c.empty() || c.size() > 7) {
            error(fmt::format("--component takes 1 to 7 characters of a component code, not \"{}\"", c));
            return false;
        }
        f.components.push_back(c);
    }
    // Letters are stored upper-case, in the order given and with repeats kept: "fd" becomes "FD".
    for (char c : v.level) {
        const char u = (char)toupper((unsigned char)c);
        if (std::string("TFDL").find(u) == std::string::npos || u == '\0') {
            error(fmt::format("--level takes letters among T, F, D and L, not \"{}\"", v.level));
            return false;
        }
        f.levels += u;
    }
    // A single now serves both options, so relative times such as -10min for --since and --until
    // count back from the same instant.
    const app::usec_t now = app::now_usec();
    std::string why;
    // has_since and has_until are set from parse_time's result, and on failure parse_time leaves
    // its reason in why.
    if (!v.since.empty() && !(f.has_since = app::parse_time(v.since, now, &f.since, &why))) {
        error("--since: " + why);
        return false;
    }
    if (!v.until.empty() && !(f.has_until = app::parse_time(v.until, now, &f.until, &why))) {
        error("--until: " + why);
        return false;
    }
    // The expression is compiled once here, both to refuse a bad one before attaching and to keep
    // it for filtering; REG_NOSUB is used because only match or no match is needed.
    if (!v.grep.empty()) {
        regex_t compiled;
        const int rc = regcomp(&compiled, v.grep.c_str(), REG_EXTENDED | REG_NOSUB);
        if (rc != 0) {
            char msg[256];
            regerror(rc, &compiled, msg, sizeof msg);
            error(fmt::format("--grep: {}", msg));
            return false;
        }
        f.grep_pattern = v.grep;
        // The deleter frees the compiled expression and its heap copy once the last holder of the
        // shared_ptr lets it go.
        f.grep = std::shared_ptr<regex_t>(new regex_t(compiled), [](regex_t *r) {
            regfree(r);
            delete r;
        });
    }
    return true;
}

// Either case is accepted, and an empty string passes.
bool valid_letters(const std::string &s, const char *option) {
    for (char c : s)
        if (std::string("TFDLtfdl").find(c) == std::string::npos || c == '\0') {
            error(fmt::format("{} takes letters among T, F, D and L, not \"{}\"", option, s));
            return false;
        }
    return true;
}

}  // namespace

// Parses, then picks the command from whichever subcommand was parsed; cset, cclear and creset are
// tested before criteria, because criteria counts as parsed whenever one of its subcommands is.
int main(int argc, char **argv) {
    CLI::App app{"xtrctl - read, follow and steer the machine's shared trace block", "xtrctl"};
    app.set_version_flag("--version", "xtrctl " VADMEL_VERSION);
    // Exactly one top-level subcommand must be given, so a bare xtrctl is a usage error.
    app.require_subcommand(1);
    app.footer(kExitValues);

    bool json = false;
    auto *status = app.add_subcommand("status", "the block, its rings, lock, consumer and criteria");
    status->add_flag("--json", json, "one JSON object instead of text");

    RawView show_v, follow_v;
    auto *show = app.add_subcommand("show", "a ring's entries, oldest first (the last 10 by default)");
    show->add_option("ring", show_v.ring, "main (default), 98 or 99")
        ->check(CLI::IsMember({"main", "98", "99"}));
    add_view_options(show, show_v, true);

    auto *follow = app.add_subcommand("follow", "the main ring as it grows: the last lines, then every new one");
    add_view_options(follow, follow_v, false);
    follow->add_flag("--priority", follow_v.priority,
                     "make writers throttle rather than overwrite lines not yet read");
    follow->add_flag("--take-over", follow_v.take_over, "displace a live registered consumer");
    // excludes makes CLI11 refuse --resume together with -n, since make_view sets the line count
    // to 0 for --resume.
    follow->add_flag("--resume", follow_v.resume,
                     "go on where the registration taken over stood: its unread lines first, "
                     "those overwritten meanwhile reported lost (without one: -n 0)")
        ->excludes(follow->get_option("--lines"));

    auto *criteria = app.add_subcommand("criteria", "list or change which lines reach the main ring");
    // criteria takes at most one subcommand; with none it lists the templates.
    criteria->require_subcommand(0, 1);
    TemplateOptions tpl;
    auto *cset = criteria->add_subcommand("set", "write template INDEX");
    cset->add_option("index", tpl.index, "template number, 0 to 9")->required()->check(CLI::Range(0, 9));
    cset->add_option("pattern", tpl.pattern, "component pattern, 1 to 7 characters (* for any)")->required();
    cset->add_option("--include", tpl.include, "letters included (T F D L)");
    cset->add_option("--exclude", tpl.exclude, "letters excluded (T F D L)");
    cset->add_option("--pid", tpl.pid, "only this process (0: any)");
    cset->add_option("--tid", tpl.tid, "only this thread (0: any)");
    int clear_index = 0;
    auto *cclear = criteria->add_subcommand("clear", "empty template INDEX");
    cclear->add_option("index", clear_index, "template number, 0 to 9")->required()->check(CLI::Range(0, 9));
    auto *creset = criteria->add_subcommand("reset", "the templates a new block starts with");

    std::string clear_ring;
    auto *clear = app.add_subcommand("clear", "empty component ring 98 or 99");
    clear->add_option("ring", clear_ring, "98 or 99")->required()->check(CLI::IsMember({"98", "99"}));

    for (auto *sub : {status, show, follow, criteria, cset, cclear, creset, clear})
        sub->footer(kExitValues);

    // Help and version requests are handled by app.exit; every other parse error gives kUsage,
    // with the unknown_subcommand message preferred when it has one.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::string unknown = app::unknown_subcommand(app);
        error(unknown.empty() ? fmt::format("{} (see xtrctl --help)", e.what()) : unknown);
        return kUsage;
    }

    if (status->parsed()) return run_status(json);
    if (show->parsed() || follow->parsed()) {
        ViewOptions o;
        if (!make_view(show->parsed() ? show_v : follow_v, o)) return kUsage;
        return show->parsed() ? run_show(o) : run_follow(o);
    }
    if (cset->parsed()) {
        if (!valid_letters(tpl.include, "--include") || !valid_letters(tpl.exclude, "--exclude"))
            return kUsage;
        // An include letter in either case found in the excludes is refused: c ^ 0x20 flips ASCII
        // case, so --include t --exclude T is caught because 't' ^ 0x20 is 'T'.
        for (char c : tpl.include)
            if (std::string(tpl.exclude).find(c) != std::string::npos ||
                std::string(tpl.exclude).find((char)(c ^ 0x20)) != std::string::npos) {
                error(fmt::format("letter {} is both included and excluded", c));
                return kUsage;
            }
        // Also refused are an empty pattern, one longer than 7 characters, or one holding a blank,
        // tab or newline.
        if (tpl.pattern.empty() || tpl.pattern.size() > 7 ||
            tpl.pattern.find_first_of(" \t\n") != std::string::npos) {
            error(fmt::format("a pattern is 1 to 7 characters without blanks, not \"{}\"", tpl.pattern));
            return kUsage;
        }
        return run_criteria_set(tpl);
    }
    if (cclear->parsed()) return run_criteria_clear(clear_index);
    if (creset->parsed()) return run_criteria_reset();
    if (criteria->parsed()) return run_criteria_list();
    // clear_ring has already been limited to "98" or "99" by the check on its argument.
    if (clear->parsed()) return run_clear(std::stoi(clear_ring));
    return kUsage;
}
