#include "app/Logging.h"

#include <cctype>
#include <sstream>

#include <gtest/gtest.h>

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
