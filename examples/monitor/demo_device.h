// SPDX-License-Identifier: MIT
// The --demo's simulated device on a virtual port: it streams a frame every
// quarter second, with some noise between frames and now and then a frame
// whose checksum is wrong, and echoes whatever it is sent.
#ifndef DEMO_DEVICE_H
#define DEMO_DEVICE_H

#include "vport_rig.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <memory>
#include <thread>

class demo_device
{
public:
    struct counts
    {
        int frames = 0;         // good frames sent
        int damaged_frames = 0; // frames with a wrong checksum, which hosts drop
        int noise_bytes = 0;
        int echoed_bytes = 0;
    };

    // Plugs the port and starts the device's thread. Null, with *error set,
    // when the port cannot be made.
    static std::unique_ptr<demo_device> start(const QString& name, QString* error);
    ~demo_device();

    // Stops the thread; the port stays plugged until destruction.
    void stop();
    counts sent() const;

    // The 24 bytes of one frame as they go on the line.
    static QByteArray encode(quint8 user_byte, const quint16 (&words)[8], bool damaged);

private:
    demo_device() = default;
    void run();

    std::unique_ptr<vport::device> m_port;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_frames{0};
    std::atomic<int> m_damaged{0};
    std::atomic<int> m_noise{0};
    std::atomic<int> m_echoed{0};
};

#endif // DEMO_DEVICE_H
