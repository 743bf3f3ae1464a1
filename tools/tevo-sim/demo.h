// The default run: boot the default handheld and show the driver at work in a few seconds.
#pragma once

namespace tevo_sim {

// argv holds the demo's options (--clock, --speed); returns the process exit status: 0 when every
// step worked, 2 for bad options.
int RunDemo(int argc, char** argv);

}  // namespace tevo_sim
