/*
 * Checks how identities are read from JSON and checked on dates, mostly by comparing whole error
 * texts, so rewording a message means changing its case here. The reference, lab and earlier-run
 * tests parse text or write it to a temporary folder, then read it back; the parse functions give
 * the bare fault, and the reading functions put the file's path before it. The date tests move the
 * process's time zone, since a local date depends on it. Certificate numbers are built directly,
 * and the next sequence comes from a parsed history. Two fixtures are shared: a valid data sheet
 * whose copies are altered, and a run of two channels.
 */
#include "tools/kmvcal/files/identity_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_files.h"
#include "testing/time_zone.h"

namespace kmvcal {
namespace {

using nlohmann::json;

// Gives one string for both outcomes, so a file that parses against expectation shows up as
// "(parsed)" beside the message that was wanted, and error() is not called on a success.
std::string error_of(const quimbrel::Result<ReferenceInstrument>& result) {
    return result ? "(parsed)" : result.error().text();
}

/// A reference file of a maker's data sheet, two ranges.
const json DATASHEET = json::parse(R"({
  "make": "Fluxon", "model": "FX-46", "serial": "3456789", "certificate": "C-2026-17",
  "calibrated_on": "2026-01-15", "due_on": "2027-01-14",
  "accuracy": {"form": "datasheet", "ranges": [
    {"range_volts": 10, "percent_of_reading": 0.0024, "percent_of_range": 0.0005},
    {"range_volts": 100, "percent_of_reading": 0.0038, "percent_of_range": 0.0006,
     "volts": 0.0001, "resolution_volts": 1e-5}]}})");

// Covers both accuracy forms through the same parser. The expected numbers can be compared
// exactly, because the decimal in the JSON and the literal here round to the same double.
TEST(ReferenceFileTest, DatasheetAndCertificateForms) {
    const auto sheet = parse_reference_file(DATASHEET.dump(), "/etc/kmv/dmm.json");
    ASSERT_TRUE(sheet) << sheet.error().text();
    EXPECT_EQ(sheet->file, "/etc/kmv/dmm.json");
    EXPECT_EQ(sheet->make, "Fluxon");
    EXPECT_EQ(sheet->model, "FX-46");
    EXPECT_EQ(sheet->serial, "3456789");
    EXPECT_EQ(sheet->certificate, "C-2026-17");
    EXPECT_EQ(sheet->calibrated_on, "2026-01-15");
    EXPECT_EQ(sheet->due_on, "2027-01-14");
    EXPECT_EQ(sheet->accuracy.form, ReferenceAccuracy::Form::datasheet);
    ASSERT_EQ(sheet->accuracy.ranges.size(), 2u);
    const AccuracyRange& ten = sheet->accuracy.ranges[0];
    EXPECT_EQ(ten.range_volts, 10.0);
    EXPECT_EQ(ten.percent_of_reading, 0.0024);
    EXPECT_EQ(ten.percent_of_range, 0.0005);
    EXPECT_EQ(ten.volts, 0.0);  // a term not given is 0
    // A missing resolution stays empty where a missing volts becomes 0: a resolution must be above
    // 0 when given, so 0 could not stand for one.
    EXPECT_EQ(ten.resolution_volts, std::nullopt);
    const AccuracyRange& hundred = sheet->accuracy.ranges[1];
    EXPECT_EQ(hundred.volts, 0.0001);
    EXPECT_EQ(hundred.resolution_volts, 1e-5);

    // The whole accuracy object is replaced in the copy, so no percent terms of the data sheet
    // remain and percent_of_reading must come out as 0.
    json certificate = DATASHEET;
    certificate["accuracy"] = json::parse(
        R"({"form": "certificate", "k": 2.1, "ranges": [{"range_volts": 10, "volts": 0.00012}]})");
    // Calibrated and due on one day, and a leap day: both real dates.
    certificate["calibrated_on"] = "2028-02-29";
    // Equal dates are the lowest due date accepted; one day earlier is refused in the next test.
    // 2028 is divisible by 4 and not by 100, so its 29 February exists.
    certificate["due_on"] = "2028-02-29";
    const auto cert = parse_reference_file(certificate.dump(), "c.json");
    ASSERT_TRUE(cert) << cert.error().text();
    EXPECT_EQ(cert->accuracy.form, ReferenceAccuracy::Form::certificate);
    EXPECT_EQ(cert->accuracy.k, 2.1);
    ASSERT_EQ(cert->accuracy.ranges.size(), 1u);
    EXPECT_EQ(cert->accuracy.ranges[0].volts, 0.00012);
    EXPECT_EQ(cert->accuracy.ranges[0].percent_of_reading, 0.0);
}

// Every member missing or wrong is refused, the message naming it and what is wrong.
TEST(ReferenceFileTest, EachWrongMemberIsNamed) {
    // One fault: change makes it in a valid file, and error is the complete message expected for
    // it.
    struct Case {
        const char* what;
        std::function<void(json&)> change;
        std::string error;
    };
    // Assigning through a JSON pointer replaces a member or adds one that is absent, such as
    // /accuracy/k. The value is captured by copy, since the temporary passed in is gone by the
    // time the change runs.
    const auto set = [](const char* pointer, const json& value) {
        return [pointer, value](json& j) { j[json::json_pointer(pointer)] = value; };
    };
    // Removes a top-level member; members inside "accuracy" need the next helper, because erase
    // takes a plain key and not a path.
    const auto erase = [](const char* member) { return [member](json& j) { j.erase(member); }; };
    const auto erase_in_accuracy = [](const char* member) {
        return [member](json& j) { j["accuracy"].erase(member); };
    };
    // The starting file is a data sheet without a k, so setting the form to "certificate" is
    // enough to make the k missing. List positions in messages count from 0: a fault in the second
    // range is reported as ranges[1]. 2100 is a common year because it is divisible by 100 but not
    // by 400.
    const std::vector<Case> cases = {
        {"no make", erase("make"), "\"make\" is missing"},
        {"a model of a number", set("/model", 8846), "\"model\" is not a text"},
        {"an empty serial", set("/serial", " "), "\"serial\" is empty"},
        {"no certificate", erase("certificate"), "\"certificate\" is missing"},
        {"no due date", erase("due_on"), "\"due_on\" is missing"},
        {"the 30th of February", set("/calibrated_on", "2026-02-30"),
         R"("calibrated_on" "2026-02-30" is not a date (YYYY-MM-DD))"},
        {"the 29th of February of a common year", set("/due_on", "2100-02-29"),
         R"("due_on" "2100-02-29" is not a date (YYYY-MM-DD))"},
        {"month 13", set("/due_on", "2027-13-01"),
         R"("due_on" "2027-13-01" is not a date (YYYY-MM-DD))"},
        {"day 0", set("/due_on", "2027-01-00"),
         R"("due_on" "2027-01-00" is not a date (YYYY-MM-DD))"},
        {"digits left out", set("/due_on", "2027-1-14"),
         R"("due_on" "2027-1-14" is not a date (YYYY-MM-DD))"},
        {"another order", set("/due_on", "14.01.2027"),
         R"("due_on" "14.01.2027" is not a date (YYYY-MM-DD))"},
        {"a control character, shown escaped", set("/due_on", "2027\x1b-01-1"),
         R"("due_on" "2027U+001B-01-1" is not a date (YYYY-MM-DD))"},
        {"due the day before calibration", set("/due_on", "2026-01-14"),
         R"("due_on" 2026-01-14 is before "calibrated_on" 2026-01-15)"},
        {"no accuracy", erase("accuracy"), "\"accuracy\" is missing"},
        {"an accuracy of a number", set("/accuracy", 0.01), "\"accuracy\" is not an object"},
        {"no form", erase_in_accuracy("form"), "\"accuracy.form\" is missing"},
        {"a form of another name", set("/accuracy/form", "brochure"),
         R"("accuracy.form" "brochure" is neither "datasheet" nor "certificate")"},
        {"a k to a data sheet", set("/accuracy/k", 2.0),
         "\"accuracy.k\" belongs to the certificate form: a data sheet's bounds are "
         "rectangular, without a coverage factor"},
        {"no ranges", erase_in_accuracy("ranges"), "\"accuracy.ranges\" is missing"},
        {"no range in the list", set("/accuracy/ranges", json::array()),
         "\"accuracy.ranges\" is not a list of at least one range"},
        {"a range of a number", set("/accuracy/ranges/1", 100),
         "\"accuracy.ranges[1]\" is not an object"},
        {"a range without its full scale",
         [](json& j) { j["accuracy"]["ranges"][1].erase("range_volts"); },
         "\"accuracy.ranges[1].range_volts\" is missing"},
        {"a range of 0 V", set("/accuracy/ranges/0/range_volts", 0),
         "\"accuracy.ranges[0].range_volts\" 0 is not above 0"},
        {"a negative term", set("/accuracy/ranges/0/percent_of_reading", -0.001),
         "\"accuracy.ranges[0].percent_of_reading\" -0.001 is negative"},
        {"a term of a text", set("/accuracy/ranges/1/volts", "0.0001"),
         "\"accuracy.ranges[1].volts\" is not a number"},
        {"a resolution of 0", set("/accuracy/ranges/1/resolution_volts", 0),
         "\"accuracy.ranges[1].resolution_volts\" 0 is not above 0"},
        {"an overrange below the range", set("/accuracy/ranges/0/max_volts", 0.5),
         "\"accuracy.ranges[0].max_volts\" 0.5 is below its range_volts 10"},
        {"a certificate without its k", set("/accuracy/form", "certificate"),
         "\"accuracy.k\" is missing"},
        {"a certificate's k of 0",
         [](json& j) {
             // The form has to change too: in a data sheet a k of 0 would be refused for being
             // there, and its value would not be what the message names.
             j["accuracy"]["form"] = "certificate";
             j["accuracy"]["k"] = 0;
         },
         "\"accuracy.k\" 0 is not above 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case keeps one fault from hiding the next, as the parser reports a
        // single one.
        json file = DATASHEET;
        c.change(file);
        EXPECT_EQ(error_of(parse_reference_file(file.dump(), "f.json")), c.error);
    }
    // These two fail before a member is looked at. The file name passed in does not appear in the
    // message; the reading function adds the path.
    EXPECT_EQ(error_of(parse_reference_file("{\"make\": ", "f.json")), "not JSON");
    EXPECT_EQ(error_of(parse_reference_file("[1, 2]", "f.json")), "not a JSON object");
    // A number past the largest double is no finite term.
    std::string huge = DATASHEET.dump();
    // The number is put into the text because a json value cannot carry it: a double would already
    // be infinite, and the library writes that as null. Only the refusal is checked here, not its
    // wording.
    huge.replace(huge.find("0.0024"), 6, "1e400");
    EXPECT_FALSE(parse_reference_file(huge, "f.json"));
}

// Goes through the disk to show what reading adds to parsing: the absolute path on success, the
// path as given in an error.
TEST(ReferenceFileTest, ReadingNamesTheFile) {
    const qtest::TempDir dir;
    const auto path = (dir / "dmm.json").string();
    qtest::write_file(path, DATASHEET.dump(2));
    const auto read = read_reference_file(path);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->file, std::filesystem::absolute(path).string());
    EXPECT_EQ(read->serial, "3456789");

    json bad = DATASHEET;
    bad.erase("serial");
    // Overwrites the good file, so the same path now gives an error.
    qtest::write_file(path, bad.dump());
    EXPECT_EQ(error_of(read_reference_file(path)),
              "the reference file " + path + ": \"serial\" is missing");
    const auto missing = read_reference_file((dir / "none.json").string());
    ASSERT_FALSE(missing);
    // For a file that cannot be opened just the path is required in the message; the remaining
    // wording is left free.
    EXPECT_NE(missing.error().text().find((dir / "none.json").string()), std::string::npos)
        << missing.error().text();
}

TEST(LabFileTest, NameRequiredAddressAndAccreditationOptional) {
    // In this raw string \n is a JSON escape of two characters, which the parser turns into a line
    // break; in the expected address below it is already the line break itself.
    const auto lab = parse_lab_file(
        R"({"name": "Kalibrierlabor Süd", "address": "Hauptstraße 1\n80331 München",
            "accreditation": "D-K-12345-01"})");
    ASSERT_TRUE(lab) << lab.error().text();
    EXPECT_EQ(lab->name, "Kalibrierlabor Süd");
    EXPECT_EQ(lab->address, "Hauptstraße 1\n80331 München");
    EXPECT_EQ(lab->accreditation, "D-K-12345-01");
    // Missing optional texts become empty strings rather than an error, so callers test for an
    // empty accreditation and not for an absent one.
    const auto bare = parse_lab_file(R"({"name": "Werkstatt"})");
    ASSERT_TRUE(bare) << bare.error().text();
    EXPECT_EQ(bare->address, "");
    EXPECT_EQ(bare->accreditation, "");  // not accredited

