// SPDX-License-Identifier: MIT
// The 24-byte frame on the line: encoding, decoding and the sync hunt.
// Plain functions and one small state machine, no threads and no QObject,
// so they can be tested, fuzzed and benchmarked on their own.
#ifndef ZR_FRAME_CODEC_H
#define ZR_FRAME_CODEC_H

#include "zr_serial_manager.h"

#include <cstring>

namespace zr_frame {

constexpr int frame_size = 24;
constexpr int body_size = 20;       // the bytes behind the sync pattern
constexpr int sync_size = 4;
constexpr quint8 sync_pattern[sync_size] = {0xCA, 0x01, 0x00, 0x14};
constexpr quint16 head_mark = 0xCA01;
constexpr quint16 length_value = 20;

// Sum modulo 256 of record bytes 7 to 23 (user_byte and data). The same in
// host and in line order.
quint8 checksum(const ZrSerialFrame& record);

// Exchanges the two bytes of head, length and each data word.
void swap_byte_order(ZrSerialFrame& record);

// Sets the fixed header fields and the checksum, converts the record to
// line order in place and copies its 24 bytes to out.
void encode(ZrSerialFrame& record, char* out);

// Decodes the 20 body bytes behind a sync pattern into out (host order).
// Returns false, leaving out unspecified, when the checksum does not match.
bool decode_body(const char* body, ZrSerialFrame& out);

// The receive-side hunt for frames in a byte stream, fed in any chunking.
// States as the sync pattern is matched: 0, -1, -2, -3, and -4 while the
// body is collected. A byte that breaks a partial match returns the hunt to
// 0, except 0xCA, which starts a new match. A body that fails its checksum
// is searched again: the sync pattern may have been a chance one in noise or
// in the body of a frame seen only in part, and the real frame may start
// inside those 20 bytes. Linear in the bytes fed; each failure re-reads at
// most 20 of them.
class scanner
{
public:
    struct counts
    {
        quint64 frames = 0;         // valid frames delivered
        quint64 bad_checksum = 0;   // bodies that failed their checksum, chance sync patterns included
        quint64 skipped = 0;        // bytes that are part of no delivered frame, for good
    };

    // Calls on_frame(const ZrSerialFrame&) for every valid frame, in order.
    template <typename OnFrame>
    void feed(const char* data, qsizetype size, OnFrame&& on_frame);

    int sync_state() const { return m_body_len > 0 ? -sync_size : m_sync_state; }
    // Bytes of a partial match or body kept for the next feed (0 to 23).
    int held() const { return -m_sync_state + m_body_len; }
    // Bytes fed == 24 * frames + skipped + held(), at every feed boundary.
    const counts& totals() const { return m_totals; }

    // Drops the partial match; its bytes count as skipped. Totals are kept.
    void reset()
    {
        m_totals.skipped += quint64(held());
        m_sync_state = 0;
        m_body_len = 0;
    }

private:
    template <typename OnFrame>
    bool deliver(const char* body, OnFrame& on_frame)
    {
        ZrSerialFrame record;
        if (!decode_body(body, record)) {
            ++m_totals.bad_checksum;
            return false;
        }
        ++m_totals.frames;
        on_frame(static_cast<const ZrSerialFrame&>(record));
        return true;
    }

    void step_sync(quint8 byte)
    {
        if (byte == sync_pattern[-m_sync_state])
            --m_sync_state;
        else
            // 0xCA occurs only at the start of the pattern, so it is the one
            // breaking byte that may begin the next frame.
            m_sync_state = byte == sync_pattern[0] ? -1 : 0;
    }

    // After a held body failed: hunts again through its first `kept` bytes,
    // the ones from earlier feeds. They are too few to finish a frame, so at
    // most a new partial match or body is left.
    void rescan_held(int kept)
    {
        char again[body_size];
        std::memcpy(again, m_body, size_t(kept));
        m_sync_state = 0;
        m_body_len = 0;
        for (int i = 0; i < kept; ++i) {
            if (m_sync_state == -sync_size)
                m_body[m_body_len++] = again[i];
            else
                step_sync(quint8(again[i]));
        }
    }

    int m_sync_state = 0;
    int m_body_len = 0;     // body bytes held in m_body while a body straddles feeds
    char m_body[body_size];
    counts m_totals;
};

template <typename OnFrame>
void scanner::feed(const char* data, qsizetype size, OnFrame&& on_frame)
{
    if (!data || size <= 0)
        return;
    // skipped follows from the invariant; counting it per byte would cost the hunt.
    const quint64 frames_before = m_totals.frames;
    const int held_before = held();
    const char* p = data;
    const char* const end = data + size;
    while (p < end) {
        if (m_sync_state == 0) {
            const void* hit = std::memchr(p, sync_pattern[0], size_t(end - p));
            if (!hit)
                break;
            p = static_cast<const char*>(hit);
            // A whole frame in view, the usual case on a clean line: no stepping, no copy.
            if (end - p >= frame_size && std::memcmp(p, sync_pattern, sync_size) == 0) {
                // The rest of the pattern holds no 0xCA: a failed body is hunted
                // through from its first byte on.
                p += deliver(p + sync_size, on_frame) ? frame_size : sync_size;
                continue;
            }
            ++p;
            m_sync_state = -1;
        } else if (m_sync_state > -sync_size) {
            step_sync(quint8(*p++));
        } else if (m_body_len == 0 && end - p >= body_size) {
            m_sync_state = 0;
            if (deliver(p, on_frame))
                p += body_size;
        } else {
            const int kept = m_body_len;
            const qsizetype wanted = body_size - kept;
            const int taken = int(end - p < wanted ? end - p : wanted);
            std::memcpy(m_body + kept, p, size_t(taken));
            m_body_len += taken;
            p += taken;
            if (m_body_len == body_size) {
                m_body_len = 0;
                m_sync_state = 0;
                if (!deliver(m_body, on_frame)) {
                    rescan_held(kept);
                    p -= taken; // still in view: hunted through again from here
                }
            }
        }
    }
    const quint64 delivered = m_totals.frames - frames_before;
    m_totals.skipped += quint64(size) + quint64(held_before) - quint64(frame_size) * delivered
                        - quint64(held());
}

} // namespace zr_frame

#endif // ZR_FRAME_CODEC_H
