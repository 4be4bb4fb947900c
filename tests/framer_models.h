// SPDX-License-Identifier: MIT
// Deliberately naive references for the message framers: each takes the
// stream one byte at a time, keeps the whole message so far, and decides
// only once the message is closed, by decoding it from scratch. A decoder
// must hand over exactly what its model hands over, whatever the chunking.
//
// A message's wire bytes run from the first byte after the previous message
// to its own closing delimiter; a delimiter that closes nothing (SLIP END
// END, COBS 00 00) is counted with the next message. skipped counts the
// bytes of dropped messages (for length_prefixed: the first byte of each
// false header); unsettled() is what is neither in a message nor skipped yet.
// dropped and skipped are exact once end_stream() was called; in between,
// a decoder may have dropped a message that is still growing earlier than
// its model, which decides when the message ends.
#ifndef ZR_FRAMER_MODELS_H
#define ZR_FRAMER_MODELS_H

#include "zr_serial_manager.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

struct framer_model
{
    QList<QByteArray> messages;
    std::uint64_t fed = 0;
    std::uint64_t wire = 0; // wire bytes of the messages handed over
    std::uint64_t dropped = 0;
    std::uint64_t skipped = 0;

    virtual ~framer_model() = default;
    virtual void push(unsigned char byte) = 0;
    virtual void end_message() {}
    virtual void end_stream() = 0;

    void push(const char* data, std::size_t size)
    {
        for (std::size_t i = 0; i < size; ++i)
            push(static_cast<unsigned char>(data[i]));
    }
    std::uint64_t unsettled() const { return fed - wire - skipped; }
};

struct lines_model : framer_model
{
    std::string delimiter;
    bool strip;
    std::size_t max;
    std::string line;
    bool too_long = false;

    lines_model(const QByteArray& d, bool s, int m) : delimiter(d.toStdString()), strip(s), max(std::size_t(m)) {}

    void push(unsigned char byte) override
    {
        ++fed;
        line += char(byte);
        const std::size_t d = delimiter.size();
        if (line.size() >= d && line.compare(line.size() - d, d, delimiter) == 0) {
            const std::size_t handed = strip ? line.size() - d : line.size();
            if (!too_long && handed > max)
                ++dropped;
            if (too_long || handed > max) {
                skipped += line.size();
            } else {
                messages.append(QByteArray(line.data(), int(handed)));
                wire += line.size();
            }
            line.clear();
            too_long = false;
            return;
        }
        // The last d - 1 bytes may still turn out to be the delimiter.
        const long long at_least = (long long)line.size() - (long long)(d - 1) + (strip ? 0 : (long long)d);
        if (!too_long && at_least > (long long)max) {
            too_long = true;
            ++dropped;
        }
    }
    void end_stream() override
    {
        skipped += line.size();
        line.clear();
        too_long = false;
    }
};

// SLIP and COBS: a message is everything between two delimiters.
struct delimited_model : framer_model
{
    unsigned char delimiter;
    std::size_t max;
    std::string frame; // without delimiters
    std::uint64_t span = 0; // wire bytes since the last message

    delimited_model(unsigned char d, int m) : delimiter(d), max(std::size_t(m)) {}

    // Decodes frame; false for a bad encoding. closed: the delimiter came;
    // otherwise a cut-short end is no fault yet.
    virtual bool decode(const std::string& in, bool closed, std::string& out) const = 0;

    void push(unsigned char byte) override
    {
        ++fed;
        ++span;
        if (byte != delimiter) {
            frame += char(byte);
            return;
        }
        if (frame.empty())
            return;
        std::string out;
        if (!decode(frame, true, out) || out.size() > max) {
            ++dropped;
            skipped += span;
        } else {
            messages.append(QByteArray(out.data(), int(out.size())));
            wire += span;
        }
        span = 0;
        frame.clear();
    }
    void end_stream() override
    {
        std::string out;
        if (!frame.empty() && (!decode(frame, false, out) || out.size() > max))
            ++dropped;
        skipped += span;
        span = 0;
        frame.clear();
    }
};

struct slip_model : delimited_model
{
    explicit slip_model(int m) : delimited_model(0xC0, m) {}