    // The text is a whole lab file here, as the files are short enough to write out instead of
    // altering a valid one.
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"address": "x"})", "\"name\" is missing"},
        {R"({"name": ""})", "\"name\" is empty"},
        {R"({"name": ["a"]})", "\"name\" is not a text"},
        {R"({"name": "a", "accreditation": 12345})", "\"accreditation\" is not a text"},
        {R"("a lab")", "not a JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_lab_file(c.text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().text(), c.error);
    }
    const qtest::TempDir dir;
    const auto path = (dir / "lab.json").string();
    // An empty object is valid JSON, so the error comes from the missing name and shows the prefix
    // that reading puts before it.
    qtest::write_file(path, "{}");
    const auto read = read_lab_file(path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), "the lab file " + path + ": \"name\" is missing");
}

// Fills in what check_due's message shows and the due date it compares; the certificate,
// calibration date and accuracy keep their defaults.
ReferenceInstrument due_on(std::string day) {
    ReferenceInstrument r;
    r.file = "/etc/kmv/dmm.json";
    r.make = "Fluxon";
    r.model = "FX-46";
    r.serial = "3456789";
    r.due_on = std::move(day);
    return r;
}

// The due date is the last day the instrument may be used.
TEST(DueDateTest, TheDueDayItselfIsStillInDate) {
    // The first date has a later month and day than the due date but an earlier year, so a
    // comparison that did not weigh the year first would refuse it. The next three step across the
    // limit: the day before, the day itself, the day after.
    const ReferenceInstrument r = due_on("2027-01-14");
    EXPECT_TRUE(check_due(r, "2026-12-31"));
    EXPECT_TRUE(check_due(r, "2027-01-13"));
    EXPECT_TRUE(check_due(r, "2027-01-14"));
    const auto late = check_due(r, "2027-01-15");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(),
              "the reference instrument Fluxon FX-46 serial 3456789 was due for calibration on "
              "2027-01-14; this measurement is of 2027-01-15 (/etc/kmv/dmm.json)");
    // The reverse trap: 1 January comes before 14 January within a year, but this one is a year
    // later and must be refused.
    EXPECT_FALSE(check_due(r, "2028-01-01"));
}

