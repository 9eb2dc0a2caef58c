#include "report/figures.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include "report/colour_map.h"
#include "report/number_text.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr const char* kFont = "DejaVu Sans";
constexpr double kTitleSize = 14, kLabelSize = 12, kTickSize = 11;

// ---- Canvas ------------------------------------------------------------------

void throwIfFailed(cairo_surface_t* surface) {
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    throw std::runtime_error(std::string("drawing a picture failed: ") +
                             cairo_status_to_string(cairo_surface_status(surface)));
  }
}

// A white picture of `width` x `height` pixels to draw on, and its PNG.
class Canvas {
public:
  Canvas(int width, int height)
      : surface_(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height), cairo_surface_destroy),
        cr_(cairo_create(surface_.get()), cairo_destroy) {
    throwIfFailed(surface_.get());
    cairo_set_source_rgb(cr_.get(), 1, 1, 1);
    cairo_paint(cr_.get());
    cairo_select_font_face(cr_.get(), kFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  }
  cairo_t* cr() const { return cr_.get(); }

  std::string png() {
    cairo_surface_flush(surface_.get());
    std::string bytes;
    const cairo_status_t status = cairo_surface_write_to_png_stream(
        surface_.get(),
        [](void* closure, const unsigned char* data, unsigned int length) {
          static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
          return CAIRO_STATUS_SUCCESS;
        },
        &bytes);
    if (status != CAIRO_STATUS_SUCCESS || cairo_status(cr_.get()) != CAIRO_STATUS_SUCCESS) {
      throw std::runtime_error(
          std::string("drawing a picture failed: ") +
          cairo_status_to_string(status != CAIRO_STATUS_SUCCESS ? status : cairo_status(cr_.get())));
    }
    return bytes;
  }

private:
  std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t*)> surface_;
  std::unique_ptr<cairo_t, void (*)(cairo_t*)> cr_;
};

// An image of `width` x `height` pixels set one by one, then painted
// scaled onto a picture (a map's columns, a B-scan's samples).
class PixelImage {
public:
  PixelImage(int width, int height)
      : surface_(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height), cairo_surface_destroy) {
    throwIfFailed(surface_.get());
  }
  void set(int x, int y, Rgb c) {
    auto* row = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(surface_.get()) +
                                            static_cast<size_t>(y) * cairo_image_surface_get_stride(surface_.get()));
    row[x] = (static_cast<uint32_t>(c.r) << 16) | (static_cast<uint32_t>(c.g) << 8) | c.b;
  }
  // Paints the image with its top left at (left, top), each pixel
  // scaleX x scaleY picture pixels.
  void paint(cairo_t* cr, double left, double top, double scaleX, double scaleY, cairo_filter_t filter) {
    cairo_surface_mark_dirty(surface_.get());
    cairo_save(cr);
    cairo_translate(cr, left, top);
    cairo_scale(cr, scaleX, scaleY);
    cairo_set_source_surface(cr, surface_.get(), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), filter);
    cairo_paint(cr);
    cairo_restore(cr);
  }

private:
  std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t*)> surface_;
};

// ---- Text and axes -------------------------------------------------------------

enum class Align { Left, Centre, Right };

// Draws `text` with its baseline's `align` point at (x, y), or centred on
// y when `middle`.
void drawText(cairo_t* cr, double x, double y, const std::string& text, double size, Align align, bool middle = false) {
  cairo_set_font_size(cr, size);
  cairo_text_extents_t extents;
  cairo_text_extents(cr, text.c_str(), &extents);
  double left = x - extents.x_bearing;
  if (align == Align::Centre) left = x - extents.x_bearing - extents.width / 2;
  if (align == Align::Right) left = x - extents.x_bearing - extents.width;
  const double baseline = middle ? y - extents.y_bearing - extents.height / 2 : y;
  cairo_move_to(cr, left, baseline);
  cairo_show_text(cr, text.c_str());
}

void setColour(cairo_t* cr, const std::string& hex) {
  unsigned r = 0, g = 0, b = 0;
  std::sscanf(hex.c_str(), "#%02x%02x%02x", &r, &g, &b);
  cairo_set_source_rgb(cr, r / 255.0, g / 255.0, b / 255.0);
}

