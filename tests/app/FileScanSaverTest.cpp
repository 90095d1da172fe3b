// Saving a file scan's meteors on a thread beside the scan: a real database
// file and real event files, meteors handed in from the test's thread.
#include "app/FileScanSaver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "database/DataBase.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using MeteorPtr = Cam::MeteorPtr;

constexpr double kEventTime = 1723500845.042;  // 2024-08-12 22:14:05.042 UTC
constexpr size_t kWidth = 96;
constexpr size_t kHeight = 64;

// A meteor of three small frames; `n` places it apart from the others.
MeteorPtr Meteor(int n)
{
    // The box and the end points lie inside the 96 by 64 frame. Events start 10 seconds apart and
    // last 0.12 s (3 frames at 25 fps), so no two overlap in time.
    auto meteor = std::make_shared<Cam::Meteor>();
    meteor->camid = 1;
    meteor->eventTime = kEventTime + 10.0 * n;
    meteor->duration = 0.12;
    meteor->fps = 25.0f;
    meteor->bbox = {30, 20, 60, 40};
    for (int i = 0; i < 3; ++i) {
        auto frame = std::make_shared<Simd::Motion::ovFrame>(kWidth, kHeight, EventImage::Gray8);
        // Rows are addressed by stride, not width, as they may be padded. The remainder keeps
        // values below 200, so the cast loses nothing, and `i * 50` makes the frames differ: x=10,
        // y=20 gives 70, 120 and 170.
        for (size_t y = 0; y < kHeight; ++y)
            for (size_t x = 0; x < kWidth; ++x)
                frame->gray.data[y * frame->gray.stride + x] = static_cast<uint8_t>((x + y * 3 + i * 50) % 200);
        meteor->frames.push_back(frame);
    }
    meteor->beginX = 30;
    meteor->beginY = 20;
    meteor->endX = 60;
    meteor->endY = 40;
    return meteor;
}

class FileScanSaving : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        db_ = std::make_unique<DataBase>((dir_ / "ov.db").string());
        config_.data = (dir_ / "out").string();
        config_.detConf = -1.0f;  // no classifier: every meteor is saved
        CamCfg cam;
        cam.id = 1;
        config_.cameras = {cam};
        ctx_.db = db_.get();
        // The context points at the fixture's own configuration, so a test can still change
        // `config_` before it builds its saver.
        ctx_.config = &config_;
    }

    size_t Rows() { return db_->Storage().GetAll<Cam::Meteor>().size(); }

    // Declared first and so destroyed last: the folder outlives the database open inside it.
    test::TempDir dir_;
    std::unique_ptr<DataBase> db_;
    Config config_;
    DetectContext ctx_;
    MeteorQueue queue_;
    test::LogCapture quiet_;
};

TEST_F(FileScanSaving, EveryMeteorHandedInIsSavedWithAtMostTheBacklogQueued)
{
    constexpr size_t kBacklog = 2;
    FileScanSaver saver(queue_, ctx_, kBacklog);
    for (int n = 0; n < 6; ++n) {
        saver.Hand(Meteor(n));
        EXPECT_LE(queue_.size_approx(), kBacklog);
    }
    const DrainTotals totals = saver.Finish();
    EXPECT_EQ(totals.taken, 6u);
    EXPECT_EQ(totals.saved, 6u);
    EXPECT_EQ(totals.failed, 0u);
    EXPECT_EQ(Rows(), 6u);
    EXPECT_EQ(queue_.size_approx(), 0u);
    EXPECT_EQ(saver.Finish().saved, 6u);  // a second Finish answers the same
}

TEST_F(FileScanSaving, EventsThatCannotBeStoredAreCountedAsFailed)
{
    // A regular file stands where a parent folder is needed, so creating "out" fails even for
    // root, which a permission bit would not ensure.
    test::WriteFile(dir_ / "plain-file", "not a folder");
    config_.data = (dir_ / "plain-file/out").string();
    FileScanSaver saver(queue_, ctx_);
    for (int n = 0; n < 3; ++n)
        saver.Hand(Meteor(n));
    const DrainTotals totals = saver.Finish();
    EXPECT_EQ(totals.taken, 3u);
    EXPECT_EQ(totals.saved, 0u);
    EXPECT_EQ(totals.failed, 3u);
    EXPECT_EQ(Rows(), 0u);
}

TEST_F(FileScanSaving, AFullBacklogHoldsTheScanBackUnlessItIsStopping)
{
    // Saving cannot reach the database while the test holds its mutex.
    std::mutex gate;
    // Set and locked before the saver exists, so no save can slip through early.
    ctx_.dbMutex = &gate;
    std::unique_lock closed(gate);
    FileScanSaver saver(queue_, ctx_, 1);
    saver.Hand(Meteor(0));
    const std::atomic<bool> stopping{true};
    // This thread holds the gate, so waiting here would deadlock. The meteor is queued beyond the
    // limit all the same: the total of 3 below includes it.
    saver.Hand(Meteor(1), &stopping);  // does not wait
    std::atomic<bool> handed{false};
    std::thread scan([&] {
        saver.Hand(Meteor(2));
        handed = true;
    });
    // With a backlog of 1, at least Meteor(1) is still queued, so the third Hand has to wait. A
    // slow machine cannot fail this check wrongly, as the gate stays shut throughout.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(handed.load());
    // Has to come before the join, which would otherwise wait forever.
    closed.unlock();
    scan.join();
    EXPECT_TRUE(handed.load());
    const DrainTotals totals = saver.Finish();
    EXPECT_EQ(totals.saved, 3u);
    EXPECT_EQ(Rows(), 3u);
}

}  // namespace
}  // namespace ov
