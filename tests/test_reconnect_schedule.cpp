// SPDX-License-Identifier: MIT
// The reconnect schedule on its own: no threads, no timers, time given by
// the test. A table of the profiles' retry patterns, then long random runs
// against a plain model of the same rules, millisecond by millisecond.
#include "zr_reconnect_schedule.h"

#include <QRandomGenerator>
#include <QtTest>

#include <vector>

using zr_reconnect::attempt;

namespace {

// Checks zr_reconnect::schedule by passing in every time value, so results depend only on the
// calls made. The profiles come from parsing real line names, which ties the expected times to the
// retry settings those names yield. The table and chain tests let fail_every_attempt step the
// schedule from one due time to the next and compare the attempts it collects. The random test
// feeds the same events to the schedule and to model, and requires the same answer in each
// millisecond. In both, an attempt stays under way until opened or failed is called.
zr_retry_profile local_profile()
{
    return zr_retry_profile_of(zr_parse_line_name(QStringLiteral("ttyUSB0")));
}
zr_retry_profile network_profile()
{
    return zr_retry_profile_of(zr_parse_line_name(QStringLiteral("tcp://127.0.0.1:4000")));
}
zr_retry_profile loop_profile()
{
    return zr_retry_profile_of(zr_parse_line_name(QStringLiteral("loop://a")));
}

// One attempt that tick() started: when, and whether it was quiet or loud.
struct made
{
    qint64 at;
    attempt what;
    bool operator==(const made& o) const { return at == o.at && what == o.what; }
};

// Drives the schedule as the channel's timer would, every attempt failing
// at once, from `from` to `until`; returns the attempts made.
std::vector<made> fail_every_attempt(zr_reconnect::schedule& s, qint64 from, qint64 until)
{
    std::vector<made> out;
    qint64 now = from;
    for (;;) {
        // next_ms gives a wait counted from now, and a negative value means nothing is planned. An
        // attempt due exactly at until is still made, which is why callers pass 4999 to keep the
        // period tick at 5000 out.
        const qint64 next = s.next_ms(now);
        if (next < 0 || now + next > until)
            return out;
        now += next;
        const attempt a = s.tick(now);
        if (a == attempt::none)
            continue;
        out.push_back({now, a});
        // The failure carries the attempt's own time, so the next wait counts from there.
        s.failed(now);
    }
}

std::vector<qint64> times_of(const std::vector<made>& attempts, attempt what)
{
    std::vector<qint64> t;
    for (const made& m : attempts) {
        if (m.what == what)
            t.push_back(m.at);
    }
    return t;
}

// The rules written out plainly, asked about every millisecond.
struct model
{
    explicit model(const zr_retry_profile& profile)
        : p(profile)
        , doubling_wait(profile.first_retry_ms)
    {
    }

    enum { closed, trying, open } st = closed;
    // The model keeps its own copy of the profile, so it shares no state with the schedule under
    // test.
    zr_retry_profile p;
    bool enabled = false;
    // Period ticks are counted from anchor, the time of the last enabling, and not from the loss.
    qint64 anchor = 0, closed_since = -1;
    // In these four, -1 means not set.
    qint64 quick_at = -1, doubling_at = -1, opened_at = -1;
    // flaps counts short lives in a row, and doubling_wait is the wait that the next return to
    // closed will use.
    int quick_left = 0, flaps = 0, doubling_wait = 0;

