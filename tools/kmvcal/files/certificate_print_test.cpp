/*
 * Tests certificate printing at three depths: the strings of file_url and renderer_command alone,
 * print_certificate with small shell scripts in the renderer's place, and a Chromium from PATH
 * printing reports whose text is read back with pdftotext. The last two need POSIX and are
 * compiled out on Windows. Renderers are handed over through an environment variable that
 * ChosenRenderer sets for one scope. The page tests go through report_html, print_certificate,
 * pages_of and squeezed in that order, then search the text of each page; without a Chromium they
 * are skipped.
 */
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/temp_files.h"
#include "testing/text.h"
#include "tools/kmvcal/files/certificate_fixture.h"
#include "tools/kmvcal/files/certificate_pdf.h"
#include "tools/kmvcal/files/report.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kmvcal {
namespace {

namespace fs = std::filesystem;

TEST(CertificatePrint, FileUrlsArePercentEncoded) {
    // The ü is two bytes in UTF-8, C3 and BC, so it gives two escapes. A '%' in the path becomes
    // %25, so a name that already looks encoded still leads to the same file.
    const struct {
        std::string_view path;
        std::string_view url;
    } cases[] = {
        {"/tmp/run/report.html", "file:///tmp/run/report.html"},
        {"/tmp/a b#c?d%e", "file:///tmp/a%20b%23c%3Fd%25e"},
        {"/srv/Prüfung/r.html", "file:///srv/Pr%C3%BCfung/r.html"},
        {"/x/'quote\"&;", "file:///x/%27quote%22%26%3B"},
        {"/keep-._~", "file:///keep-._~"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(file_url(c.path), c.url) << c.path;
    }
}

TEST(CertificatePrint, RendererCommands) {
    const auto chromium =
        renderer_command("/usr/bin/chromium", "/r/report.html", "/r/c.pdf", "/tmp/p", false);
    // front() and back() on an empty vector are undefined, so the test has to stop here if nothing
    // came back.
    ASSERT_FALSE(chromium.empty());
    EXPECT_EQ(chromium.front(), "/usr/bin/chromium");
    EXPECT_EQ(chromium.back(), "file:///r/report.html");
    for (const std::string_view wanted : {"--headless", "--disable-gpu", "--no-pdf-header-footer",
                                          "--print-to-pdf=/r/c.pdf", "--user-data-dir=/tmp/p"}) {
        EXPECT_NE(std::ranges::find(chromium, wanted), chromium.end()) << wanted;
    }
    EXPECT_EQ(std::ranges::find(chromium, "--no-sandbox"), chromium.end());
    const auto as_root =
        renderer_command("/opt/google-chrome", "/r/report.html", "/r/c.pdf", "/tmp/p", true);
    EXPECT_NE(std::ranges::find(as_root, "--no-sandbox"), as_root.end());
    // The whole vector is compared with as_root true: neither --no-sandbox nor the profile folder
    // may slip into the WeasyPrint form, which also takes the HTML as a plain path and not as a
    // URL.
    EXPECT_EQ(
        renderer_command("/usr/local/bin/weasyprint", "/r/report.html", "/r/c.pdf", "/tmp/p", true),
        (std::vector<std::string>{"/usr/local/bin/weasyprint", "--quiet", "/r/report.html",
                                  "/r/c.pdf"}));
}

#ifndef _WIN32

/// Sets KMVCAL_PDF_RENDERER for one test and takes it back after.
class ChosenRenderer {
  public:
    explicit ChosenRenderer(const std::string& value) {
        // The value is copied into a string because the setenv below may invalidate the pointer
        // getenv returned.
        if (const char* old = std::getenv("KMVCAL_PDF_RENDERER")) {
            old_ = old;
        }
        ::setenv("KMVCAL_PDF_RENDERER", value.c_str(), 1);
    }
    // The environment belongs to the whole process, so a value left set would choose the renderer
    // of later tests too.
    ~ChosenRenderer() {
        if (old_) {
            ::setenv("KMVCAL_PDF_RENDERER", old_->c_str(), 1);
        } else {
            ::unsetenv("KMVCAL_PDF_RENDERER");
        }
    }
    // A copy would put the old value back a second time, perhaps while another ChosenRenderer is
    // in force.
    ChosenRenderer(const ChosenRenderer&) = delete;
    ChosenRenderer& operator=(const ChosenRenderer&) = delete;

  private:
    // Empty when the variable was not set before, which the destructor answers with unsetenv; a
    // variable set to an empty string is kept apart from that and comes back as an empty string.
    std::optional<std::string> old_;
};

/// An executable shell script `name` in `dir` with `body`.
fs::path script(const fs::path& dir, std::string_view name, std::string_view body) {
    fs::path path = dir / name;
    // The body goes in as an argument and not as part of the format string, so shell braces in it
    // need no doubling here. The mode set next matters: print_certificate refuses a renderer that
    // is not executable.
    qtest::write_file(path, fmt::format("#!/bin/sh\n{}\n", body));
    ::chmod(path.c_str(), 0755);
    return path;
}

// All blocks share one folder and one PDF path. The PDF printed by the fake Chromium is still
// there when the failing renderers start, so they also show that an older certificate does not
// survive a failed printing.
TEST(CertificatePrint, RendererOutcomesAndFailures) {
    const qtest::TempDir dir;
    const fs::path html = dir / "report.html";
    qtest::write_file(html, "<!DOCTYPE html><html><body>x</body></html>\n");
    const std::string pdf = (dir / "certificate.pdf").string();
    {
        const ChosenRenderer none("none");
        const auto outcome = print_certificate(html.string(), pdf);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
        EXPECT_EQ(outcome->kind, PdfOutcome::Kind::disabled);
    }
    {
        // A chromium of the test's own: it writes its arguments and a PDF where it is told.
        const fs::path args = dir / "args.txt";
        // This body passes through fmt::format, so doubled braces become single ones and the lone
        // {} takes the path of args.txt. The %% is left alone by fmt and turned into one % by the
        // shell's printf, so the file starts with "%PDF". The name "chromium" gets the script the
        // Chromium form of the command.
        const fs::path fake = script(dir.path(), "chromium",
                                     fmt::format(R"(for a in "$@"; do echo "$a" >> '{}'; done
for a in "$@"; do case "$a" in --print-to-pdf=*) printf '%%PDF-1.4\n' > "${{a#--print-to-pdf=}}";; esac; done)",
                                                 args.string()));
        const ChosenRenderer chosen(fake.string());
        const auto outcome = print_certificate(html.string(), pdf);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
        EXPECT_EQ(outcome->kind, PdfOutcome::Kind::printed);
        EXPECT_EQ(outcome->renderer, fake.string());
        const std::string said = qtest::read_file(args);
        // The script writes one argument a line; the line breaks on both sides make sure the URL
        // is a whole argument and not part of a longer one.
        EXPECT_NE(said.find("\n" + file_url(html.string()) + "\n"), std::string::npos) << said;
        const auto profile_at = said.find("--user-data-dir=");
        ASSERT_NE(profile_at, std::string::npos);
        // 16 is the length of "--user-data-dir=", so the substring runs from just after the '=' to
        // the end of that line.
        const std::string profile =
            said.substr(profile_at + 16, said.find('\n', profile_at) - profile_at - 16);
        // The parent is checked because the script never creates the profile itself: the profile
        // would be missing even if the private folder around it had been left.
        EXPECT_FALSE(fs::exists(fs::path(profile).parent_path())) << profile << " left behind";
    }
    // Each row fails at another check or for another reason: a nonzero exit status, a clean exit
    // with no file, a file that starts with "hell" instead of "%PDF", and a run past the bound.
    // The hanging script waits on a background sleep, so there is a helper in the process group
    // besides the shell. It ends by SIGKILL, yet the error speaks of the time, since
    // print_certificate looks at the bound before the wait status.
    const struct {
        std::string_view name;
        std::string_view body;
        std::string_view error;
    } failures[] = {
        {"exits", "echo 'cannot open display' >&2; exit 3", "exit status 3"},
        {"writes no pdf", "exit 0", "left no PDF"},
        {"writes text",
         R"(for a in "$@"; do case "$a" in --print-to-pdf=*) echo hello > "${a#--print-to-pdf=}";; esac; done)",
         "left no PDF"},
        {"hangs", "sleep 600 & wait", "within 1 s and was stopped"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        // Four letters of the case's name keep spaces out of the file name: "exits" gives
        // chromium-exit, and both "writes" cases give chromium-writ.
        const fs::path fake =
            script(dir.path(), "chromium-" + std::string(f.name.substr(0, 4)), f.body);
        const ChosenRenderer chosen(fake.string());
        // The short bound is there for the hanging script, which would otherwise hold the test for
        // the default 120 seconds.
        const auto outcome = print_certificate(html.string(), pdf, std::chrono::seconds(1));
        ASSERT_FALSE(outcome.has_value());
        EXPECT_NE(outcome.error().text().find(f.error), std::string::npos)
            << outcome.error().text();
        EXPECT_FALSE(fs::exists(pdf));
    }
    {
        // A renderer that is named but missing is an error; print_certificate does not fall back
        // to the programs on PATH.
        const ChosenRenderer missing((dir / "nothing-here").string());
        const auto outcome = print_certificate(html.string(), pdf);
        ASSERT_FALSE(outcome.has_value());
        EXPECT_NE(outcome.error().text().find("not an executable file"), std::string::npos);
    }
}

/// The first of the Chromium builds on PATH; empty when there is none.
std::string chromium_on_path() {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path == nullptr ? "" : path;
    // Names are the outer loop, so a chromium in the last folder of PATH is preferred to a
    // google-chrome in the first.
    for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
        // The bound is <= so that an empty last entry is still looked at. For "/usr/bin:/bin", 13
        // characters long, the entries start at 0 and 9, then start becomes 14 and the loop ends.
        // An empty entry leaves the bare name, which is looked up in the current folder, as PATH
        // has it.
        for (std::size_t start = 0; start <= dirs.size();) {
            const std::size_t end = std::min(dirs.find(':', start), dirs.size());
            const fs::path candidate =
                fs::path(std::string(dirs.substr(start, end - start))) / name;
            if (::access(candidate.c_str(), X_OK) == 0) {
                return candidate.string();
            }
            start = end + 1;
        }
    }
    return {};
}

/// The pages of a PDF as pdftotext -layout reads them.
std::vector<std::string> pages_of(const fs::path& pdf) {
    const fs::path text = pdf.string() + ".txt";
    // The paths stand in single quotes for the shell, so spaces in them do no harm; a path with a
    // single quote in it would break the command.
    const std::string command = fmt::format("pdftotext -layout '{}' '{}' 2>'{}.err'", pdf.string(),
                                            text.string(), text.string());
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one to
    // return.
    EXPECT_EQ(std::system(command.c_str()), 0)
        << command << ": " << qtest::read_file(text.string() + ".err");
    const std::string all = qtest::read_file(text);
    std::vector<std::string> pages;
    std::size_t start = 0;
    // pdftotext closes a page with a form feed, so "A\fB\f" gives the pages "A" and "B" and leaves
    // start at the end of the text.
    for (std::size_t ff = all.find('\f'); ff != std::string::npos; ff = all.find('\f', start)) {
        pages.push_back(all.substr(start, ff - start));
        start = ff + 1;
    }
    // Text after the last form feed counts as a page only if it holds more than blanks and line
    // breaks; otherwise the page counts in the tests would be one too high.
    if (all.find_first_not_of(" \n", start) != std::string::npos) {
        pages.push_back(all.substr(start));
    }
    return pages;
}

/// With KMVCAL_KEEP_CERTIFICATE set (a folder), a copy of a printed certificate there to look
/// at: `name`.pdf.
void keep_if_asked(const fs::path& pdf, std::string_view name) {
    if (const char* keep = std::getenv("KMVCAL_KEEP_CERTIFICATE")) {
        // The error code is not looked at: a copy that fails, say for want of the folder, does not
        // fail the test.
        std::error_code ec;
        fs::copy_file(pdf, fs::path(keep) / fmt::format("{}.pdf", name),
                      fs::copy_options::overwrite_existing, ec);
    }
}

/// `text` with every run of spaces as one: pdftotext -layout pads columns.
std::string squeezed(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // Only spaces are merged. Line breaks stay, so a phrase the layout breaks over two lines
        // is not found by a search for it on one line.
        if (c == ' ' && !out.empty() && out.back() == ' ') {
            continue;
        }
        out += c;
    }
    return out;
}

