// SPDX-License-Identifier: MIT
// Notices ports that the system starts or stops listing, without polling:
// a file-system watch on the device folder, and a fresh listing only after
// something in it changed (a burst of changes gives one listing).
//
// Keeps the system's port list current for the manager: read again after
// every change it notices, and by the manager when the list kept cannot
// tell (zr_port_listing.h). What it reports is measured against what it
// reported before, so a list read between two changes loses no signal.
//
// Lives on the manager's thread; signals are emitted there. The watch
// needs that thread's event loop: made before the loop can serve it (no
// QCoreApplication yet, or a thread without an event dispatcher), it starts
// once the loop first runs, and reports what changed in between.
#ifndef ZR_PORT_WATCH_H
#define ZR_PORT_WATCH_H

#include "zr_port_listing.h"

#include <QFileSystemWatcher>
#include <QObject>
#include <QSet>
#include <QTimer>

class zr_port_watch : public QObject
{
    Q_OBJECT
public:
    explicit zr_port_watch(QObject* parent = nullptr);

    zr_port_watch(const zr_port_watch&) = delete;
    zr_port_watch& operator=(const zr_port_watch&) = delete;

    // The system's ports as last read.
    zr_port_listing& listing() { return m_listing; }

signals:
    void added(const QString& name);
    void removed(const QString& name);

private:
    void start();
    void relist();

    QFileSystemWatcher* m_watcher = nullptr; // made by start(), a child of this watch
    QTimer m_settle; // coalesces a burst of changes into one listing
    zr_port_listing m_listing;
    QSet<QString> m_reported; // the names last reported as listed
};

#endif // ZR_PORT_WATCH_H
