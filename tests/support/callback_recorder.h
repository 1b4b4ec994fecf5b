// The host callback as the unit tests install it: every notification is
// recorded, with whether the watched driver's mutexes were held at the time.
#ifndef BRENLOW_TEST_CALLBACK_RECORDER_H
#define BRENLOW_TEST_CALLBACK_RECORDER_H

#include "driver/driver_state.h"

#include <vector>

struct Notice
{
    int context;
    int tagId;
    int tagSub;
    int result;
    bool listLocked;
    bool imageLocked;
};

// One recorder per test program; a test clears it and names the driver whose
// mutexes the callback looks at.
inline std::vector<Notice> notices;
inline Brenlow *noticed = nullptr;

// tryLock from the thread that holds a non-recursive mutex fails.
inline bool isLocked(QMutex &mutex)
{
    if (!mutex.tryLock())
        return true;
    mutex.unlock();
    return false;
}

inline int BRENLOW_CALL recordNotice(int context, int tagId, int tagSub, int result)
{
    const bool list = noticed && isLocked(noticed->listMutex);
    const bool image = noticed && isLocked(noticed->imageMutex);
    notices.push_back(Notice{context, tagId, tagSub, result, list, image});
    return 0;
}

// Clears the record and installs recordNotice on `driver`.
inline void recordNoticesOf(Brenlow &driver)
{
    notices.clear();
    noticed = &driver;
    driver.hostCallback.store(&recordNotice);
}

#endif
