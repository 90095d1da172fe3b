// Candidate records, promotion, activation, rollback, manual roots and
// lineage invalidation on real database files.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "PersistenceFixture.h"
#include "TextRows.h"
#include "recalibration/CalibrationSnapshotLoading.h"

namespace {

using namespace ov;
using nlohmann::json;
using test::QueryRows;
using Candidate = CameraAutoCalibrationCandidate;
using Status = RepositoryStatus;

// Runs the calibration repository's write operations against an SQLite file and compares
// whole-table dumps around the calls that must change nothing. The main fixture saves a root,
// opens a night on it, stores five qualified candidates and closes collection, so each test starts
// one call short of a promotion. A promotion fills the pending slot, activation or cancellation
// empties it, and a rollback needs the previous calibration that an activation leaves behind. Most
// refusal tests run the same operation again once the obstacle is gone, which proves the refusal
// came from that obstacle. The later fixtures repeat the path from a station's start-up and
// interrupt a table of writing operations in three ways.
constexpr int kCamera = 2;

// The solution document the service writes into a qualified candidate.
json SolutionDocument(const PlateCalibSolution& base, double eventTime, const std::string& fingerprint)
{
    PlateCalibSolution s = base;
    // The promotion refuses a candidate whose distortion is not in canonical form, so the copy is
    // normalised before it is encoded.
    NormalizeDistortionModel(s.distortion, 0.0, 0.0);
    // Moves the pointing a little off the base, so that a promoted row can be told from its
    // parent: the promotion test expects center_ra to be the root's value plus exactly 0.001.
    s.pointing.ra0_rad += 0.001;
    // The reference time has to agree with the candidate's event_time. A candidate built for
    // 2002.0 whose column is then moved to 2002.5 is refused with solver_invariant_violation.
    s.pointing.ref_time_unix = eventTime;
    const json params = json::parse(EncodeCalibrationParams(s));
    // The quality figures join the encoded parameters in one flat object. The promotion stores
    // that whole object as the new row's params_json, figures included.
    json solution = params;
    solution["rms_px"] = 0.3;
    solution["rms_arcsec"] = 36.0;
    solution["inliers"] = 30;
    solution["total"] = 35;
    solution["converged"] = true;
    solution["mag_lev"] = s.mag_lev;
    solution["vignetting_coeff"] = s.vignetting_coeff;
    solution["mag_lev_stddev"] = s.mag_lev_stddev;
    solution["gamma_est"] = s.gamma_est;
    solution["color_term"] = s.color_term;
    solution["photom_valid"] = s.photom_valid;
    // The fingerprint stands beside the wrapped solution, not in it. With the wrapper present, a
    // fingerprint found only inside "solution" makes the document unreadable to the promotion.
    return json{{"root_fingerprint", fingerprint}, {"solution", solution}};
}

// Builds three observations with ids 0 to 2 and one match for each, so every obs_id resolves. Some
// tests damage the stored text by SQL replace() on fragments such as "obs_id":2 and "quality":0.5;
// changing these values here would turn those replacements into no-ops.
json DetailsDocument()
{
    json observations = json::array();
    json matches = json::array();
    for (int i = 0; i < 3; ++i) {
        observations.push_back({{"id", i},
                                {"x", 10.0 * i},
                                {"y", 5.0},
                                {"raw_x", 10.0 * i},
                                {"raw_y", 5.0},
                                {"flux", 100.0},
                                {"fwhm", 2.0},
                                {"snr", 20.0},
                                {"manual", false},
                                {"locked", false},
                                {"quality", 0.5}});
        matches.push_back({{"obs_id", i},
                           {"catalog_id", 100 + i},
                           {"weight", 1.0},
                           {"residual_dx", 0.1},
                           {"residual_dy", 0.1},
                           {"residual_px", 0.14},
                           {"residual_arcsec", 17.0}});
    }
    return json{{"observations", observations}, {"matches", matches}, {"catalog", json::array()}};
}

// A root with its state row, a "Finalizing" night and five candidates.
class LineageTest : public test::PersistenceTest {
protected:
    // The order follows the dependencies: the root needs the camera, the night records the root's
    // id and fingerprint, and the candidates name the night. A fatal failure here keeps the test
    // body from running on half a fixture.
    void SetUp() override
    {
        camera.id = kCamera;
        camera.name = "north";
        // The camera row has to be there first, because saving a manual root ends with an UPDATE
        // of the camera table.
        AddCamera(kCamera, "north");
        CalibrationSnapshot snapshot = test::UsableSnapshot(kCamera);
        CameraCalibration row;
        row.camera_id = kCamera;
        // Row and snapshot describe the same calibration, so the row is filled from the snapshot
        // and not by hand. Its source kind matters later: the manual root test saves this same
        // import again and expects it to be reused.
        ApplySnapshotToCalibration(snapshot, row);
        row.source_kind = "config_import";
        std::string error;
        // The call fills `root` with the stored id and fingerprint. Both serve afterwards as the
        // tokens that saves and promotions are compared against.
        ASSERT_TRUE(repository.SaveManualRoot(camera, row, snapshot, {}, {}, &root, &error)) << error;
        night = repository.GetOrCreateNight(kCamera, "2026-01-01", root.calibration_id, root.root_fingerprint, "solver",
                                            3, 1000.0);
        // Event times run from 2000.0 to 2004.0 in index order, so candidates[2] belongs to
        // 2002.0. Statements that restore a moved event time rely on that. The guard has to be a
        // callable that returns true; an empty one is rejected.
        for (int i = 0; i < 5; ++i) {
            const auto result = repository.SaveCandidateGuarded(Qualified(2000.0 + i), root.calibration_id,
                                                                root.root_fingerprint, [] { return true; });
            ASSERT_EQ(result.status, Status::Ok);
            candidates.push_back(result.candidate_id);
        }
        // A promotion is accepted from a finalizing night, not from a collecting one. The 5000.0
        // given here is the ended_at that the promotion must later leave as it is.
        ASSERT_TRUE(repository.MarkNightFinalizing(night.id, 5000.0, 0));
    }

    // Reads `night` and `root`, so both must be set before the first call. The event id is the
    // event time cut to an integer, for instance 2003 for 2003.0.
    Candidate Qualified(double eventTime)
    {
        Candidate c;
        c.night_id = night.id;
        c.camera_id = kCamera;
        c.event_id = static_cast<int32_t>(eventTime);
        c.event_time = eventTime;
        // Deliberately not in normal form: the stored path is expected to read events/e.png, with
        // the x/.. step folded away.
        c.image_path = (dir / "events/x/../e.png").string();
        c.image_width = 1920;
        c.image_height = 1080;
        c.status = "Qualified";
        // The same event time goes into the document and the column, which keeps the two in the
        // agreement that a promotion checks.
        c.solution_json = SolutionDocument(root.solution, eventTime, root.root_fingerprint).dump();
        c.details_json = DetailsDocument().dump();
        c.quality_json = R"({"accepted":true})";
        // One score for all, so the score cannot tell the five apart; the qualified listing is
        // still expected to begin with the first one saved.
        c.rank_score = 1.5;
        return c;
    }

    // Fixes the night, the base id and the fingerprint to the fixture's own values, leaving only
    // the candidate and the cluster map to vary. Cases that need a wrong night or token call the
    // repository directly.
    PromotionResult Promote(int candidate, std::unordered_map<int32_t, int32_t> clusters = {})
    {
        return repository.PromoteCandidateToPendingDetailed(night.id, candidate, root.calibration_id,
                                                            root.root_fingerprint, clusters);
    }

    // First cell of the first row. The at() calls throw on an empty result, so a query that finds
    // nothing fails the test instead of reading past the end.
    std::string Column(const std::string& sql) { return QueryRows(path, sql).at(0).at(0); }

