#include "tools/kmvcal/model/settling.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <tuple>
#include <utility>

#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/students_t.hpp>

#include "base/panic.h"
#include "tools/kmvcal/model/effective_samples.h"
#include "tools/kmvcal/model/fit.h"

namespace kmvcal {
namespace {

// A window of samples lasts about this long, and holds at least MIN_WINDOW samples.
constexpr double WINDOW_S = 0.025;
constexpr std::size_t MIN_WINDOW = 5;
// The fewest windows before a channel is judged: a level and a time constant, and two degrees
// of freedom for the noise.
constexpr std::size_t MIN_WINDOWS = 4;
// The most windows kept: past it, neighbours are merged in pairs (the fit's cost stays bounded
// however long a point settles).
constexpr std::size_t MOST_WINDOWS = 64;
// The time constants the fit tries, besides 0, spaced evenly in their logarithm.
constexpr std::size_t GRID = 80;
// A step measures its time constant when it is at least this many times the noise.
constexpr double MEASURING_STEP = 50.0;
// A time constant measured at an earlier point is taken as at most this many times itself.
constexpr double KNOWN_TAU_MARGIN = 2.0;
// The transient is at most this many times the step: the loopback's gain is close to 1.
constexpr double STEP_BOUND = 1.1;

/// The mean of exp(-t / tau) over [start, end]: what a window's mean holds of a transient.
double window_decay(double tau, double start, double end) noexcept {
    if (tau <= 0.0) {
        return 0.0;
    }
    const double span = end - start;
    if (span <= 0.0) {
        return std::exp(-start / tau);
    }
    return tau / span * (std::exp(-start / tau) - std::exp(-end / tau));
}

/// What is left of a transient of time constant `tau`, 1 at the start of a collection of `t`
/// seconds, averaged over it.
double averaged(double tau, double t) noexcept {
    if (tau <= 0.0) {
        return 0.0;
    }
    if (t <= 0.0) {
        return 1.0;
    }
    return tau / t * -std::expm1(-t / tau);
}

}  // namespace

double tail_share(std::size_t points) noexcept {
    return std::min(TAIL_SHARE,
                    0.25 / std::sqrt(static_cast<double>(std::max<std::size_t>(points, 1))));
}

SettleRule::SettleRule(SettleSetup setup)
    : setup_(std::move(setup)),
      window_size_(std::max<std::size_t>(
          MIN_WINDOW, static_cast<std::size_t>(std::llround(WINDOW_S / setup_.sample_period_s)))),
      channel_settled_(setup_.before.size(), false),
      tau_(setup_.before.size()),
      measured_(setup_.before.size(), false),
      tail_(setup_.before.size(), 0.0) {
    const std::size_t channels = setup_.before.size();
    if (setup_.step.size() != channels || channels == 0) {
        base::panic("the settle rule needs a level and a step for each channel");
    }
    // The slowest time constant that settles within the timeout from the largest step: a
    // slower input cannot be calibrated in that time, and shows it at its large steps.
    const double target = std::max(setup_.sem_target, 1e-3);
    const double slowest =
        setup_.timeout_s / std::log(STEP_BOUND * LARGEST_STEP / (setup_.tail_share * target));
    const double fastest = setup_.sample_period_s / 4.0;
    grid_.push_back(0.0);
    if (slowest > fastest) {
        for (std::size_t k = 0; k < GRID; ++k) {
            grid_.push_back(fastest *
                            std::pow(slowest / fastest,
                                     static_cast<double>(k) / static_cast<double>(GRID - 1)));
        }
    }
    const double per_channel = setup_.alpha / static_cast<double>(channels);
    threshold_ = boost::math::quantile(boost::math::chi_squared_distribution<double>(1.0),
                                       1.0 - per_channel);
    open_.sum.assign(channels, 0.0);
    open_.squares.assign(channels, 0.0);
    open_.first.assign(channels, 0.0);
}

bool SettleRule::add(double t_s, std::span<const double> sample) {
    if (sample.size() != channel_settled_.size()) {
        base::panic("a sample of the settle rule holds another number of channels");
    }
    ++samples_;
    if (settled_) {
        return true;
    }
    if (open_.count == 0) {
        open_.t_first = t_s;
        std::copy(sample.begin(), sample.end(), open_.first.begin());
    }
    ++open_.count;
    open_.t_sum += t_s;
    open_.t_last = t_s;
    for (std::size_t i = 0; i < sample.size(); ++i) {
        open_.sum[i] += sample[i];
        const double d = sample[i] - open_.first[i];
        open_.squares[i] += d * d;
    }
    last_t_ = t_s;
    if (open_.count >= window_size_) {
        close_window();
    }
    return settled_;
}

void SettleRule::close_window() {
    windows_.push_back(open_);
    open_.count = 0;
    open_.t_sum = 0.0;
    std::fill(open_.sum.begin(), open_.sum.end(), 0.0);
    std::fill(open_.squares.begin(), open_.squares.end(), 0.0);
    if (windows_.size() >= MOST_WINDOWS) {
        merge_windows();
    }
    if (windows_.size() < MIN_WINDOWS) {
        return;
    }
    bool all = true;
    for (std::size_t i = 0; i < channel_settled_.size(); ++i) {
        if (!channel_settled_[i]) {
            judge(i);
        }
        all = all && channel_settled_[i];
    }
    settled_ = all;
}

void SettleRule::merge_windows() {
    std::vector<Window> merged;
    for (std::size_t k = 0; k + 1 < windows_.size(); k += 2) {
        Window w = windows_[k];
        const Window& v = windows_[k + 1];
        for (std::size_t i = 0; i < w.sum.size(); ++i) {
            // The squares about each window's first sample, moved to w's first sample.
            const double shift = v.first[i] - w.first[i];
            const auto n = static_cast<double>(v.count);
            w.squares[i] +=
                v.squares[i] + 2.0 * shift * (v.sum[i] - n * v.first[i]) + n * shift * shift;
            w.sum[i] += v.sum[i];
        }
        w.count += v.count;
        w.t_sum += v.t_sum;
        w.t_last = v.t_last;
        merged.push_back(std::move(w));
    }
    if (windows_.size() % 2 == 1) {
        merged.push_back(windows_.back());
    }
    windows_ = std::move(merged);
    window_size_ *= 2;
}

double SettleRule::target(double per_sample_variance) const {
    if (setup_.fixed_samples) {
        return std::sqrt(per_sample_variance / static_cast<double>(*setup_.fixed_samples));
    }
    return setup_.sem_target;
}

double SettleRule::collection_s() const {
    const std::uint64_t samples =
        setup_.fixed_samples.value_or(setup_.collection_samples.value_or(setup_.min_samples));
    return static_cast<double>(samples) * setup_.sample_period_s;
}

void SettleRule::judge(std::size_t i) {
    const double before = setup_.before[i];
    const std::size_t j = windows_.size();
    // The spread within the windows, about each window's mean, and the resolution of a count:
    // the least noise a window mean can have per sample.
    double within = 0.0;
    double within_dof = 0.0;
    for (const Window& w : windows_) {
        const auto n = static_cast<double>(w.count);
        const double d = w.sum[i] / n - w.first[i];
        within += w.squares[i] - n * d * d;
        within_dof += n - 1.0;
    }
    const double floor =
        (within_dof > 0.0 ? std::max(0.0, within) / within_dof : 0.0) + RESOLUTION_U * RESOLUTION_U;

    // The level that fits the windows best for a time constant, and the sum of squares left.
    // What every fit takes of a window, the same for each time constant: its samples, its span
    // and the channel's mean over it.
    struct Span {
        double n;
        double start;
        double end;
        double mean;
    };
    std::vector<Span> spans;
    spans.reserve(windows_.size());
    for (const Window& w : windows_) {
        const auto n = static_cast<double>(w.count);
        const double mean_t = w.t_sum / n;
        const double half = (w.t_last - w.t_first + setup_.sample_period_s) / 2.0;
        spans.push_back({n, std::max(0.0, mean_t - half), mean_t + half, w.sum[i] / n});
    }
    std::vector<double> decay(spans.size());
    const auto fit_at = [&](double tau) {
        double sff = 0.0;
        double srf = 0.0;
        for (std::size_t k = 0; k < spans.size(); ++k) {
            const Span& w = spans[k];
            decay[k] = window_decay(tau, w.start, w.end);
            const double f = 1.0 - decay[k];
            const double r = w.mean - before * decay[k];
            sff += w.n * f * f;
            srf += w.n * r * f;
        }
        const double fitted = sff > 0.0 ? srf / sff : before;
        double s = 0.0;
        for (std::size_t k = 0; k < spans.size(); ++k) {
            const Span& w = spans[k];
            const double r = w.mean - before * decay[k] - fitted * (1.0 - decay[k]);
            s += w.n * r * r;
        }
        return std::pair<double, double>{fitted, s};
    };
    std::vector<double> ssr(grid_.size());
    std::vector<double> level(grid_.size());
    for (std::size_t g = 0; g < grid_.size(); ++g) {
        std::tie(level[g], ssr[g]) = fit_at(grid_[g]);
    }
    const auto best = std::ranges::min_element(ssr);
    const double variance = std::max(*best / static_cast<double>(j - 2), floor);
    const double allowed = *best + threshold_ * variance;
    const double collection = collection_s();
    const double bound = STEP_BOUND * std::abs(setup_.step[i]);
    // A time constant measured at an earlier point of the channel bounds the ones this point
    // may have: a small step, whose transient hides in the noise, settles as fast as the
    // large one that showed it.
    const std::optional<double> known =
        i < setup_.known_tau_s.size() ? setup_.known_tau_s[i] : std::nullopt;
    // Unless this point's data rule out every time constant within that bound themselves.
    double cap = known ? KNOWN_TAU_MARGIN * *known + 2.0 * setup_.sample_period_s
                       : std::numeric_limits<double>::infinity();
    bool allowed_within = false;
    for (std::size_t g = 0; g < grid_.size() && grid_[g] <= cap; ++g) {
        allowed_within = allowed_within || ssr[g] <= allowed;
    }
    if (!allowed_within) {
        cap = std::numeric_limits<double>::infinity();
    }
    double worst = 0.0;
    std::optional<double> slowest;
    const auto weigh = [&](double tau, double fitted) {
        if (tau > 0.0) {
            slowest = std::max(slowest.value_or(0.0), tau);
        }
        if (tau > cap) {
            return;
        }
        const double amplitude = std::min(std::abs(fitted - before), bound);
        const double left = tau > 0.0 ? amplitude * std::exp(-last_t_ / tau) : 0.0;
        worst = std::max(worst, left * averaged(tau, collection));
    };
    for (std::size_t g = 0; g < grid_.size(); ++g) {
        if (ssr[g] > allowed) {
            continue;
        }
        weigh(grid_[g], level[g]);
        // Between an allowed time constant and an excluded one above it lies the edge of the
        // allowed ones: found to a part in a thousand, since the tail left after many time
        // constants grows fast with it (the grid's steps of 9 % would leave a third more).
        if (g + 1 < grid_.size() && ssr[g + 1] > allowed && grid_[g] > 0.0) {
            double low = grid_[g];
            double high = grid_[g + 1];
            for (int step = 0; step < 7; ++step) {
                const double middle = std::sqrt(low * high);
                const auto [fitted, s] = fit_at(middle);
                if (s <= allowed) {
                    low = middle;
                    weigh(middle, fitted);
                } else {
                    high = middle;
                }
            }
        }
    }
    tau_[i] = slowest;
    // Measured when the data ruled out the slowest time constants tried, at a step large
    // against the noise (a small one's bound is the noise's chance).
    measured_[i] = grid_.size() > 1 && ssr.back() > allowed &&
                   std::abs(setup_.step[i]) >= MEASURING_STEP * std::sqrt(last_spread(i));
    tail_[i] = worst;
    // A transient whose best fit is the slowest time constant tried is slower than any the
    // timeout allows for, or no first-order approach at all (a drift): it is never settled.
    const bool beyond = grid_.size() > 1 && best == std::prev(ssr.end()) && ssr.front() > allowed;
    // The target that fixed samples give, from the noise within the windows (which a transient
    // does not inflate as it does the fit's scatter).
    channel_settled_[i] = !beyond && worst <= setup_.tail_share * target(floor);
}

double SettleRule::last_spread(std::size_t i) const {
    const Window& w = windows_.back();
    const auto n = static_cast<double>(w.count);
    const double d = w.sum[i] / n - w.first[i];
    return std::max(0.0, w.squares[i] - n * d * d) / std::max(1.0, n - 1.0) +
           RESOLUTION_U * RESOLUTION_U;
}

std::optional<double> SettleRule::tau_s(std::size_t channel) const {
    return tau_.at(channel);
}

std::optional<double> SettleRule::measured_tau_s(std::size_t channel) const {
    if (!measured_.at(channel)) {
        return std::nullopt;
    }
    return tau_.at(channel).value_or(0.0);
}

double SettleRule::tail(std::size_t channel) const {
    return tail_.at(channel);
}

Trend halves_trend(std::span<const double> values, std::size_t channels, double alpha) {
    Trend trend;
    const std::size_t n = values.size();
    if (n < 8) {
        return trend;
    }
    const std::size_t half = n / 2;
    double m1 = 0.0;
    double m2 = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        (k < half ? m1 : m2) += values[k];
    }
    m1 /= static_cast<double>(half);
    m2 /= static_cast<double>(n - half);
    trend.difference = m2 - m1;
    // The noise about a parabola through the collection: a trend's own shape (a line, the bend
    // of a tail) would otherwise count as correlated noise and hide it. Orthogonal polynomials
    // of the sample index, which is spaced evenly: 1, t - tm, (t - tm)^2 less its mean.
    const double tm = (static_cast<double>(n) - 1.0) / 2.0;
    double square_mean = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const double dt = static_cast<double>(k) - tm;
        square_mean += dt * dt;
    }
    square_mean /= static_cast<double>(n);
    double mean = 0.0;
    double s1 = 0.0;
    double s11 = 0.0;
    double s2 = 0.0;
    double s22 = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const double p1 = static_cast<double>(k) - tm;
        const double p2 = p1 * p1 - square_mean;
        mean += values[k];
        s1 += values[k] * p1;
        s11 += p1 * p1;
        s2 += values[k] * p2;
        s22 += p2 * p2;
    }
    mean /= static_cast<double>(n);
    const double b1 = s1 / s11;
    const double b2 = s2 / s22;
    std::vector<double> residuals(n);
    double ss = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const double p1 = static_cast<double>(k) - tm;
        residuals[k] = values[k] - mean - b1 * p1 - b2 * (p1 * p1 - square_mean);
        ss += residuals[k] * residuals[k];
    }
    const double sd = std::sqrt(ss / static_cast<double>(n - 3));
    const EffectiveSamples eff = effective_samples(residuals);
    // Each half holds half the effective samples: the difference's variance is 4 sd^2 / n_eff.
    // A quantised input without spread is held to its count: its resolution is the floor.
    trend.u = std::max(2.0 * sd / std::sqrt(eff.n_eff), 2.0 * RESOLUTION_U / std::sqrt(eff.n_eff));
    // The autocorrelation time is itself estimated, from a few effective samples when the
    // noise is correlated: Student's t with the degrees of freedom of its estimate,
    // n / (2M + 1) (Sokal's variance of the windowed sum), keeps the false alarms where they
    // are said to be.
    const double dof =
        std::max(2.0, static_cast<double>(n) / (2.0 * static_cast<double>(eff.window) + 1.0));
    const double z = boost::math::quantile(boost::math::complement(
        boost::math::students_t_distribution<double>(dof),
        alpha / (2.0 * static_cast<double>(std::max<std::size_t>(channels, 1)))));
    trend.significant = std::abs(trend.difference) > z * trend.u;
    return trend;
}

}  // namespace kmvcal
