#include "tools/kmvcal/files/report.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/temp_files.h"
#include "testing/text.h"

namespace kmvcal {
namespace {

using ulvlibsh::COUNTS_PER_VOLT;

using qtest::count_of;

/// A channel as evaluate would judge it, built by hand: set points, residuals and sems of its
/// points, the line, and the verdict.
struct Channel {
    ChannelResult result;
    std::vector<ChannelPoint> points;
};

Channel make_channel(std::size_t channel, double gain, double offset,
                     std::vector<std::int16_t> set_points, std::vector<double> residuals,
                     std::vector<double> sems, bool pass = true) {
    Channel c;
    c.result.channel = channel;
    c.result.loopback.n = set_points.size();
    c.result.loopback.weighted = true;
    c.result.loopback.gain = gain;
    c.result.loopback.offset = offset;
    c.result.loopback.gain_se = 3e-6;
    c.result.loopback.offset_se = 0.05;
    c.result.loopback.residuals = residuals;
    for (double r : residuals) {
        c.result.loopback.nonlinearity = std::max(c.result.loopback.nonlinearity, std::abs(r));
    }
    c.result.noise = 0.8;
    c.result.gain_error_ppm = (gain - 1.0) * 1e6;
    c.result.offset_mv = offset / COUNTS_PER_VOLT * 1000.0;
    c.result.gain_ok = c.result.offset_ok = c.result.linear_ok = c.result.settled_ok = pass;
    c.result.pass = pass;
    for (std::size_t i = 0; i < set_points.size(); ++i) {
        ChannelPoint p;
        p.point = i;
        p.set_point = set_points[i];
        p.channel = channel;
        p.count = 50;
        p.mean = gain * set_points[i] + offset + residuals[i];
        p.sem = sems[i];
        p.sd = sems[i] * std::sqrt(50.0);
        p.settle_s = 0.12;
        c.points.push_back(p);
    }
    return c;
}

/// Two channels of a plausible run: channel 0 passes, channel 1 fails on nonlinearity and has
/// an unsettled point.
std::vector<Channel> sample_run() {
    const std::vector<std::int16_t> sweep{-8191, -4096, 0, 4096, 8191};
    std::vector<Channel> run;
    run.push_back(make_channel(0, 1.000123, -0.42, sweep, {0.3, -0.5, 0.1, 0.4, -0.3},
                               {0.11, 0.12, 0.1, 0.12, 0.13}));
    run.push_back(make_channel(1, 0.99, 3.5, sweep, {6.2, -2.0, -3.1, -1.5, 0.4},
                               {0.2, 0.25, 0.2, 0.3, 0.2}, false));
    run[1].result.gain_ok = run[1].result.offset_ok = true;
    run[1].points[2].settled = false;
    run[1].result.unsettled = 1;
    ChannelResult& r = run[1].result;
    r.output = r.loopback;
    r.output->gain = 0.995;
    r.input = r.loopback;
    r.input->offset = 1.25;
    for (ChannelPoint& p : run[1].points) {
        p.reference_volts = p.set_point / COUNTS_PER_VOLT * 0.995;
    }
    return run;
}

std::vector<ChannelResult> results_of(const std::vector<Channel>& run) {
    std::vector<ChannelResult> out;
    for (const Channel& c : run) {
        out.push_back(c.result);
    }
    return out;
}

std::vector<ChannelPoint> points_of(const std::vector<Channel>& run) {
    std::vector<ChannelPoint> out;
    for (const Channel& c : run) {
        out.insert(out.end(), c.points.begin(), c.points.end());
    }
    return out;
}

RunInfo sample_info() {
    RunInfo info;
    info.program_version = "0.1.0";
    info.started = "2026-12-23T21:55:04.123Z";
    info.finished = "2026-12-23T21:56:10.456Z";
    info.source = "sweep";
    info.region = "bench<&>\"one\"";
    info.root = "/srv/kmv";
    info.driver_rate_hz = 1000.0;
    info.sample_rate_hz = 200.0;
    SweepSettings sweep;
    sweep.channels = {0, 1};
    info.settings.sweep = sweep;
    info.settings.out = "<b>&amp; 'x'</b>";
    return info;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

/// Empty when `text` is well-formed markup as far as this checks: every tag closed in order (the
/// HTML void elements aside), every attribute quoted, no raw '<' or '&' in text or attribute
/// values; otherwise what is wrong.
std::string markup_problem(std::string_view text) {
    static const std::regex entity("^&(amp|lt|gt|quot|#39|#[0-9]+);");
    static const std::regex attributes(R"(^(\s+[A-Za-z_:][-A-Za-z0-9_:.]*="[^"<]*")*\s*/?$)");
    std::vector<std::string> open;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char c = text[pos];
        if (c == '&') {
            const std::string rest(text.substr(pos, 12));
            if (!std::regex_search(rest, entity)) {
                return "raw '&' at " + std::to_string(pos);
            }
            ++pos;
            continue;
        }
        if (c != '<') {
            ++pos;
            continue;
        }
        const auto end = text.find('>', pos);
        if (end == std::string_view::npos) {
            return "unclosed tag at " + std::to_string(pos);
        }
        const std::string_view tag = text.substr(pos + 1, end - pos - 1);
        pos = end + 1;
        if (tag.starts_with('!')) {
            continue;
        }
        if (tag.starts_with('/')) {
            if (open.empty() || open.back() != tag.substr(1)) {
                return "unexpected </" + std::string(tag.substr(1)) + ">";
            }
            open.pop_back();
            continue;
        }
        const auto name_end = std::min(tag.find_first_of(" \t\n/"), tag.size());
        const std::string name(tag.substr(0, name_end));
        if (name.empty() || !std::regex_match(std::string(tag.substr(name_end)), attributes)) {
            return "malformed tag <" + std::string(tag) + ">";
        }
        if (!tag.ends_with('/') && name != "meta") {
            open.push_back(name);
        }
    }
    return open.empty() ? std::string() : "unclosed <" + open.back() + ">";
}

/// The checks every SVG document passes: one root <svg> with its size and viewBox, well formed,
/// no number that is not finite, every coordinate within reach of the picture.
void expect_sound_svg(const std::string& svg) {
    EXPECT_TRUE(svg.starts_with("<svg ")) << svg.substr(0, 80);
    EXPECT_TRUE(svg.ends_with("</svg>\n"));
    EXPECT_EQ(count_of(svg, "<svg"), 1u);
    EXPECT_EQ(count_of(svg, "</svg>"), 1u);
    EXPECT_NE(svg.find(R"(xmlns="http://www.w3.org/2000/svg")"), std::string::npos);
    static const std::regex size(
        R"re(^<svg [^>]*width="(\d+)" height="(\d+)" viewBox="0 0 (\d+) (\d+)")re");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(svg, m, size)) << svg.substr(0, 200);
    EXPECT_EQ(m[1], m[3]);
    EXPECT_EQ(m[2], m[4]);
    EXPECT_NE(svg.find(R"(font-family="sans-serif")"), std::string::npos);
    EXPECT_EQ(markup_problem(svg), "");
    const std::string low = lower(svg);
    EXPECT_EQ(low.find("nan"), std::string::npos);
    EXPECT_EQ(low.find("inf"), std::string::npos);
    // Every coordinate of a point marker, line end, rectangle and text lies within the picture
    // (a margin of a few pixels for the error bar caps).
    const double width = std::stod(m[1]), height = std::stod(m[2]);
    static const std::regex coordinate(R"re(\s(c?[xy][12]?|width|height)="(-?[0-9.]+)")re");
    std::size_t coordinates = 0;
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), coordinate);
         it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[1];
        const double v = std::stod((*it)[2]);
        const double limit =
            name.find('x') != std::string::npos || name == "width" ? width : height;
        EXPECT_TRUE(std::isfinite(v) && v >= -1.0 && v <= limit + 1.0) << name << "=" << v;
        ++coordinates;
    }
    EXPECT_GT(coordinates, 20u);
}

