/*
 * Renders one B-scan of a volume, or a depth and A-scan window of it, as an 8-bit RGB PNG with
 * surfaces drawn on top. The options are checked first, so a bad range returns false with a
 * message before any file is opened. The window's intensities are then stretched to grey, overlay
 * marks replace single pixels, and the result is enlarged by a whole factor if asked. The encoder
 * receives a finished pixel buffer and removes the output file if encoding or closing fails.
 */
#include "tools/bscan_picture.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <png.h>

namespace {

// The value below which `fraction` of `values` lie (nearest rank).
unsigned int percentile(std::vector<unsigned int> values, double fraction) {
  // The values must not be empty, since size() - 1 would wrap; the caller's range checks guarantee
  // at least one pixel. With 1000 values and fraction 0.10 the rank is 0.10 * 999 + 0.5 = 100.4,
  // cut to index 100.
  const size_t rank = std::min(values.size() - 1, static_cast<size_t>(fraction * (values.size() - 1) + 0.5));
  std::nth_element(values.begin(), values.begin() + rank, values.end());
  return values[rank];
}

bool savePng(const std::string& path, const std::vector<unsigned char>& rgb, int width, int height,
             std::string* error) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    *error = path + ": cannot be written: " + std::strerror(errno);
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // libpng reports an error by jumping back to this setjmp, so a failure in any later png_ call
  // also lands in this branch, which frees the structs and deletes the partial file.
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    std::remove(path.c_str());
    *error = path + ": the PNG could not be encoded";
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 9);
  png_write_info(png, info);
  for (int row = 0; row < height; ++row) {
    png_write_row(png, const_cast<png_bytep>(rgb.data() + static_cast<size_t>(row) * width * 3));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Buffered data may reach the disk only on closing, so a full disk can first show here.
  if (std::fclose(file) != 0) {
    *error = path + ": writing failed: " + std::strerror(errno);
    std::remove(path.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool writeBScanPicture(const UIntImage* volume, const PictureOptions& options,
                       const std::vector<PictureOverlay>& overlays, const std::string& path, std::string* error) {
  const UIntImage::SizeType size = volume->GetLargestPossibleRegion().GetSize();
  const int ascans = static_cast<int>(size[0]), bscans = static_cast<int>(size[1]), depth = static_cast<int>(size[2]);
  const int z0 = options.depthBegin;
  // A negative end means the volume's full extent; ends are exclusive, here and for the columns.
  const int z1 = options.depthEnd < 0 ? depth : options.depthEnd;
  if (options.bscan < 0 || options.bscan >= bscans) {
    *error =
        "B-scan " + std::to_string(options.bscan) + " is outside the volume (0 to " + std::to_string(bscans - 1) + ")";
    return false;
  }
  if (z0 < 0 || z1 > depth || z0 >= z1) {
    *error = "depth range " + std::to_string(z0) + " to " + std::to_string(z1) + " is outside the volume (0 to " +
             std::to_string(depth) + ")";
    return false;
  }
  const int x0 = options.columnBegin;
  const int x1 = options.columnEnd < 0 ? ascans : options.columnEnd;
  if (x0 < 0 || x1 > ascans || x0 >= x1) {
    *error = "A-scan range " + std::to_string(x0) + " to " + std::to_string(x1) + " is outside the volume (0 to " +
             std::to_string(ascans) + ")";
    return false;
  }
  if (options.zoom < 1 || options.zoom > 16) {
    *error = "zoom " + std::to_string(options.zoom) + " is outside 1 to 16";
    return false;
  }
  const int width = x1 - x0, height = z1 - z0;

  std::vector<unsigned int> values(static_cast<size_t>(width) * height);
  for (int z = z0; z < z1; ++z) {
    for (int x = x0; x < x1; ++x) {
      const UIntImage::IndexType index = {{x, options.bscan, z}};
      values[static_cast<size_t>(z - z0) * width + (x - x0)] = volume->GetPixel(index);
    }
  }
  // The grey window comes from the cropped pixels alone, so the same intensity can look different
  // under another crop. Keeping high at least 1 above low avoids dividing by zero in a uniform
  // picture. With low 100 and high 300, a value of 200 gives 0.5 and grey 128.
  const double low = percentile(values, 0.10);
  const double high = std::max(low + 1, static_cast<double>(percentile(values, 0.999)));

  std::vector<unsigned char> rgb(values.size() * 3);
  for (size_t i = 0; i < values.size(); ++i) {
    const double grey = std::clamp((values[i] - low) / (high - low), 0.0, 1.0);
    rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = static_cast<unsigned char>(255 * grey + 0.5);
  }

  // Which overlays mark each pixel: the first one seen, or -2 for several.
  std::vector<int> owner(values.size(), -1);
  // A step below 1 would keep the column loop from advancing. Steps count from x0, not from the
  // volume's first A-scan.
  const int step = std::max(1, options.columnStep);
  for (size_t o = 0; o < overlays.size(); ++o) {
    for (const Surface& surface : overlays[o].surfaces) {
      if (options.bscan >= static_cast<int>(surface.size())) continue;
      const std::vector<int>& row = surface[options.bscan];
      for (int x = x0; x < x1 && x < static_cast<int>(row.size()); x += step) {
        // Depths outside the window are skipped, which also keeps the index into owner in range.
        if (row[x] < z0 || row[x] >= z1) continue;
        int& mark = owner[static_cast<size_t>(row[x] - z0) * width + (x - x0)];
        // Surfaces of the same overlay may share a pixel and keep its colour; a second overlay
        // turns it to -2, which then stays and is drawn yellow.
        mark = (mark == -1 || mark == static_cast<int>(o)) ? static_cast<int>(o) : -2;
      }
    }
  }
  for (size_t i = 0; i < owner.size(); ++i) {
    if (owner[i] == -1) continue;
    static const unsigned char kYellow[3] = {255, 255, 0};
    const unsigned char* colour = owner[i] == -2 ? kYellow : overlays[owner[i]].rgb;
    std::copy(colour, colour + 3, rgb.begin() + 3 * i);
  }
  if (options.zoom == 1) return savePng(path, rgb, width, height, error);
  const int zoom = options.zoom;
  std::vector<unsigned char> enlarged(rgb.size() * zoom * zoom);
  for (int row = 0; row < height * zoom; ++row) {
    for (int col = 0; col < width * zoom; ++col) {
      // Integer division repeats each source pixel as a zoom by zoom block: at zoom 3, output
      // columns 6 to 8 all read source column 2.
      const unsigned char* from = &rgb[3 * (static_cast<size_t>(row / zoom) * width + col / zoom)];
      std::copy(from, from + 3, &enlarged[3 * (static_cast<size_t>(row) * width * zoom + col)]);
    }
  }
  return savePng(path, enlarged, width * zoom, height * zoom, error);
}
