// How the fuzz targets read their bytes: a first byte of flags, then fields
// separated by '\n', so that seed files stay readable.
#ifndef QRAFUZZINPUT_P_H
#define QRAFUZZINPUT_P_H

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// A property the function under test must keep; a fuzzer reports the abort
// as a crash and keeps the input.
#define QRA_FUZZ_CHECK(condition)                                                                  \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition);  \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)

class QraFuzzInput
{
public:
    QraFuzzInput(const uint8_t *data, size_t size)
        : mBytes(QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size)))
    { }

    // The first byte, once; 0 for an empty input.
    uint8_t flags()
    {
        if (mPos >= mBytes.size())
            return 0;
        return uint8_t(mBytes.at(mPos++));
    }

    bool atEnd() const { return mPos >= mBytes.size(); }

    // The next field as raw bytes; empty once the input is used up.
    QByteArray bytes()
    {
        if (atEnd())
            return QByteArray();
        int end = mBytes.indexOf('\n', mPos);
        if (end < 0)
            end = mBytes.size();
        // A copy: fromRawData() would leave it pointing into the fuzzer's buffer.
        const QByteArray field(mBytes.constData() + mPos, end - mPos);
        mPos = end + 1;
        return field;
    }

    QString text()
    {
        const QByteArray field = bytes();
        if (!mUtf16)
            return QString::fromUtf8(field);
        // Any code unit, lone surrogates included; an odd last byte is dropped.
        QString units(field.size() / 2, Qt::Uninitialized);
        std::memcpy(units.data(), field.constData(), size_t(units.size()) * 2);
        return units;
    }

    // From now on text() reads each field as raw UTF-16 code units (little
    // endian) rather than UTF-8, which can hold no lone surrogate.
    void setUtf16(bool on) { mUtf16 = on; }

    QStringList remainingTexts()
    {
        QStringList texts;
        while (!atEnd())
            texts.append(text());
        return texts;
    }

    // Whatever has not been read, as one piece.
    QByteArray rest()
    {
        if (atEnd())
            return QByteArray();
        const QByteArray tail(mBytes.constData() + mPos, mBytes.size() - mPos);
        mPos = mBytes.size();
        return tail;
    }

private:
    QByteArray mBytes;
    int mPos = 0;
    bool mUtf16 = false;
};

#endif // QRAFUZZINPUT_P_H
