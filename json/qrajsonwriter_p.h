// Compact JSON text written straight into a growable buffer, byte for byte
// what QJsonDocument::toJson(Compact) gives for the same values: Qt's
// escapes (\b \f \n \r \t, \u00XX for the other controls, a lone surrogate
// as its \uXXXX escape), UTF-8 for the rest, numbers as Qt formats them.
// For the outputs written often enough that building a QJsonObject first
// costs more than the work around it; the caller lays out the keys and the
// punctuation (Qt's order of keys in an object is sorted).
//
// Writing goes through a pointer into room made ahead: QByteArray::append
// checks its sharing and its room and terminates the text at every call,
// which for a text of many short values costs as much as the values.
#ifndef QRAJSONWRITER_P_H
#define QRAJSONWRITER_P_H

#include <QtCore/QByteArray>
#include <QtCore/QStringView>

#include <cstring>

class QraJsonWriter
{
public:
    // estimate: the bytes the whole text is expected to take.
    explicit QraJsonWriter(qsizetype estimate = 256);
    Q_DISABLE_COPY(QraJsonWriter) // the cursor points into its own buffer

    // Bytes that are JSON already: punctuation, keys with their quotes, literals.
    template<size_t N> void put(const char (&text)[N]) { put(text, qsizetype(N - 1)); }
    void put(const char *bytes, qsizetype size)
    {
        std::memcpy(room(size), bytes, size_t(size));
        m_at += size;
    }
    void put(const QByteArray &bytes) { put(bytes.constData(), bytes.size()); }
    void put(char c)
    {
        *room(1) = c;
        ++m_at;
    }

    // A JSON string of UTF-16 text, any code units at all. Every unit takes
    // at least one byte, so room for one byte a unit is made once: plain
    // ASCII, nearly every text, is copied here without another check.
    void string(QStringView text)
    {
        const char16_t *src = text.utf16();
        const char16_t *const end = src + text.size();
        char *p = room(text.size() + 2);
        *p++ = '"';
        while (src != end && *src < 0x80 && *src >= 0x20 && *src != '"' && *src != '\\')
            *p++ = char(*src++);
        if (src != end)
            p = escapedTail(p, src, end);
        *p++ = '"';
        m_at = p;
    }
    // A JSON string of well-formed UTF-8 (as a SQLite text column may hold),
    // the same way.
    void utf8String(const char *bytes, qsizetype size)
    {
        const char *const end = bytes + size;
        char *p = room(size + 2);
        *p++ = '"';
        while (bytes != end && static_cast<unsigned char>(*bytes) >= 0x20 && *bytes != '"'
               && *bytes != '\\')
            *p++ = *bytes++;
        if (bytes != end)
            p = escapedTail(p, bytes, end);
        *p++ = '"';
        m_at = p;
    }
    void integer(qint64 value);

    // For a caller that lays out room of its own (rows written in place):
    // the same texts at out, which has room for maxUtf8String(size) or
    // MaxInteger bytes; each returns the end of what it wrote.
    static constexpr qsizetype maxUtf8String(qsizetype size) { return 2 + 6 * size; }
    static constexpr qsizetype MaxInteger = 20; // "-9223372036854775808"
    static char *writeUtf8String(char *out, const char *bytes, qsizetype size);
    static char *writeInteger(char *out, qint64 value);
    // As Qt writes a double: integral values in full, others shortest, and
    // null for what JSON cannot hold (infinities, NaN).
    void number(double value);

    qsizetype size() const { return m_at - m_text.constData(); }
    // The text, once: nothing is written after it.
    QByteArray take();

private:
    // Room for at least n more bytes at m_at.
    char *room(qsizetype n)
    {
        if (m_end - m_at < n)
            grow(n);
        return m_at;
    }
    void grow(qsizetype n);
    char *escapedTail(char *p, const char16_t *src, const char16_t *end);
    char *escapedTail(char *p, const char *bytes, const char *end);

    QByteArray m_text;
    char *m_at = nullptr;
    char *m_end = nullptr;
};

#endif // QRAJSONWRITER_P_H
