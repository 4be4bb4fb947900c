// SPDX-License-Identifier: MIT
#include "zr_port_listing.h"

#include <QFileInfo>

// Keeps the system's port list with an index from name to position, rebuilt together so that
// positions stay valid. lists() answers from the index after checking that the device node exists,
// and otherwise refreshes once and goes by the new list.
void zr_port_listing::refresh()
{
    m_infos = QSerialPortInfo::availablePorts();
    m_index.clear();
    m_index.reserve(m_infos.size());
    for (int i = 0; i < m_infos.size(); ++i)
        m_index.insert(m_infos.at(i).portName(), i);
}

QSet<QString> zr_port_listing::names() const
{
    QSet<QString> out;
    out.reserve(m_index.size());
    for (auto it = m_index.constBegin(); it != m_index.constEnd(); ++it)
        out.insert(it.key());
    return out;
}

bool zr_port_listing::lists(const QString& name)
{
    const auto found = m_index.constFind(name);
    // One look at the node instead of the whole list.
    if (found != m_index.constEnd() && QFileInfo::exists(m_infos.at(found.value()).systemLocation()))
        return true;
    refresh();
    return m_index.contains(name);
}