    // Not const, because saving a manual root writes the new active calibration id back into this
    // record.
    CamCfg camera;
    CalibrationSnapshot root;
    CameraAutoCalibrationNight night;
    // Ids in the order of saving; the candidate at index i has the event time 2000.0 + i.
    std::vector<int32_t> candidates;
};

// Each refused save has one thing wrong with it. The tables are dumped once before the loop and
// once after it, so a trace left by any of the cases shows.
TEST_F(LineageTest, CandidateSaveStatuses)
{
    // A fresh collecting night of another key for the statuses.
    const auto open = repository.GetOrCreateNight(kCamera, "2026-01-02", root.calibration_id, root.root_fingerprint,
                                                  "solver", 3, 6000.0);
    // Hands out a fresh valid candidate of the open night each time, so that a change made for one
    // case does not reach another.
    const auto base = [&] {
        Candidate c = Qualified(7000.0);
        c.night_id = open.id;
        return c;
    };
    const auto always = [] { return true; };
    struct Case {
        const char* what;
        Candidate candidate;
        int expectedBase;
        std::string expectedFingerprint;
        std::function<bool()> guard;
        std::function<void()> hook;
        Status status;
    };
    // Status words are compared with their case: "qualified" is an invalid request although
    // "Qualified" is accepted.
    Candidate lower = base();
    lower.status = "qualified";
    Candidate noDetails = base();
    noDetails.details_json.clear();
    Candidate negative = base();
    negative.camera_id = -1;
    Candidate otherCamera = base();
    otherCamera.camera_id = 9;
    Candidate pendingNight = base();
    pendingNight.night_id = night.id;  // finalizing: accepted
    // An expected base of -1 and an empty expected fingerprint switch those comparisons off. Zero
    // does not: it counts as a real id, differs from the night's base and gives a conflict. The
    // guard cases show that false, an empty function and an exception all end as the same
    // rejection, while a throwing hook counts as a failure to persist.
    const std::vector<Case> cases = {
        {"lower-case status", lower, -1, "", always, {}, Status::InvalidRequest},
        {"qualified without details", noDetails, -1, "", always, {}, Status::InvalidRequest},
        {"negative camera", negative, -1, "", always, {}, Status::InvalidRequest},
        {"no night",
         [&] {
             Candidate c = base();
             c.night_id = 999;
             return c;
         }(),
         -1,
         "",
         always,
         {},
         Status::NotFound},
        {"another camera's night", otherCamera, -1, "", always, {}, Status::Conflict},
        {"other base", base(), root.calibration_id + 1, "", always, {}, Status::Conflict},
        {"base 0 is compared", base(), 0, "", always, {}, Status::Conflict},
        {"other fingerprint", base(), -1, "ffff", always, {}, Status::Conflict},
        {"guard false", base(), -1, "", [] { return false; }, {}, Status::GuardRejected},
        {"guard empty", base(), -1, "", {}, {}, Status::GuardRejected},
        {"guard throws", base(), -1, "", []() -> bool { throw std::runtime_error("x"); }, {}, Status::GuardRejected},
        {"hook throws", base(), -1, "", always, [] { throw std::runtime_error("hook"); }, Status::PersistenceFailed},
    };
    const std::string before = Dump();
    for (const Case& c : cases) {
        const auto result =
            repository.SaveCandidateGuarded(c.candidate, c.expectedBase, c.expectedFingerprint, c.guard, c.hook);
        EXPECT_EQ(result.status, c.status) << c.what;
        EXPECT_EQ(result.candidate_id, -1) << c.what;
    }
    EXPECT_EQ(Dump(), before) << "a failed save left something";

    // A rejected event with payloads and a non-finite figure is stored without them.
    Candidate rejected = base();
    // An id set by the caller is not used; the saved row must come back under another one.
    rejected.id = 7;
    rejected.status = "Rejected";
    rejected.reject_reason = "too_few_stars";
    // Both non-finite figures, this NaN and the infinity below, are read back as 0.0.
    rejected.masked_fraction = std::numeric_limits<double>::quiet_NaN();
    rejected.rank_score = std::numeric_limits<double>::infinity();
    const auto saved = repository.SaveCandidateGuarded(rejected, root.calibration_id, root.root_fingerprint, always);
    ASSERT_EQ(saved.status, Status::Ok);
    EXPECT_NE(saved.candidate_id, 7);
    EXPECT_EQ(QueryRows(path,
                        "SELECT solution_json, details_json, quality_json, masked_fraction, rank_score, "
                        "image_path FROM camera_auto_calibration_candidate WHERE id = " +
                            std::to_string(saved.candidate_id)),
              (test::TextRows{{"", "", R"({"accepted":true})", "0.0", "0.0", (dir / "events/e.png").string()}}));

    // Counters saturate and a negative one restarts at 0.
    db::Connection(path).Exec(
        "UPDATE camera_auto_calibration_night SET processed_count = 2147483647, "
        "qualified_count = -5 WHERE id = " +
        std::to_string(open.id));
    // The stored maximum 2147483647 stays where it is and does not wrap round, and the -5 becomes
    // 0, neither -4 nor 1. The 1 in rejected_count comes from the rejected save above.
    EXPECT_GE(repository.SaveCandidate(base(), -1, ""), 0);
    EXPECT_EQ(QueryRows(path,
                        "SELECT processed_count, qualified_count, rejected_count FROM "
                        "camera_auto_calibration_night WHERE id = " +
                            std::to_string(open.id)),
              (test::TextRows{{"2147483647", "0", "1"}}));
    // The unguarded call reports an invalid candidate by an exception, where the guarded one
    // answers InvalidRequest for the same record.
    EXPECT_THROW(repository.SaveCandidate(lower, -1, ""), std::invalid_argument);

    // The finalizing night still takes a late candidate; a pending one does not.
    EXPECT_EQ(repository.SaveCandidateGuarded(pendingNight, -1, "", always).status, Status::Ok);
}

// A limit of 0 yields nothing, and one far above the stock yields just the five that exist. With a
// limit of 3 the camera listing has to keep the newest events, 2004, 2003 and 2002, and not the
// first three saved.
TEST_F(LineageTest, CandidateListings)
{
    EXPECT_TRUE(repository.LoadQualifiedCandidates(night.id, 0).empty());
    const auto qualified = repository.LoadQualifiedCandidates(night.id, 100000);
    ASSERT_EQ(qualified.size(), 5u);
    EXPECT_EQ(qualified.front().id, candidates.front());
    const auto listed = repository.LoadCandidatesForCamera(kCamera, 3);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed.front().id, candidates.back()) << "newest first";
    EXPECT_TRUE(repository.LoadCandidatesForCamera(77, 3).empty());
}

// The query plan of every statement the listing `run` prepares on the
// repository's connection that reads the candidate table, one line per step.
std::vector<std::string> CandidatePlans(db::Connection& connection, const std::function<void()>& run)
{
    std::vector<std::string> statements;
    // SQLite takes a plain C function pointer, so the lambda may capture nothing and receives the
    // list through the context pointer. For a statement trace the last argument is the SQL text
    // with its placeholders unexpanded, which is why it can be explained below without binding
    // anything. The text is copied into a string because the pointer belongs to SQLite.
    const auto collect = [](unsigned, void* context, void*, void* text) {
        const std::string sql = static_cast<const char*>(text);
        if (sql.find("camera_auto_calibration_candidate") != std::string::npos) {
            static_cast<std::vector<std::string>*>(context)->push_back(sql);
        }
        return 0;
    };
    sqlite3_trace_v2(connection.Raw(), SQLITE_TRACE_STMT, collect, &statements);
    run();
    // The trace has to end before the loop below. The EXPLAIN statements run on the same
    // connection and name the candidate table too, so they would be appended to `statements` while
    // it is being iterated. The context also points to a local that is gone after the return.
    sqlite3_trace_v2(connection.Raw(), 0, nullptr, nullptr);
    std::vector<std::string> plans;
    for (const std::string& sql : statements) {
        std::string plan;
        // The readable description of a step is the last column of EXPLAIN QUERY PLAN; the ones
        // before it are numbers.
        for (const auto& step : QueryRows(connection, "EXPLAIN QUERY PLAN " + sql)) {
            plan += step.back() + "\n";
        }
        plans.push_back(plan);
    }
    return plans;
}