    void enable(bool on, qint64 t)
    {
        // Enabling twice must not move the anchor, or the period ticks would shift.
        if (on == enabled)
            return;
        enabled = on;
        anchor = t;
        quick_at = doubling_at = -1;
        quick_left = 0;
    }
    void opened(qint64 t)
    {
        st = open;
        opened_at = t;
        quick_at = doubling_at = -1;
        quick_left = 0;
        // Success starts the doubling over, but flaps is left alone: only the length of this life,
        // known at the loss, decides about it.
        doubling_wait = p.first_retry_ms;
    }
    // Shared by lost and failed. With a first wait of 100, a loss at 2000 plans 2100, and failures
    // then give 2300, 2700 and 3500. The next would be 5100, but the period tick at 5000 comes
    // first, and its failure plans 5000 + 3200 = 8200. A first_retry_ms of 0 means no doubling at
    // all.
    void back_closed(qint64 t)
    {
        st = closed;
        closed_since = t;
        if (enabled && p.first_retry_ms > 0) {
            doubling_at = t + doubling_wait;
            doubling_wait = qMin(doubling_wait * 2, p.period_ms);
        }
    }
    void lost(qint64 t)
    {
        // A loss with no open before it does not count as a short life.
        const bool was_short = opened_at >= 0 && t - opened_at < p.short_lived_ms;
        back_closed(t);
        if (!enabled || p.quick_retries == 0)
            return;
        flaps = was_short ? flaps + 1 : 0;
        qint64 wait = 0;
        // After a long life the first retry is immediate. Short lives in a row wait 60, 120, 240,
        // 480 and 960 ms with the local profile; the sixth would be 1920 and is cut to 1000.
        if (flaps > 0) {
            wait = p.quick_retry_ms;
            for (int i = 1; i < flaps; ++i)
                wait *= 2;
            wait = qMin<qint64>(wait, p.flap_delay_max_ms);
        }
        quick_left = p.quick_retries;
        quick_at = t + wait;
    }
    void failed(qint64 t)
    {
        back_closed(t);
        // A quick retry may still be planned if a loud attempt came in between; its time is then
        // kept. At quick_left 0 the chain ends.
        if (enabled && quick_left > 0 && quick_at < 0)
            quick_at = t + p.quick_retry_ms;
    }
    void listed(qint64 t)
    {
        if (!enabled || p.quick_retries == 0 || st == open)
            return;
        quick_left = p.quick_retries;
        // While an attempt is under way only the count is refilled, and failed() then plans the
        // next retry. Setting a time here as well would start a second chain.
        if (st == closed)
            quick_at = t;
    }
    attempt at(qint64 t)
    {
        if (!enabled || st != closed)
            return attempt::none;
        // A tick that falls in the very millisecond the port closed is passed over, and so is one
        // that falls while an attempt is under way.
        const bool period = t > anchor && (t - anchor) % p.period_ms == 0 && t > closed_since;
        const bool doubling = doubling_at >= 0 && t >= doubling_at;
        const bool quick = quick_at >= 0 && t >= quick_at;
        // Used up even if the quick retry wins below; the failure of that attempt plans a new one.
        if (doubling)
            doubling_at = -1;
        if (quick) {
            quick_at = -1;
            --quick_left;
            st = trying;
            return attempt::quiet;
        }
        if (doubling || period) {
            st = trying;
            return attempt::loud;
        }
        return attempt::none;
    }
};

} // namespace

// Needed to store the profile in a test data column, and it has to stand outside any namespace.
Q_DECLARE_METATYPE(zr_retry_profile)

class test_reconnect_schedule : public QObject
{
    Q_OBJECT
private slots:
    void a_loss_is_retried_as_the_profile_says_data();
    void a_loss_is_retried_as_the_profile_says();
    void a_flapping_port_waits_longer_each_time();
    void a_listing_during_a_chain_restarts_it_and_starts_no_second();
    void nothing_is_tried_while_open_under_way_or_disabled();
    void follows_the_model_data();
    void follows_the_model();
};

void test_reconnect_schedule::a_loss_is_retried_as_the_profile_says_data()
{
    QTest::addColumn<zr_retry_profile>("profile");
    QTest::addColumn<std::vector<qint64>>("quiet");
    QTest::addColumn<std::vector<qint64>>("loud");
    // Opened at 0, lost at 2000 (a long life), every attempt failing, up to 12000.
    QTest::newRow("local: 8 quick retries, then the period")
        << local_profile() << std::vector<qint64>{2000, 2060, 2120, 2180, 2240, 2300, 2360, 2420}
        << std::vector<qint64>{5000, 10000};
    // The waits double from each failure, while 5000 and 10000 are period ticks counted from the
    // enabling at 0.
    QTest::newRow("network: doubling up to the period, and the period")
        << network_profile() << std::vector<qint64>{}
        << std::vector<qint64>{2100, 2300, 2700, 3500, 5000, 8200, 10000};
    QTest::newRow("loop: the period alone") << loop_profile() << std::vector<qint64>{}
                                            << std::vector<qint64>{5000, 10000};
}

