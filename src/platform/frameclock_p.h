// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Where a stream's frames lie on the monotonic clock, from the sound server's timing replies.
//
// The server measures a stream's figures on its real-time thread, then stamps its reply with the
// time on its main thread: on a busy machine that thread may wait milliseconds in between, and
// the reply then places its frame that much too late (never too early). So of the last few
// replies, each carried forward to the newest one's time at the stream's rate, the one that
// places the frame earliest in time (the largest frame at that time) is the best. Replies older
// than kWindowNs are dropped: the server's clock and ours drift apart by up to some hundred ppm.

#include <algorithm>
#include <cstdint>
#include <deque>

namespace tavrel {

class FrameClock
{
public:
    static constexpr std::int64_t kWindowNs = 1'000'000'000;
    static constexpr std::size_t kMostReplies = 8;
    // Replies worth having before the figure is trusted: one late reply among them does no harm.
    // Ask again at once until there are.
    static constexpr std::size_t kFewReplies = 4;

    explicit FrameClock(double framesPerSecond = 0)
        : m_rate(framesPerSecond)
    {
    }

    // Forgets the replies: the stream stopped, starved or was replaced, or runs at another rate.
    void reset(double framesPerSecond)
    {
        m_rate = framesPerSecond;
        m_replies.clear();
    }

    // A reply: `frame` at monotonic time `ns`.
    void add(std::int64_t ns, double frame)
    {
        m_replies.push_back({ns, frame});
        while (m_replies.size() > kMostReplies || (m_replies.size() > 1 && ns - m_replies.front().ns > kWindowNs))
            m_replies.pop_front();
    }

    bool known() const { return !m_replies.empty() && m_rate > 0; }
    std::size_t replies() const { return m_replies.size(); }
    // The time of the newest reply, and the best frame at that time.
    std::int64_t ns() const { return m_replies.back().ns; }
    double frame() const
    {
        const std::int64_t at = ns();
        double best = m_replies.back().frame;
        for (const Reply &r : m_replies)
            best = std::max(best, r.frame + double(at - r.ns) * m_rate / 1e9);
        return best;
    }

private:
    struct Reply
    {
        std::int64_t ns;
        double frame;
    };
    double m_rate;
    std::deque<Reply> m_replies;
};

} // namespace tavrel
