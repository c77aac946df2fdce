// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A horizontal slider with the change semantics the volume control relies on:
//
//  - changed() is sent for every movement the user reports (each step of a drag, each arrow,
//    Page Up/Down, Home/End key, each click in the channel), also when the value stays the same,
//    and once more when a drag ends;
//  - assigning a position that differs from the current one sends changed() at once, inside the
//    assignment; assigning the current position sends nothing;
//  - a selection band from selStart() to selEnd() is drawn in the channel; setting it never sends
//    changed().

#include <QSlider>

namespace tavrel {

class TrackBar : public QSlider
{
    Q_OBJECT
public:
    explicit TrackBar(QWidget *parent = nullptr);

    int position() const { return value(); }
    void setPosition(int position) { setValue(position); }

    int selStart() const { return m_selStart; }
    int selEnd() const { return m_selEnd; }
    void setSelStart(int v);
    void setSelEnd(int v);

signals:
    void changed();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_selStart = 0;
    int m_selEnd = 0;
};

} // namespace tavrel
