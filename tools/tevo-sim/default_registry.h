// The default handheld's registry (config/handheld.reg), built into the programs that boot it.
#pragma once

#include <string_view>

namespace tevo_sim {

std::string_view DefaultRegistryText();

}  // namespace tevo_sim
