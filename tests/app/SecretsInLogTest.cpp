// Camera passwords of every shape through the built station and its FFmpeg
// camera plug-in: a password may hold '#', '?', '/', a quote, an angle
// bracket or a blank, and no line of the console or of the log file may show
// any part of it, in a file scan of the stream ("Processing ...", "file scan
// failed for ...") or in camera mode's retries ("Camera '...' (...) is not
// running"), in the station's own lines and in those the plug-in writes
// ("open_input(...)").
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ProgramRunner.h"
#include "support/TempDir.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

struct Shape {
    std::string url;     // as configured
    std::string shown;   // as every line must show it
    std::string secret;  // a part of the password that must never show
};

// Port 9 of the loopback has no listener, so every open fails at once. The
// user name is "localhost": FFmpeg itself ends the authority at the first
// '#', '?' or '/', and then looks up a host of that name, which must not
// wait on a name server.
const std::vector<Shape>& Shapes()
{
    static const std::vector<Shape> shapes = {
        {"rtsp://localhost:ab#Pw9xq@127.0.0.1:9/s", "rtsp://localhost:***@127.0.0.1:9/s", "Pw9xq"},
        {"http://localhost:Qu?estPw2@127.0.0.1:9/x", "http://localhost:***@127.0.0.1:9/x", "estPw2"},
        {"rtsp://localhost:Sl/ashPw1@127.0.0.1:9/s", "rtsp://localhost:***@127.0.0.1:9/s", "ashPw1"},
        {"rtsp://localhost:it'sPw3@127.0.0.1:9/s", "rtsp://localhost:***@127.0.0.1:9/s", "sPw3"},
        {"rtsp://localhost:q\"uotePw4@127.0.0.1:9/s", "rtsp://localhost:***@127.0.0.1:9/s", "uotePw4"},
        {"rtsp://localhost:<angPw5>@127.0.0.1:9/s", "rtsp://localhost:***@127.0.0.1:9/s", "angPw5"},
        {"rtsp://localhost:bl ankPw6@127.0.0.1:9/s", "rtsp://localhost:***@127.0.0.1:9/s", "ankPw6"},
    };
    return shapes;
}

class SecretsInLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(work / "plugins");
        fs::create_symlink(test::ShippedPluginDir() / "cam_lumenflow.so", work / "plugins" / "cam_lumenflow.so");
    }

    void WriteConfig(const json& cameras)
    {
        test::WriteFile(work / "config.json", json{{"plugin_dir", "plugins"},
                                                   {"data", "events"},
                                                   {"webaddr", "127.0.0.1"},
                                                   {"webport", 0},
                                                   {"cameras", cameras}}
                                                  .dump());
    }

    // No part of any password in the console or the log file.
    void ExpectNoSecret(const std::string& output)
    {
        const std::string log = test::ReadFile(work / "ov_log.txt");
        for (const Shape& shape : Shapes()) {
            EXPECT_EQ(output.find(shape.secret), std::string::npos) << shape.url << "\n" << output;
            EXPECT_EQ(log.find(shape.secret), std::string::npos) << shape.url;
        }
    }

    static bool Has(const std::string& output, const std::string& text)
    {
        return output.find(text) != std::string::npos;
    }

    test::TempDir tmp;
    fs::path work = tmp / "work";
};

TEST_F(SecretsInLog, AFileScanOfStreamsShowsNoPartOfAnyPassword)
{
    WriteConfig(json::array());
    std::vector<std::string> args = {"-v", "0"};
    for (const Shape& shape : Shapes()) {
        args.push_back("-f");
        args.push_back(shape.url);
    }
    const auto r = test::RunProgram(test::StationProgram(), args, work);
    EXPECT_EQ(r.status, 1) << r.output;
    for (const Shape& shape : Shapes()) {
        SCOPED_TRACE(shape.url);
        EXPECT_TRUE(Has(r.output, "[info] Processing " + shape.shown + "\n")) << r.output;
        EXPECT_TRUE(Has(r.output, "[error] CamPlugin: file scan failed for '" + shape.shown + "'")) << r.output;
        EXPECT_TRUE(Has(r.output, "[cam_lumenflow] open_input(" + shape.shown + "): ")) << r.output;
    }
    ExpectNoSecret(r.output);
}

TEST_F(SecretsInLog, CameraRetriesShowNoPartOfAnyPassword)
{
    json cameras = json::array();
    for (size_t i = 0; i < Shapes().size(); ++i)
        cameras.push_back({{"name", "cam" + std::to_string(i)}, {"type", "LIBAV"}, {"device", Shapes()[i].url}});
    WriteConfig(cameras);
    test::RunningProgram run(test::StationProgram(), {"-v", "0"}, work);
    for (size_t i = 0; i < Shapes().size(); ++i) {
        const std::string retry = "[error] Camera 'cam" + std::to_string(i) + "' (" + Shapes()[i].shown +
                                  ") is not running: CamPlugin: failed to open '" + Shapes()[i].shown + "'";
        ASSERT_TRUE(run.WaitForOutput(retry, 60)) << run.Output();
    }
    run.Signal(SIGTERM);
    const auto r = run.Wait();
    EXPECT_EQ(r.status, 0) << r.output;
    for (const Shape& shape : Shapes())
        EXPECT_TRUE(Has(r.output, "[cam_lumenflow] open_input(" + shape.shown + "): ")) << shape.url << r.output;
    ExpectNoSecret(r.output);
}

}  // namespace
}  // namespace ov
