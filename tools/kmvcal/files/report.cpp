#include "tools/kmvcal/files/report.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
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

std::string verdict(bool pass) {
    return pass ? "PASS" : "FAIL";
}
std::string_view verdict_colour(bool pass) {
    return pass ? PASS_COLOUR : FAIL_COLOUR;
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
void title(Out& out, double x, std::string_view text, bool pass) {
    // About 0.6 of the font size a character in bold.
    const double room = 640.0 - x - 12.0;
    const double estimate = 0.6 * 14.0 * static_cast<double>(text.size() + 4);
    const double size = estimate > room ? std::max(8.0, 14.0 * room / estimate) : 14.0;
    out(R"(<text x="{}" y="24" font-size="{}" font-weight="bold" fill="#111111">)"
        R"({}<tspan fill="{}">{}</tspan></text>)"
        "\n",
        px(x), px(size), escaped(text), verdict_colour(pass), verdict(pass));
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
          result.pass);
    out(R"(<text x="16" y="44" font-size="12" fill="{}">)"
        R"(Nonlinearity {} counts{}, noise {} counts, {} points{}</text>)"
        "\n",
        MUTED_COLOUR, number(result.loopback.nonlinearity, 2),
        tolerance_shown || tolerance <= 0.0
            ? std::string()
            : fmt::format(" (tolerance \u00B1{}, off this scale)",
                          number(tolerance, tolerance < 10 ? 1 : 0)),
        number(result.noise, 2), result.loopback.n,
        result.pass ? std::string() : escaped("; fails on " + failing_reasons(result)));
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
            px(bar), px(std::max(1.5, std::abs(y1 - y0))), verdict_colour(q.ok(r)));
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
          failing == 0 && !results.empty());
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

/// A fit's row of the summary table: gain error, offset, nonlinearity.
void fit_cells(Out& out, const LineFit& fit) {
    out("<td>{}{}</td>", signed_number(ulvlibsh::gain_error_ppm(fit.gain), 1),
        fit.gain_se ? " \u00B1 " + number(*fit.gain_se * 1e6, 1) : std::string());
    out("<td>{}{}</td>", signed_number(fit.offset, 2),
        fit.offset_se ? " \u00B1 " + number(*fit.offset_se, 2) : std::string());
    out("<td>{}</td>", signed_number(ulvlibsh::counts_to_volts(fit.offset) * 1000.0, 3));
    out("<td>{}</td>", number(fit.nonlinearity, 2));
}

void fact_row(Out& out, std::string_view key, std::string_view value) {
    out("<tr><th>{}</th><td>{}</td></tr>\n", escaped(key), escaped(value));
}