void test_reconnect_schedule::a_loss_is_retried_as_the_profile_says()
{
    QFETCH(zr_retry_profile, profile);
    QFETCH(std::vector<qint64>, quiet);
    QFETCH(std::vector<qint64>, loud);
    zr_reconnect::schedule s(profile);
    s.set_enabled(true, 0);
    s.trying();
    s.opened(0);
    QCOMPARE(s.next_ms(0), qint64(-1));
    s.lost(2000);
    const std::vector<made> attempts = fail_every_attempt(s, 2000, 12000);
    QCOMPARE(times_of(attempts, attempt::quiet), quiet);
    QCOMPARE(times_of(attempts, attempt::loud), loud);
}

void test_reconnect_schedule::a_flapping_port_waits_longer_each_time()
{
    zr_retry_profile profile = local_profile();
    // The eight rounds end at 7460 ms, so with the usual period of 5000 a tick would cut in.
    profile.period_ms = 60000; // no period tick among the quick ones
    zr_reconnect::schedule s(profile);
    s.set_enabled(true, 0);
    qint64 now = 1000;
    std::vector<qint64> waits;
    for (int i = 0; i < 8; ++i) {
        s.opened(now);
        now += 200; // lost soon after each open
        s.lost(now);
        waits.push_back(s.next_ms(now));
        now += s.next_ms(now);
        QCOMPARE(int(s.tick(now)), int(attempt::quiet));
    }
    // The extra parentheses keep the commas in the braces from splitting the macro's arguments.
    QCOMPARE(waits, (std::vector<qint64>{60, 120, 240, 480, 960, 1000, 1000, 1000}));
    // A long life forgets the flapping.
    s.opened(now);
    s.lost(now + 5000);
    QCOMPARE(s.next_ms(now + 5000), qint64(0));
}

void test_reconnect_schedule::a_listing_during_a_chain_restarts_it_and_starts_no_second()
{
    zr_reconnect::schedule s(local_profile());
    s.set_enabled(true, 0);
    s.opened(0);
    s.lost(2000);
    std::vector<made> attempts = fail_every_attempt(s, 2000, 2130); // 2000, 2060, 2120
    QCOMPARE(attempts.size(), std::size_t(3));
    // Listed again while the chain waits: one attempt now, the count afresh.
    s.listed_again(2150);
    const std::vector<made> rest = fail_every_attempt(s, 2150, 4999);
    QCOMPARE(times_of(rest, attempt::quiet),
             (std::vector<qint64>{2150, 2210, 2270, 2330, 2390, 2450, 2510, 2570}));
    QCOMPARE(times_of(rest, attempt::loud), std::vector<qint64>{});

    // Listed while an attempt is under way: its failure goes on with one chain.
    zr_reconnect::schedule t(local_profile());
    t.set_enabled(true, 0);
    t.opened(0);
    t.lost(2000);
    QCOMPARE(t.tick(2000), attempt::quiet);
    t.listed_again(2010);
    QCOMPARE(t.next_ms(2010), qint64(-1));
    t.failed(2030);
    const std::vector<made> chain = fail_every_attempt(t, 2030, 4999);
    // Eight and not seven, because the listing refilled the count while the first attempt was
    // under way. The first follows the failure at 2030 by 60 ms.
    QCOMPARE(times_of(chain, attempt::quiet).size(), std::size_t(8));
    QCOMPARE(times_of(chain, attempt::quiet).front(), qint64(2090));
}

