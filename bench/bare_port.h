// SPDX-License-Identifier: MIT
// The baseline: the code a host writes without the library. A QSerialPort
// on a thread of its own, readyRead -> readAll -> a callback (called on
// that thread), and writes queued to that thread.
#ifndef BARE_PORT_H
#define BARE_PORT_H

#include <QByteArray>
#include <QString>
#include <QThread>

#include <functional>

class QSerialPort;

namespace zr_bench {

class bare_port
{
public:
    using callback = std::function<void(const QByteArray&)>;

    // Opens the port on its thread and returns once that is done.
    explicit bare_port(const QString& name);
    ~bare_port();
    bare_port(const bare_port&) = delete;
    bare_port& operator=(const bare_port&) = delete;

    bool is_open() const { return m_open; }
    // Replaced on the port's thread, so no read is in a callback meanwhile.
    void set_callback(callback on_data);
    // Queued to the port's thread, which writes it.
    void write(const QByteArray& block);

private:
    QThread m_thread;
    QObject* m_context = nullptr; // lives on m_thread; parent of the port
    QSerialPort* m_port = nullptr;
    callback m_on_data;
    bool m_open = false;
};

} // namespace zr_bench

#endif // BARE_PORT_H
