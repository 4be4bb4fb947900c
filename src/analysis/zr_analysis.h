// The frame analyser of a frame-mode channel: finds, checks and decodes the
// frames in the received byte stream on a worker thread, and turns frames to
// send into their 24 line bytes.
#ifndef ZR_ANALYSIS_H
#define ZR_ANALYSIS_H

#include "zr_frame_codec.h"
#include "zr_serial_manager.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

class zr_analysis : public QObject
{
    Q_OBJECT
public:
    zr_analysis();
    ~zr_analysis() override;

    // Deleter for the channel's shared pointer. The analyser lives on the
    // opening thread but is released on the channel's: stop the worker now,
    // delete the object on its own thread once queued calls to it are done.
    static void dispose(zr_analysis* analysis);

    // Stops and joins the worker; nothing is emitted from it afterwards.
    void stop_worker();

    // Deletes the disposed analysers that live on the calling thread and are
    // still waiting for their deferred deletion. For a thread whose event
    // loop may not run again (a host releasing the manager on its way out).
    static void delete_disposed();

signals:
    void signal_data_recv(const QString& sn, QSharedPointer<ZrSerialFrame> zr_data_ptr_);
    void signal_data_send(QSharedPointer<QByteArray> data_ptr_);

public slots:
    void on_serial_data_recv(const QString& sn, QSharedPointer<QByteArray> data_ptr_);
    void on_data_send(QSharedPointer<ZrSerialFrame> zr_data_ptr);

private:
    // Takes every byte received so far; false (after waiting) only on stop.
    bool take_bytes(QByteArray& out, QString& sn);
    void work_loop();

    zr_frame::scanner m_scanner;     // worker thread only
    std::mutex m_mutex;              // guards m_buffer and m_sn
    std::condition_variable m_wake;  // new bytes, or stop
    std::atomic<bool> m_stop{false};
    QByteArray m_buffer;
    QString m_sn;
    std::thread* m_thread = nullptr;
};

#endif // ZR_ANALYSIS_H