void test_reconnect_schedule::nothing_is_tried_while_open_under_way_or_disabled()
{
    zr_reconnect::schedule s(network_profile());
    s.lost(100); // disabled
    QCOMPARE(s.next_ms(100), qint64(-1));
    QCOMPARE(s.tick(20000), attempt::none);
    s.set_enabled(true, 1000);
    // The loss at 100 left nothing planned, so only the period remains, counted from the enabling
    // at 1000.
    QCOMPARE(s.next_ms(1000), qint64(5000));
    s.trying();
    QCOMPARE(s.next_ms(7000), qint64(-1));
    QCOMPARE(s.tick(7000), attempt::none);
    s.opened(7000);
    QCOMPARE(s.next_ms(20000), qint64(-1));
    s.listed_again(20000); // a network port is not listed; nothing changes
    QCOMPARE(s.next_ms(20000), qint64(-1));
    s.lost(20000);
    // The doubling starts again at 100, which is nearer than the period tick at 21000.
    QCOMPARE(s.next_ms(20000), qint64(100));
    s.set_enabled(false, 20050);
    QCOMPARE(s.next_ms(20050), qint64(-1));
    QCOMPARE(s.tick(20100), attempt::none);
}

void test_reconnect_schedule::follows_the_model_data()
{
    QTest::addColumn<zr_retry_profile>("profile");
    QTest::addColumn<quint32>("seed");
    for (quint32 seed : {1u, 2u}) {
        QTest::newRow(qPrintable(QStringLiteral("local %1").arg(seed))) << local_profile() << seed;
        QTest::newRow(qPrintable(QStringLiteral("network %1").arg(seed))) << network_profile() << seed;
        QTest::newRow(qPrintable(QStringLiteral("loop %1").arg(seed))) << loop_profile() << seed;
    }
}

// Random losses, listings, outcomes coming at once or late, and
// auto-reconnect turned off and on, for 200 s of schedule time.
void test_reconnect_schedule::follows_the_model()
{
    QFETCH(zr_retry_profile, profile);
    QFETCH(quint32, seed);
    QRandomGenerator random(seed);
    zr_reconnect::schedule s(profile);
    model m(profile);
    s.set_enabled(true, 0);
    m.enable(true, 0);
    s.trying();
    // The model has no call for this, so its state is set directly.
    m.st = model::trying;
    // The first attempt is under way from the start and fails at 0.
    qint64 outcome_at = 0, lose_at = -1;
    bool will_open = false;
    int attempts = 0;
    for (qint64 t = 0; t < 200000; ++t) {
        if (t == outcome_at) {
            if (will_open) {
                s.opened(t);
                m.opened(t);
                // The loss may fall in this same millisecond, since the check for it comes next.
                lose_at = t + random.bounded(3000);
            } else {
                s.failed(t);
                m.failed(t);
            }
            outcome_at = -1;
        }
        if (t == lose_at) {
            s.lost(t);
            m.lost(t);
            lose_at = -1;
        }
        if (random.bounded(4000) == 0) {
            s.listed_again(t);
            m.listed(t);
        }
        if (random.bounded(30000) == 0) {
            const bool on = !s.enabled();
            s.set_enabled(on, t);
            m.enable(on, t);
        }
        attempt got = attempt::none;
        // The schedule is ticked only when it says 0, as a timer would do it, while the model is
        // asked every time. A wrong wait therefore shows up as a missing attempt.
        if (s.next_ms(t) == 0)
            got = s.tick(t);
        const attempt want = m.at(t);
        QVERIFY2(got == want, qPrintable(QStringLiteral("at %1 ms: %2, the model %3")
                                             .arg(t).arg(int(got)).arg(int(want))));
        if (got != attempt::none) {
            ++attempts;
            outcome_at = t + (random.bounded(3) == 0 ? 0 : random.bounded(400));
            will_open = random.bounded(5) == 0;
            // The outcome check for this millisecond has already passed, so an immediate outcome
            // must be delivered here or the attempt would never end. For the same reason the loss
            // is set to t + 1 at the earliest.
            if (outcome_at == t) {
                if (will_open) {
                    s.opened(t);
                    m.opened(t);
                    lose_at = t + 1 + random.bounded(3000);
                } else {
                    s.failed(t);
                    m.failed(t);
                }
                outcome_at = -1;
            }
        }
    }
    // Guards against a run in which both sides agree only because nothing happened.
    QVERIFY(attempts > 5);
}

// No application object is created; the schedule needs neither an event loop nor timers.
QTEST_APPLESS_MAIN(test_reconnect_schedule)

#include "test_reconnect_schedule.moc"
