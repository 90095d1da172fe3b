// Camera secrets of every shape through the built station and its FFmpeg
// camera plug-in: a password may hold '#', '?', '/', a quote, an angle
// bracket, a blank or a comma, a credential query value (an SRT passphrase,
// a token) a '#', a blank, a quote or an angle bracket, and no line of the
// console or of the log file may show four characters of it running, in a
// file scan of the stream ("Processing ...", "file scan failed for ...") or
// in camera mode's retries ("Camera '...' (...) is not running"), in the
// station's own lines and in those the plug-in and FFmpeg write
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
    std::string secret;  // no four characters of it may show
};

// Port 9 of the loopback has no listener, so every open fails at once (an
// SRT caller's after its three-second connection timeout). The user name
// is "localhost": FFmpeg itself ends the authority at the first '#', '?' or
// '/', and then looks up a host of that name, which must not wait on a name
// server.
const std::vector<Shape>& Shapes()
{
    static const std::vector<Shape> shapes = {
        {"rtsp://localhost:ab#Pw9xq@127.0.0.1:9/s", "rtsp://localhost:***@127.0.0.1:9/s", "ab#Pw9xq"},
        {"http://localhost:Qu?estPw2@127.0.0.1:9/x", "http://localhost:***@127.0.0.1:9/x", "Qu?estPw2"},
        {"rtsp://localhost:Sl/ashPw1@127.0.0.1:9/s", "rtsp://localhost:***@127.0.0.1:9/s", "Sl/ashPw1"},
        {"rtsp://localhost:it'sPw3@127.0.0.1:9/s", "rtsp://localhost:***@127.0.0.1:9/s", "it'sPw3"},
        {"rtsp://localhost:q\"uotePw4@127.0.0.1:9/s", "rtsp://localhost:***@127.0.0.1:9/s", "q\"uotePw4"},
        {"rtsp://localhost:<angPw5>@127.0.0.1:9/s", "rtsp://localhost:***@127.0.0.1:9/s", "<angPw5>"},
        {"rtsp://localhost:bl ankPw6@127.0.0.1:9/s", "rtsp://localhost:***@127.0.0.1:9/s", "bl ankPw6"},
        // -f does not split a URL at a comma of its password.
        {"rtsp://localhost:CmA1x,CmB1x@127.0.0.1:9/s", "rtsp://localhost:***@127.0.0.1:9/s", "CmA1x,CmB1x"},
        {"srt://127.0.0.1:9?passphrase=SrtHA1#SrtHB1x", "srt://127.0.0.1:9?passphrase=***", "SrtHA1#SrtHB1x"},
        {"srt://127.0.0.1:9?passphrase=SrtSA1 SrtSB1x", "srt://127.0.0.1:9?passphrase=***", "SrtSA1 SrtSB1x"},
        {"rtsp://127.0.0.1:9/s?token=TkQA1\"TkQB1x", "rtsp://127.0.0.1:9/s?token=***", "TkQA1\"TkQB1x"},
        {"http://127.0.0.1:9/x?password=PwLA1<PwLB1x", "http://127.0.0.1:9/x?password=***", "PwLA1<PwLB1x"},
        {"http://127.0.0.1:9/x?apikey=KyGA1>KyGB1x&w=1", "http://127.0.0.1:9/x?apikey=***&w=1", "KyGA1>KyGB1x"},
        // Cheap cameras' logins in the path and in query keys of their own,
        // a token as the user name, signed URLs and an SRT stream id.
        {"rtsp://127.0.0.1:9/user=admin&password=XmPaQvhKx&channel=1&stream=0.sdp?",
         "rtsp://127.0.0.1:9/user=admin&password=***&channel=1&stream=0.sdp?", "XmPaQvhKx"},
        {"rtsp://127.0.0.1:9/user=admin_password=XmPbWrjLy_channel=1_stream=0.sdp",
         "rtsp://127.0.0.1:9/user=admin_password=***", "XmPbWrjLy"},
        {"http://127.0.0.1:9/videostream.cgi?loginuse=admin&loginpas=QzLpAvmTe",
         "http://127.0.0.1:9/videostream.cgi?loginuse=admin&loginpas=***", "QzLpAvmTe"},
        {"http://127.0.0.1:9/snapshot.cgi?user=admin&pw=PwPkGrNsq", "http://127.0.0.1:9/snapshot.cgi?user=admin&pw=***",
         "PwPkGrNsq"},
        {"http://Tok3nOnlyUsrHqzd@127.0.0.1:9/live.ts", "http://***@127.0.0.1:9/live.ts", "Tok3nOnlyUsrHqzd"},
        {"http://127.0.0.1:9/v.m3u8?X-Amz-Signature=SgVlJxpRw&Expires=9",
         "http://127.0.0.1:9/v.m3u8?X-Amz-Signature=***&Expires=9", "SgVlJxpRw"},
        {"http://127.0.0.1:9/v.m3u8?sig=SgShKwpZv&hmac=HmVlKbtYc", "http://127.0.0.1:9/v.m3u8?sig=***&hmac=***",
         "HmVlKbtYc"},
        {"srt://127.0.0.1:9?streamid=#!::u=admin,s=VkSsBqdMz&latency=20",
         "srt://127.0.0.1:9?streamid=***&latency=20", "VkSsBqdMz"},
    };
    return shapes;
}