using qtest::TimeZone;

// A measurement's local date changes at local midnight, not at UTC's: east of Greenwich in
// winter and summer time, and west of it.
TEST(LocalDateTest, AroundLocalMidnight) {
#ifdef _WIN32
    GTEST_SKIP() << "the time zone is set by TZ on POSIX systems only";
#else
    // A zone, a UTC stamp and the date a calendar on the wall in that zone shows at that moment.
    struct Case {
        const char* zone;
        const char* stamp;
        const char* date;
    };
    // POSIX rules, so that no time zone database is needed.
    const char* const berlin = "CET-1CEST,M3.5.0,M10.5.0/3";
    // POSIX offsets are what is added to local time to reach UTC, so their sign is turned round:
    // EST5 is UTC - 5 and CET-1 is UTC + 1.
    const char* const new_york = "EST5EDT,M3.2.0,M11.1.0";
    // Pairs stand on either side of local midnight. In Berlin's winter that is 23:00 UTC, so
    // 22:59:59.999 is still the 23rd; in New York it is 05:00 UTC. The cases near New Year also
    // carry the change into the year: 03:00 UTC on 1 January is 22:00 on 31 December in New York.
    const Case cases[] = {
        {berlin, "2026-12-23T22:59:59.999Z", "2026-12-23"},
        {berlin, "2026-12-23T23:00:00.000Z", "2026-12-24"},
        {berlin, "2026-12-31T23:30:00.000Z", "2027-01-01"},
        {berlin, "2026-07-01T21:59:59Z", "2026-07-01"},  // summer time: UTC + 2
        {berlin, "2026-07-01T22:00:00Z", "2026-07-02"},
        {new_york, "2026-12-24T04:59:59.000Z", "2026-12-23"},
        {new_york, "2026-12-24T05:00:00.000Z", "2026-12-24"},
        {new_york, "2027-01-01T03:00:00.000Z", "2026-12-31"},
        {"UTC0", "2026-12-23T23:59:59.999Z", "2026-12-23"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.stamp);
        // The zone must be in force before the conversion below, which reads the process's local
        // time zone.
        const TimeZone zone(c.zone);
        const auto date = local_date_of(std::string_view(c.stamp));
        ASSERT_TRUE(date) << date.error().text();
        EXPECT_EQ(*date, c.date);
    }
    // The loop's zones were local to its passes, so the checks of the time_point overload set
    // Berlin again.
    const TimeZone zone(berlin);
    using namespace std::chrono;
    // 23:00 UTC is 00:00 of the 24th in Berlin; a minute earlier, in the next check, it is still
    // the 23rd.
    EXPECT_EQ(local_date_of(sys_days(2026y / 12 / 23) + 23h), "2026-12-24");
    EXPECT_EQ(local_date_of(sys_days(2026y / 12 / 23) + 22h + 59min), "2026-12-23");
#endif
}

