// SPDX-License-Identifier: MIT
// zrSerial: serial ports by name for Qt hosts.
//
// A host takes the process-wide manager from
// zr_singleton<zr_serial_manager>::instance(), opens ports with a
// tagSerialParam, sends with on_data_send(), receives through
// signal_data_recv (or a callback given to open()), learns each port's state
// through signal_state_changed, closes with close() and finally releases the
// manager with zr_singleton<zr_serial_manager>::uninstance().
//
// Threading: every call is made on the thread that made the first
// instance() call, and that thread must run a Qt event loop. Make that
// call on the thread that lives longest (usually the main thread).
#ifndef ZR_SERIAL_MANAGER_H
#define ZR_SERIAL_MANAGER_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QMetaType>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/qglobal.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#if defined(ZRSERIAL_BUILDING_LIBRARY)
#define ZRSERIAL_EXPORT Q_DECL_EXPORT
#else
#define ZRSERIAL_EXPORT Q_DECL_IMPORT
#endif

// What a host asks open() for. The library copies it and never writes to it.
// The defaults are a common 9600 8N1 raw-mode line.
struct tagSerialParam
{
    int raw_mode = 1;     // 0: 24-byte frames; any other value: raw byte blocks
    QString com_name;     // the port's name, case-sensitive (see zr_serial_manager::open())
    int parity = 0;       // a QSerialPort::Parity value (even is 2, odd 3)
    int baud_rate = 9600; // bits per second, both directions
    int data_bits = 8;    // a QSerialPort::DataBits value
    int stop_bits = 1;    // a QSerialPort::StopBits value (1.5 stop bits is 3)
    bool user_flag = false; // the host's own; kept and handed back, never acted on
};

// The codes that signal_state_changed carries. Not registered as a
// meta-type: a host that receives it through a non-blocking queued
// connection registers it itself as "SerialErrorType".
enum SerialErrorType : int
{
    SerialNoError = 0,    // the port opened for reading and writing
    SerialNotFound = 1,   // open(): no listed port has that name
    SerialOpenFailed = 2, // the port is listed but could not be opened
    SerialClosed = 3,     // close(): the port was closed and forgotten
    SerialNotExisted = 4, // close(): no port of that name is open
};

// One frame of frame mode: the fields of its 24 line bytes, at their line
// offsets. The record holds host-order numbers; on the line the 16-bit
// fields go most significant byte first, so the library converts a record
// it decodes, and one it sends in place (see on_data_send()).
#pragma pack(push, 1)
typedef struct tagZrSerialFrame
{
    quint16 head;         // 0xCA01, set by the library
    quint16 length;       // 20, set by the library
    quint8 data_len;      // 20, set by the library
    quint8 data_len_inv;  // ~data_len, set by the library
    quint8 check_sum;     // byte sum of user_byte and data, set by the library
    quint8 user_byte;     // the sender's byte, carried unchanged
    quint16 data[8];      // the payload
} ZrSerialFrame;
#pragma pack(pop)

static_assert(sizeof(ZrSerialFrame) == 24, "a frame record is its 24 line bytes");
static_assert(offsetof(ZrSerialFrame, data) == 8, "data follows the 8-byte header");

Q_DECLARE_METATYPE(QSharedPointer<QByteArray>)
Q_DECLARE_METATYPE(QSharedPointer<ZrSerialFrame>)

// A lazily created, process-wide instance of T. Only
// zr_singleton<zr_serial_manager> is provided by the library.
template <typename T>
class ZRSERIAL_EXPORT zr_singleton
{
public:
    // The instance, created on the first call (thread-safe). Never null.
    static T* instance();
    // Destroys the instance if there is one; harmless when there is none.
    // In a child forked from the process that made it, the instance and
    // its threads are the parent's: the child's copy is forgotten (not
    // torn down, its ports and lock files left to the parent) and the call
    // returns at once.
    static void uninstance();

