// The astrometry report of a promoted candidate: its input rebuilt from the
// stored row, the report written beside the event image by the real report
// writer and by stand-ins, and the outcome on the night row, the camera's
// status and the log.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "../skyfit/ReportTestKit.h"
#include "NightFixture.h"
#include "TextRows.h"
#include "recalibration/CandidatePayloads.h"
#include "skyfit/SkyFitAstrometry.h"
#include "support/LogCapture.h"

namespace {

using namespace ov;
using nlohmann::json;
using test::Reasons;
using test::ServiceTest;
using Impl = EventRecalibrationService::Impl;
namespace fs = std::filesystem;

// A small frame keeps the real report quick to draw. Plate, event image and stack image all take
// their size from these two, as the stored row's size has to agree with the plate's.
constexpr int kW = 160;
constexpr int kH = 120;

// A started service whose camera 1 has just had candidate `row` of its
// collecting night promoted: the runtime "Pending" on that night with an
// empty report status, as finalization leaves it.
class ReportTest : public ServiceTest {
protected:
    // The order matters: the station is set before a service is built from it, the night needs the
    // camera, and the candidate needs the night's id and the runtime's snapshot.
    void SetUp() override
    {
        // The site of the test kit's plate, so the report's projection agrees.
        station.latitude = 50.0f;
        station.longitude = 10.0f;
        station.altitude = 200.0f;
        camera = CalibratedCamera(1);
        impl = Started({camera});
        // The fingerprint of the base snapshot; it ends the report identity, and BuildReportInput
        // refuses an empty one.
        root = Runtime(*impl, 1).snapshot.root_fingerprint;
        night = Night(camera);
        eventImage = dir / "cam1" / "20240101_221530_1_17.png";
        row = StoredCandidate(eventImage.string());
        // No finalization runs here. The runtime is set by hand, and its night id has to be the
        // candidate's night, or the outcome would not reach the camera's status.
        Edit(*impl, 1, [&](CameraState& c) {
            c.night_id = night.id;
            c.status.night_key = night.night_key;
            c.status.state = "Pending";
            // Emptied so that a test can tell a status that was written from one that was left
            // alone.
            c.status.report_status.clear();
        });
    }

    // A qualified row of the night as the worker stores it, over the test
    // kit's plate of a kW x kH event image written at `image`.
    CameraAutoCalibrationCandidate StoredCandidate(const std::string& image)
    {
        // Overwrites the member, so the expected values always belong to the candidate stored
        // last.
        plate = test::PlateInput(dir.Path(), kW, kH);
        test::WriteBytes(image, test::GrayPng(kW, kH));
        EventRecalibrationTask task;
        task.camera_id = 1;
        task.event_id = 17;
        task.event_time = plate.event_time;
        task.image_path = image;
        // Gives the task a stack of the plate's size; no pixels are filled in, as these tests look
        // at the size alone.
        task.stack_image.Recreate(kW, kH, Simd::View<Simd::MiAllocator>::Gray8);
        EventRecalibrationProcessResult result;
        result.candidate.qualified = true;
        result.candidate.solution = plate.solution;
        result.candidate.observations = plate.observations;
        result.candidate.catalog = plate.catalog_stars;
        result.candidate.matches = plate.matches;
        // The residuals a fit leaves, from the test plate solver, in the
        // frame the report checks them in.
        SkyFitSolverBackend backend;
        // EXPECT is used because this method returns a value, and a fatal gtest assertion can
        // stand only in a function returning void.
        EXPECT_TRUE(backend.SetBackend(solverPlugin.Entry()) && backend.Configure("{}"));
        ProjectionContext context;
        // Widened to double before the conversion, so no precision is lost in float arithmetic: 50
        // degrees become about 0.8727 rad, and the longitude of 10 degrees about 0.1745.
        context.lat_rad = static_cast<double>(station.latitude) * kPi / 180.0;
        context.lon_rad = static_cast<double>(station.longitude) * kPi / 180.0;
        context.jd = UnixToJD(plate.event_time);
        context.refraction = true;
        // The centre passed is the middle of the frame, (80, 60) for 160 x 120. Residuals computed
        // about another centre would not fit the frame the report checks them in.
        EXPECT_TRUE(backend.ComputeResiduals(plate.observations, plate.catalog_stars, plate.matches, plate.solution,
                                             kW * 0.5, kH * 0.5, result.candidate.residuals, context))
            << backend.LastError();
        // One flag per match, all zero; the list runs parallel to the matches.
        result.candidate.validation_flags.assign(plate.matches.size(), 0);
        CalibrationSnapshot base = Runtime(*impl, 1).snapshot;
        // Builds the row from the task and result, with the lists and the solution as JSON texts.
        // Tests later alter these texts in copies of the row.
        CameraAutoCalibrationCandidate stored = BuildRow(task, base, night.id, result, CandidateRejectReason::none);
        // The id assigned by the database is carried back into the returned copy. It is part of
        // the report identity, and a negative id is refused.
        stored.id = repository.SaveCandidate(stored, base.calibration_id, base.root_fingerprint);
        return stored;
    }

