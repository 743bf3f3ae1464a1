// A pseudo-terminal owned by tevo-sim: the master for the bridge, and one descriptor of the other
// end kept open so the master never sees a hang-up while no program has the device open.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

namespace tevo_sim {

class Pty {
public:
    Pty() = default;
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // Creates the pair with the other end in raw mode (no echo, no line editing).
    bool Open(std::string* error);
    int Master() const { return master_; }
    const std::string& Path() const { return path_; }
    void Close();
    // Writes everything to the master (non-blocking), waiting for room; false once stop is set or
    // the pty fails.
    bool WriteAll(const void* data, std::size_t length, const std::atomic<bool>& stop);

private:
    int master_ = -1;
    int keeper_ = -1;
    std::string path_;
};

}  // namespace tevo_sim
