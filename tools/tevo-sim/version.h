// tevo-sim's version: the release number and the source it was built from.
#pragma once

namespace tevo_sim {

// "0.1.0 (git 4e99988)", or the number alone when the build did not come from a git checkout.
const char* VersionText();

}  // namespace tevo_sim