// Tick values for an axis from `low` to `high`: multiples of 1, 2 or 5
// times a power of ten, about `count` of them.
std::vector<double> niceTicks(double low, double high, int count) {
  if (!(high > low)) return {low};
  const double raw = (high - low) / count;
  const double power = std::pow(10, std::floor(std::log10(raw)));
  double step = 10 * power;
  for (const double m : {1.0, 2.0, 5.0}) {
    if (m * power >= raw) {
      step = m * power;
      break;
    }
  }
  std::vector<double> ticks;
  for (double v = std::ceil(low / step - 1e-9) * step; v <= high + 1e-9 * step; v += step) {
    ticks.push_back(std::abs(v) < 1e-9 * step ? 0 : v);
  }
  return ticks;
}

// A horizontal axis at picture row `y` from picture x `x0` (value `low`) to
// `x1` (value `high`), ticks below it and `label` under them.
void drawBottomAxis(cairo_t* cr, double x0, double x1, double y, double low, double high, const std::string& label) {
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_set_line_width(cr, 1);
  cairo_move_to(cr, x0, y + 0.5);
  cairo_line_to(cr, x1, y + 0.5);
  for (const double v : niceTicks(low, high, 6)) {
    const double x = std::round(x0 + (v - low) / (high - low) * (x1 - x0)) + 0.5;
    cairo_move_to(cr, x, y);
    cairo_line_to(cr, x, y + 5);
    drawText(cr, x, y + 17, shortNumber(v), kTickSize, Align::Centre);
  }
  cairo_stroke(cr);
  drawText(cr, 0.5 * (x0 + x1), y + 34, label, kLabelSize, Align::Centre);
}

// A vertical axis at picture column `x` from picture row `y0` (value `top`)
// to `y1` (value `bottom`), ticks to its left and `label` turned along it.
void drawLeftAxis(cairo_t* cr, double x, double y0, double y1, double top, double bottom, const std::string& label) {
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_set_line_width(cr, 1);
  cairo_move_to(cr, x - 0.5, y0);
  cairo_line_to(cr, x - 0.5, y1);
  const double low = std::min(top, bottom), high = std::max(top, bottom);
  for (const double v : niceTicks(low, high, 5)) {
    const double y = std::round(y0 + (v - top) / (bottom - top) * (y1 - y0)) + 0.5;
    cairo_move_to(cr, x, y);
    cairo_line_to(cr, x - 5, y);
    drawText(cr, x - 8, y, shortNumber(v), kTickSize, Align::Right, true);
  }
  cairo_stroke(cr);
  cairo_save(cr);
  cairo_translate(cr, x - 44, 0.5 * (y0 + y1));
  cairo_rotate(cr, -kPi / 2);
  drawText(cr, 0, 0, label, kLabelSize, Align::Centre, true);
  cairo_restore(cr);
}

// A vertical colour bar at (left, top) of `width` x `height` for values
// `low` (bottom) to `high` (top), ticked on its right, with `unit` above. A
// triangle in the end's colour below or above it says that some values lie
// beyond that end and take its colour.
void drawColourBar(cairo_t* cr, double left, double top, double width, double height, double low, double high,
                   const std::string& unit, bool beyondLow, bool beyondHigh) {
  const int steps = static_cast<int>(height);
  PixelImage bar(1, steps);
  for (int i = 0; i < steps; ++i) bar.set(0, i, colourMapAt(1 - (i + 0.5) / steps));
  bar.paint(cr, left, top, width, 1, CAIRO_FILTER_NEAREST);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_set_line_width(cr, 1);
  cairo_rectangle(cr, left + 0.5, top + 0.5, width - 1, height - 1);
  for (const double v : niceTicks(low, high, 5)) {
    const double y = std::round(top + (high - v) / (high - low) * height) + 0.5;
    cairo_move_to(cr, left + width, y);
    cairo_line_to(cr, left + width + 5, y);
    drawText(cr, left + width + 8, y, shortNumber(v), kTickSize, Align::Left, true);
  }
  cairo_stroke(cr);
  constexpr double kTip = 10;
  for (const bool upper : {false, true}) {
    if (!(upper ? beyondHigh : beyondLow)) continue;
    const double base = upper ? top : top + height, tip = upper ? top - kTip : top + height + kTip;
    cairo_move_to(cr, left + 0.5, base);
    cairo_line_to(cr, left + width / 2, tip);
    cairo_line_to(cr, left + width - 0.5, base);
    cairo_close_path(cr);
    const Rgb end = colourMapAt(upper ? 1 : 0);
    cairo_set_source_rgb(cr, end.r / 255.0, end.g / 255.0, end.b / 255.0);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_stroke(cr);
  }
  drawText(cr, left + width / 2, top - (beyondHigh ? kTip + 9 : 8), unit, kLabelSize, Align::Centre);
}

