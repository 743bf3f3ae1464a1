// tevo-sim serve: a handheld kept running for Linux programs.
#pragma once

namespace tevo_sim {

// argv holds the options after "serve"; returns the exit status.
int RunServe(int argc, char** argv);

}  // namespace tevo_sim
