// SPDX-License-Identifier: MIT
// A deliberately naive reference for the frame hunt: it keeps every byte
// that may still begin a frame, looks at them afresh after each byte, and
// decodes on its own. The rule: a frame starts at the first sync pattern not
// inside a frame already found; if its checksum fails, the search goes on
// from the byte after that pattern's first byte. The scanner must find
// exactly what this finds, whatever the chunking.
#ifndef ZR_FRAME_MODEL_H
#define ZR_FRAME_MODEL_H

#include "zr_serial_manager.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

struct frame_model
{
    struct found
    {
        ZrSerialFrame record;
        std::size_t end_offset; // stream offset just behind the frame's last byte
    };

    std::deque<unsigned char> held; // from the first byte that may still begin a frame
    std::vector<found> frames;
    std::size_t offset = 0;         // bytes pushed
    std::uint64_t delivered = 0;    // valid frames, including those cleared from frames
    std::uint64_t bad_checksum = 0;
    std::uint64_t skipped = 0;      // bytes dropped from the front of held, not in a frame

    void push(unsigned char byte)
    {
        static const unsigned char pattern[4] = {0xCA, 0x01, 0x00, 0x14};
        held.push_back(byte);
        ++offset;
        for (;;) {
            bool starts_with_sync = !held.empty();
            for (std::size_t i = 0; i < 4 && i < held.size(); ++i)
                starts_with_sync = starts_with_sync && held[i] == pattern[i];
            if (!starts_with_sync) {
                if (held.empty())
                    return;
                held.pop_front();
                ++skipped;
                continue;
            }
            if (held.size() < 24)
                return;
            const std::vector<unsigned char> body(held.begin() + 4, held.begin() + 24);
            ZrSerialFrame record;
            if (decode(body, record)) {
                frames.push_back(found{record, offset - (held.size() - 24)});
                ++delivered;
                held.erase(held.begin(), held.begin() + 24);
            } else {
                ++bad_checksum;
                held.pop_front();
                ++skipped;
            }
        }
    }

    void push(const unsigned char* data, std::size_t size)
    {
        for (std::size_t i = 0; i < size; ++i)
            push(data[i]);
    }

    // 0, -1, -2, -3 while the pattern is matched; -4 once it is and the body is awaited.
    int state() const { return held.size() >= 4 ? -4 : -int(held.size()); }

    // body[0] data_len, [1] data_len_inv, [2] check_sum, [3] user_byte,
    // [4..19] eight words, most significant byte first.
    static bool decode(const std::vector<unsigned char>& body, ZrSerialFrame& record)
    {
        std::memset(&record, 0, sizeof record);
        record.head = 0xCA01;
        record.length = 20;
        record.data_len = body[0];
        record.data_len_inv = body[1];
        record.check_sum = body[2];
        record.user_byte = body[3];
        for (int i = 0; i < 8; ++i)
            record.data[i] = quint16((body[4 + 2 * i] << 8) | body[5 + 2 * i]);
        unsigned sum = 0;
        for (int i = 3; i < 20; ++i)
            sum += body[i];
        return (sum % 256) == body[2];
    }
};

#endif // ZR_FRAME_MODEL_H
