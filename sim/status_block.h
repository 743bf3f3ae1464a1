// The platform status block: 240 bytes of 32-bit words shared by the platform's software. Word
// 0x60 bit 2 says whether a GPS receiver is fitted; the rest belongs to other components and is
// simply kept.
#pragma once

#include <cstdint>
#include <string>

#include "sim/board_map.h"
#include "sim/bus.h"
#include "sim/mutex.h"

namespace sim {

class StatusBlock : public BusDevice {
public:
    static constexpr std::uint32_t kLength = 0xF0;

    std::uint32_t Read(std::uint64_t offset, unsigned width) override;
    void Write(std::uint64_t offset, unsigned width, std::uint32_t value) override;
    std::string Name() const override { return "status-block"; }

    std::uint32_t Word(std::uint32_t offset) const;
    void SetWord(std::uint32_t offset, std::uint32_t value);
    bool GpsPresent() const {
        return (Word(board::kStatusGpsWordOffset) & board::kStatusGpsPresentBit) != 0;
    }
    void SetGpsPresent(bool present);
    // Writes that arrived over the bus (tests' SetWord is not counted).
    std::uint64_t BusWrites() const;

private:
    mutable Mutex mutex_;
    std::uint32_t words_[kLength / 4] TEVO_GUARDED_BY(mutex_) = {};
    std::uint64_t busWrites_ TEVO_GUARDED_BY(mutex_) = 0;
};

}  // namespace sim
