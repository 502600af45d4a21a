/*
 * Cuts the last status frame out of captured terminal output by searching backwards for the
 * clear-to-end escape, then for the cursor-home before it.
 */
#include "tests/support/screen_frame.h"

#include "common/base/colour.h"

namespace ks::test {

std::string last_screen_frame(const std::string& output) {
    const size_t end = output.rfind("\33[J");
    if (end == std::string::npos) return {};
    const size_t start = output.rfind("\33[H", end);
    if (start == std::string::npos) return {};
    // The 3 skips the cursor-home escape itself.
    std::string frame = without_colour(output.substr(start + 3, end - start - 3));
    for (size_t at = frame.find("\33[K"); at != std::string::npos; at = frame.find("\33[K", at)) frame.erase(at, 3);
    std::erase(frame, '\r');
    return frame;
}

}  // namespace ks::test
