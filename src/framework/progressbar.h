// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A progress bar with a minimum, a maximum and a position, where the position always stays
// within the range (setting the range moves it inside) and an empty range shows an empty bar,
// never Qt's busy animation.

#include <QProgressBar>

namespace tavrel {

class ProgressBar : public QProgressBar
{
    Q_OBJECT
public:
    explicit ProgressBar(QWidget *parent = nullptr);

    int min() const { return m_min; }
    int max() const { return m_max; }
    int position() const { return m_position; }

    void setMin(int min);
    void setMax(int max);
    void setPosition(int position);

private:
    void apply();
    int m_min = 0;
    int m_max = 100;
    int m_position = 0;
};

} // namespace tavrel
