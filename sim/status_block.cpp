/*
 * Keeps the words under one mutex shared by bus accesses and direct calls. Byte offsets are
 * divided by 4 to pick a word; past the end, writes are dropped, while reads give all ones on the
 * bus but 0 from Word.
 */
#include "sim/status_block.h"

namespace sim {

std::uint32_t StatusBlock::Read(std::uint64_t offset, unsigned width) {
    MutexLock lock(mutex_);
    if (offset >= kLength) return width == 1 ? 0xFFu : 0xFFFFFFFFu;
    const std::uint32_t word = words_[offset / 4];
    // Byte reads see the addressed byte of the word (the block is plain memory).
    return width == 1 ? ((word >> (8 * (offset % 4))) & 0xFFu) : word;
}

void StatusBlock::Write(std::uint64_t offset, unsigned width, std::uint32_t value) {
    if (offset >= kLength) return;
    MutexLock lock(mutex_);
    ++busWrites_;
    std::uint32_t& word = words_[offset / 4];
    if (width == 1) {
        const unsigned shift = 8 * (offset % 4);
        // At offset 0x61 the shift is 8, so only bits 8 to 15 change.
        word = (word & ~(0xFFu << shift)) | ((value & 0xFFu) << shift);
    } else {
        word = value;
    }
}

std::uint32_t StatusBlock::Word(std::uint32_t offset) const {
    MutexLock lock(mutex_);
    return offset < kLength ? words_[offset / 4] : 0;
}

void StatusBlock::SetWord(std::uint32_t offset, std::uint32_t value) {
    MutexLock lock(mutex_);
    if (offset < kLength) words_[offset / 4] = value;
}

void StatusBlock::SetGpsPresent(bool present) {
    MutexLock lock(mutex_);
    // One lock spans the read and the write; Word followed by SetWord could lose a bus write in
    // between.
    std::uint32_t& word = words_[board::kStatusGpsWordOffset / 4];
    word = present ? (word | board::kStatusGpsPresentBit) : (word & ~board::kStatusGpsPresentBit);
}

std::uint64_t StatusBlock::BusWrites() const {
    MutexLock lock(mutex_);
    return busWrites_;
}

}  // namespace sim