// Stands outside the platform condition and sets no zone, as a malformed stamp has no moment to
// convert.
TEST(LocalDateTest, TextsThatAreNoStampAreRefused) {
    // In order: nothing, a date alone, a space for the T, no Z, a day that does not exist, hour
    // 24, minute 60, a point without digits, a letter in the fraction and a letter in the hour.
    // Hour 24 is refused, not carried into the next day.
    for (const char* stamp :
         {"", "2026-12-23", "2026-12-23 21:55:04.123Z", "2026-12-23T21:55:04.123",
          "2026-02-30T00:00:00Z", "2026-12-23T24:00:00Z", "2026-12-23T21:60:00Z",
          "2026-12-23T21:55:04.Z", "2026-12-23T21:55:04.1x3Z", "2026-12-23T2a:55:04Z"}) {
        SCOPED_TRACE(stamp);
        const auto date = local_date_of(std::string_view(stamp));
        ASSERT_FALSE(date);
        EXPECT_EQ(date.error().text(), "\"" + std::string(stamp) +
                                           "\" is not a UTC time stamp (YYYY-MM-DDTHH:MM:SS.fffZ)");
    }
    // Kept out of the loop because the message shows the escape character as U+001B, so it no
    // longer contains the stamp unchanged.
    EXPECT_EQ(local_date_of(std::string_view("\x1b[2J")).error().text(),
              "\"U+001B[2J\" is not a UTC time stamp (YYYY-MM-DDTHH:MM:SS.fffZ)");
}

