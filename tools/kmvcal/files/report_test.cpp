/*
 * Tests the two SVG plots and the HTML page by generating them as strings and searching the text
 * for what must or must not be there. Input comes from two places: channels assembled by hand with
 * make_channel and sample_run, which results_of and points_of flatten into the lists the report
 * takes, and the ready-made run of certificate_fixture, which a test copies and then alters.
 * Generated text goes through markup_problem, a small tag-stack parser, and standalone plots also
 * through expect_sound_svg, which compares coordinates with the picture's size. Exact strings are
 * tied to the numbers put in, so a change of rounding or wording in the report shows up here. The
 * last test hands the plots to the external program rsvg-convert and compares file sizes with a
 * blank picture.
 */
#include "tools/kmvcal/files/report.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/temp_files.h"
#include "testing/text.h"
#include "tools/kmvcal/files/certificate_fixture.h"

namespace kmvcal {
namespace {

using ulvlibsh::COUNTS_PER_VOLT;

using qtest::count_of;

/// A channel as evaluate would judge it, built by hand: set points, residuals and sems of its
/// points, the line, and the verdict.
struct Channel {
    ChannelResult result;
    // points[i] and result.loopback.residuals[i] describe the same measurement; make_channel fills
    // both in the order of the set points, and code that changes one list must keep that pairing.
    std::vector<ChannelPoint> points;
};

// Nothing is fitted or judged here: line, residuals and flags are taken as given, so a test can
// combine values that a real fit would not give. residuals and sems are read by the index of the
// set point and must be at least as long as set_points; empty lists give a channel without points.
// The judgements stay empty, so the report treats the channel as one without a judged line.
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
    // The nonlinearity is the largest residual by absolute value: 0.3, -0.5, 0.1, 0.4, -0.3 give
    // 0.5, and channel 1 of sample_run gets 6.2.
    for (double r : residuals) {
        c.result.loopback.nonlinearity = std::max(c.result.loopback.nonlinearity, std::abs(r));
    }
    c.result.noise = 0.8;
    // Derived from the gain, so plot title and bars agree with the line: a gain of 1.000123 is
    // +123 ppm, one of 0.99 is -10000 ppm.
    c.result.gain_error_ppm = (gain - 1.0) * 1e6;
    c.result.offset_mv = offset / COUNTS_PER_VOLT * 1000.0;
    // A failing channel gets all four checks cleared at once; a caller that wants a single cause
    // sets the others back to true, as sample_run does.
    c.result.gain_ok = c.result.offset_ok = c.result.linear_ok = c.result.settled_ok = pass;
    c.result.pass = pass;
    c.result.verdict = pass ? Verdict::pass : Verdict::fail;
    for (std::size_t i = 0; i < set_points.size(); ++i) {
        ChannelPoint p;
        p.point = i;
        p.set_point = set_points[i];
        p.channel = channel;
        p.count = 50;
        // The mean is worked backwards from the line, so that subtracting the line gives the
        // chosen residual again. For channel 0 at set point -4096: 1.000123 x -4096 - 0.42 - 0.5 =
        // -4097.424.
        p.mean = gain * set_points[i] + offset + residuals[i];
        p.sem = sems[i];
        // Consistent with the count of 50, as sem = sd / sqrt(n): a sem of 0.12 gives an sd of
        // about 0.85. The point's u is left unset, so its sem stands in as the uncertainty.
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
    // make_channel cleared these two along with the rest. With them restored, the linearity and
    // the settling remain as the reasons for the failure, although a gain of 0.99 is far off: the
    // flags are plain inputs and are not worked out from the numbers.
    run[1].result.gain_ok = run[1].result.offset_ok = true;
    run[1].points[2].settled = false;
    // Kept in step by hand with the point marked just above; the circle count in
    // PlotsOfARunAreSoundDocuments relies on this number.
    run[1].result.unsettled = 1;
    // Taken after the last push_back: a reference into the vector would dangle if the vector grew
    // afterwards.
    ChannelResult& r = run[1].result;
    // The output's and the input's lines are copies of the loopback's with one value changed, so
    // that the three lines of the channel can be told apart.
    r.output = r.loopback;
    r.output->gain = 0.995;
    r.input = r.loopback;
    r.input->offset = 1.25;
    // The reference readings follow the output's gain of 0.995 set above. Channel 0 gets no
    // readings, so the run mixes channels with and without them.
    for (ChannelPoint& p : run[1].points) {
        p.reference_volts = p.set_point / COUNTS_PER_VOLT * 0.995;
    }
    return run;
}

// Copies the results in the order of the run, which is the order the report's list of channels
// takes.
std::vector<ChannelResult> results_of(const std::vector<Channel>& run) {
    std::vector<ChannelResult> out;
    for (const Channel& c : run) {
        out.push_back(c.result);
    }
    return out;
}

// Joins the points of the channels into one list, channel after channel. The channel number that
// make_channel wrote into each point is what still tells them apart.
std::vector<ChannelPoint> points_of(const std::vector<Channel>& run) {
    std::vector<ChannelPoint> out;
    for (const Channel& c : run) {
        out.insert(out.end(), c.points.begin(), c.points.end());
    }
    return out;
}

// The region and the output folder contain markup characters on purpose. A region printed raw
// would be read by markup_problem as an opening tag named &, and the next closing tag would then
// be reported as unexpected.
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
    // The parameter is unsigned char because std::tolower is undefined for negative values, and
    // the bytes of UTF-8 signs such as the plus-minus would be negative where char is signed.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

/// Empty when `text` is well-formed markup as far as this checks: every tag closed in order (the
/// HTML void elements aside), every attribute quoted, no raw '<' or '&' in text or attribute
/// values; otherwise what is wrong.
std::string markup_problem(std::string_view text) {
    // The accepted entities. A named one outside this list, such as nbsp, is reported as a raw
    // '&', so the report has to write such characters directly or by decimal number.
    static const std::regex entity("^&(amp|lt|gt|quot|#39|#[0-9]+);");
    // Matches what follows the tag's name: attributes each preceded by white space, with a
    // double-quoted value free of '<', then an optional closing slash. Single quotes, bare values
    // and attributes without a value do not match.
    static const std::regex attributes(R"(^(\s+[A-Za-z_:][-A-Za-z0-9_:.]*="[^"<]*")*\s*/?$)");
    std::vector<std::string> open;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char c = text[pos];
        if (c == '&') {
            // Twelve characters are enough for the entities above, with room for a numeric one of
            // up to nine digits; substr shortens the piece at the end of the text.
            const std::string rest(text.substr(pos, 12));
            if (!std::regex_search(rest, entity)) {
                return "raw '&' at " + std::to_string(pos);
            }
            // Steps over the '&' alone; the rest of the entity then passes as ordinary text.
            ++pos;
            continue;
        }
        if (c != '<') {
            ++pos;
            continue;
        }
        // The tag ends at the first '>', even one inside quotes. A raw '>' in an attribute value
        // therefore cuts the tag short, leaves the quote open and is reported as a malformed tag.
        // In text a lone '>' is accepted, which lets style rules use it.
        const auto end = text.find('>', pos);
        if (end == std::string_view::npos) {
            return "unclosed tag at " + std::to_string(pos);
        }
        const std::string_view tag = text.substr(pos + 1, end - pos - 1);
        pos = end + 1;
        // Declarations such as the doctype have no closing tag and must not reach the stack.
        if (tag.starts_with('!')) {
            continue;
        }
        if (tag.starts_with('/')) {
            // The closing name is compared whole with the innermost open tag, so overlapping
            // elements are caught: in <a><b></a> the </a> meets b and is reported.
            if (open.empty() || open.back() != tag.substr(1)) {
                return "unexpected </" + std::string(tag.substr(1)) + ">";
            }
            open.pop_back();
            continue;
        }
        // A tag without attributes has no separator; find_first_of then returns npos, the largest
        // value, and the minimum makes the whole tag the name.
        const auto name_end = std::min(tag.find_first_of(" \t\n/"), tag.size());
        const std::string name(tag.substr(0, name_end));
        if (name.empty() || !std::regex_match(std::string(tag.substr(name_end)), attributes)) {
            return "malformed tag <" + std::string(tag) + ">";
        }
        // Of the elements without content just meta may stand without a slash. A line break has to
        // be written <br/>, because a plain <br> would stay on the stack and be reported at the
        // next closing tag.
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
    // A second <svg would mean a nested picture with its own coordinate system, for which the
    // limits below would not hold.
    EXPECT_EQ(count_of(svg, "<svg"), 1u);
    EXPECT_EQ(count_of(svg, "</svg>"), 1u);
    EXPECT_NE(svg.find(R"(xmlns="http://www.w3.org/2000/svg")"), std::string::npos);
    static const std::regex size(
        R"re(^<svg [^>]*width="(\d+)" height="(\d+)" viewBox="0 0 (\d+) (\d+)")re");
    std::smatch m;
    // The assertion leaves this function alone, not the test that called it: the remaining checks
    // need the size in m, but the caller goes on with its next picture.
    ASSERT_TRUE(std::regex_search(svg, m, size)) << svg.substr(0, 200);
    // With the viewBox equal to the size, one unit of a coordinate is one pixel, which is what
    // permits comparing coordinates directly with width and height.
    EXPECT_EQ(m[1], m[3]);
    EXPECT_EQ(m[2], m[4]);
    EXPECT_NE(svg.find(R"(font-family="sans-serif")"), std::string::npos);
    EXPECT_EQ(markup_problem(svg), "");
    // How a number that is not finite prints. The search is for the bare letters, so a label
    // containing them, such as the word "info", would fail here as well; the page test uses word
    // boundaries instead.
    const std::string low = lower(svg);
    EXPECT_EQ(low.find("nan"), std::string::npos);
    EXPECT_EQ(low.find("inf"), std::string::npos);
    // Every coordinate of a point marker, line end, rectangle and text lies within the picture
    // (a margin of a few pixels for the error bar caps).
    const double width = std::stod(m[1]), height = std::stod(m[2]);
    // Takes x, y, cx, cy, x1, y2 and the like, besides width and height. The white space required
    // in front keeps stroke-width from being read as a width.
    static const std::regex coordinate(R"re(\s(c?[xy][12]?|width|height)="(-?[0-9.]+)")re");
    std::size_t coordinates = 0;
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), coordinate);
         it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[1];
        const double v = std::stod((*it)[2]);
        // Names with an x, and width itself, are measured against the picture's width, the rest
        // against its height: cx and x2 horizontally, y1 and height vertically.
        const double limit =
            name.find('x') != std::string::npos || name == "width" ? width : height;
        EXPECT_TRUE(std::isfinite(v) && v >= -1.0 && v <= limit + 1.0) << name << "=" << v;
        ++coordinates;
    }
    // Guards against a check that looked at nothing, for instance after a change in how attributes
    // are written. The bound also applies to plots without points or channels, so frame, axes and
    // labels have to supply this many on their own.
    EXPECT_GT(coordinates, 20u);
}

TEST(ReportSvg, PlotsOfARunAreSoundDocuments) {
    const auto run = sample_run();
    const auto results = results_of(run);
    // The default tolerances; the expected texts rely on their nonlinearity limit of 5.0 counts.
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
        // Subtracts the circles that belong to the legend and expects one per point to remain. The
        // legend has one entry in any case, one more if a point is unsettled and one more if a
        // point is beyond the tolerance; the comparison counts as 0 or 1. Channel 0 has 6 - 1 = 5,
        // channel 1, with an unsettled point and 6.2 against 5.0, has 8 - 1 - 1 - 1 = 5.
        EXPECT_EQ(count_of(svg, "<circle") - 1 /* the legend's */ -
                      (c.result.unsettled > 0 ? 1 : 0) -
                      (c.result.loopback.nonlinearity > tolerances.max_nonlinearity_counts),
                  c.points.size());
    }
    // Channel 1's unsettled point is hollow, its point beyond the tolerance red.
    const std::string svg = residual_svg(run[1].result, run[1].points, tolerances);
    EXPECT_NE(svg.find(">unsettled<"), std::string::npos);
    EXPECT_NE(svg.find("outside tolerance"), std::string::npos);
    // White inside with a coloured outline is how a hollow marker is drawn.
    EXPECT_NE(svg.find(R"(fill="#ffffff" stroke="#1f5fbf")"), std::string::npos);

    const std::string overview = overview_svg(results, tolerances);
    expect_sound_svg(overview);
    EXPECT_NE(overview.find("Gain error (ppm)"), std::string::npos);
    EXPECT_NE(overview.find("Offset (counts)"), std::string::npos);
    // The heading counts failing channels from the results: channel 1 of the two.
    EXPECT_NE(overview.find("1 failing, <tspan fill=\"#cf222e\">FAIL<"), std::string::npos);
}

// Drives the scaling of the plots into its corners, where a range of zero or an overflow would put
// NaN or infinity into the coordinates. The same data also goes through the page, whose markup
// must hold up.
TEST(ReportSvg, DegenerateDataGivesFiniteCoordinates) {
    struct Case {
        std::string name;
        std::vector<Channel> run;
        Tolerances tolerances;
    };
    // Both ends of std::int16_t. Their difference, 65535, does not fit that type, so the axis has
    // to be worked out in a wider one.
    const std::vector<std::int16_t> sweep{-32768, 0, 32767};
    // With zero residuals as well, neither the data nor the tolerance gives the axis a height, and
    // dividing by that range would yield NaN.
    Tolerances zero_tolerances;
    zero_tolerances.max_gain_error_ppm = 0.0;
    zero_tolerances.max_offset_counts = 0.0;
    zero_tolerances.max_nonlinearity_counts = 0.0;
    // The values do not belong together; they are picked for their size. The residuals span some
    // 3e11 counts, and one point has a sem of 0 beside others of 1e9 and 1e11.
    Channel huge = make_channel(3, 1e6, 1e12, sweep, {1e10, -3e11, 2e9}, {1e9, 0.0, 1e11}, false);
    huge.result.gain_error_ppm = 1e300;
    // Squaring 1e200 already exceeds the largest double, about 1.8e308, and gives infinity.
    huge.result.loopback.gain_se = 1e200;
    huge.result.loopback.offset_se = 1e305;
    huge.result.loopback.scatter = 1e300;
    huge.result.hysteresis = Hysteresis{.set_point = 0, .counts = -1e300, .u = 1e305};
    huge.points[1].u = 1e300;
    // Together with the large u this also puts extreme numbers into the page's table of points.
    huge.points[1].n_eff = 1e-300;
    Channel no_errors = make_channel(0, 1.0, 0.0, sweep, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0});
    // The standard errors are optional; without them the overview has to draw its bars with no
    // error to add to them.
    no_errors.result.loopback.gain_se.reset();
    no_errors.result.loopback.offset_se.reset();
    // Each case aims at one way for a range to vanish or overflow. A set point of 100 measured
    // twice, for example, gives an x axis whose minimum equals its maximum, and the last two leave
    // a plot with nothing to take a range from.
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

/// The part of `html` from the heading with id `id` to the next section (or the end).
std::string section_of(const std::string& html, std::string_view id) {
    const auto start = html.find(fmt::format("<h2 id=\"{}\">", id));
    // A missing heading gives an empty text. A search for something present then fails as it
    // should, but a search for something absent succeeds, so a test needs at least one positive
    // check on the section.
    if (start == std::string::npos) {
        return {};
    }
    const auto end = html.find("<section", start);
    return html.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST(ReportHtml, IsASelfContainedPrintableCertificate) {
    // This run carries judgements with uncertainty budgets, which the channels of make_channel
    // lack; the decisions and budgets on the page can be tested with it alone.
    const certificate_fixture::Run run = certificate_fixture::sample();
    const std::string html = report_html(run.info, run.points, run.results, run.tolerances);
    EXPECT_TRUE(html.starts_with("<!DOCTYPE html>\n"));
    EXPECT_NE(html.find(R"(<meta charset="utf-8">)"), std::string::npos);
    EXPECT_EQ(markup_problem(html), "");
    const std::string low = lower(html);
    // Searched in the lowercased page, so capitals do not hide a match. The ban on web addresses
    // also covers the plots placed in the page: they must leave out the xmlns attribute that
    // expect_sound_svg demands of a standalone plot, which inline SVG in HTML does not need.
    for (const char* banned :
         {"<script", "http:", "https:", "src=", "href=", "<link", "url(", "@import", "<img"}) {
        EXPECT_EQ(low.find(banned), std::string::npos) << banned;
    }
    // A4 with the certificate's number, the device and the page count in every page's margin.
    EXPECT_NE(html.find("size: A4;"), std::string::npos);
    EXPECT_NE(html.find(R"(@top-left { content: "Certificate QCL-SN-000417-0007")"),
              std::string::npos);
    EXPECT_NE(html.find(R"(@top-center { content: "KMV-8AIO, serial SN-000417")"),
              std::string::npos);
    EXPECT_NE(html.find(R"("page " counter(page) " of " counter(pages))"), std::string::npos);
    // The layout rule: the first page, a page per channel, the settings' page.
    EXPECT_EQ(count_of(html, "<section class=\"page"), 3u + 1u);
    // The count above uses an open-ended class name and so includes these three; the one section
    // left over is the page with the settings.
    EXPECT_EQ(count_of(html, "<section class=\"page channel\">"), 3u);
    // The overview and one residual plot per channel, inline.
    EXPECT_EQ(count_of(html, "<svg "), 4u);
    // The first page: identities before the rule, the rule before the summary.
    const auto identities = html.find("<table class=\"facts identities\">");
    const auto rule = html.find("Decision rule:</strong> guarded (ILAC G8)");
    const auto summary = html.find("<table class=\"summary\">");
    const auto overview = html.find("<figure class=\"overview\">");
    // A missing piece has the position npos, larger than any other. It passes as the right-hand
    // side here but fails as the left-hand side of the next comparison, so the chain also proves
    // that the pieces exist. The channel page at the end was counted above.
    EXPECT_LT(identities, rule);
    EXPECT_LT(rule, summary);
    EXPECT_LT(summary, overview);
    EXPECT_LT(overview, html.find("<section class=\"page channel\">"));
    // Taken from rule_statement, so the sentence may be reworded without touching this test.
    EXPECT_NE(html.find(std::string(rule_statement(DecisionRule::guarded))), std::string::npos);
    // Whole table rows are compared, which ties each value to its label: a serial number printed
    // in the row of the customer would not match.
    for (const std::string_view fact : {
             "<tr><th>Certificate number</th><td>QCL-SN-000417-0007</td></tr>",
             "<tr><th>Issued by</th><td>Quimbrel Calibration Lab<br/>Kai 4<br/>20457 Hamburg<br/>"
             "accreditation D-K-12345-01</td></tr>",
             "<tr><th>Customer</th><td>Harbour Instruments GmbH</td></tr>",
             "<tr><th>Device under test</th><td>model KMV-8AIO; serial SN-000417; firmware "
             "263</td></tr>",
             "<tr><th>Operator</th><td>Ada Brandt</td></tr>",
             "Keysight 34465A, serial MY5701234; its certificate K-2026-0815, calibrated on "
             "2026-03-01, due on 2027-03-01<br/>",
             "<tr><th>Environment</th><td>temperature 23.1 \u00B0C; relative humidity 41 "
             "%</td></tr>",
             "<tr><th>Date of measurement (UTC)</th><td>2026-12-23T21:55:04.123Z to "
             "2026-12-23T21:58:10.456Z</td></tr>",
         }) {
        EXPECT_NE(html.find(fact), std::string::npos) << fact;
    }
    // The summary, worked by hand (see certificate_fixture.h): the value and U rounded to two
    // digits of U; the smallest TUR and margin of AO0>AI0 its nonlinearity's, 5 / 0.4 = 12.5
    // and (5 - 0.5) / 5 = 90 %; AO1>AI1's 5 / 1.6 = 3.1 and (5 - 4.2) / 5 = 16 %.
    EXPECT_NE(
        html.find(
            "<tr><td rowspan=\"1\">AO0&gt;AI0</td><td rowspan=\"1\" class=\"verdict-cell\"><span "
            "class=\"pass\">PASS</span></td><td>loopback</td><td class=\"num\">+123.0 "
            "\u00B1 9.5</td><td class=\"num\">-0.42 \u00B1 0.63</td><td "
            "class=\"num\">+0.50 \u00B1 0.40</td><td class=\"num\">12.5</td><td "
            "class=\"num\">90</td></tr>"),
        std::string::npos);
    EXPECT_NE(html.find("<td class=\"num\">+4.2 \u00B1 1.6</td><td class=\"num\">3.1</td><td "
                        "class=\"num\">16</td>"),
              std::string::npos);
    // The channel that fails: an offset of 25.30 counts is outside the limit of 20, and no
    // uncertainty as small as 0.61 changes that.
    EXPECT_NE(html.find("<td class=\"num\">+25.30 \u00B1 0.61</td>"), std::string::npos);
    // A channel's page: its points, decisions, the three budgets with what they combine to.
    const std::string channel = section_of(html, "channel-0");
    EXPECT_NE(channel.find("<table class=\"decisions\">"), std::string::npos);
    EXPECT_EQ(count_of(channel, "<table class=\"budget\">"), 3u);
    // TUR and margin come from the unrounded numbers: 20 / 0.625 = 32.0, where the printed U of
    // 0.63 would give 31.7. The margin is (20 - 0.42) / 20 = 97.9 %, shown as 98.
    EXPECT_NE(channel.find("<tr><td>offset (counts)</td><td class=\"num\">-0.42</td><td "
                           "class=\"num\">0.63</td><td class=\"num\">\u00B120.00</td><td "
                           "class=\"num\">32.0</td><td class=\"num\">98</td>"),
              std::string::npos);
    // The offset's budget: 0.12 (type A, 8 degrees) and 0.5 / sqrt(3) = 0.289 (rectangular,
    // infinite degrees), u_c = 0.313, U = 0.625.
    EXPECT_NE(channel.find("<tr><td>resolution of the input</td><td class=\"num\">0.5 "
                           "counts</td><td>rectangular</td><td class=\"num\">1.73</td><td "
                           "class=\"num\">1</td><td class=\"num\">0.289</td><td "
                           "class=\"num\">\u221E</td></tr>"),
              std::string::npos);
    EXPECT_NE(channel.find("u<sub>c</sub> = 0.313 counts; effective degrees of freedom \u221E; "
                           "k = 2.00; U = 0.625 counts"),
              std::string::npos);
    // The gain error has few degrees of freedom, so k is well above 2. Dividing back, 9.48 / 2.37
    // gives a combined uncertainty of 4.00 ppm, and 9.48 rounded to two digits is the 9.5 of the
    // summary.
    EXPECT_NE(channel.find("effective degrees of freedom 8; k = 2.37; U = 9.48 ppm"),
              std::string::npos);
    EXPECT_NE(channel.find("<svg "), std::string::npos);
    // The last page: the settings in words, and the sign-off with the operator measuring.
    EXPECT_NE(html.find("<tr><th>Set points written (counts)</th><td>-8191, -4096, 0, 4096, "
                        "8191</td></tr>"),
              std::string::npos);
    EXPECT_NE(html.find("<tr><th>Settle timeout (s)</th><td>30.0</td></tr>"), std::string::npos);
    EXPECT_NE(html.find("<tr><th>kmvcal version</th><td>0.4.2</td></tr>"), std::string::npos);
    // The operator's name fills the first row of the sign-off; the two cells after it stay empty
    // on the printed page.
    EXPECT_NE(html.find("<tr><th>Measured by</th><td>Ada Brandt</td><td></td><td></td></tr>"),
              std::string::npos);
    EXPECT_NE(html.find("<tr><th>Approved by</th>"), std::string::npos);
}

// The words of every identity reach the page escaped, in the body and in the margins' style.
TEST(ReportHtml, EveryIdentityTextIsEscaped) {
    // Holds the five characters that HTML needs escaped, and a closing style tag that would end
    // the style sheet early if it got into the margin text raw. The b directly after the '<' is a
    // hex digit on purpose: a short CSS escape \3C followed by b would be read as the single code
    // 3CB, which is why the expected escapes are padded to six digits.
    constexpr std::string_view NASTY = "<b>&'\"</style>";
    constexpr std::string_view SHOWN = "&lt;b&gt;&amp;&#39;&quot;&lt;/style&gt;";
    certificate_fixture::Run run = certificate_fixture::sample();
    Identity& id = run.info.identity;
    const std::string nasty(NASTY);
    id.device_model = id.device_serial = id.operator_name = id.customer = nasty;
    id.certificate = nasty;
    // An address may span lines; with the text on both, each line has to be escaped when the
    // address is split for display.
    id.lab = Lab{.name = nasty, .address = nasty + "\n" + nasty, .accreditation = nasty};
    // The fixture must supply a reference instrument, since these lines write through it without a
    // test for its presence.
    id.reference->make = id.reference->model = id.reference->serial = nasty;
    id.reference->certificate = id.reference->calibrated_on = id.reference->due_on = nasty;
    id.reference->file = "/r/" + nasty;
    id.as_found = EarlierRun{.folder = "/f/" + nasty,
                             .certificate = nasty,
                             .device_serial = nasty,
                             .started = nasty,
                             .finished = nasty};
    // A run marked as both as-left and recalculated makes the page print the passages about both
    // earlier runs, so their texts are covered in one go.
    id.recalculated_from = id.as_found;
    run.info.started = run.info.finished = nasty;
    const std::string html = report_html(run.info, run.points, run.results, run.tolerances);
    EXPECT_EQ(markup_problem(html), "");
    // Since the raw tag must not occur anywhere, the page's own layout cannot use <b> either.
    EXPECT_EQ(html.find("<b>"), std::string::npos);
    // The one closing tag of the page's own style sheet; a second would come from an identity
    // copied raw.
    EXPECT_EQ(count_of(html, "</style>"), 1u);
    // Certificate number, lab (name, both address lines, accreditation), customer, model,
    // serial, operator, the reference's seven, the earlier runs' and the dates.
    EXPECT_GE(count_of(html, SHOWN), 20u);
    // In the margins a CSS string: the markup characters as escapes.
    EXPECT_NE(
        html.find(
            R"(content: "Certificate \00003Cb\00003E\000026\000027\000022\00003C\00002Fstyle\00003E")"),
        std::string::npos);
}

/// `path` as the certificate shows a path: absolute in the system's own form (a drive and
/// backslashes on Windows).
std::string shown_path(const char* path) {
    // Works on the text of the path and the current folder, so the folders named in the tests need
    // not exist.
    return std::filesystem::absolute(path).lexically_normal().string();
}

TEST(ReportHtml, TitleAndMarksOfTheRun) {
    const struct {
        std::string_view name;
        // A plain function pointer, so the lambdas below cannot capture anything; they receive the
        // run to alter as their argument.
        void (*change)(certificate_fixture::Run&);
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {"loopback only",
         [](certificate_fixture::Run&) {},
         {"<h1>Functional check of output and input together</h1>",
          "the output's and the input's errors add and can cancel",
          "(kmvcal sweep --reference --reference-file FILE)"},
         {"Calibration certificate", "recalculated", "As-left"}},
        {"with reference readings",
         [](certificate_fixture::Run& run) {
             // A reading for each point is what turns the functional check into a certificate. The
             // values are those of an ideal output, the set point converted to volts.
             for (ChannelPoint& p : run.points) {
                 p.reference_volts = p.set_point / ulvlibsh::COUNTS_PER_VOLT;
             }
         },
         {"<h1>Calibration certificate</h1>"},
         {"Functional check", "can cancel"}},
        {"a refit of a run whose result was found",
         [](certificate_fixture::Run& run) {
             // The source says that the run is a refit; the earlier run's details say of what. The
             // next case leaves the details out, and the page falls back on naming the points
             // file.
             run.info.source = "fit";
             run.info.identity.recalculated_from =
                 EarlierRun{.folder = "/srv/runs/first",
                            .certificate = "QCL-SN-000417-0006",
                            .started = "2026-12-20T08:00:00.000Z",
                            .finished = "2026-12-20T08:03:00.000Z"};
         },
         {"<span class=\"mark\">(recalculated)</span></h1>",
          fmt::format("Recalculated from the points of the original run: certificate "
                      "QCL-SN-000417-0006, folder {}, measured 2026-12-20T08:00:00.000Z to "
                      "2026-12-20T08:03:00.000Z (UTC).",
                      shown_path("/srv/runs/first"))},
         {}},
        {"a refit without the original's result",
         [](certificate_fixture::Run& run) {
             run.info.source = "fit";
             run.info.points_file = "/srv/runs/first/points.csv";
         },
         {"(recalculated)",
          fmt::format("Recalculated from the points file {}; the original run's result was not "
                      "found.",
                      shown_path("/srv/runs/first/points.csv"))},
         {}},
        {"as left",
         [](certificate_fixture::Run& run) {
             EarlierRun found{.folder = "/srv/runs/found",
                              .certificate = "QCL-SN-000417-0005",
                              .started = "2026-12-22T10:00:00.000Z",
                              .finished = "2026-12-22T10:03:00.000Z"};
             // The three rows cover the ways the two runs can meet: channel 0 failed before and
             // passes now, channel 1 was and still is conditional, and channel 5 is not part of
             // the present run, so its second verdict reads "not measured". No margins are given,
             // hence the dashes.
             found.channels = {{.channel = 0, .verdict = Verdict::fail},
                               {.channel = 1, .verdict = Verdict::conditional_fail},
                               {.channel = 5, .verdict = Verdict::pass}};
             run.info.identity.as_found = found;
             // Has to appear with two decimals, as 0.80, in the sentence about the tightened
             // tolerances.
             run.info.identity.as_left_limit_factor = 0.8;
         },
         {fmt::format("As-left calibration: the channels after adjustment, against the "
                      "tolerances tightened by a factor of 0.80. The as-found run: certificate "
                      "QCL-SN-000417-0005, folder {}",
                      shown_path("/srv/runs/found")),
          "<tr><td>AO0&gt;AI0</td><td><span class=\"fail\">FAIL</span></td><td "
          "class=\"num\">\u2013</td><td><span class=\"pass\">PASS</span></td></tr>",
          "<tr><td>AO1&gt;AI1</td><td><span class=\"conditional\">CONDITIONAL FAIL</span></td>"
          "<td class=\"num\">\u2013</td><td><span class=\"conditional\">CONDITIONAL "
          "PASS</span></td></tr>",
          "<tr><td>AO5&gt;AI5</td><td><span class=\"pass\">PASS</span></td><td "
          "class=\"num\">\u2013</td><td>not measured</td></tr>"},
         {"recalculated"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh sample for each case, so that one case's changes do not leak into the next.
        certificate_fixture::Run run = certificate_fixture::sample();
        c.change(run);
        const std::string html = report_html(run.info, run.points, run.results, run.tolerances);
        EXPECT_EQ(markup_problem(html), "");
        for (const std::string& text : c.present) {
            EXPECT_NE(html.find(text), std::string::npos) << text;
        }
        // Checks that marks of one kind of run do not turn up on another, such as "recalculated"
        // on an as-left run.
        for (const std::string& text : c.absent) {
            EXPECT_EQ(html.find(text), std::string::npos) << text;
        }
    }
}

TEST(ReportHtml, PathsAreAbsoluteAndPointsCountFromOne) {
    certificate_fixture::Run run = certificate_fixture::sample();
    // Three forms of relative path: a plain one, one with a leading dot, and one that leaves a
    // folder again, where def/../defs must come out as defs.
    run.info.settings.out = "runs/r1";
    run.info.settings.records = "./kmvcal.sqlite";
    run.info.root = "def/../defs";
    const std::string html = report_html(run.info, run.points, run.results, run.tolerances);
    // The expected paths are built from the current folder, so the test does not depend on where
    // it is started.
    const std::filesystem::path here = std::filesystem::current_path();
    EXPECT_NE(html.find(fmt::format("<tr><th>Run folder</th><td>{}</td></tr>",
                                    (here / "runs/r1").lexically_normal().string())),
              std::string::npos);
    EXPECT_NE(html.find(fmt::format("<tr><th>Records</th><td>{}</td></tr>",
                                    (here / "kmvcal.sqlite").lexically_normal().string())),
              std::string::npos);
    EXPECT_NE(html.find(fmt::format("<tr><th>Definition folder</th><td>{}</td></tr>",
                                    (here / "defs").lexically_normal().string())),
              std::string::npos);
    // Point 1 is the first set point, as the progress line counts; the files' 0 is not shown.
    const std::string channel = section_of(html, "channel-2");
    EXPECT_NE(channel.find("<tr><td>1</td><td>-8191</td>"), std::string::npos);
    EXPECT_NE(channel.find("<tr><td>5</td><td>8191</td>"), std::string::npos);
    // The positive checks just above show that the section was found, without which this one would
    // prove nothing.
    EXPECT_EQ(channel.find("<tr><td>0</td>"), std::string::npos);
    // Its point 3 (set point 0): error 25.3 - 0.9 = 24.4 against 20: FAIL; U = 2.05 x 0.8 /
    // sqrt(50) = 0.23.
    EXPECT_NE(channel.find("<tr><td>3</td><td>0</td><td>0.00</td><td>24.40</td><td>+24.40</td>"
                           "<td>0.23</td><td>2.05</td><td>20.00</td><td><span "
                           "class=\"fail\">FAIL</span></td></tr>"),
              std::string::npos);
}

// A conditional verdict is never shown as a plain PASS (nor as FAIL): the channel's heading,
// its summary row and its plot say it in words, in the conditional colour.
TEST(ReportHtml, ConditionalVerdictsSayWhatTheyAre) {
    for (const Verdict v : {Verdict::conditional_pass, Verdict::conditional_fail}) {
        SCOPED_TRACE(verdict_text(v));
        certificate_fixture::Run run = certificate_fixture::sample();
        run.results.pop_back();  // the failing channel: the run's verdict is channel 1's then
        ChannelResult& r = run.results[1];
        // The verdict is stored for the channel, for its line and for the single decision. All
        // three are set alike, because the page prints verdicts at each of these levels and a
        // mixture would contradict itself.
        r.verdict = v;
        r.judgements[0].verdict = v;
        r.judgements[0].nonlinearity_decision.verdict = v;
        const std::string html = report_html(run.info, run.points, run.results, run.tolerances);
        const std::string span =
            fmt::format("<span class=\"conditional\">{}</span>", verdict_text(v));
        const std::string channel = section_of(html, "channel-1");
        // The reason in brackets follows from the decision changed above: the nonlinearity is the
        // one that no longer passes outright.
        EXPECT_NE(channel.find("<h2 id=\"channel-1\">Channel AO1&gt;AI1: " + span +
                               " <span class=\"reasons\">(nonlinearity)</span></h2>"),
                  std::string::npos)
            << channel.substr(0, 200);
        EXPECT_NE(channel.find("<td>nonlinearity (counts)</td>"), std::string::npos);
        // Inside the plot the verdict is an SVG tspan with its colour given directly, while the
        // page around it uses a class.
        EXPECT_NE(channel.find(fmt::format("<tspan fill=\"#9a6700\">{}</tspan>", verdict_text(v))),
                  std::string::npos);
        EXPECT_NE(html.find("<td rowspan=\"1\" class=\"verdict-cell\">" + span), std::string::npos);
        EXPECT_NE(html.find("Result: " + span), std::string::npos);
        // The search includes the end of the channel's name, since a plain PASS is still right
        // elsewhere on the page, such as for the gain error.
        EXPECT_EQ(channel.find("AI1: <span class=\"pass\">"), std::string::npos);
    }
}

// A channel that could not be fitted, budgets of NaN and none at all, a run without channels:
// a sound page every time.
TEST(ReportHtml, OddDataGivesASoundPage) {
    certificate_fixture::Run run = certificate_fixture::sample();
    ChannelResult& unfit = run.results[0];
    // No judgements, an empty fit and a reason in words are how a channel that could not be fitted
    // appears; its measured points stay in run.points.
    unfit.judgements.clear();
    unfit.loopback = LineFit{};
    unfit.verdict = Verdict::fail;
    unfit.failure = "cannot fit a line: every observation has the same x (1)";
    FitJudgement& odd = run.results[1].judgements[0];
    odd.gain_error.components.clear();
    odd.gain_error.combined = odd.gain_error.expanded = std::nan("");
    // Made by decide itself, so the page gets the decision the program forms from NaN values and a
    // limit of zero, not one invented for the test.
    odd.gain_decision = decide(std::nan(""), std::nan(""), 0.0, DecisionRule::guarded);
    // Infinite degrees of freedom are legitimate, but have to be shown as the infinity sign, as
    // the word "inf" is rejected below.
    odd.offset.components[0].dof = std::numeric_limits<double>::infinity();
    odd.points.clear();
    // The word boundaries let the page's prose contain these letters inside longer words, while a
    // cell or phrase showing such a number is still found.
    const std::regex not_a_number(R"(\b(nan|inf)\b)", std::regex::icase);
    // The second round passes no points and no results but the same run information, so
    // identities, settings and sign-off must still be printed.
    for (const bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "no channels" : "odd channels");
        const std::string html =
            empty ? report_html(run.info, {}, {}, run.tolerances)
                  : report_html(run.info, run.points, run.results, run.tolerances);
        EXPECT_EQ(markup_problem(html), "");
        EXPECT_FALSE(std::regex_search(html, not_a_number));
        EXPECT_NE(html.find("Sign-off"), std::string::npos);
        if (!empty) {
            const std::string channel = section_of(html, "channel-0");
            EXPECT_NE(channel.find("not judged: cannot fit a line"), std::string::npos);
            // A channel without a line still shows what was measured, numbered from 1 as
            // elsewhere.
            EXPECT_NE(channel.find("<tr><td>1</td><td>-8191</td>"), std::string::npos);
            EXPECT_NE(html.find("<td>none fitted</td>"), std::string::npos);
            EXPECT_NE(html.find("no components"), std::string::npos);
            EXPECT_NE(html.find("no points"), std::string::npos);
        }
    }
}

// Beside a channel's plot: the scatter of its loopback line beyond the noise and, for a channel
// without a judged line, its hysteresis with the verdict; its measured points with the
// effective samples and u, and a point that drifted named so.
TEST(ReportHtml, ScatterHysteresisAndThePointsUncertainty) {
    auto run = sample_run();
    ChannelResult& a = run[0].result;
    // Shown with one decimal, so the note reads 2.9 for both the ratio and the scaling.
    a.loopback.scatter = 2.94;
    a.hysteresis = Hysteresis{.set_point = 4096, .counts = 1.25, .u = 0.3};
    ChannelResult& b = run[1].result;
    // Beyond the default tolerance of 2.00 counts in size. The flag below is set by hand to match,
    // as nothing in this test judges the value.
    b.hysteresis = Hysteresis{.set_point = -4096, .counts = -2.5, .u = 0.25};
    b.hysteresis_ok = false;
    // Index 1 is point 2 on the page. Point 1 receives n_eff but no u, to show that its
    // uncertainty column then falls back on the sem of 0.110.
    run[0].points[1].n_eff = 12.5;
    run[0].points[1].u = 0.34;
    run[0].points[0].n_eff = 50.0;
    run[1].points[3].settled = false;
    // Drifting qualifies a point that is not settled, so settled is cleared too; the note then
    // adds the word in brackets.
    run[1].points[3].drifting = true;
    const std::string html =
        report_html(sample_info(), points_of(run), results_of(run), Tolerances{});
    EXPECT_EQ(markup_problem(html), "");
    // One mention on the whole page: channel 1 has no scatter set, so it must not get a note, and
    // the word cannot be used elsewhere in the page's text.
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
    EXPECT_NE(html.find("<li>point 3 (set point 0) not settled</li>"), std::string::npos);
    EXPECT_NE(html.find("<li>point 4 (set point 4096) not settled (drifting)</li>"),
              std::string::npos);
    // The notes come after the channel's heading, before its points.
    const auto notes = html.find("<ul class=\"notes\">");
    EXPECT_LT(html.find("<h2 id=\"channel-0\">"), notes);
    EXPECT_LT(notes, html.find("<table class=\"points\">"));
    // Point 2 of channel 0: mean, sd, its u, residual, samples, n_eff; point 1 by its sem.
    EXPECT_NE(html.find("<td>0.340</td><td>-0.500</td><td>50</td><td>12.5</td><td>yes</td>"),
              std::string::npos);
    EXPECT_NE(html.find("<td>0.110</td><td>0.300</td><td>50</td><td>50.0</td><td>yes</td>"),
              std::string::npos);
    EXPECT_EQ(count_of(html, "<td>no (drifting)</td>"), 1u);

    // Neither note for a channel without them, nor a scatter for a channel without a line.
    auto plain = sample_run();
    // A count of zero stands for a channel without a line. The scatter set next would deserve a
    // note if there were one, and must be ignored.
    plain[1].result.loopback.n = 0;
    plain[1].result.loopback.scatter = 2.0;
    // The unsettled point of sample_run would otherwise produce a note, and the list could not be
    // absent.
    plain[1].points[2].settled = true;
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
    // The sem of these points stays at 0.1 while u takes 0.4, 0.8 and 1.6, the sems of the other
    // channel. A plot that still used the sem would draw bars several times too short.
    for (std::size_t i = 0; i < by_u.points.size(); ++i) {
        by_u.points[i].u = by_sem.points[i].sem;
    }
    const Tolerances tolerances;
    const std::string svg = residual_svg(by_u.result, by_u.points, tolerances);
    expect_sound_svg(svg);
    // The pictures must agree to the last character. The points differ in sd as well, so the plot
    // may not print or draw that either.
    EXPECT_EQ(svg, residual_svg(by_sem.result, by_sem.points, tolerances));
    EXPECT_NE(svg.find(">\u00B11 uncertainty (u)<"), std::string::npos);
    // The counterpart: the same channel without u has bars of 0.1 and must look different. Without
    // this check the equality above would also hold for a plot that draws no bars.
    const Channel small = make_channel(0, 1.0, 0.0, sweep, {0.5, -1.0, 0.5}, {0.1, 0.1, 0.1});
    EXPECT_NE(svg, residual_svg(small.result, small.points, tolerances));
}

/// Runs a shell command line; its exit status.
int run(const std::string& command) {
    // On POSIX the value is a wait status, not the bare exit code (an exit code of 1 comes back as
    // 256), so callers compare it with 0 and nothing else.
    return std::system(command.c_str());
}

/// Renders `svg_path` to a PNG on a white background with rsvg-convert.
void render(const std::filesystem::path& svg_path, const std::filesystem::path& png_path) {
    // Single quotes keep spaces in the paths together; a path that contains a single quote itself
    // would break the command. Error output goes to a file beside the image, which the assertion
    // below quotes on failure.
    const std::string command = "rsvg-convert -f png -b white -o '" + png_path.string() + "' '" +
                                svg_path.string() + "' 2>'" + png_path.string() + ".err'";
    ASSERT_EQ(run(command), 0) << command << ": " << qtest::read_file(png_path.string() + ".err");
}

TEST(ReportSvg, RendersToAnImageThatIsNotBlank) {
    // Without the program the test fails instead of being skipped, so a machine lacking it cannot
    // pass unnoticed.
    ASSERT_EQ(run("command -v rsvg-convert >/dev/null 2>&1"), 0)
        << "rsvg-convert is not installed: the SVG render test needs it (Debian package "
           "librsvg2-bin, see scripts/lib/packages.sh)";
    const qtest::TempDir dir("kmvcal-report-test");
    // Named with an underscore because the function run above would be hidden by a variable of the
    // same name.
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
        // The first match is the root element's, as the document starts with it, so later
        // rectangles do not matter.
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
        // The header fields read below end at byte 24: 8 of signature, 4 of length, 4 of type,
        // then 4 each for width and height.
        ASSERT_GT(png.size(), 24u);
        ASSERT_GT(blank.size(), 0u);
        EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
        // Reads a big-endian 32-bit number, the byte order of PNG: the bytes 00 00 03 20 give 800.
        // The step through unsigned char matters because a signed byte such as 0x89 would be
        // extended with ones and spoil the higher bytes.
        const auto be32 = [&](std::size_t at) {
            return (static_cast<unsigned>(static_cast<unsigned char>(png[at])) << 24) |
                   (static_cast<unsigned>(static_cast<unsigned char>(png[at + 1])) << 16) |
                   (static_cast<unsigned>(static_cast<unsigned char>(png[at + 2])) << 8) |
                   static_cast<unsigned>(static_cast<unsigned char>(png[at + 3]));
        };
        EXPECT_EQ(png.substr(12, 4), "IHDR");
        // The picture must come out at one image pixel per SVG unit, so that it has the same
        // number of pixels as the blank one and the file sizes can be compared.
        EXPECT_EQ(be32(16), std::stoul(m[1]));
        EXPECT_EQ(be32(20), std::stoul(m[2]));
        EXPECT_GT(png.size(), 4 * blank.size()) << "blank render: " << blank.size() << " bytes";
    }
}

}  // namespace
}  // namespace kmvcal
