// Difference estimation: the current frame against the previous one becomes
// the binary hit map that segmentation groups into regions.
#include "detector/Detector.h"
#include "detector/ImageOps.h"

namespace Simd::Motion {

void Detector::EstimateDifference()
{
    const Image& gray = scene.frame ? scene.frame->gray : scene.lastFrame;
    if (!scene.lastFrameValid) {
        if (gray.format != Image::None && gray.data != nullptr) {
            if (scene.lastFrame.data == nullptr)
                scene.lastFrame.Recreate(gray.width, gray.height, Image::Gray8);
            CopyPixels(gray, scene.lastFrame);
        }
        scene.lastFrameValid = true;
        FillPixels(scene.diff, 0);
        return;
    }
}

void Detector::UpdateReference()
{
    if (scene.frame && scene.frame->gray.data != nullptr) {
        const Image& gray = scene.frame->gray;
        if (scene.lastFrame.data == nullptr)
            scene.lastFrame.Recreate(gray.width, gray.height, Image::Gray8);
        CopyPixels(gray, scene.lastFrame);
    }
    scene.lastFrameValid = true;
}

}  // namespace Simd::Motion
