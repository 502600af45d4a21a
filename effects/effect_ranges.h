#pragma once
// The range of every effect parameter an operator may set: what the dashboard's controls offer,
// and for parameters it shows no control for, what the processors run with and still pass sound.
// The model stores any value (a file keeps what it holds); the hub's routes refuse a node whose
// live block leaves these ranges, so nothing they accept silences a source by accident.

#include <optional>
#include <string>

#include "effects/effect_chain.h"

namespace ks {

// The first parameter of the node's live block outside its range, as the text that names it:
// "\"gain_db\" must be within -24..24 (node \"n1\")" (list members as "bands[2].q"). Nothing when
// every parameter is within its range. Plug-in parameters and noise profiles are the plug-in's
// and the analyser's and are not limited.
std::optional<std::string> effect_range_fault(const EffectNode& node);

}  // namespace ks
