#pragma once
// Delivery of the browser dashboard: "/" answers the dashboard document (the web folder's
// "index.html" when it has a non-empty one, else the copy built into the program) and every path
// without a route of its own is looked up below "/web/" in the web folder.
//
// The web folder text is used as given: file names are appended to it without a separator.

#include <string>
#include <string_view>

#include "common/net/http_server.h"

namespace ks {

// "/": the web folder's "index.html", read again on every request, or `builtin` when that file is
// missing or empty. Never cached by the browser.
HttpResponse dashboard_response(const std::string& web_dir, std::string_view builtin);

// "*": a file below the web folder for a path "/web/<relative path>". 404 "not found" for any other
// path and for a missing or empty file; 400 "bad path" for a relative path that is empty, starts
// with a slash or backslash, or holds ".." or a backslash anywhere.
HttpResponse web_file_response(const std::string& web_dir, const std::string& path);

// The content type by the name's ending (case-sensitive), "application/octet-stream" when unknown.
std::string content_type_for(const std::string& relative_path);

}  // namespace ks
