// The pictures and the page of a run: SVG plots and a self-contained HTML report.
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

/// report.html: title, the run's facts (time, source, driver rate, settings), the summary table
/// (as summary_text has it, as an HTML table, PASS/FAIL coloured), the overview and every
/// channel's residual plot inline; per channel the scatter of its loopback line beyond the
/// noise ("scatter 2.9× its noise: gain and offset uncertainties scaled by 2.9") and its
/// hysteresis with the verdict when it has them, and its points (with n_eff and u; a point that
/// did not settle "not settled", one that drifted "not settled (drifting)"). Self contained: no
/// script, no external style, font, image or link; the text escaped for HTML.
std::string report_html(const RunInfo& info, std::span<const ChannelPoint> points,
                        std::span<const ChannelResult> results, const Tolerances& tolerances);

}  // namespace kmvcal
