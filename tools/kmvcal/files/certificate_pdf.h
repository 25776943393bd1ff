// certificate.pdf: report.html printed on A4 by an HTML renderer found on the machine
// (WeasyPrint, else Chromium), run without a shell, bounded in time, and its output checked.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kmvcal {

/// What became of a certificate's printing.
struct PdfOutcome {
    enum class Kind {
        printed,      // `renderer` wrote the PDF
        no_renderer,  // no renderer on PATH: the HTML is the certificate
        disabled,     // KMVCAL_PDF_RENDERER is "none"
        not_here,  // a system on which kmvcal prints no PDF (Windows): the HTML is the certificate
    };
    Kind kind = Kind::no_renderer;
    std::string renderer{};  // printed: the program that printed it, as found
};

/// What the caller tells the operator when no PDF was printed for want of a renderer.
inline constexpr std::string_view NO_RENDERER_TEXT =
    "no HTML renderer found (weasyprint or chromium): open report.html in a browser and print it "
    "on A4";

/// The longest a renderer may take before it is stopped (with every process it started).
inline constexpr std::chrono::seconds PRINT_TIME_BOUND{120};

/// Prints the HTML file `html_path` to `pdf_path` (replaced). The renderer is the program named
/// by the environment variable KMVCAL_PDF_RENDERER (a path; "none": no PDF, Kind::disabled),
/// else the first of weasyprint, chromium, chromium-browser and google-chrome on PATH
/// (Kind::no_renderer when there is none). Chromium runs headless in a private profile folder
/// that is removed afterwards, with --no-sandbox only when kmvcal runs as root. The renderer's
/// output is kept for the error only. Fails when the renderer cannot be started, ends with an
/// error (the error carries the last lines it wrote), runs longer than `bound` (it is stopped
/// with its process group), or leaves no file starting with "%PDF" at `pdf_path`; what it left
/// there is removed then.
quimbrel::Result<PdfOutcome> print_certificate(const std::string& html_path,
                                               const std::string& pdf_path,
                                               std::chrono::seconds bound = PRINT_TIME_BOUND);

/// The file:// URL of the absolute path `path`: every byte outside the unreserved characters
/// and '/' percent-encoded ("/tmp/a b#c" gives "file:///tmp/a%20b%23c").
std::string file_url(std::string_view path);

/// The command line that prints `html_path` (absolute) to `pdf_path` with `renderer`: WeasyPrint
/// when the program's name holds "weasyprint", a Chromium otherwise (its profile in
/// `profile_folder`, --no-sandbox when `as_root`).
std::vector<std::string> renderer_command(const std::string& renderer, const std::string& html_path,
                                          const std::string& pdf_path,
                                          const std::string& profile_folder, bool as_root);

}  // namespace kmvcal
