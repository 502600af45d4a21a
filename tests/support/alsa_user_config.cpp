#include "tests/support/alsa_user_config.h"

#include <alsa/asoundlib.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/temp_dir.h"

namespace ks::test {

void use_alsa_user_config(const std::string& folder, const std::string& text) {
    std::filesystem::create_directories(folder + "/alsa");
    write_file(folder + "/alsa/asoundrc", text);
    ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    // A configuration this process read before is read anew at the next open.
    snd_config_update_free_global();
}

}  // namespace ks::test
