/*
 * Pins down the configuration records as plain values: what they hold when built empty or from a
 * missing file, what copying and moving does to them, and what the recalibration setters store.
 * Two sample builders fill records with values that differ from the defaults, and the copy and
 * move tests start from them. The move tests hand source and target to shared helpers, because a
 * moved-from record has a fixed expected state here too. The defaults are compared exactly, so
 * changing one in the records means changing it here.
 */
#include "config/Config.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace ov {
namespace {

TEST(ConfigRecords, BareConfigDefaults)
{
    // Built without a path, the record leaves data, db, webroot and webaddr empty. The constructor
    // that takes a path gives them usable values even when the file is missing, so the two sets of
    // defaults differ and are pinned in separate tests.
    const Config c;
    EXPECT_EQ(c.id, -1);
    EXPECT_EQ(c.data, "");
    EXPECT_EQ(c.db, "");
    EXPECT_EQ(c.webroot, "");
    EXPECT_EQ(c.webaddr, "");
    EXPECT_EQ(c.skyfit_solver_type, "");
    EXPECT_EQ(c.classifier_type, "");
    // Option texts start as an empty JSON object, not as empty text, so they can be parsed as JSON
    // straight away.
    EXPECT_EQ(c.classifier_options, "{}");
    EXPECT_EQ(c.video_reader_type, "");
    EXPECT_EQ(c.video_reader_options, "{}");
    EXPECT_EQ(c.skyfit_solver_options, "{}");
    // The f suffix matters: 0.55 has no exact binary form, so the float member would compare
    // unequal to the double literal 0.55.
    EXPECT_EQ(c.detConf, 0.55f);
    EXPECT_EQ(c.showerMaxRadiantSepDeg, 7.5f);
    EXPECT_EQ(c.showerScoreHeightWeight, 0.1f);
    EXPECT_TRUE(c.overlayWatermark);
    EXPECT_EQ(c.font_scale, 0.0f);
    EXPECT_EQ(c.filedet_mask, "");
    EXPECT_EQ(c.storage_layout, "yyyymmdd");
    EXPECT_EQ(c.storage_subdir_format, "YYYY/YYYYMM/YYYYMMDD");
    EXPECT_TRUE(c.cameras.empty());
    EXPECT_EQ(c.plugin_dir, "");
}

TEST(ConfigRecords, FileConstructorDefaultsFromAMissingFile)
{
    test::TempDir tmp;
    // The capture has to exist before the Config is constructed, because the message is logged
    // inside the constructor.
    test::LogCapture log;
    const Config c((tmp / "missing.json").string());
    // Comparing the whole list checks two things at once: the wording with the full path, and that
    // the missing file causes exactly one message.
    EXPECT_EQ(log.Texts(),
              std::vector<std::string>{"Fail to load config : file not exists: " + (tmp / "missing.json").string()});
    EXPECT_EQ(c.id, -1);
    // The fallback values apply although no file was read. A caller therefore cannot tell a failed
    // load from the record alone; the log message is the visible sign.
    EXPECT_EQ(c.data, "/");
    EXPECT_EQ(c.db, "ov.db");  // not resolved: nothing was read
    EXPECT_EQ(c.webroot, "/");
    EXPECT_EQ(c.webaddr, "0.0.0.0");
    EXPECT_EQ(c.webport, 8080);
    EXPECT_EQ(c.classifier_options, "{}");
    EXPECT_EQ(c.detConf, 0.55f);
    EXPECT_EQ(c.storage_layout, "yyyymmdd");
    EXPECT_EQ(c.storage_subdir_format, "YYYY/YYYYMM/YYYYMMDD");
    EXPECT_TRUE(c.cameras.empty());
    EXPECT_EQ(c.filedet_mask, "");
    EXPECT_EQ(c.plugin_dir, "");
}

TEST(ConfigRecords, StationAndMemoryMonitorDefaults)
{
    const StationCfg s;
    EXPECT_EQ(s.id, -1);
    EXPECT_EQ(s.name, "MySite");
    // The station values are floats, but each of these numbers has an exact binary form.
    EXPECT_EQ(s.longitude, 110.0f);
    EXPECT_EQ(s.latitude, 23.0f);
    EXPECT_EQ(s.altitude, 20.0f);
    EXPECT_EQ(s.utcoffset, 8.0f);

    const MemoryMonitorCfg m;
    EXPECT_TRUE(m.enabled);
    EXPECT_EQ(m.interval_ms, 1000);
    EXPECT_EQ(m.rss_warn_mb, 1536);
    EXPECT_EQ(m.rss_critical_mb, 2048);
    EXPECT_EQ(m.swap_warn_mb, 128);
    EXPECT_EQ(m.growth_warn_mb, 200);
    EXPECT_EQ(m.growth_window_sec, 30);
    EXPECT_EQ(m.log_cooldown_sec, 30);

    const CamStorageCfg st;
    EXPECT_EQ(st.outputDir, "");
    EXPECT_EQ(st.cameraLabel, "");
    EXPECT_EQ(st.configSnapshotPath, "");
    // Both storage registries are shared globals, so they are read under storage_mtx, and the
    // guard holds it until the test ends. The emptiness checks also rely on no earlier test in the
    // same process leaving entries behind.
    const std::lock_guard lock(storage_mtx);
    EXPECT_TRUE(live_storage.empty());
    EXPECT_TRUE(filedet_storage.empty());
}

TEST(ConfigRecords, CameraDefaults)
{
    const CamCfg c;
    EXPECT_FALSE(c.singleThd);
    EXPECT_FALSE(c.color);
    EXPECT_EQ(c.id, -1);
    EXPECT_EQ(c.width, 0);
    EXPECT_EQ(c.height, 0);
    EXPECT_EQ(c.fps, 30);
    EXPECT_TRUE(c.exposureAuto);
    EXPECT_EQ(c.exposureMs, 10.0);
    EXPECT_TRUE(c.gainAuto);
    EXPECT_EQ(c.gain, 0);
    EXPECT_EQ(c.denoise, 0);
    EXPECT_EQ(c.maxDetSize, 0);
    EXPECT_EQ(c.brightThreshold, 15);
    EXPECT_EQ(c.regionWidthThresh, 5);
    EXPECT_EQ(c.objectsLimit, 32);
    EXPECT_EQ(c.motionChainLimit, 128);
    EXPECT_EQ(c.motionChainHeadingTol, -1.0f);
    // The literal is unsigned to match the member, which avoids a comparison between signed and
    // unsigned values inside the macro.
    EXPECT_EQ(c.skip, 0u);
    EXPECT_EQ(c.speedLimit, 15.0f);
    EXPECT_EQ(c.minLength, 5.0f);
    EXPECT_EQ(c.timeLimit, 5.0f);
    EXPECT_EQ(c.linkAngleThresh, 45.0f);
    EXPECT_EQ(c.downscale, 0.0f);
    EXPECT_EQ(c.timeDelay, 0.0f);
    EXPECT_EQ(c.bufferTime, 1.0f);
    EXPECT_TRUE(c.strictConnectivity);
    EXPECT_EQ(c.minAspectRatio, 0.0f);
    EXPECT_EQ(c.accumFrames, 2);
    EXPECT_EQ(c.adaptiveThreshK, 0.0f);
    EXPECT_FALSE(c.allowTooShortRescue);
    // As with the other fractions that binary cannot hold exactly, the float suffix is needed for
    // equality.
    EXPECT_EQ(c.maxDeviationRatio, 0.15f);
    EXPECT_TRUE(c.accumBeforeBinarize);
    EXPECT_EQ(c.bboxDominance, 1.5f);
    EXPECT_EQ(c.bboxMinRatio, 0.25f);
    EXPECT_EQ(c.monotonicMaxBacktrack, 0.25f);
    EXPECT_EQ(c.speedCVMax, 1.2f);
    EXPECT_EQ(c.persistenceAngleTol, 25.0f);
    EXPECT_EQ(c.hitAccumIncrement, 8);
    EXPECT_EQ(c.hitAccumDecay, 2);
    EXPECT_EQ(c.hitAccumDecayInterval, 25);
    EXPECT_EQ(c.hitSuppressThreshold, 96);
    // Pointers are listed so that the loop reads the members of c in place without copying
    // strings. A failure reports only the text found, not which member held it.
    for (const std::string* text :
         {&c.type, &c.device, &c.format, &c.mask, &c.dark, &c.flat, &c.builtinDebugDir, &c.outDir, &c.calibModel,
          &c.layout, &c.subdir_format, &c.name, &c.detector_type, &c.video_exporter_type})
        EXPECT_EQ(*text, "");
    // These three texts stay out of the loop above because their default is "{}" and not empty.
    EXPECT_EQ(c.camera_plugin_options, "{}");
    EXPECT_EQ(c.detector_options, "{}");
    EXPECT_EQ(c.video_exporter_options, "{}");
    EXPECT_FALSE(c.builtinDebug);
    EXPECT_FALSE(c.calibEnabled);
    EXPECT_EQ(c.activeCalibrationId, -1);
    // A braced list in a range-based for needs one element type, so this line compiles only while
    // the six members share a type. A member of another type needs a check of its own.
    for (double v : {c.calibRmsPx, c.calibCenterRa, c.calibCenterDec, c.calibRollDeg, c.calibScaleX, c.calibScaleY})
        EXPECT_EQ(v, 0.0);
    EXPECT_EQ(c.fovHorizDeg, 90.0);
    EXPECT_EQ(c.fovVertDeg, 0.0);
    EXPECT_EQ(c.azimuthDeg, 0.0);
    EXPECT_EQ(c.elevationDeg, 45.0);
    EXPECT_FALSE(c.daytimeDetect);
    // Only two recalibration defaults are sampled here.
    EXPECT_EQ(c.autoRecalibration.min_stars, 20);
    EXPECT_EQ(c.autoRecalibration.queue_capacity, 2);
}

TEST(ConfigRecords, CameraCalibrationDefaults)
{
    // Binding a reference to a member of a temporary keeps the whole temporary CamCfg alive as
    // long as the reference. That holds for direct member access only: through a function
    // returning a reference, k would dangle after this line.
    const CamCalibrationCfg& k = CamCfg().calibration;
    EXPECT_EQ(k.version, 1);
    EXPECT_FALSE(k.enabled);
    EXPECT_FALSE(k.hasSolution);
    const PlateCalibSolution& s = k.solution;
    const PlatePointingModel& p = s.pointing;
    // The embedded solution's scales are 1, unlike the flat summary's 0.
    EXPECT_EQ(p.scale_x, 1.0);
    EXPECT_EQ(p.scale_y, 1.0);
    // f_scale_px_per_deg is 0 in a fresh record even though both scales are 1, so the default
    // record does not hold a consistent model. The saved file gets a value worked out from the
    // scale instead.
    for (double v : {p.ra0_rad, p.dec0_rad, p.roll_rad, p.ref_time_unix, p.pos_angle_ref_rad, p.rotation_from_horiz_rad,
                     p.az_center_rad, p.alt_center_rad, p.hour_angle_ref_rad, p.f_scale_px_per_deg})
        EXPECT_EQ(v, 0.0);
    const DistortionModel& d = s.distortion;
    EXPECT_EQ(d.type, 0);
    // An undistorted model (type 0) carries no coefficients. The five lists share one expectation,
    // so a failure does not say which list was filled.
    EXPECT_TRUE(d.params.empty() && d.params_fwd_x.empty() && d.params_fwd_y.empty() && d.params_rev_x.empty() &&
                d.params_rev_y.empty());
    EXPECT_TRUE(d.equal_aspect);
    EXPECT_FALSE(d.force_distortion_centre);
    EXPECT_FALSE(d.asymmetry_corr);
    EXPECT_EQ(s.rms_px, 0.0);
    EXPECT_EQ(s.rms_arcsec, 0.0);
    EXPECT_EQ(s.inliers, 0);
    EXPECT_EQ(s.total, 0);
    EXPECT_FALSE(s.converged);
    EXPECT_EQ(s.mag_lev, 0.0);
    // This value and gamma_est are the photometric defaults that are not zero, so clearing a
    // solution by zeroing it does not give the default solution.
    EXPECT_EQ(s.vignetting_coeff, 0.001);
    EXPECT_EQ(s.mag_lev_stddev, 0.0);
    EXPECT_EQ(s.gamma_est, 1.0);
    EXPECT_EQ(s.color_term, 0.0);
    EXPECT_FALSE(s.photom_valid);
}

// Each value set here differs from the CamCfg default (gain 12 against 0, speedLimit 21.5 against
// 15, min_stars 44 against 20), so a copy or move that drops a member shows up.
// camera_plugin_options keeps its default "{}" because the move checks use the change from "{}" to
// empty text.
CamCfg SampleCamera()
{
    CamCfg cam;
    cam.id = 7;
    cam.name = "north";
    cam.device = "/dev/video0";
    cam.gain = 12;
    cam.speedLimit = 21.5f;
    cam.calibration.enabled = true;
    cam.calibration.solution.rms_px = 0.25;
    cam.calibration.solution.distortion.type = 1;
    // Two of the coefficient lists are filled, with different lengths, so that mixing them up in a
    // copy or move would not go unnoticed.
    cam.calibration.solution.distortion.params_fwd_x = {1.0, 2.0, 3.0};
    cam.calibration.solution.distortion.params_rev_y = {4.0};
    cam.autoRecalibration.min_stars = 44;
    return cam;
}

Config SampleConfig()
{
    Config cfg;
    cfg.data = "/srv/events";
    cfg.webport = 9090;
    cfg.classifier_options = R"({"a":1})";
    cfg.station.name = "Ridge";
    cfg.station.latitude = 45.5f;
    cfg.memory_monitor.interval_ms = 250;
    // Both cameras start out identical. The id 8 given to the second one afterwards makes their
    // order checkable.
    cfg.cameras = {SampleCamera(), SampleCamera()};
    cfg.cameras[1].id = 8;
    return cfg;
}

TEST(ConfigRecords, CopyIsDeepAndMemberWise)
{
    Config original = SampleConfig();
    Config copy(original);
    // The record is constructed first and assigned on the next line on purpose. Written as one
    // statement, it would call the copy constructor again and leave copy assignment untested.
    Config assigned;
    assigned = original;
    for (const Config* c : {&copy, &assigned}) {
        EXPECT_EQ(c->data, "/srv/events");
        EXPECT_EQ(c->webport, 9090);
        EXPECT_EQ(c->station.name, "Ridge");
        EXPECT_EQ(c->memory_monitor.interval_ms, 250);
        // This has to stop the test on a wrong size, because the next lines index the list.
        ASSERT_EQ(c->cameras.size(), 2u);
        EXPECT_EQ(c->cameras[1].id, 8);
        EXPECT_EQ(c->cameras[0].calibration.solution.distortion.params_fwd_x, (std::vector<double>{1.0, 2.0, 3.0}));
        EXPECT_EQ(c->cameras[0].autoRecalibration.min_stars, 44);
    }
    // Changing the copy leaves the original alone.
    copy.cameras[0].calibration.solution.distortion.params_fwd_x[0] = 9.0;
    copy.cameras[0].name = "changed";
    // If the nested vector were shared between the records, the 9.0 written through the copy would
    // appear here.
    EXPECT_EQ(original.cameras[0].calibration.solution.distortion.params_fwd_x[0], 1.0);
    EXPECT_EQ(original.cameras[0].name, "north");
}

// After a move the source's texts and vectors are empty and its numbers and
// flags unchanged; the target holds everything.
void ExpectMovedFromCamera(const CamCfg& from)
{
    // The standard leaves a moved-from string valid but unspecified, so these checks ask for more
    // than it promises. Code that relies on the texts being empty depends on this test.
    EXPECT_EQ(from.name, "");
    EXPECT_EQ(from.device, "");
    // The text becomes empty and does not return to "{}". A moved-from camera is therefore not a
    // default camera and needs new values before it is used again.
    EXPECT_EQ(from.camera_plugin_options, "");
    EXPECT_TRUE(from.calibration.solution.distortion.params_fwd_x.empty());
    EXPECT_TRUE(from.calibration.solution.distortion.params_rev_y.empty());
    // The numbers stay behind, so a moved-from camera still shows id 7. An id alone does not tell
    // whether a record still holds its texts.
    EXPECT_EQ(from.id, 7);
    EXPECT_EQ(from.gain, 12);
    EXPECT_EQ(from.speedLimit, 21.5f);
    EXPECT_TRUE(from.calibration.enabled);
    EXPECT_EQ(from.calibration.solution.rms_px, 0.25);
    EXPECT_EQ(from.calibration.solution.distortion.type, 1);
    EXPECT_EQ(from.autoRecalibration.min_stars, 44);
}

void ExpectSampleCamera(const CamCfg& to)
{
    EXPECT_EQ(to.name, "north");
    EXPECT_EQ(to.device, "/dev/video0");
    EXPECT_EQ(to.camera_plugin_options, "{}");
    EXPECT_EQ(to.calibration.solution.distortion.params_fwd_x, (std::vector<double>{1.0, 2.0, 3.0}));
    EXPECT_EQ(to.gain, 12);
}

TEST(ConfigRecords, CameraMoveEmptiesTextsAndVectorsKeepsNumbers)
{
    CamCfg a = SampleCamera();
    CamCfg b(std::move(a));
    // Reading a after the move is intended here; its state is what the helper checks.
    ExpectMovedFromCamera(a);
    ExpectSampleCamera(b);

    CamCfg c;
    // Move assignment onto an existing record is tested apart from move construction. The line
    // above has already shown that b is complete, so a fault found now belongs to the assignment.
    c = std::move(b);
    ExpectMovedFromCamera(b);
    ExpectSampleCamera(c);
}

void ExpectConfigMoved(const Config& from, const Config& to)
{
    EXPECT_EQ(from.data, "");
    // The default is "{}", so the empty text shows that the source was emptied and not reset.
    EXPECT_EQ(from.classifier_options, "");
    EXPECT_EQ(from.station.name, "");
    EXPECT_TRUE(from.cameras.empty());
    EXPECT_EQ(from.webport, 9090);
    // The station keeps its latitude while losing its name, which shows that nested records follow
    // the same rule as the outer one.
    EXPECT_EQ(from.station.latitude, 45.5f);
    EXPECT_EQ(from.memory_monitor.interval_ms, 250);
    EXPECT_EQ(to.data, "/srv/events");
    EXPECT_EQ(to.classifier_options, R"({"a":1})");
    // A fatal check like this needs a function returning void. It leaves only this helper, so the
    // calling test goes on to its next step.
    ASSERT_EQ(to.cameras.size(), 2u);
    ExpectSampleCamera(to.cameras[0]);
}

TEST(ConfigRecords, ConfigMoveEmptiesTextsAndCameraList)
{
    Config a = SampleConfig();
    Config b(std::move(a));
    ExpectConfigMoved(a, b);

    Config c;
    c = std::move(b);
    ExpectConfigMoved(b, c);
}

TEST(ConfigRecords, RecalibrationAccessorsReadAndWriteWithoutChecks)
{
    CamCfg c;
    // The values include ones that NormalizeCameraConfig would change, such as 40 grid cells or a
    // queue capacity of -1. The setters keep them as given, so ranges are enforced only once the
    // record is normalised. Whole numbers differ among themselves, and so do the fractional ones,
    // so an accessor wired to a wrong member of the same kind is noticed.
    c.SetAutoRecalibrationEnabled(true);
    c.SetAutoRecalibrationMinStars(-5);
    c.SetAutoRecalibrationMinInliers(1);
    c.SetAutoRecalibrationMinInlierRatio(1.5);
    c.SetAutoRecalibrationMinGridCells(40);
    c.SetAutoRecalibrationInitialRadiusPx(-2.0);
    c.SetAutoRecalibrationFinalRadiusPx(99.0);
    c.SetAutoRecalibrationMinImprovement(2.0);
    c.SetAutoRecalibrationMaxCenterShiftPx(0.0);
    c.SetAutoRecalibrationMaxEdgeShiftPx(-1.0);
    c.SetAutoRecalibrationMaxMaskedFraction(7.0);
    c.SetAutoRecalibrationMinCandidates(0);
    c.SetAutoRecalibrationMinSpanMinutes(-9);
    c.SetAutoRecalibrationClusterRadiusPx(0.5);
    c.SetAutoRecalibrationClusterMajority(3.0);
    c.SetAutoRecalibrationQueueCapacity(-1);

    // Some settings are read through this reference as well as through their getter. Getters alone
    // would pass if a setter and its getter shared the same wrong member.
    const EventRecalibrationConfig& s = c.autoRecalibration;
    EXPECT_TRUE(s.enabled && c.GetAutoRecalibrationEnabled());
    EXPECT_EQ(s.min_stars, -5);
    EXPECT_EQ(c.GetAutoRecalibrationMinStars(), -5);
    EXPECT_EQ(c.GetAutoRecalibrationMinInliers(), 1);
    EXPECT_EQ(c.GetAutoRecalibrationMinInlierRatio(), 1.5);
    EXPECT_EQ(s.min_grid_cells, 40);
    EXPECT_EQ(c.GetAutoRecalibrationMinGridCells(), 40);
    EXPECT_EQ(c.GetAutoRecalibrationInitialRadiusPx(), -2.0);
    EXPECT_EQ(s.final_radius_px, 99.0);
    EXPECT_EQ(c.GetAutoRecalibrationFinalRadiusPx(), 99.0);
    EXPECT_EQ(c.GetAutoRecalibrationMinImprovement(), 2.0);
    EXPECT_EQ(c.GetAutoRecalibrationMaxCenterShiftPx(), 0.0);
    EXPECT_EQ(c.GetAutoRecalibrationMaxEdgeShiftPx(), -1.0);
    EXPECT_EQ(c.GetAutoRecalibrationMaxMaskedFraction(), 7.0);
    EXPECT_EQ(c.GetAutoRecalibrationMinCandidates(), 0);
    EXPECT_EQ(s.min_span_minutes, -9);
    EXPECT_EQ(c.GetAutoRecalibrationMinSpanMinutes(), -9);
    EXPECT_EQ(c.GetAutoRecalibrationClusterRadiusPx(), 0.5);
    EXPECT_EQ(c.GetAutoRecalibrationClusterMajority(), 3.0);
    EXPECT_EQ(s.queue_capacity, -1);
    EXPECT_EQ(c.GetAutoRecalibrationQueueCapacity(), -1);
}

}  // namespace
}  // namespace ov
