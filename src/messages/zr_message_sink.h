// SPDX-License-Identifier: MIT
// Where a decoder hands each message: a non-owning reference to any callable
// taking QByteArray&&, so a decoder's loop lives in its .cpp file and the
// caller's lambda is called without a std::function allocation.
#ifndef ZR_MESSAGE_SINK_H
#define ZR_MESSAGE_SINK_H

#include <QtCore/QByteArray>

#include <type_traits>
#include <utility>

namespace zr_framers {

class message_sink
{
public:
    // Refers to on_message; valid only while on_message lives (a lambda
    // written in the call of feed() lives until feed() returns).
    template <typename OnMessage,
              typename = std::enable_if_t<!std::is_same<std::decay_t<OnMessage>, message_sink>::value>>
    message_sink(OnMessage&& on_message) // NOLINT: converting on purpose
        : m_target(const_cast<void*>(static_cast<const void*>(&on_message)))
        , m_call([](void* target, QByteArray&& message) {
            (*static_cast<std::remove_reference_t<OnMessage>*>(target))(std::move(message));
        })
    {
    }

    // The message is the callee's: it may move it into a QSharedPointer.
    void operator()(QByteArray&& message) const { m_call(m_target, std::move(message)); }

private:
    void* m_target;
    void (*m_call)(void*, QByteArray&&);
};

} // namespace zr_framers

#endif // ZR_MESSAGE_SINK_H
