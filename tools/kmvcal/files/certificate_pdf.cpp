/*
 * Works out how a renderer is started: an argument list in one of two forms, picked by the
 * program's file name, with a percent-encoded URL closing the Chromium form. Both functions only
 * build strings; they start no process and open no file.
 */
#include "tools/kmvcal/files/certificate_pdf.h"

#include <filesystem>

#include <fmt/format.h>

namespace kmvcal {

std::string file_url(std::string_view path) {
    std::string url = "file://";
    for (const char c : path) {
        // Where char is signed, a byte above 0x7F is negative and would format with a minus sign;
        // as unsigned, 0xC3 gives %C3.
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                                byte == '_' || byte == '~' || byte == '/';
        if (unreserved) {
            url += c;
        } else {
            url += fmt::format("%{:02X}", byte);
        }
    }
    return url;
}

std::vector<std::string> renderer_command(const std::string& renderer, const std::string& html_path,
                                          const std::string& pdf_path,
                                          const std::string& profile_folder, bool as_root) {
    // Only the last path component decides, so /opt/weasyprint/chromium is run as a Chromium.
    const std::string name = std::filesystem::path(renderer).filename().string();
    if (name.find("weasyprint") != std::string::npos) {
        return {renderer, "--quiet", html_path, pdf_path};
    }
    std::vector<std::string> command{renderer,
                                     "--headless",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-extensions",
                                     "--disable-background-networking",
                                     "--no-pdf-header-footer",
                                     "--user-data-dir=" + profile_folder,
                                     "--print-to-pdf=" + pdf_path};
    if (as_root) {
        command.emplace_back("--no-sandbox");
    }
    // As a bare path, a '#' or '?' in a folder name could be read as the start of a fragment or
    // query.
    command.push_back(file_url(html_path));
    return command;
}

}  // namespace kmvcal
