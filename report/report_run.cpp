/*
 * Runs one report from its options to the finished folder. makeReport prepares the output folder
 * and hands over to makeReportInto, which reads the document, settles the voxel size, optionally
 * reads the volume, and refuses input that does not fit together before it measures anything. The
 * results gather in one ReportPage: measureLayers fills its layers, the review its flags,
 * drawPictures its images, and stageReport then turns it into files. These steps depend on that
 * order. A step that can refuse returns false with a reason in `error`, and makeReport then
 * abandons the folder.
 */
#include "report/report_run.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <ostream>
#include <system_error>

#include "octvolume/bioptigen_reader.h"
#include "report/field_sectors.h"
#include "report/figures.h"
#include "report/layer_thickness.h"
#include "report/number_text.h"
#include "report/output_folder.h"
#include "report/report_page.h"
#include "report/review_flags.h"
#include "report/volume_samples.h"

namespace {

// The micro sign as its two UTF-8 bytes, so that the encoding of the source does not matter. The m
// is not a hexadecimal digit and so ends the escape before it. Progress and error messages write
// um instead.
const char* const kMicro = "\xC2\xB5m";

// The B-scans of the overlays: through the centre and a sixth and a third
// of the grid's height each way, in order of their number.
std::vector<int> overlayBScans(int height) {
  // For 128 B-scans the centre is 64, near is 21 and far is 43, which gives 21, 43, 64, 85 and
  // 107.
  const int centre = height / 2, near = static_cast<int>(std::lround(height / 6.0)),
            far = static_cast<int>(std::lround(height / 3.0));
  std::vector<int> bscans{centre - far, centre - near, centre, centre + near, centre + far};
  // Rounding can step over the edge of a small grid: with 2 B-scans the centre and far are both 1,
  // and their sum 2 is brought back to 1. The same B-scan may then appear more than once.
  for (int& b : bscans) b = std::clamp(b, 0, height - 1);
  return bscans;
}

// The volume, read and checked against the document's grid.
bool readMatchingVolume(const ReportOptions& options, const LayerDocument& document, UIntImage::Pointer* volume,
                        VolumeSamples* samples, std::string* error) {
  // Only the reader's own error is turned into a reason here; other standard exceptions travel on
  // to makeReport.
  try {
    *volume = readBioptigenVolume(options.volumePath.c_str());
  } catch (const VolumeReadError& e) {
    *error = e.what();
    return false;
  }
  // `samples` borrows the image's buffer and owns nothing, so the caller must keep `*volume` alive
  // for as long as it uses the samples.
  const UIntImage::SizeType size = (*volume)->GetLargestPossibleRegion().GetSize();
  *samples = VolumeSamples{(*volume)->GetBufferPointer(), static_cast<int>(size[0]), static_cast<int>(size[1]),
                           static_cast<int>(size[2])};
  // The depth is left out of this comparison, as a document may give none; checkDepths weighs the
  // two depths against each other.
  if (samples->width != document.width || samples->height != document.height) {
    *error = options.volumePath + ": the volume's grid is " + std::to_string(samples->width) + " A-scans x " +
             std::to_string(samples->height) + " B-scans, the document's " + std::to_string(document.width) + " x " +
             std::to_string(document.height) + " (" + options.surfacesPath + ")";
    return false;
  }
  return true;
}

// Refuses a depth that the scan cannot hold: deeper than the volume's
// samples or the document's (Strativo's 1024 for a document that gives
// none, unless the volume tells), or negative other than the mark of a
// missing depth.
bool checkDepths(const ReportOptions& options, const LayerDocument& document, const VolumeSamples* volume,
                 std::string* error) {
  int samples = document.scanDepth;
  std::string source = "the document gives";
  // The smaller of the two depths sets the limit, and `source` remembers whose it was for the
  // message. A document with 1024 samples and a volume with 512 give 512 "of the volume"; the
  // other way round the document's 512 stays. A document depth of 0 means that none was given.
  if (volume && (samples == 0 || volume->depth < samples)) {
    samples = volume->depth;
    source = "of the volume";
  } else if (samples == 0) {
    samples = kStrativoScanDepth;
    source = "of Strativo's scans (the document gives no depth; --volume gives the volume's)";
  }
  // A negative surface index in the result means that no bad depth was found. Otherwise the
  // message counts surfaces from 1, while the B-scan and A-scan numbers are printed as they come.
  const DepthPlace bad = firstImpossibleDepth(document, samples);
  if (bad.surface < 0) return true;
  *error =
      options.surfacesPath + ": surface " + std::to_string(bad.surface + 1) + " (" +
      onOneLine(document.surfaces[bad.surface].name) + "), B-scan " + std::to_string(bad.bscan) + ", A-scan " +
      std::to_string(bad.ascan) + ": depth " + std::to_string(bad.depth) +
      (bad.depth < 0 ? std::string(" is not a depth (") + std::to_string(kMissingDepth) + " alone marks a missing one)"
                     : " lies beyond the " + std::to_string(samples) + " samples " + source);
  return false;
}

// Each line must start with its label, a colon and a space, since reportHtml cuts it at the first
// such pair; later colons, as in the list of surfaces, do no harm. The page shows the lines in
// this order.
std::vector<std::string> describeInput(const ReportOptions& options, const LayerDocument& document,
                                       const FieldSectors& field, const std::string& voxelSource,
                                       const VolumeSamples* volume) {
  const VoxelSize& v = field.voxelSize();
  std::string names;
  for (const DocumentSurface& s : document.surfaces) names += (names.empty() ? "" : ", ") + s.name;
  size_t undefined = 0, valid = 0;
  for (int y = 0; y < document.height; ++y) {
    for (int x = 0; x < document.width; ++x) {
      // Two separate questions, one to the document and one to the field, so the two counts need
      // not add up to the number of columns in the grid.
      undefined += document.isUndefined(x, y);
      valid += field.isValid(x, y);
    }
  }
  std::string rings;
  // Ring r reaches from radius r to radius r + 1, so the field must answer for one radius more
  // than there are rings.
  for (int r = 0; r < kRingCount; ++r) {
    rings += std::string(r ? ", " : "") + ringName(r) + " " + fixedDecimals(field.ringRadius(r), 0) + "-" +
             fixedDecimals(field.ringRadius(r + 1), 0) + " " + kMicro;
  }
  return {
      "surfaces: " + options.surfacesPath + " (version " + std::to_string(document.formVersion) + ")",
      "grid: " + std::to_string(document.width) + " A-scans x " + std::to_string(document.height) + " B-scans; " +
          std::to_string(document.surfaces.size()) + " surfaces: " + names,
      "voxel size: " + shortNumber(v.x) + " x " + shortNumber(v.y) + " x " + shortNumber(v.z) + " " + kMicro +
          " (across A-scans, between B-scans, in depth), from " + voxelSource,
      "volume: " + (volume ? options.volumePath + " (" + std::to_string(volume->depth) + " samples deep)"
                           : std::string("none (the report is made from the surfaces alone)")),
      "nerve-head disc: radius " + fixedDecimals(field.discRadius(), 0) + " " + kMicro + " around column (" +
          shortNumber(0.5 * document.width) + ", " + shortNumber(0.5 * document.height) + "), left out",
      "rings: " + rings + "; beyond " + fixedDecimals(field.edgeRadius(), 0) + " " + kMicro + " only in \"all\"",
      "columns: " + std::to_string(valid) + " valid of " + std::to_string(document.width * document.height) + " (" +
          std::to_string(undefined) + " undefined in the document)",
  };
}

// The thickness map of every layer, with its sector table and profile in
// `page`.
std::vector<std::vector<float>> measureLayers(const LayerDocument& document, const FieldSectors& field,
                                              ReportPage* page) {
  // The map at index l belongs to page->layers[l], and drawPictures relies on this pairing; `page`
  // must therefore come in without layers, and both lists must grow together.
  std::vector<std::vector<float>> maps;
  for (const Layer& layer : reportLayers(document)) {
    maps.push_back(thicknessMap(document, field, layer));
    page->layers.push_back({layer, sectorStatistics(field, maps.back()), thicknessProfile(field, maps.back())});
  }
  return maps;
}

// The maps, the profile and (with a volume) the B-scan overlays.
void drawPictures(const LayerDocument& document, const FieldSectors& field, const std::vector<std::vector<float>>& maps,
                  const VolumeSamples* volume, ReportPage* page) {
  std::vector<Layer> layers;
  std::vector<std::vector<ProfileBin>> profiles;
  for (const LayerResult& result : page->layers) {
    layers.push_back(result.layer);
    profiles.push_back(result.profile);
  }
  // The names are asked for all layers at once, and entry l is the one for layer l.
  const std::vector<std::string> mapFiles = mapFileNames(layers);
  for (size_t l = 0; l < layers.size(); ++l) {
    // A layer may yield more than one picture. They stay together in page->maps, where reportHtml
    // matches a fitted map to its partner by file name.
    const std::vector<Picture> pictures = thicknessMapPictures(field, layers[l], maps[l], mapFiles[l]);
    page->maps.insert(page->maps.end(), pictures.begin(), pictures.end());
  }
  page->profile = {"profile.png", "Mean thickness against distance from the centre, along x and along y",
                   drawProfile(field, layers, profiles)};
  if (!volume) return;
  const std::vector<int> bscans = overlayBScans(document.height);
  for (size_t i = 0; i < bscans.size(); ++i) {
    const int b = bscans[i];
    // Uses the same integer division as overlayBScans, so that its middle entry is recognised as
    // the centre; for an odd height such as 5 both give 2.
    const std::string where = b == document.height / 2
                                  ? "through the centre"
                                  : fixedDecimals(field.offsetY(b), 0) + " " + kMicro + " from the centre in y";
    const std::string title = "B-scan " + std::to_string(b) + " of " + std::to_string(document.height) + ", " + where;
    // The file is numbered by its place in the list, from 1, and the B-scan's own number stands in
    // the title. The names thus stay the same whatever the height of the grid, and differ even
    // when a small grid repeats a B-scan.
    page->overlays.push_back(
        {"bscan_" + std::to_string(i + 1) + ".png", title, drawBScanOverlay(*volume, document, b, title)});
  }
}

// Hands over bytes only; the folder on disk changes at commit(). The pictures are passed as copies
// because reportHtml still needs them in `page` to embed them.
void stageReport(const ReportPage& page, OutputFolder* out) {
  out->stage(page.profile.file, page.profile.png);
  for (const Picture& picture : page.maps) out->stage(picture.file, picture.png);
  for (const Picture& picture : page.overlays) out->stage(picture.file, picture.png);
  out->stage("thickness.csv", thicknessCsv(page.volume, page.layers));
  out->stage("profile.csv", profileCsv(page.volume, page.layers));
  out->stage("qc.csv", qcCsv(page.volume, page.flags));
  out->stage("report.html", reportHtml(page));
}

// The raised flags with their reasons, and where the page is.
void printOutcome(const ReportPage& page, const OutputFolder& out, std::ostream& progress) {
  size_t raised = 0;
  for (const ReviewFlag& flag : page.flags) {
    if (!flag.flagged) continue;
    ++raised;
    progress << "  flag: " << flag.check << ": " << flag.reason << std::endl;
  }
  progress << "Wrote the report of " << page.volume << " to " << out.pathOf("report.html") << " ("
           << (raised == 0 ? std::string("no review flag") : std::to_string(raised) + " review flag(s)") << " of "
           << page.flags.size() << " checks)" << std::endl;
  // The list of kept folders is filled by commit(), so this function has something to tell only
  // after it.
  for (const std::string& folder : out.kept()) {
    progress << "  left in place: " << folder << " (a run at work, or entries whose names the report folder has)"
             << std::endl;
  }
}

// Does the work between prepare() and abandon(), and leaves the cleaning up after a failure to
// makeReport. The document is read and checked before the volume is opened, so that a bad document
// or voxel size is reported without that wait.
bool makeReportInto(const ReportOptions& options, OutputFolder& out, std::ostream& progress, std::string* error) {
  progress << "Reading " << options.surfacesPath << "..." << std::endl;
  LayerDocument document;
  if (!readLayerDocument(options.surfacesPath, &document, error)) return false;
  VoxelSize voxel;
  std::string voxelSource;
  if (!chooseVoxelSize(options.surfacesPath, options.voxelSizeGiven ? &options.voxelSize : nullptr, document, &voxel,
                       &voxelSource, error))
    return false;
  const FieldSectors field(document, voxel, options.discRadius);
  // A disc that reaches the edge leaves no ring around it to measure, so equal radii are refused
  // as well. A voxel size that is too small can cause this, since it shrinks the whole area; the
  // message therefore names both options.
  if (field.edgeRadius() <= options.discRadius) {
    *error = options.surfacesPath + ": the nerve-head disc (radius " + fixedDecimals(options.discRadius, 0) +
             " um) covers the whole scanned area (its edge lies " + fixedDecimals(field.edgeRadius(), 0) +
             " um from the centre); give the scan's voxel size with --voxel-size or a smaller --disc-radius";
    return false;
  }
  progress << "  " << document.surfaces.size() << " surfaces on " << document.width << " x " << document.height
           << " columns, voxel " << shortNumber(voxel.x) << " x " << shortNumber(voxel.y) << " x "
           << shortNumber(voxel.z) << " um from " << voxelSource << std::endl;

  // Declared out here, not inside the branch below, because `volume` points into this image's
  // buffer, which is still read when the overlays are drawn.
  UIntImage::Pointer volumeImage;
  VolumeSamples volume;
  const bool withVolume = !options.volumePath.empty();
  if (withVolume) {
    progress << "Reading " << options.volumePath << "..." << std::endl;
    if (!readMatchingVolume(options, document, &volumeImage, &volume, error)) return false;
  }
  // Comes before the measuring and drawing, which from here on meet depths that lie within the
  // scan or carry the mark of a missing one.
  if (!checkDepths(options, document, withVolume ? &volume : nullptr, error)) return false;

  progress << "Measuring the layers and reviewing the segmentation..." << std::endl;
  ReportPage page;
  page.volume = reportVolumeName(options);
  const std::vector<std::vector<float>> maps = measureLayers(document, field, &page);
  std::vector<Layer> layers;
  for (const LayerResult& result : page.layers) layers.push_back(result.layer);
  // Holds pointers to locals of this function, which must stay alive and unchanged until
  // reviewSegmentation returns. A null volume means a report from the surfaces alone, and the same
  // pointer later tells describeInput and drawPictures so.
  ReviewInput review;
  review.document = &document;
  review.field = &field;
  review.layers = &layers;
  review.maps = &maps;
  review.volume = withVolume ? &volume : nullptr;
  // How the outer band was made matters twice: the review needs it before it judges, and the
  // advice weighs it together with the flags that the review raised.
  const BandFacts band = bandFactsOf(options.surfacesPath);
  review.madeAdaptive = band.madeAdaptive;
  page.flags = reviewSegmentation(review);
  page.bandAdvice = adviseOnBand(page.flags, band);
  page.facts = describeInput(options, document, field, voxelSource, review.volume);
  page.reviewSurfacesPath = absolutePathText(options.surfacesPath);
  if (withVolume) page.reviewVolumePath = absolutePathText(options.volumePath);

  progress << "Drawing..." << std::endl;
  drawPictures(document, field, maps, review.volume, &page);
  stageReport(page, &out);
  // Everything is measured, drawn and staged by now, so a failure before this point has not
  // touched the report folder.
  if (!out.commit(error)) return false;
  printOutcome(page, out, progress);
  return true;
}

}  // namespace

