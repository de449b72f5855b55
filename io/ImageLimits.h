// Sizes an image file may announce, shared by the decoders: larger ones cannot describe a real frame and are
// refused before anything is allocated.
#pragma once

#include <string>

constexpr long long kMaxImageSide = 1 << 20;
constexpr long long kMaxImagePixels = 1LL << 28;

bool plausibleImageSize(long long width, long long height);
// Refuses (EInvalidFileContent naming `path`) an empty or implausibly large image.
void checkImageSize(const std::string& path, long long width, long long height);
