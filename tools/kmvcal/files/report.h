// The pictures and the page of a run: SVG plots and a self-contained HTML certificate.
#pragma once

#include <span>
#include <string>

#include "tools/kmvcal/files/run_files.h"
#include "tools/kmvcal/model/calibration.h"

namespace kmvcal {

/// The residual plot of one channel: residual (counts) against set point (counts), a bar of
/// +-1 standard uncertainty on each point (the one the fit weighed it by, point_weight_u), a
/// zero line, the nonlinearity tolerance as two dashed lines,
/// axes with ticks and labels, a title with the channel, gain error, offset and the verdict;
/// unsettled points drawn hollow. `points` are that channel's, in the order fitted. A standalone
/// SVG 1.1 document with fixed width and height, text in a generic font family.
std::string residual_svg(const ChannelResult& result, std::span<const ChannelPoint> points,
                         const Tolerances& tolerances);

/// The overview: one panel of every channel's gain error (ppm) and one of every channel's offset
/// (counts), as bars with their +-1 standard error, the tolerances as dashed lines, failing
/// channels in another colour. A standalone SVG document.
std::string overview_svg(std::span<const ChannelResult> results, const Tolerances& tolerances);

/// report.html: the run's calibration certificate, a page to read on a screen and to print
/// on A4 (print_certificate makes certificate.pdf of it). Every printed page carries the
/// certificate's number, the device (model and serial) and "page X of Y" in its margins.
///
/// Titled "Calibration certificate" when the run has reference readings; a loopback run without
/// them is a "Functional check of output and input together" (the output's and the input's
/// errors can cancel). A refit is marked "recalculated" and names its original run; an as-left
/// run names its as-found run.
///
/// The pages, a rule the page count follows:
/// - page 1: the identities (certificate number, lab, customer, device, operator, reference
///   instrument, environment, dates), the decision rule, the summary (a row per line of each
///   channel: verdict, gain error, offset and nonlinearity with U, the smallest TUR and
///   margin) and the overview plot. A summary of more than 12 rows, or an as-left run (which
///   adds its as-found table), puts the overview on page 2.
/// - then a page per channel, or with reference readings a page per line of each channel
///   (loopback, output, input): its points (numbered from 1) with error, U, k, limit and
///   verdict, the decisions with TUR and margin, the budgets of gain error, offset and
///   nonlinearity, and on the loopback's page the residual plot. A line of up to 11 points
///   fits its page; more continue on the next. A channel without a judged line (it could not
///   be fitted) has one page with its measured points.
/// - last page: the settings in words, with absolute paths, kmvcal's version, the run's folder
///   and the sign-off (measured, checked, approved by).
/// So 3 channels of up to 11 points without reference readings print on 1 + 3 + 1 = 5 pages.
///
/// Verdicts are coloured (PASS green, CONDITIONAL PASS and CONDITIONAL FAIL amber, FAIL red)
/// and always written out. Self contained: no script, no external style, font, image or link;
/// every text escaped for HTML (and for CSS in the page margins).
std::string report_html(const RunInfo& info, std::span<const ChannelPoint> points,
                        std::span<const ChannelResult> results, const Tolerances& tolerances);

}  // namespace kmvcal