// Settles the voxel size and says where it came from, for the progress line and the page. On
// failure `source` is left alone, but `voxel` may already hold the document's rejected values.
bool chooseVoxelSize(const std::string& surfacesPath, const VoxelSize* given, const LayerDocument& document,
                     VoxelSize* voxel, std::string* source, std::string* error) {
  // A size from the caller wins over the document's and is taken as it stands; the range check
  // below concerns the document's size alone.
  if (given != nullptr) {
    *voxel = *given;
    *source = "--voxel-size";
    return true;
  }
  *voxel = document.voxelSize;
  // One axis at zero or below is enough to count as no size given, which gets its own message,
  // apart from the one for a size out of range.
  if (voxel->x <= 0 || voxel->y <= 0 || voxel->z <= 0) {
    *error = surfacesPath + ": the document gives no voxel size; give it with --voxel-size X Y Z";
    return false;
  }
  if (!isPlausibleVoxelSize(voxel->x) || !isPlausibleVoxelSize(voxel->y) || !isPlausibleVoxelSize(voxel->z)) {
    *error = surfacesPath + ": the document's voxel size (" + shortNumber(voxel->x) + " x " + shortNumber(voxel->y) +
             " x " + shortNumber(voxel->z) + " um) lies outside " + shortNumber(kLeastVoxelMicrons) + "-" +
             shortNumber(kMostVoxelMicrons) + " um; give the scan's with --voxel-size X Y Z";
    return false;
  }
  *source = document.strativoDefaults ? "the description the upgrade gives Strativo's scans" : "the document";
  return true;
}