// Continues the line being drawn to (x, y), or starts one there when
// `drawing` is false (at the start or after a break).
void lineTo(cairo_t* cr, double x, double y, bool* drawing) {
  if (*drawing) {
    cairo_line_to(cr, x, y);
  } else {
    cairo_move_to(cr, x, y);
  }
  *drawing = true;
}

// ---- Colours --------------------------------------------------------------------

// Surfaces on grey B-scans: saturated and light enough to show on both the
// dark and the bright bands.
const char* const kSurfaceColours[] = {"#ff3b30", "#ff9500", "#ffe600", "#34c759",
                                       "#00d5c8", "#4aa8ff", "#c86bff", "#ff4fa8"};
// Layers on white: a colour-blind safe set, the total retina in black.
const char* const kLayerColours[] = {"#e69f00", "#56b4e9", "#009e73", "#0072b2", "#d55e00", "#cc79a7", "#999933"};

std::string layerColour(const Layer& layer, size_t index) {
  if (layer.name == "total") return "#000000";
  return kLayerColours[index % (sizeof kLayerColours / sizeof *kLayerColours)];
}

const Rgb kNotCounted{217, 217, 217};

// A row of colour swatches and names from `left` along `baseline`.
void drawLegend(cairo_t* cr, double left, double baseline,
                const std::vector<std::pair<std::string, std::string>>& namesAndColours) {
  cairo_set_font_size(cr, kLabelSize);
  double x = left;
  for (const auto& [name, colour] : namesAndColours) {
    setColour(cr, colour);
    cairo_rectangle(cr, x, baseline - 7, 22, 4);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    drawText(cr, x + 28, baseline, name, kLabelSize, Align::Left);
    cairo_text_extents_t extents;
    cairo_text_extents(cr, name.c_str(), &extents);
    x += 28 + extents.x_advance + 22;
  }
}

std::string micro(const std::string& text) { return text + " (\xC2\xB5m)"; }

}  // namespace

void releaseDrawingCaches() {
  cairo_debug_reset_static_data();
  FcFini();
}

std::string surfaceColourHex(int index) {
  return kSurfaceColours[index % (sizeof kSurfaceColours / sizeof *kSurfaceColours)];
}

// ---- Thickness map ---------------------------------------------------------------

std::string drawThicknessMap(const FieldSectors& field, const Layer& layer, const std::vector<float>& map,
                             const DisplayRange& range, const std::string& note) {
  const VoxelSize& voxel = field.voxelSize();
  const int w = field.width(), h = field.height();
  constexpr double kMapSide = 400;                                     // pixels for the longer side of the field
  const double scale = kMapSide / std::max(w * voxel.x, h * voxel.y);  // pixels per um
  const double mapW = w * voxel.x * scale, mapH = h * voxel.y * scale;
  const double left = 70, top = 50;
  Canvas canvas(static_cast<int>(left + mapW + 110), static_cast<int>(top + mapH + 62));
  cairo_t* cr = canvas.cr();

  PixelImage pixels(w, h);
  bool beyondLow = false, beyondHigh = false;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const float v = map[static_cast<size_t>(y) * w + x];
      pixels.set(x, y, std::isnan(v) ? kNotCounted : colourMapAt((v - range.low) / (range.high - range.low)));
      beyondLow = beyondLow || v < range.low;
      beyondHigh = beyondHigh || v > range.high;
    }
  }
  pixels.paint(cr, left, top, voxel.x * scale, voxel.y * scale, CAIRO_FILTER_NEAREST);

  // The disc, the rings and the quadrant boundaries of the sector table.
  const double cx = left + (0.5 * w + 0.5) * voxel.x * scale, cy = top + (0.5 * h + 0.5) * voxel.y * scale;
  cairo_save(cr);
  cairo_rectangle(cr, left, top, mapW, mapH);
  cairo_clip(cr);
  cairo_set_source_rgba(cr, 0.15, 0.15, 0.15, 0.7);
  cairo_set_line_width(cr, 1);
  for (int ring = 0; ring <= kRingCount; ++ring) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, cx, cy, field.ringRadius(ring) * scale, 0, 2 * kPi);
  }
  for (int k = 0; k < 4; ++k) {
    const double angle = kPi / 4 + k * kPi / 2;
    cairo_move_to(cr, cx + field.discRadius() * scale * std::cos(angle),
                  cy + field.discRadius() * scale * std::sin(angle));
    cairo_line_to(cr, cx + field.edgeRadius() * scale * std::cos(angle),
                  cy + field.edgeRadius() * scale * std::sin(angle));
  }
  cairo_stroke(cr);
  cairo_restore(cr);

  const double halfX = 0.5 * w * voxel.x, halfY = 0.5 * h * voxel.y;
  drawBottomAxis(cr, left, left + mapW, top + mapH, -halfX - 0.5 * voxel.x, halfX - 0.5 * voxel.x, micro("x"));
  drawLeftAxis(cr, left, top, top + mapH, -halfY - 0.5 * voxel.y, halfY - 0.5 * voxel.y, micro("y"));
  drawColourBar(cr, left + mapW + 22, top, 18, mapH, range.low, range.high, "\xC2\xB5m", beyondLow, beyondHigh);
  cairo_set_source_rgb(cr, 0, 0, 0);
  drawText(cr, left, 26, layer.name + " thickness (" + layer.bounds + ")", kTitleSize, Align::Left);
  if (!note.empty()) {
    cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
    drawText(cr, left, 43, note, kTickSize, Align::Left);
  }
  return canvas.png();
}

