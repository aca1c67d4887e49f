// Bounded text: formatting that always terminates and tells whether the text
// fit, quoting for the shell, the kill command and the joining of paths.
#pragma once

#include <cstddef>

// Formats into buf, always NUL-terminated. Returns 0 when the whole text fit,
// -1 when it was cut.
int format_text(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Writes dir "/" name suffix into buf, the one way a directory and a name are
// joined: the directories end in "/" already, and the doubled slash is kept.
// Returns 0, or -1 when the path was cut.
int join_path(char *buf, size_t size, const char *dir, const char *name, const char *suffix = "");

// Writes text into buf quoted for the shell as one word: in single quotes, an
// inner quote as '\''. Returns 0, or -1 when buf is too small (buf is then "").
int shell_quote(char *buf, size_t size, const char *text);

// Formats the command that kills every process named base with signal 9.
// Returns 0, or -1 when it does not fit.
int make_kill_command(char *buf, size_t size, const char *base);
