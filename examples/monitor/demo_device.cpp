// SPDX-License-Identifier: MIT
#include "demo_device.h"

#include <chrono>
#include <cmath>
#include <random>

namespace {

using clock_type = std::chrono::steady_clock;
constexpr auto frame_period = std::chrono::milliseconds(250);
constexpr int damaged_every = 7; // every 7th frame goes out with a bad checksum
constexpr int noisy_every = 3;   // and every 3rd has line noise before it
// Marks a damaged frame's first word, so that one shown would stand out.
constexpr quint16 damaged_mark = 0xDEAD;

} // namespace

std::unique_ptr<demo_device> demo_device::start(const QString& name, QString* error)
{
    std::unique_ptr<demo_device> device(new demo_device);
    device->m_port = vport::plug(name, error);
    if (!device->m_port)
        return nullptr;
    device->m_thread = std::thread([d = device.get()] { d->run(); });
    return device;
}

demo_device::~demo_device()
{
    stop();
}

void demo_device::stop()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

demo_device::counts demo_device::sent() const
{
    counts c;
    c.frames = m_frames;
    c.damaged_frames = m_damaged;
    c.noise_bytes = m_noise;
    c.echoed_bytes = m_echoed;
    return c;
}

QByteArray demo_device::encode(quint8 user_byte, const quint16 (&words)[8], bool damaged)
{
    QByteArray frame;
    frame.reserve(24);
    frame.append(char(0xCA)).append(char(0x01)).append(char(0x00)).append(char(0x14));
    frame.append(char(0x14)).append(char(0xEB));
    quint8 sum = user_byte;
    QByteArray body;
    for (quint16 word : words) {
        body.append(char(word >> 8)).append(char(word & 0xFF));
        sum = quint8(sum + (word >> 8) + (word & 0xFF));
    }
    frame.append(char(damaged ? quint8(sum + 1) : sum));
    frame.append(char(user_byte));
    frame.append(body);
    return frame;
}

void demo_device::run()
{
    std::mt19937 random(20240501); // the same show every time
    std::uniform_int_distribution<int> noise_length(1, 6);
    std::uniform_int_distribution<int> noise_byte(0, 255);
    unsigned sequence = 0;
    auto next_frame = clock_type::now();

    while (!m_stop) {
        // Echo what came, whole: a frame sent to us goes back as one frame.
        QByteArray echo = m_port->read(20);
        if (!echo.isEmpty()) {
            for (QByteArray more; !(more = m_port->read(5)).isEmpty();)
                echo += more;
            if (m_port->write(echo, 200))
                m_echoed += echo.size();
        }
        if (clock_type::now() < next_frame)
            continue;
        next_frame += frame_period;

        ++sequence;
        QByteArray out;
        if (sequence % noisy_every == 0) {
            const int n = noise_length(random);
            for (int i = 0; i < n; ++i) {
                int b = noise_byte(random);
                if (b == 0xCA) // no false sync marks: each frame stays whole
                    b = 0x55;
                out.append(char(b));
            }
        }
        const bool damaged = sequence % damaged_every == 0;
        // A counter and a slow wave in seven phases, like a sampling board.
        quint16 words[8];
        words[0] = damaged ? damaged_mark : quint16(sequence);
        for (int k = 1; k < 8; ++k)
            words[k] = quint16(2048 + std::lround(2000 * std::sin(sequence / 8.0 + k * 0.9)));
        out += encode(quint8(sequence), words, damaged);
        // A host that is not reading lets the line fill up; drop the frame then.
        if (m_port->write(out, 200)) {
            m_noise += out.size() - 24;
            (damaged ? m_damaged : m_frames) += 1;
        }
    }
}
