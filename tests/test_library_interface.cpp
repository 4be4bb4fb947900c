// SPDX-License-Identifier: MIT
// What a host sees of the library before it opens any port: the registered
// meta-types, the singleton and the manager's meta-object.
#include "zr_serial_manager.h"

#include <QMetaMethod>
#include <QSerialPort>
#include <QtTest>

#include <thread>
#include <vector>

using manager_singleton = zr_singleton<zr_serial_manager>;

// Checks what a program can look up by name once zr_serial_manager has been created: meta-type ids
// and traits, metacasts and the method table. QtTest runs the private slots in declaration order
// in one process, and registrations outlast the manager, so only the first test can see the
// registry before them. The later tests that need a manager call instance() themselves, because
// cleanup() has destroyed the previous one. The free functions ahead of the tests give Qt 5 and Qt
// 6 the same id-based interface, so the test bodies need no version checks.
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

    // QtTest calls this after each test function and each data row, even a failed one, so no
    // manager leaks into the next. methods_in_declared_order makes no manager, so there the call
    // finds nothing to destroy.
    void cleanup() { manager_singleton::uninstance(); }
};

namespace {
const char* const byte_block_type = "QSharedPointer<QByteArray>";
const char* const frame_type = "QSharedPointer<ZrSerialFrame>";
const char* const port_error_type = "QSerialPort::SerialPortError";

// The registry as a host reaches it by name. Qt 6 dropped the int-based
// calls and the WasDeclaredAsMetaType flag; the ids and traits are the same.
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
int type_id(const char* name) { return QMetaType::fromName(name).id(); }
const char* type_name(int id) { return QMetaType(id).name(); }
int type_size(int id) { return int(QMetaType(id).sizeOf()); }
int type_flags(int id) { return int(QMetaType(id).flags()); }
// Null for a type without a meta-object; for an enum known to the meta-object system it is the
// meta-object of the enclosing class.
const QMetaObject* type_meta_object(int id) { return QMetaType(id).metaObject(); }
// Copy-constructs from copy, or default-constructs when copy is null. The caller owns the result
// and must hand it to type_destroy with the same id.
void* type_create(int id, const void* copy = nullptr) { return QMetaType(id).create(copy); }
void type_destroy(int id, void* data) { QMetaType(id).destroy(data); }
constexpr int relocatable_flag = QMetaType::RelocatableType;
// Zero drops out of both the expected flags and the mask in meta_type_traits, so the same rows
// serve both Qt versions.
constexpr int declared_flag = 0;
// Qt 6 names a type after the compiler's spelling, which sees through the
// typedef; the declared name stays a second name for the same id.
const char* const frame_type_own_name = "QSharedPointer<tagZrSerialFrame>";
#else
int type_id(const char* name) { return QMetaType::type(name); }
const char* type_name(int id) { return QMetaType::typeName(id); }
int type_size(int id) { return QMetaType::sizeOf(id); }
int type_flags(int id) { return int(QMetaType::typeFlags(id)); }
const QMetaObject* type_meta_object(int id) { return QMetaType::metaObjectForType(id); }
void* type_create(int id, const void* copy = nullptr) { return QMetaType::create(id, copy); }
void type_destroy(int id, void* data) { QMetaType::destroy(id, data); }
constexpr int relocatable_flag = QMetaType::MovableType;
constexpr int declared_flag = QMetaType::WasDeclaredAsMetaType;
const char* const frame_type_own_name = frame_type;
#endif
} // namespace

void test_library_interface::meta_types_registered_by_first_instance()
{
    // The cast gives QCOMPARE the same type on both sides, which it requires. An earlier
    // registration of either name in this process would fail here.
    QCOMPARE(type_id(byte_block_type), int(QMetaType::UnknownType));
    QCOMPARE(type_id(frame_type), int(QMetaType::UnknownType));

    // Called for its side effect as much as for its result: the lookups that follow succeed only
    // if creating the manager registered the names.
    QVERIFY(manager_singleton::instance());

    QVERIFY(type_id(byte_block_type) != QMetaType::UnknownType);
    QVERIFY(type_id(frame_type) != QMetaType::UnknownType);
    QVERIFY(type_id(port_error_type) != QMetaType::UnknownType);
    // Hosts that queue the state signal register this one themselves.
    QCOMPARE(type_id("SerialErrorType"), int(QMetaType::UnknownType));
}

