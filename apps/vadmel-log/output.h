/*
 * output.h - how vadmel-log's subcommands end and write: one line on
 * standard error for a failure, lines on standard output that notice a
 * reader gone away, and the exit value that follows from both.
 */
#ifndef VADMEL_LOG_OUTPUT_H
#define VADMEL_LOG_OUTPUT_H

#include <string>

#include "store.h"

namespace vlog {

/* "vadmel-log: " and the message, made one safe line; returns code. */
int fail(int code, const std::string &message);
int fail(const vstore::Status &s);
/* A note on standard error that does not end the command. */
void note(const std::string &message);

/* Writes one line; false once the output is closed or broken (SIGPIPE is
 * ignored, so a reader that went away shows as EPIPE). */
bool put(const std::string &s);
/* 0 when everything was written, or the reader closed the pipe (as head
 * does: nothing more is wanted); 74 for any other write error. */
int finish_output();

}  // namespace vlog

#endif
