/*
 * commands.h - xtrctl's subcommands, each a thin layer over the reading side
 * of libxtr (reader.h): parse-free entry points that main.cpp calls with the
 * options CLI11 has already checked, returning the exit value.
 */
#ifndef XTRCTL_COMMANDS_H
#define XTRCTL_COMMANDS_H

#include <stdint.h>

#include <string>
#include <vector>

#include "render.h"

namespace xtrctl {

struct ViewOptions {
    int ring = XTR_RING_MAIN;
    Filters filters;
    int64_t lines = 10;  // -n; -1 for all
    Format format = Format::Line;
    bool utc = false;
    bool priority = false;
    bool take_over = false;
    bool resume = false;  // follow: go on from a registration's mark
};

struct TemplateOptions {
    int index = 0;
    std::string pattern, include, exclude;
    uint64_t pid = 0, tid = 0;
};

int run_show(const ViewOptions &o);
int run_follow(const ViewOptions &o);
int run_status(bool json);
int run_criteria_list();
int run_criteria_set(const TemplateOptions &t);
int run_criteria_clear(int index);
int run_criteria_reset();
int run_clear(int ring);

/* The records of s that pass the filters, the last `lines` of them (-1: all),
 * oldest first. */
std::vector<const xtr_record *> select_last(const xtr_snapshot &s, const Filters &f,
                                            int64_t lines);
/* "main", "98", "99". */
std::string ring_name(int ring);
/* Warnings on standard error for what a snapshot found damaged. */
void warn_damage(const xtr_snapshot &s);
/* "process 1234 (alive)" for the lock's recorded owner. */
std::string lock_owner(const xtr_attachment &a);

}  // namespace xtrctl

#endif
