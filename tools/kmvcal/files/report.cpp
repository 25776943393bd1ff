#include "tools/kmvcal/files/report.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"
#include "ulvlibsh/device.h"
#include "ulvlibsh/value.h"

namespace kmvcal {
namespace {

// Colours shared by the plots and the page.
constexpr std::string_view PASS_COLOUR = "#1a7f37";
constexpr std::string_view FAIL_COLOUR = "#cf222e";
constexpr std::string_view POINT_COLOUR = "#1f5fbf";
constexpr std::string_view TOLERANCE_COLOUR = "#b35900";
constexpr std::string_view GRID_COLOUR = "#e6e6e6";
constexpr std::string_view AXIS_COLOUR = "#333333";
constexpr std::string_view MUTED_COLOUR = "#555555";

// Values drawn are kept within this, so that no coordinate overflows or loses all its digits.
constexpr double LARGEST_DRAWN = 1e15;

constexpr std::string_view CONDITIONAL_COLOUR = "#9a6700";

std::string_view verdict_colour(Verdict verdict) {
    switch (verdict) {
        case Verdict::pass:
            return PASS_COLOUR;
        case Verdict::conditional_pass:
        case Verdict::conditional_fail:
            return CONDITIONAL_COLOUR;
        case Verdict::fail:
            break;
    }
    return FAIL_COLOUR;
}

/// `text` escaped for XML and HTML alike: the five markup characters as references, and every
/// byte that is not valid UTF-8 or a character XML does not allow as U+FFFD.
std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const auto c = base::utf8::decode(text, pos);
        if (!c) {
            out += "\uFFFD";
            pos = start + 1;
            continue;
        }
        switch (*c) {
            case U'&':
                out += "&amp;";
                break;
            case U'<':
                out += "&lt;";
                break;
            case U'>':
                out += "&gt;";
                break;
            case U'"':
                out += "&quot;";
                break;
            case U'\'':
                out += "&#39;";
                break;
            default:
                if ((*c < 0x20 && *c != U'\t' && *c != U'\n' && *c != U'\r') || *c == 0xFFFE ||
                    *c == 0xFFFF || (*c >= 0x7F && *c <= 0x9F)) {
                    out += "\uFFFD";
                } else {
                    out.append(text.substr(start, pos - start));
                }
        }
    }
    return out;
}

/// A finite value within LARGEST_DRAWN: what a plot may safely draw of `v` (0 for NaN).
double drawable(double v) noexcept {
    if (std::isnan(v)) {
        return 0.0;
    }
    return std::clamp(v, -LARGEST_DRAWN, LARGEST_DRAWN);
}

/// From this size on the page shows a number in exponent form: fixed digits would run across
/// the table.
constexpr double LARGEST_FIXED = 1e9;

/// A number for the page: fixed with `decimals` (ulvlibsh::fixed_text), or in exponent form
/// when it is very large; a dash when it is not finite.
std::string number(double v, int decimals) {
    if (!std::isfinite(v)) {
        return "\u2013";
    }
    if (std::abs(v) >= LARGEST_FIXED) {
        return fmt::format("{:.4g}", v);
    }
    return ulvlibsh::fixed_text(v, decimals);
}

/// As number(), with a sign always shown, except for a value that shows as zero.
std::string signed_number(double v, int decimals) {
    if (!std::isfinite(v)) {
        return number(v, decimals);
    }
    if (std::abs(v) >= LARGEST_FIXED) {
        return fmt::format("{:+.4g}", v);
    }
    const std::string text = ulvlibsh::fixed_text(v, decimals);
    return text.find_first_not_of("0.") == std::string::npos
               ? text
               : ulvlibsh::fixed_text(v, decimals, true);
}

/// A coordinate in the SVG: two decimals, always finite, within a million pixels.
std::string px(double v) {
    return ulvlibsh::fixed_text(std::isfinite(v) ? std::clamp(v, -1e6, 1e6) : 0.0, 2);
}

/// An axis range with "nice" ticks: every `step` (1, 2 or 5 x 10^k) from `lo` to `hi`.
struct Axis {
    double lo = 0.0;
    double hi = 1.0;
    double step = 0.2;

    std::vector<double> ticks() const {
        std::vector<double> out;
        const double n = std::round((hi - lo) / step);
        for (int i = 0; i <= static_cast<int>(n) && i <= 40; ++i) {
            double v = lo + i * step;
            if (std::abs(v) < step * 1e-9) {
                v = 0.0;
            }
            out.push_back(v);
        }
        return out;
    }

    /// A tick's label, with as many decimals as the step needs.
    std::string label(double v) const {
        if (std::abs(v) >= 1e7 || std::abs(step) >= 1e7) {
            return fmt::format("{:.3g}", v);
        }
        const int decimals =
            step >= 1.0 ? 0 : std::min(9, static_cast<int>(std::ceil(-std::log10(step) - 1e-9)));
        return number(v, decimals);
    }
};

/// The 1, 2 or 5 x 10^k nearest above `raw` (> 0).
double nice_step(double raw) {
    const double exponent = std::floor(std::log10(raw));
    const double scale = std::pow(10.0, exponent);
    const double fraction = raw / scale;
    const double nice = fraction <= 1.0   ? 1.0
                        : fraction <= 2.0 ? 2.0
                        : fraction <= 5.0 ? 5.0
                                          : 10.0;
    return nice * scale;
}

/// An axis that holds [lo, hi] with about `target` intervals of at least `min_step`. An empty or
/// tiny range is widened around its value, so that the axis always has a length.
Axis nice_axis(double lo, double hi, int target = 5, double min_step = 0.0) {
    lo = drawable(lo);
    hi = drawable(hi);
    if (lo > hi) {
        std::swap(lo, hi);
    }
    const double magnitude = std::max(std::abs(lo), std::abs(hi));
    if (hi - lo <= magnitude * 1e-9 || hi - lo < 1e-12) {
        const double pad = magnitude > 1e-12 ? magnitude * 0.1 : 1.0;
        lo -= pad;
        hi += pad;
    }
    const double step = std::max(nice_step((hi - lo) / target), min_step);
    return {std::floor(lo / step + 1e-9) * step, std::ceil(hi / step - 1e-9) * step, step};
}

/// A linear map from data to pixels.
struct Scale {
    double d0, d1, p0, p1;
    double operator()(double v) const { return p0 + (drawable(v) - d0) / (d1 - d0) * (p1 - p0); }
};

/// Appends formatted text to an SVG or page being built.
class Out {
  public:
    template <typename... Args>
    void operator()(fmt::format_string<Args...> format, Args&&... args) {
        fmt::format_to(std::back_inserter(text_), format, std::forward<Args>(args)...);
    }
    std::string& text() noexcept { return text_; }

  private:
    std::string text_;
};

/// The opening tag of an SVG: standalone documents carry the namespace; an SVG inline in HTML
/// needs none (and so the page holds no address at all).
void svg_open(Out& out, int width, int height, bool standalone, std::string_view label) {
    out(R"(<svg {}version="1.1" width="{}" height="{}" viewBox="0 0 {} {}" )"
        R"(font-family="sans-serif" font-size="12" role="img" aria-label="{}">)"
        "\n",
        standalone ? R"(xmlns="http://www.w3.org/2000/svg" )" : "", width, height, width, height,
        escaped(label));
    out(R"(<rect x="0" y="0" width="{}" height="{}" fill="#ffffff"/>)"
        "\n",
        width, height);
}

/// The plot area: background, grid and ticks of both axes, the frame, the tick labels.
struct Frame {
    double left, top, right, bottom;
};

void draw_y_axis(Out& out, const Frame& f, const Axis& axis, const Scale& y) {
    for (double v : axis.ticks()) {
        const std::string py = px(y(v));
        out(R"(<line x1="{}" y1="{}" x2="{}" y2="{}" stroke="{}" stroke-width="1"/>)"
            "\n",
            px(f.left), py, px(f.right), py, GRID_COLOUR);
        out(R"(<line x1="{}" y1="{}" x2="{}" y2="{}" stroke="{}" stroke-width="1"/>)"
            "\n",
            px(f.left - 4), py, px(f.left), py, AXIS_COLOUR);
        out(R"(<text x="{}" y="{}" text-anchor="end" font-size="11" fill="{}">{}</text>)"
            "\n",
            px(f.left - 6), px(y(v) + 4), AXIS_COLOUR, escaped(axis.label(v)));
    }
}

