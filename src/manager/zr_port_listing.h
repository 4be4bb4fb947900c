// SPDX-License-Identifier: MIT
// The system's port list as last read, kept by the manager so that open()
// checks one name without reading the whole list each time.
//
// A name found in the list is trusted only while its node still exists (a
// port unplugged a moment ago is refused as before); a name not found, or
// whose node is gone, reads the list again (a port plugged a moment ago is
// never refused because the watch has not caught up).
//
// Manager's thread only.
#ifndef ZR_PORT_LISTING_H
#define ZR_PORT_LISTING_H

#include <QHash>
#include <QList>
#include <QSerialPortInfo>
#include <QSet>
#include <QString>

class zr_port_listing
{
public:
    zr_port_listing() { refresh(); }

    // Reads the system's list again.
    void refresh();

    // The ports as last read, in the system's order, and their names.
    const QList<QSerialPortInfo>& listing() const { return m_infos; }
    QSet<QString> names() const;

    // Whether the system lists name now; reads the list again when the one
    // kept cannot tell.
    bool lists(const QString& name);

private:
    QList<QSerialPortInfo> m_infos;
    QHash<QString, int> m_index; // name -> position in m_infos
};

#endif // ZR_PORT_LISTING_H
