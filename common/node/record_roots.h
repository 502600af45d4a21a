#pragma once
// Where a node may write recordings: only below its recording roots, a default folder of its own
// (`default_recording_root`) followed by the folders its operator names (--record-root). Record
// paths and folder-browser paths come from the network, so each is checked here before anything
// is created or listed:
//
//   ks::RecordRoots roots = ks::RecordRoots::open({ks::default_recording_root(), "/mnt/rec"}, &problems);
//   ks::RecordPlace place = roots.place("take1/mix.wav");   // relative: inside the first root
//   if (!place.ok) report(place.why);
//   int dir = roots.open_folder(place, place.parts.size() - 1, true, why);  // creates take1
//   int fd = ::openat(dir, place.parts.back().c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | ...);
//
// A path is refused when it is empty, holds a control character or a ".." part, is absolute but
// not below a root, or when a folder on the way (found or created) turns out, by its real path,
// to lie outside every root, as a link leading out does. Folders are opened one below the other
// from the root's descriptor and checked once opened, so a link swapped in on the way cannot
// redirect what is created; nothing is created in a folder before it passed that check.

#include <cstddef>
#include <string>
#include <vector>

namespace ks {

// Where a path would go below the roots.
struct RecordPlace {
    bool ok = false;
    std::string why;                 // when refused: one line saying why
    size_t root = 0;                 // index into RecordRoots::folders()
    std::vector<std::string> parts;  // the names below the root, outermost first
    std::string path;                // the root's real path followed by the parts
};

class RecordRoots {
public:
    RecordRoots() = default;  // no roots: every path is refused

    // The roots from folder texts, in order (the first is where relative paths go). Each is made
    // absolute and resolved to its real path; the first is created when missing, the others must
    // be existing folders. A folder that cannot be used is left out with one line in `problems`;
    // a folder named twice counts once.
    static RecordRoots open(const std::vector<std::string>& folders, std::vector<std::string>* problems);

    // The real paths of the roots, in order.
    const std::vector<std::string>& folders() const { return real_; }
    bool empty() const { return real_.empty(); }

    // Where `path` goes: a relative path below the first root, an absolute one below the root it
    // names (by the root's real path or by the path it was given as). The root itself is a place
    // with no parts.
    RecordPlace place(const std::string& path) const;

    // A descriptor of the folder made of the first `depth` parts of `place` below its root
    // (O_PATH: for the *at calls and faccessat), each missing folder created first when `create` is set;
    // -1 with `why` set when it cannot be opened or lies outside the roots, and `missing` (when
    // given) set when a folder on the way does not exist or is no folder.
    int open_folder(const RecordPlace& place, size_t depth, bool create, std::string& why,
                    bool* missing = nullptr) const;

    // True when an absolute real path is a root or lies below one.
    bool holds(const std::string& real_path) const;
    // The same for an open folder, by the real path the kernel gives it.
    bool holds_open_folder(int fd) const;

private:
    std::vector<std::string> real_;
    std::vector<std::string> given_;  // absolute, as named (may differ from real_ through links)
};

// "recordings" in the program's configuration folder (see `config_dir`).
std::string default_recording_root();

// A node's roots: its default folder, then the folders its operator named. Each folder left out
// is said on standard error, one line each, after `tag` ("[sender]").
RecordRoots open_node_record_roots(const std::vector<std::string>& named, const char* tag);

// The roots for a banner line: the folders separated by ", ", or a note that there are none.
std::string record_roots_text(const RecordRoots& roots);

// `path` made absolute (relative to the current folder) and normalised from the text alone:
// empty parts and "." dropped, ".." resolved ("/.." stays "/"), no trailing '/' but for the root.
// False for text holding a zero byte, when the current folder is unknown, or when the result is
// longer than a path may be.
bool lexical_absolute_path(const std::string& path, std::string& out);

}  // namespace ks
