#pragma once
// Readers of the hosted-plug-in and noise-removal blocks in the form an editor's patch needs
// (internal to effects/): keys absent from the patch keep their values, and the parameter list
// or noise profile is replaced only by an array, so moving one slider loses no captured state.

#include "effects/effect_blocks.h"

namespace ks::detail {

void patch_au_host(AuHostEffect& block, const json& patch);
void patch_noise_removal(NoiseRemovalEffect& block, const json& patch);

}  // namespace ks::detail