    // The night row's report path and status.
    std::vector<std::string> ReportColumns()
    {
        // Path first, status second; callers rely on that order. The at(0) below throws when the
        // night row is gone, so a test cannot mistake a missing row for empty columns.
        return test::QueryRows(path,
                               "SELECT report_path, report_status FROM camera_auto_calibration_night "
                               "WHERE id = " +
                                   std::to_string(night.id))
            .at(0);
    }

    // Builds a second service over the same database and store with `report` in place of the
    // writer. It comes back unstarted, and an empty function is replaced by the default during
    // construction, so a test without a writer has to clear it afterwards.
    std::unique_ptr<Impl> WithReport(std::function<bool(const AstrometryReportInput&, std::string*)> report)
    {
        EventRecalibrationServiceDependencies d = clocks.Dependencies();
        d.generate_report = std::move(report);
        return std::make_unique<Impl>(repository, store, station, std::vector<CamCfg>{camera}, solverPlugin.Entry(),
                                      "{}", std::move(d));
    }

    CamCfg camera;
    std::unique_ptr<Impl> impl;
    std::string root;
    CameraAutoCalibrationNight night;
    fs::path eventImage;
    // What the stored candidate was made from, and so the expected side of the comparisons.
    AstrometryReportInput plate;
    // The candidate as saved, with its id. Tests change copies of it, while the database row stays
    // as it was.
    CameraAutoCalibrationCandidate row;
};

TEST_F(ReportTest, RealReportIsWrittenBesideTheEventImage)
{
    // Set up before the call, so that it catches the reason logged during it.
    test::LogCapture log;
    impl->GenerateSelectedReportBestEffort(1, night.id, row, root);

    // Both expected paths go through the same canonical form the service uses; a plain join could
    // differ in spelling and fail the comparison.
    const std::string png = CanonicalReportPathString((dir / "cam1" / "20240101_221530_1_17.astrometry.png").string());
    const std::string doc = CanonicalReportPathString((dir / "cam1" / "20240101_221530_1_17.astrometry.json").string());
    ASSERT_TRUE(fs::exists(png));
    ASSERT_TRUE(fs::exists(doc));
    // The night row points at the JSON document, not at the image beside it.
    EXPECT_EQ(ReportColumns(), (std::vector<std::string>{doc, "generated"}));
    const CameraState c = Runtime(*impl, 1);
    EXPECT_EQ(c.status.report_status, "generated");
    // Writing the report does not move the camera on; the promoted calibration is still pending.
    EXPECT_EQ(c.status.state, "Pending");
    EXPECT_EQ(Reasons(log), std::vector<std::string>{"report_generated"});
    const std::string identity =
        "event-recalibration-v1:" + std::to_string(night.id) + ":" + std::to_string(row.id) + ":" + root;
    // The document carries the identity of night, candidate and root, so a report can be traced to
    // its row. Night 3 with candidate 5 would read "event-recalibration-v1:3:5:" followed by the
    // root.
    EXPECT_NE(test::ReadFile(doc).find(identity), std::string::npos);
}

TEST_F(ReportTest, InputCarriesTheStoredRowWhole)
{
    AstrometryReportInput input;
    std::string error = "stale";
    ASSERT_TRUE(impl->BuildReportInput(row, night.id, root, &input, &error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(input.event_image_path, CanonicalReportPathString(eventImage.string()));
    EXPECT_EQ(input.output_image_path,
              CanonicalReportPathString((dir / "cam1" / "20240101_221530_1_17.astrometry.png").string()));
    EXPECT_EQ(input.report_identity,
              "event-recalibration-v1:" + std::to_string(night.id) + ":" + std::to_string(row.id) + ":" + root);
    EXPECT_EQ(input.image_width, kW);
    EXPECT_EQ(input.image_height, kH);
    EXPECT_EQ(input.event_time, plate.event_time);
    // The solution has been through its JSON text and has to come back equal.
    EXPECT_TRUE(service_detail::CompleteSolutionEqual(input.solution, plate.solution));
    ASSERT_EQ(input.observations.size(), plate.observations.size());
    ASSERT_EQ(input.catalog_stars.size(), plate.catalog_stars.size());
    ASSERT_EQ(input.matches.size(), plate.matches.size());
    // Residuals are matched to matches by index, so the two lists need the same length.
    ASSERT_EQ(input.residuals.size(), input.matches.size());
    for (size_t i = 0; i < input.observations.size(); ++i) {
        const ImageStarObs& o = input.observations[i];
        EXPECT_EQ(o.id, plate.observations[i].id);
        // An exact comparison of doubles: the text form has to keep enough digits to give back the
        // same number.
        EXPECT_EQ(o.x, plate.observations[i].x);
        EXPECT_EQ(o.peak, 0.0);  // never stored
        // This flag and the magnitude below are compared with fixed values, not with the plate:
        // the rebuilt observation has them whatever the original held.
        EXPECT_TRUE(o.manual);
        EXPECT_EQ(o.magnitude, 99.0);
    }
    for (size_t i = 0; i < input.catalog_stars.size(); ++i) {
        EXPECT_EQ(input.catalog_stars[i].id, plate.catalog_stars[i].id);
        EXPECT_EQ(input.catalog_stars[i].name, plate.catalog_stars[i].name);
        EXPECT_EQ(input.catalog_stars[i].vmag, plate.catalog_stars[i].vmag);
        EXPECT_EQ(input.catalog_stars[i].color_rgb, plate.catalog_stars[i].color_rgb);
    }
    EXPECT_EQ(input.matches[0].obs_id, plate.matches[0].obs_id);
    // The expected residuals are read from the row's own text, which ties the key names to the
    // fields they fill, as with "residual_arcsec" and angular_error_arcsec below.
    const json stored = json::parse(row.details_json).at("matches").at(0);
    EXPECT_EQ(input.residuals[0].dx, stored.at("residual_dx").get<double>());
    EXPECT_EQ(input.residuals[0].dy, stored.at("residual_dy").get<double>());
    EXPECT_EQ(input.residuals[0].angular_error_arcsec, stored.at("residual_arcsec").get<double>());
    // The radial error has its source in the match's pixel residual, so the two have to be
    // identical.
    EXPECT_EQ(input.residuals[0].radial_error_px, input.matches[0].residual_px);
}

TEST_F(ReportTest, ReportPathsFollowTheEventFileName)
{
    // Just the last extension is dropped, so "a.b.png" gives "a.b". A name that is nothing but a
    // leading dot and text has no extension and is kept whole, and "x/.." is folded away.
    const struct {
        std::string image;
        std::string stem;
    } cases[] = {
        {"cam1/20240101_221530_1_17.png", "cam1/20240101_221530_1_17"},
        {"cam1/event", "cam1/event"},
        {"cam1/.hidden", "cam1/.hidden"},
        {"cam1/a.b.png", "cam1/a.b"},
        {"cam1/x/../event.png", "cam1/event"},
    };
    for (const auto& c : cases) {
        CameraAutoCalibrationCandidate candidate = row;
        // These images are never created: building the input works on the path alone and does not
        // open the file.
        candidate.image_path = (dir / c.image).string();
        AstrometryReportInput input;
        ASSERT_TRUE(impl->BuildReportInput(candidate, night.id, root, &input)) << c.image;
        EXPECT_EQ(input.output_image_path, CanonicalReportPathString((dir / (c.stem + ".astrometry.png")).string()))
            << c.image;
        EXPECT_EQ(input.output_json_path, CanonicalReportPathString((dir / (c.stem + ".astrometry.json")).string()))
            << c.image;
    }
}

TEST_F(ReportTest, PreconditionsLeaveTheRecordUntouched)
{
    // Each change spoils one argument and leaves the others good, so a refusal can be put down to
    // that argument.
    const struct {
        const char* name;
        std::function<void(CameraAutoCalibrationCandidate&, int32_t&, std::string&)> change;
    } cases[] = {
        {"negative night", [](auto&, int32_t& n, auto&) { n = -1; }},
        {"negative candidate", [](auto& c, auto&, auto&) { c.id = -1; }},
        {"other night", [](auto& c, auto&, auto&) { c.night_id += 1; }},
        {"no image", [](auto& c, auto&, auto&) { c.image_path.clear(); }},
        {"zero width", [](auto& c, auto&, auto&) { c.image_width = 0; }},
        {"negative height", [](auto& c, auto&, auto&) { c.image_height = -4; }},
        {"no fingerprint", [](auto&, auto&, std::string& r) { r.clear(); }},
    };
    for (const auto& c : cases) {
        // Fresh copies for each case, as the changes are made in place and would otherwise add up.
        CameraAutoCalibrationCandidate candidate = row;
        int32_t nightId = night.id;
        std::string fingerprint = root;
        c.change(candidate, nightId, fingerprint);
        AstrometryReportInput input;
        // A marker in the output: a refused call must leave the caller's input as it was, not half
        // filled.
        input.report_identity = "kept";
        std::string error;
        EXPECT_FALSE(impl->BuildReportInput(candidate, nightId, fingerprint, &input, &error)) << c.name;
        EXPECT_EQ(error, "report_input_mismatch") << c.name;
        EXPECT_EQ(input.report_identity, "kept") << c.name;
    }
    std::string error;
    // A null output is refused under the same error as a bad argument, and nothing is written
    // through it.
    EXPECT_FALSE(impl->BuildReportInput(row, night.id, root, nullptr, &error));
    EXPECT_EQ(error, "report_input_mismatch");
}

TEST_F(ReportTest, StoredTextsAreReadStrictlyAndRangeChecked)
{
    const json details = json::parse(row.details_json);
    // A list may be null or an object but not absent or a number. "peak" may be absent or a number
    // but not null. Ids accept a boolean or a fraction, while coordinates, weights and names have
    // to be of their own type.
    const struct {
        const char* name;
        std::function<void(json&)> change;
        bool valid;
    } cases[] = {
        {"null observations", [](json& d) { d["observations"] = nullptr; }, true},
        {"observations as an object",
         [](json& d) {
             // The members are keyed against their insertion order. nlohmann/json sorts object
             // keys, so "a" comes first and the original sequence is restored.
             d["observations"] = json{{"b", d["observations"][1]}, {"a", d["observations"][0]}};
         },
         true},
        {"id from a boolean and a fraction",
         [](json& d) {
             d["observations"][0]["id"] = true;
             d["matches"][0]["obs_id"] = 12.7;
         },
         true},
        {"peak given", [](json& d) { d["observations"][0]["peak"] = 7.5; }, true},
        {"largest int32 id", [](json& d) { d["catalog"][0]["id"] = 2147483647; }, true},
        {"largest colour", [](json& d) { d["catalog"][0]["color"] = 4294967295u; }, true},
        {"no observations", [](json& d) { d.erase("observations"); }, false},
        {"catalog a number", [](json& d) { d["catalog"] = 3; }, false},
        {"observation a number", [](json& d) { d["observations"][0] = 3; }, false},
        {"match without residual_dx", [](json& d) { d["matches"][0].erase("residual_dx"); }, false},
        {"observation without fwhm", [](json& d) { d["observations"][0].erase("fwhm"); }, false},
        {"null peak", [](json& d) { d["observations"][0]["peak"] = nullptr; }, false},
        {"x a string", [](json& d) { d["observations"][0]["x"] = "1"; }, false},
        {"weight a boolean", [](json& d) { d["matches"][0]["weight"] = true; }, false},
        {"name a number", [](json& d) { d["catalog"][0]["name"] = 5; }, false},
        {"id past int32", [](json& d) { d["catalog"][0]["id"] = 4294967298LL; }, false},
        {"id below int32", [](json& d) { d["observations"][0]["id"] = -2147483649LL; }, false},
        {"obs_id a huge float", [](json& d) { d["matches"][0]["obs_id"] = 1e300; }, false},
        {"mag past float", [](json& d) { d["catalog"][0]["mag"] = 1e39; }, false},
        {"bv past float", [](json& d) { d["catalog"][0]["bv"] = -1e39; }, false},
        {"quality past float", [](json& d) { d["observations"][0]["quality"] = 3.5e38; }, false},
        {"negative colour", [](json& d) { d["catalog"][0]["color"] = -1; }, false},
        {"colour past uint32", [](json& d) { d["catalog"][0]["color"] = 4294967296LL; }, false},
    };
    for (const auto& c : cases) {
        // Works on a copy of the parsed details, so one case's damage does not reach the next.
        json changed = details;
        c.change(changed);
        CameraAutoCalibrationCandidate candidate = row;
        candidate.details_json = changed.dump();
        AstrometryReportInput input;
        std::string error;
        // The bounds are exact. Id 2147483647 passes, while 4294967298 is refused; cut to 32 bits
        // it would have passed as 2. Colour 4294967295 passes and 4294967296 does not. A float
        // field ends near 3.4028e38, so 3.5e38 is already too large.
        EXPECT_EQ(impl->BuildReportInput(candidate, night.id, root, &input, &error), c.valid) << c.name;
        EXPECT_EQ(error, c.valid ? "" : "report_input_invalid") << c.name;
    }

    // Texts no writer produces: an infinite number, comments, trailing text,
    // a broken solution.
    const std::string infinite = "1e999";
    // The lists in the second and third text are well formed; what follows them makes the whole
    // text invalid. A reader that stopped at the closing brace would accept both.
    for (const std::string& text :
         {R"({"observations":[{"id":1,"x":1,"y":1,"raw_x":1,"raw_y":1,"flux":1,"fwhm":1,"snr":1,"quality":)" +
              infinite + R"(}],"catalog":[],"matches":[]})",
          std::string(R"({"observations":[],"catalog":[],"matches":[]} // c)"),
          std::string(R"({"observations":[],"catalog":[],"matches":[]} x)"), std::string()}) {
        CameraAutoCalibrationCandidate candidate = row;
        candidate.details_json = text;
        std::string error;
        AstrometryReportInput input;
        EXPECT_FALSE(impl->BuildReportInput(candidate, night.id, root, &input, &error)) << text;
        EXPECT_EQ(error, "report_input_invalid") << text;
    }
    CameraAutoCalibrationCandidate candidate = row;
    // The details stay good here, so the refusal comes from the solution text, which is kept apart
    // from them.
    candidate.solution_json = "{}";
    std::string error;
    AstrometryReportInput input;
    EXPECT_FALSE(impl->BuildReportInput(candidate, night.id, root, &input, &error));
    EXPECT_EQ(error, "report_input_invalid");

    // The null list reads as none; the object as its members in key order.
    json nullObservations = details;
    nullObservations["observations"] = nullptr;
    // Starts again from the good row, since the candidate still carries the broken solution.
    candidate = row;
    candidate.details_json = nullObservations.dump();
    ASSERT_TRUE(impl->BuildReportInput(candidate, night.id, root, &input));
    EXPECT_TRUE(input.observations.empty());
    // Matches are kept even though no observation is left for them to refer to; building the input
    // does not compare the two lists.
    EXPECT_FALSE(input.matches.empty());
    json keyed = details;
    // "z" holds the first star and "a" the second. Read in key order, "a" comes first, so the
    // stars arrive swapped.
    keyed["catalog"] = json{{"z", details["catalog"][0]}, {"a", details["catalog"][1]}};
    candidate.details_json = keyed.dump();
    ASSERT_TRUE(impl->BuildReportInput(candidate, night.id, root, &input));
    ASSERT_EQ(input.catalog_stars.size(), 2u);
    EXPECT_EQ(input.catalog_stars[0].id, details["catalog"][1]["id"].get<int32_t>());
}

TEST_F(ReportTest, FailuresAreRecordedAndNeverUndoThePromotion)
{
    struct Case {
        const char* name;
        std::function<bool(const AstrometryReportInput&, std::string*)> report;
        std::function<void(CameraAutoCalibrationCandidate&)> change;
    };
    // A writer that reports success without doing anything. In the cases that use it, the failure
    // can come only from building the input.
    const auto generated = [](const AstrometryReportInput&, std::string*) { return true; };
    const Case cases[] = {
        {"refused",
         [](const AstrometryReportInput&, std::string* e) {
             *e = "no";
             return false;
         },
         {}},
        {"throws", [](const AstrometryReportInput&, std::string*) -> bool { throw std::runtime_error("boom"); }, {}},
        {"throws no exception type", [](const AstrometryReportInput&, std::string*) -> bool { throw 7; }, {}},
        {"empty writer", {}, {}},
        {"other night", generated, [](CameraAutoCalibrationCandidate& c) { c.night_id += 1; }},
        {"zero width", generated, [](CameraAutoCalibrationCandidate& c) { c.image_width = 0; }},
        {"match without residual_dx", generated,
         [](CameraAutoCalibrationCandidate& c) {
             json d = json::parse(c.details_json);
             d["matches"][0].erase("residual_dx");
             c.details_json = d.dump();
         }},
        {"mag out of range", generated,
         [](CameraAutoCalibrationCandidate& c) {
             json d = json::parse(c.details_json);
             d["catalog"][0]["mag"] = 1e39;
             c.details_json = d.dump();
         }},
    };
    // The fixture's service is stopped first, so that it does not run beside the ones built below
    // on the same database and store.
    impl->Stop(std::chrono::milliseconds(0));
    for (const Case& c : cases) {
        // Old values in both columns show that a failure overwrites them and does not simply leave
        // them as they were.
        Exec("UPDATE camera_auto_calibration_night SET report_path = 'old', report_status = 'old'");
        auto service = WithReport(c.report);
        if (!c.report)
            service->dependencies.generate_report = nullptr;  // construction fills in the default
        ASSERT_TRUE(service->Start(nullptr));
        // Done after Start, which sets up the runtimes. The night id has to be the one reported
        // on, or the status would not be updated.
        Edit(*service, 1, [&](CameraState& s) {
            s.night_id = night.id;
            s.status.state = "Pending";
            s.status.pending_calibration_id = 77;
            s.status.selected_candidate_id = row.id;
        });
        CameraAutoCalibrationCandidate candidate = row;
        if (c.change)
            c.change(candidate);
        test::LogCapture log;
        service->GenerateSelectedReportBestEffort(1, night.id, candidate, root);
        // The path is emptied along with the new status, so the row does not go on pointing at an
        // earlier report.
        EXPECT_EQ(ReportColumns(), (std::vector<std::string>{"", "report_generation_failed"})) << c.name;
        const CameraState s = Runtime(*service, 1);
        EXPECT_EQ(s.status.report_status, "report_generation_failed") << c.name;
        // The promotion stands without its report: state, pending calibration and selected
        // candidate are as before.
        EXPECT_EQ(s.status.state, "Pending") << c.name;
        EXPECT_EQ(s.status.pending_calibration_id, 77) << c.name;
        EXPECT_EQ(s.status.selected_candidate_id, row.id) << c.name;
        // The list is compared whole, so a failure logs its reason once and no "report_generated"
        // beside it.
        EXPECT_EQ(Reasons(log), std::vector<std::string>{"report_generation_failed"}) << c.name;
        service->Stop(std::chrono::milliseconds(0));
    }
}

TEST_F(ReportTest, NightRowGoneOrCameraMovedOn)
{
    // The row deleted while the report was made: files stay, status too.
    int calls = 0;
    impl->Stop(std::chrono::milliseconds(0));
    auto service = WithReport([&](const AstrometryReportInput& input, std::string* error) {
        ++calls;
        // Removes the row from within the writer, after the input was built and before the outcome
        // is stored. The real writer then runs, so files do appear.
        Exec("DELETE FROM camera_auto_calibration_night WHERE id = " + std::to_string(night.id));
        return GenerateAstrometryReport(input, error);
    });
    ASSERT_TRUE(service->Start(nullptr));
    Edit(*service, 1, [&](CameraState& s) {
        // The night matches here, so the empty status below is due to the failed write to the row
        // and not to a camera that moved on.
        s.night_id = night.id;
        s.status.state = "Pending";
    });
    test::LogCapture log;
    service->GenerateSelectedReportBestEffort(1, night.id, row, root);
    // Proves the writer ran, and with it the deletion that the checks below depend on.
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(fs::exists(dir / "cam1" / "20240101_221530_1_17.astrometry.json"));
    EXPECT_EQ(Runtime(*service, 1).status.report_status, "");
    EXPECT_EQ(Reasons(log), std::vector<std::string>{"report_result_persistence_failed"});
    service->Stop(std::chrono::milliseconds(0));

    // A camera on another night meanwhile: the row is written, the status not.
    night = Night(camera, "2024-06-10");
    row = StoredCandidate((dir / "cam1" / "second.png").string());
    auto moved = WithReport([](const AstrometryReportInput&, std::string*) { return true; });
    ASSERT_TRUE(moved->Start(nullptr));
    // No longer the night being reported on, so the outcome belongs to the row but not to this
    // runtime.
    Edit(*moved, 1, [&](CameraState& s) { s.night_id = night.id + 100; });
    log.Clear();
    moved->GenerateSelectedReportBestEffort(1, night.id, row, root);
    EXPECT_EQ(ReportColumns()[1], "generated");
    EXPECT_EQ(Runtime(*moved, 1).status.report_status, "");
    // The report counts as generated although the camera's status was not touched.
    EXPECT_EQ(Reasons(log), std::vector<std::string>{"report_generated"});

    // A camera the service no longer holds: the row is written, nothing logged.
    moved->DiscardRuntimeCamera(1);
    log.Clear();
    moved->GenerateSelectedReportBestEffort(1, night.id, row, root);
    EXPECT_TRUE(Reasons(log).empty());
}

}  // namespace