TEST(CertificateNumberTest, MadeOfModelSerialAndSequence) {
    struct Case {
        std::optional<std::string> model;
        const char* serial = "";
        std::uint32_t sequence = 0;
        const char* number = "";
    };
    // Four digits are a least width and not a limit: 1 becomes 0001, while 12345 keeps its five.
    // An empty model counts as none. Bytes that are not valid UTF-8 become one '_' apiece, so
    // \xff\xfe gives two, whereas the two bytes of Ü give one.
    const Case cases[] = {
        {std::nullopt, "SN42", 1, "KMV-SN42-0001"},  // the table names no model
        {"", "SN42", 1, "KMV-SN42-0001"},
        {"KMV-8", "SN 42/7", 3, "KMV-8-SN_42_7-0003"},
        {"KMV.8_b", "a.b_c-d", 12345, "KMV.8_b-a.b_c-d-12345"},
        {"Ü8", "..\\x", 9999, "_8-.._x-9999"},  // one '_' for a character of two bytes
        {"K\x1bM", "\xff\xfe", 10, "K_M-__-0010"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(certificate_number(c.model, c.serial, c.sequence), c.number);
    }
    // The date and time are the stamp's own UTC digits with the fraction dropped, so the number
    // does not depend on the machine's time zone and no zone is set here.
    EXPECT_EQ(unnumbered_certificate("2026-12-23T21:55:04.123Z"), "UNNUMBERED-20261223-215504");
}

// The next number of a device is one above the largest of its own runs, whatever the other
// devices' and the lines before sequences were.
TEST(CertificateNumberTest, NextSequenceOfEachDevice) {
    // One JSON object to a line; neighbouring literals join, and the separate "\n" ends the line.
    // The runs cover no device, a certificate number given by hand with a null sequence, and a
    // null serial that still carries a sequence.
    const std::string text =
        R"({"finished":"a","source":"sweep","folder":"1","pass":true,"channels":[]})"
        "\n"
        R"({"finished":"b","source":"sweep","folder":"2","pass":true,"device":{"serial":"A"},)"
        R"("certificate":"KMV-A-0001","sequence":1,"channels":[]})"
        "\n"
        R"({"finished":"c","source":"sweep","folder":"3","pass":true,"device":{"serial":"B"},)"
        R"("certificate":"KMV-B-0007","sequence":7,"channels":[]})"
        "\n"
        R"({"finished":"d","source":"fit","folder":"4","pass":true,"device":{"serial":"A"},)"
        R"("certificate":"KMV-A-0003","sequence":3,"channels":[]})"
        "\n"
        R"({"finished":"e","source":"sweep","folder":"5","pass":true,"device":{"serial":"A"},)"
        R"("certificate":"given","sequence":null,"channels":[]})"
        "\n"
        R"({"finished":"f","source":"sweep","folder":"6","pass":true,"device":{"serial":null},)"
        R"("certificate":"UNNUMBERED-x","sequence":9,"channels":[]})"
        "\n"
        "not a run\n";
    const History history = parse_history(text);
    // The last line is no JSON and adds no run, while the first, without a device, still counts as
    // one.
    ASSERT_EQ(history.runs.size(), 6u);
    // Device A has the sequences 1, 3 and null: the answer is 3 + 1 = 4, so the gap at 2 is not
    // filled and the null is passed over. The 7 of B and the 9 without a serial do not count.
    EXPECT_EQ(next_sequence(history, "A"), 4u);
    EXPECT_EQ(next_sequence(history, "B"), 8u);
    EXPECT_EQ(next_sequence(history, "C"), 1u);
    EXPECT_EQ(next_sequence(history, "a"), 1u);  // serials are matched exactly
    EXPECT_EQ(next_sequence(History{}, "A"), 1u);
}

/// A run of two channels, the first judged (gain error 976.5625 ppm, U 1500), the second not.
struct JudgedRun {
    // These are handed to result_json, so the reader is tested on what the writer really produces.
    RunInfo info;
    std::vector<ChannelResult> results;
    Tolerances tolerances;

    JudgedRun() {
        info.program_version = "0.5.0";
        info.source = "sweep";
        info.started = "2026-12-23T21:55:04.123Z";
        info.finished = "2026-12-23T21:57:10.456Z";
        // The serial has a space where the certificate number has '_', so the test can tell that
        // the serial is read from its own member and not taken from the number.
        info.identity.device_serial = "SN 42";
        info.identity.certificate = "KMV-SN_42-0002";
        info.identity.sequence = 2;
        ChannelResult a;
        a.channel = 0;
        a.loopback.n = 3;
        // 976.5625 is 1000000 / 1024, a value a double holds exactly, as are the other errors
        // here; they can be compared for equality after passing through text.
        a.gain_error_ppm = 976.5625;
        a.loopback.offset = 0.5;
        a.loopback.nonlinearity = 0.5;
        FitJudgement j;
        // The first argument comes back as the channel's error and the second as its U. The
        // offset's U of 0 is deliberate: it has to be read as 0, not as absent.
        j.gain_decision = decide(976.5625, 1500.0, 2000.0, DecisionRule::guarded);
        j.offset_decision = decide(0.5, 0.0, 20.0, DecisionRule::guarded);
        j.nonlinearity_decision = decide(0.5, 0.25, 5.0, DecisionRule::guarded);
        j.verdict = Verdict::conditional_pass;
        FitJudgement output = j;  // the output's own line comes after the loopback's
        output.kind = FitKind::output;
        // Makes the output's judgement differ in its gain error, so a reader that took the last
        // judgement would return 1 instead of 976.5625.
        output.gain_decision.value = 1.0;
        a.judgements = {j, output};
        a.verdict = Verdict::conditional_pass;
        ChannelResult b;
        // The number differs from the position in the list, which is 1, so mixing up the two would
        // show. This channel's judgements stay empty.
        b.channel = 5;
        b.loopback.n = 3;
        b.gain_error_ppm = -976.5625;
        b.loopback.offset = -1.0;
        b.loopback.nonlinearity = 2.0;
        b.verdict = Verdict::fail;
        results = {a, b};
        // Differs from the guarded rule used in the decisions above, which shows that the run's
        // rule is the one in its tolerances.
        tolerances.decision_rule = DecisionRule::simple;
    }
};

// Writer and reader are tested together: a member renamed in one of them alone fails here.
TEST(EarlierRunTest, ReadsWhatResultJsonWrites) {
    const JudgedRun run;
    const qtest::TempDir dir;
    qtest::write_file(dir / "result.json", result_json(run.info, {}, run.results, run.tolerances));
    const auto read = read_earlier_run(dir.path().string());
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->folder, std::filesystem::absolute(dir.path()).string());
    EXPECT_EQ(read->certificate, "KMV-SN_42-0002");
    EXPECT_EQ(read->device_serial, "SN 42");
    EXPECT_EQ(read->started, run.info.started);
    EXPECT_EQ(read->finished, run.info.finished);
    EXPECT_EQ(read->rule, DecisionRule::simple);
    // The fixture sets verdicts on the channels alone; with one conditional pass and one failure
    // the run as a whole must read as failed.
    EXPECT_EQ(read->verdict, Verdict::fail);
    ASSERT_EQ(read->channels.size(), 2u);
    const EarlierChannel& a = read->channels[0];
    EXPECT_EQ(a.channel, 0u);
    EXPECT_EQ(a.verdict, Verdict::conditional_pass);
    EXPECT_EQ(a.gain_error_ppm, 976.5625);  // the loopback's, not the output's
    EXPECT_EQ(a.gain_error_u_ppm, 1500.0);
    EXPECT_EQ(a.offset_counts, 0.5);
    EXPECT_EQ(a.offset_u_counts, 0.0);
    EXPECT_EQ(a.nonlinearity_counts, 0.5);
    EXPECT_EQ(a.nonlinearity_u_counts, 0.25);
    // Without judgements: the channel's own errors, no U.
    const EarlierChannel& b = read->channels[1];
    EXPECT_EQ(b.channel, 5u);
    EXPECT_EQ(b.verdict, Verdict::fail);
    EXPECT_EQ(b.gain_error_ppm, -976.5625);
    // Empty, not 0: a U of 0, as channel 0 has for its offset, is a known value.
    EXPECT_EQ(b.gain_error_u_ppm, std::nullopt);
    EXPECT_EQ(b.offset_counts, -1.0);
    EXPECT_EQ(b.nonlinearity_counts, 2.0);
    EXPECT_EQ(b.nonlinearity_u_counts, std::nullopt);
}

