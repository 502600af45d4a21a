#pragma once

#include <string>
#include <vector>

namespace ks {

// Appends to `paths` every file below `folder` (subfolders at any depth, links followed) whose
// name ends in ".json", depth first, each folder in the order the file system lists it. Folders
// that cannot be read add nothing and are not reported. A folder reached a second time (a link
// back to an ancestor, or a second link to the same folder) is not walked again.
void find_sidecars(const std::string& folder, std::vector<std::string>& paths);

}  // namespace ks