// The start of the plug-in's line about a failed open. A URL in a free
// text ends at a blank, and a credential value at the next '&', so the "): "
// after a query credential is masked with it.
std::string OpenInputLine(const Shape& shape)
{
    const bool eaten = shape.shown.find('?') != std::string::npos || shape.shown.ends_with("***");
    return "[cam_lumenflow] open_input(" + shape.shown + (eaten ? "" : "): ");
}

// The first piece of `secret` of `length` characters or more that `text`
// shows; empty when none does.
std::string ShownPiece(const std::string& text, const std::string& secret, size_t length = 4)
{
    for (size_t at = 0; at + length <= secret.size(); ++at) {
        if (text.find(secret.substr(at, length)) != std::string::npos)
            return secret.substr(at, length);
    }
    return {};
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

    // No piece of any secret in the console or the log file.
    void ExpectNoSecret(const std::string& output)
    {
        const std::string log = test::ReadFile(work / "ov_log.txt");
        for (const Shape& shape : Shapes()) {
            EXPECT_EQ(ShownPiece(output, shape.secret), "") << shape.url << "\n" << output;
            EXPECT_EQ(ShownPiece(log, shape.secret), "") << shape.url;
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
        EXPECT_TRUE(Has(r.output, OpenInputLine(shape))) << r.output;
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
        EXPECT_TRUE(Has(r.output, OpenInputLine(shape))) << shape.url << r.output;
    ExpectNoSecret(r.output);
}

// A '@' in the query of a URL whose host is plain moves no host: every line
// names the address the station contacts.
TEST_F(SecretsInLog, AnAtSignInTheQueryLeavesTheHostItsLines)
{
    WriteConfig(json::array());
    const std::string url = "rtsp://127.0.0.1:9/s?contact=me@example.org";
    const auto r = test::RunProgram(test::StationProgram(), {"-v", "0", "-f", url}, work);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(Has(r.output, "[info] Processing " + url + "\n")) << r.output;
    EXPECT_TRUE(Has(r.output, "[error] CamPlugin: file scan failed for '" + url + "'")) << r.output;
    EXPECT_FALSE(Has(r.output, "***@example.org")) << r.output;
}

// A configuration that does not parse is named by file, line and column
// without its text (a stray backslash, a tab, a Latin-1 byte or a missing
// closing quote inside a password), and a plug-in option text that does not
// parse, in the file or given with --detectorOptions, without its text:
// neither can tell where a secret in it ends.
TEST_F(SecretsInLog, ATextThatDoesNotParseShowsNoPieceOfItsSecrets)
{
    const auto device = [](const std::string& password) {
        return R"({"cameras": [{"device": "rtsp://admin:)" + password + R"(@127.0.0.1:9/s"}]})";
    };
    const auto options = [](const std::string& text) {
        return json{{"cameras", {{{"device", "rtsp://127.0.0.1:9/s"}, {"camera_plugin_options", text}}}}}.dump();
    };
    const struct {
        std::string config;
        std::vector<std::string> args;
        std::string secret;
        std::string reason;
    } cases[] = {
        {device(R"(EsA1\qEsB1x)"), {}, R"(EsA1\qEsB1x)", "line 1, column 44: syntax error"},
        {device("TbA1\tTbB1x"), {}, "TbA1\tTbB1x", "line 1, column 43: syntax error"},
        {device("L1A1\xe9L1B1x"), {}, "L1A1\xe9L1B1x", "line 1, column 44: syntax error"},
        {R"({"cameras": [{"device": "rtsp://admin:MqA1MqB1x@127.0.0.1:9/s}]})", {}, "MqA1MqB1x", "syntax error"},
        {options(R"({"passphrase": "OpA1OpB1x", broken})"), {}, "OpA1OpB1x", "options: [json.exception"},
        {options(R"({"token": "OtA1#OtB1x")"), {}, "OtA1#OtB1x", "options: [json.exception"},
        {"{}", {"-d", ".", "--detectorOptions", R"({"token": "DoA1DoB1x", )"}, "DoA1DoB1x", "options: [json.exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secret);
        fs::remove(work / "ov_log.txt");
        test::WriteFile(work / "config.json", c.config);
        const auto r = test::RunProgram(test::StationProgram(), c.args, work);
        EXPECT_EQ(r.status, 255) << r.output;
        EXPECT_TRUE(Has(r.output, c.reason)) << r.output;
        EXPECT_EQ(ShownPiece(r.output, c.secret), "") << r.output;
        EXPECT_EQ(ShownPiece(test::ReadFile(work / "ov_log.txt"), c.secret), "");
    }
}

}  // namespace
}  // namespace ov
