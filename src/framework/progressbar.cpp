// SPDX-License-Identifier: GPL-3.0-or-later
#include "progressbar.h"

#include <algorithm>

namespace tavrel {

ProgressBar::ProgressBar(QWidget *parent)
    : QProgressBar(parent)
{
    setTextVisible(false);
    apply();
}

void ProgressBar::setMin(int min)
{
    m_min = min;
    m_max = std::max(m_max, m_min);
    apply();
}

void ProgressBar::setMax(int max)
{
    m_max = max;
    m_min = std::min(m_min, m_max);
    apply();
}

void ProgressBar::setPosition(int position)
{
    m_position = position;
    apply();
}

void ProgressBar::apply()
{
    m_position = std::clamp(m_position, m_min, m_max);
    // Qt treats an empty range as "busy"; show it as a range of one, empty.
    const int shownMax = m_max > m_min ? m_max : m_min + 1;
    setRange(m_min, shownMax);
    setValue(m_position);
}

} // namespace tavrel