    // Copyable: the singleton keeps no state of its own.
    zr_singleton(const zr_singleton&) = default;
    // Copyable: the singleton keeps no state of its own.
    zr_singleton& operator=(const zr_singleton&) = default;

protected:
    zr_singleton() = default;
    virtual ~zr_singleton() {}

private:
    static std::atomic<T*> s_this;
    static std::mutex s_mutex;
};

class zr_ISerial;
class zr_manager_state;

// One port that the system lists (see zr_serial_manager::available_ports()).
struct zr_port_info
{
    QString name;            // "ttyUSB0", as open() takes it
    QString system_location; // "/dev/ttyUSB0"
    QString description;     // the driver's or the device's description
    QString manufacturer;    // the maker the device names
    QString serial_number;   // the device's serial number, empty when it has none
    bool has_ids = false;    // whether vendor_id and product_id are known
    quint16 vendor_id = 0;   // USB vendor id
    quint16 product_id = 0;  // USB product id
};

// What happened on one registered port, counted since its open() call
// (see zr_serial_manager::stats()).
struct zr_port_stats
{
    bool open = false;               // the port is open right now
    quint64 bytes_received = 0;      // read from the line
    quint64 bytes_sent = 0;          // written to the line
    quint64 bytes_queued = 0;        // handed over for sending but not yet written
    quint64 frames_received = 0;     // frame mode: frames with a good checksum
    quint64 frames_bad_checksum = 0; // frame mode: frames dropped for their checksum
    quint64 bytes_skipped = 0;       // frame mode: bytes that were not part of a frame
    quint64 sends_dropped = 0;       // payloads dropped: port not open, wrong form, or over the send limit
    quint32 losses = 0;              // times the device went away while the port was open
    quint32 reopens = 0;             // times auto-reconnect reopened the port
    qint64 last_receive_ms = 0;      // QDateTime::currentMSecsSinceEpoch() of the last byte read, 0: none
    QString last_error;              // the system's words for the last failure, empty: none
};

// How a raw port cuts the received byte stream into messages, and how
// send_message() frames a payload (see zr_serial_manager::set_framing()).
enum class zr_framing_kind { none, lines, slip, cobs, length_prefixed, idle_gap };

// One port's framing: the kind, and the settings of that kind (the others
// are ignored). Checked by zr_serial_manager::set_framing().
struct zr_framing {
    zr_framing_kind kind = zr_framing_kind::none; // none: today's blocks
    QByteArray delimiter = "\n";   // lines: one or more bytes that end a message
    bool strip_delimiter = true;   // lines: the delimiter is not part of the message handed over
    int length_bytes = 2;          // length_prefixed: 1, 2 or 4
    bool big_endian = true;        // length_prefixed
    int length_offset = 0;         // length_prefixed: header bytes before the length field
    int length_adjust = 0;         // length_prefixed: added to the field to give the bytes after it
    int gap_us = 0;                // idle_gap: silence that ends a message; 0: 3.5 character times
    int max_message_bytes = 65536; // longer: dropped whole and counted; 1 to 1 GiB (1 << 30)
};

// What the framing of one registered port did, counted since its open()
// call. A record of its own, so that zr_port_stats keeps its layout.
struct zr_message_stats
{
    quint64 messages_received = 0;  // whole messages handed to the host
    quint64 messages_sent = 0;      // messages framed and handed over for sending
    quint64 messages_dropped = 0;   // received messages dropped: too long, a bad SLIP/COBS encoding, or a false length
    quint64 bytes_skipped = 0;      // received bytes that belonged to no message handed over
    quint64 requests_completed = 0; // requests answered by a reply
    quint64 requests_timed_out = 0; // requests that got no reply in time
};

// How a request ended; a reply comes only with zr_reply_ok.
enum zr_reply_status : int
{
    zr_reply_ok,      // the next message received after the request is the reply
    zr_reply_timeout, // no message arrived in time
    zr_reply_closed,  // the port was closed, or the manager ended, while the request was pending
    zr_reply_lost,    // the device went away while the request was pending
    zr_reply_refused, // the request was not sent, e.g. over the send limit
};

