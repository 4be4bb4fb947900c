// SPDX-License-Identifier: MIT
// What a host receives, by port name, for tests that check where data and
// state codes go after the host reenters, closes or reopens a port.
#ifndef ZR_HOST_SINKS_H
#define ZR_HOST_SINKS_H

#include "reliability_support.h"
#include "zr_serial_manager.h"
#include "zr_test_support.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QTest>

namespace zr_reliability {

// Raw blocks and frames of the manager's signals, kept per name. Connected
// directly; dropping it drops the connections.
class data_sink : public QObject
{
public:
    explicit data_sink(zr_serial_manager* manager)
    {
        connect(manager, QOverload<const QString&, QSharedPointer<QByteArray>>::of(&zr_serial_manager::signal_data_recv),
                this, [this](const QString& sn, QSharedPointer<QByteArray> block) {
                    if (block)
                        bytes[sn] += *block;
                    ++blocks[sn];
                }, Qt::DirectConnection);
        connect(manager, QOverload<const QString&, QSharedPointer<ZrSerialFrame>>::of(&zr_serial_manager::signal_data_recv),
                this, [this](const QString& sn, QSharedPointer<ZrSerialFrame> frame) {
                    if (frame)
                        frames[sn].append(*frame);
                }, Qt::DirectConnection);
    }

    QHash<QString, QByteArray> bytes;
    QHash<QString, qint64> blocks;
    QHash<QString, QList<ZrSerialFrame>> frames;
};

// A received record as its line bytes, to compare with frame_line().
inline QByteArray line_of(const ZrSerialFrame& frame)
{
    quint16 words[8];
    for (int i = 0; i < 8; ++i)
        words[i] = frame.data[i];
    return zr_test::frame_line(frame.user_byte, words);
}

inline QList<QByteArray> lines_of(const QList<ZrSerialFrame>& frames)
{
    QList<QByteArray> out;
    for (const ZrSerialFrame& frame : frames)
        out.append(line_of(frame));
    return out;
}

// State codes as "0 3", for failure messages.
inline QString codes_text(const QList<int>& codes)
{
    QStringList shown;
    for (int code : codes)
        shown << QString::number(code);
    return shown.join(QLatin1Char(' '));
}

// Reads from the device while the event loop runs, for sends that the
// manager's thread still has to work on. What arrived, possibly short.
inline QByteArray read_while_looping(vport::device& device, qsizetype n, int timeout_ms)
{
    QByteArray got;
    wait_until([&] {
        got += device.read(0);
        return got.size() >= n;
    }, timeout_ms);
    return got;
}

} // namespace zr_reliability

#endif // ZR_HOST_SINKS_H
