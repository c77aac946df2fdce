// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The base of the windows' tests: before each test function, the program afresh as the main
// routine builds it (ProgramFixture), over a sound service that records its requests and a volume
// that counts its reads; after it, the windows destroyed. A test class derives from it, says in
// its constructor how far each test function begins, and names the members below; a class with
// more to do around each test function declares its own init() or cleanup() slot and calls these.

#include "countingvolume.h"
#include "programfixture.h"
#include "recordingsound.h"
#include "silentcapture.h"

#include <QObject>

#include <memory>

namespace tavrel {
class ListeningEngine;
} // namespace tavrel

class WindowsTest : public QObject
{
    Q_OBJECT
public:
    // How far each test function begins.
    enum class Begin {
        Built,        // the windows built and hidden, no settings file
        WithSettings, // and KORV.df holding "A" CR LF
        Started,      // and the main window shown and active (its start-up activation has run)
    };
    // Whether "Listen..." has a listening engine to show: one over an input that never brings a
    // sample, for the Listen window's looks and places.
    enum class Listen { No, SilentInput };

    explicit WindowsTest(Begin begin, Listen listen = Listen::No);
    ~WindowsTest() override;

protected:
    RecordingSound sound;
    CountingVolume volume;
    std::unique_ptr<ProgramFixture> program;
    // The Listen window's engine with Listen::SilentInput (over `capture`); null without.
    SilentCapture capture;
    std::unique_ptr<tavrel::ListeningEngine> engine;

    // The window the activation rule last gave the focus to.
    static QWidget *lastFocused();
    // Gives the focus to a window the way a user's click into it does.
    static void clickInto(QWidget *window);

protected slots:
    void init();
    void cleanup();

private:
    const Begin m_begin;
};