/// The page's head, its style sheet and the opening of its body.
void page_head(Out& out, const RunInfo& info, bool pass) {
    out("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>kmvcal report: {} ({})</title>\n",
        escaped(info.finished), verdict(pass));
    out(R"(<style>
body {{ font-family: sans-serif; margin: 2em auto; max-width: 60em; padding: 0 1em; color: #1b1b1b; line-height: 1.4; }}
h1 {{ font-size: 1.6em; margin-bottom: 0.2em; }}
h2 {{ font-size: 1.25em; margin-top: 2em; border-bottom: 1px solid #d0d0d0; padding-bottom: 0.2em; }}
h3 {{ font-size: 1.05em; margin-top: 1.5em; }}
table {{ border-collapse: collapse; margin: 0.6em 0; font-size: 0.92em; }}
th, td {{ border: 1px solid #d0d0d0; padding: 0.25em 0.6em; }}
thead th {{ background: #f2f4f7; text-align: center; }}
td.num, table.points td {{ text-align: right; font-variant-numeric: tabular-nums; }}
table.facts th {{ text-align: left; background: #f7f7f7; font-weight: normal; }}
tr.sub td {{ color: #555555; }}
.pass {{ color: {}; font-weight: bold; }}
.fail {{ color: {}; font-weight: bold; }}
.reasons {{ color: #555555; font-weight: normal; }}
.verdict {{ font-size: 1.15em; }}
figure {{ margin: 1em 0; }}
svg {{ max-width: 100%; height: auto; border: 1px solid #e0e0e0; }}
</style>
</head>
<body>
)",
        PASS_COLOUR, FAIL_COLOUR);
}

/// The heading and the run's verdict in one line.
void verdict_line(Out& out, std::span<const ChannelResult> results, std::size_t failing) {
    const bool pass = failing == 0 && !results.empty();
    out("<h1>kmvcal calibration report</h1>\n");
    out("<p class=\"verdict\">Result: <span class=\"{}\">{}</span> ({})</p>\n",
        pass ? "pass" : "fail", verdict(pass),
        results.empty() ? std::string("no channel measured")
        : failing == 0
            ? fmt::format("all {} channel{} pass", results.size(), results.size() == 1 ? "" : "s")
            : fmt::format("{} of {} channel{} fail", failing, results.size(),
                          results.size() == 1 ? "" : "s"));
}

/// The summary, one row per channel and one per reference fit.
void summary_table(Out& out, std::span<const ChannelResult> results) {
    out("<h2>Summary</h2>\n<table class=\"summary\">\n<thead><tr><th>Channel</th><th>Fit</th>"
        "<th>Gain error (ppm)</th><th>Offset (counts)</th><th>Offset (mV)</th>"
        "<th>Nonlinearity (counts)</th><th>Noise (counts)</th><th>Unsettled</th>"
        "<th>Verdict</th></tr></thead>\n<tbody>\n");
    for (const ChannelResult& r : results) {
        out(R"(<tr><td class="num">{}</td><td>loopback</td>)", r.channel);
        if (fitted(r)) {
            fit_cells(out, r.loopback);
        } else {
            out("<td>\u2013</td><td>\u2013</td><td>\u2013</td><td>\u2013</td>");
        }
        out(R"(<td class="num">{}</td><td class="num">{}</td>)", number(r.noise, 2), r.unsettled);
        if (r.pass) {
            out("<td class=\"pass\">PASS</td></tr>\n");
        } else {
            out("<td class=\"fail\">FAIL <span class=\"reasons\">({})</span></td></tr>\n",
                escaped(failing_reasons(r)));
        }
        for (const auto& [name, fit] : {std::pair{"output", &r.output}, {"input", &r.input}}) {
            if (*fit) {
                out("<tr class=\"sub\"><td></td><td>{}</td>", name);
                fit_cells(out, **fit);
                out("<td></td><td></td><td></td></tr>\n");
            }
        }
    }
    out("</tbody>\n</table>\n");
    out("<p>Loopback: the input's mean against the set point. Output and input (with a reference "
        "instrument): the reference against the set point, and the input against the reference. "
        "Errors are \u00B11 standard error.</p>\n");
}

/// The run's facts, its settings and its tolerances.
void run_facts(Out& out, const RunInfo& info, const Tolerances& tolerances) {
    out("<h2>Run</h2>\n<table class=\"facts\">\n");
    fact_row(out, "kmvcal version", info.program_version);
    fact_row(out, "Started (UTC)", info.started);
    fact_row(out, "Finished (UTC)", info.finished);
    fact_row(out, "Source", info.source);
    if (info.points_file) {
        fact_row(out, "Points file", *info.points_file);
    }
    if (info.region) {
        fact_row(out, "Region", *info.region);
    }
    if (info.root) {
        fact_row(out, "Definition folder", *info.root);
    }
    if (info.driver_rate_hz) {
        fact_row(out, "Driver update rate (Hz)", number(*info.driver_rate_hz, 1));
    }
    if (info.sample_rate_hz) {
        fact_row(out, "Sample rate (Hz)", number(*info.sample_rate_hz, 1));
    }
    out("</table>\n<h3>Settings</h3>\n<table class=\"facts\">\n");
    for (const auto& [key, value] : settings_facts(info.settings)) {
        fact_row(out, key, value);
    }
    out("</table>\n");

    out("<h3>Tolerances</h3>\n<table class=\"facts\">\n");
    fact_row(out, "Gain error (ppm)", "\u00B1" + number(tolerances.max_gain_error_ppm, 1));
    fact_row(
        out, "Offset (counts)",
        fmt::format("\u00B1{} ({} mV)", number(tolerances.max_offset_counts, 2),
                    number(ulvlibsh::counts_to_volts(tolerances.max_offset_counts) * 1000.0, 2)));
    fact_row(out, "Nonlinearity (counts)", number(tolerances.max_nonlinearity_counts, 2));
    fact_row(out, "Hysteresis (counts)", number(tolerances.max_hysteresis_counts, 2));
    fact_row(out, "Unsettled points", tolerances.allow_unsettled ? "allowed" : "fail the channel");
    out("</table>\n");
}

/// A point's settling as its row shows it.
std::string_view settling(const ChannelPoint& p) {
    if (p.settled) {
        return "yes";
    }
    return p.drifting ? "not settled (drifting)" : "not settled";
}

/// A channel's points, one row each; the reference readings when any point has one.
void points_table(Out& out, const ChannelResult& r, std::span<const ChannelPoint> mine) {
    const bool any_reference = std::ranges::any_of(
        mine, [](const ChannelPoint& p) { return p.reference_volts.has_value(); });
    out("<table class=\"points\">\n<thead><tr><th>Point</th><th>Set point (counts)</th>"
        "<th>Set point (V)</th><th>Mean (counts)</th><th>SD (counts)</th>"
        "<th>SEM (counts)</th><th>u (counts)</th><th>Residual (counts)</th><th>Samples</th>"
        "<th>n_eff</th><th>Settle (s)</th><th>Settled</th>{}</tr></thead>\n<tbody>\n",
        any_reference ? "<th>Reference (V)</th>" : "");
    for (std::size_t i = 0; i < mine.size(); ++i) {
        const ChannelPoint& p = mine[i];
        out("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td>"
            "<td>{}</td><td>{}</td><td>{}</td><td>{}</td><td{}>{}</td>",
            p.point, p.set_point, number(ulvlibsh::to_volts(p.set_point), 4), number(p.mean, 2),
            number(p.sd, 2), number(p.sem, 3), p.u ? number(*p.u, 3) : std::string("\u2013"),
            i < r.loopback.residuals.size() ? number(r.loopback.residuals[i], 3)
                                            : std::string("\u2013"),
            p.count, p.n_eff > 0.0 ? number(p.n_eff, 1) : std::string("\u2013"),
            number(p.settle_s, 3), p.settled ? "" : " class=\"fail\"", settling(p));
        if (any_reference) {
            out("<td>{}</td>",
                p.reference_volts ? number(*p.reference_volts, 6) : std::string("\u2013"));
        }
        out("</tr>\n");
    }
    out("</tbody>\n</table>\n");
}

/// What a channel's numbers need said beside its plot: the loopback line's scatter beyond the
/// noise, which its uncertainties were scaled by, and the hysteresis of a set point measured
/// twice with its verdict. Nothing when there is neither.
void channel_notes(Out& out, const ChannelResult& r, const Tolerances& tolerances) {
    const bool scatter = fitted(r) && r.loopback.scatter;
    if (!scatter && !r.hysteresis) {
        return;
    }
    out("<ul class=\"notes\">\n");
    if (scatter) {
        const std::string ratio = number(*r.loopback.scatter, 1);
        out("<li>scatter {}\u00D7 its noise: gain and offset uncertainties scaled by {}</li>\n",
            ratio, ratio);
    }
    if (const auto& h = r.hysteresis) {
        out("<li>hysteresis {} \u00B1 {} counts at set point {}: <span class=\"{}\">{}</span> "
            "(tolerance \u00B1{} counts)</li>\n",
            signed_number(h->counts, 2), number(h->u, 2), h->set_point,
            r.hysteresis_ok ? "pass" : "fail", verdict(r.hysteresis_ok),
            number(tolerances.max_hysteresis_counts, 2));
    }
    out("</ul>\n");
}

/// A channel's section: its heading with the verdict, its residual plot, its notes, its
/// points.
void channel_section(Out& out, const ChannelResult& r, std::span<const ChannelPoint> points,
                     const Tolerances& tolerances) {
    std::vector<ChannelPoint> mine;
    for (const ChannelPoint& p : points) {
        if (p.channel == r.channel) {
            mine.push_back(p);
        }
    }
    out("<h2 id=\"channel-{}\">Channel {}: <span class=\"{}\">{}</span>{}</h2>\n", r.channel,
        r.channel, r.pass ? "pass" : "fail", verdict(r.pass),
        r.pass ? std::string()
               : " <span class=\"reasons\">(" + escaped(failing_reasons(r)) + ")</span>");
    out("<figure>\n{}</figure>\n", residual_plot(r, mine, tolerances, false));
    channel_notes(out, r, tolerances);
    points_table(out, r, mine);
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
    const auto failing = static_cast<std::size_t>(
        std::ranges::count_if(results, [](const ChannelResult& r) { return !r.pass; }));
    Out out;
    page_head(out, info, failing == 0 && !results.empty());
    verdict_line(out, results, failing);
    summary_table(out, results);
    run_facts(out, info, tolerances);
    out("<h2>Overview</h2>\n<figure>\n{}</figure>\n", overview_plot(results, tolerances, false));
    for (const ChannelResult& r : results) {
        channel_section(out, r, points, tolerances);
    }
    out("</body>\n</html>\n");
    return std::move(out.text());
}

}  // namespace kmvcal