void draw_frame(Out& out, const Frame& f) {
    out(R"(<rect x="{}" y="{}" width="{}" height="{}" fill="none" stroke="{}" stroke-width="1"/>)"
        "\n",
        px(f.left), px(f.top), px(f.right - f.left), px(f.bottom - f.top), AXIS_COLOUR);
}

void axis_title_x(Out& out, const Frame& f, double y, std::string_view text) {
    out(R"(<text x="{}" y="{}" text-anchor="middle" font-size="12" fill="{}">{}</text>)"
        "\n",
        px((f.left + f.right) / 2), px(y), AXIS_COLOUR, escaped(text));
}

void axis_title_y(Out& out, const Frame& f, double x, std::string_view text) {
    const double cy = (f.top + f.bottom) / 2;
    out(R"(<text x="{}" y="{}" text-anchor="middle" font-size="12" fill="{}" )"
        R"x(transform="rotate(-90 {} {})">{}</text>)x"
        "\n",
        px(x), px(cy), AXIS_COLOUR, px(x), px(cy), escaped(text));
}

/// A horizontal dashed tolerance line across the frame at data `v`, labelled at its right end
/// above (`above`) or below it.
void tolerance_line(Out& out, const Frame& f, const Scale& y, double v, std::string_view label,
                    bool above) {
    const double py = y(v);
    if (py < f.top - 0.5 || py > f.bottom + 0.5) {
        return;
    }
    out(R"(<line x1="{}" y1="{}" x2="{}" y2="{}" stroke="{}" stroke-width="1.5" )"
        R"(stroke-dasharray="6 4"/>)"
        "\n",
        px(f.left), px(py), px(f.right), px(py), TOLERANCE_COLOUR);
    if (!label.empty()) {
        out(R"(<text x="{}" y="{}" text-anchor="end" font-size="10" fill="{}" stroke="#ffffff" )"
            R"(stroke-width="3" paint-order="stroke">{}</text>)"
            "\n",
            px(f.right - 4), px(above ? py - 4 : py + 12), TOLERANCE_COLOUR, escaped(label));
    }
}

/// The dashed lines at +-`tolerance`, each labelled, or one label for both when they run too
/// close together for two.
void tolerance_lines(Out& out, const Frame& f, const Scale& y, double tolerance,
                     std::string_view amount) {
    const bool apart = std::abs(y(tolerance) - y(-tolerance)) >= 28.0;
    tolerance_line(out, f, y, tolerance,
                   apart ? fmt::format("+{}", amount) : fmt::format("\u00B1{}", amount), true);
    tolerance_line(out, f, y, -tolerance, apart ? fmt::format("-{}", amount) : "", false);
}

/// The title line of a plot: `text` and the verdict in its colour, in a smaller font when long.
void title(Out& out, double x, std::string_view text, Verdict verdict) {
    // About 0.6 of the font size a character in bold.
    const double room = 640.0 - x - 12.0;
    const double estimate =
        0.6 * 14.0 * static_cast<double>(text.size() + verdict_text(verdict).size());
    const double size = estimate > room ? std::max(8.0, 14.0 * room / estimate) : 14.0;
    out(R"(<text x="{}" y="24" font-size="{}" font-weight="bold" fill="#111111">)"
        R"({}<tspan fill="{}">{}</tspan></text>)"
        "\n",
        px(x), px(size), escaped(text), verdict_colour(verdict), verdict_text(verdict));
}

/// A vertical error bar with caps from `y0` to `y1` (pixels) at `x`.
void error_bar(Out& out, double x, double y0, double y1, double cap, std::string_view colour) {
    if (std::abs(y1 - y0) < 0.5) {
        return;
    }
    out(R"(<path d="M{} {}V{}M{} {}H{}M{} {}H{}" fill="none" stroke="{}" stroke-width="1.2"/>)"
        "\n",
        px(x), px(y0), px(y1), px(x - cap), px(y0), px(x + cap), px(x - cap), px(y1), px(x + cap),
        colour);
}

/// One legend row drawn from `x` to the right, each entry a symbol and its text.
class Legend {
  public:
    Legend(Out& out, double x, double y) : out_(out), x_(x), y_(y) {}

    void marker(std::string_view fill, std::string_view stroke, std::string_view text) {
        out_(R"(<circle cx="{}" cy="{}" r="4" fill="{}" stroke="{}" stroke-width="1.5"/>)"
             "\n",
             px(x_ + 5), px(y_ - 4), fill, stroke);
        label(12, text);
    }
    void bar(std::string_view colour, std::string_view text) {
        out_(R"(<rect x="{}" y="{}" width="12" height="10" fill="{}" fill-opacity="0.8"/>)"
             "\n",
             px(x_), px(y_ - 9), colour);
        label(16, text);
    }
    void error(std::string_view text) {
        error_bar(out_, x_ + 5, y_ - 10, y_ + 1, 3, AXIS_COLOUR);
        label(12, text);
    }
    void dashed(std::string_view text) {
        out_(R"(<line x1="{}" y1="{}" x2="{}" y2="{}" stroke="{}" stroke-width="1.5" )"
             R"(stroke-dasharray="6 4"/>)"
             "\n",
             px(x_), px(y_ - 4), px(x_ + 22), px(y_ - 4), TOLERANCE_COLOUR);
        label(26, text);
    }

  private:
    void label(double offset, std::string_view text) {
        out_(R"(<text x="{}" y="{}" font-size="11" fill="{}">{}</text>)"
             "\n",
             px(x_ + offset), px(y_), AXIS_COLOUR, escaped(text));
        // About 6.5 pixels a character at 11 px, and a gap before the next entry.
        x_ += offset + 6.5 * static_cast<double>(text.size()) + 20.0;
    }

    Out& out_;
    double x_, y_;
};

/// The axes of a residual plot: the set points with a margin across; up, symmetric about zero,
/// every residual with its bar, and the tolerance lines unless the residuals lie so far inside
/// them that their pattern would be a flat line (then the subtitle gives the tolerance instead).
struct ResidualAxes {
    Axis x;
    Axis y;
    bool tolerance_shown = false;
};

ResidualAxes residual_axes(const ChannelResult& result, std::span<const ChannelPoint> points,
                           std::size_t n, double tolerance) {
    double x_lo = 0.0, x_hi = 0.0, extent = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = points[i].set_point;
        x_lo = i == 0 ? x : std::min(x_lo, x);
        x_hi = i == 0 ? x : std::max(x_hi, x);
        extent = std::max(extent, std::abs(drawable(result.loopback.residuals[i])) +
                                      std::abs(drawable(point_weight_u(points[i]))));
    }
    if (n == 0) {
        x_lo = -32768;
        x_hi = 32767;
    }
    const double x_margin = std::max((x_hi - x_lo) * 0.04, 5.0);
    ResidualAxes axes;
    axes.x = nice_axis(x_lo - x_margin, x_hi + x_margin, 8, 1.0);
    axes.tolerance_shown = extent * 4.0 >= tolerance;
    if (axes.tolerance_shown) {
        extent = std::max(extent, tolerance);
    }
    if (extent <= 0.0) {
        extent = tolerance > 0.0 ? tolerance : 1.0;
    }
    axes.y = nice_axis(-extent * 1.1, extent * 1.1, 6);
    return axes;
}

