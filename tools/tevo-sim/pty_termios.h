// Reading a pty program's line settings from the master side.
#pragma once

namespace tevo_sim {

struct PtyLineSettings {
    unsigned baud = 0;  // exact rate
    bool rtscts = false;
    bool xonxoff = false;
};

// The settings the program on the other side last set (TCGETS2 on the master).
bool ReadPtyLineSettings(int masterFd, PtyLineSettings* settings);
// Puts the master in packet mode with EXTPROC, so each tcsetattr of the program is reported.
bool FollowPtySettings(int masterFd);

}  // namespace tevo_sim
