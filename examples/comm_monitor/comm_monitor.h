// comm_monitor: a small handheld application that watches a serial port and reports what happens
// on it. Written against the platform's comm API only, so it builds unchanged for the handheld.
#pragma once

#include <windows.h>
#include <stdio.h>

// Opens the port (e.g. L"COM4:") at baudRate 8N1, greets the far end with "READY\r\n" and reports, one line each on out: every text
// line received ("line: TEXT", acknowledged to the sender with "ACK TEXT\r\n"), breaks, line
// errors and modem-line changes. Returns after a received line "BYE" or when the port goes away,
// with the number of lines received; MAXDWORD when the port could not be set up.
DWORD CommMonitor(LPCWSTR portName, DWORD baudRate, FILE* out);
