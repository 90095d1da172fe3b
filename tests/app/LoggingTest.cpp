#include "app/Logging.h"

#include <cctype>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/KnownSecrets.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace ov {
namespace {

TEST(Logging, LevelNumbersClampToTraceThroughOff)
{
    struct Case {
        int given;
        spdlog::level::level_enum expected;
    };
    const Case cases[] = {
        {-5, spdlog::level::trace}, {0, spdlog::level::trace},  {1, spdlog::level::debug},    {2, spdlog::level::info},
        {3, spdlog::level::warn},   {4, spdlog::level::err},    {5, spdlog::level::critical}, {6, spdlog::level::off},
        {7, spdlog::level::off},    {1000, spdlog::level::off},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LogLevelFromNumber(c.given), c.expected) << "level " << c.given;
}

// Once the station knows its secrets, the log masks them by value in every
// line, however other code cut, quoted or encoded them, and whichever
// thread writes; a secret of fewer than four characters is left alone.
TEST(Logging, KnownSecretsAreMaskedInEveryLineOfTheLogFile)
{
    test::TempDir dir;
    auto previous = spdlog::default_logger();
    const auto file = (dir / kLogFileName).string();
    const struct {
        std::string secret;
        std::string line;  // as some code writes it
    } cases[] = {
        {"SrtHA1#SrtHB1x", "srt://h:9?passphrase=SrtHA1#SrtHB1x"},
        {"SrtSA1 SrtSB1x", "[srt @ 0x1] passphrase=SrtSA1 SrtSB1x: Connection timed out"},
        {"TkQA1\"TkQB1x", R"(options {"token":"TkQA1\"TkQB1x"} refused)"},  // as JSON writes it
        {"p@ss word,1", "open rtsp://u:p%40ss%20word%2C1@h/s and again with p%40ss%20word%2c1"},
        {"Pc%2FA1x", "decoded Pc/A1x"},
        {"WebTokenA1", "Authorization: Bearer WebTokenA1WebTokenA1"},
    };
    std::vector<std::string> secrets;
    for (const auto& c : cases)
        secrets.push_back(c.secret);
    secrets.push_back("ab1");  // too short to mask by value
    {
        InitLogging(file);
        spdlog::info("before: {}", cases[5].line);
        RememberSecrets(secrets);
        std::vector<std::thread> threads;
        for (const auto& c : cases)
            threads.emplace_back([&c] { spdlog::warn("{}", c.line); });
        for (std::thread& thread : threads)
            thread.join();
        spdlog::warn("a table1 keeps its ab1");
        ForgetKnownSecrets();
        spdlog::warn("after: {}", cases[5].line);
    }
    spdlog::set_default_logger(previous);

