// SPDX-License-Identifier: MIT
// A host built against the installed zrSerial: it checks what a host can
// rely on without any port present.
#include <zr_serial_manager.h>

#include <QCoreApplication>
#include <QMetaType>

#include <cstdio>

namespace {

int g_failures = 0;

// Counts a failure and carries on, so one run reports every check and main() turns the count into
// the exit status.
void check(bool ok, const char* what)
{
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    if (!ok)
        ++g_failures;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Hosts that take state reports through a queued connection do this.
    qRegisterMetaType<SerialErrorType>("SerialErrorType");

    zr_serial_manager* manager = zr_singleton<zr_serial_manager>::instance();
    check(manager && manager == zr_singleton<zr_serial_manager>::instance(), "instance() gives one manager");
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // Nothing in main() registers this type, so the name resolves only if the library has done it.
    const bool frame_type_known = QMetaType::fromName("QSharedPointer<ZrSerialFrame>").isValid();
#else
    const bool frame_type_known = QMetaType::type("QSharedPointer<ZrSerialFrame>") != QMetaType::UnknownType;
#endif
    check(frame_type_known, "the frame handle is a registered meta-type");
    check(manager->getcomNames().isEmpty(), "a new manager has no ports");

    QList<int> states;
    // With no context object the lambda runs directly on the emitting thread, so a report made
    // inside open() or close() is in states when the call returns.
    QObject::connect(manager, &zr_serial_manager::signal_state_changed,
                     [&](const QString&, SerialErrorType err) { states << err; });
    bool called = false;
    tagSerialParam param;
    param.com_name = QStringLiteral("ttyZrConsumerNoSuchPort");
    check(manager->open(param, [&](const QString&, QSharedPointer<QByteArray>) { called = true; }) == -1,
          "open() of a missing port gives -1");
    check(states == QList<int>{SerialNotFound}, "and reports SerialNotFound");
    check(manager->getcomNames().isEmpty(), "and registers nothing");
    check(!manager->on_data_send(param.com_name, QSharedPointer<QByteArray>::create("x")),
          "sending to an unknown port gives false");
    // states still holds the report from open() at index 0, so close() must have added index 1;
    // value(1) yields 0 instead of asserting if it added none.
    check(manager->close(param.com_name) == -1 && states.value(1) == SerialNotExisted,
          "close() of an unknown port gives -1 and SerialNotExisted");
    check(!called, "the callback was never called");

    // Port health without linking Qt SerialPort: the library lists the ports.
    check(manager->events() != nullptr, "events() gives the manager's event object");
    // Stays true when the list is empty, so a machine without ports passes; otherwise a name such
    // as ttyS0 must end its location, as in /dev/ttyS0.
    bool listed_well = true;
    for (const zr_port_info& port : manager->available_ports())
        listed_well = listed_well && !port.name.isEmpty() && port.system_location.endsWith(port.name);
    check(listed_well, "available_ports() names each port and where it is");
    // Asked after the failed open() and close(), so it also shows that neither left a count or an
    // error text under the name.
    const zr_port_stats none = manager->stats(param.com_name);
    check(!none.open && none.bytes_received == 0 && none.last_error.isEmpty(),
          "stats() of an unknown port is all zero");
    // The second call runs only if -1 was refused; 4096 must be accepted although no port of that
    // name is open.
    check(!manager->set_send_limit(param.com_name, -1) && manager->set_send_limit(param.com_name, 4096),
          "a negative send limit is refused, a positive one kept");

    // The second call finds no manager and must do no harm; the manager pointer is not used from
    // here on.
    zr_singleton<zr_serial_manager>::uninstance();
    zr_singleton<zr_serial_manager>::uninstance();
    check(zr_singleton<zr_serial_manager>::instance()->getcomNames().isEmpty(), "a manager after uninstance() is new");
    // The check above created another manager through instance(), which has to go before app does.
    zr_singleton<zr_serial_manager>::uninstance();

    std::printf("%s\n", g_failures == 0 ? "consumer: all checks passed" : "consumer: checks failed");
    return g_failures == 0 ? 0 : 1;
}
