// The recalibration service's construction, status, status records and
// shutdown, over a real database file and the test plate solver.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "ServiceFixture.h"
#include "support/LogCapture.h"

namespace {

using namespace ov;
using namespace std::chrono_literals;
using test::ServiceTest;
using Impl = EventRecalibrationService::Impl;

// Threads of this process, from the kernel's own count.
int ProcessThreads()
{
    // The kernel prints the label and a tab before the number, as in "Threads:\t5". Cutting the
    // eight characters of the label leaves "\t5", and stoi skips the tab by itself.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    }
    // Reached when no line carries the label, which includes a file that could not be opened,
    // since its stream yields no lines. No real thread count is negative.
    return -1;
}

// Keeps the captured info texts that begin with the record's prefix, in the order the capture
// returns them. Calling rfind with position 0 can match only at the start, so a text that merely
// mentions the prefix further on is left out.
std::vector<std::string> StatusRecords(const test::LogCapture& log)
{
    std::vector<std::string> records;
    for (const std::string& text : log.Texts(spdlog::level::info)) {
        if (text.rfind("event_recalibration ", 0) == 0)
            records.push_back(text);
    }
    return records;
}

// The Started() below hides the base class's Started(cameras), so its body has to name ServiceTest
// to reach that one. Camera 1 has an active calibration stored for it, while camera 2 has only its
// row.
class ServiceCoreTest : public ServiceTest {
protected:
    // A started service holding a calibrated camera 1 and a bare camera 2.
    std::unique_ptr<Impl> Started() { return ServiceTest::Started({CalibratedCamera(1), BareCamera(2)}); }

