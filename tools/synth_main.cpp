// strativo_synth: writes a synthetic Bioptigen .OCT volume of the mouse
// retina and, optionally, its eight true surfaces as a surfaces document.
//
//   strativo_synth [--size A B D] [--seed N] [--preset normal|noisy|thin-onl]
//                  [--whitespace] [--truth-at imaged|anatomy] [--flat] --out VOLUME.OCT [--truth TRUTH.xml]
//                  [--onl-um UM] [--os-um UM] [--rpe-um UM] [--choroid-um UM] [--ellipsoid-gain G]
//                  [--inner-scale F] [--rpe-gain G] [--choroid-gain G] [--choroid-gap-um UM]
//
// The anatomy options set the outer retina's mean thicknesses (micrometres)
// and the brightness of the ellipsoid band, the epithelium and the choroid,
// for degenerating, thin-choroid and bright-choroid retinas.
//
// Exit status: 0 written, 1 refused size or a file that cannot be written,
// 2 bad command line.

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>

#include "surfacefile/surfaces_writer.h"
#include "tools/synthetic_volume.h"

namespace {

// The defaults quoted here are plain text, not read from the code: the outer nuclear layer's 60
// and 20 repeat appearanceOf, and the 320 samples repeat kFlatDesignDepth, so a change there has
// to be made here too.
constexpr const char* kUsage =
    "usage: strativo_synth [--size A-SCANS B-SCANS DEPTH] [--seed N] [--preset normal|noisy|thin-onl]\n"
    "                      [--whitespace] [--truth-at imaged|anatomy] [--flat] --out VOLUME.OCT [--truth TRUTH.xml]\n"
    "                      [--onl-um UM] [--os-um UM] [--rpe-um UM] [--choroid-um UM] [--ellipsoid-gain G]\n"
    "                      [--inner-scale F] [--rpe-gain G] [--choroid-gain G]\n"
    "                      [--choroid-gap-um UM]\n"
    "  defaults: --size 400 400 1024 --seed 1 --preset normal --truth-at imaged\n"
    "            --onl-um 0 (the preset's: 60, thin-onl 20) --os-um 20 --rpe-um 12 --choroid-um 17 --ellipsoid-gain 1\n"
    "            --inner-scale 1 (the inner retina's layers, nerve fibres to outer plexiform, scaled together)\n"
    "            --rpe-gain 1 --choroid-gain 1 (brightness relative to the usual)\n"
    "            --choroid-gap-um 0 (a dim stratum between the epithelium and the choroid)\n"
    "  --truth-at: surfaces where the image shows the edges, or where the tissue changes\n"
    "  --flat: a quarter of the retina's relief; its layers keep their real thickness from 320 samples deep\n";

// Accepts `text` only when all of it is one decimal number from `low` to `high`, both included.
// `end == text` catches an empty or non-numeric argument, `*end` catches a tail as in "12x", and
// errno catches overflow; strtoll does not clear errno on success, hence the reset before the
// call. On failure `*value` keeps its old content.
bool parseInt(const char* text, long long low, long long high, long long* value) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
  *value = v;
  return true;
}

// Same whole-text check as parseInt, for decimals. The isfinite test is needed because strtod also
// reads "inf" and "nan". No range is applied here: a value such as -5 parses and is left to
// outerRetinaRefusal, so it ends in exit status 1, not 2.
bool parseNumber(const char* text, double* value) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

// The anatomy option that `flag` sets, or null.
double* anatomyValue(const std::string& flag, SynthOptions* o) {
  // The result points into `*o`, so the parser stores the number straight into the options. A new
  // anatomy flag needs a branch here, a range check in outerRetinaRefusal and a line in kUsage.
  if (flag == "--onl-um") return &o->onlMicrons;
  if (flag == "--os-um") return &o->osMicrons;
  if (flag == "--rpe-um") return &o->rpeMicrons;
  if (flag == "--choroid-um") return &o->choroidMicrons;
  if (flag == "--ellipsoid-gain") return &o->ellipsoidGain;
  if (flag == "--rpe-gain") return &o->rpeGain;
  if (flag == "--choroid-gain") return &o->choroidGain;
  if (flag == "--choroid-gap-um") return &o->choroidGapMicrons;
  if (flag == "--inner-scale") return &o->innerScale;
  return nullptr;
}

struct CommandLine {
  SynthOptions options;
  // An empty `truth` means no truth file was asked for; an empty `out` is an error.
  std::string out, truth;
};

