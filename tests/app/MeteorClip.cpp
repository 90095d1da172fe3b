/*
 * Renders a scripted sky into a video file on the first call and returns the same path on later
 * ones. The fixed seed and script describe the same scene in each process.
 */
#include "MeteorClip.h"

#include <cstdint>

#include "support/SkyVideo.h"
#include "support/SyntheticSky.h"
#include "support/TempDir.h"

namespace ov::test {

const std::filesystem::path& FourMeteorClip()
{
    // Initialised before the clip, whose lambda uses it, and therefore destroyed after it.
    static const TempDir dir;
    static const std::filesystem::path clip = [] {
        SkyOptions options;
        options.width = 480;
        options.height = 272;
        options.starCount = 20;
        options.seed = 21;
        SyntheticSky sky(options);
        // Starts are 0.6 s apart and each meteor lasts 0.4 s, so none overlap; the last ends at
        // 2.7 s, before the clip does.
        const struct {
            SkyPoint start, direction;
            double time;
        } meteors[] = {{{60, 50}, {1, 0.5}, 0.5},
                       {{420, 60}, {-0.8, 1}, 1.1},
                       {{80, 220}, {1, -0.4}, 1.7},
                       {{300, 40}, {0.2, 1}, 2.3}};
        for (const auto& m : meteors) {
            MeteorScript script;
            script.start = m.start;
            script.direction = m.direction;
            script.speed = 400;
            script.brightness = 200;
            script.duration = 0.4;
            script.startTime = m.time;
            sky.AddMeteor(script);
        }
        const std::filesystem::path path = dir / "sky.mp4";
        WriteSkyVideo(sky, path, static_cast<int64_t>(3.2 * options.fps));
        return path;
    }();
    return clip;
}

}  // namespace ov::test
