// The mutexes of the host and the simulation, and their lock holders: std::mutex and
// std::shared_mutex with the annotations clang's thread-safety analysis reads (the standard
// library's own carry none). A condition variable waits on UniqueLock::Native().
#pragma once

#include <mutex>
#include <shared_mutex>

#include "sim/thread_annotations.h"

namespace sim {

class TEVO_CAPABILITY("mutex") Mutex {
public:
    void lock() TEVO_ACQUIRE() { mutex_.lock(); }
    void unlock() TEVO_RELEASE() { mutex_.unlock(); }
    bool try_lock() TEVO_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
    std::mutex& Native() { return mutex_; }

private:
    std::mutex mutex_;
};

// Holds the mutex for its scope.
class TEVO_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) TEVO_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() TEVO_RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
};

// Holds the mutex for its scope, and may let go of it and take it again meanwhile (waits).
class TEVO_SCOPED_CAPABILITY UniqueLock {
public:
    explicit UniqueLock(Mutex& mutex) TEVO_ACQUIRE(mutex) : lock_(mutex.Native()) {}
    ~UniqueLock() TEVO_RELEASE() = default;
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() TEVO_ACQUIRE() { lock_.lock(); }
    void unlock() TEVO_RELEASE() { lock_.unlock(); }
    std::unique_lock<std::mutex>& Native() { return lock_; }

private:
    std::unique_lock<std::mutex> lock_;
};

// Many readers or one writer.
class TEVO_CAPABILITY("shared mutex") SharedMutex {
public:
    void lock() TEVO_ACQUIRE() { mutex_.lock(); }
    void unlock() TEVO_RELEASE() { mutex_.unlock(); }
    void lock_shared() TEVO_ACQUIRE_SHARED() { mutex_.lock_shared(); }
    void unlock_shared() TEVO_RELEASE_SHARED() { mutex_.unlock_shared(); }

private:
    std::shared_mutex mutex_;
};

// Holds the shared mutex alone for its scope.
class TEVO_SCOPED_CAPABILITY WriterLock {
public:
    explicit WriterLock(SharedMutex& mutex) TEVO_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~WriterLock() TEVO_RELEASE() { mutex_.unlock(); }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

private:
    SharedMutex& mutex_;
};

// Holds the shared mutex as one of its readers for its scope.
class TEVO_SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(SharedMutex& mutex) TEVO_ACQUIRE_SHARED(mutex) : mutex_(mutex) { mutex_.lock_shared(); }
    ~ReaderLock() TEVO_RELEASE() { mutex_.unlock_shared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

private:
    SharedMutex& mutex_;
};

}  // namespace sim
