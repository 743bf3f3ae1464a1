// tevo-sim: boots the simulated handheld with the Tevo_Serial driver.
//   tevo-sim            the demo on the built-in default handheld
//   tevo-sim serve ...  keeps a handheld running for Linux programs (ptys)
#include <cstdio>
#include <cstring>
#include <string>

#include "demo.h"
#include "serve.h"

namespace {

void PrintHelp() {
    std::printf(
        "usage: tevo-sim [--help]\n"
        "       tevo-sim serve [options]\n"
        "\n"
        "With no arguments, boots the default handheld (built in), prints its ports and shows the\n"
        "driver at work: GPS fixes and timing pulses on COM2, a loopback plug on COM4 and 64 KiB\n"
        "across a null-modem cable from COM1 to COM3. Exits 0 when all of it worked.\n"
        "\n"
        "serve: boots a handheld and keeps it running until SIGINT or SIGTERM.\n"
        "  --registry FILE        registry to boot from (default: the built-in handheld)\n"
        "  --save-registry FILE   write the registry there at shutdown\n"
        "  --wire COMn=WHAT       far end of COMn's cable: loopback, COMm (null modem), pty,\n"
        "                         gps[:BAUD] (the GPS receiver, 38400 by default) or none\n"
        "  --expose COMn[=SET]    COMn's application side as a pty; SET like 115200,8N1,rtscts\n"
        "                         (flow rtscts, xonxoff or none)\n"
        "  --speed FACTOR|max     speed of the simulated lines (1 = real time, the default)\n"
        "  --pty-file FILE        write COMn.app=/dev/pts/N and COMn.wire=/dev/pts/M lines there\n"
        "  --trace PORT           print PORT's register accesses and interrupts\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        PrintHelp();
        return 0;
    }
    int status;
    if (argc == 1) {
        status = tevo_sim::RunDemo();
    } else if (std::strcmp(argv[1], "serve") == 0) {
        status = tevo_sim::RunServe(argc - 2, argv + 2);
    } else {
        std::fprintf(stderr, "tevo-sim: unknown command \"%s\" (try --help)\n", argv[1]);
        return 2;
    }
    // The GPS timing-pulse thread runs for the life of the process; leave without tearing down
    // the kernel objects it still waits on.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
