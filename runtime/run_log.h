// SPDX-License-Identifier: MIT
// The run log (QUENDRIX_LOG): one line per run of a plug-in, appended to a
// file the sysop names, so that he can see afterwards what happened on a
// node: when, which plug-in, on which node, how the run ended and how long
// it took, and with which arguments.
//
// The line is written once, at the end of the run, in a single write(2)
// with O_APPEND, so that lines of nodes running side by side never mix. It
// goes to the file the log's name names then: a log rotated during the run
// (renamed, a new one made) gets it in the new file. The file is opened at
// the start too, so that a log that cannot be opened stops the start. It is at most 512 bytes with its line end; every byte
// outside printable ASCII, the double quote and the backslash are escaped.
//
//   TIME PROGRAM node=N end=HOW [failure="TEXT"] [refused="TEXT"] [message="TEXT"] seconds=S args="A1" "A2" ...
//
// HOW: left:KEY, done, message-shown, carrier-loss:KIND, signal:NAME
// (real-time signals as SIGRTMIN+N), start-up-error,
// integrity-check-failed. `failure` tells of a write of a file that failed
// (the plug-in goes on silently), `refused` of a file not read because a
// link at its name leads outside the system directory. Arguments that do not fit are cut and the
// line ends in "...". When the log's last line lacks its line end (a write
// cut short on a full disk), the next line begins with one; the look and
// the write are made under the log's flock, held briefly.
//
// The hooks are called by the entry code, the settings, the caller's line
// and the signal handlers; each does nothing while no log is open. Only the
// signal hook may run in a signal handler: it and everything it calls are
// async-signal-safe (no allocation, no stdio).
#pragma once

#include <cstddef>
#include <string>

namespace runtime {

struct settings;

// Opens the file QUENDRIX_LOG names, when it is given: created when missing
// (mode 0640 before the umask), appended to, never truncated, never reached
// through a symbolic link. False, with `error` set to one line for standard
// error, when it cannot be opened or is not a regular file.
bool run_log_open(std::string& error);

// The start of a run: its time, the program and its arguments. Called
// first of all, before the settings are read.
void run_log_start(int argc, char** argv);
// The settings were read: the node, and which descriptor is the caller's
// line (to tell whether standard error is that line).
void run_log_started(const settings& s);
// The run ends before the plug-in starts: a setting cannot be used.
void run_log_startup_error(const std::string& message);

// actview's own check of its program file, made before the plug-in's
// check so that the reason can be told: when the file is not the one that
// was built, the reason goes to the log and to standard error (unless
// standard error is the caller's line); the caller is shown nothing.
// `intact` is the plug-in's check, run through the host's services.
void run_log_check_program(const char* program_path, bool (*intact)(const char*));
constexpr char changed_program_message[] = "program file changed since it was built: reinstall it, do not strip it";

// A writer's file could not be written (or was left alone): `text` names
// it and says why. The first one counts.
void run_log_write_failure(const char* text);

// A file was not read: a link at its name leads outside the system
// directory. `text` names it and says so. The first one counts.
void run_log_read_refused(const char* text);

// The caller's line is gone; `kind` says how (end-of-input, hang-up,
// line-closed, line-stalled, line-error). The first one counts.
void run_log_carrier_lost(const char* kind);
// A byte the plug-in took from the caller (get_key).
void run_log_key(int byte);
// The plug-in's printed text as the host got it. A message ends with the
// host's hold: the last line before it that began with colour code 1 (the
// colour every error and usage message begins with) is the message shown.
void run_log_output(const char* bytes, std::size_t count);

// The plug-in ends (end_plugin): writes the line.
void run_log_end();
// A signal ends the process: writes the line. Async-signal-safe.
void run_log_signal(int number);

}  // namespace runtime