void test_library_interface::meta_type_traits_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("own_name"); // what the registry calls the type it finds by name
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("flags");
    QTest::addColumn<QByteArray>("meta_object");

    // A shared pointer has to run its constructor and destructor, yet its bytes may be moved in
    // memory without them.
    const int handle_flags = QMetaType::NeedsConstruction | QMetaType::NeedsDestruction
            | relocatable_flag | declared_flag;
    // 16 bytes are two 8-byte pointers, one to the value and one to the reference counts, so the
    // size holds for 64-bit builds.
    QTest::newRow("byte block") << QByteArray(byte_block_type) << QByteArray(byte_block_type) << 16 << handle_flags << QByteArray();
    QTest::newRow("frame") << QByteArray(frame_type) << QByteArray(frame_type_own_name) << 16 << handle_flags << QByteArray();
    QTest::newRow("port error") << QByteArray(port_error_type) << QByteArray(port_error_type) << 4
                                << int(relocatable_flag | QMetaType::IsEnumeration
                                       | declared_flag)
                                << QByteArray("QSerialPort");
}

void test_library_interface::meta_type_traits()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, own_name);
    QFETCH(int, size);
    QFETCH(int, flags);
    QFETCH(QByteArray, meta_object);

    // Makes sure the names are registered even when this test or a single row is run alone.
    manager_singleton::instance();
    const int id = type_id(name.constData());
    QVERIFY(id != QMetaType::UnknownType);
    // The lookup name and the registry's own name may differ: on Qt 6 the frame row is found
    // through the typedef but reports the tagZrSerialFrame spelling.
    QCOMPARE(QByteArray(type_name(id)), own_name);
    QCOMPARE(type_size(id), size);
    // Flags the registry adds on its own (e.g. for relocatable types) do not matter here.
    const int relevant = QMetaType::NeedsConstruction | QMetaType::NeedsDestruction
            | relocatable_flag | QMetaType::IsEnumeration | declared_flag;
    QCOMPARE(type_flags(id) & relevant, flags);
    const QMetaObject* mo = type_meta_object(id);
    // A null meta-object becomes an empty byte array, which is what the two shared pointer rows
    // expect.
    QCOMPARE(mo ? QByteArray(mo->className()) : QByteArray(), meta_object);
}

void test_library_interface::meta_type_ids_stable_across_managers()
{
    manager_singleton::instance();
    const int block = type_id(byte_block_type);
    const int frame = type_id(frame_type);
    const int error = type_id(port_error_type);
    manager_singleton::uninstance();
    manager_singleton::instance();
    QCOMPARE(type_id(byte_block_type), block);
    QCOMPARE(type_id(frame_type), frame);
    QCOMPARE(type_id(port_error_type), error);
    // These ids come from the C++ types, not from names, so they prove that the registered names
    // stand for exactly these types.
    QCOMPARE(qMetaTypeId<QSharedPointer<QByteArray>>(), block);
    QCOMPARE(qMetaTypeId<QSharedPointer<ZrSerialFrame>>(), frame);
}

void test_library_interface::shared_pointer_meta_types_copy_handles()
{
    manager_singleton::instance();
    auto block = QSharedPointer<QByteArray>::create("abc");
    const int id = type_id(byte_block_type);
    void* copy = type_create(id, &block);
    // Equal data pointers show that the handle was copied and the bytes were not.
    QCOMPARE(static_cast<QSharedPointer<QByteArray>*>(copy)->data(), block.data());
    // Drops only the reference held by the copy; block keeps the bytes alive for the size check at
    // the end.
    type_destroy(id, copy);
    void* empty = type_create(id);
    QVERIFY(static_cast<QSharedPointer<QByteArray>*>(empty)->isNull());
    type_destroy(id, empty);
    QCOMPARE(block->size(), 3);
}

