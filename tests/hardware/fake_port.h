// A port object that plays the UART for the base class: it records the pure operations the base
// calls and answers with scripted results. Calls arriving after the derived part was torn down are
// counted as late calls, which is what a half-destroyed object would see.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "driver/hardware/uart_port.h"

class FakePort : public UartPort {
public:
    FakePort(LPCWSTR activeKeyPath, PortDevice* device = nullptr, HardwareObject* object = nullptr)
        : UartPort(activeKeyPath, device, object) {}
    ~FakePort() override {
        // A well-behaved derived class stops everything that can enter it before releasing.
        if (shutdownInDestructor) Shutdown();
        released = true;
    }

    void SaveHardwareState() override {
        Enter();
        saves++;
        Record("Save");
    }
    void RestoreHardwareState() override {
        Enter();
        restores++;
        Record("Restore");
    }

    BOOL EnableTransmitter(BOOL enable) override { return Log(enable ? "Tx+" : "Tx-"); }
    DWORD TxIntrHandler(const BYTE*, DWORD* count) override {
        if (count) *count = 0;
        return 0;
    }
    BOOL TransmitCommChar(BYTE) override { return TRUE; }
    BOOL EnableTxInterrupt(BOOL) override { return TRUE; }
    DWORD ClearTxFifo() override {
        Log("ClearTx");
        return 0;
    }
    BOOL EnableReceiver(BOOL enable) override { return Log(enable ? "Rx+" : "Rx-"); }
    DWORD RxIntrHandler(BYTE*, DWORD* count) override {
        if (count) *count = 0;
        return 0;
    }
    DWORD ClearRxFifo() override {
        Log("ClearRx");
        return 0;
    }
    BOOL EnableModemInterrupt(BOOL enable) override { return Log(enable ? "Modem+" : "Modem-"); }
    DWORD ModemIntrHandler() override { return 0; }
    DWORD GetModemStatus() override {
        Enter();
        modemStatusReads++;
        return modemStatus.load();
    }
    BOOL SetDtr(BOOL) override { return TRUE; }
    BOOL SetRts(BOOL) override { return TRUE; }
    BOOL EnableLineInterrupt(BOOL enable) override { return Log(enable ? "Line+" : "Line-"); }
    DWORD LineIntrHandler() override { return 0; }
    BOOL SetBreak(BOOL) override { return TRUE; }
    BOOL SetBaudRate(DWORD baud, BOOL infrared) override {
        Log("Baud " + std::to_string(baud) + (infrared ? " ir" : ""));
        return baud != refusedBaud;
    }
    BOOL SetByteSize(DWORD bits) override {
        Log("Bits " + std::to_string(bits));
        return bits != refusedByteSize;
    }
    BOOL SetParity(DWORD parity) override {
        Log("Parity " + std::to_string(parity));
        return parity != refusedParity;
    }
    BOOL SetStopBits(DWORD stopBits) override {
        Log("Stop " + std::to_string(stopBits));
        return stopBits != refusedStopBits;
    }

    // The operations the base called, in order (Save/Restore included).
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    void ClearCalls() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }

    std::atomic<DWORD> modemStatus{0};
    std::atomic<int> saves{0};
    std::atomic<int> restores{0};
    std::atomic<int> modemStatusReads{0};
    DWORD refusedBaud = 0xFFFFFFFFu;
    DWORD refusedByteSize = 0xFFFFFFFFu;
    DWORD refusedParity = 0xFFFFFFFFu;
    DWORD refusedStopBits = 0xFFFFFFFFu;

    // Calls into the derived part after its teardown began (must stay 0).
    static std::atomic<int> lateCalls;
    std::atomic<bool> released{false};
    bool shutdownInDestructor = true;

private:
    void Enter() {
        if (released.load()) lateCalls++;
    }
    void Record(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(name);
    }
    BOOL Log(const std::string& name) {
        Enter();
        Record(name);
        return TRUE;
    }

    std::mutex mutex_;
    std::vector<std::string> calls_;
};