/// The title and the subtitle of a residual plot: the channel's errors, its verdict, its
/// nonlinearity and noise.
void residual_titles(Out& out, const ChannelResult& result, double tolerance,
                     bool tolerance_shown) {
    title(out, 16,
          fmt::format(
              "Channel {}: gain error {} ppm, offset {} counts ({} mV), ", result.channel,
              signed_number(result.gain_error_ppm, std::abs(result.gain_error_ppm) >= 1000 ? 0 : 1),
              signed_number(result.loopback.offset, 2), signed_number(result.offset_mv, 2)),
          result.verdict);
    out(R"(<text x="16" y="44" font-size="12" fill="{}">)"
        R"(Nonlinearity {} counts{}, noise {} counts, {} points{}</text>)"
        "\n",
        MUTED_COLOUR, number(result.loopback.nonlinearity, 2),
        tolerance_shown || tolerance <= 0.0
            ? std::string()
            : fmt::format(" (tolerance \u00B1{}, off this scale)",
                          number(tolerance, tolerance < 10 ? 1 : 0)),
        number(result.noise, 2), result.loopback.n,
        result.verdict == Verdict::pass || failing_reasons(result).empty()
            ? std::string()
            : escaped((result.verdict == Verdict::fail ? "; fails on " : "; conditional on ") +
                      failing_reasons(result)));
}

void draw_x_axis(Out& out, const Frame& f, const Axis& axis, const Scale& x) {
    for (double v : axis.ticks()) {
        const std::string px_x = px(x(v));
        out(R"(<line x1="{}" y1="{}" x2="{}" y2="{}" stroke="{}" stroke-width="1"/>)"
            "\n",
            px_x, px(f.top), px_x, px(f.bottom), GRID_COLOUR);
        out(R"(<line x1="{}" y1="{}" x2="{}" y2="{}" stroke="{}" stroke-width="1"/>)"
            "\n",
            px_x, px(f.bottom), px_x, px(f.bottom + 4), AXIS_COLOUR);
        out(R"(<text x="{}" y="{}" text-anchor="middle" font-size="11" fill="{}">{}</text>)"
            "\n",
            px_x, px(f.bottom + 16), AXIS_COLOUR, escaped(axis.label(v)));
    }
}

/// The zero line across the frame.
void zero_line(Out& out, const Frame& f, const Scale& y) {
    out(R"(<line x1="{}" y1="{}" x2="{}" y2="{}" stroke="#888888" stroke-width="1.2"/>)"
        "\n",
        px(f.left), px(y(0)), px(f.right), px(y(0)));
}

/// What the points of a residual plot showed, for its legend.
struct DrawnPoints {
    bool any_unsettled = false;
    bool any_outside = false;
};

/// Each residual as a point with its bar of +-1 standard uncertainty (what the fit weighed it
/// by); outside the tolerance in the failing colour, unsettled hollow.
DrawnPoints residual_points(Out& out, const ChannelResult& result,
                            std::span<const ChannelPoint> points, std::size_t n, double tolerance,
                            const Scale& sx, const Scale& sy) {
    DrawnPoints drawn;
    for (std::size_t i = 0; i < n; ++i) {
        const double residual = drawable(result.loopback.residuals[i]);
        const double u = std::abs(drawable(point_weight_u(points[i])));
        const bool outside = tolerance > 0.0 && std::abs(residual) > tolerance;
        const std::string_view colour = outside ? FAIL_COLOUR : POINT_COLOUR;
        const double x = sx(points[i].set_point);
        error_bar(out, x, sy(residual - u), sy(residual + u), 4, colour);
        out(R"(<circle cx="{}" cy="{}" r="4" fill="{}" stroke="{}" stroke-width="1.5"/>)"
            "\n",
            px(x), px(sy(residual)), points[i].settled ? colour : std::string_view("#ffffff"),
            colour);
        drawn.any_unsettled = drawn.any_unsettled || !points[i].settled;
        drawn.any_outside = drawn.any_outside || outside;
    }
    return drawn;
}

/// "no points" or "no channels" in the middle of an empty frame.
void nothing_drawn(Out& out, const Frame& f, std::string_view text) {
    out(R"(<text x="{}" y="{}" text-anchor="middle" font-size="13" fill="{}">{}</text>)"
        "\n",
        px((f.left + f.right) / 2), px((f.top + f.bottom) / 2 - 12), MUTED_COLOUR, text);
}

std::string residual_plot(const ChannelResult& result, std::span<const ChannelPoint> points,
                          const Tolerances& tolerances, bool standalone) {
    constexpr int WIDTH = 640;
    constexpr int HEIGHT = 380;
    const Frame f{72, 58, 620, 300};
    const std::size_t n = std::min(points.size(), result.loopback.residuals.size());
    const double tolerance = drawable(std::abs(tolerances.max_nonlinearity_counts));
    const ResidualAxes axes = residual_axes(result, points, n, tolerance);
    const Scale sx{axes.x.lo, axes.x.hi, f.left, f.right};
    const Scale sy{axes.y.lo, axes.y.hi, f.bottom, f.top};

    Out out;
    svg_open(out, WIDTH, HEIGHT, standalone,
             fmt::format("Residuals of channel {}", result.channel));
    residual_titles(out, result, tolerance, axes.tolerance_shown);
    draw_y_axis(out, f, axes.y, sy);
    draw_x_axis(out, f, axes.x, sx);
    zero_line(out, f, sy);
    if (tolerance > 0.0) {
        const std::string amount = number(tolerance, tolerance < 10 ? 1 : 0);
        tolerance_lines(out, f, sy, tolerance, amount + " counts (tolerance)");
    }
    const DrawnPoints drawn = residual_points(out, result, points, n, tolerance, sx, sy);
    if (n == 0) {
        nothing_drawn(out, f, "no points");
    }
    draw_frame(out, f);
    axis_title_x(out, f, 338, "Set point (counts)");
    axis_title_y(out, f, 20, "Residual (counts)");

    Legend legend(out, f.left, 366);
    legend.marker(POINT_COLOUR, POINT_COLOUR, "settled");
    if (drawn.any_unsettled) {
        legend.marker("#ffffff", POINT_COLOUR, "unsettled");
    }
    if (drawn.any_outside) {
        legend.marker(FAIL_COLOUR, FAIL_COLOUR, "outside tolerance");
    }
    legend.error("\u00B11 uncertainty (u)");
    if (tolerance > 0.0 && axes.tolerance_shown) {
        legend.dashed("tolerance");
    }
    out("</svg>\n");
    return std::move(out.text());
}

/// What an overview panel shows of each channel: a value, its standard error when known, and
/// whether it is within its tolerance.
struct Quantity {
    double (*value)(const ChannelResult&);
    std::optional<double> (*error)(const ChannelResult&);
    bool (*ok)(const ChannelResult&);
};

/// The axis of a panel: every value with its error bar and the tolerance lines, with a margin.
Axis panel_axis(std::span<const ChannelResult> results, double tolerance, const Quantity& q) {
    double lo = 0.0, hi = 0.0;
    if (tolerance > 0.0) {
        lo = -tolerance;
        hi = tolerance;
    }
    for (const ChannelResult& r : results) {
        const double v = drawable(q.value(r));
        const double e = std::abs(drawable(q.error(r).value_or(0.0)));
        lo = std::min(lo, v - e);
        hi = std::max(hi, v + e);
    }
    const double pad = (hi - lo) * 0.08;
    return nice_axis(lo - pad, hi + pad, 6);
}

/// A bar per channel in the colour of its verdict, its error bar, and its number below.
void channel_bars(Out& out, const Frame& f, std::span<const ChannelResult> results, const Scale& sy,
                  const Quantity& q) {
    const double slot =
        (f.right - f.left) / static_cast<double>(std::max<std::size_t>(1, results.size()));
    const double bar = std::min(36.0, slot * 0.6);
    // Channel numbers under the bars, thinned out so that they do not run into each other.
    const std::size_t label_every =
        std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(22.0 / slot)));
    for (std::size_t i = 0; i < results.size(); ++i) {
        const ChannelResult& r = results[i];
        const double cx = f.left + slot * (static_cast<double>(i) + 0.5);
        const double v = drawable(q.value(r));
        // A bar of (nearly) zero still shows, as a line of its colour.
        const double y0 = sy(0), y1 = sy(v);
        out(R"(<rect x="{}" y="{}" width="{}" height="{}" fill="{}" fill-opacity="0.8"/>)"
            "\n",
            px(cx - bar / 2), px(std::min(y0, y1) - (std::abs(y1 - y0) < 1.5 ? 0.75 : 0.0)),
            px(bar), px(std::max(1.5, std::abs(y1 - y0))), q.ok(r) ? PASS_COLOUR : FAIL_COLOUR);
        if (const auto e = q.error(r)) {
            const double se = std::abs(drawable(*e));
            error_bar(out, cx, sy(v - se), sy(v + se), std::min(5.0, bar / 3), AXIS_COLOUR);
        }
        if (i % label_every == 0) {
            out(R"(<text x="{}" y="{}" text-anchor="middle" font-size="11" fill="{}">{}</text>)"
                "\n",
                px(cx), px(f.bottom + 16), AXIS_COLOUR, r.channel);
        }
    }
}

