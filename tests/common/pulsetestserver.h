// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A private, headless PulseAudio server for tests: its own runtime directory, no stock
// configuration (-n), one null sink "nullsink" at 48 kHz stereo, and no idle exit. By default the
// sink has rewinds off (norewinds=1), so a monitor recording is a true timeline; a server made with
// Sink::Rewinding loads it without, so the sink renders ahead and rewinds like a sound card's
// (data a client rewrites behind the read index replaces what the sink had rendered). Its monitor
// hands frames on as they are rendered and does not take back the ones a rewind replaces: a
// recording of it shows a rewritten stretch as a cut.
//
// Constructing the object makes the runtime directory and points this process at it
// (XDG_RUNTIME_DIR, XDG_CONFIG_HOME and PULSE_SERVER), without starting anything: create it
// before the PulseConnection, so a test can also begin with no server and start one later.
// The destructor stops the recording and the server, restores the environment and removes
// the directory.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/types.h>

class QProcess;

class PulseTestServer
{
public:
    enum class Sink { NoRewinds, Rewinding };

    explicit PulseTestServer(Sink sink = Sink::NoRewinds);
    ~PulseTestServer();
    PulseTestServer(const PulseTestServer &) = delete;
    PulseTestServer &operator=(const PulseTestServer &) = delete;

    // Starts the server (pulseaudio -D returns once it is ready). False, with a message in
    // errorString(), if it did not come up within the time given.
    bool start(int timeoutMs = 10000);
    // Ends the server (SIGTERM, SIGKILL if it lingers) and waits until its socket is gone.
    void stop();
    // Kills the server with SIGKILL at once, as a crash would; its socket file stays behind.
    void kill();
    // SIGSTOP / SIGCONT: a frozen server accepts connections but answers nothing.
    void freeze();
    void resume();

    bool isRunning() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    QString runtimeDir() const { return m_dir.path(); }
    QString socketPath() const;
    QString serverAddress() const { return QStringLiteral("unix:") + socketPath(); }
    static QString sinkName() { return QStringLiteral("nullsink"); }
    // The module line that loads the sink (what a benchmark reports about its sink).
    QString sinkModule() const { return m_sinkModule; }
    QString errorString() const { return m_error; }
    QString logPath() const;

    // Runs pactl against this server; returns its standard output, or a null QString if it
    // failed or took longer than timeoutMs.
    QString pactl(const QStringList &arguments, int timeoutMs = 5000) const;

    // Loads a module (pactl load-module); returns its index, or -1 if it failed.
    int loadModule(const QString &name, const QStringList &arguments = {}) const;
    bool unloadModule(int index) const;
    // A second null sink whose monitor serves as a microphone ("guitar" in the tests): what is
    // played into the sink is heard on <name>.monitor. Returns the module index, or -1.
    int loadNullSink(const QString &name, int rate = 48000) const;

    // Records the sink's monitor with parec (latency 20 ms unless told otherwise) into a 48 kHz
    // stereo 16-bit WAV file.
    // startRecording returns once parec is running; what the sink plays from then on is in the
    // file (parec's own connection takes a few milliseconds: leave a little time before the
    // sound of interest). stopRecording ends parec and waits until the file is complete.
    bool startRecording(const QString &wavPath, int latencyMs = 20);
    void stopRecording();
    // Frames in the recording file so far: the file grows as the sink plays, up to about twice
    // the recording latency behind it. Read at some moment, it locates that moment in the
    // recording (at or after the frame returned).
    qint64 recordedFrames() const;
    QString recordingPath() const { return m_recordingPath; }

private:
    void setEnvironment();
    void restoreEnvironment();

    QTemporaryDir m_dir;
    QString m_sinkModule;
    pid_t m_pid = 0;
    bool m_frozen = false;
    QString m_error;
    QProcess *m_parec = nullptr;
    QString m_recordingPath;
    struct SavedVariable
    {
        QByteArray name;
        bool wasSet;
        QByteArray value;
    };
    QList<SavedVariable> m_saved;
};