// Checks how the listings are executed, which their results cannot show: a full scan would return
// the same rows.
TEST_F(LineageTest, CandidateListingsReadThroughTheirIndexes)
{
    // A trace sees only the statements of its own connection, so this must be the one the
    // repository reads through. On another one the lists would stay empty and the size checks
    // below would fail.
    db::Connection& connection = db.Storage().Conn();
    const auto qualified =
        CandidatePlans(connection, [&] { EXPECT_EQ(repository.LoadQualifiedCandidates(night.id, 4097).size(), 5u); });
    ASSERT_EQ(qualified.size(), 1u);
    EXPECT_NE(qualified[0].find("USING INDEX camera_auto_calibration_candidate_night"), std::string::npos)
        << qualified[0];
    const auto listed =
        CandidatePlans(connection, [&] { EXPECT_EQ(repository.LoadCandidatesForCamera(kCamera, 3).size(), 3u); });
    ASSERT_EQ(listed.size(), 1u);
    // Read newest first along the index and stopped at the limit: no sort.
    EXPECT_NE(listed[0].find("USING INDEX camera_auto_calibration_candidate_camera_time"), std::string::npos)
        << listed[0];
    // SQLite names a temporary B-tree in the plan when it has to sort, so the absence of those
    // words shows that the index already delivers the order.
    EXPECT_EQ(listed[0].find("TEMP B-TREE"), std::string::npos) << listed[0];
}

// The cases follow the order of the checks, from the request over the night, the tokens and the
// candidate to the payload. Each one breaks one thing, expects its own status and word, and is
// mended before the next.
TEST_F(LineageTest, PromotionWordsInCheckOrderLeaveTheTables)
{
    const int selected = candidates[2];
    const std::string id = std::to_string(selected);
    const std::string cand = "UPDATE camera_auto_calibration_candidate SET ";
    const std::string where = " WHERE id = " + id;
    // All candidates were saved with the same details document, so copying that of candidates[0]
    // repairs whatever a case did to the selected one, even where the text was replaced as a
    // whole.
    const std::string sameDetails =
        cand + "details_json = (SELECT details_json FROM camera_auto_calibration_candidate WHERE id = " +
        std::to_string(candidates[0]) + ")" + where;
    // `arrange` and `undo` are SQL and may be empty, when the fault lies in the arguments that
    // `run` passes and there is nothing to mend.
    struct Case {
        const char* what;
        std::string arrange;  // breaks one thing
        std::string undo;     // mends it
        std::function<PromotionResult()> run;
        Status status;
        const char* reason;
    };
    // The returned lambda copies the map, since the parameter is gone by the time the case runs.
    // An empty map is accepted; one with entries must name the selected candidate, use no negative
    // cluster and hold only candidates that exist.
    const auto promote = [&](std::unordered_map<int32_t, int32_t> clusters = {}) {
        return [this, selected, clusters] { return Promote(selected, clusters); };
    };
    // Some values are chosen to catch a quiet conversion. 4294967298 is 2^32 + 2 and would shrink
    // to the valid id 2 in 32 bits, and 1e39 lies above the largest float, about 3.4e38. The
    // pattern "id":2 begins with its quotation mark, so it does not touch "obs_id":2. The broken
    // solution gets the two characters {x in front, and substr(..., 3), counting from 1, takes
    // exactly those off again.
    const std::vector<Case> cases = {
        {"negative night", "", "",
         [&] { return repository.PromoteCandidateToPendingDetailed(-1, selected, -1, "", {}); }, Status::InvalidRequest,
         "invalid_promotion_request"},
        {"no night", "", "", [&] { return repository.PromoteCandidateToPendingDetailed(999, selected, -1, "", {}); },
         Status::NotFound, "night_not_found"},
        {"collecting night", "UPDATE camera_auto_calibration_night SET state = 'Collecting'",
         "UPDATE camera_auto_calibration_night SET state = 'Finalizing'", promote(), Status::WrongState,
         "night_not_finalizing"},
        {"fingerprint differs in case", "", "",
         [&] {
             // The same fingerprint in capitals, with -1 as base id so that the fingerprint alone
             // decides. It has to match exactly, letter case included.
             std::string upper = root.root_fingerprint;
             for (char& c : upper) {
                 // toupper is undefined for negative values, which a plain char may hold, hence
                 // the step through unsigned char.
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             }
             return repository.PromoteCandidateToPendingDetailed(night.id, selected, -1, upper, {});
         },
         Status::Conflict, "finalization_token_changed"},
        {"no candidate", "", "", [&] { return Promote(999); }, Status::NotFound, "candidate_not_found"},
        {"rejected candidate", cand + "status = 'Rejected'" + where, cand + "status = 'Qualified'" + where, promote(),
         Status::WrongState, "candidate_not_qualified"},
        {"already pending", "UPDATE camera_calibration_state SET pending_calibration_id = 5",
         "UPDATE camera_calibration_state SET pending_calibration_id = -1", promote(), Status::Conflict,
         "calibration_state_changed"},
        {"bad solution json", cand + "solution_json = '{x' || solution_json" + where,
         cand + "solution_json = substr(solution_json, 3)" + where, promote(), Status::InvalidRequest,
         "invalid_candidate_payload"},
        {"base type 7", "UPDATE cameraCalibration SET params_json = replace(params_json, '\"type\":1', '\"type\":7')",
         "UPDATE cameraCalibration SET params_json = replace(params_json, '\"type\":7', '\"type\":1')", promote(),
         Status::InvalidRequest, "invalid_candidate_payload"},
        {"event time moved", cand + "event_time = 2002.5" + where, cand + "event_time = 2002.0" + where, promote(),
         Status::InvalidRequest, "solver_invariant_violation"},
        {"base width 0", "UPDATE cameraCalibration SET image_width = 0",
         "UPDATE cameraCalibration SET image_width = 1920", promote(), Status::InvalidRequest,
         "solver_invariant_violation"},
        {"cluster map without the candidate", "", "", promote({{candidates[0], 1}}), Status::InvalidRequest,
         "invalid_cluster_assignment"},
        {"cluster -1", "", "", promote({{selected, -1}}), Status::InvalidRequest, "invalid_cluster_assignment"},
        {"cluster of a missing candidate", "", "", promote({{selected, 0}, {999, 0}}), Status::InvalidRequest,
         "invalid_cluster_assignment"},
        {"match of a missing observation",
         cand + "details_json = replace(details_json, '\"obs_id\":2', '\"obs_id\":9')" + where, sameDetails,
         promote({{selected, 0}}), Status::InvalidRequest, "invalid_candidate_payload"},
        {"matches an object", cand + "details_json = '{\"observations\":[],\"matches\":{}}'" + where, sameDetails,
         promote(), Status::InvalidRequest, "invalid_candidate_payload"},
        {"quality beyond a float",
         cand + "details_json = replace(details_json, '\"quality\":0.5', '\"quality\":1e39')" + where, sameDetails,
         promote(), Status::InvalidRequest, "invalid_candidate_payload"},
        {"observation id beyond 32 bits",
         cand + "details_json = replace(details_json, '\"id\":2', '\"id\":4294967298')" + where, sameDetails, promote(),
         Status::InvalidRequest, "invalid_candidate_payload"},
        {"no matches member", cand + "details_json = '{\"observations\":[]}'" + where, sameDetails, promote(),
         Status::InvalidRequest, "invalid_candidate_payload"},
    };
    for (const Case& c : cases) {
        if (!c.arrange.empty()) {
            db::Connection(path).Exec(c.arrange);
        }
        // Taken after the damage was done, so the comparison shows only what the refused promotion
        // itself changed.
        const std::string before = Dump();
        const PromotionResult result = c.run();
        EXPECT_EQ(result.status, c.status) << c.what;
        EXPECT_EQ(result.reason, c.reason) << c.what;
        EXPECT_EQ(result.calibration_id, -1) << c.what;
        EXPECT_EQ(Dump(), before) << c.what;
        // Without the repair the faults would pile up, and a later case would be answered by the
        // word of an earlier check.
        if (!c.undo.empty()) {
            db::Connection(path).Exec(c.undo);
        }
    }
    EXPECT_EQ(Promote(selected).status, Status::Ok) << "every case was mended";
}