TEST(ReportSvg, PlotsOfARunAreSoundDocuments) {
    const auto run = sample_run();
    const auto results = results_of(run);
    const Tolerances tolerances;
    for (const Channel& c : run) {
        SCOPED_TRACE(c.result.channel);
        const std::string svg = residual_svg(c.result, c.points, tolerances);
        expect_sound_svg(svg);
        EXPECT_NE(svg.find(fmt::format("Channel {}:", c.result.channel)), std::string::npos);
        EXPECT_NE(svg.find(c.result.pass ? ">PASS<" : ">FAIL<"), std::string::npos);
        EXPECT_NE(svg.find("Set point (counts)"), std::string::npos);
        EXPECT_NE(svg.find("Residual (counts)"), std::string::npos);
        // The tolerance is drawn, or named when the residuals lie far inside it.
        EXPECT_NE(svg.find(svg.find("stroke-dasharray") != std::string::npos
                               ? "stroke-dasharray"
                               : "(tolerance \u00B15.0, off this scale)"),
                  std::string::npos);
        EXPECT_EQ(count_of(svg, "<circle") - 1 /* the legend's */ -
                      (c.result.unsettled > 0 ? 1 : 0) -
                      (c.result.loopback.nonlinearity > tolerances.max_nonlinearity_counts),
                  c.points.size());
    }
    // Channel 1's unsettled point is hollow, its point beyond the tolerance red.
    const std::string svg = residual_svg(run[1].result, run[1].points, tolerances);
    EXPECT_NE(svg.find(">unsettled<"), std::string::npos);
    EXPECT_NE(svg.find("outside tolerance"), std::string::npos);
    EXPECT_NE(svg.find(R"(fill="#ffffff" stroke="#1f5fbf")"), std::string::npos);

    const std::string overview = overview_svg(results, tolerances);
    expect_sound_svg(overview);
    EXPECT_NE(overview.find("Gain error (ppm)"), std::string::npos);
    EXPECT_NE(overview.find("Offset (counts)"), std::string::npos);
    EXPECT_NE(overview.find("1 failing, <tspan fill=\"#cf222e\">FAIL<"), std::string::npos);
}

TEST(ReportSvg, DegenerateDataGivesFiniteCoordinates) {
    struct Case {
        std::string name;
        std::vector<Channel> run;
        Tolerances tolerances;
    };
    const std::vector<std::int16_t> sweep{-32768, 0, 32767};
    Tolerances zero_tolerances;
    zero_tolerances.max_gain_error_ppm = 0.0;
    zero_tolerances.max_offset_counts = 0.0;
    zero_tolerances.max_nonlinearity_counts = 0.0;
    Channel huge = make_channel(3, 1e6, 1e12, sweep, {1e10, -3e11, 2e9}, {1e9, 0.0, 1e11}, false);
    huge.result.gain_error_ppm = 1e300;
    huge.result.loopback.gain_se = 1e200;
    huge.result.loopback.offset_se = 1e305;
    huge.result.loopback.scatter = 1e300;
    huge.result.hysteresis = Hysteresis{.set_point = 0, .counts = -1e300, .u = 1e305};
    huge.points[1].u = 1e300;
    huge.points[1].n_eff = 1e-300;
    Channel no_errors = make_channel(0, 1.0, 0.0, sweep, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0});
    no_errors.result.loopback.gain_se.reset();
    no_errors.result.loopback.offset_se.reset();
    const std::vector<Case> cases{
        {"zero residuals, sem 0, no standard errors", {no_errors}, {}},
        {"zero residuals and zero tolerances", {no_errors}, zero_tolerances},
        {"one set point repeated",
         {make_channel(2, 1.0, 0.1, {100, 100}, {0.2, -0.2}, {0, 0})},
         {}},
        {"huge values", {huge, no_errors}, {}},
        {"huge values, zero tolerances", {huge}, zero_tolerances},
        {"no points", {make_channel(4, 1.0, 0.0, {}, {}, {})}, {}},
        {"no channels", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_sound_svg(overview_svg(results_of(c.run), c.tolerances));
        for (const Channel& ch : c.run) {
            expect_sound_svg(residual_svg(ch.result, ch.points, c.tolerances));
        }
        const std::string html =
            report_html(sample_info(), points_of(c.run), results_of(c.run), c.tolerances);
        EXPECT_EQ(markup_problem(html), "");
    }
}

TEST(ReportHtml, IsSelfContainedAndHoldsEveryChannel) {
    const auto run = sample_run();
    const std::string html =
        report_html(sample_info(), points_of(run), results_of(run), Tolerances{});
    EXPECT_TRUE(html.starts_with("<!DOCTYPE html>\n"));
    EXPECT_NE(html.find(R"(<meta charset="utf-8">)"), std::string::npos);
    EXPECT_EQ(markup_problem(html), "");
    const std::string low = lower(html);
    for (const char* banned :
         {"<script", "http:", "https:", "src=", "href=", "<link", "url(", "@import", "<img"}) {
        EXPECT_EQ(low.find(banned), std::string::npos) << banned;
    }
    // The overview and one residual plot per channel, inline.
    EXPECT_EQ(count_of(html, "<svg "), 3u);
    EXPECT_EQ(count_of(html, "</svg>"), 3u);
    EXPECT_NE(html.find("Calibration overview"), std::string::npos);
    EXPECT_NE(html.find("Channel 0: gain error +123.0 ppm"), std::string::npos);  // plot title
    EXPECT_NE(html.find(R"(<h2 id="channel-0">Channel 0: <span class="pass">PASS</span></h2>)"),
              std::string::npos);
    EXPECT_NE(html.find(R"(<h2 id="channel-1">Channel 1: <span class="fail">FAIL</span>)"
                        R"( <span class="reasons">(nonlinearity, not settled)</span></h2>)"),
              std::string::npos);
    EXPECT_NE(html.find("Result: <span class=\"fail\">FAIL</span> (1 of 2 channels fail)"),
              std::string::npos);
    // Summary rows: each channel's loopback, and channel 1's output and input fits.
    EXPECT_EQ(count_of(html, "<td>loopback</td>"), 2u);
    EXPECT_NE(html.find("<td>output</td><td>-5000.0"), std::string::npos);
    EXPECT_NE(html.find("<td>input</td><td>-10000.0"), std::string::npos);
    EXPECT_NE(html.find("<td>+123.0 \u00B1 3.0</td>"), std::string::npos);  // gain error, ppm
    // Facts, settings and tolerances, every text escaped.
    EXPECT_NE(html.find("<tr><th>Region</th><td>bench&lt;&amp;&gt;&quot;one&quot;</td></tr>"),
              std::string::npos);
    EXPECT_NE(html.find("<tr><th>out</th><td>&lt;b&gt;&amp;amp; &#39;x&#39;&lt;/b&gt;</td></tr>"),
              std::string::npos);
    EXPECT_NE(html.find("<tr><th>channels</th><td>[0,1]</td></tr>"), std::string::npos);
    EXPECT_NE(html.find("<tr><th>Driver update rate (Hz)</th><td>1000.0</td></tr>"),
              std::string::npos);
    EXPECT_NE(html.find("<tr><th>Nonlinearity (counts)</th><td>5.00</td></tr>"), std::string::npos);
    EXPECT_EQ(html.find("<b>"), std::string::npos);
    // A table of points per channel; the unsettled one marked.
    EXPECT_EQ(count_of(html, "<table class=\"points\">"), 2u);
    EXPECT_NE(html.find("<td>-8191</td><td>-10.0000</td>"), std::string::npos);
    EXPECT_EQ(count_of(html, "<td class=\"fail\">not settled</td>"), 1u);
    EXPECT_NE(html.find("<th>Reference (V)</th>"), std::string::npos);
}

// Beside a channel's plot: the scatter of its loopback line beyond the noise and its
// hysteresis with the verdict, each where the channel has it; in its points the effective
// samples and the standard uncertainty, and a point that drifted named so.
TEST(ReportHtml, ScatterHysteresisAndThePointsUncertainty) {
    auto run = sample_run();
    ChannelResult& a = run[0].result;
    a.loopback.scatter = 2.94;
    a.hysteresis = Hysteresis{.set_point = 4096, .counts = 1.25, .u = 0.3};
    ChannelResult& b = run[1].result;
    b.hysteresis = Hysteresis{.set_point = -4096, .counts = -2.5, .u = 0.25};
    b.hysteresis_ok = false;
    run[0].points[1].n_eff = 12.5;
    run[0].points[1].u = 0.34;
    run[0].points[0].n_eff = 50.0;
    run[1].points[3].settled = false;
    run[1].points[3].drifting = true;
    const std::string html =
        report_html(sample_info(), points_of(run), results_of(run), Tolerances{});
    EXPECT_EQ(markup_problem(html), "");
    EXPECT_EQ(count_of(html, "scatter"), 1u);
    EXPECT_NE(html.find("<li>scatter 2.9\u00D7 its noise: gain and offset uncertainties scaled "
                        "by 2.9</li>"),
              std::string::npos);
    EXPECT_NE(html.find("<li>hysteresis +1.25 \u00B1 0.30 counts at set point 4096: "
                        "<span class=\"pass\">PASS</span> (tolerance \u00B12.00 counts)</li>"),
              std::string::npos);
    EXPECT_NE(html.find("<li>hysteresis -2.50 \u00B1 0.25 counts at set point -4096: "
                        "<span class=\"fail\">FAIL</span> (tolerance \u00B12.00 counts)</li>"),
              std::string::npos);
    EXPECT_NE(html.find("<tr><th>Hysteresis (counts)</th><td>2.00</td></tr>"), std::string::npos);
    // The notes come after the channel's plot, before its points.
    const auto notes = html.find("<ul class=\"notes\">");
    EXPECT_LT(html.find("<h2 id=\"channel-0\">"), notes);
    EXPECT_LT(notes, html.find("<table class=\"points\">"));

    EXPECT_EQ(count_of(html,
                       "<th>SEM (counts)</th><th>u (counts)</th><th>Residual (counts)</th>"
                       "<th>Samples</th><th>n_eff</th>"),
              2u);
    // Point 1 of channel 0: its sem, its u, residual, samples, n_eff; point 0 without a u.
    EXPECT_NE(html.find("<td>0.120</td><td>0.340</td><td>-0.500</td><td>50</td><td>12.5</td>"),
              std::string::npos);
    EXPECT_NE(html.find("<td>0.110</td><td>\u2013</td><td>0.300</td><td>50</td><td>50.0</td>"),
              std::string::npos);
    EXPECT_EQ(count_of(html, "<td class=\"fail\">not settled</td>"), 1u);
    EXPECT_EQ(count_of(html, "<td class=\"fail\">not settled (drifting)</td>"), 1u);

    // Neither note for a channel without them, nor a scatter for a channel without a line.
    auto plain = sample_run();
    plain[1].result.loopback.n = 0;
    plain[1].result.loopback.scatter = 2.0;
    const std::string without =
        report_html(sample_info(), points_of(plain), results_of(plain), Tolerances{});
    EXPECT_EQ(without.find("<ul class=\"notes\">"), std::string::npos);
    EXPECT_EQ(without.find("scatter"), std::string::npos);
}

// A residual's bar is the standard uncertainty the fit weighed the point by: its u, and its sem
// for a point without one.
TEST(ReportSvg, ABarIsThePointsWeight) {
    const std::vector<std::int16_t> sweep{-8191, 0, 8191};
    const Channel by_sem = make_channel(0, 1.0, 0.0, sweep, {0.5, -1.0, 0.5}, {0.4, 0.8, 1.6});
    Channel by_u = make_channel(0, 1.0, 0.0, sweep, {0.5, -1.0, 0.5}, {0.1, 0.1, 0.1});
    for (std::size_t i = 0; i < by_u.points.size(); ++i) {
        by_u.points[i].u = by_sem.points[i].sem;
    }
    const Tolerances tolerances;
    const std::string svg = residual_svg(by_u.result, by_u.points, tolerances);
    expect_sound_svg(svg);
    EXPECT_EQ(svg, residual_svg(by_sem.result, by_sem.points, tolerances));
    EXPECT_NE(svg.find(">\u00B11 uncertainty (u)<"), std::string::npos);
    const Channel small = make_channel(0, 1.0, 0.0, sweep, {0.5, -1.0, 0.5}, {0.1, 0.1, 0.1});
    EXPECT_NE(svg, residual_svg(small.result, small.points, tolerances));
}

/// Runs a shell command line; its exit status.
int run(const std::string& command) {
    return std::system(command.c_str());
}

/// Renders `svg_path` to a PNG on a white background with rsvg-convert.
void render(const std::filesystem::path& svg_path, const std::filesystem::path& png_path) {
    const std::string command = "rsvg-convert -f png -b white -o '" + png_path.string() + "' '" +
                                svg_path.string() + "' 2>'" + png_path.string() + ".err'";
    ASSERT_EQ(run(command), 0) << command << ": " << qtest::read_file(png_path.string() + ".err");
}

TEST(ReportSvg, RendersToAnImageThatIsNotBlank) {
    ASSERT_EQ(run("command -v rsvg-convert >/dev/null 2>&1"), 0)
        << "rsvg-convert is not installed: the SVG render test needs it (Debian package "
           "librsvg2-bin, see scripts/lib/packages.sh)";
    const qtest::TempDir dir("kmvcal-report-test");
    const auto run_ = sample_run();
    const Tolerances tolerances;
    std::vector<std::pair<std::string, std::string>> svgs{
        {"overview", overview_svg(results_of(run_), tolerances)}};
    for (const Channel& c : run_) {
        svgs.emplace_back(fmt::format("channel-{}", c.result.channel),
                          residual_svg(c.result, c.points, tolerances));
    }
    // A blank page of the same size, rendered the same way. PNG compresses a uniform white image
    // to a few hundred bytes whatever its size, while text, axes and markers add kilobytes: a
    // plot that rendered blank (nothing inside the view box, everything transparent or white)
    // would come out within bytes of this reference, so the rendered file must be several times
    // its size. The PNG's own header gives the rendered width and height.
    for (const auto& [name, svg] : svgs) {
        SCOPED_TRACE(name);
        static const std::regex size(R"re(width="(\d+)" height="(\d+)")re");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(svg, m, size));
        qtest::write_file(dir / (name + ".svg"), svg);
        qtest::write_file(dir / (name + "-blank.svg"),
                          fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg" width="{}" )"
                                      R"(height="{}" viewBox="0 0 {} {}"></svg>)",
                                      m[1].str(), m[2].str(), m[1].str(), m[2].str()));
        render(dir / (name + ".svg"), dir / (name + ".png"));
        render(dir / (name + "-blank.svg"), dir / (name + "-blank.png"));
        const std::string png = qtest::read_file(dir / (name + ".png"));
        const std::string blank = qtest::read_file(dir / (name + "-blank.png"));
        ASSERT_GT(png.size(), 24u);
        ASSERT_GT(blank.size(), 0u);
        EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
        const auto be32 = [&](std::size_t at) {
            return (static_cast<unsigned>(static_cast<unsigned char>(png[at])) << 24) |
                   (static_cast<unsigned>(static_cast<unsigned char>(png[at + 1])) << 16) |
                   (static_cast<unsigned>(static_cast<unsigned char>(png[at + 2])) << 8) |
                   static_cast<unsigned>(static_cast<unsigned char>(png[at + 3]));
        };
        EXPECT_EQ(png.substr(12, 4), "IHDR");
        EXPECT_EQ(be32(16), std::stoul(m[1]));
        EXPECT_EQ(be32(20), std::stoul(m[2]));
        EXPECT_GT(png.size(), 4 * blank.size()) << "blank render: " << blank.size() << " bytes";
    }
}

}  // namespace
}  // namespace kmvcal
