// SPDX-License-Identifier: MIT
// Which QObjects made since start() are still alive, through the hooks Qt
// keeps for object-inspection tools. A released library must leave none.
#ifndef ZR_OBJECT_CENSUS_H
#define ZR_OBJECT_CENSUS_H

#include <QMetaObject>
#include <QObject>
#include <QStringList>

#include <mutex>
#include <unordered_set>

// Exported by QtCore (Qt_5); slots 3 and 4 take add/remove callbacks.
extern quintptr qtHookData[];

namespace object_census {

struct census
{
    std::mutex mutex;
    std::unordered_set<QObject*> alive;
    bool counting = false;
};

inline census& state()
{
    static census* instance = new census; // outlives every object it watches
    return *instance;
}

inline void on_add(QObject* object)
{
    census& c = state();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.counting)
        c.alive.insert(object);
}

inline void on_remove(QObject* object)
{
    census& c = state();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.alive.erase(object);
}

constexpr int add_hook = 3;
constexpr int remove_hook = 4;

// Objects made from here on are counted (from any thread).
inline void start()
{
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().counting = true;
    }
    qtHookData[add_hook] = reinterpret_cast<quintptr>(&on_add);
    qtHookData[remove_hook] = reinterpret_cast<quintptr>(&on_remove);
}

// The class names of the counted objects still alive.
inline QStringList survivors()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    QStringList names;
    for (QObject* object : state().alive)
        names << QString::fromLatin1(object->metaObject()->className());
    names.sort();
    return names;
}

} // namespace object_census

#endif // ZR_OBJECT_CENSUS_H
