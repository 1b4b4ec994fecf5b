// Scoped locking of the driver's two mutexes.
//
// QMutex's contended path lives in the uninstrumented Qt library, so under
// ThreadSanitizer the guard tells the sanitizer about the acquire and release
// itself; without it every hand-over through the slow path reads as a race.
#ifndef BRENLOW_LOCKING_H
#define BRENLOW_LOCKING_H

#include <QtCore/QMutex>

#if defined(__SANITIZE_THREAD__)
#define BRENLOW_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BRENLOW_TSAN 1
#endif
#endif

#if defined(BRENLOW_TSAN)
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#endif

namespace brenlow {

class MutexLocker
{
public:
    explicit MutexLocker(QMutex &mutex) : mutex_(mutex)
    {
        mutex_.lock();
#if defined(BRENLOW_TSAN)
        __tsan_acquire(&mutex_);
#endif
    }

    ~MutexLocker()
    {
        unlock();
    }

    // Releases early; the destructor then does nothing.
    void unlock()
    {
        if (!locked_)
            return;
        locked_ = false;
#if defined(BRENLOW_TSAN)
        __tsan_release(&mutex_);
#endif
        mutex_.unlock();
    }

private:
    MutexLocker(const MutexLocker &) = delete;
    MutexLocker &operator=(const MutexLocker &) = delete;

    QMutex &mutex_;
    bool locked_ = true;
};

} // namespace brenlow

#endif
