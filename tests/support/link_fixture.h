// A link context of its own for tests of the frame builders, and the hex
// form in which the tests write and print frames.
#ifndef BRENLOW_TEST_LINK_FIXTURE_H
#define BRENLOW_TEST_LINK_FIXTURE_H

#include "link/link_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

// "02 30 31" -> the bytes 0x02 0x30 0x31; spaces are skipped.
inline QByteArray fromHex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text));
}

// Lower-case hex digits of the bytes, without spaces.
inline std::string hex(const QByteArray &b)
{
    return std::string(b.toHex().constData());
}

class LinkFixture : public ::testing::Test
{
protected:
    // The frame a builder queued; fails the test when none or more than one,
    // and gives an empty record when none.
    const FrameRecord &only() const
    {
        if (frames.isEmpty()) {
            ADD_FAILURE() << "no frame queued";
            static const FrameRecord none;
            return none;
        }
        EXPECT_EQ(frames.size(), 1) << "more than one frame queued";
        return *frames.headFrame();
    }

    brenlow::FrameQueue frames;
    ComInfo com = {};
    std::unique_ptr<brenlow::RegisterImage> image{new brenlow::RegisterImage};
    QMutex imageMutex;
    std::atomic<bool> commFailed{false};
    brenlow::LinkContext target{frames, com, *image, imageMutex, commFailed};
};

#endif
