// Small helpers over the application comm API shared by the demo and the bridges.
#pragma once

#include <string>

#include "devmgr/comm_api.h"

namespace tevo_sim {

struct PortSettings {
    DWORD baud = 115200;
    BYTE dataBits = 8;
    BYTE parity = NOPARITY;
    BYTE stopBits = ONESTOPBIT;
    enum class Flow { None, RtsCts, XonXoff } flow = Flow::None;
};

// "115200,8N1,rtscts" (flow: rtscts, xonxoff or none; every part after the rate optional).
bool ParsePortSettings(const std::string& text, PortSettings* settings, std::string* error);
std::string ToString(const PortSettings& settings);

// Opens "COMn:" for reading and writing; INVALID_HANDLE_VALUE with a message on failure.
HANDLE OpenPort(int com, std::string* error);
// Applies the settings to the port's DCB.
bool ApplySettings(HANDLE port, const PortSettings& settings, std::string* error);
// Read time-outs: return as soon as anything arrived, or after waitMs of silence.
bool SetReturnAfter(HANDLE port, DWORD waitMs);
std::string LastErrorText(const char* what);

}  // namespace tevo_sim
