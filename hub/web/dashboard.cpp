#include "hub/web/dashboard.h"

#include <cstddef>

namespace ks {

namespace embedded {
// Written by the build from the assembled document (hub/web/CMakeLists.txt).
extern const unsigned char dashboard_document[];
extern const std::size_t dashboard_document_size;
}  // namespace embedded

std::string_view builtin_dashboard() {
    return {reinterpret_cast<const char*>(embedded::dashboard_document), embedded::dashboard_document_size};
}

}  // namespace ks
