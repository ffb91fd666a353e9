/*
 * cli_usage.h - naming a mistyped subcommand.
 *
 * CLI11 reports a word that is not a subcommand as it looks to the parser:
 * "A subcommand is required" at the top, "The following argument was not
 * expected" below a subcommand that has subcommands of its own.  What the
 * person did was type a wrong word, so the commands say that instead.
 */
#ifndef VADMEL_APPS_CLI_USAGE_H
#define VADMEL_APPS_CLI_USAGE_H

#include <string>

#include <CLI/CLI.hpp>

namespace app {

/* After a failed parse of `top`: "unknown subcommand 'WORD'; see PATH --help"
 * when the innermost subcommand given (or the command itself) has
 * subcommands and a word was left over where one of them belongs, where PATH
 * is the command and the subcommands given; otherwise "". */
inline std::string unknown_subcommand(const CLI::App &top) {
    const CLI::App *at = &top;
    std::string path = top.get_name();
    while (!at->get_subcommands().empty()) {
        at = at->get_subcommands().front();
        path += " " + at->get_name();
    }
    if (at->get_subcommands([](const CLI::App *) { return true; }).empty()) return "";
    for (const std::string &word : at->remaining())
        if (!word.empty() && word[0] != '-')
            return "unknown subcommand '" + word + "'; see " + path + " --help";
    return "";
}

}  // namespace app

#endif