    const std::string text = test::ReadFile(file);
    EXPECT_NE(text.find("before: Authorization: Bearer WebTokenA1WebTokenA1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] srt://h:9?passphrase=***\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] [srt @ 0x1] passphrase=***: Connection timed out\n"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(] options {"token":"***"} refused)"), std::string::npos) << text;
    EXPECT_NE(text.find("] open rtsp://u:***@h/s and again with ***\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] decoded ***\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] Authorization: Bearer ******\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] a table1 keeps its ab1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("after: Authorization: Bearer WebTokenA1WebTokenA1\n"), std::string::npos) << text;
}

// A PIN or an ordinary word as a secret is masked where it stands as a
// value (a login's password, an option's or a header's value), and leaves
// the numbers and words of other lines as they are.
TEST(Logging, APinOrWordSecretLeavesOtherNumbersAndWordsIntact)
{
    test::TempDir dir;
    auto previous = spdlog::default_logger();
    const auto file = (dir / kLogFileName).string();
    const struct {
        std::string line;
        std::string shown;
    } cases[] = {
        {"rtsp options stimeout=5000000 timeout=10000 port 1234567", "rtsp options stimeout=5000000 timeout=10000 port 1234567"},
        {"[http @ 0x1] HTTP error 404 Not Found", "[http @ 0x1] HTTP error 404 Not Found"},
        {"Loaded plugin [camera] (cameras: 2)", "Loaded plugin [camera] (cameras: 2)"},
        {"GET /app/stream and /stream/x", "GET /app/stream and /stream/x"},
        {"open rtsp://admin:0000@h/s and rtsp://u:camera@h/t", "open rtsp://admin:***@h/s and rtsp://u:***@h/t"},
        {"[srt @ 0x2] passphrase=error refused", "[srt @ 0x2] passphrase=*** refused"},
        {R"(options {"token":"1234"})", R"(options {"token":"***"})"},
        {"Authorization: Bearer stream", "Authorization: Bearer ***"},
    };
    {
        InitLogging(file);
        RememberSecrets({"0000", "1234", "camera", "error", "stream"});
        for (const auto& c : cases)
            spdlog::warn("{}", c.line);
        ForgetKnownSecrets();
    }
    spdlog::set_default_logger(previous);
    const std::string text = test::ReadFile(file);
    for (const auto& c : cases)
        EXPECT_NE(text.find("] " + c.shown + "\n"), std::string::npos) << c.shown << "\n" << text;
}

TEST(Logging, FileSinkWritesTheDefaultLinePattern)
{
    test::TempDir dir;
    auto previous = spdlog::default_logger();
    const auto file = (dir / kLogFileName).string();
    {
        auto logger = InitLogging(file);
        EXPECT_EQ(logger->name(), "orvanta");
        EXPECT_EQ(spdlog::default_logger(), logger);
        EXPECT_EQ(logger->level(), spdlog::level::info);
        spdlog::debug("hidden at info");
        spdlog::warn("Opened {} camera: {}", "V4L2", 3);
        SetLogLevel(9);
        spdlog::critical("hidden when off");
        SetLogLevel(-1);
        spdlog::trace("visible at trace");
        logger->flush();
    }
    spdlog::set_default_logger(previous);

    const std::string text = test::ReadFile(file);
    std::vector<std::pair<std::string, std::string>> seen;
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) {
        SCOPED_TRACE(l);
        // "[2026-12-13 21:23:01.146] [orvanta] [warning] text"
        ASSERT_GT(l.size(), 26u);
        const std::string stamp = l.substr(0, 25);
        for (std::size_t i = 0; i < stamp.size(); ++i) {
            const char expected = std::string("[dddd-dd-dd dd:dd:dd.ddd]")[i];
            if (expected == 'd')
                EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(stamp[i])));
            else
                EXPECT_EQ(stamp[i], expected);
        }
        const std::string rest = l.substr(25);
        ASSERT_EQ(rest.rfind(" [orvanta] [", 0), 0u);
        const auto levelEnd = rest.find("] ", 12);
        ASSERT_NE(levelEnd, std::string::npos);
        seen.emplace_back(rest.substr(12, levelEnd - 12), rest.substr(levelEnd + 2));
    }
    const std::vector<std::pair<std::string, std::string>> expected{
        {"warning", "Opened V4L2 camera: 3"},
        {"trace", "visible at trace"},
    };
    EXPECT_EQ(seen, expected);
}

TEST(Logging, ExistingLogFileIsAppendedNotRotated)
{
    test::TempDir dir;
    const auto file = dir / kLogFileName;
    test::WriteFile(file, "earlier line\n");
    auto previous = spdlog::default_logger();
    {
        auto logger = InitLogging(file.string());
        spdlog::info("later line");
        logger->flush();
    }
    spdlog::set_default_logger(previous);
    const std::string text = test::ReadFile(file);
    EXPECT_EQ(text.rfind("earlier line\n", 0), 0u);
    EXPECT_NE(text.find("later line"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "ov_log.1.txt"));
}

TEST(Logging, CaptureSeesExactTexts)
{
    test::LogCapture capture;
    spdlog::error("Fail to load config : {}", "bad");
    EXPECT_TRUE(capture.Contains("Fail to load config : bad"));
    EXPECT_EQ(capture.Texts(spdlog::level::err).size(), 1u);
}

}  // namespace
}  // namespace ov