// Whom a port on a TLS name (rfc2217s://, tcps://) trusts and how it proves
// who it is (see zr_serial_manager::set_tls()). File names are PEM files.
struct zr_tls_settings {
    QString ca_file;          // PEM authorities to trust; empty: the system's trusted authorities
    QString certificate_file; // PEM client certificate; with private_key_file, or both empty
    QString private_key_file; // PEM key of the client certificate
    QString peer_name;        // the name the server's certificate must carry; empty: HOST of the port's name
};

// Whether a message received while a request waits is its reply (see
// zr_serial_manager::request()). Runs on the manager's thread; true: the
// reply. It must not call the manager.
using zr_reply_match = std::function<bool(const QByteArray& message)>;

// What the requests of one registered port met, counted since its open()
// call (see zr_serial_manager::request_stats()). A record of its own, so
// that zr_message_stats keeps its layout.
struct zr_request_stats
{
    quint64 messages_unsolicited = 0; // received while a request waited, not matching it: handed over as data
    quint64 messages_discarded = 0;   // received messages dropped by discard_input(), not yet handed over
    quint64 requests_abandoned = 0;   // ended, no callback run, because their context object was destroyed
    quint64 match_errors = 0;         // match functions that threw (each such request reported once)
};

// Events about ports beyond the state codes. Made and owned by the manager
// (zr_serial_manager::events()); lives on the manager's thread, and every
// signal is emitted there, after the state code of the same moment.
class ZRSERIAL_EXPORT zr_port_events : public QObject
{
    Q_OBJECT
public:
    // Made by the manager; hosts use zr_serial_manager::events().
    explicit zr_port_events(QObject* parent = nullptr);
    ~zr_port_events() override;

signals:
    // The system lists a port it did not list before.
    void port_added(const QString& name);
    // A listed port is gone from the list.
    void port_removed(const QString& name);
    // An open port's device went away; the port is closed now. Once per loss,
    // whether or not auto-reconnect is on.
    void port_lost(const QString& name, const QString& reason);
    // Auto-reconnect reopened the port; data flows again.
    void port_restored(const QString& name);
    // An open failed (after its SerialOpenFailed), a line setting was
    // refused, or a write failed; reason is the system's words.
    void port_error(const QString& name, const QString& reason);
    // An input line (CTS, DSR, DCD or RI) of a port watched with
    // zr_serial_manager::set_line_watch() changed; lines is the port's
    // lines now, as line_signals() gives them. In order with the port's
    // other reports; nothing arrives for a port after its close().
    void port_lines_changed(const QString& name, int lines);
};

// The library's entry point: a registry of open ports by name.
class ZRSERIAL_EXPORT zr_serial_manager : public QObject, public zr_singleton<zr_serial_manager>
{
    Q_OBJECT
public:
    // Called on the manager's thread with each block the port read.
    using data_callback = std::function<void(const QString&, QSharedPointer<QByteArray>)>;
    // Called once per request() on the manager's thread; reply is null for
    // every status but zr_reply_ok.
    using reply_callback = std::function<void(quint64 id, zr_reply_status status, QSharedPointer<QByteArray> reply)>;

    // Hosts use instance() rather than constructing a manager themselves.
    zr_serial_manager();
    // Stops every port; no state is reported.
    virtual ~zr_serial_manager();