std::string fittedMapFile(const std::string& file) { return "fitted_" + file; }

namespace {

// "20-100 um"; "-5 to 10 um" where a hyphen would read as a minus.
std::string rangeText(const DisplayRange& range) {
  return shortNumber(range.low) + (range.low < 0 ? " to " : "-") + shortNumber(range.high) + " \xC2\xB5m";
}

}  // namespace

std::vector<Picture> thicknessMapPictures(const FieldSectors& field, const Layer& layer, const std::vector<float>& map,
                                          const std::string& file) {
  const MapRange range = mapRange(layer.name, map);
  const std::string what = layer.name + " thickness, " + layer.bounds;
  if (!range.hasFixed) {
    const std::string source = range.fitted ? "this map's 2nd to 98th percentile, " : "";
    return {{file, what + "; colours over " + source + rangeText(range.shown) + " (no fixed range for this layer)",
             drawThicknessMap(field, layer, map, range.shown)}};
  }
  if (!range.fitted) {
    return {{file, what + "; colours over the layer's fixed range, " + rangeText(range.fixed),
             drawThicknessMap(field, layer, map, range.fixed)}};
  }
  // Whole percents, rounded down: the caption never claims more of the map
  // than lies there.
  const std::string share = fixedDecimals(std::floor(100 * range.endShare), 0) + "%";
  Picture fitted{fittedMapFile(file),
                 what + "; colours fitted to this eye, " + rangeText(range.shown) +
                     " (its 2nd to 98th percentile): the fixed range, " + rangeText(range.fixed) + ", would draw " +
                     share + " of its columns in the colours of its outer tenths or beyond",
                 drawThicknessMap(field, layer, map, range.shown,
                                  "colours fitted to this eye; the fixed range is " + rangeText(range.fixed))};
  Picture fixed{file, what + ", over the layer's fixed range, " + rangeText(range.fixed) + ", as other eyes' maps",
                drawThicknessMap(field, layer, map, range.fixed)};
  return {std::move(fitted), std::move(fixed)};
}

// ---- Profile ------------------------------------------------------------------------

