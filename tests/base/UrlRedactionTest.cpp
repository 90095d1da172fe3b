// The redaction of camera sources that the host and the plug-ins share.
#include "base/UrlRedaction.h"

#include <gtest/gtest.h>

namespace ov {
namespace {

TEST(RedactSourceSecrets, HidesPasswordsAndCredentialQueryValues)
{
    const struct {
        const char* source;
        const char* shown;
    } cases[] = {
        {"rtsp://user:s3cret@cam.local:554/stream1", "rtsp://user:***@cam.local:554/stream1"},
        {"http://user:s3cret@127.0.0.1:8080/live.ts", "http://user:***@127.0.0.1:8080/live.ts"},
        {"rtsps://admin:p@ss:w0rd@10.0.0.2/h264", "rtsps://admin:***@10.0.0.2/h264"},
        {"rtsp://user@cam/stream", "rtsp://user@cam/stream"},
        {"rtsp://user:@cam/stream", "rtsp://user:***@cam/stream"},
        {"rtsp://cam.local/stream?channel=1&password=s3cret", "rtsp://cam.local/stream?channel=1&password=***"},
        {"http://h/x?Token=abc&user=bob&api_key=k#frag", "http://h/x?Token=***&user=bob&api_key=***#frag"},
        {"http://u:s3cret@h?pwd=s3cret", "http://u:***@h?pwd=***"},
        {"srt://cam:9000?mode=caller&passphrase=longsecret1234&latency=20",
         "srt://cam:9000?mode=caller&passphrase=***&latency=20"},
        {"https://h/a@b.mp4", "https://h/a@b.mp4"},
        {"/home/user/videos/night:1@2.mp4", "/home/user/videos/night:1@2.mp4"},
        {"", ""},
        {"rtsp://", "rtsp://"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RedactSourceSecrets(c.source), c.shown) << c.source;
}

TEST(RedactSecretsInText, MasksEachUrlOfAFreeText)
{
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"Opening srt://h:1?passphrase=abcdefghij failed", "Opening srt://h:1?passphrase=*** failed"},
        {"a rtsp://u:p@h/x then rtmp://h/app?key=k.", "a rtsp://u:***@h/x then rtmp://h/app?key=***"},
        {"'http://u:p@h'\n\"https://h?token=t\"", "'http://u:***@h'\n\"https://h?token=***\""},
        {"srt://h?passphrase=x\tnext", "srt://h?passphrase=***\tnext"},
        {"no url here: a:b@c", "no url here: a:b@c"},
        {":// at the start", ":// at the start"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RedactSecretsInText(c.text), c.shown) << c.text;
}

TEST(StripSourceSecrets, RemovesLoginQueryAndFragment)
{
    const struct {
        const char* source;
        const char* shown;
    } cases[] = {
        {"rtsp://admin:s3cret@cam.local:554/stream?token=abc", "rtsp://cam.local:554/stream"},
        {"rtsps://admin:p@ss:w0rd@10.0.0.2/h264", "rtsps://10.0.0.2/h264"},
        {"rtsp://user@cam/stream", "rtsp://cam/stream"},
        {"http://u:s3cret@h?pwd=s3cret#frag", "http://h"},
        {"http://cam.local/video.cgi?user=admin&pwd=secret", "http://cam.local/video.cgi"},
        {"https://h/a@b.mp4", "https://h/a@b.mp4"},
        {"/dev/video0", "/dev/video0"},
        {"/home/user/videos/night:1@2.mp4", "/home/user/videos/night:1@2.mp4"},
        {"", ""},
        {"rtsp://", "rtsp://"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StripSourceSecrets(c.source), c.shown) << c.source;
}

}  // namespace
}  // namespace ov