// Fills `line` from argv; false after a message on standard error.
bool parseCommandLine(int argc, char** argv, CommandLine* line) {
  // `i` stays on the flag while its values are read at i + 1 onwards; each branch then advances
  // `i` past them, and the loop's own step reaches the next flag. When a flag is repeated, the
  // last one wins.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto needs = [&](int count) {
      // True when `count` arguments follow the flag: with --size at i = 1, argc must be at least
      // 5, because 1 + 3 < 5.
      if (i + count < argc) return true;
      std::cerr << "strativo_synth: " << arg << " needs " << count << " value(s)\n";
      return false;
    };
    long long v[3];
    if (arg == "--size") {
      if (!needs(3)) return false;
      for (int k = 0; k < 3; ++k) {
        // The upper bound of 2^30 keeps the casts to int below lossless. Sizes that are too small,
        // even 0, pass here and are refused later by sizeRefusal.
        if (!parseInt(argv[i + 1 + k], 0, 1LL << 30, &v[k])) {
          std::cerr << "strativo_synth: --size takes three whole numbers, not '" << argv[i + 1 + k] << "'\n";
          return false;
        }
      }
      line->options.ascans = static_cast<int>(v[0]);
      line->options.bscans = static_cast<int>(v[1]);
      line->options.depth = static_cast<int>(v[2]);
      i += 3;
    } else if (arg == "--seed") {
      if (!needs(1)) return false;
      // The limit 2^62 fits a signed long long, and the lower limit of 0 makes the cast to
      // uint64_t exact.
      if (!parseInt(argv[i + 1], 0, (1LL << 62), &v[0])) {
        std::cerr << "strativo_synth: --seed takes a non-negative whole number, not '" << argv[i + 1] << "'\n";
        return false;
      }
      line->options.seed = static_cast<uint64_t>(v[0]);
      ++i;
    } else if (arg == "--preset") {
      if (!needs(1)) return false;
      if (!parseAppearancePreset(argv[i + 1], &line->options.preset)) {
        std::cerr << "strativo_synth: unknown preset '" << argv[i + 1] << "' (normal, noisy or thin-onl)\n";
        return false;
      }
      ++i;
    } else if (arg == "--truth-at") {
      if (!needs(1)) return false;
      if (!parseTruthPlacement(argv[i + 1], &line->options.truthAt)) {
        std::cerr << "strativo_synth: --truth-at takes imaged or anatomy, not '" << argv[i + 1] << "'\n";
        return false;
      }
      ++i;
    } else if (double* value = anatomyValue(arg, &line->options)) {
      if (!needs(1)) return false;
      // `value` already points at the option's field, so a successful parse is all the storing
      // needed.
      if (!parseNumber(argv[i + 1], value)) {
        std::cerr << "strativo_synth: " << arg << " takes a number, not '" << argv[i + 1] << "'\n";
        return false;
      }
      ++i;
    } else if (arg == "--whitespace") {
      line->options.whitespaceInHeader = true;
    } else if (arg == "--flat") {
      line->options.flat = true;
    } else if (arg == "--out" || arg == "--truth") {
      if (!needs(1)) return false;
      (arg == "--out" ? line->out : line->truth) = argv[++i];
    } else {
      std::cerr << "strativo_synth: unknown argument '" << arg << "'\n";
      return false;
    }
  }
  // Checked after the loop because the flags may come in any order.
  if (line->out.empty()) {
    std::cerr << "strativo_synth: --out is required\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine line;
  if (!parseCommandLine(argc, argv, &line)) {
    std::cerr << kUsage;
    return 2;
  }
  // The SyntheticRetina constructor makes the same two checks but throws; asking first gives a
  // one-line message and exit status 1. Anatomy comes first, so a bad thickness is reported before
  // a size problem. The smallest depth depends on the anatomy: with the other defaults, --os-um 4
  // thins that layer to 3.12 um at its thinnest and raises the minimum from about 96 to 314
  // samples.
  for (const std::string& refusal : {outerRetinaRefusal(line.options), sizeRefusal(line.options)}) {
    if (!refusal.empty()) {
      std::cerr << "strativo_synth: " << refusal << "\n";
      return 1;
    }
  }

  const auto start = std::chrono::steady_clock::now();
  // The constructor builds the anatomy and the truth for the whole grid, so the volume and the
  // truth file written below describe the same retina.
  const SyntheticRetina retina(line.options);
  std::string error;
  // On failure writeSyntheticOct fills `error` and removes a partly written file itself, so no
  // clean-up is needed here.
  if (!writeSyntheticOct(retina, line.out, &error)) {
    std::cerr << "strativo_synth: " << error << "\n";
    return 1;
  }
  if (!line.truth.empty() && !saveSurfacesDocument(retina.truth(), line.truth)) {
    std::remove(line.out.c_str());  // a volume without its truth is of no use to the caller
    return 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const SynthOptions& o = line.options;
  std::cout << "wrote " << line.out << " (" << o.ascans << " x " << o.bscans << " x " << o.depth << ", seed " << o.seed
            << ", preset " << appearancePresetName(o.preset) << (o.whitespaceInHeader ? ", whitespace" : "") << ")"
            << (line.truth.empty() ? "" : " and " + line.truth) << " in " << seconds << " s\n";
  return 0;
}