void test_library_interface::concurrent_first_instance_makes_one_manager()
{
    // The race is only about first creation, so no manager may exist when the threads start.
    manager_singleton::uninstance();
    constexpr int callers = 16;
    std::vector<zr_serial_manager*> seen(callers, nullptr);
    // Holds the threads back until all 16 exist, so that their calls overlap instead of running
    // one after another.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) {
        threads.emplace_back([&, i] {
            while (!go)
                std::this_thread::yield();
            // Each thread writes its own element and the vector never grows, so no lock is needed;
            // join() makes the writes visible to the loop below.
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
    // After the second, empty release the singleton must still be able to make a manager.
    QVERIFY(manager_singleton::instance());
}

void test_library_interface::new_manager_after_uninstance_is_empty()
{
    zr_serial_manager* manager = manager_singleton::instance();
    tagSerialParam param;
    param.com_name = QStringLiteral("ttyUSB9"); // not present: nothing is registered
    // The failed open must leave no trace that the next manager could pick up.
    QCOMPARE(manager->open(param), -1);
    manager_singleton::uninstance();
    manager = manager_singleton::instance();
    QVERIFY(manager->getcomNames().isEmpty());
    // The manager belongs to the thread that asked for it and has no parent, so no other QObject
    // deletes it.
    QCOMPARE(manager->thread(), QThread::currentThread());
    QVERIFY(!manager->parent());
}

void test_library_interface::qt_metacast_answers_both_bases()
{
    zr_serial_manager* manager = manager_singleton::instance();
    QCOMPARE(manager->qt_metacast("zr_serial_manager"), static_cast<void*>(manager));
    // With several bases, the address of this one may differ from that of the manager; the
    // static_cast gives the adjusted address to compare with.
    QCOMPARE(manager->qt_metacast("zr_singleton<zr_serial_manager>"),
             static_cast<void*>(static_cast<manager_singleton*>(manager)));
    QCOMPARE(manager->qt_metacast("QObject"), static_cast<void*>(static_cast<QObject*>(manager)));
    // A class name it does not answer to gives null.
    QCOMPARE(manager->qt_metacast("zr_ISerial"), nullptr);
    QCOMPARE(QByteArray(manager->metaObject()->className()), QByteArray("zr_serial_manager"));
}

void test_library_interface::methods_in_declared_order()
{
    // The static meta-object is enough here, so no manager is created.
    const QMetaObject& mo = zr_serial_manager::staticMetaObject;
    struct expected
    {
        QMetaMethod::MethodType type;
        QMetaMethod::Access access;
        const char* signature;
        const char* return_type;
        QList<QByteArray> parameter_names;
    };
    // moc lists signals before slots, each group in declaration order. Adding, moving or renaming
    // a method, or changing a parameter name, breaks this table.
    const QList<expected> methods = {
        {QMetaMethod::Signal, QMetaMethod::Public, "signal_data_recv(QString,QSharedPointer<QByteArray>)", "void", {"sn", "data_ptr_"}},
        {QMetaMethod::Signal, QMetaMethod::Public, "signal_data_recv(QString,QSharedPointer<ZrSerialFrame>)", "void", {"sn", "data_ptr_"}},
        {QMetaMethod::Signal, QMetaMethod::Public, "signal_state_changed(QString,SerialErrorType)", "void", {"sn", "err"}},
        {QMetaMethod::Slot, QMetaMethod::Public, "on_data_send(QString,QSharedPointer<QByteArray>)", "bool", {"sn", "data_ptr"}},
        {QMetaMethod::Slot, QMetaMethod::Public, "on_data_send(QString,QSharedPointer<ZrSerialFrame>)", "bool", {"sn", "data_ptr_"}},
        {QMetaMethod::Slot, QMetaMethod::Public, "on_data_recv(QString,QSharedPointer<QByteArray>)", "void", {"sn", "data_ptr"}},
        {QMetaMethod::Slot, QMetaMethod::Private, "on_state_changed(QString,SerialErrorType)", "void", {"sn", "err"}},
    };
    // methodCount() includes what is inherited from QObject; subtracting the offset leaves the
    // class's own methods, which must be exactly these seven.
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
    // qExec returns the number of failed tests, so the process exits with 0 only when none failed.
    return QTest::qExec(&tc, argc, argv);
}

#include "test_library_interface.moc"
