#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "base/KnownSecrets.h"
#include "plugin_host/PluginManager.h"
#include "support/LogCapture.h"

namespace ov {
namespace {

TEST(HostLog, WritesTheTextUnchangedAtThePluginsLevel)
{
    test::LogCapture log;
    for (int level = 0; level <= 6; ++level)
        HostLog(nullptr, level, ("level " + std::to_string(level)).c_str());
    HostLog(reinterpret_cast<void*>(0x1), 2, "braces {} and {:x} stay as written");
    HostLog(nullptr, -1, "below trace");
    HostLog(nullptr, 99, "above off");
    HostLog(nullptr, 2, nullptr);  // ignored, not a crash

    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 10u);
    for (int level = 0; level <= 6; ++level) {
        EXPECT_EQ(lines[level].level, static_cast<spdlog::level::level_enum>(level));
        EXPECT_EQ(lines[level].text, "level " + std::to_string(level));
    }
    EXPECT_EQ(lines[7].text, "braces {} and {:x} stay as written");
    EXPECT_EQ(lines[8].level, spdlog::level::info);
    EXPECT_EQ(lines[9].level, spdlog::level::info);
    EXPECT_EQ(lines[9].text, "above off");
}

// A library's own lines reach the log through a plug-in: FFmpeg's errors
// quote the stream URL as given. They are masked as the station's own
// lines are, whatever the plug-in did.
TEST(HostLog, MasksTheSecretsOfEveryUrlInALine)
{
    test::LogCapture log;
    HostLog(nullptr, 4,
            "[cam_lumenflow] [srt @ 0x55d0c0] Connection to srt://127.0.0.1:9000?mode=caller&passphrase=longsecret1234 "
            "failed: Input/output error");
    HostLog(nullptr, 4, "[cam_lumenflow] 'rtsp://admin:pw@cam/live?token=t' and \"http://u:p@h/x?pass=1\" failed");
    HostLog(nullptr, 2, "no URL: passphrase words and :// alone stay");
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    EXPECT_EQ(lines[0].text, "[cam_lumenflow] [srt @ 0x55d0c0] Connection to srt://127.0.0.1:9000?mode=caller&"
                             "passphrase=*** failed: Input/output error");
    EXPECT_EQ(lines[1].text, "[cam_lumenflow] 'rtsp://admin:***@cam/live?token=***' and \"http://u:***@h/x?pass=***\" "
                             "failed");
    EXPECT_EQ(lines[2].text, "no URL: passphrase words and :// alone stay");
}

// Passwords of every shape in the lines a plug-in writes (the FFmpeg camera's
// "open_input(...)" line, FFmpeg's own): the login ends at the URL's last
// '@', so no four characters of the password show.
TEST(HostLog, MasksPasswordsOfEveryShape)
{
    const std::string passwords[] = {"ab#Pw9xq",   "Qu?estPw2", "Sl/ashPw1", "it'sPw3",
                                     "q\"uotePw4", "<angPw5>",  "bl ankPw6", "Cm,A1x,B1x"};
    for (const std::string& password : passwords) {
        SCOPED_TRACE(password);
        const std::string url = "rtsp://admin:" + password + "@127.0.0.1:9/s";
        test::LogCapture log;
        HostLog(nullptr, 2, ("[cam_lumenflow] open_input(" + url + "): Connection refused").c_str());
        HostLog(nullptr, 4, ("[cam_lumenflow] [rtsp @ 0x55d0c0] Could not open '" + url + "'").c_str());
        HostLog(nullptr, 3, ("[cam_lumenflow] read failed for " + url + "\n[tcp @ 0x1] timeout").c_str());
        const auto lines = log.Lines();
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0].text, "[cam_lumenflow] open_input(rtsp://admin:***@127.0.0.1:9/s): Connection refused");
        EXPECT_EQ(lines[1].text, "[cam_lumenflow] [rtsp @ 0x55d0c0] Could not open 'rtsp://admin:***@127.0.0.1:9/s'");
        EXPECT_EQ(lines[2].text, "[cam_lumenflow] read failed for rtsp://admin:***@127.0.0.1:9/s\n[tcp @ 0x1] timeout");
        for (const auto& line : lines) {
            for (size_t at = 0; at + 4 <= password.size(); ++at)
                EXPECT_EQ(line.text.find(password.substr(at, 4)), std::string::npos) << line.text;
        }
    }
}

// Secrets the station knows are masked by value in a plug-in's line before
// the URL masking can cut them: FFmpeg prints a passphrase with a blank, a
// quote or an angle bracket as it is, and the masking by shape would end
// the URL there.
TEST(HostLog, MasksKnownSecretsBeforeUrlsAreCut)
{
    const char* secrets[] = {"SrtSA1 SrtSB1x", "TkQA1\"TkQB1x", "PwLA1<PwLB1x", "KyGA1>KyGB1x", "SrtHA1#SrtHB1x"};
    RememberSecrets({std::begin(secrets), std::end(secrets)});
    test::LogCapture log;
    for (const char* secret : secrets)
        HostLog(nullptr, 4,
                (std::string("[cam_lumenflow] [srt @ 0x1] srt://127.0.0.1:9?passphrase=") + secret +
                 " refused: Connection setup failure")
                    .c_str());
    ForgetKnownSecrets();
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), std::size(secrets));
    for (const auto& line : lines)
        EXPECT_EQ(line.text,
                  "[cam_lumenflow] [srt @ 0x1] srt://127.0.0.1:9?passphrase=*** refused: Connection setup failure");
}

}  // namespace
}  // namespace ov
