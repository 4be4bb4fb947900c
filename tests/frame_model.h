// A deliberately naive reference for the frame hunt: one byte at a time,
// its own decoding, no shortcuts. The scanner must find exactly what this
// finds, whatever the chunking.
#ifndef ZR_FRAME_MODEL_H
#define ZR_FRAME_MODEL_H

#include "zr_serial_manager.h"

#include <cstddef>
#include <cstring>
#include <vector>

struct frame_model
{
    struct found
    {
        ZrSerialFrame record;
        std::size_t end_offset; // stream offset just behind the frame's last byte
    };

    int state = 0;                 // 0, -1, -2, -3 matching the pattern; -4 in the body
    std::vector<unsigned char> body;
    std::vector<found> frames;
    std::size_t offset = 0;

    void push(unsigned char byte)
    {
        static const unsigned char pattern[4] = {0xCA, 0x01, 0x00, 0x14};
        ++offset;
        if (state > -4) {
            if (byte == pattern[-state])
                state = state - 1;
            else if (byte == 0xCA)
                state = -1;
            else
                state = 0;
            return;
        }
        body.push_back(byte);
        if (body.size() < 20)
            return;
        ZrSerialFrame record;
        if (decode(body, record))
            frames.push_back(found{record, offset});
        body.clear();
        state = 0;
    }

    void push(const unsigned char* data, std::size_t size)
    {
        for (std::size_t i = 0; i < size; ++i)
            push(data[i]);
    }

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
