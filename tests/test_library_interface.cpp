// What a host sees of the library before it opens any port: the registered
// meta-types, the singleton and the manager's meta-object.
#include "zr_serial_manager.h"

#include <QMetaMethod>
#include <QSerialPort>
#include <QtTest>

#include <thread>
#include <vector>

using manager_singleton = zr_singleton<zr_serial_manager>;

class test_library_interface : public QObject
{
    Q_OBJECT
private slots:
    // Must run first: it looks at the registry before any instance() call.
    void meta_types_registered_by_first_instance();
    void meta_type_traits_data();
    void meta_type_traits();
    void meta_type_ids_stable_across_managers();
    void shared_pointer_meta_types_copy_handles();
    void concurrent_first_instance_makes_one_manager();
    void uninstance_twice_is_harmless();
    void new_manager_after_uninstance_is_empty();
    void qt_metacast_answers_both_bases();
    void methods_in_declared_order();

    void cleanup() { manager_singleton::uninstance(); }
};

namespace {
const char* const byte_block_type = "QSharedPointer<QByteArray>";
const char* const frame_type = "QSharedPointer<ZrSerialFrame>";
const char* const port_error_type = "QSerialPort::SerialPortError";
} // namespace

void test_library_interface::meta_types_registered_by_first_instance()
{
    QCOMPARE(QMetaType::type(byte_block_type), int(QMetaType::UnknownType));
    QCOMPARE(QMetaType::type(frame_type), int(QMetaType::UnknownType));

    QVERIFY(manager_singleton::instance());

    QVERIFY(QMetaType::type(byte_block_type) != QMetaType::UnknownType);
    QVERIFY(QMetaType::type(frame_type) != QMetaType::UnknownType);
    QVERIFY(QMetaType::type(port_error_type) != QMetaType::UnknownType);
    // Hosts that queue the state signal register this one themselves.
    QCOMPARE(QMetaType::type("SerialErrorType"), int(QMetaType::UnknownType));
}

void test_library_interface::meta_type_traits_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("flags");
    QTest::addColumn<QByteArray>("meta_object");

    const int handle_flags = QMetaType::NeedsConstruction | QMetaType::NeedsDestruction
            | QMetaType::MovableType | QMetaType::WasDeclaredAsMetaType;
    QTest::newRow("byte block") << QByteArray(byte_block_type) << 16 << handle_flags << QByteArray();
    QTest::newRow("frame") << QByteArray(frame_type) << 16 << handle_flags << QByteArray();
    QTest::newRow("port error") << QByteArray(port_error_type) << 4
                                << int(QMetaType::MovableType | QMetaType::IsEnumeration
                                       | QMetaType::WasDeclaredAsMetaType)
                                << QByteArray("QSerialPort");
}

void test_library_interface::meta_type_traits()
{
    QFETCH(QByteArray, name);
    QFETCH(int, size);
    QFETCH(int, flags);
    QFETCH(QByteArray, meta_object);

    manager_singleton::instance();
    const int id = QMetaType::type(name.constData());
    QVERIFY(id != QMetaType::UnknownType);
    QCOMPARE(QByteArray(QMetaType::typeName(id)), name);
    QCOMPARE(QMetaType::sizeOf(id), size);
    // Flags the registry adds on its own (e.g. for relocatable types) do not matter here.
    const int relevant = QMetaType::NeedsConstruction | QMetaType::NeedsDestruction
            | QMetaType::MovableType | QMetaType::IsEnumeration | QMetaType::WasDeclaredAsMetaType;
    QCOMPARE(int(QMetaType::typeFlags(id)) & relevant, flags);
    const QMetaObject* mo = QMetaType::metaObjectForType(id);
    QCOMPARE(mo ? QByteArray(mo->className()) : QByteArray(), meta_object);
}

void test_library_interface::meta_type_ids_stable_across_managers()
{
    manager_singleton::instance();
    const int block = QMetaType::type(byte_block_type);
    const int frame = QMetaType::type(frame_type);
    const int error = QMetaType::type(port_error_type);
    manager_singleton::uninstance();
    manager_singleton::instance();
    QCOMPARE(QMetaType::type(byte_block_type), block);
    QCOMPARE(QMetaType::type(frame_type), frame);
    QCOMPARE(QMetaType::type(port_error_type), error);
    QCOMPARE(qMetaTypeId<QSharedPointer<QByteArray>>(), block);
    QCOMPARE(qMetaTypeId<QSharedPointer<ZrSerialFrame>>(), frame);
}

