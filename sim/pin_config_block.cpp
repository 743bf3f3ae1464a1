/*
 * Keeps register values and a log of writes side by side under one mutex, so a test can ask either
 * for the present value or for the sequence that led to it. Offsets past the block read as 0, and
 * writes there are neither stored nor logged.
 */
#include "sim/pin_config_block.h"

namespace sim {

std::uint32_t PinConfigBlock::Read(std::uint64_t offset, unsigned width) {
    MutexLock lock(mutex_);
    const std::uint32_t value = offset < kLength ? regs_[offset / 4] : 0;
    return width == 1 ? (value & 0xFFu) : value;
}

void PinConfigBlock::Write(std::uint64_t offset, unsigned width, std::uint32_t value) {
    if (offset >= kLength) return;
    MutexLock lock(mutex_);
    std::uint32_t& reg = regs_[offset / 4];
    reg = width == 1 ? ((reg & ~0xFFu) | (value & 0xFFu)) : value;
    // Logs the whole register after the merge: writing byte 0x56 at offset 4 over 0x1234 logs
    // offset 4 with 0x1256.
    writes_.push_back({static_cast<std::uint32_t>(offset & ~std::uint64_t{3}), reg});
}

std::uint32_t PinConfigBlock::Register(std::uint32_t offset) const {
    MutexLock lock(mutex_);
    return offset < kLength ? regs_[offset / 4] : 0;
}

std::vector<PinConfigBlock::RegisterWrite> PinConfigBlock::Writes() const {
    MutexLock lock(mutex_);
    return writes_;
}

std::vector<std::uint32_t> PinConfigBlock::WritesTo(std::uint32_t offset) const {
    MutexLock lock(mutex_);
    std::vector<std::uint32_t> out;
    for (const RegisterWrite& w : writes_) {
        if (w.offset == (offset & ~3u)) out.push_back(w.value);
    }
    return out;
}

std::optional<std::uint32_t> PinConfigBlock::LastWrite(std::uint32_t offset) const {
    // WritesTo takes mutex_ itself, so it must not be held here.
    const std::vector<std::uint32_t> values = WritesTo(offset);
    if (values.empty()) return std::nullopt;
    return values.back();
}

void PinConfigBlock::ClearLog() {
    MutexLock lock(mutex_);
    writes_.clear();
}

}  // namespace sim
