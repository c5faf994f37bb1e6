/*
 * Formats what happened to requests as text: JSON lines for an audit file and short lines for
 * standard error. An audit record is formatted first, outside the lock; then, under the mutex of
 * one shared state, the file is opened, moved aside when full, appended to and closed. The debug
 * functions share no state with that path, only the endpoint stripping that keeps user-info and
 * query out of both outputs. Neither path reports a failure to its caller: the line is simply
 * missing.
 */
#include "auditlog.h"

#include "fdio.h"
#include "spoolentry.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brevant {

namespace {

// Appends text as a quoted JSON string, decoding each multi-byte sequence only to check it; valid
// bytes are copied unchanged.
void appendJsonString(std::string &out, std::string_view text)
{
    static const char hex[] = "0123456789abcdef";
    out += '"';
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
            }
            ++i;
            continue;
        }
        // A well-formed UTF-8 sequence passes as it is; anything else is U+FFFD.
        size_t length = 0;
        // The smallest code point that needs this length; a lower one is an overlong form. E0 80
        // 80 decodes to 0, below 0x800, and is refused.
        uint32_t min = 0;
        if (c >= 0xc2 && c <= 0xdf) {
            length = 2;
            min = 0x80;
        } else if (c >= 0xe0 && c <= 0xef) {
            length = 3;
            min = 0x800;
        } else if (c >= 0xf0 && c <= 0xf4) {
            length = 4;
            min = 0x10000;
        }
        // A sequence cut off by the end of the text fails here, before the loop could read past
        // it.
        bool ok = length > 0 && i + length <= text.size();
        uint32_t code = length == 2 ? (c & 0x1f) : length == 3 ? (c & 0x0f) : (c & 0x07);
        for (size_t k = 1; ok && k < length; ++k) {
            const unsigned char cc = static_cast<unsigned char>(text[i + k]);
            ok = (cc & 0xc0) == 0x80;
            code = (code << 6) | (cc & 0x3f);
        }
        // Surrogates are refused too: ED A0 80 decodes to 0xD800.
        ok = ok && code >= min && code <= 0x10ffff && (code < 0xd800 || code > 0xdfff);
        if (ok) {
            out.append(text.data() + i, length);
            i += length;
        } else {
            out += "\xef\xbf\xbd";
            // Only one byte is skipped, so decoding picks up at the very next one: E2 82 followed
            // by 'A' gives two U+FFFD and then the 'A'.
            ++i;
        }
    }
    out += '"';
}

// The quotes are part of the result, so that None can be a bare JSON null.
const char *spoolName(SpoolAction action)
{
    switch (action) {
    case SpoolAction::Spooled:
        return "\"spooled\"";
    case SpoolAction::DroppedFull:
        return "\"dropped-full\"";
    case SpoolAction::Expired:
        return "\"expired\"";
    case SpoolAction::None:
        break;
    }
    return "null";
}

// The mutex guards path; enabled mirrows whether path is non-empty, so that a switched-off log
// costs one atomic read and no lock.
struct AuditState
{
    std::mutex mutex;
    bool chosen = false; // set by the host, or BREVANT_AUDIT_FILE read
    std::string path;
    std::atomic<bool> enabled {false};
};

AuditState &state()
{
    // Never destroyed: a thread may log while the process exits.
    static AuditState *const s = [] {
        auto *created = new AuditState;
        if (const char *file = std::getenv("BREVANT_AUDIT_FILE"); file && file[0]) {
            created->path = file;
            created->enabled.store(true);
        }
        return created;
    }();
    return *s;
}

// The audit file, for appending: only a regular file of our own user, so
// that no one else reads the payloads (a file made beforehand in a shared
// folder) and nothing blocks the audited call (a FIFO, a device). Anything
// else answers -1: the call goes on without its line.
int openAuditFile(const std::string &path)
{
    // A missing file passes this look and is created by the open below.
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()))
        return -1;
    // The look above can be raced; what was opened is checked again.
    const int flags
        = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0)
        return -1;
    // One made earlier by us may be wider open than ours are.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()
        || ((st.st_mode & 0777) != 0600 && ::fchmod(fd, 0600) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

std::string auditEndpoint(std::string_view url)
{
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos)
        return {};
    const size_t hostStart = scheme + 3;
    size_t end = url.find_first_of("?#", hostStart);
    if (end == std::string_view::npos)
        end = url.size();
    const size_t pathStart = url.find('/', hostStart);
    const size_t authorityEnd
        = pathStart == std::string_view::npos || pathStart > end ? end : pathStart;
    std::string_view authority = url.substr(hostStart, authorityEnd - hostStart);
    // The last '@' counts, so a password that itself contains one is removed whole.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string out;
    out.reserve(url.size());
    out.append(url.data(), hostStart);
    out.append(authority.data(), authority.size());
    if (authorityEnd < end)
        out.append(url.data() + authorityEnd, end - authorityEnd);
    else
        out += '/';
    return out;
}