TEST(CertificatePrint, ChromiumPrintsThePagesTheLayoutRuleSays) {
    const std::string chromium = chromium_on_path();
    if (chromium.empty()) {
        GTEST_SKIP() << "no chromium on PATH (install the chromium package to print "
                        "certificates)";
    }
    const qtest::TempDir dir;
    certificate_fixture::Run run = certificate_fixture::sample();
    run.info.settings.out = dir.path().string();
    const fs::path html = dir / "report.html";
    qtest::write_file(html, report_html(run.info, run.points, run.results, run.tolerances));
    const fs::path pdf = dir / "certificate.pdf";
    // Naming the program keeps a weasyprint on PATH from being taken first; the page counts below
    // are meant for Chromium.
    const ChosenRenderer chosen(chromium);
    const auto outcome = print_certificate(html.string(), pdf.string());
    ASSERT_TRUE(outcome.has_value()) << quimbrel::exit_report(outcome.error());
    ASSERT_EQ(outcome->kind, PdfOutcome::Kind::printed);
    keep_if_asked(pdf, "loopback");

    const std::vector<std::string> pages = pages_of(pdf);
    // The layout rule: the first page, a page per channel of up to 11 points without reference
    // readings, the settings and sign-off page.
    ASSERT_EQ(pages.size(), 1u + 3u + 1u);
    // The index starts at 0 and the printed number at 1, so pages[0] must say "page 1 of 5".
    for (std::size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE(fmt::format("page {}", i + 1));
        const std::string page = squeezed(pages[i]);
        EXPECT_NE(page.find("Certificate QCL-SN-000417-0007"), std::string::npos) << page;
        EXPECT_NE(page.find("KMV-8AIO, serial SN-000417"), std::string::npos);
        EXPECT_NE(page.find(fmt::format("page {} of 5", i + 1)), std::string::npos);
    }
    const std::string first = squeezed(pages[0]);
    EXPECT_NE(first.find("Functional check of output and input together"), std::string::npos);
    for (const std::string_view u :
         {"+123.0 ± 9.5", "-0.42 ± 0.63", "+0.50 ± 0.40", "+4.2 ± 1.6", "+25.30 ± 0.61"}) {
        EXPECT_NE(first.find(u), std::string::npos) << u;
    }
    EXPECT_NE(first.find("CONDITIONAL PASS"), std::string::npos);
    // Each channel's page names it with its verdict.
    const struct {
        std::size_t page;
        std::string_view heading;
    } channels[] = {
        {1, "Channel AO0>AI0: PASS"},
        {2, "Channel AO1>AI1: CONDITIONAL PASS"},
        {3, "Channel AO2>AI2: FAIL"},
    };
    for (const auto& c : channels) {
        const std::string page = squeezed(pages[c.page]);
        EXPECT_NE(page.find(c.heading), std::string::npos) << page;
        EXPECT_NE(page.find("Budget of the gain error (ppm)"), std::string::npos);
        EXPECT_NE(page.find("Residual"), std::string::npos);  // the plot's axis
    }
    const std::string last = squeezed(pages.back());
    EXPECT_NE(last.find("Measured by Ada Brandt"), std::string::npos) << last;
    EXPECT_NE(last.find("Approved by"), std::string::npos);
    EXPECT_NE(last.find("Settle timeout (s) 30.0"), std::string::npos);
}