    // Registers param.com_name and starts opening it; returns 0, or -1 (with
    // SerialNotFound) when no listed port has that name. The outcome of
    // opening arrives later as SerialNoError or SerialOpenFailed; data for
    // a port that is not open is dropped. Opening a name that is registered
    // already replaces its channel.
    // A name rfc2217://HOST:PORT, tcp://HOST:PORT or socket://HOST:PORT (the
    // same as tcp) is a port on another machine, reached through a serial
    // server such as ser2net (RFC 2217, which carries the line settings, or
    // raw TCP). It is registered without consulting the system's list;
    // SerialNoError follows once connected (and, for RFC 2217, once the
    // server acknowledged the line settings), SerialOpenFailed and
    // port_error on a refused or timed-out connection or a refused setting.
    // rfc2217s://HOST:PORT and tcps://HOST:PORT are the same over TLS (see
    // set_tls()).
    // A name loop://NAME (NAME 1 to 64 letters, digits, '.', '_' or '-') is
    // a port with no device that hands back as received data every byte
    // written to it, as if its transmit pin were tied to its receive pin:
    // registered without the system's list or any rights, it takes every
    // valid line setting and line control, is never lost, and is held back
    // by the receive limit like any port (what is written meanwhile waits
    // and counts toward the send limit).
    // A name that is an absolute path (/dev/ttyUSB0, a /dev/serial/by-id/
    // or by-path link, a udev alias, /dev/pts/3, a link to a pseudo-
    // terminal) is the terminal it leads to, links followed, listed or not;
    // a path that leads to something else (a regular file, a directory,
    // /dev/null) gives -1 and SerialNotFound, with port_error saying what
    // it is. A name usb:VID:PID or usb:VID:PID:SERIAL (ids in hex, SERIAL
    // exactly as the device reports it) is the listed port with those USB
    // ids (available_ports() shows them); when several match, -1 and
    // SerialNotFound, with port_error naming them. Either kind is
    // registered and reported under the name as given, and looked up again
    // at every open and reopen, so auto-reconnect follows the device to
    // whatever node it comes back as.
    // With auto-reconnect on for the name (set before open()), a port,
    // path or usb: name that matches nothing still gives -1 and
    // SerialNotFound, but stays registered, waiting: getcomNames() lists
    // it, stats() has open false and last_error saying that it waits, data
    // sent to it is dropped and counted. When a matching port appears it
    // opens: SerialNoError, then port_restored, and data flows. close()
    // ends the wait (0 and SerialClosed).
    // A malformed network, loop or usb: name gives -1 and SerialNotFound,
    // with port_error saying why.
    // When the process has run out of what a port needs (descriptors, a
    // thread, memory), open() gives -1 and SerialOpenFailed, with
    // port_error saying what ran out (e.g. "too many open files: the
    // process limit is 1024"), or, when the port's own open is what fails,
    // 0 and then SerialOpenFailed with the same kind of port_error. The
    // other ports are untouched and the name can be opened again once
    // resources are free. No exception leaves open(); it never aborts the
    // process.
    int open(tagSerialParam& param);
    // As above; the port's received byte blocks go to callback (in either
    // mode) instead of signal_data_recv.
    int open(tagSerialParam& param, data_callback callback);
    // The same for a record that is const (a temporary, say): the library
    // never writes to param.
    int open(const tagSerialParam& param);
    // As above, with callback.
    int open(const tagSerialParam& param, data_callback callback);
    // 0 and SerialClosed, or -1 and SerialNotExisted for an unknown name.
    int close(const QString& name);
    // The registered names in QString order, whether or not their port opened.
    QStringList getcomNames() const;

    // Opt-in: while on, a port whose device went away is reopened every 5 s
    // (at once when the system lists it again; a network port first after
    // 100 ms, the wait doubling up to 5 s).
    // May be called before or after open(); stays set for the name until
    // turned off.
    void set_auto_reconnect(const QString& name, bool on);

    // Port health. events() is never null while the manager lives.
    zr_port_events* events() const;
    // The ports the system lists now, in getcomNames() order.
    QList<zr_port_info> available_ports() const;
    // The counters of a registered port; all zero for any other name.
    zr_port_stats stats(const QString& name) const;

