/*
 * Turns a spool entry into the bytes and the name of its file and back again, and does the
 * arithmetic of expiry, bounds and waiting. encodeEntry and decodeEntry mirror each other line by
 * line. A name grows from writerUniquePart through readyName to claimName, and parseEntryName
 * takes it apart in the reverse order. Builder and parser share the widths and marks below, which
 * are also the format of files already on disk: change one side and those files stop being
 * readable. Nothing here touches a file or reads a clock.
 */
#include "spoolentry.h"

#include "uuid.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace brevant {

namespace {

const char kMagic[] = "brevant-spool 1\n";
constexpr int kTimeDigits = 15;
// The longest part that writerUniquePart and readyName make with a 16-digit tag is 12 + 1 + 25 +
// 16 + 9 = 63 characters.
constexpr size_t kMaxUnique = 64;
constexpr char kProductMark = 'p'; // never in the hex of a writer's own unique part
constexpr size_t kProductTagSize = 9; // the mark and 8 hex digits
constexpr size_t kCounterDigits = 12;
constexpr char kRunMark = 'r'; // never in the hex of the counter before it
// 3 zero bits and 122 random ones are 125 bits, exactly 25 digits of 5 bits.
constexpr size_t kRunDigits = 25;
const char kRunAlphabet[] = "0123456789abcdefghijklmnopqrstuv";
constexpr int64_t kMinBackoffMs = 1000;
constexpr int64_t kMaxBackoffMs = 5 * 60 * 1000;
constexpr int64_t kMaxRetryAfterMs = 24LL * 3600 * 1000;

// The start value and the multiplier belong to the file format: decodeEntry compares this sum with
// the stored one, so entries on disk would stop decoding if either changed. The cast to unsigned
// char keeps the result the same where char is signed.
uint64_t fnv1a(std::string_view bytes)
{
    uint64_t h = 1469598103934665603ULL;
    for (const char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    return h;
}

// Collects the digits from the last to the first, then writes them reversed. The do loop gives "0"
// for zero, and `minDigits` pads but does not cut: 1500 with 15 becomes 000000000001500.
void appendDecimal(std::string &out, uint64_t value, int minDigits = 1)
{
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    for (int i = n; i < minDigits; ++i)
        out += '0';
    while (n > 0)
        out += digits[--n];
}

// Writes exactly `digits` digits; higher bits of the value are dropped.
void appendHex(std::string &out, uint64_t value, int digits)
{
    static const char hex[] = "0123456789abcdef";
    for (int i = digits - 1; i >= 0; --i)
        out += hex[(value >> (4 * i)) & 0xf];
}

// At most 19 digits, so the sum cannot overflow 64 bits. Signs and spaces are refused, leading
// zeros accepted.
std::optional<uint64_t> parseDecimal(std::string_view text, size_t maxDigits = 19)
{
    if (text.empty() || text.size() > maxDigits)
        return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

// Takes the exact width and lower case alone, as appendHex writes it.
std::optional<uint64_t> parseHex(std::string_view text, size_t digits)
{
    if (text.size() != digits)
        return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            return std::nullopt;
        value = value * 16 + static_cast<uint64_t>(d);
    }
    return value;
}

std::optional<Sink> sinkFromName(std::string_view name)
{
    if (name == "bigdata")
        return Sink::BigData;
    if (name == "ga4")
        return Sink::Ga4;
    return std::nullopt; // UA hits are never kept
}

// Leaves out '-', '.', '~' and '/', so a unique part can neither imitate a separator of the name
// nor lead out of the folder.
bool isSafeUnique(std::string_view unique)
{
    if (unique.empty() || unique.size() > kMaxUnique)
        return false;
    return std::all_of(unique.begin(), unique.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

// "name value\n" from the front of `rest`.
bool takeLine(std::string_view &rest, std::string_view name, std::string_view *value)
{
    const size_t lf = rest.find('\n');
    if (lf == std::string_view::npos)
        return false;
    const std::string_view line = rest.substr(0, lf);
    // The length is tested first, so that the index of the space stays inside the line. `rest`
    // moves on only after a match.
    if (line.size() < name.size() + 1 || line.substr(0, name.size()) != name
        || line[name.size()] != ' ')
        return false;
    *value = line.substr(name.size() + 1);
    rest.remove_prefix(lf + 1);
    return true;
}

// Bytes from 0x80 up pass, so UTF-8 text does; so does an empty text.
bool isPrintableLine(std::string_view text)
{
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f; });
}

// A UUID's version and variant bits, which a version 4 UUID does not spend.
bool isFixedUuidBit(int bit)
{
    // Bits count from the highest bit of byte 0: 48 to 51 are the upper half of byte 6, 64 and 65
    // the top two bits of byte 8.
    return (bit >= 48 && bit < 52) || bit == 64 || bit == 65;
}

// "r" and the 122 random bits of a lower-case version 4 UUID, after three
// zero bits; empty for anything else.
std::string runPart(std::string_view runId)
{
    unsigned char bytes[16] = {};
    if (runId.size() != kUuidLength)
        return {};
    size_t nibble = 0;
    for (size_t i = 0; i < runId.size(); ++i) {
        const char c = runId[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return {};
            continue;
        }
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            return {};
        // The first digit of a pair fills the upper half of the byte: "4a" gives 0x4a.
        bytes[nibble / 2]
            = static_cast<unsigned char>(bytes[nibble / 2] | d << (nibble % 2 ? 0 : 4));
        ++nibble;
    }
    // These six bits are not written out, so a UUID with other values there would read back as a
    // different one.
    if ((bytes[6] >> 4) != 4 || (bytes[8] >> 6) != 2)
        return {};
    std::string out(1, kRunMark);
    unsigned digit = 0;
    // Starting at 3 puts the three zero bits in front, so the last digit is complete when the loop
    // ends and nothing is left over.
    int bits = 3;
    for (int bit = 0; bit < 128; ++bit) {
        if (isFixedUuidBit(bit))
            continue;
        digit = (digit << 1) | ((bytes[bit / 8] >> (7 - bit % 8)) & 1u);
        if (++bits == 5) {
            out += kRunAlphabet[digit];
            digit = 0;
            bits = 0;
        }
    }
    return out;
}

// The UUID that runPart() wrote as these digits; empty when they are not its.
std::string runIdFromDigits(std::string_view digits)
{
    if (digits.size() != kRunDigits)
        return {};
    unsigned char bytes[16] = {};
    int bit = 0;
    for (size_t i = 0; i < digits.size(); ++i) {
        const char c = digits[i];
        int value;
        if (c >= '0' && c <= '9')
            value = c - '0';
        else if (c >= 'a' && c <= 'v')
            value = c - 'a' + 10;
        else
            return {};
        for (int k = 4; k >= 0; --k) {
            const bool set = (value >> k) & 1;
            // The first digit carries only two bits of the UUID, so it is 0 to 3; a 4 has a
            // padding bit set and is refused.
            if (i == 0 && k >= 2) {
                if (set)
                    return {};
                continue;
            }
            // Steps over the places runPart left out: after 48 bits have been read, the next goes
            // to bit 52.
            while (isFixedUuidBit(bit))
                ++bit;
            if (set)
                bytes[bit / 8] = static_cast<unsigned char>(bytes[bit / 8] | 1u << (7 - bit % 8));
            ++bit;
        }
    }
    return formatUuidV4(bytes);
}

} // namespace

std::string encodeEntry(const SpoolEntry &entry)
{
    std::string out;
    out.reserve(128 + entry.endpoint.size() + entry.payload.size());
    out += kMagic;
    out += "sink ";
    out += sinkName(entry.sink);
    out += "\nendpoint ";
    out += entry.endpoint;
    out += "\nkey ";
    // The dash stands for no key; decodeEntry turns it back into an empty one.
    out += entry.key.empty() ? "-" : entry.key;
    out += "\nfirst ";
    appendDecimal(out, static_cast<uint64_t>(std::max<int64_t>(entry.firstAttemptMs, 0)));
    out += "\nlength ";
    appendDecimal(out, entry.payload.size());
    out += "\nsum ";
    appendHex(out, fnv1a(entry.payload), 16);
    // The empty line ends the header. The payload follows unescaped and may hold line feeds
    // itself, since its length is stated.
    out += "\n\n";
    out += entry.payload;
    return out;
}

std::optional<SpoolEntry> decodeEntry(std::string_view bytes)
{
    const std::string_view magic(kMagic);
    if (bytes.substr(0, magic.size()) != magic)
        return std::nullopt;
    std::string_view rest = bytes.substr(magic.size());
    std::string_view sink, endpoint, key, first, length, sum;
    // The lines must come in the order encodeEntry writes them; a missing, renamed or moved one
    // refuses the file.
    if (!takeLine(rest, "sink", &sink) || !takeLine(rest, "endpoint", &endpoint)
        || !takeLine(rest, "key", &key) || !takeLine(rest, "first", &first)
        || !takeLine(rest, "length", &length) || !takeLine(rest, "sum", &sum))
        return std::nullopt;
    if (rest.empty() || rest.front() != '\n')
        return std::nullopt;
    rest.remove_prefix(1);
    SpoolEntry entry;
    const auto parsedSink = sinkFromName(sink);
    const auto firstMs = parseDecimal(first, 15);
    const auto size = parseDecimal(length, 12);
    const auto checksum = parseHex(sum, 16);
    // The length must match all that is left, so one byte too few or too many refuses the file
    // before the checksum is computed.
    if (!parsedSink || !firstMs || !size || !checksum || *size != rest.size()
        || fnv1a(rest) != *checksum || endpoint.empty() || !isPrintableLine(endpoint)
        || !isPrintableLine(key))
        return std::nullopt;
    entry.sink = *parsedSink;
    entry.endpoint.assign(endpoint.data(), endpoint.size());
    if (key != "-")
        entry.key.assign(key.data(), key.size());
    entry.firstAttemptMs = static_cast<int64_t>(*firstMs);
    entry.payload.assign(rest.data(), rest.size());
    return entry;
}

// Folds the upper half into the lower, so that all 64 bits count in the 32 that are kept.
uint32_t endpointHash(std::string_view url)
{
    const uint64_t h = fnv1a(url);
    return static_cast<uint32_t>(h ^ (h >> 32));
}

uint32_t productHash(std::string_view product)
{
    // Its own seed, so that a product's tag never equals a same-named endpoint's.
    return endpointHash(std::string("product\n").append(product));
}

// For 1500 ms, size 42, hash 0xab, unique part "0f" and product 7 the name is
// 000000000001500-42-000000ab-0fp00000007, then a dot and the sink's name. The time's padding is
// required: parseEntryName expects the first dash right after 15 digits.
std::string readyName(int64_t firstAttemptMs, uint64_t size, uint32_t hash, std::string_view unique,
                      Sink sink, std::optional<uint32_t> product)
{
    std::string name;
    name.reserve(64);
    appendDecimal(name, static_cast<uint64_t>(std::max<int64_t>(firstAttemptMs, 0)), kTimeDigits);
    name += '-';
    appendDecimal(name, size);
    name += '-';
    appendHex(name, hash, 8);
    name += '-';
    name.append(unique.data(), unique.size());
    if (product) {
        name += kProductMark;
        appendHex(name, *product, 8);
    }
    name += '.';
    name += sinkName(sink);
    return name;
}

// With pid 321 at 1700000000000 a locked claim ends in ~321~001700000000000, an unlocked one in
// ~321~1700000000000. A negative pid is written as 0, which parseEntryName refuses.
std::string claimName(std::string_view ready, long pid, int64_t claimMs, bool locked)
{
    std::string name(ready);
    name += '~';
    appendDecimal(name, static_cast<uint64_t>(std::max<long>(pid, 0)));
    name += '~';
    // Below 15 digits unpadded until the year 5138: an unlocked claim never
    // reads as a locked one.
    appendDecimal(name, static_cast<uint64_t>(std::max<int64_t>(claimMs, 0)),
                  locked ? kTimeDigits : 1);
    return name;
}

// The answer points into `entry.unique` and is valid only as long as that string. Cutting nine
// characters relies on parseEntryName, which sets `product` only for a longer unique part.
std::string_view writerUnique(const EntryName &entry)
{
    std::string_view unique = entry.unique;
    if (entry.product)
        unique.remove_suffix(kProductTagSize);
    return unique;
}

// The counter comes first at a fixed width, so comparing the texts orders one writer's entries by
// number.
std::string writerUniquePart(uint64_t counter, std::string_view runId, std::string_view tag)
{
    std::string out;
    out.reserve(kCounterDigits + 1 + kRunDigits + tag.size());
    appendHex(out, counter, static_cast<int>(kCounterDigits));
    out += runPart(runId);
    out.append(tag.data(), tag.size());
    return out;
}

std::optional<EntryName> parseEntryName(std::string_view name)
{
    EntryName parsed;
    std::string_view ready = name;
    const size_t tilde = name.find('~');
    if (tilde != std::string_view::npos) {
        ready = name.substr(0, tilde);
        const std::string_view claim = name.substr(tilde + 1);
        const size_t second = claim.find('~');
        if (second == std::string_view::npos)
            return std::nullopt;
        const std::string_view msText = claim.substr(second + 1);
        const auto pid = parseDecimal(claim.substr(0, second), 10);
        const auto ms = parseDecimal(msText, kTimeDigits);
        if (!pid || !ms || *pid == 0)
            return std::nullopt;
        parsed.claimed = true;
        // The width alone tells a locked claim, whatever the value.
        parsed.locked = msText.size() == static_cast<size_t>(kTimeDigits);
        parsed.pid = static_cast<long>(*pid);
        parsed.claimMs = static_cast<int64_t>(*ms);
    }
    const size_t dot = ready.rfind('.');
    if (dot == std::string_view::npos)
        return std::nullopt;
    const auto sink = sinkFromName(ready.substr(dot + 1));
    std::string_view fields = ready.substr(0, dot);
    // time-size-hash-unique
    const size_t a = fields.find('-');
    // A missing dash carries through to `c`, so the one test of `c` below covers all three.
    const size_t b = a == std::string_view::npos ? a : fields.find('-', a + 1);
    const size_t c = b == std::string_view::npos ? b : fields.find('-', b + 1);
    if (!sink || c == std::string_view::npos || a != static_cast<size_t>(kTimeDigits))
        return std::nullopt;
    const auto time = parseDecimal(fields.substr(0, a), kTimeDigits);
    const auto size = parseDecimal(fields.substr(a + 1, b - a - 1), 12);
    const auto hash = parseHex(fields.substr(b + 1, c - b - 1), 8);
    const std::string_view unique = fields.substr(c + 1);
    if (!time || !size || !hash || !isSafeUnique(unique))
        return std::nullopt;
    parsed.firstAttemptMs = static_cast<int64_t>(*time);
    parsed.size = *size;
    parsed.endpointHash = static_cast<uint32_t>(*hash);
    parsed.sink = *sink;
    parsed.unique.assign(unique.data(), unique.size());
    parsed.ready.assign(ready.data(), ready.size());
    // Something of the writer's own part must remain before the tag. If what follows the mark is
    // not hex, the name still parses, without a product.
    if (unique.size() > kProductTagSize
        && unique[unique.size() - kProductTagSize] == kProductMark) {
        if (const auto product = parseHex(unique.substr(unique.size() - kProductTagSize + 1), 8))
            parsed.product = static_cast<uint32_t>(*product);
    }
    // Needs `product` set already, since that decides whether the tag is cut off before the run's
    // digits are sought.
    const std::string_view writer = writerUnique(parsed);
    if (writer.size() > kCounterDigits + 1 + kRunDigits && writer[kCounterDigits] == kRunMark)
        parsed.runId = runIdFromDigits(writer.substr(kCounterDigits + 1, kRunDigits));
    return parsed;
}

bool isTemporaryName(std::string_view name)
{
    const std::string_view prefix(temporaryPrefix());
    return name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix;
}

// An age equal to the limit is still kept: by default a GA4 entry goes after 1800001 ms, not at
// 1800000. A first attempt later than `nowMs` gives a negative age and is not expired.
bool isExpired(const EntryName &name, int64_t nowMs, const SpoolLimits &limits)
{
    const int64_t age = name.sink == Sink::Ga4 ? limits.ga4AgeMs : limits.bigDataAgeMs;
    return nowMs - name.firstAttemptMs > age;
}

// With a bound of 100 bytes, entries of 40, 40 and 30 and 20 incoming make 130; dropping index 0
// leaves 90 and the loop stops. If the incoming entry alone is over the byte bound, every index is
// returned and it still does not fit, which the caller has to test.
std::vector<size_t> entriesOverBounds(const std::vector<EntryName> &entries, uint64_t incomingBytes,
                                      const SpoolLimits &limits)
{
    std::vector<size_t> drop;
    const size_t incoming = incomingBytes > 0 ? 1 : 0;
    size_t count = entries.size() + incoming;
    uint64_t bytes = incomingBytes;
    for (const EntryName &e : entries)
        bytes += e.size;
    for (size_t i = 0; i < entries.size() && (count > limits.maxEntries || bytes > limits.maxBytes);
         ++i) {
        drop.push_back(i);
        --count;
        bytes -= entries[i].size;
    }
    return drop;
}

void sortOldestFirst(std::vector<EntryName> &entries)
{
    std::sort(entries.begin(), entries.end(), [](const EntryName &a, const EntryName &b) {
        if (a.firstAttemptMs != b.firstAttemptMs)
            return a.firstAttemptMs < b.firstAttemptMs;
        if (a.unique != b.unique)
            return a.unique < b.unique;
        // Settles ties of time and unique part, so the order does not depend on how the folder was
        // listed.
        return a.ready < b.ready;
    });
}

int64_t backoffMs(int failures, double jitter)
{
    int64_t base = kMinBackoffMs;
    // Stops doubling at the ceiling, so a large count cannot overflow. From the tenth failure the
    // base is 300000.
    for (int i = 1; i < failures && base < kMaxBackoffMs; ++i)
        base *= 2;
    base = std::min(base, kMaxBackoffMs);
    jitter = std::clamp(jitter, 0.0, 1.0);
    // Four failures give a base of 8000, and a jitter of 0.5 waits 4000 + 2000 = 6000 ms. After
    // the first failure the half is 500, so the lower bound makes the wait 1000 whatever the
    // jitter.
    const int64_t wait = base / 2 + static_cast<int64_t>(static_cast<double>(base / 2) * jitter);
    return std::clamp(wait, kMinBackoffMs, kMaxBackoffMs);
}

int64_t retryAfterMs(long long seconds)
{
    if (seconds <= 0)
        return 0;
    // Compared before multiplying, so a huge value cannot overflow: 120 gives 120000, and 86400 or
    // more gives 86400000.
    if (seconds >= kMaxRetryAfterMs / 1000)
        return kMaxRetryAfterMs;
    return seconds * 1000;
}

std::string formatUtcMs(int64_t epochMs)
{
    // Keeps the remainder printed as milliseconds from being negative; times before the epoch come
    // out as the epoch itself.
    if (epochMs < 0)
        epochMs = 0;
    const time_t seconds = static_cast<time_t>(epochMs / 1000);
    struct tm tm;
    gmtime_r(&seconds, &tm);
    char buffer[96];
    std::snprintf(buffer, sizeof(buffer), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(epochMs % 1000));
    return buffer;
}

} // namespace brevant