void test_library_interface::shared_pointer_meta_types_copy_handles()
{
    manager_singleton::instance();
    auto block = QSharedPointer<QByteArray>::create("abc");
    const int id = QMetaType::type(byte_block_type);
    void* copy = QMetaType::create(id, &block);
    QCOMPARE(static_cast<QSharedPointer<QByteArray>*>(copy)->data(), block.data());
    QMetaType::destroy(id, copy);
    void* empty = QMetaType::create(id);
    QVERIFY(static_cast<QSharedPointer<QByteArray>*>(empty)->isNull());
    QMetaType::destroy(id, empty);
    QCOMPARE(block->size(), 3);
}

void test_library_interface::concurrent_first_instance_makes_one_manager()
{
    manager_singleton::uninstance();
    constexpr int callers = 16;
    std::vector<zr_serial_manager*> seen(callers, nullptr);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) {
        threads.emplace_back([&, i] {
            while (!go)
                std::this_thread::yield();
            seen[size_t(i)] = manager_singleton::instance();
        });
    }
    go = true;
    for (auto& thread : threads)
        thread.join();
    for (zr_serial_manager* manager : seen) {
        QVERIFY(manager);
        QCOMPARE(manager, seen.front());
    }
    QCOMPARE(manager_singleton::instance(), seen.front());
    // cleanup() destroys it from here; it holds no channels, timers or events.
}

void test_library_interface::uninstance_twice_is_harmless()
{
    manager_singleton::instance();
    manager_singleton::uninstance();
    manager_singleton::uninstance();
    QVERIFY(manager_singleton::instance());
}

void test_library_interface::new_manager_after_uninstance_is_empty()
{
    zr_serial_manager* manager = manager_singleton::instance();
    tagSerialParam param;
    param.com_name = QStringLiteral("ttyUSB9"); // not present: nothing is registered
    QCOMPARE(manager->open(param), -1);
    manager_singleton::uninstance();
    manager = manager_singleton::instance();
    QVERIFY(manager->getcomNames().isEmpty());
    QCOMPARE(manager->thread(), QThread::currentThread());
    QVERIFY(!manager->parent());
}

void test_library_interface::qt_metacast_answers_both_bases()
{
    zr_serial_manager* manager = manager_singleton::instance();
    QCOMPARE(manager->qt_metacast("zr_serial_manager"), static_cast<void*>(manager));
    QCOMPARE(manager->qt_metacast("zr_singleton<zr_serial_manager>"),
             static_cast<void*>(static_cast<manager_singleton*>(manager)));
    QCOMPARE(manager->qt_metacast("QObject"), static_cast<void*>(static_cast<QObject*>(manager)));
    QCOMPARE(manager->qt_metacast("zr_ISerial"), nullptr);
    QCOMPARE(QByteArray(manager->metaObject()->className()), QByteArray("zr_serial_manager"));
}

void test_library_interface::methods_in_declared_order()
{
    const QMetaObject& mo = zr_serial_manager::staticMetaObject;
    struct expected
    {
        QMetaMethod::MethodType type;
        QMetaMethod::Access access;
        const char* signature;
        const char* return_type;
        QList<QByteArray> parameter_names;
    };
    const QList<expected> methods = {
        {QMetaMethod::Signal, QMetaMethod::Public, "signal_data_recv(QString,QSharedPointer<QByteArray>)", "void", {"sn", "data_ptr_"}},
        {QMetaMethod::Signal, QMetaMethod::Public, "signal_data_recv(QString,QSharedPointer<ZrSerialFrame>)", "void", {"sn", "data_ptr_"}},
        {QMetaMethod::Signal, QMetaMethod::Public, "signal_state_changed(QString,SerialErrorType)", "void", {"sn", "err"}},
        {QMetaMethod::Slot, QMetaMethod::Public, "on_data_send(QString,QSharedPointer<QByteArray>)", "bool", {"sn", "data_ptr"}},
        {QMetaMethod::Slot, QMetaMethod::Public, "on_data_send(QString,QSharedPointer<ZrSerialFrame>)", "bool", {"sn", "data_ptr_"}},
        {QMetaMethod::Slot, QMetaMethod::Public, "on_data_recv(QString,QSharedPointer<QByteArray>)", "void", {"sn", "data_ptr"}},
        {QMetaMethod::Slot, QMetaMethod::Private, "on_state_changed(QString,SerialErrorType)", "void", {"sn", "err"}},
    };
    QCOMPARE(mo.methodCount() - mo.methodOffset(), methods.size());
    for (int i = 0; i < methods.size(); ++i) {
        const QMetaMethod method = mo.method(mo.methodOffset() + i);
        QCOMPARE(method.methodSignature(), QByteArray(methods[i].signature));
        QCOMPARE(method.methodType(), methods[i].type);
        QCOMPARE(method.access(), methods[i].access);
        QCOMPARE(QByteArray(method.typeName()), QByteArray(methods[i].return_type));
        QCOMPARE(method.parameterNames(), methods[i].parameter_names);
    }
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    test_library_interface tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "test_library_interface.moc"