/// One panel of the overview: a bar per channel with its error bar, and the tolerance.
void overview_panel(Out& out, const Frame& f, std::span<const ChannelResult> results,
                    std::string_view title, std::string_view unit, double tolerance,
                    const Quantity& q) {
    tolerance = drawable(std::abs(tolerance));
    const Axis axis = panel_axis(results, tolerance, q);
    const Scale sy{axis.lo, axis.hi, f.bottom, f.top};
    out(R"(<text x="{}" y="{}" text-anchor="middle" font-size="13" font-weight="bold" )"
        R"(fill="#111111">{}</text>)"
        "\n",
        px((f.left + f.right) / 2), px(f.top - 10), escaped(title));
    draw_y_axis(out, f, axis, sy);
    zero_line(out, f, sy);
    channel_bars(out, f, results, sy, q);
    if (results.empty()) {
        nothing_drawn(out, f, "no channels");
    }
    if (tolerance > 0.0) {
        const std::string amount = number(tolerance, tolerance < 10 ? 1 : 0);
        tolerance_lines(out, f, sy, tolerance, fmt::format("{} {}", amount, unit));
    }
    draw_frame(out, f);
    axis_title_x(out, f, f.bottom + 36, "Channel");
}

std::string overview_plot(std::span<const ChannelResult> results, const Tolerances& tolerances,
                          bool standalone) {
    constexpr int WIDTH = 640;
    constexpr int HEIGHT = 380;
    std::size_t failing = 0;
    for (const ChannelResult& r : results) {
        failing += r.pass ? 0 : 1;
    }
    Out out;
    svg_open(out, WIDTH, HEIGHT, standalone, "Gain error and offset of every channel");
    title(out, 16,
          results.empty() ? std::string("Calibration overview: no channel measured, ")
                          : fmt::format("Calibration overview: {} channel{}, {} failing, ",
                                        results.size(), results.size() == 1 ? "" : "s", failing),
          overall_verdict(results));
    const Quantity gain_error{[](const ChannelResult& r) { return r.gain_error_ppm; },
                              [](const ChannelResult& r) -> std::optional<double> {
                                  if (r.loopback.gain_se) {
                                      return *r.loopback.gain_se * 1e6;
                                  }
                                  return std::nullopt;
                              },
                              [](const ChannelResult& r) { return r.gain_ok; }};
    const Quantity offset{[](const ChannelResult& r) { return r.loopback.offset; },
                          [](const ChannelResult& r) { return r.loopback.offset_se; },
                          [](const ChannelResult& r) { return r.offset_ok; }};
    overview_panel(out, Frame{70, 66, 310, 300}, results, "Gain error (ppm)", "ppm",
                   tolerances.max_gain_error_ppm, gain_error);
    overview_panel(out, Frame{390, 66, 630, 300}, results, "Offset (counts)", "counts",
                   tolerances.max_offset_counts, offset);
    axis_title_y(out, Frame{70, 66, 310, 300}, 16, "ppm");
    axis_title_y(out, Frame{390, 66, 630, 300}, 336, "counts");

    Legend legend(out, 70, 366);
    legend.bar(PASS_COLOUR, "within tolerance");
    legend.bar(FAIL_COLOUR, "outside tolerance");
    legend.error("\u00B11 standard error");
    if (tolerances.max_gain_error_ppm > 0.0 || tolerances.max_offset_counts > 0.0) {
        legend.dashed("tolerance");
    }
    out("</svg>\n");
    return std::move(out.text());
}

// ---- The certificate ----

/// What a verdict's cells are marked with: the style gives the colour, the text says it.
std::string_view verdict_class(Verdict verdict) {
    switch (verdict) {
        case Verdict::pass:
            return "pass";
        case Verdict::conditional_pass:
        case Verdict::conditional_fail:
            return "conditional";
        case Verdict::fail:
            break;
    }
    return "fail";
}

/// A verdict as the page shows it: its words in its colour.
std::string verdict_span(Verdict verdict) {
    return fmt::format(R"(<span class="{}">{}</span>)", verdict_class(verdict),
                       verdict_text(verdict));
}

/// The channel's name on the certificate, "AO0>AI0" (the output written and the input read),
/// escaped.
std::string channel_name(std::size_t channel) {
    return fmt::format("AO{}&gt;AI{}", channel, channel);
}

/// `text`, or `otherwise` when it is empty or missing.
std::string or_else(const std::optional<std::string>& text, std::string_view otherwise) {
    return text && !text->empty() ? *text : std::string(otherwise);
}

/// An absolute form of `path` for the certificate (as it is when it cannot be made absolute).
std::string absolute_path(const std::string& path) {
    if (path.empty()) {
        return path;
    }
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    return ec ? path : absolute.lexically_normal().string();
}

/// `text` as a CSS string's content: everything but letters, digits, spaces and a few marks as
/// an escape, so that no text can end the string or the style sheet.
std::string css_string(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        auto c = base::utf8::decode(text, pos);
        if (!c) {
            c = U'\uFFFD';
            pos = start + 1;
        }
        const char32_t ch = *c;
        const bool plain = (ch >= U'a' && ch <= U'z') || (ch >= U'A' && ch <= U'Z') ||
                           (ch >= U'0' && ch <= U'9') || ch == U' ' || ch == U'-' || ch == U'.' ||
                           ch == U',' || ch == U'_' || ch == U':';
        if (plain) {
            out += static_cast<char>(ch);
        } else if (ch < 0x20 || (ch >= 0x7F && ch <= 0x9F)) {
            out += " ";
        } else {
            out += fmt::format("\\{:06X}", static_cast<std::uint32_t>(ch));
        }
    }
    return out;
}

/// A number with about two significant digits of `u` after its point: what an expanded
/// uncertainty and the value it belongs to are shown with.
int decimals_for(double u) {
    if (!std::isfinite(u) || u <= 0.0) {
        return 2;
    }
    return std::clamp(1 - static_cast<int>(std::floor(std::log10(u))), 0, 6);
}

/// A budget's number: three significant digits, a dash when not finite.
std::string significant(double v) {
    if (!std::isfinite(v)) {
        return "\u2013";
    }
    if (v == 0.0) {
        return "0";
    }
    return fmt::format("{:.3g}", v);
}

/// Degrees of freedom: whole, "∞" for infinite (empty).
std::string dof_text(const std::optional<double>& dof) {
    if (!dof) {
        return "\u221E";
    }
    return std::isfinite(*dof) ? number(std::floor(*dof), 0) : std::string("\u2013");
}

/// "+12.3 ± 4.5": a value and its U, rounded alike.
std::string with_u(double value, double u) {
    const int decimals = decimals_for(u);
    return fmt::format("{} \u00B1 {}", signed_number(value, decimals), number(u, decimals));
}

/// The smallest TUR and margin of a line's decisions (its three and its points').
struct Smallest {
    std::optional<double> tur{};
    std::optional<double> margin{};
};

Smallest smallest_of(const FitJudgement& j) {
    Smallest s;
    auto take = [&s](const Decision& d) {
        if (d.tur && std::isfinite(*d.tur)) {
            s.tur = s.tur ? std::min(*s.tur, *d.tur) : *d.tur;
        }
        if (std::isfinite(d.margin_percent)) {
            s.margin = s.margin ? std::min(*s.margin, d.margin_percent) : d.margin_percent;
        }
    };
    take(j.gain_decision);
    take(j.offset_decision);
    take(j.nonlinearity_decision);
    for (const PointJudgement& p : j.points) {
        take(p.decision);
    }
    return s;
}

