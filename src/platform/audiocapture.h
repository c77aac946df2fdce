// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Sound input: the microphone (or any input source of the sound server), opened only while
// someone listens. The listening engine reaches it through this interface; no sound server type
// appears here.
//
// Samples arrive on the capture's own thread through a CaptureReceiver; state and the list of
// sources reach the owner's thread through queued signals and are also readable at any time
// from memory. No call waits for the server.

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace tavrel {

// An input source as the sound server names it.
struct InputSource
{
    QString name;        // the server's name, e.g. "alsa_input.usb-...", used to choose it
    QString description; // what to show, e.g. "USB Audio Microphone"
    bool isDefault = false;
    bool isMonitor = false; // the monitor of an output (hears what the program plays)
    int rate = 0;           // samples per second

    bool operator==(const InputSource &) const = default;
};

// Where the capture stands.
struct CaptureStatus
{
    enum class State {
        Off,       // not listening: the input is closed
        Starting,  // opening the input, until its first data
        Listening, // samples are flowing
        NoInput,   // listening was asked for but there is no input; `reason` tells why
    };
    enum class Reason {
        None,
        NoServer,           // no sound server to connect to
        ServerStopped,      // the server went away while we were connected
        ServerNotAnswering, // the server takes no notice (frozen, or overloaded)
        NoSource,           // the server has no input source (none chosen, no default)
        SourceMissing,      // the chosen source is not there
        SourceRemoved,      // the source being listened to went away
        SourceSuspended,    // the source is suspended and delivers nothing
        OpenFailed,         // the server refused to open the input
    };

    State state = State::Off;
    Reason reason = Reason::None;
    QString source; // the source listened to (or wanted), when known
    int rate = 0;   // the source's own rate while listening (the receiver may get another)

    // The reason in words, for the user; empty when there is nothing wrong.
    QString reasonText() const;

    bool operator==(const CaptureStatus &) const = default;
};

// Receives the captured samples. Its functions run on the capture's own thread with the
// capture's lock held: copy the samples and return; never call the capture from here.
class CaptureReceiver
{
public:
    virtual ~CaptureReceiver() = default;
    // Mono samples at `rate`, in order. `continuous` is false when something was lost or the
    // input changed (another source, another rate, a stall) since the previous block.
    // `capturedNs`: when the first of them was captured, on the monotonic clock (monotonic.h),
    // as the server's timing tells: the moment the sound was at the source's input (for the
    // monitor of an output, the moment that output played it); kTimeUnknown until told.
    virtual void captured(const float *samples, size_t count, int rate, bool continuous,
                          std::int64_t capturedNs) = 0;
};

class AudioCapture : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
    ~AudioCapture() override = default;

    // The receiver of the samples; set it before start(), and clear it (null) before it goes
    // away. Returns once the capture no longer calls the old receiver.
    virtual void setReceiver(CaptureReceiver *receiver) = 0;

    // Opens the input: the source of this name, or the server's default source (which is then
    // followed when it changes) when the name is empty. Returns at once; the state tells how it
    // goes, and the capture keeps trying by itself (a server or a source that comes back).
    virtual void start(const QString &sourceName = QString()) = 0;
    // Closes the input. Returns at once.
    virtual void stop() = 0;

    // From memory; any thread.
    virtual CaptureStatus status() const = 0;
    virtual QList<InputSource> sources() const = 0;

signals:
    // Queued to the owner's thread: by the time it arrives, status() may tell a newer state.
    void statusChanged(const tavrel::CaptureStatus &status);
    void sourcesChanged();
};

} // namespace tavrel

Q_DECLARE_METATYPE(tavrel::CaptureStatus)