    // Line control. Each may be called before or after open() and stays set
    // for the name (like set_auto_reconnect) until changed; false only when
    // the value is not valid. A setting the device or driver refuses is
    // reported through events()->port_error, and the port stays open.
    // flow: a QSerialPort::FlowControl value (0 none, the default; 1
    // hardware RTS/CTS; 2 software XON/XOFF).
    bool set_flow_control(const QString& name, int flow);
    // Applied at every open and reopen, and at once when the port is open.
    bool set_dtr(const QString& name, bool on);
    // As set_dtr; RTS is driven only while flow control is not hardware.
    bool set_rts(const QString& name, bool on);
    // A break of ms milliseconds on the open port; false when ms <= 0 or the
    // name is not registered.
    bool send_break(const QString& name, int ms);
    // param.com_name's port takes param's baud rate, parity, data bits and
    // stop bits without closing: a port of this system at once, a network
    // port once the server acknowledged each (RFC 2217; a raw tcp:// port
    // carries none and refuses), loop:// always. Kept for every reopen once
    // taken; a setting the port refuses keeps the previous ones and is
    // reported through events()->port_error. On the manager's thread;
    // true when handed to the port (registered, open or not: a port that
    // is not open takes them at its next open), false for an invalid value
    // or a name that is not registered.
    bool set_line_settings(const tagSerialParam& param);
    // While more than bytes are handed over and not yet written, a further
    // payload is dropped whole and counted in sends_dropped. 0: unbounded.
    bool set_send_limit(const QString& name, qint64 bytes);
    // Modem lines.
    // The open port's input and output lines as a QSerialPort::PinoutSignals
    // value (ClearToSendSignal, DataSetReadySignal, DataCarrierDetectSignal,
    // RingIndicatorSignal, and DataTerminalReadySignal, RequestToSendSignal
    // as driven); -1 when the name is not open or its line cannot tell (a
    // pseudo-terminal cannot; a network port cannot until the server has
    // sent its modem state; a raw tcp:// port never can). It never waits
    // for the port: it gives the lines as last learnt. A watched port's
    // follow every change the system or server reports; an unwatched local
    // port's are read at the open, at each line control, and after each
    // call of this function (so a call sees what the previous one asked
    // for). A loop:// port shows a loopback plug: DTR drives DSR and DCD,
    // RTS drives CTS, RI is never on; DTR and RTS are on unless set off.
    int line_signals(const QString& name) const;
    // While on, events()->port_lines_changed reports every change of the
    // port's input lines. May be called before or after open() and stays
    // set for the name until turned off. A local port is watched by a
    // thread that sleeps in the kernel until a line changes, a network port
    // by the server's modem-state notices; a port not watched costs
    // nothing. A port whose lines cannot be read is reported once through
    // events()->port_error as watching starts. Returns true.
    bool set_line_watch(const QString& name, bool on);
    // While more than bytes received wait for the manager's thread, the port
    // is not read, so the kernel and the line's flow control hold the device
    // back; nothing is dropped. 0: unbounded. A waiting block or message
    // counts its bytes and 64 for holding it, so tiny messages are held
    // back by what they cost.
    bool set_receive_limit(const QString& name, qint64 bytes);

    // Trust for a port on a TLS name: rfc2217s://HOST:PORT and
    // tcps://HOST:PORT are rfc2217:// and tcp:// over TLS 1.2 or later,
    // the server's certificate always verified against the authorities and
    // the peer name; there is no way to turn that off (to trust a
    // self-signed server, give its certificate as ca_file). Called on the
    // manager's thread, before or after open(); kept for the name like the
    // other settings and used from the next connection on (an open port
    // keeps its connection). false, and nothing changed, when the name is
    // not a well-formed TLS name, a file given is missing, unreadable or
    // holds no PEM certificate or key, or only one of certificate_file and
    // private_key_file is given. A key file others may read is taken, with
    // one port_error saying so. A failed handshake or verification is a
    // failed open (SerialOpenFailed, then port_error in Qt's words).
    bool set_tls(const QString& name, const zr_tls_settings& settings);

