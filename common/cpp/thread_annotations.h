// Lock annotations the compiler checks, and the annotated lock types they need.
//
// Under clang with -Wthread-safety, a member marked GUARDED_BY(mu) may be
// read or written only while mu is held, a function marked REQUIRES(mu) may
// be called only with mu held, and a function marked EXCLUDES(mu) only
// without it; a breach is a warning (an error under -Werror). Under any other
// compiler the macros are empty and the code is the same.
//
// The standard mutex carries no annotation in the library the programs build
// with, so the checked locks are the two types below: KyMutex (a std::mutex)
// with its scoped guard KyMutexLock and KyCondVar to wait on it, and
// KySharedMutex (a std::shared_mutex) with KyWriteLock and KyReadLock. Each
// costs nothing over the type it wraps.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define KY_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KY_THREAD_ANNOTATION(x)
#endif

// On a type: it is a lock (a "capability" of the given kind).
#define CAPABILITY(kind) KY_THREAD_ANNOTATION(capability(kind))
// On an RAII type: it holds a lock for its lifetime.
#define SCOPED_CAPABILITY KY_THREAD_ANNOTATION(scoped_lockable)
// On a member or global: read or written only with the lock held.
#define GUARDED_BY(x) KY_THREAD_ANNOTATION(guarded_by(x))
// On a pointer: what it points to is reached only with the lock held.
#define PT_GUARDED_BY(x) KY_THREAD_ANNOTATION(pt_guarded_by(x))
// On a function: the caller holds the lock (exclusively, or at least shared).
#define REQUIRES(...) KY_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KY_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: it takes or lets go of the lock.
#define ACQUIRE(...) KY_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KY_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KY_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KY_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// On a function: the lock is held when it returns (it checks nothing; for a
// hold the analysis cannot see, such as a caller's around a lambda).
#define ASSERT_CAPABILITY(x) KY_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) KY_THREAD_ANNOTATION(assert_shared_capability(x))
// On a function: it takes the lock when it returns the given value.
#define TRY_ACQUIRE(...) KY_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: the caller does not hold the lock (the function takes it).
#define EXCLUDES(...) KY_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function the analysis cannot follow: not checked.
#define NO_THREAD_SAFETY_ANALYSIS KY_THREAD_ANNOTATION(no_thread_safety_analysis)

class CAPABILITY("mutex") KyMutex {
  public:
    KyMutex() = default;
    KyMutex(const KyMutex&) = delete;
    KyMutex& operator=(const KyMutex&) = delete;

    void lock() ACQUIRE() { mu_.lock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
    // Tells the analysis that the mutex is held where it cannot see the hold:
    // in a lambda run inside its caller's hold (a lambda's body is checked on
    // its own, as if no lock were held), or past a hand-over through a
    // std::unique_lock. Nothing happens at run time.
    void assert_held() const ASSERT_CAPABILITY(this) {}
    void unlock() RELEASE() { mu_.unlock(); }

  private:
    friend class KyCondVar;
    std::mutex mu_;
};

// Holds a KyMutex from construction to the end of its scope.
class SCOPED_CAPABILITY KyMutexLock {
  public:
    explicit KyMutexLock(KyMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~KyMutexLock() RELEASE() { mu_.unlock(); }
    KyMutexLock(const KyMutexLock&) = delete;
    KyMutexLock& operator=(const KyMutexLock&) = delete;

  private:
    KyMutex& mu_;
};

// A std::condition_variable waited on by a holder of a KyMutex: wait lets go
// of the mutex while it sleeps and holds it again when it returns. A wait for
// a condition is written as the loop `while (!cond) cv.wait(mu);`, so that
// the analysis sees the condition read with the mutex held.
class KyCondVar {
  public:
    void wait(KyMutex& mu) REQUIRES(mu) {
        std::unique_lock<std::mutex> held(mu.mu_, std::adopt_lock);
        cv_.wait(held);
        held.release();  // still held: the caller's guard lets go of it
    }
    void notify_one() { cv_.notify_one(); }
    void notify_all() { cv_.notify_all(); }

  private:
    std::condition_variable cv_;
};

class CAPABILITY("shared mutex") KySharedMutex {
  public:
    KySharedMutex() = default;
    KySharedMutex(const KySharedMutex&) = delete;
    KySharedMutex& operator=(const KySharedMutex&) = delete;

    void lock() ACQUIRE() { mu_.lock(); }
    void unlock() RELEASE() { mu_.unlock(); }
    void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

  private:
    std::shared_mutex mu_;
};

// Holds a KySharedMutex exclusively for its scope.
class SCOPED_CAPABILITY KyWriteLock {
  public:
    explicit KyWriteLock(KySharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~KyWriteLock() RELEASE() { mu_.unlock(); }
    KyWriteLock(const KyWriteLock&) = delete;
    KyWriteLock& operator=(const KyWriteLock&) = delete;

  private:
    KySharedMutex& mu_;
};

// Holds a KySharedMutex shared for its scope.
class SCOPED_CAPABILITY KyReadLock {
  public:
    explicit KyReadLock(KySharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
    ~KyReadLock() RELEASE() { mu_.unlock_shared(); }
    KyReadLock(const KyReadLock&) = delete;
    KyReadLock& operator=(const KyReadLock&) = delete;

  private:
    KySharedMutex& mu_;
};
