// The server's pthread lock types, in a form the lock annotations of
// common/cpp/thread_annotations.h can name: KyRwLock (a read-write lock) and
// KyPthreadMutex (a mutex that pthread condition variables wait on), and the
// scoped holders of each. The mutexes that need neither are KyMutex from that
// header.
//
// Both are plain structs over the pthread object, with no constructor of
// their own: a zeroed one (a static, or a slot cleared with memset) is the
// same as one set to the pthread initializer, exactly as the bare pthread
// object was. They cost nothing over it.
#pragma once

#include <pthread.h>

#include "thread_annotations.h"

struct CAPABILITY("rwlock") KyRwLock {
    pthread_rwlock_t rw;

    // For a lock in memory that is reused (a table slot): pthread_rwlock_init
    // and pthread_rwlock_destroy.
    void init() { pthread_rwlock_init(&rw, nullptr); }
    void destroy() { pthread_rwlock_destroy(&rw); }

    void lock() ACQUIRE() { pthread_rwlock_wrlock(&rw); }
    void lock_shared() ACQUIRE_SHARED() { pthread_rwlock_rdlock(&rw); }
    void unlock() RELEASE() { pthread_rwlock_unlock(&rw); }
    void unlock_shared() RELEASE_SHARED() { pthread_rwlock_unlock(&rw); }

    // Called first in a lambda that runs while its caller holds the lock
    // and waits for it to return (run_unless_oom, a visitor, the workers of
    // work_split_run or a thread joined before the hold ends): the analysis
    // checks a lambda's body on its own, as if no lock were held, so the
    // lambda names the hold it runs in. Nothing happens at run time.
    void assert_held() const ASSERT_CAPABILITY(this) {}
    void assert_held_shared() const ASSERT_SHARED_CAPABILITY(this) {}
};

struct CAPABILITY("mutex") KyPthreadMutex {
    pthread_mutex_t mu;

    void lock() ACQUIRE() { pthread_mutex_lock(&mu); }
    void unlock() RELEASE() { pthread_mutex_unlock(&mu); }
    // What pthread_cond_wait and pthread_cond_timedwait take; the caller
    // holds the lock, and holds it again when the wait returns.
    pthread_mutex_t* native() { return &mu; }
};

// Holds a KyPthreadMutex from construction to the end of its scope.
class SCOPED_CAPABILITY KyPthreadMutexLock {
  public:
    explicit KyPthreadMutexLock(KyPthreadMutex* m) ACQUIRE(m) : m_(m) { m_->lock(); }
    ~KyPthreadMutexLock() RELEASE() { m_->unlock(); }
    KyPthreadMutexLock(const KyPthreadMutexLock&) = delete;
    KyPthreadMutexLock& operator=(const KyPthreadMutexLock&) = delete;

  private:
    KyPthreadMutex* m_;
};

// RAII guards over a KyRwLock, shared and exclusive; unlock()
// lets go early.  A NULL lock is ignored.
class SCOPED_CAPABILITY RwReadGuard {
  public:
    explicit RwReadGuard(KyRwLock* l) ACQUIRE_SHARED(l) : l_(l) {
        if (l_) l_->lock_shared();
    }
    ~RwReadGuard() RELEASE() {
        if (l_) l_->unlock_shared();
    }
    void unlock() RELEASE() {
        if (l_) {
            l_->unlock_shared();
            l_ = nullptr;
        }
    }
    RwReadGuard(const RwReadGuard&) = delete;
    RwReadGuard& operator=(const RwReadGuard&) = delete;

  private:
    KyRwLock* l_;
};

class SCOPED_CAPABILITY RwWriteGuard {
  public:
    explicit RwWriteGuard(KyRwLock* l) ACQUIRE(l) : l_(l) {
        if (l_) l_->lock();
    }
    ~RwWriteGuard() RELEASE() {
        if (l_) l_->unlock();
    }
    void unlock() RELEASE() {
        if (l_) {
            l_->unlock();
            l_ = nullptr;
        }
    }
    RwWriteGuard(const RwWriteGuard&) = delete;
    RwWriteGuard& operator=(const RwWriteGuard&) = delete;

  private:
    KyRwLock* l_;
};