// ".." stays: behind a link it leads elsewhere than the text before it
// suggests.
std::string absolutePathText(const std::string& path) {
  // Makes the path absolute from the text and the current folder, without following links. If that
  // fails, the path is returned as it was given. From /home/u, ./a/../b.xml becomes
  // /home/u/a/../b.xml.
  std::error_code failed;
  const std::filesystem::path absolute = std::filesystem::absolute(path, failed);
  if (failed) return path;
  std::filesystem::path cleaned;
  for (const std::filesystem::path& component : absolute) {
    // A trailing slash shows up as an empty last component, and is dropped here together with the
    // single dots.
    if (component != "." && !component.empty()) cleaned /= component;
  }
  return cleaned.string();
}

// Both ends of the range belong to it. A NaN fails the comparisons and is refused.
bool isPlausibleVoxelSize(double microns) { return microns >= kLeastVoxelMicrons && microns <= kMostVoxelMicrons; }

// A given name is used unchanged. Otherwise scans/eye7.xml gives eye7; without a slash
// find_last_of returns npos, and npos + 1 is 0, so the whole path is taken.
std::string reportVolumeName(const ReportOptions& options) {
  if (!options.name.empty()) return options.name;
  return withoutXmlExtension(options.surfacesPath.substr(options.surfacesPath.find_last_of('/') + 1));
}

// The size must exceed the extension's, so that a file called just .xml keeps its name and the
// subtraction cannot wrap. The comparison heeds case: eye.XML stays as it is.
std::string withoutXmlExtension(const std::string& path) {
  const std::string extension = ".xml";
  if (path.size() > extension.size() && path.compare(path.size() - extension.size(), extension.size(), extension) == 0)
    return path.substr(0, path.size() - extension.size());
  return path;
}

// The folder is prepared before anything is read, so that an output place that cannot be written
// is reported before the long work starts. When prepare() fails it has left nothing behind, and
// there is nothing to abandon.
bool makeReport(const ReportOptions& options, std::ostream& progress, std::string* error) {
  OutputFolder out(options.outputFolder);
  if (!out.prepare(error)) return false;
  try {
    if (makeReportInto(options, out, progress, error)) return true;
  } catch (const std::exception& e) {
    *error = e.what();
  }
  // Reached after a refusal and after an exception alike; success has already returned above, so a
  // committed report does not come here.
  out.abandon();
  return false;
}