// A result.json of a kmvcal before certificates: no identity, no rule, verdicts from "pass".
TEST(EarlierRunTest, ReadsAnOlderResultJson) {
    // The text is written by hand because result_json writes the newer form. It has to stay as it
    // is when the writer changes, or reading old results is no longer tested.
    const qtest::TempDir dir;
    qtest::write_file(dir / "result.json", R"({
      "kmvcal": "0.4.0", "source": "sweep",
      "started": "2026-11-02T08:00:00.000Z", "finished": "2026-11-02T08:02:00.000Z",
      "settings": {}, "tolerances": {}, "pass": false,
      "channels": [
        {"channel": 0, "pass": true, "gain": 1.0000125, "gain_error_ppm": 12.5, "offset": 0.25,
         "nonlinearity": 0.75},
        {"channel": 3, "pass": false, "failure": "cannot fit a line", "gain": null,
         "gain_error_ppm": null, "offset": null, "nonlinearity": null}]})");
    const auto read = read_earlier_run(dir.path().string());
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->certificate, std::nullopt);
    EXPECT_EQ(read->device_serial, std::nullopt);
    EXPECT_EQ(read->rule, std::nullopt);
    // The run's own "pass" is false although its first channel passed, so run and channels are
    // each read from their own member.
    EXPECT_EQ(read->verdict, Verdict::fail);
    ASSERT_EQ(read->channels.size(), 2u);
    EXPECT_EQ(read->channels[0].verdict, Verdict::pass);
    EXPECT_EQ(read->channels[0].gain_error_ppm, 12.5);
    EXPECT_EQ(read->channels[0].gain_error_u_ppm, std::nullopt);
    EXPECT_EQ(read->channels[0].offset_counts, 0.25);
    EXPECT_EQ(read->channels[0].nonlinearity_counts, 0.75);
    EXPECT_EQ(read->channels[1].channel, 3u);
    EXPECT_EQ(read->channels[1].verdict, Verdict::fail);
    // The null of a channel whose line could not be fitted becomes an empty value, so it cannot be
    // mistaken for an error of 0 ppm.
    EXPECT_EQ(read->channels[1].gain_error_ppm, std::nullopt);
}

