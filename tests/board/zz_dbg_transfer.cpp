/*
 * Sends 4096 bytes from port 1 to port 3 over a simulated null-modem cable and prints the UART
 * registers and counters before and after, to be read by hand. Both ports get the same line
 * settings first; then a second thread writes while the test thread reads for up to 3 seconds.
 * Only the set-up is asserted: the number of bytes received is printed, not checked.
 */
#include <gtest/gtest.h>
#include <thread>
#include <cstdio>
#include "tests/board/board_boot.h"
using board_test::BoardBoot;
static void Dump(const char* n, sim::UartModel& u) {
  auto s = u.State();
  std::printf("%s ier=%02x iir=%02x fcr=%02x lcr=%02x mcr=%02x lsr=%02x msr=%02x div=%u rx=%zu tx=%zu unit=%d clk=%d drv=%d irq=%d out=%02x in=%02x\n", n, s.ier, s.iir, s.fcr, s.lcr, s.mcr, s.lsr, s.msr, s.divisor, s.rxFifo.size(), s.txFifo.size(), s.unitEnabled, s.clockEnabled, s.lineDriverEnabled, s.irqAsserted, s.cableOutputs.Bits(), s.inputs.Bits());
  auto c = u.Counters();
  std::printf("   sent=%lu recv=%lu irqs=%lu over=%lu drop=%lu\n", c.bytesSent, c.bytesReceived, c.interruptsRaised, c.overruns, c.charactersDropped);
}
TEST(Dbg, OneWay) {
  BoardBoot boot;
  boot.hw().ConnectNullModem(1, 3);
  boot.hw().SetUnthrottled();
  boot.hw().SetPacing(sim::LineClock::Pacing::On);
  ASSERT_NE(boot.Init(1), 0u); ASSERT_NE(boot.Init(3), 0u);
  auto a = boot.Open(1), b = boot.Open(3);
  for (auto h : {a, b}) {
    DCB dcb{}; DWORD r=0;
    COM_IOControl(h, IOCTL_SERIAL_GET_DCB, nullptr, 0, (PBYTE)&dcb, sizeof dcb, &r);
    dcb.BaudRate = 921600; dcb.fBinary=1;
    // Setting the environment variable FLOW, even to an empty value, turns on the RTS/CTS
    // handshake for both ports.
    if (getenv("FLOW")) { dcb.fOutxCtsFlow=1; dcb.fRtsControl=RTS_CONTROL_HANDSHAKE; }
    ASSERT_TRUE(COM_IOControl(h, IOCTL_SERIAL_SET_DCB, (PBYTE)&dcb, sizeof dcb, nullptr,0,nullptr));
    // A read ends after a 20 ms gap between bytes or 200 ms in total, so the loop below keeps
    // getting back to its deadline check.
    COMMTIMEOUTS t{20,0,200,0,0};
    COM_IOControl(h, IOCTL_SERIAL_SET_TIMEOUTS, (PBYTE)&t, sizeof t, nullptr,0,nullptr);
  }
  Dump("com1", boot.hw().Uart(1)); Dump("com3", boot.hw().Uart(3));
  std::vector<uint8_t> data(4096, 0x41), got;
  std::thread w([&]{ DWORD n = COM_Write(a, data.data(), data.size()); std::printf("wrote %u\n", n); });
  std::vector<uint8_t> buf(4096);
  auto dl = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (got.size() < data.size() && std::chrono::steady_clock::now() < dl) {
    DWORD n = COM_Read(b, buf.data(), buf.size()); if (n == MAXDWORD) break; got.insert(got.end(), buf.begin(), buf.begin()+n);
  }
  std::printf("got %zu\n", got.size());
  Dump("com1", boot.hw().Uart(1)); Dump("com3", boot.hw().Uart(3));
  // The write has no time limit of its own, so one that is still blocked must be aborted or the
  // join would not return.
  DWORD p = PURGE_TXABORT; COM_IOControl(a, IOCTL_SERIAL_PURGE, (PBYTE)&p, 4, nullptr,0,nullptr);
  w.join();
}
