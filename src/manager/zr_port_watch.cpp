// SPDX-License-Identifier: MIT
#include "zr_port_watch.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QPointer>
#include <QStringList>

#include <algorithm>

namespace {
// Long enough to gather a device's nodes appearing together, short enough
// for a prompt reconnect.
constexpr int settle_ms = 20;
} // namespace

zr_port_watch::zr_port_watch(QObject* parent)
    : QObject(parent)
    , m_reported(m_listing.names())
{
    m_settle.setSingleShot(true);
    m_settle.setInterval(settle_ms);
    connect(&m_settle, &QTimer::timeout, this, &zr_port_watch::relist);
    if (QCoreApplication::instance() && QAbstractEventDispatcher::instance(thread())) {
        start();
        return;
    }
    // The file-system watch is a socket notifier, which Qt refuses (with a
    // warning of its own) on a thread no event loop serves yet. The posted
    // call waits for the first loop on this thread.
    QMetaObject::invokeMethod(this, [this] {
        start();
        m_settle.start(); // ports may have come or gone since the listing above
    }, Qt::QueuedConnection);
}

void zr_port_watch::start()
{
    m_watcher = new QFileSystemWatcher(this);
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, [this] {
        if (!m_settle.isActive())
            m_settle.start();
    });
    m_watcher->addPath(QStringLiteral("/dev"));
}

void zr_port_watch::relist()
{
    m_listing.refresh();
    const QSet<QString> now = m_listing.names();
    QStringList gone = (m_reported - now).values();
    QStringList came = (now - m_reported).values();
    m_reported = now;
    std::sort(gone.begin(), gone.end());
    std::sort(came.begin(), came.end());
    // A handler may release the manager, and this watch with it.
    const QPointer<zr_port_watch> alive(this);
    for (const QString& name : gone) {
        emit removed(name);
        if (!alive)
            return;
    }
    for (const QString& name : came) {
        emit added(name);
        if (!alive)
            return;
    }
}
