// SPDX-License-Identifier: MIT
#include "bare_port.h"

#include <QSerialPort>

namespace zr_bench {

// Keeps a serial port on a thread of its own by running its work as lambdas on m_context, which
// lives there. Opening, changing the callback and teardown block the caller until done, so calling
// them from the port's thread would deadlock.
bare_port::bare_port(const QString& name)
{
    m_context = new QObject;
    m_context->moveToThread(&m_thread);
    m_thread.start();
    QMetaObject::invokeMethod(m_context, [this, name] {
        m_port = new QSerialPort(name, m_context);
        m_port->setBaudRate(115200);
        QObject::connect(m_port, &QSerialPort::readyRead, m_context, [this] {
            const QByteArray block = m_port->readAll();
            if (m_on_data)
                m_on_data(block);
        });
        m_open = m_port->open(QIODevice::ReadWrite);
    }, Qt::BlockingQueuedConnection);
}

bare_port::~bare_port()
{
    // Deleting the context deletes its child port too, on their own thread. This needs the running
    // event loop, so it comes before quit().
    QMetaObject::invokeMethod(m_context, [this] { delete m_context; }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

void bare_port::set_callback(callback on_data)
{
    QMetaObject::invokeMethod(m_context, [this, on_data] { m_on_data = on_data; },
                              Qt::BlockingQueuedConnection);
}

void bare_port::write(const QByteArray& block)
{
    QMetaObject::invokeMethod(m_context, [this, block] { m_port->write(block); }, Qt::QueuedConnection);
}

} // namespace zr_bench
