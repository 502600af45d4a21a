#pragma once
// The dashboard document built into the hub: the document the build assembled from hub/web/dashboard/.

#include <string_view>

namespace ks {

// The document's bytes, exactly as in the source file.
std::string_view builtin_dashboard();

}  // namespace ks