namespace {

struct Panel {
  double left, top, width, height;
  double lowX, highX, lowY, highY;
  double px(double v) const { return left + (v - lowX) / (highX - lowX) * width; }
  double py(double v) const { return top + (highY - v) / (highY - lowY) * height; }
};

// The signed distance of a bin's middle along an axis: negative for x- and y-.
double signedMiddle(const ProfileBin& bin) {
  const double middle = 0.5 * (bin.from + bin.to);
  return (bin.direction == Quadrant::XMinus || bin.direction == Quadrant::YMinus) ? -middle : middle;
}

// Draws the bins of `profile` along one axis (`minus` and `plus`
// directions) as a line on each side of the disc.
void drawProfileLine(cairo_t* cr, const Panel& panel, const std::vector<ProfileBin>& profile, Quadrant minus,
                     Quadrant plus) {
  for (const Quadrant side : {minus, plus}) {
    bool drawing = false;
    for (const ProfileBin& bin : profile) {
      if (bin.direction == side) lineTo(cr, panel.px(signedMiddle(bin)), panel.py(bin.mean), &drawing);
    }
    cairo_stroke(cr);
  }
}

void drawPanel(cairo_t* cr, const Panel& panel, const std::string& axisName, double discRadius,
               const std::vector<Layer>& layers, const std::vector<std::vector<ProfileBin>>& profiles, bool totalOnly) {
  cairo_set_source_rgb(cr, 0.96, 0.96, 0.96);
  cairo_rectangle(cr, panel.left, panel.top, panel.width, panel.height);
  cairo_fill(cr);
  // The nerve-head disc, left out.
  cairo_set_source_rgb(cr, 0.87, 0.87, 0.87);
  cairo_rectangle(cr, panel.px(-discRadius), panel.top, panel.px(discRadius) - panel.px(-discRadius), panel.height);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.4, 0.4, 0.4);
  drawText(cr, panel.px(0), panel.top + panel.height / 2, "disc", kTickSize, Align::Centre, true);
  const bool alongX = axisName == "x";
  for (size_t l = 0; l < layers.size(); ++l) {
    if ((layers[l].name == "total") != totalOnly) continue;
    setColour(cr, layerColour(layers[l], l));
    cairo_set_line_width(cr, 2);
    drawProfileLine(cr, panel, profiles[l], alongX ? Quadrant::XMinus : Quadrant::YMinus,
                    alongX ? Quadrant::XPlus : Quadrant::YPlus);
  }
  drawBottomAxis(cr, panel.left, panel.left + panel.width, panel.top + panel.height, panel.lowX, panel.highX,
                 "distance from the centre along " + axisName + " (\xC2\xB5m)");
  drawLeftAxis(cr, panel.left, panel.top, panel.top + panel.height, panel.highY, panel.lowY, micro("thickness"));
}

// The range of the chosen layers' means, widened to multiples of 20 um
// with a margin; the layers together start at 0, the total where its
// values start.
std::pair<double, double> profileRange(const std::vector<Layer>& layers,
                                       const std::vector<std::vector<ProfileBin>>& profiles, bool totalOnly) {
  double low = std::numeric_limits<double>::infinity(), high = 0;
  for (size_t l = 0; l < layers.size(); ++l) {
    if ((layers[l].name == "total") != totalOnly) continue;
    for (const ProfileBin& bin : profiles[l]) {
      low = std::min(low, bin.mean);
      high = std::max(high, bin.mean);
    }
  }
  if (high <= 0) return {0, 20};
  const double top = std::ceil((high + 5) / 20) * 20;
  const double bottom = totalOnly ? std::max(0.0, std::floor((low - 25) / 20) * 20) : 0;
  return {bottom, top};
}

}  // namespace

std::string drawProfile(const FieldSectors& field, const std::vector<Layer>& layers,
                        const std::vector<std::vector<ProfileBin>>& profiles) {
  const double panelW = 400, panelH = 230, left = 70, gap = 90, top = 44;
  const double legendTop = top + panelH + 56;
  const double secondRowTop = legendTop + 40;
  Canvas canvas(static_cast<int>(2 * left + 2 * panelW + gap - 40), static_cast<int>(secondRowTop + 160 + 56));
  cairo_t* cr = canvas.cr();
  const double reach = std::ceil(field.edgeRadius() / 100) * 100;
  for (int row = 0; row < 2; ++row) {
    const bool total = row == 1;
    const double rowTop = total ? secondRowTop : top;
    const double height = total ? 160 : panelH;
    const auto [lowY, highY] = profileRange(layers, profiles, total);
    for (int axis = 0; axis < 2; ++axis) {
      const Panel panel{left + axis * (panelW + gap), rowTop, panelW, height, -reach, reach, lowY, highY};
      drawPanel(cr, panel, axis == 0 ? "x" : "y", field.discRadius(), layers, profiles, total);
    }
  }
  // Legend of the layers between the two rows.
  std::vector<std::pair<std::string, std::string>> legend;
  for (size_t l = 0; l < layers.size(); ++l) legend.emplace_back(layers[l].name, layerColour(layers[l], l));
  drawLegend(cr, left, legendTop - 2, legend);
  cairo_set_source_rgb(cr, 0, 0, 0);
  drawText(cr, left, 26,
           "Mean thickness in bins of " + shortNumber(kProfileBinWidth) + " \xC2\xB5m of distance from the centre",
           kTitleSize, Align::Left);
  return canvas.png();
}

