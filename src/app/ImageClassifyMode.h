#pragma once

// Image-classification mode: runs the classifier plug-in over still images
// once, logs what it finds, counts the meteor-positive images and, for a
// single image, writes the classifier's region image beside it.

#include <string>
#include <vector>

#include "app/CommandLine.h"

namespace ov {

// Appends `path` unless it is empty or an equal text (byte for byte) is
// already listed.
void AddUniquePath(std::vector<std::string>& list, const std::string& path);

// The image files named by the inputs, in order, without repeats: a value
// with "*", "?" or "[" is a wildcard (tilde expanded, matches in byte
// order, only regular files kept); any other value must name a regular file.
std::vector<std::string> CollectImageInputs(const std::vector<std::string>& inputs);

// Where the region image of `imagePath` goes: the path cut before the last
// "." of its file-name component (not of a directory), plus "-roi.png".
std::string RegionImagePath(const std::string& imagePath);

// The whole mode; returns the exit status (0, or 255 after a critical error).
int RunImageClassificationMode(const CommandLine& args, const std::string& configPath);

}  // namespace ov
