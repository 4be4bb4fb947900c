// SPDX-License-Identifier: MIT
// The manager's one mailbox shared by many links: each link's blocks and
// notices reach the consumer in the order they were put in, whatever the
// other links do at the same time; nothing of a detached link is delivered,
// not even what was already waiting; a handler that detaches links, or runs
// an event loop of its own, changes neither rule.
#include "zr_link_mailbox.h"
#include "zr_port_link.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHash>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

// A block or a notice carries its link's running number.
QSharedPointer<QByteArray> numbered_block(int seq)
{
    return QSharedPointer<QByteArray>::create(QByteArray::number(seq));
}

struct recorded
{
    QList<int> seqs;          // in delivery order, blocks and notices alike
    int notices = 0;
    bool after_detach = false; // something arrived once the link was detached
};

// Records what each link delivers; optional hooks run inside delivery.
class recorder : public zr_port_link::consumer
{
public:
    std::function<void(zr_port_link&, int seq)> on_item;

    void deliver(zr_port_link& link, zr_port_link::batch& data) override
    {
        // As the manager does: from data.next on, checking after each one.
        while (data.next < data.blocks.size()) {
            take(link, data.blocks[data.next++]->toInt());
            if (!link.attached())
                return;
        }
    }
    void deliver(zr_port_link& link, const zr_port_link::notice& n) override
    {
        ++by_name[link.name()].notices;
        take(link, n.reason.toInt());
    }

    QHash<QString, recorded> by_name;
    int items = 0;

private:
    void take(zr_port_link& link, int seq)
    {
        recorded& r = by_name[link.name()];
        if (!link.attached())
            r.after_detach = true;
        r.seqs << seq;
        ++items;
        if (on_item)
            on_item(link, seq);
    }
};

struct rig
{
    QObject target; // the manager's thread is this test's thread
    std::shared_ptr<zr_link_mailbox> mailbox = std::make_shared<zr_link_mailbox>(&target);
    recorder sink;
    std::vector<std::shared_ptr<zr_port_link>> links;

    explicit rig(int count)
    {
        for (int i = 0; i < count; ++i)
            links.push_back(std::make_shared<zr_port_link>(mailbox, &sink, QStringLiteral("port%1").arg(i),
                                                           zr_port_link::route::raw_signal, false));
    }
    ~rig()
    {
        for (const auto& link : links)
            link->detach();
        mailbox->close();
    }
};

// Every link put in 0..items-1 from a thread of its own; every notice_every-th is a notice.
void feed(rig& r, int items, int notice_every)
{
    std::vector<std::thread> threads;
    for (const auto& link : r.links) {
        threads.emplace_back([link, items, notice_every] {
            for (int seq = 0; seq < items; ++seq) {
                if (notice_every > 0 && seq % notice_every == 0)
                    link->post_notice({zr_port_link::notice::error, SerialNoError, QString::number(seq)});
                else
                    link->push_block(numbered_block(seq));
                if (seq % 64 == 0)
                    std::this_thread::yield();
            }
        });
    }
    for (auto& t : threads)
        t.join();
}

bool run_until(const std::function<bool()>& done, int timeout_ms = 60000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < timeout_ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return done();
}

QList<int> ascending(int from, int to)
{
    QList<int> out;
    for (int i = from; i < to; ++i)
        out << i;
    return out;
}

} // namespace

class test_link_mailbox : public QObject
{
    Q_OBJECT
private slots:
    void each_link_in_its_own_order_data();
    void each_link_in_its_own_order();
    void detached_links_deliver_nothing_more();
    void handler_detaches_others_mid_drain();
    void nested_event_loop_keeps_order();
    void closing_while_threads_post();
};

void test_link_mailbox::each_link_in_its_own_order_data()
{
    QTest::addColumn<int>("links");
    QTest::addColumn<int>("notice_every");
    QTest::newRow("blocks only") << 64 << 0;
    QTest::newRow("a notice among every few blocks") << 64 << 7;
    QTest::newRow("notices only") << 32 << 1;
    QTest::newRow("one link") << 1 << 5;
}

void test_link_mailbox::each_link_in_its_own_order()
{
    QFETCH(int, links);
    QFETCH(int, notice_every);
    const int items = 2000;
    rig r(links);
    // Filled while the consumer's thread drains, and after.
    std::thread producer([&] { feed(r, items, notice_every); });
    run_until([&] { return r.sink.items == links * items; });
    producer.join();
    QVERIFY(run_until([&] { return r.sink.items == links * items; }));
    for (const auto& link : r.links) {
        const recorded& got = r.sink.by_name.value(link->name());
        QCOMPARE(got.seqs, ascending(0, items));
        QVERIFY(!got.after_detach);
    }
}

