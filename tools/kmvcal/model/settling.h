// When the inputs have settled after a write to the outputs, and whether a point's collection
// itself still moves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kmvcal {

/// The share of the target standard uncertainty that what is left of a transient may add to a
/// point's mean, at most.
inline constexpr double TAIL_SHARE = 0.2;

/// What the settle rule knows of a point before its first sample.
struct SettleSetup {
    /// Each channel's level before the write (counts): the previous point's mean, or what the
    /// input read before the first write.
    std::vector<double> before;
    /// Each channel's step: the set point less what its output held before the write (counts).
    std::vector<double> step;
    double sample_period_s = 0.01;  // between two samples, as they are taken
    /// The target of the point's type A standard uncertainty (counts); with `fixed_samples`, the
    /// one those samples will give is taken instead, as the noise shows it.
    double sem_target = 0.1;
    std::optional<std::uint64_t> fixed_samples{};
    /// Each channel's time constant measured at an earlier point (measured_tau_s), when there is
    /// one: this point's are taken as at most twice it (a step too small to show its transient
    /// settles as the large ones did).
    std::vector<std::optional<double>> known_tau_s{};
    /// The samples the collection will take, as the last point's took; empty: `fixed_samples`,
    /// or the fewest (the shortest collection, over which a tail weighs most).
    std::optional<std::uint64_t> collection_samples{};
    std::uint64_t min_samples = 20;
    /// The longest the point may settle: it bounds the time constants the rule considers (an
    /// input slower than that cannot settle within it from the largest step, which shows).
    double timeout_s = 30.0;
    /// What is left of a transient may add this share of the target to the mean (tail_share).
    double tail_share = TAIL_SHARE;
    /// The chance that a settled point is not taken for settled, over all its channels together
    /// (each channel is tested at alpha / channels).
    double alpha = 0.01;
};

/// The largest step a sweep makes (counts), from one end of the 16-bit range to the other: it
/// sets the slowest time constant that settles within the timeout.
inline constexpr double LARGEST_STEP = 65535.0;

/// The share for a sweep of `points` set points: the tails of a sweep that steps one way lean
/// the same way at every point, so that they add up in the fitted offset, whose standard error
/// is about the target / sqrt(points): each point's tail is held to a quarter of that, so
/// that together they shift the line by at most a quarter of its standard error.
double tail_share(std::size_t points) noexcept;

/// Decides when a point has settled. The samples after the write are averaged in windows; each
/// channel's window means are fitted with a first-order approach from its level before the
/// write, y(t) = L + (before - L) exp(-t / tau), for every time constant of a grid (0 and up to
/// the slowest one that settles within the timeout), the level L by least squares for each. The
/// time constants whose fit is not significantly worse than the best (chi-squared of one degree
/// of freedom at alpha / channels, the noise taken from the fit's own scatter, so that
/// correlated noise widens it) are those the data allow; for each, the transient left, averaged
/// over the time the collection will take, is |L - before| exp(-t / tau) (tau / T) (1 -
/// exp(-T / tau)), no larger than 1.1 times the step. A channel has settled when the largest of
/// them is at most `tail_share` of the target; the point, when every channel has.
class SettleRule {
  public:
    explicit SettleRule(SettleSetup setup);

    /// Adds one sample (one value per channel), taken `t_s` seconds after the write. True once
    /// every channel has settled; from then on it stays true.
    bool add(double t_s, std::span<const double> sample);
    bool settled() const noexcept { return settled_; }
    /// True once channel `channel` has settled (the point waits for every channel).
    bool channel_settled(std::size_t channel) const { return channel_settled_.at(channel); }
    std::uint64_t samples() const noexcept { return samples_; }
    /// The slowest time constant the data of `channel` allowed at its last fit (s); empty
    /// before a fit, or when the best fit was no transient at all.
    std::optional<double> tau_s(std::size_t channel) const;
    /// The slowest time constant channel `channel`'s data allowed, when they ruled out the
    /// slowest ones the rule tries (a step large against the noise): a bound for the later
    /// points of the channel (SettleSetup::known_tau_s). 0 for no transient at all.
    std::optional<double> measured_tau_s(std::size_t channel) const;
    /// The transient left that channel `channel`'s last fit allowed, averaged over the
    /// collection (counts).
    double tail(std::size_t channel) const;

  private:
    struct Window {
        std::uint64_t count = 0;
        double t_sum = 0.0;
        double t_first = 0.0;
        double t_last = 0.0;
        std::vector<double> sum;
        std::vector<double> squares;  // of the deviations from the window's first sample
        std::vector<double> first;
    };
    void close_window();
    void merge_windows();
    void judge(std::size_t i);
    /// The variance within the last window of channel `i`, with the resolution's: its noise once
    /// the transient has passed.
    double last_spread(std::size_t i) const;
    double collection_s() const;
    double target(double per_sample_variance) const;

    SettleSetup setup_;
    std::size_t window_size_;
    std::vector<double> grid_;  // time constants, s; grid_[0] = 0
    double threshold_;          // the chi-squared quantile
    std::vector<Window> windows_;
    Window open_;
    std::vector<bool> channel_settled_;
    std::vector<std::optional<double>> tau_;
    std::vector<bool> measured_;
    std::vector<double> tail_;
    double last_t_ = 0.0;
    bool settled_ = false;
    std::uint64_t samples_ = 0;
};

/// Whether a collection still moves: the means of its first and its second half compared
/// with the standard uncertainty of their difference, 2 sd sqrt(tau / n) with the integrated
/// autocorrelation time of the collection's residuals about a parabola, at Student's t
/// for alpha / channels over all channels (see halves_trend).
struct Trend {
    double difference = 0.0;  // second half's mean less the first's, counts
    double u = 0.0;           // its standard uncertainty
    bool significant = false;
};

/// The trend of one channel's collection (`values` in order) with `channels` tested together at
/// `alpha`.
Trend halves_trend(std::span<const double> values, std::size_t channels, double alpha = 0.01);

}  // namespace kmvcal
