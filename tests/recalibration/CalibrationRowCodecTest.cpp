// The encoding of a plate solution in a calibration row and its reading back.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

#include "PersistenceFixture.h"
#include "recalibration/CalibrationRowCodec.h"

namespace {

using namespace ov;

// Checks the conversion between a plate solution snapshot and a calibration row in both
// directions. ApplySnapshotToCalibration writes the solution into the row's columns and a JSON
// document; SnapshotFromCalibrationRow starts from the columns and lets the document's pointing
// members override them. The Read helper supplies fixed column values, so a result shows which of
// the two sources it came from. Documents with wrong types or broken syntax must end in an
// exception.
TEST(CalibrationRowCodecTest, GoldenParamsDocument)
{
    CalibrationSnapshot snapshot;
    snapshot.solution.pointing.ra0_rad = 1.5;
    snapshot.solution.pointing.dec0_rad = 0.5;
    // The document keeps radians while the roll_deg column holds degrees, so a quarter turn
    // appears as 1.5707963267948966 in one and 90 in the other.
    snapshot.solution.pointing.roll_rad = std::numbers::pi / 2;
    snapshot.solution.pointing.scale_x = 90.0;
    snapshot.solution.pointing.scale_y = 90.0;
    snapshot.image_width = 640;
    snapshot.image_height = 480;
    CameraCalibration row;
    ApplySnapshotToCalibration(snapshot, row);
    // Compared as text, so key order, number format and the presence of empty lists are all part
    // of the stored form.
    EXPECT_EQ(row.params_json,
              R"({"distortion":{"asymmetry_corr":false,"equal_aspect":true,"force_distortion_centre":false,)"
              R"("params":[],"params_fwd_x":[],"params_fwd_y":[],"params_rev_x":[],"params_rev_y":[],"type":0},)"
              R"("pointing":{"alt_center_rad":0.0,"az_center_rad":0.0,"dec0_rad":0.5,"f_scale_px_per_deg":0.0,)"
              R"("hour_angle_ref_rad":0.0,"pos_angle_ref_rad":0.0,"ra0_rad":1.5,"ref_time_unix":0.0,)"
              R"("roll_rad":1.5707963267948966,"rotation_from_horiz_rad":0.0,"scale_x":90.0,"scale_y":90.0}})");
    EXPECT_EQ(row.model, "pointing_only");
    EXPECT_DOUBLE_EQ(row.roll_deg, 90.0);
    EXPECT_EQ(row.center_ra, 1.5);
    EXPECT_EQ(row.image_width, 640);
    EXPECT_EQ(row.image_height, 480);
    EXPECT_EQ(row.camera_id, -1) << "a column outside the solution was touched";
}

TEST(CalibrationRowCodecTest, PolynomialModelStoresThirteenCoefficients)
{
    CalibrationSnapshot snapshot = test::UsableSnapshot(1);
    // Only the type is changed; the coefficient lists are brought to the length this model needs
    // when the row is written.
    snapshot.solution.distortion.type = 4;
    CameraCalibration row;
    ApplySnapshotToCalibration(snapshot, row);
    EXPECT_EQ(row.model, "poly3+radial3");
    const auto doc = nlohmann::json::parse(row.params_json);
    for (const char* key : {"params_fwd_x", "params_fwd_y", "params_rev_x", "params_rev_y"}) {
        EXPECT_EQ(doc["distortion"][key].size(), 13u) << key;
    }
    // The combined list is twice thirteen long.
    EXPECT_EQ(doc["distortion"]["params"].size(), 26u);
}

// Reads a row with the given columns and document back into a snapshot.
CalibrationSnapshot Read(const std::string& paramsJson, double rollDeg = 0.0, double scale = 100.0)
{
    CameraCalibration row;
    row.id = 5;
    row.camera_id = 2;
    row.center_ra = 0.25;
    row.center_dec = 0.125;
    row.roll_deg = rollDeg;
    row.scale_x = scale;
    row.scale_y = scale;
    row.ref_time = 1000.0;
    row.params_json = paramsJson;
    // The image size comes from these arguments, as the row's own size columns are not set here.
    return SnapshotFromCalibrationRow(row, 800, 600);
}

TEST(CalibrationRowCodecTest, ReadingDocumentsOfEveryForm)
{
    struct Case {
        const char* what;
        std::string json;
        std::function<void(const CalibrationSnapshot&)> check;
    };
    const std::vector<Case> cases = {
        {"empty document: columns only, code 0", "",
         [](const CalibrationSnapshot& s) {
             EXPECT_EQ(s.solution.distortion.type, 0);
             // 0.25 is the center_ra column, used because the document has no value to override
             // it.
             EXPECT_EQ(s.solution.pointing.ra0_rad, 0.25);
             EXPECT_EQ(s.solution.pointing.ref_time_unix, 1000.0);
             EXPECT_EQ(s.solution.pointing.f_scale_px_per_deg, 0.0);
             EXPECT_TRUE(s.solution.converged);
             EXPECT_EQ(s.calibration_id, 5);
             EXPECT_EQ(s.camera_id, 2);
             EXPECT_EQ(s.image_width, 800);
         }},
        {"solution-wrapped pointing", R"({"solution":{"pointing":{"ra0_rad":0.5}}})",
         [](const CalibrationSnapshot& s) {
             EXPECT_EQ(s.solution.pointing.ra0_rad, 0.5);
             // Members override one by one: ra0_rad came from the document, while dec0_rad,
             // missing there, keeps the column's 0.125.
             EXPECT_EQ(s.solution.pointing.dec0_rad, 0.125);
             EXPECT_EQ(s.solution.distortion.type, 0);
         }},
        {"older form", R"({"distortion_type":1,"distortion_params":[0.1,0.2,0.3]})",
         [](const CalibrationSnapshot& s) {
             EXPECT_EQ(s.solution.distortion.type, 1);
             // The single list of the older form ends up both in params_rev_x and in the combined
             // params.
             EXPECT_EQ(s.solution.distortion.params_rev_x, (std::vector<double>{0.1, 0.2, 0.3}));
             EXPECT_EQ(s.solution.distortion.params, (std::vector<double>{0.1, 0.2, 0.3}));
         }},
        {"type 4 with further members", R"({"distortion":{"type":4},"rms_px":99,"pointing":{"scale_x":7}})",
         [](const CalibrationSnapshot& s) {
             EXPECT_EQ(s.solution.distortion.type, 4);
             // The document names no coefficients, so reading fills the list up to the model's
             // thirteen.
             EXPECT_EQ(s.solution.distortion.params_rev_y.size(), 13u);
             EXPECT_EQ(s.solution.rms_px, 0.0) << "statistics come from the columns";
             EXPECT_EQ(s.solution.pointing.scale_x, 7.0);
             // The document gives only scale_x, so scale_y keeps the column's 100 and the two axes
             // differ.
             EXPECT_EQ(s.solution.pointing.scale_y, 100.0);
         }},
    };
    for (const Case& c : cases) {
        // Adds the case's description to a failure message, which would otherwise only point into
        // a shared lambda.
        SCOPED_TRACE(c.what);
        c.check(Read(c.json));
    }
}

TEST(CalibrationRowCodecTest, WrongTypesFailWithTheLibrarysMessage)
{
    struct Case {
        std::string json;
        std::string fragment;
    };
    // Values are not converted: a number in quotes or a 1 for a boolean is an error. The two type
    // codes lie just outside their limits: 4294967296 is 2^32, which would become 0 if cut to 32
    // bits, and -2147483649 is one below the smallest 32-bit integer.
    const std::vector<Case> cases = {
        {R"({"pointing":{"scale_x":"2"}})", "type must be number, but is string"},
        {R"({"distortion":{"equal_aspect":1}})", "type must be boolean, but is number"},
        {R"([1,2])", "cannot use value() with array"},
        {R"({"distortion":{"type":4294967296}})", "outside the 32-bit range"},
        {R"({"distortion":{"type":-2147483649}})", "outside the 32-bit range"},
        {R"({not json)", "parse error"},
    };
    for (const Case& c : cases) {
        try {
            Read(c.json);
            // Reached only when no exception was thrown; it records a failure without stopping, so
            // the remaining cases still run.
            ADD_FAILURE() << c.json << " was read";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << c.json << ": " << e.what();
        }
    }
}

TEST(CalibrationRowCodecTest, RollRoundTripsThroughDegrees)
{
    // With an empty document the angle can come only from the roll_deg column, which tests the
    // conversion from degrees.
    const CalibrationSnapshot s = Read("", 90.0);
    EXPECT_DOUBLE_EQ(s.solution.pointing.roll_rad, std::numbers::pi / 2);
}

TEST(CalibrationRowCodecTest, SnapshotRowSnapshotRoundTrip)
{
    CalibrationSnapshot snapshot = test::UsableSnapshot(3, 1280, 720);
    snapshot.solution.pointing.hour_angle_ref_rad = 1.25;
    snapshot.solution.photom_valid = true;
    snapshot.solution.mag_lev = 8.5;
    CameraCalibration row;
    // The ids are set by hand because they belong to the row and not to the solution being
    // written.
    row.id = 11;
    row.camera_id = 3;
    ApplySnapshotToCalibration(snapshot, row);
    const CalibrationSnapshot back = SnapshotFromCalibrationRow(row, row.image_width, row.image_height);
    const auto& p = snapshot.solution.pointing;
    const auto& q = back.solution.pointing;
    EXPECT_EQ(q.ra0_rad, p.ra0_rad);
    // Exact equality is expected, because the document carries the angle in radians and spares it
    // the trip through degrees.
    EXPECT_EQ(q.roll_rad, p.roll_rad);
    EXPECT_EQ(q.scale_y, p.scale_y);
    EXPECT_EQ(q.hour_angle_ref_rad, 1.25);
    DistortionModel normalised = snapshot.solution.distortion;
    // The stored model comes back in normalised form, so the original must be normalised too
    // before the lists can be compared.
    NormalizeDistortionModel(normalised, 0, 0);
    EXPECT_EQ(back.solution.distortion.params, normalised.params);
    EXPECT_EQ(back.solution.distortion.type, 1);
    EXPECT_EQ(back.solution.rms_px, snapshot.solution.rms_px);
    EXPECT_EQ(back.solution.inliers, 40);
    EXPECT_TRUE(back.solution.photom_valid);
    EXPECT_EQ(back.solution.mag_lev, 8.5);
    EXPECT_TRUE(back.solution.converged);
    EXPECT_EQ(back.image_width, 1280);
    // The id is taken from the row that was read, 11 here.
    EXPECT_EQ(back.calibration_id, 11);
}

}  // namespace