    // Messages. Framing cuts what a raw port receives into messages, each
    // handed over as one block (signal_data_recv or the callback), whole and
    // in line order; none (the default) hands over blocks as read.
    // Manager's thread. May be called before or after open() and stays set
    // for the name until changed; on an open port it applies from the next
    // byte the port reads, the partial message of the old framing dropped
    // (counted in bytes_skipped). false, changing nothing, when framing is
    // not valid or the name is open in frame mode; framing kept for a name
    // later opened in frame mode is not applied, and port_error says so.
    bool set_framing(const QString& name, const zr_framing& framing);
    // The message counters of a registered port since its open() call; all
    // zero for any other name. Manager's thread.
    zr_message_stats message_stats(const QString& name) const;
    // Frames payload with the port's framing and queues it as on_data_send
    // would (the same send limit and counters); callable from any thread,
    // like on_data_send. false: no such port is registered, or it has no
    // framing, or the payload cannot be framed (a length field too small);
    // nothing is sent then. idle_gap adds nothing: the host leaves the
    // silence between messages.
    bool send_message(const QString& name, const QByteArray& payload);
    // Sends payload as a message and takes the next message received after
    // it as the reply. Requests on one port wait in order and go out one at
    // a time; timeout_ms counts from when the request goes out. done runs
    // once per request, on the manager's thread and never inside request():
    // zr_reply_ok with the reply, zr_reply_timeout, zr_reply_closed (close(),
    // a replacing open() or the manager's end), zr_reply_lost (the device
    // went away) or zr_reply_refused (not sent: the port is not open, over
    // the send limit, timeout_ms <= 0, or a payload the framing cannot carry,
    // such as an empty one over SLIP). While a request waits, received
    // messages are its reply and are not handed over as data; one that
    // arrives after its request timed out is data again.
    // Manager's thread. The request's id (from 1 up), or 0, calling nothing,
    // for an unknown name or a port without framing.
    // An empty done is refused: 0, with a warning, and nothing sent.
    // The timeout never ends a request early: it fires no sooner than
    // timeout_ms after the request went out.
    quint64 request(const QString& name, const QByteArray& payload, int timeout_ms, reply_callback done);
    // As above, but only a message for which match returns true is the
    // reply; every other message received meanwhile is handed over as data,
    // in line order, and counted (request_stats().messages_unsolicited). So
    // a late reply to a request that timed out does not answer the next
    // one: give each request a match that knows its own answer (a protocol
    // with ids: the reply carries the request's id; an AT-style device:
    // the reply is "OK" or "ERROR", and an echo or an unsolicited result
    // code such as "RING" is not). A match that throws is taken as no
    // match, and port_error says so once for the request. An empty match
    // is the same as none.
    quint64 request(const QString& name, const QByteArray& payload, int timeout_ms, reply_callback done,
                    zr_reply_match match);
    // As the two above, but done runs on context's thread (queued when that
    // is not the manager's thread) and never once context is destroyed: a
    // request whose context is destroyed while it waits ends as if its port
    // were closed, without its callback (request_stats().requests_abandoned).
    // A null context is refused: 0, with a warning.
    quint64 request(const QString& name, const QByteArray& payload, int timeout_ms, QObject* context,
                    reply_callback done);
    // As above, with a match function.
    quint64 request(const QString& name, const QByteArray& payload, int timeout_ms, QObject* context,
                    reply_callback done, zr_reply_match match);
    // Drops what name's port received and has not handed over yet: the
    // messages waiting for the manager's thread, and the partial message
    // its framing holds (counted in bytes_skipped), so that a request made
    // next is answered by nothing received before this call. Call it
    // before request() when the port has no request pending (a request
    // already waiting is not affected by messages received before it went
    // out anyway). Manager's thread; false for a name not registered or a
    // port in frame mode.
    bool discard_input(const QString& name);
    // The request counters of a registered port since its open() call; all
    // zero for any other name. Manager's thread.
    zr_request_stats request_stats(const QString& name) const;
    // Sends data as on_data_send() with a shared block would (not a slot):
    // data is shared, not copied.
    bool on_data_send(const QString& name, const QByteArray& data);

