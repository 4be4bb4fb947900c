// SPDX-License-Identifier: MIT
// A file sent to the port as the port takes it: read a piece at a time,
// never all at once and never blocking the event loop, so a FIFO that no
// one writes yet, a device that never ends (/dev/zero) or a slow line
// cost neither the loop nor memory. Lives on the session's thread (the
// manager's); its hooks are called there.
//
// Memory: one piece read ahead, plus what the port holds, which may_send()
// keeps short. Pace: at most one piece a tick.
#ifndef FILE_SENDER_H
#define FILE_SENDER_H

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

class QSocketNotifier;
class QTimer;

class file_sender : public QObject
{
public:
    struct hooks
    {
        std::function<bool()> may_send;              // the port is open and holds little unsent
        std::function<bool(const QByteArray&)> send; // hands a piece to the port; false: not taken
        std::function<void()> ended;                 // the file ended, or reading it failed
    };

    explicit file_sender(QObject* parent = nullptr);
    ~file_sender() override;

    // Opens path to read without waiting, for a FIFO without a writer too
    // (its first writer's bytes are then sent, until that writer closes).
    // False, with *error set to the system's words, when it cannot be read.
    bool open(const QString& path, QString* error);
    // Reads and hands over up to piece_size bytes a tick of tick_ms.
    void start(int piece_size, int tick_ms, const hooks& h);
    // Stops reading and sending; ended() stays as it is.
    void stop();

    const QString& path() const { return m_path; }
    // The end of the file was read and every byte handed over, or reading failed.
    bool ended() const { return m_ended; }
    qint64 sent() const { return m_sent; }
    // The system's words for a failed read; empty when none failed.
    const QString& error() const { return m_error; }

private:
    void on_readable();
    void on_tick();
    void finish(const QString& error);

    QString m_path;
    int m_fd = -1;
    int m_piece_size = 1;
    QSocketNotifier* m_notifier = nullptr;
    QTimer* m_timer = nullptr;
    hooks m_hooks;
    QByteArray m_piece; // read and not yet handed over; reading waits while it holds bytes
    qint64 m_sent = 0;
    bool m_ended = false;
    QString m_error;
};

#endif // FILE_SENDER_H
