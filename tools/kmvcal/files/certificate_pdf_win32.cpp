#include "tools/kmvcal/files/certificate_pdf.h"

namespace kmvcal {

// On Windows kmvcal starts no renderer: report.html is the certificate, printed from a browser.
quimbrel::Result<PdfOutcome> print_certificate(const std::string& /*html_path*/,
                                               const std::string& /*pdf_path*/,
                                               std::chrono::seconds /*bound*/) {
    return PdfOutcome{.kind = PdfOutcome::Kind::not_here, .renderer = {}};
}

}  // namespace kmvcal