std::string auditLine(const AuditRecord &r)
{
    std::string line;
    line.reserve(160 + r.endpoint.size() + r.request.size());
    line += "{\"time\":\"";
    line += formatUtcMs(r.timeMs);
    line += "\",\"sink\":\"";
    line += sinkName(r.sink);
    line += "\",\"endpoint\":";
    appendJsonString(line, auditEndpoint(r.endpoint));
    line += ",\"request\":";
    appendJsonString(line, r.request);
    line += ",\"outcome\":";
    // Without a failure the outcome is the bare status number, otherwise the failure's name as a
    // string.
    if (r.outcome.failure == Failure::None) {
        line += std::to_string(r.outcome.status);
    } else {
        line += '"';
        line += failureName(r.outcome.failure);
        line += '"';
    }
    line += ",\"replay\":";
    line += r.replay ? "true" : "false";
    line += ",\"spool\":";
    line += spoolName(r.spool);
    line += "}\n";
    return line;
}

std::string debugLine(Sink sink, const Outcome &outcome, std::string_view url, bool replay)
{
    std::string line = "brevant: ";
    line += sinkName(sink);
    line += replay ? " replay failed: " : " request failed: ";
    if (outcome.failure == Failure::None) {
        line += "HTTP ";
        line += std::to_string(outcome.status);
    } else {
        line += failureName(outcome.failure);
    }
    // The host alone, also of a URL the library refused to use.
    const std::string shown = auditEndpoint(url);
    // A view into shown, which therefore has to live until the line is built.
    std::string_view host;
    if (const size_t scheme = shown.find("://"); scheme != std::string::npos) {
        host = std::string_view(shown).substr(scheme + 3);
        host = host.substr(0, host.find('/'));
        // An IPv6 host has colons of its own, so the brackets delimit it: in "[::1]:8080" the ']'
        // is at 4, and three characters from 1 give "::1".
        if (!host.empty() && host.front() == '[')
            host = host.substr(1, host.find(']') - 1);
        else
            host = host.substr(0, host.find(':'));
    }
    line += " (host ";
    line += host.empty() ? std::string_view("none") : host;
    line += ")\n";
    return line;
}

void AuditLog::setPath(const char *path)
{
    // The first use of the state reads the environment, so a path set here always replaces that
    // one.
    AuditState &s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.chosen = true;
    s.path = path ? path : "";
    s.enabled.store(!s.path.empty(), std::memory_order_release);
}

bool AuditLog::enabled()
{
    return state().enabled.load(std::memory_order_acquire);
}

void AuditLog::lockForFork()
{
    // Held across the fork, so the child can't inherit a mutex locked by a thread that doesn't
    // exist there. Each call needs its unlockAfterFork.
    state().mutex.lock();
}

void AuditLog::unlockAfterFork()
{
    state().mutex.unlock();
}

void AuditLog::append(const AuditRecord &record)
{
    AuditState &s = state();
    if (!s.enabled.load(std::memory_order_acquire))
        return;
    std::string line;
    try {
        line = auditLine(record);
    } catch (...) {
        // Running out of memory costs the line, not the audited call.
        return;
    }
    const std::lock_guard<std::mutex> lock(s.mutex);
    // setPath may have cleared the path since the unlocked check above.
    if (s.path.empty())
        return;
    int fd = openAuditFile(s.path);
    if (fd < 0)
        return;
    struct stat st;
    // The limit is 1048576 bytes: at 1048000, a line of 576 still fits and one of 577 rotates. An
    // empty file is never rotated, so a line longer than the limit is still written.
    if (::fstat(fd, &st) == 0 && st.st_size > 0
        && static_cast<uint64_t>(st.st_size) + line.size() > kRotateBytes) {
        ::close(fd);
        // The rename replaces an earlier ".1", so one older file is kept. If it fails, the
        // reopened file is the same one and grows past the limit.
        const std::string older = s.path + ".1";
        ::rename(s.path.c_str(), older.c_str());
        fd = openAuditFile(s.path);
        if (fd < 0)
            return;
    }
    writeAll(fd, line.data(), line.size());
    ::close(fd);
}

bool debugEnabled()
{
    static const bool enabled = [] {
        const char *value = std::getenv("BREVANT_DEBUG");
        // Exactly "1" switches it on; "true" or "01" does not.
        return value && std::string_view(value) == "1";
    }();
    return enabled;
}

void debugFailure(Sink sink, const Outcome &outcome, std::string_view url, bool replay)
{
    if (!debugEnabled())
        return;
    try {
        const std::string line = debugLine(sink, outcome, url, replay);
        writeAll(STDERR_FILENO, line.data(), line.size());
    } catch (...) { }
}

// why is appended as a C string and must not be null.
void debugSpoolDrop(uint64_t count, const char *why)
{
    if (count == 0 || !debugEnabled())
        return;
    try {
        const std::string line
            = "brevant: spool: " + std::to_string(count) + " entries dropped (" + why + ")\n";
        writeAll(STDERR_FILENO, line.data(), line.size());
    } catch (...) { }
}

} // namespace brevant
