#pragma once
// The folder browser every sender and receiver serves for the dashboard's save-location picker
// (reached through the hub): PUT "/fs/list" lists the sub-folders of a folder, PUT "/fs/mkdir"
// creates one folder. Both take {"path": "..."} and answer JSON with status 200, errors included
// as {"error": "..."}; files are never listed or touched. Only the node's recording folders and
// what lies below them can be listed or added to: the empty path lists the recording folders
// themselves as the starting points, and a path that leads anywhere else is refused.
//
//   ks::HttpServer fs_server;                            // owned by the instance, kept for its life
//   uint16_t fs_port = ks::fs_start_http(fs_server, roots);  // 0: failed; goes into the register message

#include <cstdint>
#include <string>

#include "common/net/http_server.h"
#include "common/node/record_roots.h"

namespace ks {

// The handler of "/fs/list" or "/fs/mkdir": PUT with {"path": ...} (any other body is the empty
// path), answered by fs_list_json or fs_mkdir_json; other methods get 405. `roots` must outlive it.
enum class FsRoute { list, mkdir };
HttpHandler make_fs_handler(FsRoute route, const RecordRoots& roots);

// Registers "/fs/list" and "/fs/mkdir" and starts the server on an ephemeral port on all
// interfaces. `roots` must outlive the server. The bound port, 0 when the server did not start.
uint16_t fs_start_http(HttpServer& server, const RecordRoots& roots);

// {"path":..,"parent":..,"writable":..,"free_bytes":..,"entries":[{"name":..,"path":..,"is_dir":true},..]}
// for a folder below the roots (a relative path is below the first root), sub-folders only,
// hidden ones and links that lead outside the roots left out, sorted by name bytes. A root's
// parent is "" and the empty path answers the roots: "path" and "parent" "", not writable, 0 free
// bytes, the roots as the entries in their order, each named by its full path.
std::string fs_list_json(const std::string& path, const RecordRoots& roots);

// {"ok":true,"path":..} once the folder exists (created now or before), else {"error":..}. The
// folder to create is an absolute path below a root.
std::string fs_mkdir_json(const std::string& path, const RecordRoots& roots);

}  // namespace ks
