// Frames on the worker pipes: a little-endian u32 payload length, then the payload. A length
// of 0 is the stop frame. Reads wait with poll so that a caller can give up (a stop request,
// a dead child) instead of blocking forever on a pipe.
#pragma once

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace zb::pools {

// The largest payload either side accepts (what the worker scripts accept for requests). A
// larger announced length is a broken conversation (a stray text read as a length, say).
inline constexpr uint32_t kMaxFrameBytes = 104857600u;

// The most float64 values one answer can carry: MessagePack spends 9 bytes on each (about 11.65
// million; the frame's other fields take a few bytes of it).
inline constexpr uint32_t kMaxFrameFloat64 = kMaxFrameBytes / 9;

enum class IoStatus { Ok, Eof, Error, Aborted, TooLarge };

inline bool write_all(int fd, const void* data, std::size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

inline bool send_frame(int fd, const std::vector<uint8_t>& doc) {
    if (doc.size() > 0xffffffffULL) return false;
    uint32_t n = static_cast<uint32_t>(doc.size());
    uint8_t head[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                       static_cast<uint8_t>(n >> 24)};
    // One gathered write for small frames keeps header and body together on the pipe, without
    // copying the body.
    iovec iov[2] = {{head, 4}, {const_cast<uint8_t*>(doc.data()), doc.size()}};
    int first = 0;
    while (first < 2) {
        ssize_t w = ::writev(fd, iov + first, 2 - first);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        auto left = static_cast<std::size_t>(w);
        while (first < 2 && left >= iov[first].iov_len) left -= iov[first++].iov_len;
        if (first < 2) {
            iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
    return true;
}

inline bool send_stop_frame(int fd) {
    static const uint8_t zero[4] = {0, 0, 0, 0};
    return write_all(fd, zero, 4);
}

// Reads exactly n bytes. `abort` (may be empty) is asked every `tick_ms` while nothing arrives.
inline IoStatus read_exact(int fd, uint8_t* out, std::size_t n, const std::function<bool()>& abort,
                           int tick_ms = 100) {
    std::size_t got = 0;
    while (got < n) {
        if (abort) {
            pollfd pfd{fd, POLLIN, 0};
            int pr = ::poll(&pfd, 1, tick_ms);
            if (pr < 0) {
                if (errno == EINTR) continue;
                return IoStatus::Error;
            }
            if (pr == 0) {
                if (abort()) return IoStatus::Aborted;
                continue;
            }
        }
        ssize_t r = ::read(fd, out + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return IoStatus::Error;
        }
        if (r == 0) return IoStatus::Eof;
        got += static_cast<std::size_t>(r);
    }
    return IoStatus::Ok;
}

// True when `fd` has data (or its end) to read right now.
inline bool readable_now(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// Reads one frame's payload into `out`. An announced length above kMaxFrameBytes gives TooLarge
// without reading or allocating it; `*announced` (when given) then holds that length. On a
// failure `*at_length` (when given) tells whether the length or the payload could not be read.
inline IoStatus read_frame(int fd, std::vector<uint8_t>& out, const std::function<bool()>& abort = {},
                           bool* at_length = nullptr, uint32_t* announced = nullptr) {
    uint8_t head[4];
    IoStatus s = read_exact(fd, head, 4, abort);
    if (at_length) *at_length = s != IoStatus::Ok;
    if (s != IoStatus::Ok) return s;
    uint32_t n = static_cast<uint32_t>(head[0]) | (static_cast<uint32_t>(head[1]) << 8) |
                 (static_cast<uint32_t>(head[2]) << 16) | (static_cast<uint32_t>(head[3]) << 24);
    if (announced) *announced = n;
    if (n > kMaxFrameBytes) return IoStatus::TooLarge;
    out.resize(n);
    if (n == 0) return IoStatus::Ok;
    return read_exact(fd, out.data(), n, abort);
}

inline const char* io_status_text(IoStatus s) {
    switch (s) {
        case IoStatus::Ok: return "ok";
        case IoStatus::Eof: return "unexpected end of stream";
        case IoStatus::Error: return std::strerror(errno);
        case IoStatus::Aborted: return "aborted";
        case IoStatus::TooLarge: return "announced frame length exceeds 104857600 bytes";
    }
    return "";
}

}  // namespace zb::pools
