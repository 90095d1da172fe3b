// The redaction of camera sources that the host and the plug-ins share.
#include "base/UrlRedaction.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ov {
namespace {

TEST(IsSecretName, NamesTheCredentialsOfCamerasAndSignedUrls)
{
    for (const char* name : {"password", "passphrase", "loginpas", "passwd", "pwd", "pw", "loginpw", "token", "apikey",
                             "api_key", "auth", "X-Amz-Signature", "X-Amz-Credential", "sig", "url_sig", "hmac",
                             "streamid", "SECRET"})
        EXPECT_TRUE(IsSecretName(name)) << name;
    for (const char* name : {"user", "loginuse", "channel", "stream", "sigma", "signal", "pwm", "latency", "Expires"})
        EXPECT_FALSE(IsSecretName(name)) << name;
}

TEST(RedactSourceSecrets, HidesPasswordsAndCredentialQueryValues)
{
    const struct {
        const char* source;
        const char* shown;
    } cases[] = {
        {"rtsp://user:s3cret@cam.local:554/stream1", "rtsp://user:***@cam.local:554/stream1"},
        {"http://user:s3cret@127.0.0.1:8080/live.ts", "http://user:***@127.0.0.1:8080/live.ts"},
        {"rtsps://admin:p@ss:w0rd@10.0.0.2/h264", "rtsps://admin:***@10.0.0.2/h264"},
        // A login without a password is a token given as the user name.
        {"rtsp://user@cam/stream", "rtsp://***@cam/stream"},
        {"http://Tok3nOnlyUser0123@127.0.0.1/live.ts", "http://***@127.0.0.1/live.ts"},
        {"rtsp://user:@cam/stream", "rtsp://user:***@cam/stream"},
        {"rtsp://cam.local/stream?channel=1&password=s3cret", "rtsp://cam.local/stream?channel=1&password=***"},
        // A credential value runs to the next '&': a '#' or ';' in it is
        // part of it, as FFmpeg reads an SRT passphrase.
        {"http://h/x?Token=abc&user=bob&api_key=k#frag", "http://h/x?Token=***&user=bob&api_key=***"},
        {"srt://h:9?passphrase=SrtHA1#SrtHB1x", "srt://h:9?passphrase=***"},
        {"srt://h:9?passphrase=a;b#c&latency=20#f", "srt://h:9?passphrase=***&latency=20#f"},
        {"http://h/x?id=1#top", "http://h/x?id=1#top"},
        {"srt://h:9#x?passphrase=SrtFA1x&latency=20", "srt://h:9#x?passphrase=***&latency=20"},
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

// The secrets of a source as written, read as the masking reads them, and
// where the last of them ends.
TEST(SourceSecretValues, GivesThePasswordAndTheCredentialValues)
{
    const struct {
        const char* source;
        std::vector<std::string> values;
        size_t end;
    } cases[] = {
        {"rtsp://admin:p#w,1@h/s?token=t1&x=2&key=k;2#3", {"p#w,1", "t1", "k;2#3"}, 45},
        {"srt://h:9?passphrase=SrtHA1#SrtHB1x", {"SrtHA1#SrtHB1x"}, 35},
        {"rtsp://user@h/s?channel=1", {"user"}, 11},
        {"rtsp://h/user=admin&password=XmPass0099&channel=1", {"XmPass0099"}, 39},
        {"rtsp://user:@h/s", {}, 12},
        {"/videos/a:b@c.mp4", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(SourceSecretValues(c.source), c.values);
        EXPECT_EQ(SecretsEnd(c.source), c.end);
    }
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

// A password may hold any character: the login ends at the URL's last '@',
// whatever stands before it. Each shape is masked whole in a URL of its own,
// in free text around it, and gone from the stripped form.
TEST(RedactSourceSecrets, MasksPasswordsOfEveryShape)
{
    const struct {
        const char* url;
        const char* shown;
        const char* stripped;
        const char* secret;  // what must not be seen
    } cases[] = {
        {"rtsp://admin:ab#Pw@host/s", "rtsp://admin:***@host/s", "rtsp://host/s", "#Pw"},
        {"http://admin:Qu?estPw2@h/x", "http://admin:***@h/x", "http://h/x", "estPw2"},
        {"rtsp://admin:Sl/ashPw1@h/s", "rtsp://admin:***@h/s", "rtsp://h/s", "ashPw1"},
        {"rtsp://admin:it's@h:554/s?channel=1", "rtsp://admin:***@h:554/s?channel=1", "rtsp://h:554/s", "it's"},
        {"rtsp://admin:q\"uote@h/s", "rtsp://admin:***@h/s", "rtsp://h/s", "uote"},
        {"rtsp://admin:<ang>le@h/s", "rtsp://admin:***@h/s", "rtsp://h/s", "ang>le"},
        {"rtsp://admin:bl ank@h/s", "rtsp://admin:***@h/s", "rtsp://h/s", "ank"},
        {"rtsp://admin:a@b#c?d/e f@[::1]:8554/s?token=t#x", "rtsp://admin:***@[::1]:8554/s?token=***",
         "rtsp://[::1]:8554/s", "b#c"},
        // A '@' in a credential value of the query: whichever reading is
        // true, no part of the value shows.
        // A '@' in a credential value of the query behind a plain host:
        // FFmpeg contacts that host, and the value is masked as the query's.
        {"rtsp://cam:554/x?password=p@ssZq", "rtsp://cam:554/x?password=***", "rtsp://cam:554/x", "ssZq"},
        // Cheap cameras' logins in the path, and query names beyond the
        // usual ones: each value runs to the next '&'.
        {"rtsp://cam:554/user=admin&password=XmPass0099&channel=1&stream=0.sdp?",
         "rtsp://cam:554/user=admin&password=***&channel=1&stream=0.sdp?", "rtsp://cam:554", "XmPass0099"},
        {"rtsp://cam/user=admin_password=XmPass0100_channel=1_stream=0.sdp", "rtsp://cam/user=admin_password=***",
         "rtsp://cam", "XmPass0100"},
        {"http://cam/videostream.cgi?loginuse=admin&loginpas=LoginPas0088",
         "http://cam/videostream.cgi?loginuse=admin&loginpas=***", "http://cam/videostream.cgi", "LoginPas0088"},
        {"http://cam/snapshot.cgi?user=admin&pw=PwParam0077", "http://cam/snapshot.cgi?user=admin&pw=***",
         "http://cam/snapshot.cgi", "PwParam0077"},
        {"http://Tok3nOnlyUser0123@cam/live.ts", "http://***@cam/live.ts", "http://cam/live.ts", "Tok3nOnlyUser0123"},
        {"https://cdn/v.m3u8?X-Amz-Signature=SigValue0042&Expires=9", "https://cdn/v.m3u8?X-Amz-Signature=***&Expires=9",
         "https://cdn/v.m3u8", "SigValue0042"},
        {"https://cdn/v.m3u8?sig=SigShort0043&hmac=HmacValue0044", "https://cdn/v.m3u8?sig=***&hmac=***",
         "https://cdn/v.m3u8", "Value0044"},
        {"srt://127.0.0.1:9?streamid=#!::u=admin,s=StreamSec0045&latency=20",
         "srt://127.0.0.1:9?streamid=***&latency=20", "srt://127.0.0.1:9", "StreamSec0045"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(RedactSourceSecrets(c.url), c.shown);
        EXPECT_EQ(StripSourceSecrets(c.url), c.stripped);
        const struct {
            std::string before, after, afterShown;
        } contexts[] = {
            {"open_input(", "): Connection refused", " Connection refused"},
            {"Processing ", "\nnext line", "\nnext line"},
            {"'", "' then http://u:p@h/y", "' then http://u:***@h/y"},
            {"[rtsp @ 0x55d0] ", " [tcp @ 0x55d1] refused", " [tcp @ 0x55d1] refused"},
        };
        for (const auto& context : contexts) {
            const std::string shown = RedactSecretsInText(context.before + c.url + context.after);
            EXPECT_EQ(shown.find(c.secret), std::string::npos) << shown;
            EXPECT_EQ(shown.rfind(context.before, 0), 0u) << shown;
            EXPECT_NE(shown.find(context.afterShown), std::string::npos) << shown;
        }
    }
}

// A '@' in the path or query of a URL whose authority is a plain host (and
// port) is no login's end: the line names the host FFmpeg contacts.
TEST(RedactSourceSecrets, AnAtSignAfterAPlainHostLeavesTheHost)
{
    for (const char* url : {"udp://127.0.0.1:47814?owner=me@home.net", "rtsp://127.0.0.1:8554/s?contact=me@example.org",
                            "rtsp://[::1]:8554/live/a@b", "http://cam/x?mail=a@b.c#top"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(RedactSourceSecrets(url), url);
        EXPECT_EQ(SourceSecretValues(url), std::vector<std::string>{});
        const std::string line = std::string("open_input(") + url + "): Connection refused";
        EXPECT_EQ(RedactSecretsInText(line), line);
    }
}

TEST(RedactSecretsInText, ALoginThatHoldsABlankOrQuoteIsMaskedToItsEnd)
{
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"open_input(rtsp://admin:bl ank@h/s): refused", "open_input(rtsp://admin:***@h/s): refused"},
        {"'rtsp://admin:it's@h/s' failed", "'rtsp://admin:***@h/s' failed"},
        {"<rtsp://admin:a>b<c@h/s>", "<rtsp://admin:***@h/s>"},
        {"rtsp://u:p@h/x then rtsp://v:q r@g/y.", "rtsp://u:***@h/x then rtsp://v:***@g/y."},
        // FFmpeg's "[tcp @ 0x..]" is no login; neither is a '@' on the next line.
        {"[tcp @ 0x5] tcp://h:554?timeout=0 failed [rtsp @ 0x6] x",
         "[tcp @ 0x5] tcp://h:554?timeout=0 failed [rtsp @ 0x6] x"},
        {"rtsp://h:554/s\nmail bob@example.com", "rtsp://h:554/s\nmail bob@example.com"},
        {"rtsp://cam/s for bob@example.com", "rtsp://cam/s for bob@example.com"},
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
        {"rtsp://cam/user=admin&password=pw&channel=1", "rtsp://cam"},
        {"rtsp://cam/live/user=admin_pwd=pw/x", "rtsp://cam/live"},
        {"udp://127.0.0.1:47814?owner=me@home.net", "udp://127.0.0.1:47814"},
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