    // A service given only an empty catalogue that counts its calls.
    std::unique_ptr<Impl> WithCountingCatalogue(int& calls)
    {
        EventRecalibrationServiceDependencies d;
        // The callable keeps a reference to the caller's counter, so that integer must outlive the
        // returned service.
        d.catalog = [&calls] {
            ++calls;
            return CatalogView{};
        };
        return std::make_unique<Impl>(repository, store, station, std::vector<CamCfg>{}, solverPlugin.Entry(), "{}",
                                      std::move(d));
    }
};

// With every dependency left empty, the constructor has to supply the clocks, processing, report
// writer, activation and catalogue itself. The three hooks stay empty, and neither the solver nor
// the worker thread exists before Start.
TEST_F(ServiceCoreTest, ConstructionFillsTheDefaultsInOrder)
{
    {
        Impl impl(repository, store, station, {}, solverPlugin.Entry(), "{}", {});
        const auto& d = impl.dependencies;
        EXPECT_TRUE(d.steady_now && d.wall_now && d.process && d.generate_report && d.activate && d.catalog);
        EXPECT_FALSE(d.after_selection_hook || d.before_candidate_commit_hook || d.before_mark_finalizing_hook);
        EXPECT_EQ(d.catalog().count, GetBsc5Catalog().count);
        // The default wall clock is compared with the system time in seconds, with five seconds of
        // slack for a slow machine.
        const double now = d.wall_now();
        EXPECT_NEAR(now, static_cast<double>(std::time(nullptr)), 5.0);
        EXPECT_FALSE(impl.solver);
        EXPECT_FALSE(impl.worker.joinable());
    }
    {
        // A supplied catalogue is the one kept for the default processing.
        int calls = 0;
        // The counter is 1 after the single catalog() call below, so building the service did not
        // call the catalogue.
        const auto impl = WithCountingCatalogue(calls);
        EXPECT_EQ(impl->dependencies.catalog().count, 0u);
        EXPECT_EQ(calls, 1);
    }
}

// The catalogue serves only the default processing, so a caller who supplies processing of its own
// gets no catalogue filled in. The other defaults are filled as before, as the report writer
// shows.
TEST_F(ServiceCoreTest, OnlyProcessGivenKeepsTheCatalogueEmpty)
{
    int calls = 0;
    EventRecalibrationServiceDependencies d;
    d.process = [&calls](const EventRecalibrationTask&, const CalibrationSnapshot&, const StationCfg&,
                         const EventRecalibrationConfig&, SkyFitSolverBackend&) {
        ++calls;
        EventRecalibrationProcessResult result;
        // The reason is only a marker: finding it in the result proves that the supplied callable
        // ran and that its answer came back unchanged.
        result.candidate.reason = CandidateRejectReason::queue_full;
        return result;
    };
    Impl impl(repository, store, station, {}, solverPlugin.Entry(), "{}", std::move(d));
    EXPECT_FALSE(impl.dependencies.catalog);
    EXPECT_TRUE(impl.dependencies.generate_report);
    SkyFitSolverBackend backend;
    // The stub ignores its arguments, so empty ones are enough, and the callable is run directly
    // without starting the service.
    const auto result = impl.dependencies.process({}, {}, station, {}, backend);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(result.candidate.reason, CandidateRejectReason::queue_full);
}

// The default processing runs both stages on the catalogue it was built
// with, even after the record's member has been replaced.
TEST_F(ServiceCoreTest, OnlyCatalogueGivenFeedsTheDefaultProcessing)
{
    int calls = 0;
    const auto impl = WithCountingCatalogue(calls);
    // Replacing the member must have no effect. If the default processing looked the catalogue up
    // here on each run, the counter would stay at 0.
    impl->dependencies.catalog = GetBsc5Catalog;

    EventRecalibrationTask task;
    task.camera_id = 1;
    task.event_time = 1717950000.0;
    task.stack_image.Recreate(160, 120, Simd::View<Simd::MiAllocator>::Gray8);
    // The image is filled row by row because the stride of a row may be wider than its visible
    // width.
    for (size_t row = 0; row < task.stack_image.height; ++row)
        std::fill_n(task.stack_image.Row<uint8_t>(row), task.stack_image.width, uint8_t{20});
    SkyFitSolverBackend backend;
    ASSERT_TRUE(backend.SetBackend(solverPlugin.Entry()));
    // The base calibration is made for the same 160 x 120 size as the stack.
    const CalibrationSnapshot base = test::UsableSnapshot(1, 160, 120);
    const EventRecalibrationConfig config;
    for (int call = 1; call <= 2; ++call) {
        const auto result = impl->dependencies.process(task, base, station, config, backend);
        // The counter is 1 after the first run and 2 after the second, so each run fetches the
        // catalogue once, even for a stack that is rejected.
        EXPECT_EQ(calls, call);
        // A blank stack is rejected, and the candidate part still comes from
        // the builder, which names a reason.
        EXPECT_FALSE(result.quality.accepted);
        EXPECT_FALSE(result.candidate.qualified);
        EXPECT_NE(result.candidate.reason, CandidateRejectReason::none);
    }
}

TEST_F(ServiceCoreTest, TheDefaultReportWriterIsTheAstrometryReport)
{
    Impl impl(repository, store, station, {}, solverPlugin.Entry(), "{}", {});
    AstrometryReportInput input;  // no event image: refused
    std::string viaService, direct;
    EXPECT_FALSE(impl.dependencies.generate_report(input, &viaService));
    EXPECT_FALSE(GenerateAstrometryReport(input, &direct));
    // Without this check two empty messages would also compare equal below and prove nothing.
    EXPECT_FALSE(viaService.empty());
    EXPECT_EQ(viaService, direct);
}

// Activation replaces the held calibration only when one is held for the camera and its root
// fingerprint equals the new one's. The new calibration id may differ, as the change to 9 shows.
TEST_F(ServiceCoreTest, DefaultActivationNeedsTheSameRootOnBothSides)
{
    Impl impl(repository, store, station, {}, solverPlugin.Entry(), "{}", {});
    CalibrationSnapshot a = test::UsableSnapshot(3);
    a.root_fingerprint = "aaaa";
    EXPECT_FALSE(impl.dependencies.activate(store, a)) << "nothing held yet";
    // Seeding puts a first calibration into the store directly, giving activation something to
    // compare with.
    store.Seed(a);
    CalibrationSnapshot b = a;
    b.calibration_id = 9;
    EXPECT_TRUE(impl.dependencies.activate(store, b));
    EXPECT_EQ(store.Get(3)->calibration_id, 9);
    CalibrationSnapshot c = a;
    c.root_fingerprint = "bbbb";
    EXPECT_FALSE(impl.dependencies.activate(store, c));
    // The refused calibration left the store alone: the root is still "aaaa", not "bbbb".
    EXPECT_EQ(store.Get(3)->root_fingerprint, "aaaa");
}

TEST_F(ServiceCoreTest, StatusOfAnUnknownCameraAndTheOutstandingSum)
{
    auto impl = Started();
    const EventRecalibrationStatus unknown = impl->GetStatus(42);
    EXPECT_EQ(unknown.camera_id, 42);
    EXPECT_EQ(unknown.state, "Unknown");
    EXPECT_EQ(unknown.night_key, "");
    EXPECT_EQ(unknown.solver_type, "");
    EXPECT_EQ(unknown.base_calibration_id, -1);
    EXPECT_EQ(unknown.active_calibration_id, -1);
    EXPECT_EQ(unknown.previous_calibration_id, -1);
    EXPECT_EQ(unknown.pending_calibration_id, -1);
    EXPECT_EQ(unknown.selected_candidate_id, -1);
    EXPECT_EQ(unknown.processed + unknown.qualified + unknown.rejected + unknown.queued + unknown.dropped, 0);

    // The reported queue length is the sum of reserved, queued and in-flight work, here 2 + 3 + 1
    // = 6. The 9 in the stored status is there to show that this field is not what gets reported.
    Edit(*impl, 1, [](Impl::CameraState& c) {
        c.reserved = 2;
        c.queued = 3;
        c.in_flight = 1;
        c.status.queued = 9;
    });
    EXPECT_EQ(impl->GetStatus(1).queued, 6);
    EXPECT_EQ(impl->GetStatus(1).state, "Idle");
    EXPECT_EQ(impl->GetStatus(1).solver_type, "DEFAULT");
    // The invented counters are cleared so that stopping the service on destruction finds no
    // in-flight work that nobody will settle.
    Edit(*impl, 1, [](Impl::CameraState& c) { c.reserved = c.queued = c.in_flight = 0; });

    // Through the facade, built without dependencies.
    EventRecalibrationService facade(repository, store, station, {}, solverPlugin.Entry(), "{}");
    EXPECT_EQ(facade.GetStatus(7).state, "Unknown");
    EXPECT_EQ(facade.GetStatus(7).camera_id, 7);
}

// Both helpers keep a counter within 0 and INT32_MAX, where plain signed arithmetic could
// overflow. A negative value is treated as damaged and lands on 0 in both directions: -5
// incremented gives 0, not -4, and INT32_MIN decremented gives 0 instead of wrapping.
TEST_F(ServiceCoreTest, CountersSaturate)
{
    struct Case {
        int32_t before, incremented, decremented;
    };
    for (const Case& c : std::vector<Case>{
             {INT32_MAX, INT32_MAX, INT32_MAX - 1}, {-5, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {1, 2, 0}, {INT32_MIN, 0, 0}}) {
        // Names the starting value in a failure message, since all cases share the same two
        // checks.
        SCOPED_TRACE(c.before);
        int32_t up = c.before;
        service_detail::SaturatingIncrement(up);
        EXPECT_EQ(up, c.incremented);
        int32_t down = c.before;
        service_detail::FloorDecrement(down);
        EXPECT_EQ(down, c.decremented);
    }
}

// Compares whole lines, so the order and spelling of the fields are fixed for whoever parses the
// log. The queued field is again the outstanding sum, 1 + 2 + 1 = 4, and the event and candidate
// ids are -1 because a transition concerns neither.
TEST_F(ServiceCoreTest, LogTransitionWritesOneExactRecord)
{
    auto impl = Started();
    Edit(*impl, 1, [](Impl::CameraState& c) {
        c.status.night_key = "2024-06-10";
        c.status.state = "Collecting";
        c.status.processed = 5;
        c.status.qualified = 3;
        c.status.rejected = 2;
        c.status.dropped = 4;
        c.reserved = 1;
        c.queued = 2;
        c.in_flight = 1;
    });
    test::LogCapture log;
    // Camera 9 is not held by the service, so the call writes nothing.
    impl->LogTransition(9, "night_started");
    EXPECT_TRUE(StatusRecords(log).empty());
    impl->LogTransition(1, "night_started");
    EXPECT_EQ(StatusRecords(log),
              std::vector<std::string>{"event_recalibration camera_id=1 night_key=2024-06-10 state=Collecting "
                                       "event_id=-1 candidate_id=-1 reason=night_started processed=5 qualified=3 "
                                       "rejected=2 queued=4 dropped=4"});
    log.Clear();
    EventRecalibrationStatus s;
    s.camera_id = 3;
    s.state = "Pending";
    // LogStatus prints the status it is given together with the two ids. The empty night key
    // leaves nothing after its equals sign.
    service_detail::LogStatus(s, 17, 23, "candidate_pending");
    EXPECT_EQ(log.Texts(spdlog::level::info),
              std::vector<std::string>{"event_recalibration camera_id=3 night_key= state=Pending event_id=17 "
                                       "candidate_id=23 reason=candidate_pending processed=0 qualified=0 rejected=0 "
                                       "queued=0 dropped=0"});
    Edit(*impl, 1, [](Impl::CameraState& c) { c.reserved = c.queued = c.in_flight = 0; });
}

// Building and destroying the facade without Start must leave the process's thread count, the log
// and the database as they were.
TEST_F(ServiceCoreTest, ANeverStartedServiceStartsNoThread)
{
    const int before = ProcessThreads();
    // The capture is declared outside the block so that it would also catch a record written by
    // the facade's destructor.
    test::LogCapture log;
    {
        EventRecalibrationService facade(repository, store, station, {CalibratedCamera(1)}, solverPlugin.Entry(), "{}",
                                         clocks.Dependencies());
        EXPECT_EQ(ProcessThreads(), before);
        // The camera is in the configuration, yet it is unknown: cameras gain their runtime state
        // only when the service starts.
        EXPECT_EQ(facade.GetStatus(1).state, "Unknown");
    }
    EXPECT_EQ(ProcessThreads(), before);
    EXPECT_TRUE(StatusRecords(log).empty());
    EXPECT_FALSE(repository.LoadCalibrationState(1)) << "no start-up work was done";
}

// A stop is final even when it comes first. It finds no cameras to end and writes no record, but
// every later Start is refused with "service_stopped" and launches no worker.
TEST_F(ServiceCoreTest, StopBeforeStartChangesNothingAndStartThenFails)
{
    auto impl = MakeImpl({CalibratedCamera(1)});
    test::LogCapture log;
    impl->Stop(5000ms);
    EXPECT_TRUE(StatusRecords(log).empty());
    EXPECT_FALSE(Holds(*impl, 1));
    std::string error;
    EXPECT_FALSE(impl->Start(&error));
    EXPECT_EQ(error, "service_stopped");
    EXPECT_FALSE(impl->worker.joinable());
}

TEST_F(ServiceCoreTest, StopEndsEveryCameraWithOneRecordAndDropsQueuedWork)
{
    auto impl = Started();
    // A real night row is opened in the database, because the drops still held in memory are to be
    // written to it.
    const auto night = Night(Runtime(*impl, 1).config);
    // Sets the camera up as if in the middle of a night, with reservations, queued work and three
    // drops not yet saved. in_flight stays 0, which is why the stop has nothing to cancel.
    Edit(*impl, 1, [&](Impl::CameraState& c) {
        c.night_id = night.id;
        c.status.state = "Collecting";
        c.eligible = true;
        c.reserved = 2;
        c.queued = 3;
        c.status.queued = 3;
        c.unflushed_drops = 3;
    });
    {
        // The worker is already running, so the queue may be touched only under the service mutex.
        std::lock_guard<std::mutex> lock(impl->reservation_state->mutex);
        // The worker takes nothing of an unknown camera; three items wait.
        for (int i = 0; i < 3; ++i) {
            Impl::WorkItem item;
            item.task.camera_id = 99;
            impl->reservation_state->work.push_back(std::move(item));
        }
    }
    const uint64_t token = Runtime(*impl, 1).runtime_token;
    test::LogCapture log;
    impl->Stop(5000ms);

    const auto records = StatusRecords(log);
    // One record for each camera, including camera 2, which has no calibration.
    ASSERT_EQ(records.size(), 2u);
    for (const std::string& r : records) {
        EXPECT_NE(r.find("state=Stopped"), std::string::npos) << r;
        EXPECT_NE(r.find("reason=service_stopped"), std::string::npos) << r;
    }
    for (const int32_t id : {1, 2}) {
        const auto c = Runtime(*impl, id);
        EXPECT_EQ(c.status.state, "Stopped");
        EXPECT_FALSE(c.eligible);
        EXPECT_EQ(c.reserved, 0);
        EXPECT_EQ(c.queued, 0);
        EXPECT_EQ(impl->GetStatus(id).queued, 0);
    }
    EXPECT_EQ(Runtime(*impl, 1).runtime_token, token) << "nothing in flight: no cancellation";
    EXPECT_TRUE(impl->reservation_state->work.empty());
    EXPECT_FALSE(impl->reservation_state->running);
    EXPECT_TRUE(impl->reservation_state->stopping);
    EXPECT_FALSE(impl->worker.joinable());
    EXPECT_FALSE(impl->solver);
    EXPECT_EQ(Runtime(*impl, 1).unflushed_drops, 0);
    // The row is found among the open nights, so stopping does not close the night. Its count goes
    // from 0 to the 3 drops held in memory.
    EXPECT_EQ(repository.LoadOpenNightsForCamera(1, 1).at(0).queue_drop_count, 3) << "drops reached the night row";

    log.Clear();
    impl->Stop(5000ms);
    EXPECT_TRUE(StatusRecords(log).empty()) << "a second stop returns at once";
    std::string error;
    EXPECT_FALSE(impl->Start(&error));
    EXPECT_EQ(error, "service_stopped");
}

// With no time to wait, work in flight is cancelled at once. The token and the generation must
// each rise by exactly one, because the deadline has passed as well and must not cancel a second
// time.
TEST_F(ServiceCoreTest, ZeroAndNegativeLimitsCancelBeforeWaiting)
{
    for (const auto limit : {0ms, -250ms}) {
        SCOPED_TRACE(limit.count());
        // Each limit needs a new service, since a stopped one cannot be started again.
        auto impl = Started();
        // Work in flight that nothing will settle: the stop must not wait for it.
        Edit(*impl, 1, [](Impl::CameraState& c) { c.in_flight = 1; });
        const auto before = Runtime(*impl, 1);
        // The copied runtime holds only a pointer to the eligibility, so the generation is read
        // into a plain number before the stop can change it.
        const uint64_t generation = before.eligibility->generation.load();
        impl->Stop(limit);
        const auto after = Runtime(*impl, 1);
        EXPECT_EQ(after.runtime_token, before.runtime_token + 1) << "cancelled once, not again at the deadline";
        EXPECT_EQ(after.eligibility->generation.load(), generation + 1);
        EXPECT_TRUE(after.eligibility->stop_requested.load());
        EXPECT_TRUE(after.eligibility->cancelled.load());
        // Cancelling through a stop and invalidating a camera are separate flags, and only the
        // first is set here.
        EXPECT_FALSE(after.eligibility->invalidated.load());
        EXPECT_TRUE(after.work_cancelled);
        EXPECT_EQ(after.status.state, "Stopped");
        EXPECT_FALSE(impl->worker.joinable());
    }
}

// Nothing ever settles the item, so the stop waits out its 30 ms and then cancels it once. Camera
// 2, with no work of its own, still ends as Stopped.
TEST_F(ServiceCoreTest, WorkStillInFlightAtAPositiveLimitIsCancelled)
{
    auto impl = Started();
    Edit(*impl, 1, [](Impl::CameraState& c) { c.in_flight = 1; });
    const uint64_t token = Runtime(*impl, 1).runtime_token;
    impl->Stop(30ms);
    EXPECT_EQ(Runtime(*impl, 1).runtime_token, token + 1);
    EXPECT_TRUE(Runtime(*impl, 1).eligibility->cancelled.load());
    EXPECT_EQ(Runtime(*impl, 2).status.state, "Stopped");
}

// A stop called while another is under way must not return early, because its caller may go on to
// destroy things the service still uses. The checks run before the first thread is joined, so they
// show that the second call itself did the waiting.
TEST_F(ServiceCoreTest, ASecondConcurrentStopReturnsAfterTheFirst)
{
    auto impl = Started();
    Edit(*impl, 1, [](Impl::CameraState& c) { c.in_flight = 1; });  // keeps the first stop waiting
    std::thread first([&] { impl->Stop(300ms); });
    // Spins until the first thread has taken the stop, so that the call below is certain to be the
    // second. The lock is released at the end of every pass, which lets the first thread get in to
    // set the flag.
    for (;;) {
        std::lock_guard<std::mutex> lock(impl->stop_mutex);
        if (impl->stop_started)
            break;
    }
    impl->Stop(5000ms);
    {
        std::lock_guard<std::mutex> lock(impl->reservation_state->mutex);
        EXPECT_FALSE(impl->reservation_state->running);
        EXPECT_EQ(impl->reservation_state->cameras.at(2).status.state, "Stopped");
    }
    {
        std::lock_guard<std::mutex> lock(impl->stop_mutex);
        EXPECT_TRUE(impl->stop_finished);
    }
    first.join();
}

// The capture outlives the facade and so sees the record its destructor causes. A total of one
// also shows that neither the start nor the refused reservation wrote a status record.
TEST_F(ServiceCoreTest, DestroyingARunningServiceStopsIt)
{
    test::LogCapture log;
    {
        EventRecalibrationService facade(repository, store, station, {CalibratedCamera(1)}, solverPlugin.Entry(), "{}",
                                         clocks.Dependencies());
        std::string error;
        ASSERT_TRUE(facade.Start(&error)) << error;
        EXPECT_EQ(facade.GetStatus(1).state, "Idle");
        EXPECT_FALSE(facade.TryReserve(1)) << "no night is open";
    }
    EXPECT_EQ(StatusRecords(log).size(), 1u);
}

}  // namespace