TEST(EarlierRunTest, ErrorsNameTheFileAndWhatItLacks) {
    const qtest::TempDir dir;
    const std::string file = (dir / "result.json").string();
    struct Case {
        const char* text;
        std::string error;
    };
    // A text lacks or spoils one thing and has what is checked before it. A channel is named by
    // its number when it has one, as in "channel 2", and otherwise by its position, as in
    // "channels[0]".
    const std::vector<Case> cases = {
        {"{", "not JSON"},
        {R"({"finished": "b", "pass": true, "channels": []})",
         "it has no \"started\": not a result of kmvcal"},
        {R"({"started": "a", "finished": "b", "channels": []})",
         R"(it has neither "verdict" nor "pass")"},
        {R"({"started": "a", "finished": "b", "pass": true})", "it has no \"channels\""},
        {R"({"started": "a", "finished": "b", "pass": true, "channels": [{"channel": 2}]})",
         R"(channel 2 has neither "verdict" nor "pass")"},
        {R"({"started": "a", "finished": "b", "pass": true, "channels": [{"pass": true}]})",
         "channels[0] has no \"channel\""},
        {R"({"started": "a", "finished": "b", "pass": true, "decision_rule": "lenient",
             "channels": []})",
         R"("decision_rule" "lenient" is neither guarded nor simple)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The same file is overwritten for each case, which keeps the path in the expected prefix
        // the same.
        qtest::write_file(file, c.text);
        const auto read = read_earlier_run(dir.path().string());
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().text(), "the result file " + file + ": " + c.error);
    }
    // A second folder is needed, because the first still holds the last case's result.json.
    const qtest::TempDir empty;
    const auto missing = read_earlier_run(empty.path().string());
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().text().find((empty / "result.json").string()), std::string::npos)
        << missing.error().text();
}

}  // namespace
}  // namespace kmvcal