// The promotion reads the base row and the candidate's two documents before
// it writes anything; every refusal of those readers (each message of the
// readers, and the JSON library's own type and key errors) ends as one word
// and leaves the tables as they were.
TEST_F(LineageTest, PayloadsTheReadersRefuse)
{
    const int selected = candidates[2];
    // Unchanged copies of both rows. Each case is derived from them, and they are written back at
    // the end.
    const Candidate good = db.Storage().Get<Candidate>(selected);
    const CameraCalibration goodBase = db.Storage().Get<CameraCalibration>(root.calibration_id);
    using Edit = std::function<void(json & base, json & solution, json & details)>;
    // Returns a reference into the document, so an edit through it reaches the text that is
    // stored. The wrapper object must already be there, as operator[] would otherwise create it.
    const auto inner = [](json& solution) -> json& { return solution["solution"]; };
    struct Case {
        const char* what;
        Edit edit;
        // The mark "-" stands for an empty params_json, because an empty text here already means
        // that the edited base is to be used.
        std::string baseText;  // replaces the base row's params_json when set
    };
    // The readers are strict about kinds: converged must be a real boolean, and true is no number
    // for rms_px, although the next test shows it passing as the integer `total`. The catalogue id
    // 4294967396 is 2^32 + 100, so cut to 32 bits it would pass as the ordinary id 100.
    const std::vector<Case> cases = {
        {"base calibration solution is empty", {}, "-"},
        {"base params an array", {}, "[]"},
        {"base params a number", {}, "5"},
        {"unsupported distortion type (base)", [](json& b, json&, json&) { b["distortion"]["type"] = 6; }, ""},
        {"unsupported distortion type (candidate)", [&](json&, json& s, json&) { inner(s)["distortion"]["type"] = -1; },
         ""},
        {"candidate solution shape is invalid: pointing a number",
         [&](json&, json& s, json&) { inner(s)["pointing"] = 5; }, ""},
        {"candidate solution shape is invalid: empty fingerprint",
         [](json&, json& s, json&) { s["root_fingerprint"] = ""; }, ""},
        {"candidate solution shape is invalid: fingerprint a number",
         [](json&, json& s, json&) { s["root_fingerprint"] = 7; }, ""},
        {"fingerprint inside the solution, not at the top",
         [&](json&, json& s, json&) {
             // Copied inside before the outer member is erased, so the value is still in the
             // document and only its place is wrong.
             inner(s)["root_fingerprint"] = s["root_fingerprint"];
             s.erase("root_fingerprint");
         },
         ""},
        {"no distortion", [&](json&, json& s, json&) { inner(s).erase("distortion"); }, ""},
        {"candidate distortion is not canonical",
         [&](json&, json& s, json&) { inner(s)["distortion"]["params_fwd_x"].erase(0); }, ""},
        {"converged the number 1", [&](json&, json& s, json&) { inner(s)["converged"] = 1; }, ""},
        {"inliers a string", [&](json&, json& s, json&) { inner(s)["inliers"] = "30"; }, ""},
        {"rms_px true", [&](json&, json& s, json&) { inner(s)["rms_px"] = true; }, ""},
        {"pointing number missing", [&](json&, json& s, json&) { inner(s)["pointing"].erase("f_scale_px_per_deg"); },
         ""},
        {"list with a text", [&](json&, json& s, json&) { inner(s)["distortion"]["params"].push_back("x"); }, ""},
        {"observations must be an array", [](json&, json&, json& d) { d["observations"] = json::object(); }, ""},
        {"no observations", [](json&, json&, json& d) { d.erase("observations"); }, ""},
        {"invalid observation: ids 3, 5, 3",
         [](json&, json&, json& d) {
             // The repeated id 3 is separated by a 5, so a check that compared only neighbouring
             // observations would let it through.
             d["observations"][0]["id"] = 3;
             d["observations"][1]["id"] = 5;
             d["observations"][2]["id"] = 3;
             // Matches that name them, so only the repeated id is wrong.
             d["matches"][0]["obs_id"] = 3;
             d["matches"][1]["obs_id"] = 5;
             d["matches"][2]["obs_id"] = 3;
         },
         ""},
        {"invalid observation: negative id", [](json&, json&, json& d) { d["observations"][1]["id"] = -1; }, ""},
        {"observation x null", [](json&, json&, json& d) { d["observations"][0]["x"] = nullptr; }, ""},
        {"observation without snr", [](json&, json&, json& d) { d["observations"][0].erase("snr"); }, ""},
        {"matches must be an array", [](json&, json&, json& d) { d["matches"] = 5; }, ""},
        {"invalid match: catalogue id -1", [](json&, json&, json& d) { d["matches"][1]["catalog_id"] = -1; }, ""},
        {"match catalogue id beyond 32 bits",
         [](json&, json&, json& d) { d["matches"][1]["catalog_id"] = 4294967396LL; }, ""},
        {"match without residual_px", [](json&, json&, json& d) { d["matches"][0].erase("residual_px"); }, ""},
    };
    for (const Case& c : cases) {
        // Parsed anew for each case, so edits do not add up and no undo step is needed.
        json base = json::parse(goodBase.params_json);
        json solution = json::parse(good.solution_json);
        json details = json::parse(good.details_json);
        // The cases that only replace the base text have no edit, and calling an empty
        // std::function throws.
        if (c.edit) {
            c.edit(base, solution, details);
        }
        Candidate broken = good;
        broken.solution_json = solution.dump();
        broken.details_json = details.dump();
        db.Storage().Replace(broken);
        CameraCalibration brokenBase = goodBase;
        // Three sources in turn: the edited base when no text is given, an empty column for "-",
        // otherwise the given text as it stands.
        brokenBase.params_json = c.baseText.empty() ? base.dump() : c.baseText == "-" ? "" : c.baseText;
        db.Storage().Replace(brokenBase);
        // The dump already contains the broken rows; it is the promotion that must add nothing to
        // them.
        const std::string before = Dump();
        const PromotionResult result = Promote(selected);
        EXPECT_EQ(result.status, Status::InvalidRequest) << c.what;
        EXPECT_EQ(result.reason, "invalid_candidate_payload") << c.what;
        EXPECT_EQ(Dump(), before) << c.what;
    }
    db.Storage().Replace(good);
    db.Storage().Replace(goodBase);
    EXPECT_EQ(Promote(selected).status, Status::Ok) << "every case was mended";
}

// What the readers accept and convert: an integer where a number is due, a
// fraction or true where an integer is due, observation flags and quality
// and a match weight left out, two matches of one observation.
TEST_F(LineageTest, PayloadConversionsTheReadersAccept)
{
    const int selected = candidates[1];
    Candidate candidate = db.Storage().Get<Candidate>(selected);
    json solution = json::parse(candidate.solution_json);
    json details = json::parse(candidate.details_json);
    solution["solution"]["rms_px"] = 2;
    // The fraction is cut off, not rounded: 41.9 is stored as 41. The true below becomes 1.
    solution["solution"]["inliers"] = 41.9;
    solution["solution"]["total"] = true;
    // Left out of the first observation only, so the second still shows a quality that was given
    // (0.5) next to the default 0.
    for (const char* key : {"manual", "locked", "quality"}) {
        details["observations"][0].erase(key);
    }
    // A match without a weight counts fully: 1.0 is expected in its row.
    details["matches"][0].erase("weight");
    // Matches 0 and 1 now both name observation 0 and none names observation 1. An observation may
    // have several matches or none, unlike an observation id, which may not repeat.
    details["matches"][1]["obs_id"] = 0;
    candidate.solution_json = solution.dump();
    candidate.details_json = details.dump();
    db.Storage().Replace(candidate);

    const PromotionResult result = Promote(selected);
    ASSERT_EQ(result.status, Status::Ok) << result.reason;
    const CameraCalibration row = db.Storage().Get<CameraCalibration>(result.calibration_id);
    EXPECT_EQ(row.rms_px, 2.0);
    EXPECT_EQ(row.inliers, 41);
    EXPECT_EQ(row.total, 1);
    const auto stars = db.GetCalibrationStars(row.id);
    ASSERT_EQ(stars.size(), 3u);
    EXPECT_EQ(stars[0].manual, 0);
    EXPECT_EQ(stars[0].locked, 0);
    EXPECT_EQ(stars[0].quality, 0.0f);
    // 0.5 has an exact float value, so plain equality holds here.
    EXPECT_EQ(stars[1].quality, 0.5f);
    const auto matches = db.GetCalibrationMatches(row.id);
    ASSERT_EQ(matches.size(), 3u);
    EXPECT_EQ(matches[0].weight, 1.0);
    EXPECT_EQ(matches[0].obs_id, 0);
    EXPECT_EQ(matches[1].obs_id, 0);
}

