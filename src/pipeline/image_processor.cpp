/*
 * Sorts images into dropped and compressed by substring tests on the lower-cased URL. Directories
 * are tried first, then words, then extensions, and the first match decides.
 */
#include "pipeline/image_processor.hpp"

#include <string>

#include "types/text_case.hpp"

namespace brenvik {
namespace {

constexpr std::string_view kDecorativeWords[] = {
    "logo",   "icon", "favicon",    "avatar",    "badge",      "button",
    "banner", "hero", "background", "wallpaper", "decoration",
};

constexpr std::string_view kDecorativeExtensions[] = {".ico", ".svg"};

// The separators on both sides make only a whole inner component match: "icons" with '/' is found
// in "/a/icons/b.png", but not in "/a/myicons/b.png" or "icons/b.png".
bool contains_enclosed(std::string_view path, std::string_view name, char separator) {
  std::string needle;
  needle.reserve(name.size() + 2);
  needle.push_back(separator);
  needle.append(name);
  needle.push_back(separator);
  return path.find(needle) != std::string_view::npos;
}

}  // namespace

bool ImageProcessor::is_decorative_path(std::string_view path) const {
  for (const std::string& dir : config_.ignored_directories) {
    if (contains_enclosed(path, dir, '/') || contains_enclosed(path, dir, '\\')) return true;
  }
  // A word counts anywhere, even inside a longer one: "/heroes/team.png" matches "hero".
  for (std::string_view word : kDecorativeWords) {
    if (path.find(word) != std::string_view::npos) return true;
  }
  // Only the very end is compared, so "a.svg?v=2" does not match.
  for (std::string_view ext : kDecorativeExtensions) {
    if (path.ends_with(ext)) return true;
  }
  return false;
}

std::vector<ImageProcessingResult> ImageProcessor::process_images(
    const std::vector<ImageInput>& images) const {
  std::vector<ImageProcessingResult> results;
  results.reserve(images.size());
  for (const ImageInput& image : images) {
    ImageProcessingResult result;
    result.source_url = image.url;
    // The lower-cased copy serves the test alone; the result keeps the URL's own case.
    if (config_.drop_decorative && is_decorative_path(to_lower(image.url))) {
      result.reason = "Decorative image (logo/icon/favicon)";
      result.transmission = ImageTransmission::Dropped;
    } else {
      result.reason = "Image passed relevance check, using compressed format";
      result.processed_url = image.url;
      result.transmission = ImageTransmission::Compressed;
    }
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace brenvik