/// The words of a line: what its errors are of.
std::string_view line_title(FitKind kind) {
    switch (kind) {
        case FitKind::loopback:
            return "Loopback: the input's reading against the set point (output and input "
                   "together)";
        case FitKind::output:
            return "Output: the reference reading against the set point (the output's own "
                   "error)";
        case FitKind::input:
            break;
    }
    return "Input: the input's reading against the reference reading (the input's own error)";
}

/// True when the run has reference readings: a certificate of each side, not only a check of
/// both together.
bool has_reference(std::span<const ChannelPoint> points, std::span<const ChannelResult> results) {
    return std::ranges::any_of(
               points, [](const ChannelPoint& p) { return p.reference_volts.has_value(); }) ||
           std::ranges::any_of(results, [](const ChannelResult& r) {
               return r.output.has_value() || r.input.has_value() ||
                      std::ranges::any_of(r.judgements, [](const FitJudgement& j) {
                          return j.kind != FitKind::loopback;
                      });
           });
}

/// The device in the page's head: its model and serial.
std::string device_text(const Identity& id) {
    return fmt::format("{}, {}", or_else(id.device_model, "model not in the table"),
                       id.device_serial && !id.device_serial->empty()
                           ? "serial " + *id.device_serial
                           : std::string("serial not given"));
}