// A candidate document without the "solution" wrapper is read from its top level.
TEST_F(LineageTest, CandidateSolutionAtTheTopLevel)
{
    const int selected = candidates[3];
    Candidate candidate = db.Storage().Get<Candidate>(selected);
    json flat = json::parse(candidate.solution_json)["solution"];
    // In the wrapped form the fingerprint stands outside the solution, so the flattened object
    // lacks it and it has to be added.
    flat["root_fingerprint"] = root.root_fingerprint;
    candidate.solution_json = flat.dump();
    db.Storage().Replace(candidate);
    const PromotionResult result = Promote(selected);
    ASSERT_EQ(result.status, Status::Ok) << result.reason;
    EXPECT_EQ(db.Storage().Get<CameraCalibration>(result.calibration_id).rms_px, 0.3);
}

// Follows a promotion through each table it writes: the new calibration row, its stars and
// matches, the camera's state, the night and the cluster ids.
TEST_F(LineageTest, PromotionWritesTheNewCalibrationColumnByColumn)
{
    const int selected = candidates[1];
    // Three of the five candidates are assigned, two of them sharing cluster 0. The unlisted ones,
    // at index 2 and 4, must read -1 afterwards.
    const PromotionResult result = Promote(selected, {{candidates[0], 0}, {selected, 0}, {candidates[3], 1}});
    ASSERT_EQ(result.status, Status::Ok) << result.reason;
    const CameraCalibration row = db.Storage().Get<CameraCalibration>(result.calibration_id);
    // Read back from the table and not rebuilt, so that the image path is compared in the form in
    // which it was stored.
    const Candidate candidate = db.Storage().Get<Candidate>(selected);
    EXPECT_EQ(row.camera_id, kCamera);
    EXPECT_EQ(row.model, "radial3");
    EXPECT_EQ(row.rms_px, 0.3);
    EXPECT_EQ(row.inliers, 30);
    // center_ra carries the solution's radians unchanged, while the roll below is converted to
    // degrees.
    EXPECT_DOUBLE_EQ(row.center_ra, root.solution.pointing.ra0_rad + 0.001);
    EXPECT_DOUBLE_EQ(row.roll_deg, root.solution.pointing.roll_rad * 180.0 / std::numbers::pi);
    EXPECT_EQ(row.ref_time, candidate.event_time);
    // Compared as parsed documents, so the order of members and the spacing do not matter.
    EXPECT_EQ(json::parse(row.params_json), json::parse(candidate.solution_json)["solution"]);
    EXPECT_EQ(row.auto_generated, 1);
    EXPECT_EQ(row.parent_calibration_id, root.calibration_id);
    EXPECT_EQ(row.root_fingerprint, root.root_fingerprint);
    EXPECT_EQ(row.source_kind, "event_stack");
    EXPECT_EQ(row.source_event_id, candidate.event_id);
    EXPECT_EQ(row.source_image_path, candidate.image_path);
    EXPECT_EQ(row.image_width, 1920);
    EXPECT_EQ(row.quality_json, candidate.quality_json);
    EXPECT_FALSE(row.created_at.empty());
    EXPECT_EQ(db.GetCalibrationStars(row.id).size(), 3u);
    EXPECT_EQ(db.GetCalibrationMatches(row.id).size(), 3u);
    const auto state = repository.LoadCalibrationState(kCamera);
    // A promotion does not switch calibrations: the root stays active and the new row only waits
    // in the pending slot until it is activated.
    EXPECT_EQ(state->active_calibration_id, root.calibration_id);
    EXPECT_EQ(state->pending_calibration_id, row.id);
    EXPECT_EQ(QueryRows(path,
                        "SELECT state, selected_candidate_id, promoted_calibration_id, ended_at FROM "
                        "camera_auto_calibration_night"),
              (test::TextRows{{"Pending", std::to_string(selected), std::to_string(row.id), "5000.0"}}));
    EXPECT_EQ(QueryRows(path, "SELECT id, cluster_id FROM camera_auto_calibration_candidate ORDER BY id"),
              (test::TextRows{{std::to_string(candidates[0]), "0"},
                              {std::to_string(candidates[1]), "0"},
                              {std::to_string(candidates[2]), "-1"},
                              {std::to_string(candidates[3]), "1"},
                              {std::to_string(candidates[4]), "-1"}}));
    // The night has gone from Finalizing to Pending, so a second promotion of the same candidate
    // stops at the state check.
    EXPECT_EQ(Promote(selected).reason, "night_not_finalizing");
}