void test_link_mailbox::detached_links_deliver_nothing_more()
{
    rig r(16);
    feed(r, 500, 11);
    // Half detached with all their mail still waiting: none of it comes.
    for (std::size_t i = 0; i < r.links.size(); i += 2)
        r.links[i]->detach();
    feed(r, 500, 0); // and what they are given afterwards is not taken
    QVERIFY(run_until([&] { return r.sink.items == 8 * 1000; }));
    QTest::qWait(50);
    for (std::size_t i = 0; i < r.links.size(); ++i) {
        const recorded& got = r.sink.by_name.value(r.links[i]->name());
        if (i % 2 == 0) {
            QVERIFY2(got.seqs.isEmpty(), qPrintable(r.links[i]->name()));
        } else {
            QCOMPARE(got.seqs, ascending(0, 500) + ascending(0, 500));
        }
    }
}

void test_link_mailbox::handler_detaches_others_mid_drain()
{
    rig r(32);
    // The first item delivered closes every other port but its own, in the
    // middle of a drain that holds mail of them all.
    zr_port_link* survivor = nullptr;
    r.sink.on_item = [&](zr_port_link& link, int) {
        if (survivor)
            return;
        survivor = &link;
        for (const auto& other : r.links) {
            if (other.get() != survivor)
                other->detach();
        }
    };
    feed(r, 300, 13);
    QVERIFY(run_until([&] { return r.sink.items == 300; }));
    QTest::qWait(50);
    QVERIFY(survivor);
    QCOMPARE(r.sink.items, 300);
    for (const auto& link : r.links) {
        const recorded& got = r.sink.by_name.value(link->name());
        QVERIFY(!got.after_detach);
        if (link.get() == survivor)
            QCOMPARE(got.seqs, ascending(0, 300));
        else
            QVERIFY(got.seqs.isEmpty());
    }
}

void test_link_mailbox::nested_event_loop_keeps_order()
{
    rig r(8);
    // A handler that runs the event loop sees later mail delivered inside
    // it; each link's order holds all the same.
    int depth = 0;
    r.sink.on_item = [&](zr_port_link&, int seq) {
        if (depth > 0 || seq % 50 != 0)
            return;
        ++depth;
        QCoreApplication::processEvents();
        --depth;
    };
    std::thread producer([&] { feed(r, 1000, 9); });
    run_until([&] { return r.sink.items == 8 * 1000; });
    producer.join();
    QVERIFY(run_until([&] { return r.sink.items == 8 * 1000; }));
    for (const auto& link : r.links)
        QCOMPARE(r.sink.by_name.value(link->name()).seqs, ascending(0, 1000));
}

void test_link_mailbox::closing_while_threads_post()
{
    // The manager goes while its channels' threads still post: once the
    // mailbox is closed, no call may be queued to the target, which is
    // deleted at once (ASan and TSan builds see a late one).
    for (int round = 0; round < 20; ++round) {
        auto* target = new QObject;
        auto mailbox = std::make_shared<zr_link_mailbox>(target);
        recorder sink;
        std::vector<std::shared_ptr<zr_port_link>> links;
        for (int i = 0; i < 4; ++i)
            links.push_back(std::make_shared<zr_port_link>(mailbox, &sink, QStringLiteral("port%1").arg(i),
                                                           zr_port_link::route::raw_signal, false));
        std::atomic<bool> stop{false};
        std::vector<std::thread> posters;
        for (const auto& link : links) {
            posters.emplace_back([link, &stop] {
                for (int seq = 0; !stop; ++seq)
                    link->push_block(numbered_block(seq));
            });
        }
        run_until([&] { return sink.items > 100; }, 10000);
        mailbox->close();
        delete target;
        QCoreApplication::processEvents(); // nothing is delivered now
        const int delivered = sink.items;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop = true;
        for (auto& t : posters)
            t.join();
        QCoreApplication::processEvents();
        QCOMPARE(sink.items, delivered);
        for (const auto& link : links)
            link->detach();
    }
}

QTEST_GUILESS_MAIN(test_link_mailbox)
#include "test_link_mailbox.moc"
