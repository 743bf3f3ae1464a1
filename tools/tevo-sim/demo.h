// The default run: boot the default handheld and show the driver at work in a few seconds.
#pragma once

namespace tevo_sim {

// Returns the process exit status: 0 when every step worked.
int RunDemo();

}  // namespace tevo_sim
