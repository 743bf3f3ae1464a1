// tevo-sim: boots the simulated handheld with the Tevo_Serial driver.
//   tevo-sim [--clock MODE]  the demo on the built-in default handheld
//   tevo-sim serve ...       keeps a handheld running for Linux programs (ptys, serial devices)
//   tevo-sim --version
#include <cstdio>
#include <cstring>
#include <string>

#include "demo.h"
#include "serve.h"
#include "version.h"

namespace {

// The whole text is one literal, joined by the compiler from its pieces, and it is passed to
// printf as the format with no arguments. A percent sign added to the help therefore has to be
// written twice, or printf would look for an argument that is not there.
void PrintHelp() {
    std::printf(
        "usage: tevo-sim [--help | --version]\n"
        "       tevo-sim [--clock MODE] [--speed FACTOR|max] [--vcd FILE [--vcd-limit SIZE]]\n"
        "       tevo-sim serve [options]\n"
        "\n"
        "Without a command, boots the default handheld (built in), prints its ports and shows the\n"
        "driver at work: GPS fixes and timing pulses on COM2, a loopback plug on COM4 and 64 KiB\n"
        "across a null-modem cable from COM1 to COM3. Exits 0 when all of it worked. It runs on the\n"
        "virtual clock unless told otherwise, and prints the transfer's progress on one line (a line\n"
        "per step when the output is not a terminal).\n"
        "\n"
        "Clock modes (--clock):\n"
        "  virtual   simulated time jumps ahead whenever every thread waits: runs as fast as it\n"
        "            computes, and line timing is exact (the demo's and the tests' default)\n"
        "  real      simulated time follows the wall clock but never runs ahead of a thread that\n"
        "            still has work; a late host makes the line wait instead of overrunning\n"
        "            (serve's default, for programs on ptys)\n"
        "  free      plain wall-clock time: host latency reaches the UART FIFOs\n"
        "  --speed max is the virtual clock; --speed FACTOR a real clock FACTOR times the wall's.\n"
        "\n"
        "serve: boots a handheld and keeps it running until SIGINT or SIGTERM.\n"
        "  --registry FILE        registry to boot from (default: the built-in handheld)\n"
        "  --save-registry FILE   write the registry there at shutdown\n"
        "  --wire COMn=WHAT       far end of COMn's cable: loopback, COMm (null modem), pty,\n"
        "                         tty:PATH[,BAUD] (a real serial device such as /dev/ttyUSB0 or\n"
        "                         one end of a pty pair; it follows the UART's rate and frame\n"
        "                         format, or keeps BAUD; real clock only), gps[:BAUD] (the GPS\n"
        "                         receiver, 38400 by default) or none\n"
        "  --expose COMn[=SET]    COMn's application side as a pty; SET like 115200,8N1,rtscts\n"
        "                         (flow rtscts, xonxoff or none)\n"
        "  --clock MODE           virtual, real (the default) or free\n"
        "  --speed FACTOR|max     real clock at FACTOR times the wall clock, or max (virtual)\n"
        "  --pty-file FILE        write COMn.app=/dev/pts/N and COMn.wire=/dev/pts/M lines there\n"
        "  --trace PORT           print PORT's register accesses and interrupts\n"
        "  --status SECONDS       every SECONDS, one line per port: bytes in and out, overruns,\n"
        "                         line errors, interrupts and the modem lines\n"
        "\n"
        "Waveforms (serve and the demo):\n"
        "  --vcd FILE             write the wired ports' lines to FILE as a Value Change Dump in\n"
        "                         simulated time (GTKWave, PulseView): per port TX and RX at bit\n"
        "                         level, RTS, CTS, DTR, DSR, DCD, RI and the UART's interrupt, and\n"
        "                         the GPS timing pulse; 1 ns timescale, one scope per port\n"
        "  --vcd-limit SIZE       stop writing at SIZE (default 256M; K, M, G are binary)\n");
}

}  // namespace

// Picks the command from the first argument alone: help and version are answered here, a missing
// argument or one starting with two dashes goes to the demo, and "serve" goes to the server. The
// demo and the server hand back the process's exit status, while an unknown word gives 2, the
// status RunServe also uses for options it cannot parse.
int main(int argc, char** argv) {
    // Recognised in first place only: "serve --help" passes by here and reaches the option parser
    // of serve. The argc test comes first because argv[1] is a null pointer when no argument was
    // given.
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        PrintHelp();
        return 0;
    }
    // Answered before any handheld is booted, so an ordinary return is enough, as for the help.
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("tevo-sim %s\n", tevo_sim::VersionText());
        return 0;
    }
    int status;
    // The demo has no command word, so its options start at argv[1]. The argc test must stay on
    // the left, since strncmp may not be given the null argv[1] of a bare call.
    if (argc == 1 || std::strncmp(argv[1], "--", 2) == 0) {
        // Drops the program name only: "tevo-sim --clock real" has argc 3 and hands over 2
        // arguments, a bare call hands over 0.
        status = tevo_sim::RunDemo(argc - 1, argv + 1);
    } else if (std::strcmp(argv[1], "serve") == 0) {
        // Drops the program name and the command: "tevo-sim serve --clock real" has argc 4 and
        // hands over 2 arguments.
        status = tevo_sim::RunServe(argc - 2, argv + 2);
    } else {
        std::fprintf(stderr, "tevo-sim: unknown command \"%s\" (try --help)\n", argv[1]);
        return 2;
    }
    // The GPS timing-pulse thread runs for the life of the process; leave without tearing down
    // the kernel objects it still waits on.
    std::fflush(stdout);
    // _Exit does not flush stdio buffers, so output still held there would be lost without these
    // two calls, for instance when stdout is a file or a pipe.
    std::fflush(stderr);
    // Skips static destructors and atexit handlers as well. Cleanup that must happen has to be
    // finished inside RunDemo or RunServe before they return.
    std::_Exit(status);
}
