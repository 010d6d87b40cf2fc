/*
 * Tests which images are dropped as decorative and what is reported for each one.
 * is_decorative_path judges a locator by its words, ending and directories; process_images
 * lower-cases each locator for that test and returns one result per image in input order, with the
 * URL as it was given. Switching drop_decorative off keeps the decorative ones too.
 */
#include "pipeline/image_processor.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brenvik {
namespace {

// Without a second argument the directories are the configuration's own defaults; passing a list
// replaces them and does not add to them.
ImageProcessor processor(
    bool drop, std::vector<std::string> dirs = ImagePipelineConfig{}.ignored_directories) {
  ImagePipelineConfig config;
  config.drop_decorative = drop;
  config.ignored_directories = std::move(dirs);
  return ImageProcessor(config);
}

TEST(ImageProcessor, DecorativePaths) {
  const ImageProcessor defaults = processor(true);
  // Words match inside longer ones, as in iconic.jpg or within the data URL's payload. The svg and
  // ico cases need the dot, so a directory named svg does not count. A directory needs the same
  // kind of separator on both sides: /img/ matches, /imgs/ does not.
  const std::vector<std::pair<std::string, bool>> rows = {
      {"https://example.com/static/logo.png", true},
      {"https://example.com/uploads/cat.jpg", false},
      {"/a/b/diagram.svg", true},
      {"/a/svg/diagram.png", false},
      {"/x/favicon.ico", true},
      {".ico", true},
      {"ico", false},
      {"/x/y.icon.png", true},
      {"/x/iconic.jpg", true},
      {"/x/superheroes.png", true},
      {"/x/wallpaper-dark.jpg", true},
      {"data:image/png;base64,AAAbannerAAA", true},
      {"/static/x.png", true},
      {"/images/x.png", true},
      {"/public/x.png", true},
      {"/img/x.png", true},
      {"/imgs/x.png", false},
      {"c:\\assets\\x.png", true},
      {"/data/assets", false},    // no closing separator
      {"/assets\\x.png", false},  // mixed separators
      {"", false},
  };
  for (const auto& [path, decorative] : rows) {
    EXPECT_EQ(defaults.is_decorative_path(path), decorative) << path;
  }

  // is_decorative_path compares letter case exactly. Lower-casing happens in process_images, so a
  // configured "Assets" matches here but not there.
  const ImageProcessor custom = processor(true, {"Assets", "screens"});
  EXPECT_TRUE(custom.is_decorative_path("/app/screens/a.png"));
  EXPECT_TRUE(custom.is_decorative_path("/app/Assets/a.png"));  // names used as configured
  EXPECT_FALSE(custom.is_decorative_path("/app/assets/a.png"));
  EXPECT_FALSE(custom.is_decorative_path("/app/static/a.png"));  // defaults replaced
}

// The expected result for a dropped image: the original URL is reported, but none is passed on.
ImageProcessingResult dropped(const std::string& url) {
  return {url,          "Decorative image (logo/icon/favicon)",
          std::nullopt, std::nullopt,
          std::nullopt, ImageTransmission::Dropped};
}
// A kept image carries its URL twice, as the source and as the one to send.
ImageProcessingResult kept(const std::string& url) {
  return {url,          "Image passed relevance check, using compressed format",
          std::nullopt, std::nullopt,
          url,          ImageTransmission::Compressed};
}

TEST(ImageProcessor, ProcessImagesKeepsOrderAndLetterCase) {
  const std::vector<ImageInput> images = {
      {"https://example.com/static/Logo.PNG", std::nullopt},
      {"https://example.com/uploads/Error-Dialog.PNG", std::string("the dialog")},
      {"/Users/Me/Assets/Chart.png", std::nullopt},
      {"/home/me/ICONS/x.png", std::nullopt},
  };
  // /Assets/ and /ICONS/ are dropped because the test sees them in lower case, while the results
  // keep the capitals.
  EXPECT_EQ(processor(true).process_images(images),
            (std::vector<ImageProcessingResult>{dropped(images[0].url), kept(images[1].url),
                                                dropped(images[2].url), dropped(images[3].url)}));
  // With dropping off, the same four images are kept, the logo included.
  EXPECT_EQ(processor(false).process_images(images),
            (std::vector<ImageProcessingResult>{kept(images[0].url), kept(images[1].url),
                                                kept(images[2].url), kept(images[3].url)}));
  // The locator is lower-cased before the test, the configured name is not.
  EXPECT_EQ(processor(true, {"Assets"}).process_images({images[2]}),
            std::vector<ImageProcessingResult>{kept(images[2].url)});
  EXPECT_TRUE(processor(true).process_images({}).empty());
}

}  // namespace
}  // namespace brenvik
