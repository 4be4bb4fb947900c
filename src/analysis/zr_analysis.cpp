#include "zr_analysis.h"

#include <QThread>

#include <unordered_set>
#include <vector>

namespace {

// Disposed analysers not yet deleted, from any thread.
struct disposed_set
{
    std::mutex mutex;
    std::unordered_set<zr_analysis*> analysers;
};

// Never destroyed: channel threads may still dispose while the process exits.
disposed_set& disposed()
{
    static disposed_set* instance = new disposed_set;
    return *instance;
}

} // namespace

zr_analysis::zr_analysis()
    : QObject(nullptr)
{
    m_thread = new std::thread(&zr_analysis::work_loop, this);
}

zr_analysis::~zr_analysis()
{
    stop_worker();
    std::lock_guard<std::mutex> lock(disposed().mutex);
    disposed().analysers.erase(this);
}

void zr_analysis::dispose(zr_analysis* analysis)
{
    analysis->stop_worker();
    // Under the lock, so delete_disposed() cannot delete it before it is posted.
    std::lock_guard<std::mutex> lock(disposed().mutex);
    disposed().analysers.insert(analysis);
    analysis->deleteLater();
}

void zr_analysis::delete_disposed()
{
    std::vector<zr_analysis*> here;
    {
        std::lock_guard<std::mutex> lock(disposed().mutex);
        for (zr_analysis* analysis : disposed().analysers) {
            if (analysis->thread() == QThread::currentThread())
                here.push_back(analysis);
        }
    }
    // Their own thread: deleting drops the deferred deletion and any queued call.
    for (zr_analysis* analysis : here)
        delete analysis;
}

void zr_analysis::stop_worker()
{
    if (!m_thread)
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread->join();
    delete m_thread;
    m_thread = nullptr;
}

void zr_analysis::on_serial_data_recv(const QString& sn, QSharedPointer<QByteArray> data_ptr_)
{
    if (!data_ptr_ || data_ptr_->isEmpty())
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sn = sn;
        // Appending to an empty buffer shares the block instead of copying it.
        m_buffer.append(*data_ptr_);
    }
    m_wake.notify_one();
}

void zr_analysis::on_data_send(QSharedPointer<ZrSerialFrame> zr_data_ptr)
{
    if (!zr_data_ptr)
        return;
    auto block = QSharedPointer<QByteArray>::create(zr_frame::frame_size, Qt::Uninitialized);
    zr_frame::encode(*zr_data_ptr, block->data());
    emit signal_data_send(block);
}

bool zr_analysis::take_bytes(QByteArray& out, QString& sn)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wake.wait(lock, [this] { return m_stop || !m_buffer.isEmpty(); });
    if (m_stop)
        return false;
    out.swap(m_buffer);
    sn = m_sn;
    return true;
}

void zr_analysis::work_loop()
{
    QByteArray bytes;
    QString sn;
    // Parsing happens outside the lock; bytes that arrive meanwhile are
    // taken by the next round without sleeping.
    while (take_bytes(bytes, sn)) {
        m_scanner.feed(bytes.constData(), bytes.size(), [&](const ZrSerialFrame& frame) {
            emit signal_data_recv(sn, QSharedPointer<ZrSerialFrame>::create(frame));
        });
        bytes.clear();
    }
}