/// The page's head and its style sheet: A4 with the certificate's number, the device and the
/// page count in the margins of every page; the same order on a screen, narrower.
void certificate_head(Out& out, const RunInfo& info, std::string_view title_text) {
    const Identity& id = info.identity;
    out("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>{}: {}</title>\n",
        escaped(title_text), escaped(id.certificate.empty() ? info.finished : id.certificate));
    out(R"(<style>
@page {{
  size: A4;
  margin: 18mm 16mm 16mm 16mm;
  @top-left {{ content: "{}"; font: 8pt sans-serif; color: #333333; }}
  @top-center {{ content: "{}"; font: 8pt sans-serif; color: #333333; }}
  @top-right {{ content: "page " counter(page) " of " counter(pages); font: 8pt sans-serif; color: #333333; }}
}}
body {{ font-family: "DejaVu Sans", sans-serif; margin: 2em auto; max-width: 60em; padding: 0 1em; color: #1b1b1b; line-height: 1.35; }}
h1 {{ font-size: 1.5em; margin: 0 0 0.2em 0; }}
h2 {{ font-size: 1.2em; margin: 1.2em 0 0.4em 0; border-bottom: 1px solid #999999; padding-bottom: 0.1em; }}
h3 {{ font-size: 1.0em; margin: 0.9em 0 0.3em 0; }}
table {{ border-collapse: collapse; margin: 0.3em 0; }}
th, td {{ border: 1px solid #b0b0b0; padding: 0.12em 0.45em; vertical-align: top; }}
thead th {{ background: #eef0f3; text-align: center; font-weight: bold; }}
td.num, table.points td, table.budget td.num, table.decisions td.num, table.summary td.num {{ text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }}
table.facts th {{ text-align: left; background: #f5f5f5; font-weight: normal; width: 15em; }}
td.verdict-cell {{ white-space: nowrap; }}
table.facts, table.summary, table.points, table.decisions, table.budget {{ width: 100%; }}
p.sum {{ margin: 0.1em 0 0.6em 0; }}
.pass {{ color: {}; font-weight: bold; }}
.conditional {{ color: {}; font-weight: bold; }}
.fail {{ color: {}; font-weight: bold; }}
.reasons {{ color: #555555; font-weight: normal; }}
.verdict {{ font-size: 1.1em; }}
.mark {{ font-size: 1.05em; font-weight: bold; }}
.note {{ color: #333333; }}
figure {{ margin: 0.5em 0; }}
svg {{ max-width: 100%; height: auto; border: 1px solid #d0d0d0; }}
figure, table, .block {{ break-inside: avoid; page-break-inside: avoid; }}
section.page, figure.next-page {{ break-before: page; page-break-before: always; }}
table.signoff {{ width: 100%; margin-top: 1em; }}
table.signoff td {{ height: 3.2em; }}
table.signoff th {{ text-align: left; width: 9em; }}
@media print {{
  body {{ margin: 0; max-width: none; padding: 0; font-size: 8pt; }}
  h1 {{ font-size: 15pt; }}
  h2 {{ font-size: 11pt; margin-top: 0.6em; }}
  h3 {{ font-size: 9pt; margin-top: 0.5em; }}
  figure.overview svg {{ width: 110mm; }}
  figure.residuals svg {{ width: 125mm; }}
  svg {{ border: none; }}
}}
</style>
</head>
<body>
)",
        css_string(id.certificate.empty() ? std::string("certificate number not given")
                                          : "Certificate " + id.certificate),
        css_string(device_text(id)), PASS_COLOUR, CONDITIONAL_COLOUR, FAIL_COLOUR);
}

void fact_row(Out& out, std::string_view key, std::string_view value) {
    out("<tr><th>{}</th><td>{}</td></tr>\n", escaped(key), escaped(value));
}

/// A fact whose value is markup already (escaped by the caller).
void fact_row_markup(Out& out, std::string_view key, std::string_view markup) {
    out("<tr><th>{}</th><td>{}</td></tr>\n", escaped(key), markup);
}

/// `text` escaped, its line breaks kept.
std::string escaped_lines(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (!out.empty()) {
            out += "<br/>";
        }
        out += escaped(line);
        start = end + 1;
    }
    return out;
}

/// The reference instrument's accuracy in words.
std::string accuracy_text(const ReferenceAccuracy& accuracy) {
    if (accuracy.form == ReferenceAccuracy::Form::certificate) {
        return fmt::format(
            "from its calibration certificate: expanded uncertainty with k = {}, "
            "normal",
            number(accuracy.k, 2));
    }
    return "the maker's data sheet: \u00B1(% of reading + % of range + volts), rectangular";
}

/// The title, the marks of a recalculated or as-left run, and the run's verdict.
void certificate_title(Out& out, const RunInfo& info, std::span<const ChannelResult> results,
                       bool reference, std::string_view title_text) {
    const Identity& id = info.identity;
    const bool recalculated = id.recalculated_from.has_value() || info.source == "fit";
    out("<h1>{}{}</h1>\n", escaped(title_text),
        recalculated ? " <span class=\"mark\">(recalculated)</span>" : "");
    if (!reference) {
        out("<p class=\"note\">Each point compares the input's reading with the output's set "
            "point, so the output's and the input's errors add and can cancel: this check "
            "states neither device side alone. A certificate of each needs reference readings "
            "(kmvcal sweep --reference --reference-file FILE).</p>\n");
    }
    if (recalculated) {
        if (const auto& from = id.recalculated_from) {
            out("<p class=\"note\">Recalculated from the points of the original run: "
                "certificate {}, folder {}, measured {} to {} (UTC).</p>\n",
                escaped(or_else(from->certificate, "not given")),
                escaped(absolute_path(from->folder)), escaped(from->started),
                escaped(from->finished));
        } else {
            out("<p class=\"note\">Recalculated from the points file {}; the original run's "
                "result was not found.</p>\n",
                escaped(absolute_path(
                    info.points_file.value_or(info.settings.points_file.value_or("")))));
        }
    }
    if (const auto& found = id.as_found) {
        out("<p class=\"note\">As-left calibration: the channels after adjustment{}. The as-found "
            "run: certificate {}, folder {}, measured {} to {} (UTC).</p>\n",
            id.as_left_limit_factor
                ? fmt::format(", against the tolerances tightened by a factor of {}",
                              number(*id.as_left_limit_factor, 2))
                : std::string(),
            escaped(or_else(found->certificate, "not given")),
            escaped(absolute_path(found->folder)), escaped(found->started),
            escaped(found->finished));
    }
    const Verdict overall = overall_verdict(results);
    out("<p class=\"verdict\">Result: {} ({})</p>\n", verdict_span(overall),
        results.empty()
            ? std::string("no channel measured")
            : fmt::format("{} channel{}", results.size(), results.size() == 1 ? "" : "s"));
}

/// Who and what: the certificate's identities, the conditions and the dates.
void identities(Out& out, const RunInfo& info) {
    const Identity& id = info.identity;
    out("<table class=\"facts identities\">\n");
    fact_row(out, "Certificate number", id.certificate.empty() ? "not given" : id.certificate);
    if (const auto& lab = id.lab) {
        std::string markup = escaped(lab->name.empty() ? "name not given" : lab->name);
        if (!lab->address.empty()) {
            markup += "<br/>" + escaped_lines(lab->address);
        }
        markup +=
            "<br/>" + (lab->accreditation.empty() ? std::string("not accredited")
                                                  : "accreditation " + escaped(lab->accreditation));
        fact_row_markup(out, "Issued by", markup);
    } else {
        fact_row(out, "Issued by", "not given");
    }
    fact_row(out, "Customer", or_else(id.customer, "not given"));
    fact_row_markup(
        out, "Device under test",
        fmt::format("model {}; serial {}; firmware {}",
                    escaped(or_else(id.device_model, "not in the table")),
                    escaped(or_else(id.device_serial, "not given")),
                    id.firmware ? std::to_string(*id.firmware) : std::string("not in the table")));
    fact_row(out, "Operator", or_else(id.operator_name, "not given"));
    if (const auto& ref = id.reference) {
        const std::string started_day = info.started.substr(0, 10);
        const bool past_due =
            !ref->due_on.empty() && started_day.size() == 10 && ref->due_on < started_day;
        fact_row_markup(
            out, "Reference instrument",
            fmt::format(
                "{} {}, serial {}; its certificate {}, calibrated on {}, due on {}{}"
                "<br/>accuracy: {}",
                escaped(ref->make.empty() ? "make not given" : ref->make), escaped(ref->model),
                escaped(ref->serial.empty() ? "not given" : ref->serial),
                escaped(ref->certificate.empty() ? "not given" : ref->certificate),
                escaped(ref->calibrated_on.empty() ? "not given" : ref->calibrated_on),
                escaped(ref->due_on.empty() ? "not given" : ref->due_on),
                past_due ? " <span class=\"fail\">(past due at the measurement)</span>" : "",
                escaped(accuracy_text(ref->accuracy))));
    } else {
        fact_row(out, "Reference instrument", "none: no reference readings");
    }
    fact_row(out, "Environment",
             fmt::format("temperature {}; relative humidity {}",
                         id.temperature_c ? number(*id.temperature_c, 1) + " \u00B0C"
                                          : std::string("not recorded"),
                         id.humidity_percent ? number(*id.humidity_percent, 0) + " %"
                                             : std::string("not recorded")));
    fact_row(out, "Date of measurement (UTC)",
             fmt::format("{} to {}", info.started, info.finished));
    fact_row(out, "Date of issue (UTC)", info.finished);
    out("</table>\n");
}

/// The decision rule, stated.
void decision_rule(Out& out, const Tolerances& tolerances) {
    out("<p><strong>Decision rule:</strong> {}</p>\n",
        escaped(rule_statement(tolerances.decision_rule)));
}

/// The cells of a line in the summary: gain error, offset and nonlinearity with their U, the
/// smallest TUR and margin.
void summary_line_cells(Out& out, const FitJudgement& j) {
    out(R"(<td class="num">{}</td><td class="num">{}</td><td class="num">{}</td>)",
        with_u(j.gain_decision.value, j.gain_decision.expanded),
        with_u(j.offset_decision.value, j.offset_decision.expanded),
        with_u(j.nonlinearity_decision.value, j.nonlinearity_decision.expanded));
    const Smallest s = smallest_of(j);
    out(R"(<td class="num">{}</td><td class="num">{}</td>)",
        s.tur ? number(*s.tur, 1) : std::string("\u2013"),
        s.margin ? number(*s.margin, 0) : std::string("\u2013"));
}

/// A channel's reasons beside its verdict, when it has any and is not a plain PASS.
std::string reasons_of(const ChannelResult& r) {
    if (r.verdict == Verdict::pass) {
        return {};
    }
    const std::string reasons = failing_reasons(r);
    return reasons.empty() ? std::string()
                           : " <span class=\"reasons\">(" + escaped(reasons) + ")</span>";
}

/// The summary: a row per line of each channel.
void summary_table(Out& out, std::span<const ChannelResult> results) {
    out("<table class=\"summary\">\n<thead><tr><th>Channel</th><th>Verdict</th><th>Line</th>"
        "<th>Gain error \u00B1 U (ppm)</th><th>Offset \u00B1 U (counts)</th>"
        "<th>Nonlinearity \u00B1 U (counts)</th><th>Smallest TUR</th>"
        "<th>Smallest margin (%)</th></tr></thead>\n<tbody>\n");
    for (const ChannelResult& r : results) {
        const std::size_t rows = std::max<std::size_t>(r.judgements.size(), 1);
        out(R"(<tr><td rowspan="{}">{}</td><td rowspan="{}" class="verdict-cell">{}{}</td>)", rows,
            channel_name(r.channel), rows, verdict_span(r.verdict), reasons_of(r));
        if (r.judgements.empty()) {
            if (fitted(r)) {
                out("<td>loopback</td><td class=\"num\">{}</td><td class=\"num\">{}</td>"
                    "<td class=\"num\">{}</td><td>\u2013</td><td>\u2013</td></tr>\n",
                    signed_number(r.gain_error_ppm, 1), signed_number(r.loopback.offset, 2),
                    number(r.loopback.nonlinearity, 2));
            } else {
                out("<td>none fitted</td><td>\u2013</td><td>\u2013</td><td>\u2013</td>"
                    "<td>\u2013</td><td>\u2013</td></tr>\n");
            }
            continue;
        }
        for (std::size_t i = 0; i < r.judgements.size(); ++i) {
            if (i > 0) {
                out("<tr>");
            }
            out("<td>{}</td>", fit_kind_name(r.judgements[i].kind));
            summary_line_cells(out, r.judgements[i]);
            out("</tr>\n");
        }
    }
    out("</tbody>\n</table>\n");
    out("<p class=\"note\">U: expanded uncertainty, coverage probability about 95 % (k from the "
        "effective degrees of freedom). TUR: tolerance over U. Margin: how far inside its limit "
        "a value lies, in % of the limit (negative outside).</p>\n");
}

/// The as-found and the as-left verdict of each channel, side by side.
void as_found_table(Out& out, const EarlierRun& found, std::span<const ChannelResult> results) {
    out("<h2>As found and as left</h2>\n<table class=\"summary asfound\">\n<thead><tr>"
        "<th>Channel</th><th>As found</th><th>Gain error \u00B1 U (ppm), as found</th>"
        "<th>As left</th></tr></thead>\n<tbody>\n");
    std::vector<std::size_t> channels;
    for (const EarlierChannel& c : found.channels) {
        channels.push_back(c.channel);
    }
    for (const ChannelResult& r : results) {
        channels.push_back(r.channel);
    }
    std::ranges::sort(channels);
    const auto [first, last] = std::ranges::unique(channels);
    channels.erase(first, last);
    for (const std::size_t channel : channels) {
        const auto before = std::ranges::find(found.channels, channel, &EarlierChannel::channel);
        const auto after = std::ranges::find(results, channel, &ChannelResult::channel);
        std::string gain = "\u2013";
        if (before != found.channels.end() && before->gain_error_ppm) {
            gain = before->gain_error_u_ppm
                       ? with_u(*before->gain_error_ppm, *before->gain_error_u_ppm)
                       : signed_number(*before->gain_error_ppm, 1);
        }
        out("<tr><td>{}</td><td>{}</td><td class=\"num\">{}</td><td>{}</td></tr>\n",
            channel_name(channel),
            before != found.channels.end() ? verdict_span(before->verdict)
                                           : std::string("not measured"),
            gain,
            after != results.end() ? verdict_span(after->verdict) : std::string("not measured"));
    }
    out("</tbody>\n</table>\n");
}

/// A line's points: the error of each with its U, the limit and the verdict; the point
/// numbered from 1, as the progress line counts them.
void point_table(Out& out, const FitJudgement& j) {
    out("<table class=\"points\">\n<thead><tr><th>Point</th><th>Set point (counts)</th>"
        "<th>Nominal (counts)</th><th>Reading (counts)</th><th>Error (counts)</th>"
        "<th>U (counts)</th><th>k</th><th>Limit (\u00B1counts)</th><th>Verdict</th></tr>"
        "</thead>\n<tbody>\n");
    for (const PointJudgement& p : j.points) {
        const int decimals = decimals_for(p.budget.expanded);
        out("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td>"
            "<td>{}</td><td>{}</td></tr>\n",
            p.point + 1, p.set_point, number(p.nominal, 2), number(p.reading, decimals),
            signed_number(p.error, decimals), number(p.budget.expanded, decimals),
            number(p.budget.k, 2), number(p.decision.limit, 2), verdict_span(p.decision.verdict));
    }
    if (j.points.empty()) {
        out("<tr><td colspan=\"9\">no points</td></tr>\n");
    }
    out("</tbody>\n</table>\n");
}

/// One decision's row.
void decision_row(Out& out, std::string_view quantity, std::string_view unit, const Decision& d) {
    const int decimals = decimals_for(d.expanded);
    out("<tr><td>{} ({})</td><td class=\"num\">{}</td><td class=\"num\">{}</td>"
        "<td class=\"num\">\u00B1{}</td><td class=\"num\">{}</td><td class=\"num\">{}</td>"
        "<td>{}</td></tr>\n",
        quantity, unit, signed_number(d.value, decimals), number(d.expanded, decimals),
        number(d.limit, 2), d.tur ? number(*d.tur, 1) : std::string("\u2013"),
        number(d.margin_percent, 0), verdict_span(d.verdict));
}

/// A line's decisions (and the channel's hysteresis on its first line).
void decision_table(Out& out, const FitJudgement& j, const std::optional<Decision>& hysteresis) {
    out("<table class=\"decisions\">\n<thead><tr><th>Quantity</th><th>Value</th><th>U</th>"
        "<th>Limit</th><th>TUR</th><th>Margin (%)</th><th>Verdict</th></tr></thead>\n<tbody>\n");
    decision_row(out, "gain error", "ppm", j.gain_decision);
    decision_row(out, "offset", "counts", j.offset_decision);
    decision_row(out, "nonlinearity", "counts", j.nonlinearity_decision);
    if (hysteresis) {
        decision_row(out, "hysteresis", "counts", *hysteresis);
    }
    out("</tbody>\n</table>\n");
}

/// A budget's table: its components, then what they combine to.
void budget_table(Out& out, const Budget& b) {
    out("<table class=\"budget\">\n<thead><tr><th colspan=\"7\">Budget of the {} ({})</th></tr>"
        "<tr><th>Component</th><th>Value</th><th>Distribution</th><th>Divisor</th>"
        "<th>Sensitivity</th><th>Contribution ({})</th><th>Degrees of freedom</th></tr>"
        "</thead>\n<tbody>\n",
        escaped(b.quantity), escaped(b.unit), escaped(b.unit));
    for (const BudgetComponent& c : b.components) {
        out("<tr><td>{}</td><td class=\"num\">{} {}</td><td>{}</td><td class=\"num\">{}</td>"
            "<td class=\"num\">{}</td><td class=\"num\">{}</td><td class=\"num\">{}</td></tr>\n",
            escaped(c.name), significant(c.value), escaped(c.unit),
            distribution_text(c.distribution), significant(c.divisor), significant(c.sensitivity),
            significant(c.contribution), dof_text(c.dof));
    }
    if (b.components.empty()) {
        out("<tr><td colspan=\"7\">no components</td></tr>\n");
    }
    out("<tr><td colspan=\"7\">combined standard uncertainty u<sub>c</sub> = {} {}; effective "
        "degrees of freedom {}; k = {}; U = {} {}</td></tr>\n",
        significant(b.combined), escaped(b.unit), dof_text(b.dof), number(b.k, 2),
        significant(b.expanded), escaped(b.unit));
    out("</tbody>\n</table>\n");
}

/// The channel's heading on each of its pages.
void channel_heading(Out& out, const ChannelResult& r, std::string_view part) {
    out("<h2 id=\"channel-{}{}\">Channel {}{}: {}{}</h2>\n", r.channel,
        part.empty() ? std::string() : "-" + std::string(part), channel_name(r.channel),
        part.empty() ? std::string() : ", " + std::string(part) + " line", verdict_span(r.verdict),
        reasons_of(r));
}

/// What a channel's numbers need said: why it could not be fitted, the loopback's scatter
/// beyond the noise, the points that did not settle.
void channel_notes(Out& out, const ChannelResult& r, std::span<const ChannelPoint> mine,
                   const Tolerances& tolerances) {
    std::vector<std::string> notes;
    if (r.failure) {
        notes.push_back("not judged: " + escaped(*r.failure));
    }
    if (fitted(r) && r.loopback.scatter) {
        const std::string ratio = number(*r.loopback.scatter, 1);
        notes.push_back(
            fmt::format("scatter {}\u00D7 its noise: gain and offset uncertainties scaled by {}",
                        ratio, ratio));
    }
    for (const ChannelPoint& p : mine) {
        if (!p.settled) {
            notes.push_back(fmt::format("point {} (set point {}) not settled{}", p.point + 1,
                                        p.set_point, p.drifting ? " (drifting)" : ""));
        }
    }
    if (const auto& h = r.hysteresis; h && !r.hysteresis_decision) {
        notes.push_back(fmt::format(
            "hysteresis {} \u00B1 {} counts at set point {}: {} (tolerance \u00B1{} counts)",
            signed_number(h->counts, 2), number(h->u, 2), h->set_point,
            verdict_span(r.hysteresis_ok ? Verdict::pass : Verdict::fail),
            number(tolerances.max_hysteresis_counts, 2)));
    }
    if (notes.empty()) {
        return;
    }
    out("<ul class=\"notes\">\n");
    for (const std::string& note : notes) {
        out("<li>{}</li>\n", note);
    }
    out("</ul>\n");
}

/// A channel measured without judgements (it could not be fitted): its points as measured.
void measured_points(Out& out, const ChannelResult& r, std::span<const ChannelPoint> mine) {
    out("<table class=\"points\">\n<thead><tr><th>Point</th><th>Set point (counts)</th>"
        "<th>Mean (counts)</th><th>SD (counts)</th><th>u (counts)</th><th>Residual (counts)</th>"
        "<th>Samples</th><th>n_eff</th><th>Settled</th></tr></thead>\n<tbody>\n");
    for (std::size_t i = 0; i < mine.size(); ++i) {
        const ChannelPoint& p = mine[i];
        out("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td>"
            "<td>{}</td><td>{}</td></tr>\n",
            p.point + 1, p.set_point, number(p.mean, 2), number(p.sd, 2),
            number(point_weight_u(p), 3),
            i < r.loopback.residuals.size() ? number(r.loopback.residuals[i], 3)
                                            : std::string("\u2013"),
            p.count, p.n_eff > 0.0 ? number(p.n_eff, 1) : std::string("\u2013"),
            p.settled    ? "yes"
            : p.drifting ? "no (drifting)"
                         : "no");
    }
    out("</tbody>\n</table>\n");
}

/// A channel's pages: one, or with reference readings one per line.
void channel_pages(Out& out, const ChannelResult& r, std::span<const ChannelPoint> points,
                   const Tolerances& tolerances) {
    std::vector<ChannelPoint> mine;
    for (const ChannelPoint& p : points) {
        if (p.channel == r.channel) {
            mine.push_back(p);
        }
    }
    const std::string plot = fmt::format("<figure class=\"residuals\">\n{}</figure>\n",
                                         residual_plot(r, mine, tolerances, false));
    if (r.judgements.empty()) {
        out("<section class=\"page channel\">\n");
        channel_heading(out, r, "");
        channel_notes(out, r, mine, tolerances);
        out("<p class=\"note\">No budget or decision: the channel has no judged line.</p>\n");
        measured_points(out, r, mine);
        out("{}</section>\n", plot);
        return;
    }
    for (std::size_t i = 0; i < r.judgements.size(); ++i) {
        const FitJudgement& j = r.judgements[i];
        out("<section class=\"page channel\">\n");
        channel_heading(out, r, r.judgements.size() > 1 ? fit_kind_name(j.kind) : "");
        if (i == 0) {
            channel_notes(out, r, mine, tolerances);
        }
        out("<h3>{}: {}</h3>\n", escaped(line_title(j.kind)), verdict_span(j.verdict));
        point_table(out, j);
        decision_table(out, j, i == 0 ? r.hysteresis_decision : std::nullopt);
        budget_table(out, j.gain_error);
        budget_table(out, j.offset);
        budget_table(out, j.nonlinearity);
        if (j.kind == FitKind::loopback) {
            out("{}", plot);
        }
        out("</section>\n");
    }
}

/// The lines of channels the first page's summary holds with the overview below it; with more,
/// or with an as-found table, the overview starts a page of its own.
constexpr std::size_t FIRST_PAGE_ROWS = 12;

/// True when the overview goes on a page of its own: more than FIRST_PAGE_ROWS rows in the
/// summary (a line of a channel each), or an as-found table.
bool overview_apart(const RunInfo& info, std::span<const ChannelResult> results) {
    std::size_t rows = 0;
    for (const ChannelResult& r : results) {
        rows += std::max<std::size_t>(r.judgements.size(), 1);
    }
    return rows > FIRST_PAGE_ROWS || info.identity.as_found.has_value();
}

/// A list as the settings show it: "-8191, 0, 8191".
template <typename T>
std::string joined(const std::vector<T>& values) {
    std::string out;
    for (const T& v : values) {
        out += (out.empty() ? "" : ", ") + fmt::format("{}", v);
    }
    return out;
}

/// The settings in their meaning, the tolerances, the run's facts.
void settings_page(Out& out, const RunInfo& info, const Tolerances& tolerances) {
    out("<section class=\"page settings\">\n<h2>Settings of the run</h2>\n"
        "<table class=\"facts\">\n");
    const RunSettings& s = info.settings;
    fact_row(out, "Run",
             info.source == "fit" ? "recalculation of saved points (kmvcal fit)"
                                  : "sweep of the table (kmvcal sweep)");
    if (const auto& file = info.points_file ? info.points_file : s.points_file) {
        fact_row(out, "Points file read", absolute_path(*file));
    }
    if (const auto& sweep = s.sweep) {
        fact_row(out, "Set points written (counts)", joined(run_points(*sweep)));
        fact_row(out, "Up and down",
                 sweep->updown ? "yes: each set point again on the way back" : "no");
        fact_row(out, "Channels",
                 sweep->channels.empty() ? std::string("the first 8 pairs the table holds")
                                         : joined(sweep->channels));
        fact_row(out, "Samples per point",
                 sweep->samples ? std::to_string(*sweep->samples)
                                : fmt::format("until u \u2264 {} counts, {} to {} samples",
                                              number(sweep->sem_target, 3), sweep->min_samples,
                                              sweep->max_samples));
        fact_row(out, "Sample rate limit (Hz)",
                 sweep->rate_hz ? number(*sweep->rate_hz, 1)
                                : std::string("none: as fast as the driver updates"));
        fact_row(out, "Settle timeout (s)",
                 number(std::chrono::duration<double>(sweep->settle_timeout).count(), 1));
        fact_row(out, "Reference readings", sweep->reference ? "asked at every point" : "none");
        fact_row(out, "Outputs at the end",
                 sweep->park ? fmt::format("parked at {} counts", *sweep->park)
                             : std::string("not parked"));
    }
    fact_row(out, "Unsettled points",
             s.allow_unsettled || tolerances.allow_unsettled ? "allowed" : "fail the channel");
    if (info.region) {
        fact_row(out, "Shared region", *info.region);
    }
    if (info.root) {
        fact_row(out, "Definition folder", absolute_path(*info.root));
    }
    if (info.driver_rate_hz) {
        fact_row(out, "Driver update rate measured (Hz)", number(*info.driver_rate_hz, 1));
    }
    if (info.sample_rate_hz) {
        fact_row(out, "Sample rate (Hz)", number(*info.sample_rate_hz, 1));
    }
    if (const auto& ref = info.identity.reference; ref && !ref->file.empty()) {
        fact_row(out, "Reference file", absolute_path(ref->file));
    }
    if (!s.records.empty()) {
        // A connection string as it is (without its password), a file's path made absolute.
        fact_row(out, "Records",
                 s.records.find("://") != std::string::npos ? s.records : absolute_path(s.records));
    }
    fact_row(out, "Run folder", absolute_path(s.out));
    fact_row(out, "kmvcal version", info.program_version);
    out("</table>\n<h3>Tolerances</h3>\n<table class=\"facts\">\n");
    fact_row(out, "Gain error (ppm)", "\u00B1" + number(tolerances.max_gain_error_ppm, 1));
    fact_row(
        out, "Offset (counts)",
        fmt::format("\u00B1{} ({} mV)", number(tolerances.max_offset_counts, 2),
                    number(ulvlibsh::counts_to_volts(tolerances.max_offset_counts) * 1000.0, 2)));
    fact_row(out, "Nonlinearity (counts)", number(tolerances.max_nonlinearity_counts, 2));
    fact_row(out, "Hysteresis (counts)", number(tolerances.max_hysteresis_counts, 2));
    fact_row(out, "Limit at a point (counts)",
             "gain error tolerance \u00D7 |nominal| + offset tolerance");
    out("</table>\n");
}

/// The sign-off: measured, checked and approved, each with name, signature and date.
void sign_off(Out& out, const Identity& id) {
    out("<h2>Sign-off</h2>\n<table class=\"signoff\">\n<thead><tr><th></th><th>Name</th>"
        "<th>Signature</th><th>Date</th></tr></thead>\n<tbody>\n");
    out("<tr><th>Measured by</th><td>{}</td><td></td><td></td></tr>\n",
        escaped(id.operator_name.value_or("")));
    out("<tr><th>Checked by</th><td></td><td></td><td></td></tr>\n");
    out("<tr><th>Approved by</th><td></td><td></td><td></td></tr>\n");
    out("</tbody>\n</table>\n</section>\n");
}
}  // namespace

std::string residual_svg(const ChannelResult& result, std::span<const ChannelPoint> points,
                         const Tolerances& tolerances) {
    return residual_plot(result, points, tolerances, true);
}

std::string overview_svg(std::span<const ChannelResult> results, const Tolerances& tolerances) {
    return overview_plot(results, tolerances, true);
}

std::string report_html(const RunInfo& info, std::span<const ChannelPoint> points,
                        std::span<const ChannelResult> results, const Tolerances& tolerances) {
    const bool reference = has_reference(points, results);
    const std::string_view title_text =
        reference ? "Calibration certificate" : "Functional check of output and input together";
    Out out;
    certificate_head(out, info, title_text);
    out("<section class=\"first\">\n");
    certificate_title(out, info, results, reference, title_text);
    identities(out, info);
    decision_rule(out, tolerances);
    out("<h2>Summary</h2>\n");
    summary_table(out, results);
    if (const auto& found = info.identity.as_found) {
        as_found_table(out, *found, results);
    }
    out("<figure class=\"overview{}\">\n{}</figure>\n</section>\n",
        overview_apart(info, results) ? " next-page" : "",
        overview_plot(results, tolerances, false));
    for (const ChannelResult& r : results) {
        channel_pages(out, r, points, tolerances);
    }
    settings_page(out, info, tolerances);
    sign_off(out, info.identity);
    out("</body>\n</html>\n");
    return std::move(out.text());
}

}  // namespace kmvcal
