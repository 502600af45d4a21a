#pragma once
// The dashboard document built into the hub (hub/web/index.html as it was at build time).

#include <string_view>

namespace ks {

// The document's bytes, exactly as in the source file.
std::string_view builtin_dashboard();

}  // namespace ks
