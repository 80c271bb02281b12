// The host runtime's own inner interfaces: how its pieces meet.
// Nothing here is seen by a plug-in; plug-ins see only host/host.h.
//
//   settings.cpp   every setting, read from the environment in one place
//   entry.cpp      the kit's entry code: builds the host, starts the plug-in
//   services.cpp   the call table of the real host
//   files.cpp      file services over POSIX
//   terminal.cpp   the caller's line: output translation, keys, raw mode
//   screen_shadow.cpp  the shadow of the caller's screen: only changed cells
//   door.cpp       door mode: the drop file, and telnet on the caller's line
//   menus.cpp      the host's own small table of menu functions
//   pc_machine.cpp the PC beneath the host: BIOS video over the local
//                  screen, the multitasker answers, the software-interrupt
//                  gate, the BIOS data area, idling of polling plug-ins
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/host.h"
#include "host/registers.h"
#include "runtime/pc_video.h"

namespace runtime {

enum class charset { utf8, cp437 };

enum class multitasker {
    none,
    general,
    windows,
    os2,
    desqview,
    topview,
    taskview,
    doubledos,
};

// What the caller's line is sent: every piece of output as it comes, or
// only the cells of the caller's screen that changed (screen_shadow.h).
enum class output_mode { full, changes };

// How a door reaches its caller, as the drop file's first line gives it.
enum class comm_type { local = 0, serial = 1, telnet = 2 };

struct settings {
    std::string system_dir;  // ends with '/'
    std::int16_t node_number = 1;
    std::int16_t node_count = 1;
    charset terminal_charset = charset::utf8;
    multitasker environment = multitasker::general;
    std::string local_screen_file;  // empty: none
    bool local_console = true;      // the caller's terminal is the operator's console
    // Door mode (QUENDRIX_DROPFILE): over a serial or telnet line the caller
    // is reached through the inherited descriptor `door_handle` instead of
    // standard input and output.
    bool door_session = false;  // a drop file of type 1 or 2 is in use
    comm_type door_comm = comm_type::local;
    int door_handle = -1;
    // QUENDRIX_OUTPUT: changes by default for door sessions, else full.
    output_mode output = output_mode::full;
    // QUENDRIX_OUTPUT_STATS: a file kept up to date with what went out on
    // the caller's line (terminal.cpp); empty: none.
    std::string output_stats_file;
};

// settings.cpp: reads every setting. On an unusable value returns false and
// sets `error` to one line (without its line end) for standard error.
bool read_settings(settings& out, std::string& error);
// Only the system directory and the node count, with the same checks: for
// the tools that read the board outside the plug-ins.
bool read_system_settings(settings& out, std::string& error);
// A value as a message may show it: control bytes and bytes beyond ASCII
// become '?', and a long value is cut.
std::string shown(const char* value);

// ---- files.cpp: file services over POSIX --------------------------------------
// Only regular files are files: a directory, FIFO, socket or device neither
// opens nor is created, and never blocks. A symbolic link as the last
// component is neither created through nor removed. A name that does not
// exist exactly as asked is looked up without regard to case in its
// directory, as a DOS host would find it.
std::int16_t file_open(const char* path, std::uint16_t mode);
std::int16_t file_create(const char* path, std::uint16_t permission);
std::int16_t file_read(std::int16_t handle, void* area, std::uint16_t count);
std::int16_t file_write(std::int16_t handle, const void* data, std::uint16_t count);
std::int32_t file_length(std::int16_t handle);
std::int16_t file_close(std::int16_t handle);
std::int16_t file_remove(const char* path);
std::int16_t file_access(const char* path, std::int16_t mode);
// The name under which `path` exists: itself when it exists exactly, else the
// entry of its directory whose name matches its last component without regard
// to case, else `path` unchanged.
std::string resolve_path(const std::string& path);
// How many directory listings the case-insensitive lookup has read so far.
std::size_t directory_listings_read();

// ---- terminal.cpp: the caller's line -----------------------------------------
// Raw mode when the input is a terminal; installs the hand-back on every way
// out. The caller's line is standard input and output unless other
// descriptors are given.
void terminal_open(const settings& s, int input_fd = 0, int output_fd = 1);
void terminal_close();                  // gives the terminal back as it was; safe to call twice
// The host's output stream: colour codes, clear screen, new line, the hold
// byte and code page 437 text, translated for the caller's terminal and
// mirrored onto the local screen.
void terminal_print(const char* bytes, std::size_t count);
void terminal_goto(std::int16_t column, std::int16_t row);
void terminal_set_attribute(std::uint8_t attribute);
// Non-blocking input: the next byte, or -1 when none is there. End of input
// or a hang-up is carrier loss: the plug-in is ended.
int terminal_get_byte();
bool terminal_byte_waiting();
// Waits up to `milliseconds` for input on the caller's line; true when a
// byte is there. Output is flushed first.
bool terminal_wait_input(int milliseconds);
void terminal_flush();
// How long a socket line may take no byte at all before the caller counts
// as gone (carrier loss); 60 seconds unless set.
void terminal_set_stall_limit(int milliseconds);
// What went out on the caller's line since terminal_open: write calls and
// bytes, as the line took them.
struct line_counts {
    std::uint64_t writes = 0;
    std::uint64_t bytes = 0;
};
line_counts terminal_line_counts();
// Shows a changed local-screen cell on the operator's console (when the
// caller's terminal is the console), leaving the caller's cursor and colour
// as they were. Column and row count from 0, as the local screen does.
void console_show_cell(int column, int row, pc::cell c);
// A text file shown to the caller by a menu function, given in pieces as it
// is read: new lines are sent as CR LF, the text ends at a DOS end-of-file
// byte (1Ah). With `ansi_art` the file's escape sequences reach the caller
// (and are followed on the local screen); otherwise control bytes are shown
// as harmless glyphs. Returns false once the end-of-file byte was met.
void terminal_file_begin(bool ansi_art);
bool terminal_file_bytes(const char* bytes, std::size_t count);
void terminal_file_end();

// ---- door.cpp: the drop file and the telnet line -------------------------------
// What a DOOR32.SYS gives the host.
struct drop_file {
    comm_type type = comm_type::local;
    int handle = -1;
    std::int16_t node_number = 1;
};
// Reads and checks a DOOR32.SYS. For a serial or telnet line its handle must
// be an open descriptor of the right kind. On failure `error` is one line
// (without its line end) that shows nothing of the file's text raw.
bool read_drop_file(const std::string& path, drop_file& out, std::string& error);

// Telnet on the caller's line: the commands the client sends are consumed
// here and answered; what is left is the caller's data.
struct telnet_state {
    enum class mode : std::uint8_t { data, command, option, subnegotiation, subnegotiation_command };
    mode at = mode::data;
    std::uint8_t verb = 0;       // WILL, WONT, DO or DONT awaiting its option
    bool after_cr = false;       // input: a CR was delivered; a NUL or LF after it is dropped
    bool cr_sent = false;        // output: the last byte sent was a CR
    std::uint8_t ours[256] = {};    // per option: whether we do it (no, yes, offered and unanswered)
    std::uint8_t theirs[256] = {};  // per option: whether the client does it, the same way
    char reply[16] = {};            // bytes to send back as they are
    std::size_t reply_used = 0;
};
// Puts the line into its starting state; the opening offers are in `reply`.
void telnet_start(telnet_state& t);
// One byte from the line: the data byte it gives, or -1 when it was part of
// a command. An answer to send is left in `reply`.
int telnet_input(telnet_state& t, std::uint8_t byte);
// Data for the line: IAC (FFh) doubled, a CR not followed by LF followed by
// NUL. Takes bytes from `data` as long as their form fits into `area`;
// `taken` says how many. Returns the bytes put into `area`.
std::size_t telnet_output(telnet_state& t, const char* data, std::size_t count, char* area, std::size_t room,
                          std::size_t& taken);

// ---- pc_machine.cpp: the PC --------------------------------------------------
void pc_start(const settings& s);
pc::text_screen& local_screen();
// Called by the terminal after it mirrored output onto the local screen.
void local_screen_changed();
// Brings the screen file (QUENDRIX_LOCAL_SCREEN) up to date now. The PC sees
// the plug-in's polls but not the host's own waits: call it before a wait
// that does not poll (the hold, delay), after the screen got its output.
void local_screen_current();
void pc_call_interrupt(std::uint8_t number, host::register_block& registers);
void pc_software_interrupt(std::uint8_t number, host::register_block& registers);
std::uint16_t pc_peek_word(std::uint16_t segment, std::uint16_t offset);
// Polling watch: the services that poll (get_key, key_waiting, time_now,
// reads of the tick count) report here; output resets the count. A plug-in
// that keeps polling without output is idled on the caller's line.
void note_poll();
void note_output();

// ---- services.cpp ---------------------------------------------------------------
// Fills the real host's call table, host values and machine gates from the
// settings (which must outlive the plug-in) and binds them.
void build_host(const settings& s);

// ---- menus.cpp -----------------------------------------------------------------
int run_menu_function(const settings& s, std::int16_t number, const char* data);

// ---- entry.cpp -----------------------------------------------------------------
using entry_point = void (*)(int argc, char** argv);
// The kit's entry code: reads the settings, builds the host, hands the
// plug-in its argument list and ends with it. Returns the process status.
int start_plugin(int argc, char** argv, entry_point entry);
// Ends the plug-in: flushes and gives back the terminal, exit status 0.
[[noreturn]] void end_plugin();

}  // namespace runtime