    bool decode(const std::string& in, bool closed, std::string& out) const override
    {
        for (std::size_t i = 0; i < in.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(in[i]);
            if (c != 0xDB) {
                out += char(c);
                continue;
            }
            if (i + 1 == in.size())
                return !closed; // ESC END
            const unsigned char next = static_cast<unsigned char>(in[++i]);
            if (next == 0xDC)
                out += char(0xC0);
            else if (next == 0xDD)
                out += char(0xDB);
            else
                return false;
        }
        return true;
    }
};

struct cobs_model : delimited_model
{
    explicit cobs_model(int m) : delimited_model(0x00, m) {}

    bool decode(const std::string& in, bool closed, std::string& out) const override
    {
        std::size_t i = 0;
        while (i < in.size()) {
            const std::size_t code = static_cast<unsigned char>(in[i]);
            if (i + code > in.size()) { // the block is cut short
                out.append(in, i + 1, std::string::npos);
                return !closed;
            }
            out.append(in, i + 1, code - 1);
            i += code;
            if (i < in.size() && code < 0xFF)
                out += '\0';
        }
        return true;
    }
};

struct length_model : framer_model
{
    zr_framing f;
    std::deque<unsigned char> held;

    explicit length_model(const zr_framing& framing) : f(framing) {}

    long long message_size() const
    {
        unsigned long long value = 0;
        for (int i = 0; i < f.length_bytes; ++i) {
            const int at = f.length_offset + (f.big_endian ? i : f.length_bytes - 1 - i);
            value = value * 256 + held[std::size_t(at)];
        }
        const long long body = (long long)value + f.length_adjust;
        const long long total = f.length_offset + f.length_bytes + body;
        return body < 0 || total > f.max_message_bytes ? -1 : total;
    }

    void push(unsigned char byte) override
    {
        ++fed;
        held.push_back(byte);
        const std::size_t header = std::size_t(f.length_offset + f.length_bytes);
        while (held.size() >= header) {
            const long long total = message_size();
            if (total < 0) {
                ++dropped;
                ++skipped;
                held.pop_front();
                continue;
            }
            if (held.size() < std::size_t(total))
                return;
            messages.append(QByteArray());
            for (long long i = 0; i < total; ++i)
                messages.last().append(char(held[std::size_t(i)]));
            held.erase(held.begin(), held.begin() + total);
            wire += std::uint64_t(total);
        }
    }
    void end_stream() override
    {
        skipped += held.size();
        held.clear();
    }
};

struct idle_gap_model : framer_model
{
    std::size_t max;
    std::string message;
    bool too_long = false;

    explicit idle_gap_model(int m) : max(std::size_t(m)) {}

    void push(unsigned char byte) override
    {
        ++fed;
        if (too_long) {
            ++skipped;
            return;
        }
        message += char(byte);
        if (message.size() > max) {
            ++dropped;
            skipped += message.size();
            message.clear();
            too_long = true;
        }
    }
    void end_message() override
    {
        if (!too_long && !message.empty()) {
            messages.append(QByteArray(message.data(), int(message.size())));
            wire += message.size();
        }
        message.clear();
        too_long = false;
    }
    void end_stream() override
    {
        skipped += message.size();
        message.clear();
        too_long = false;
    }
};

inline std::unique_ptr<framer_model> make_model(const zr_framing& f)
{
    switch (f.kind) {
    case zr_framing_kind::lines:
        return std::unique_ptr<framer_model>(new lines_model(f.delimiter, f.strip_delimiter, f.max_message_bytes));
    case zr_framing_kind::slip:
        return std::unique_ptr<framer_model>(new slip_model(f.max_message_bytes));
    case zr_framing_kind::cobs:
        return std::unique_ptr<framer_model>(new cobs_model(f.max_message_bytes));
    case zr_framing_kind::length_prefixed:
        return std::unique_ptr<framer_model>(new length_model(f));
    case zr_framing_kind::idle_gap:
        return std::unique_ptr<framer_model>(new idle_gap_model(f.max_message_bytes));
    default:
        return nullptr;
    }
}

#endif // ZR_FRAMER_MODELS_H