TEST_F(LineageTest, ActivationCancellationAndRollback)
{
    // Filled beforehand to show that each call sets the text itself; the successful activation
    // further down has to leave it empty.
    std::string error = "stale";
    EXPECT_FALSE(repository.ActivatePending(kCamera, root.root_fingerprint, &error));
    EXPECT_EQ(error, "no_pending_calibration");
    EXPECT_FALSE(repository.RollbackPrevious(kCamera, &error));
    EXPECT_EQ(error, "no_previous_calibration");
    const PromotionResult promoted = Promote(candidates[0]);
    ASSERT_EQ(promoted.status, Status::Ok);
    // An empty fingerprint is no wildcard here, unlike in the candidate saves, where it turns the
    // comparison off.
    EXPECT_FALSE(repository.ActivatePending(kCamera, "", &error));
    EXPECT_EQ(error, "root_fingerprint_mismatch");
    // Both obstacles exist at this point, since nothing has been activated yet and so there is no
    // previous calibration either. The pending one is reported first.
    EXPECT_FALSE(repository.RollbackPrevious(kCamera, &error));
    EXPECT_EQ(error, "pending_calibration_exists");

    // Activation without a camera row rolls back whole.
    const std::string before = Dump();
    db::Connection(path).Exec("CREATE TABLE keep AS SELECT * FROM camera; DELETE FROM camera");
    EXPECT_FALSE(repository.ActivatePending(kCamera, root.root_fingerprint, &error));
    EXPECT_EQ(error, "camera_not_found");
    // The rows return and the helper table goes before the second dump, so any remaining
    // difference would come from the refused activation.
    db::Connection(path).Exec("INSERT INTO camera SELECT * FROM keep; DROP TABLE keep");
    EXPECT_EQ(Dump(), before);

    const auto active = repository.ActivatePending(kCamera, root.root_fingerprint, &error);
    ASSERT_TRUE(active) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(*active, promoted.calibration_id);
    auto state = repository.LoadCalibrationState(kCamera);
    // Activation shifts the slots: pending becomes active, the former active becomes previous, and
    // pending is -1 again. The camera row has to follow with the same active id.
    EXPECT_EQ(state->active_calibration_id, promoted.calibration_id);
    EXPECT_EQ(state->previous_calibration_id, root.calibration_id);
    EXPECT_EQ(state->pending_calibration_id, -1);
    EXPECT_EQ(Column("SELECT state FROM camera_auto_calibration_night"), "Activated");
    EXPECT_EQ(Column("SELECT activeCalibrationId FROM camera"), std::to_string(promoted.calibration_id));

    const auto back = repository.RollbackPrevious(kCamera, &error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(*back, root.calibration_id);
    EXPECT_EQ(Column("SELECT activeCalibrationId FROM camera"), std::to_string(root.calibration_id));
    // A rollback exchanges active and previous instead of dropping the newer one, so doing it
    // twice leads back to the promoted calibration.
    EXPECT_EQ(*repository.RollbackPrevious(kCamera, &error), promoted.calibration_id) << "a second rollback returns";
}

// Cancelling empties the pending slot and closes the night with a reason of its own. It deletes no
// calibration, so the promoted row can still be loaded by its id.
TEST_F(LineageTest, CancellationClosesThePendingNight)
{
    std::string error;
    EXPECT_FALSE(repository.CancelPending(kCamera, &error));
    EXPECT_EQ(error, "no_pending_calibration");
    const PromotionResult promoted = Promote(candidates[0]);
    ASSERT_EQ(promoted.status, Status::Ok);
    ASSERT_TRUE(repository.CancelPending(kCamera, &error)) << error;
    EXPECT_EQ(QueryRows(path, "SELECT state, final_reason FROM camera_auto_calibration_night"),
              (test::TextRows{{"FinalizedNoUpdate", "pending_cancelled"}}));
    EXPECT_EQ(repository.LoadCalibrationState(kCamera)->pending_calibration_id, -1);
    EXPECT_TRUE(repository.LoadCalibration(promoted.calibration_id)) << "the calibration row stays";
}

TEST_F(LineageTest, ManualRoots)
{
    // The same import again: reused, nothing written.
    const std::string before = Dump();
    // Built exactly as in SetUp, with the same snapshot and source kind, which is what lets the
    // save recognise the import and answer with the stored id and fingerprint.
    CameraCalibration row;
    row.camera_id = kCamera;
    CalibrationSnapshot snapshot = test::UsableSnapshot(kCamera);
    ApplySnapshotToCalibration(snapshot, row);
    row.source_kind = "config_import";
    CalibrationSnapshot saved;
    std::string error;
    ASSERT_TRUE(repository.SaveManualRoot(camera, row, snapshot, {}, {}, &saved, &error)) << error;
    EXPECT_EQ(saved.calibration_id, root.calibration_id);
    EXPECT_EQ(saved.root_fingerprint, root.root_fingerprint);
    EXPECT_EQ(Dump(), before);

    // A changed embedded calibration becomes a new root; the old incarnation's
    // open night is closed.
    snapshot.solution.pointing.ra0_rad += 0.5;
    // The row was derived from the snapshot before the shift, so it has to be filled again for the
    // two to agree.
    ApplySnapshotToCalibration(snapshot, row);
    // Read before the save, because a new root replaces the incarnation in the camera's state.
    const std::string incarnation = repository.LoadCalibrationState(kCamera)->incarnation_id;
    ASSERT_TRUE(repository.SaveManualRoot(camera, row, snapshot, {}, {}, &saved, &error)) << error;
    EXPECT_NE(saved.calibration_id, root.calibration_id);
    EXPECT_EQ(camera.activeCalibrationId, saved.calibration_id);
    EXPECT_NE(repository.LoadCalibrationState(kCamera)->incarnation_id, incarnation);
    // The fixture's night was still finalizing on the old root. It ends without an update, under
    // the manual save's reason even though this root came from an import.
    EXPECT_EQ(QueryRows(path, "SELECT state, final_reason FROM camera_auto_calibration_night"),
              (test::TextRows{{"FinalizedNoUpdate", "manual_calibration_saved"}}));

    // An unusable snapshot leaves nothing.
    const std::string beforeBad = Dump();
    CalibrationSnapshot bad = snapshot;
    // A solution that did not converge makes the snapshot unusable as a root; everything else in
    // it is as valid as before.
    bad.solution.converged = false;
    row.source_kind = "manual";
    EXPECT_FALSE(repository.SaveManualRoot(camera, row, bad, {}, {}, &saved, &error));
    EXPECT_EQ(error, "invalid_manual_calibration");
    EXPECT_EQ(Dump(), beforeBad);

    // A reused import without fingerprint is refused inside the transaction,
    // the caller's records untouched.
    db::Connection(path).Exec("UPDATE cameraCalibration SET root_fingerprint = '' WHERE id = " +
                              std::to_string(saved.calibration_id));
    CamCfg copy = camera;
    // -7 here and -42 below are marks that a successful save would overwrite. If they survive, the
    // outputs were not touched before the refusal.
    copy.calibRmsPx = -7;
    // Back to an import, with the snapshot still equal to the one saved above, so the save finds
    // the existing row and meets its emptied fingerprint.
    row.source_kind = "config_import";
    CalibrationSnapshot untouched;
    untouched.calibration_id = -42;
    EXPECT_FALSE(repository.SaveManualRoot(copy, row, snapshot, {}, {}, &untouched, &error));
    EXPECT_EQ(error, "existing_config_import_has_no_root");
    EXPECT_EQ(copy.calibRmsPx, -7);
    EXPECT_EQ(untouched.calibration_id, -42);
}

// The arguments are examined before the tables: a zero time, an empty reason or a replacement with
// another id is refused as a bad request. After that come the lookups, and last the invalidation
// that takes effect.
TEST_F(LineageTest, InvalidationWithAndWithoutReplacement)
{
    using R = RepositoryOperationResult;
    const auto expect = [](const R& r, Status s, const char* reason) {
        EXPECT_EQ(r.status, s);
        EXPECT_EQ(r.reason, reason);
    };
    expect(repository.InvalidateCameraLineage(kCamera, "x", 0.0), Status::InvalidRequest,
           "invalid_camera_invalidation");
    // Negative zero compares equal to zero and must be refused in the same way, although its sign
    // bit differs.
    expect(repository.InvalidateCameraLineage(kCamera, "x", -0.0), Status::InvalidRequest,
           "invalid_camera_invalidation");
    expect(repository.InvalidateCameraLineage(kCamera, "", 5.0), Status::InvalidRequest, "invalid_camera_invalidation");
    CamCfg other = camera;
    other.id = 9;
    expect(repository.InvalidateCameraLineage(kCamera, "x", 5.0, &other), Status::InvalidRequest,
           "replacement_camera_id_mismatch");
    const std::string before = Dump();
    // A replacement needs a camera row to write to, so camera 9 is not found. The same call
    // without a replacement has nothing to do and succeeds.
    expect(repository.InvalidateCameraLineage(9, "x", 5.0, &other), Status::NotFound, "replacement_camera_not_found");
    EXPECT_EQ(Dump(), before);
    expect(repository.InvalidateCameraLineage(9, "x", 5.0), Status::Ok, "");
    EXPECT_EQ(Dump(), before) << "a camera without rows has nothing to change";

    CamCfg replacement = camera;
    replacement.name = "renamed";
    // An array is not accepted as detector options: the row is expected to hold an empty object
    // instead, while the new name is taken over.
    replacement.detector_options = "[1]";
    // The time given here becomes the ended_at of the night that is closed, and "lens_changed" its
    // final reason.
    expect(repository.InvalidateCameraLineage(kCamera, "lens_changed", 6000.0, &replacement), Status::Ok, "");
    EXPECT_FALSE(repository.LoadCalibrationState(kCamera));
    // The replacement was copied from a camera with an active calibration, yet the row must end
    // with none (-1) and with calibration switched off, since the lineage behind it is gone.
    EXPECT_EQ(QueryRows(path, "SELECT name, detector_options, activeCalibrationId, calibEnabled FROM camera"),
              (test::TextRows{{"renamed", "{}", "-1", "0"}}));
    EXPECT_EQ(QueryRows(path, "SELECT state, final_reason, ended_at FROM camera_auto_calibration_night"),
              (test::TextRows{{"FinalizedNoUpdate", "lens_changed", "6000.0"}}));
    // The next start roots the camera again from its embedded calibration.
    EXPECT_TRUE(repository.LoadCalibration(root.calibration_id)) << "rows of the old lineage stay";
}

TEST_F(LineageTest, OneLineageOnOneFile)
{
    const PromotionResult promoted = Promote(candidates[4], {{candidates[4], 0}});
    ASSERT_EQ(promoted.status, Status::Ok) << promoted.reason;
    ASSERT_TRUE(repository.ActivatePending(kCamera, root.root_fingerprint));
    // A restart loads the activated calibration under the same root fingerprint.
    CamCfg restarted;
    // Only the id and the image size are set. No calibration is named, so the promoted id has to
    // come from the state in the database.
    restarted.id = kCamera;
    restarted.width = 1920;
    restarted.height = 1080;
    CalibrationSnapshot loaded;
    std::string error;
    StationCfg station;
    {
        // A second database object on the same file plays the restarted process. It is closed at
        // the end of the block, and the rollback then goes through the first one.
        DataBase reopened(path);
        EventRecalibrationRepository again(reopened, nullptr);
        ASSERT_TRUE(EnsureFormalCalibrationSnapshot(reopened, restarted, station, again, &loaded, &error)) << error;
    }
    EXPECT_EQ(loaded.calibration_id, promoted.calibration_id);
    EXPECT_EQ(loaded.root_fingerprint, root.root_fingerprint);
    const auto back = repository.RollbackPrevious(kCamera, &error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(*back, root.calibration_id);
}

// ---- The lineage a station starts from ----------------------------------------

// A station that starts from its configured calibration, promotes a new one
// over a night, activates it, restarts and rolls back: the base row the
// start-up stored carries the lineage's fingerprint, so the rollback succeeds.
class StartUpLineageTest : public test::PersistenceTest {
protected:
    // Holds neither an embedded solution nor a stored calibration id; each case of the test adds
    // the one it starts from.
    CamCfg Configured() const
    {
        CamCfg cam;
        cam.id = kCamera;
        cam.name = "north";
        cam.width = 1920;
        cam.height = 1080;
        cam.calibEnabled = true;
        return cam;
    }

    // One night with one qualified candidate, closed and promoted over `base`;
    // answers the promoted calibration id.
    int32_t PromoteOverANight(const CalibrationSnapshot& base)
    {
        const auto night = repository.GetOrCreateNight(kCamera, "2026-01-01", base.calibration_id,
                                                       base.root_fingerprint, "solver", 3, 1000.0);
        Candidate c;
        c.night_id = night.id;
        c.camera_id = kCamera;
        c.event_id = 7;
        c.event_time = 2000.0;
        c.image_path = (dir / "e.png").string();
        c.image_width = 1920;
        c.image_height = 1080;
        c.status = "Qualified";
        // Takes the event time from the candidate itself, so that the reference time and the
        // column agree as the promotion demands.
        c.solution_json = SolutionDocument(base.solution, c.event_time, base.root_fingerprint).dump();
        c.details_json = DetailsDocument().dump();
        c.quality_json = R"({"accepted":true})";
        const auto saved =
            repository.SaveCandidateGuarded(c, base.calibration_id, base.root_fingerprint, [] { return true; });
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void. A failed
        // promotion still stops the test, as the caller refuses a negative id.
        EXPECT_EQ(saved.status, Status::Ok);
        EXPECT_TRUE(repository.MarkNightFinalizing(night.id, 5000.0, 0));
        const PromotionResult promoted = repository.PromoteCandidateToPendingDetailed(
            night.id, saved.candidate_id, base.calibration_id, base.root_fingerprint, {});
        EXPECT_EQ(promoted.status, Status::Ok) << promoted.reason;
        return promoted.calibration_id;
    }

    StationCfg station;
};

TEST_F(StartUpLineageTest, RollbackReachesTheBaseTheStartUpStored)
{
    struct Case {
        const char* what;
        bool embedded;  // else a stored manual row without fingerprint, named by the configuration
    };
    for (const Case& c :
         {Case{"embedded calibration imported", true}, Case{"stored row of an older database", false}}) {
        SCOPED_TRACE(c.what);
        // Both cases share one database file, so each starts by emptying the tables, with the
        // dependent rows deleted before the calibrations and the camera.
        db::Connection(path).Exec(
            "DELETE FROM camera_calibration_state; DELETE FROM camera_auto_calibration_candidate; "
            "DELETE FROM camera_auto_calibration_night; DELETE FROM cameraCalibrationStar; "
            "DELETE FROM cameraCalibrationMatch; DELETE FROM cameraCalibration; DELETE FROM camera");
        std::vector<CamCfg> config = {Configured()};
        if (c.embedded) {
            config[0].calibration.enabled = true;
            config[0].calibration.hasSolution = true;
            config[0].calibration.solution = test::UsableSolution();
        } else {
            AddCamera(kCamera, "north");
            // Stores the row without making it a root. The check below confirms that its
            // fingerprint is empty, so the start-up is what has to supply one.
            config[0].activeCalibrationId = StoreCalibration(test::UsableSnapshot(kCamera));
            ASSERT_EQ(QueryRows(path, "SELECT root_fingerprint FROM cameraCalibration"), (test::TextRows{{""}}));
        }
        // Copied before the start-up gets hold of `config`, so the second start sees the settings
        // as they were, whatever the first one wrote into its records.
        const std::vector<CamCfg> configured = config;
        CalibrationStore store;
        ASSERT_EQ(MaterializeCalibrationSnapshots(db, config, station, repository, store), 1);
        const std::shared_ptr<const CalibrationSnapshot> base = store.Get(kCamera);
        ASSERT_TRUE(base);
        ASSERT_FALSE(base->root_fingerprint.empty());
        // Exactly one row is expected, and it must carry the fingerprint itself. A fingerprint
        // held only in memory would be lost at the restart, and the rollback could not reach this
        // base.
        EXPECT_EQ(QueryRows(path, "SELECT id, root_fingerprint FROM cameraCalibration"),
                  (test::TextRows{{std::to_string(base->calibration_id), base->root_fingerprint}}));

        const int32_t promoted = PromoteOverANight(*base);
        ASSERT_GE(promoted, 0);
        std::string error;
        ASSERT_TRUE(repository.ActivatePending(kCamera, base->root_fingerprint, &error)) << error;

        // The next start, from the same configuration file, over the same database.
        DataBase reopened(path);
        EventRecalibrationRepository again(reopened, nullptr);
        std::vector<CamCfg> restarted = configured;
        CalibrationStore restartedStore;
        ASSERT_EQ(MaterializeCalibrationSnapshots(reopened, restarted, station, again, restartedStore), 1);
        // The configuration still describes the old calibration, but the activated one recorded in
        // the database takes precedence.
        EXPECT_EQ(restartedStore.Get(kCamera)->calibration_id, promoted);

        // Goes through the reopened database, so the rollback depends only on what was stored.
        const auto back = again.RollbackPrevious(kCamera, &error);
        ASSERT_TRUE(back) << error;
        EXPECT_EQ(*back, base->calibration_id);
        EXPECT_EQ(QueryRows(path, "SELECT activeCalibrationId FROM camera"),
                  (test::TextRows{{std::to_string(base->calibration_id)}}));
    }
}

// ---- Nothing half-written for the promotion ----------------------------------------

TEST_F(LineageTest, PromotionAbortedAtItsLastWrite)
{
    const std::string before = Dump();
    // The night is updated last, so by then the calibration, its stars and matches, the cluster
    // ids and the camera's state have been written and must all be taken back.
    AbortWrites("UPDATE", "camera_auto_calibration_night");
    const PromotionResult result = Promote(candidates[0], {{candidates[0], 0}});
    EXPECT_EQ(result.status, Status::PersistenceFailed);
    EXPECT_EQ(result.reason, "promotion_persistence_failed");
    // Lifted before the dump and the retry, which needs the same UPDATE to go through.
    AllowWrites();
    EXPECT_EQ(Dump(), before);
    EXPECT_EQ(Promote(candidates[0]).status, Status::Ok);
}

TEST_F(LineageTest, PromotionKilledInsideItsTransaction)
{
    const std::string before = Dump();
    const int32_t nightId = night.id;
    const int32_t base = root.calibration_id;
    const std::string fp = root.root_fingerprint;
    const int32_t selected = candidates[0];
    KillInside("UPDATE", "camera_auto_calibration_night", [&](EventRecalibrationRepository& r) {
        // Uses the repository handed in and not the fixture's, because the transaction to be cut
        // off has to run on the connection that dies.
        r.PromoteCandidateToPendingDetailed(nightId, selected, base, fp, {});
    });
    {
        // Opens and closes the file once, as the next start would, so that SQLite's recovery of
        // the unfinished transaction is part of what the dump examines.
        DataBase reopened(path);
    }
    EXPECT_EQ(Dump(), before);
    EXPECT_EQ(Promote(selected).status, Status::Ok);
}

TEST_F(LineageTest, PromotionCommitKeptWaiting)
{
    const std::string before = Dump();
    // The promotion runs while a reader keeps its lock on the file. It has to end as a persistence
    // failure and be rolled back, not leave a transaction open for a later call to finish.
    WithReaderHoldingLock([&] { EXPECT_EQ(Promote(candidates[0]).reason, "promotion_persistence_failed"); });
    EXPECT_EQ(Dump(), before);
    EXPECT_EQ(Promote(candidates[0]).status, Status::Ok);
}

TEST_F(LineageTest, PromotionOnAFullDisk)
{
    // Many stars, and a page limit just above the file's size.
    json details = DetailsDocument();
    // Ids go on from 3, since 0 to 2 are taken and a repeated id would be refused as a bad payload
    // before anything was written. The members left out are the optional ones, and observations
    // without a match are allowed.
    for (int i = 3; i < 3000; ++i) {
        details["observations"].push_back({{"id", i},
                                           {"x", 1.0},
                                           {"y", 1.0},
                                           {"raw_x", 1.0},
                                           {"raw_y", 1.0},
                                           {"flux", 1.0},
                                           {"fwhm", 1.0},
                                           {"snr", 1.0}});
    }
    // The document contains double quotation marks but no single ones, so it can stand inside an
    // SQL text literal as it is.
    db::Connection(path).Exec("UPDATE camera_auto_calibration_candidate SET details_json = '" + details.dump() +
                              "' WHERE id = " + std::to_string(candidates[0]));
    const std::string before = Dump();
    int64_t pages = 0;
    db.Storage().Query("PRAGMA page_count", {}, [&](const db::Statement& s) { pages = s.ColumnInt64(0); });
    // The limit belongs to the connection, so it is set on the one the repository writes through.
    // Three spare pages let the promotion begin, but thousands of star rows do not fit, and it
    // fails part of the way through.
    db.Storage().Conn().Exec("PRAGMA max_page_count = " + std::to_string(pages + 3));
    const PromotionResult result = Promote(candidates[0]);
    EXPECT_EQ(result.status, Status::PersistenceFailed);
    // 2^30 - 1 pages, far beyond this file, so the retry is no longer held back.
    db.Storage().Conn().Exec("PRAGMA max_page_count = 1073741823");
    EXPECT_EQ(Dump(), before);
    EXPECT_EQ(Promote(candidates[0]).status, Status::Ok);
}

// ---- Nothing half-written for the other writing operations -------------------------

struct LineageWrite {
    const char* name;
    const char* event;  // the operation's last write
    const char* table;
    // Brings the tables to a state in which `run` can succeed, for example with a pending
    // calibration for the activation.
    std::function<void(LineageTest&)> setup;
    // True means the operation succeeded. The repository is a parameter so that the same entry can
    // run on the fixture's own or on the one whose process is killed.
    std::function<bool(LineageTest&, EventRecalibrationRepository&)> run;
};

// The parameter is an index into the table of operations, not the entry itself. The public members
// open the fixture's protected parts to the lambdas of that table, which are not members of the
// class.
class LineageWriteTest : public LineageTest, public ::testing::WithParamInterface<int> {
public:
    static std::vector<LineageWrite> Writes();
    // Exposed to the table of operations.
    PromotionResult PromoteFirst() { return Promote(candidates[0]); }
    // Later than the five stored events and meant for the finalizing night, which still takes such
    // a candidate.
    Candidate Late() { return Qualified(4000.0); }
    const CalibrationSnapshot& Root() const { return root; }
    CamCfg& Camera() { return camera; }
    EventRecalibrationRepository& Repository() { return repository; }
};

// Lists each operation with its last write, so that an interruption there finds all its earlier
// writes already made. An operation that gains a later write needs its entry changed, or the tests
// would no longer cover the whole transaction.
std::vector<LineageWrite> LineageWriteTest::Writes()
{
    const auto promote = [](LineageTest& t) {
        // The table is typed for the base fixture. The cast down holds because the tests that run
        // it pass a LineageWriteTest as *this.
        ASSERT_EQ(static_cast<LineageWriteTest&>(t).PromoteFirst().status, Status::Ok);
    };
    return {
        {"save candidate", "UPDATE", "camera_auto_calibration_night", [](LineageTest&) {},
         [](LineageTest& t, EventRecalibrationRepository& r) {
             auto& w = static_cast<LineageWriteTest&>(t);
             return r.SaveCandidateGuarded(w.Late(), -1, "", [] { return true; }).status == Status::Ok;
         }},
        {"activate", "UPDATE", "camera_auto_calibration_night", promote,
         [](LineageTest& t, EventRecalibrationRepository& r) {
             return r.ActivatePending(kCamera, static_cast<LineageWriteTest&>(t).Root().root_fingerprint).has_value();
         }},
        {"cancel", "UPDATE", "camera_auto_calibration_night", promote,
         [](LineageTest&, EventRecalibrationRepository& r) { return r.CancelPending(kCamera); }},
        {"rollback", "UPDATE", "camera",
         [promote](LineageTest& t) {
             // A rollback needs a previous calibration, and that exists only after a promotion has
             // also been activated.
             promote(t);
             auto& w = static_cast<LineageWriteTest&>(t);
             ASSERT_TRUE(w.Repository().ActivatePending(kCamera, w.Root().root_fingerprint));
         },
         [](LineageTest&, EventRecalibrationRepository& r) { return r.RollbackPrevious(kCamera).has_value(); }},
        {"manual root", "UPDATE", "camera", [](LineageTest&) {},
         [](LineageTest& t, EventRecalibrationRepository& r) {
             auto& w = static_cast<LineageWriteTest&>(t);
             CalibrationSnapshot snapshot = test::UsableSnapshot(kCamera);
             // Shifted away from the stored root, so the save has a new calibration to write.
             snapshot.solution.pointing.ra0_rad += 1.0;
             CameraCalibration row;
             row.camera_id = kCamera;
             ApplySnapshotToCalibration(snapshot, row);
             row.source_kind = "manual";
             // A copy, because a successful save writes the new active id into the record it is
             // given, and the fixture's camera should stay as it was.
             CamCfg camera = w.Camera();
             CalibrationSnapshot saved;
             // One star and one match, so that the save also has rows in those two tables to take
             // back.
             return r.SaveManualRoot(camera, row, snapshot, {CameraCalibrationStar{}}, {CameraCalibrationMatch{}},
                                     &saved);
         }},
        {"existing root", "UPDATE", "camera_calibration_state", [](LineageTest&) {},
         [](LineageTest& t, EventRecalibrationRepository& r) {
             auto& w = static_cast<LineageWriteTest&>(t);
             // Loaded through the same repository that then registers it, so the row is the stored
             // root and its fingerprint the matching one.
             const auto row = r.LoadCalibration(w.Root().calibration_id);
             return row && r.EnsureExistingRoot(*row, w.Root().root_fingerprint);
         }},
        {"invalidate", "UPDATE", "camera", [](LineageTest&) {},
         [](LineageTest&, EventRecalibrationRepository& r) {
             return r.InvalidateCameraLineage(kCamera, "lens_changed", 100.0).status == Status::Ok;
         }},
    };
}

TEST_P(LineageWriteTest, AbortedLastWriteLeavesTheTables)
{
    // A copy of the entry: the table is a temporary that ends with this statement, and a reference
    // into it would dangle.
    const LineageWrite w = Writes()[GetParam()];
    // Has to come before the dump and before the write is blocked, since the preparation may
    // itself update the same table.
    w.setup(*this);
    const std::string before = Dump();
    AbortWrites(w.event, w.table);
    EXPECT_FALSE(w.run(*this, repository));
    AllowWrites();
    EXPECT_EQ(Dump(), before);
    // The same call now succeeds, which shows that the preparation was right and that the block
    // alone made it fail.
    EXPECT_TRUE(w.run(*this, repository));
}

TEST_P(LineageWriteTest, KilledProcessLeavesTheTables)
{
    const LineageWrite w = Writes()[GetParam()];
    w.setup(*this);
    const std::string before = Dump();
    // The result is not looked at, as the process ends inside the call. Only the file tells what
    // became of it.
    KillInside(w.event, w.table, [&](EventRecalibrationRepository& r) { w.run(*this, r); });
    {
        DataBase reopened(path);
    }
    EXPECT_EQ(Dump(), before);
    EXPECT_TRUE(w.run(*this, repository));
}

TEST_P(LineageWriteTest, CommitKeptWaitingIsAFailure)
{
    const LineageWrite w = Writes()[GetParam()];
    w.setup(*this);
    const std::string before = Dump();
    // The operation must report the failed commit to its caller. Answering success here would hide
    // that the tables are unchanged.
    WithReaderHoldingLock([&] { EXPECT_FALSE(w.run(*this, repository)); });
    EXPECT_EQ(Dump(), before);
    EXPECT_TRUE(w.run(*this, repository));
}

// The range is taken from the table's own size, so a new entry is run by all three tests without a
// change here. With seven entries the indexes go from 0 to 6.
INSTANTIATE_TEST_SUITE_P(Operations, LineageWriteTest,
                         ::testing::Range(0, static_cast<int>(LineageWriteTest::Writes().size())),
                         [](const auto& info) {
                             std::string name = LineageWriteTest::Writes()[info.param].name;
                             // GoogleTest allows only letters, digits and underscores in a test
                             // name, so "save candidate" becomes "save_candidate". The names must
                             // also stay distinct after this replacement.
                             for (char& ch : name) {
                                 ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name;
                         });

}  // namespace
