#pragma once
// The folder browser every sender and receiver serves for the dashboard's save-location picker
// (reached through the hub): PUT "/fs/list" lists the sub-folders of a folder, PUT "/fs/mkdir"
// creates one folder. Both take {"path": "..."} and answer JSON with status 200, errors included
// as {"error": "..."}; files are never listed or touched.
//
//   ks::HttpServer fs_server;                      // owned by the instance, kept for its life
//   uint16_t fs_port = ks::fs_start_http(fs_server);  // 0: failed; goes into the register message

#include <cstdint>
#include <string>

#include "common/net/http_server.h"

namespace ks {

// Registers "/fs/list" and "/fs/mkdir" and starts the server on an ephemeral port on all
// interfaces. The bound port, 0 when the server did not start.
uint16_t fs_start_http(HttpServer& server);

// {"path":..,"parent":..,"writable":..,"free_bytes":..,"entries":[{"name":..,"path":..,"is_dir":true},..]}
// for the folder (empty: "/"), sub-folders only, hidden ones left out, sorted by name bytes.
std::string fs_list_json(const std::string& path);

// {"ok":true,"path":..} once the folder exists (created now or before), else {"error":..}.
std::string fs_mkdir_json(const std::string& path);

// The absolute, normalised form of `path`, worked out from the text alone: relative paths start
// at the current folder; empty parts, "." and ".." are resolved ("/.." stays "/"); no trailing
// '/' except for the root itself. False for text holding a zero byte, when the current folder is
// unknown, or when the result is longer than a path may be.
bool fs_absolute_path(const std::string& path, std::string& out);

}  // namespace ks
