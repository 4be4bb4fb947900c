// SPDX-License-Identifier: MIT
// The frame parser a host writes for itself: keep the unread bytes, look
// for the sync bytes, check the sum, decode, call back.
#ifndef BASELINE_FRAME_PARSER_H
#define BASELINE_FRAME_PARSER_H

#include "zr_serial_manager.h"

#include <QByteArray>

#include <QtEndian>

#include <cstring>

namespace zr_bench {

// Cuts frames out of a stream that arrives in blocks of any size. Each feed appends to m_pending,
// advances pos past what is settled and passes matching frames, in host byte order, to the
// callback before returning. An undecided tail waits for the next call.
class baseline_frame_parser
{
public:
    template <typename OnFrame>
    void feed(const QByteArray& block, OnFrame&& on_frame)
    {
        static const QByteArray sync("\xCA\x01\x00\x14", 4);
        m_pending.append(block);
        int pos = 0;
        for (;;) {
            const int at = m_pending.indexOf(sync, pos);
            if (at < 0) {
                // The last 3 bytes may begin a sync pattern that the next block completes: with 10
                // bytes and no match, pos becomes 7. qMax stops pos from going negative or back
                // over a consumed frame.
                pos = qMax(pos, m_pending.size() - (sync.size() - 1));
                break;
            }
            if (m_pending.size() - at < int(sizeof(ZrSerialFrame))) {
                pos = at;
                break;
            }
            ZrSerialFrame frame;
            std::memcpy(&frame, m_pending.constData() + at, sizeof frame);
            pos = at + int(sizeof frame);
            const quint8* bytes = reinterpret_cast<const quint8*>(&frame);
            quint8 sum = 0;
            for (int i = 7; i < int(sizeof frame); ++i)
                sum += bytes[i];
            if (sum != frame.check_sum)
                continue;
            // Converted only now, because the sum is taken over the bytes as sent.
            frame.head = qFromBigEndian(frame.head);
            frame.length = qFromBigEndian(frame.length);
            for (quint16& word : frame.data)
                word = qFromBigEndian(word);
            on_frame(frame);
        }
        m_pending.remove(0, pos);
    }

private:
    QByteArray m_pending;
};

} // namespace zr_bench

#endif // BASELINE_FRAME_PARSER_H