// The layout rule at its edges: 11 points a page, 16 rows of the first page's tables.
TEST(CertificatePrint, PageCountsFollowTheLayoutRule) {
    const std::string chromium = chromium_on_path();
    if (chromium.empty()) {
        GTEST_SKIP() << "no chromium on PATH (install the chromium package to print "
                        "certificates)";
    }
    // The sums in the last column are read as first page, an overview page where there is one, the
    // channels' pages, last page. Thirteen channels without reference readings give 1 + 1 + 13 + 1
    // = 16.
    const struct {
        std::string_view name;
        std::size_t channels, points;
        bool reference, as_left, refit;
        std::size_t pages;
    } cases[] = {
        // The first page, three lines of three channels, the last page.
        {"reference", 3, 11, true, false, false, 1 + 3 * 3 + 1},
        // The first page holds a summary of 12 lines with the overview (a refit's note
        // too); with more, or an as-found table, the overview has a page of its own.
        {"four channels with reference, a refit", 4, 5, true, false, true, 1 + 4 * 3 + 1},
        {"twelve channels, a refit", 12, 5, false, false, true, 1 + 12 + 1},
        {"thirteen channels", 13, 5, false, false, false, 1 + 1 + 13 + 1},
        {"eight channels as left", 8, 11, false, true, false, 1 + 1 + 8 + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, as the file names inside are the same in all of them.
        const qtest::TempDir dir;
        certificate_fixture::Run run =
            certificate_fixture::larger(c.channels, c.points, c.reference, c.as_left, c.refit);
        run.info.settings.out = dir.path().string();
        const fs::path html = dir / "report.html";
        qtest::write_file(html, report_html(run.info, run.points, run.results, run.tolerances));
        const fs::path pdf = dir / "certificate.pdf";
        const ChosenRenderer chosen(chromium);
        const auto outcome = print_certificate(html.string(), pdf.string());
        // A failed ASSERT returns from the whole test, so the cases after it in the table do not
        // run.
        ASSERT_TRUE(outcome.has_value()) << quimbrel::exit_report(outcome.error());
        keep_if_asked(pdf, c.name);
        const std::vector<std::string> pages = pages_of(pdf);
        // The positions worked out below rest on this count, so the test cannot go on with another
        // one.
        ASSERT_EQ(pages.size(), c.pages);
        EXPECT_NE(
            squeezed(pages[0]).find(c.reference ? "Calibration certificate" : "Functional check"),
            std::string::npos);
        // The order in which a channel's three pages come with reference readings. Without them
        // per_channel is 1, so i % per_channel is 0 and only "Loopback:" is looked for.
        const std::string_view lines[] = {"Loopback:", "Output:", "Input:"};
        const std::size_t per_channel = c.reference ? 3 : 1;
        // How many pages stand before the first channel: 11 - 1 - 3 * 3 = 1 for "reference", and
        // 16 - 1 - 13 = 2 for "thirteen channels", where the overview has its own page.
        const std::size_t first = c.pages - 1 - c.channels * per_channel;  // its pages
        // Goes over the channel pages and stops before the last page. The condition adds on the
        // left instead of subtracting from pages.size(), which is unsigned and would wrap below
        // zero.
        for (std::size_t i = 0; i + first + 1 < pages.size(); ++i) {
            SCOPED_TRACE(fmt::format("page {}", i + first + 1));
            const std::string page = squeezed(pages[i + first]);
            // In the "reference" case i = 4 gives channel 1 and the line "Output:", on the sheet
            // numbered 4 + 1 + 1 = 6.
            const std::size_t channel = i / per_channel;
            EXPECT_NE(page.find(fmt::format("Channel AO{}>AI{}", channel, channel)),
                      std::string::npos);
            EXPECT_NE(page.find(lines[i % per_channel]), std::string::npos) << page;
            EXPECT_NE(page.find("Certificate QCL-SN-000417-0007"), std::string::npos);
            EXPECT_NE(page.find(fmt::format("page {} of {}", i + first + 1, c.pages)),
                      std::string::npos);
        }
    }
}

#endif

}  // namespace
}  // namespace kmvcal
