#pragma once
// Where a program lives, where its configuration goes, what the machine is called, and the
// persistent UUID each role keeps in an identity file under an exclusive lock.

#include <string>

namespace ks {

// Folder of the running program, ending with '/'; "./" when it cannot be found.
std::string executable_dir();

// Where a program keeps its identities and settings, and what it must say about that folder.
struct ConfigFolder {
    std::string path;    // ends with '/'
    std::string notice;  // why it is not a writable "config" beside the program; empty when it is
    bool unusable = false;  // "config" exists but can not be read: the program must not start
};

// The choice, for the program's folder `exe` and the user's folder `user` (both ending with '/',
// `user` empty when there is none): "config" beside the program, created when missing. An existing
// "config" that can be read is used even when it can not be written, so that a program keeps the
// identities and settings it holds (what can not be saved then says so). Another folder only when
// "config" can not be created, or can not be written and holds nothing: the program's folder when
// that can be written, else `user`. `make`: folders are created, else nothing is and the folder
// that would be made is named.
ConfigFolder choose_config_folder(const std::string& exe, const std::string& user, bool make);

// The configuration folder of this process, ending with '/': choose_config_folder for the
// program's folder and $XDG_CONFIG_HOME/kestrune (or ~/.config/kestrune), chosen at the first call
// and kept for the process's life. Its notice is said on standard error then; an unusable folder
// ends the process with status 1 and a message.
std::string config_dir();
// The notice of config_dir()'s folder; empty when there is none.
std::string config_dir_notice();

// The folder config_dir() would give, found without creating anything: for what --help names.
std::string planned_config_dir();

// The machine's name for display and reports: the host name without a trailing ".local";
// "unknown-host" when there is none.
std::string default_hostname();

// The raw host name as the identity file records it; empty when unavailable.
std::string raw_hostname();

// A fresh random version-4 UUID, 36 lower-case characters.
std::string generate_uuid_v4();

// True for 36 characters with '-' at 8, 13, 18 and 23 and lower-case hexadecimal digits elsewhere.
bool is_valid_uuid_text(const std::string& text);

// The persistent UUID of `role` on this machine. Ends the process with status 1 when another
// process holds the identity, or when an identity file exists but can not be read (the node would
// otherwise report as another).
std::string load_or_create_uuid(const std::string& role);

// The same, with the folders and host name given: the whole algorithm, testable in any folder.
// `config` and `exe` end with '/'.
std::string load_or_create_uuid_in(const std::string& role, const std::string& config,
                                   const std::string& exe, const std::string& host);

// The process that holds the identity file at `path` (its lock), as the system's table of locks
// names it: "process 4242 (build/bin/ks_receiver --hub 192.168.1.10)", its command line cut at 160
// bytes. Empty when no process holds it; "another process" when the holder can not be named.
// Reads only: the lock is never taken, so a program starting meanwhile is not kept out.
std::string identity_holder(const std::string& path);

// True when this process may use the identity file at `path`: this process holds, or has just
// taken, its exclusive lock (a missing file is created empty to be locked), or the file can
// neither be opened nor created (nothing is held).
bool acquire_identity_lock(const std::string& path);

// "http://host:port/" of the hub's dashboard for a hub address "ip[:port]" (the dashboard listens
// on the hub's UDP port + 1), of the first where several are given ("ip[:port],ip[:port]"); empty
// for an empty address.
std::string hub_dashboard_url(const std::string& hub);

}  // namespace ks
