// Small value builders and image views shared by the unit tests.
#ifndef BRENLOW_TEST_VALUES_H
#define BRENLOW_TEST_VALUES_H

#include "driver/areas.h"
#include "image/register_image.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <initializer_list>
#include <utility>

// The bytes given, e.g. bytes({2, 1}).
inline QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray b;
    for (int v : values)
        b.append(char(v));
    return b;
}

// The bytes of the image that belong to area t; null for no area.
inline std::pair<const char *, size_t> storeBytes(const brenlow::RegisterImage &image, int t)
{
    int n = 0;
    if (const quint8 *b = brenlow::bitStore(image, t, &n))
        return {reinterpret_cast<const char *>(b), size_t(n)};
    if (const quint16 *w = brenlow::wordStore(image, t, &n))
        return {reinterpret_cast<const char *>(w), size_t(n) * 2};
    if (const quint32 *c = brenlow::counterStore(image, t, &n))
        return {reinterpret_cast<const char *>(c), size_t(n) * 4};
    return {nullptr, 0};
}

// Byte i of bit area t's store, word i of word area t, counter i of "CV32".
inline quint8 &imageByte(brenlow::RegisterImage &image, int t, int i)
{
    return brenlow::bitStore(image, t, nullptr)[i];
}
inline quint16 &imageWord(brenlow::RegisterImage &image, int t, int i)
{
    return brenlow::wordStore(image, t, nullptr)[i];
}
inline quint32 &imageCounter(brenlow::RegisterImage &image, int t, int i)
{
    return brenlow::counterStore(image, t, nullptr)[i];
}

// An address text, e.g. addressText(100).
inline QString addressText(int n)
{
    return QString::number(n);
}

// A text as the host passes it, e.g. text("D").
inline QString text(const char *s)
{
    return QString::fromLatin1(s);
}

// The name of area areaType as the host spells it.
inline QString name(int areaType)
{
    return QString::fromLatin1(brenlow::areaName(areaType));
}

// A host variable item of `count` units at `address` of area areaType.
inline HostVarItem item(int areaType, int address, int count)
{
    HostVarItem it = {};
    it.areaType = quint8(areaType);
    it.address = addressText(address);
    it.areaName = name(areaType);
    it.count = count;
    return it;
}

#endif