// ---- B-scan overlay ---------------------------------------------------------------------

namespace {

// Depth range of the B-scan shown: the retina with a margin.
std::pair<int, int> retinaDepthRange(const LayerDocument& document, int bscan, int depth) {
  constexpr int kMargin = 25;
  int top = std::numeric_limits<int>::max(), bottom = -1;
  for (const DocumentSurface& surface : document.surfaces) {
    for (int x = 0; x < document.width; ++x) {
      const int z = surface.depths[static_cast<size_t>(bscan) * document.width + x];
      if (z < 0) continue;
      top = std::min(top, z);
      bottom = std::max(bottom, z);
    }
  }
  if (bottom < 0) return {0, depth};
  return {std::max(0, top - kMargin), std::min(depth, bottom + kMargin)};
}

// Grey levels of the B-scan between its 10th and 99.9th percentile, the way
// a viewer's automatic window shows it.
std::pair<double, double> greyWindow(const VolumeSamples& volume, int bscan, int z0, int z1) {
  std::vector<unsigned int> values;
  values.reserve(static_cast<size_t>(volume.width) * (z1 - z0));
  for (int z = z0; z < z1; ++z) {
    for (int x = 0; x < volume.width; ++x) values.push_back(volume.at(x, bscan, z));
  }
  auto rank = [&](double fraction) {
    const size_t k = std::min(values.size() - 1, static_cast<size_t>(fraction * (values.size() - 1) + 0.5));
    std::nth_element(values.begin(), values.begin() + k, values.end());
    return static_cast<double>(values[k]);
  };
  const double low = rank(0.10);
  return {low, std::max(low + 1, rank(0.999))};
}

}  // namespace

std::string drawBScanOverlay(const VolumeSamples& volume, const LayerDocument& document, int bscan,
                             const std::string& title) {
  const auto [z0, z1] = retinaDepthRange(document, bscan, volume.depth);
  const auto [low, high] = greyWindow(volume, bscan, z0, z1);
  constexpr double kWidth = 800, kDepthScale = 2;  // pixels across, pixels per depth sample
  const double sx = kWidth / volume.width, sy = kDepthScale;
  const double left = 70, top = 40, imageH = (z1 - z0) * sy;
  const double legendTop = top + imageH + 58;
  Canvas canvas(static_cast<int>(left + kWidth + 30), static_cast<int>(legendTop + 24));
  cairo_t* cr = canvas.cr();

  PixelImage grey(volume.width, z1 - z0);
  for (int z = z0; z < z1; ++z) {
    for (int x = 0; x < volume.width; ++x) {
      const double g = std::clamp((volume.at(x, bscan, z) - low) / (high - low), 0.0, 1.0);
      const auto level = static_cast<unsigned char>(std::lround(255 * g));
      grey.set(x, z - z0, Rgb{level, level, level});
    }
  }
  grey.paint(cr, left, top, sx, sy, CAIRO_FILTER_GOOD);

  // Each surface at the top edge of its first voxel, across the middle of
  // each A-scan; a column without a depth breaks the line.
  cairo_save(cr);
  cairo_rectangle(cr, left, top, kWidth, imageH);
  cairo_clip(cr);
  cairo_set_line_width(cr, 1.3);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  for (size_t s = 0; s < document.surfaces.size(); ++s) {
    setColour(cr, surfaceColourHex(static_cast<int>(s)));
    bool drawing = false;
    for (int x = 0; x < document.width; ++x) {
      const int z = document.surfaces[s].depths[static_cast<size_t>(bscan) * document.width + x];
      if (z < 0) {
        drawing = false;
        continue;
      }
      lineTo(cr, left + (x + 0.5) * sx, top + (z - z0) * sy, &drawing);
    }
    cairo_stroke(cr);
  }
  cairo_restore(cr);

  cairo_set_source_rgb(cr, 0, 0, 0);
  drawText(cr, left, 26, title, kTitleSize, Align::Left);
  drawLeftAxis(cr, left, top, top + imageH, z0, z1, "depth sample");
  drawBottomAxis(cr, left, left + kWidth, top + imageH, 0, volume.width, "A-scan");

  std::vector<std::pair<std::string, std::string>> legend;
  for (size_t s = 0; s < document.surfaces.size(); ++s) {
    legend.emplace_back(document.surfaces[s].name, surfaceColourHex(static_cast<int>(s)));
  }
  drawLegend(cr, left, legendTop - 2, legend);
  return canvas.png();
}
