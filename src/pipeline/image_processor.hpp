#pragma once
// Decides for each image handed to the pipeline whether it is worth sending
// on, from its locator text alone: nothing is fetched or decoded here.
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "types/intent.hpp"

namespace brenvik {

class ImageProcessor {
 public:
  // Reads `ignored-directories` and `drop-decorative` of the section.
  explicit ImageProcessor(ImagePipelineConfig config) : config_(std::move(config)) {}

  // Whether a locator looks like a logo, icon, avatar, background and the
  // like. Expects the locator already lower-cased; the configured directory
  // names are used as configured.
  bool is_decorative_path(std::string_view path) const;

  // One result per image, in input order. Decorative images are dropped when
  // drop-decorative is on; every other image is kept for compressed sending.
  std::vector<ImageProcessingResult> process_images(const std::vector<ImageInput>& images) const;

 private:
  ImagePipelineConfig config_;
};

}  // namespace brenvik
