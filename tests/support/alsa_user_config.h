#pragma once
// A user ALSA configuration for the calling process, for tests that point ALSA's devices
// somewhere of their own without touching the machine's configuration.

#include <string>

namespace ks::test {

// Writes `text` to <folder>/alsa/asoundrc and sets XDG_CONFIG_HOME to `folder`. ALSA reads that
// file after the machine's own ones (including a default that a sound server's package installs),
// so the definitions there win; use "pcm.!name" to replace a whole definition. Takes effect at the
// next device open of this process and in the programs it starts afterwards.
void use_alsa_user_config(const std::string& folder, const std::string& text);

}  // namespace ks::test