    // Capture: from now on, name's traffic goes into a new file at path
    // that packet analysers read (pcap, link type 250: serial line events):
    // every block read and every block written as it is written, with its
    // time and the modem lines as last known; the port opening, being lost
    // and coming back, and each line setting or line control it takes, as
    // status changes; a break as a break. The file is created with mode
    // 0600 and replaces any file at path; every record is in it, whole, as
    // soon as it is written. The capture goes on across reopens and ends,
    // with a capture-complete record, at stop_capture(), close() or the
    // manager's end; a second start_capture() of the name ends the first.
    // Writing runs on a thread of its own and never holds up a port: when
    // the disk is slow or full, records are dropped (up to 65536 records or
    // 8 MiB wait for the disk), a capture-lost record marks the gap once
    // writing works again, and the first loss is reported once through
    // events()->port_error. Manager's thread. false when name is not
    // registered, or path cannot be written (port_error says why; a
    // capture already running goes on).
    bool start_capture(const QString& name, const QString& path);
    // Ends name's capture: what waits is written, then capture-complete.
    // false when name has none. Manager's thread.
    bool stop_capture(const QString& name);

    // Every signal is emitted on the manager's thread.
signals:
    // A block read by a raw port opened without a callback.
    void signal_data_recv(const QString& sn, QSharedPointer<QByteArray> data_ptr_);
    // A frame decoded on a frame port opened without a callback.
    void signal_data_recv(const QString& sn, QSharedPointer<ZrSerialFrame> data_ptr_);
    // Every state code of every port; nothing is reported when a device
    // goes away after its port opened.
    void signal_state_changed(const QString& sn, SerialErrorType err);

public slots:
    // true: handed to the port's channel (not a promise that it was written;
    // a block on a frame port or a frame on a raw port is dropped there).
    // false: no such port is registered.
    bool on_data_send(const QString& sn, QSharedPointer<QByteArray> data_ptr);
    // The record is encoded in place: it holds line order afterwards.
    bool on_data_send(const QString& sn, QSharedPointer<ZrSerialFrame> data_ptr_);
    // Delivers a block to the callback registered for sn, if any (the
    // library's own route; hosts need not call it).
    void on_data_recv(const QString& sn, QSharedPointer<QByteArray> data_ptr);

private slots:
    void on_state_changed(const QString& sn, SerialErrorType err);

private:
    friend class zr_manager_state;
    int open_channel(tagSerialParam& param, const data_callback* callback);
    int open_guarded(tagSerialParam& param, const data_callback* callback);
    int refuse_open(const QString& name, const QString& reason);
    quint64 request_to(const QString& name, const QByteArray& payload, int timeout_ms, QObject* context,
                       bool with_context, reply_callback done, zr_reply_match match);

    QMap<QString, zr_ISerial*> m_serial_map;
    QMap<QString, data_callback> m_callback_map;
    std::unique_ptr<zr_manager_state> m_state; // links to channels, per-name settings, the port watch
};

extern template class zr_singleton<zr_serial_manager>;

QT_BEGIN_NAMESPACE
class QDebug;
QT_END_NAMESPACE

// Codes by name in qDebug() output and hosts' own logs: SerialOpenFailed,
// zr_reply_timeout, zr_framing_kind::lines. A value with no name prints as
// the type and its number, e.g. SerialErrorType(9).
ZRSERIAL_EXPORT QDebug operator<<(QDebug debug, SerialErrorType code);
// A reply status by name: zr_reply_timeout.
ZRSERIAL_EXPORT QDebug operator<<(QDebug debug, zr_reply_status status);
// A framing kind by name: zr_framing_kind::lines.
ZRSERIAL_EXPORT QDebug operator<<(QDebug debug, zr_framing_kind kind);
// The name of a state code, as QDebug prints it.
ZRSERIAL_EXPORT QString zr_state_name(SerialErrorType code);

#endif // ZR_SERIAL_MANAGER_H
