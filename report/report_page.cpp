#include "report/report_page.h"

#include <cstring>
#include <sstream>

#include "report/figures.h"
#include "report/number_text.h"

namespace {

// The length of the well-formed UTF-8 sequence at `at` (1 to 4), or 0 when
// the bytes there are not one: a stray continuation byte, a sequence cut
// short, an overlong form, a surrogate or a code point beyond U+10FFFF.
size_t utf8SequenceLength(const std::string& text, size_t at) {
  const auto byte = [&](size_t k) { return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0u; };
  const unsigned lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length;
  unsigned least, most;  // the range of the second byte, which rules out overlong forms and surrogates
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, least = 0x80, most = 0xBF;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, least = lead == 0xE0 ? 0xA0 : 0x80, most = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, least = lead == 0xF0 ? 0x90 : 0x80, most = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (byte(1) < least || byte(1) > most) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
  }
  return length;
}

// Two decimals: micrometres and percentages in the tables.
std::string fixed(double value, int decimals = 2) { return fixedDecimals(value, decimals); }

std::string csvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string escapeHtml(const std::string& text) {
  std::string out;
  for (const char c : validUtf8(text)) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// `text` as one word of a POSIX shell: inside single quotes every character
// stands for itself, except the quote, which closes them, is escaped, and
// reopens them.
std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Without the volume the report cannot name it in a command: a
// placeholder stands in its place, and the page says so.
const char kVolumePlaceholder[] = "VOLUME.OCT";
const char kPlaceholderNote[] = ", naming the scanned volume (its .OCT file) in place of VOLUME.OCT";

std::string volumeWord(const std::string& volumePath) {
  return volumePath.empty() ? std::string(kVolumePlaceholder) : shellQuoted(volumePath);
}

// The command that opens the review of these surfaces, ready to be copied
// into a terminal.
std::string reviewCommandParagraph(const ReportPage& page) {
  const std::string command =
      "StrativoReview " + volumeWord(page.reviewVolumePath) + " " + shellQuoted(page.reviewSurfacesPath);
  return "<p class=\"review\">Review and correct these surfaces: <code>" + escapeHtml(command) + "</code>" +
         (page.reviewVolumePath.empty() ? kPlaceholderNote : "") + ".</p>\n";
}

// The page's first line when raised flags catch the default outer band's
// failures: segmenting again costs a command and some minutes of the
// machine, correcting by hand far more of the reader's, so it comes before
// the flags and the review.
std::string bandAdviceParagraph(const ReportPage& page) {
  if (page.bandAdvice == BandAdvice::none) return "";
  const bool again = page.bandAdvice == BandAdvice::segmentAgain;
  std::string html =
      std::string("<p class=\"advice") + (again ? "" : " found") + "\">" + escapeHtml(bandAdviceText(page.bandAdvice));
  if (!again) return html + ".</p>\n";
  html += ": <code>" + escapeHtml(adaptiveBandCommand(page.reviewVolumePath, page.reviewSurfacesPath)) + "</code>";
  // A command that fills its line ends the paragraph without a full stop,
  // which would wrap onto a line of its own.
  return html + (page.reviewVolumePath.empty() ? std::string(kPlaceholderNote) + "." : "") + "</p>\n";
}

constexpr const char* kStyle = R"(
body { font-family: "DejaVu Sans", Arial, sans-serif; margin: 24px; color: #222; max-width: 1900px; }
h1 { font-size: 22px; margin-bottom: 4px; }
h2 { font-size: 18px; margin-top: 28px; border-bottom: 1px solid #ccc; padding-bottom: 4px; }
dl.facts { display: grid; grid-template-columns: max-content auto; gap: 2px 14px; font-size: 14px; }
dl.facts dt { color: #666; }
dl.facts dd { margin: 0; }
.verdict { font-size: 16px; font-weight: bold; padding: 8px 12px; border-radius: 4px; display: inline-block; }
.verdict.ok { background: #e3f4e3; color: #1d5e1d; }
.verdict.raised { background: #fde2e1; color: #8a1c17; }
table { border-collapse: collapse; font-size: 13px; margin: 8px 0; }
th, td { border: 1px solid #ccc; padding: 3px 8px; text-align: right; }
th { background: #f2f2f2; }
td.text, th.text { text-align: left; }
tr.flagged td { background: #fde2e1; }
.figures { display: flex; flex-wrap: wrap; gap: 18px; }
figure { margin: 0; }
figcaption { font-size: 13px; color: #555; max-width: 700px; }
img { display: block; max-width: 100%; height: auto; }
details summary { cursor: pointer; margin: 8px 0; }
p.note { font-size: 13px; color: #555; }
p.review code { background: #f2f2f2; padding: 1px 4px; user-select: all; }
p.advice { font-size: 15px; background: #fff4d6; border-left: 4px solid #d99a00; padding: 8px 12px; margin: 10px 0; }
p.advice.found { background: #e8f0fb; border-left-color: #4a78b8; }
p.advice code { background: #fffaf0; padding: 1px 4px; user-select: all; display: inline-block; max-width: 100%; overflow-wrap: anywhere; }
)";

std::string dataUri(const Picture& picture) { return "data:image/png;base64," + base64(picture.png); }

std::string figureHtml(const Picture& picture) {
  return "<figure><img src=\"" + dataUri(picture) + "\" alt=\"" + escapeHtml(picture.caption) + "\"><figcaption>" +
         escapeHtml(picture.caption) + " (" + escapeHtml(picture.file) + ")</figcaption></figure>\n";
}

std::string flagRows(const std::vector<ReviewFlag>& flags, bool flaggedOnly) {
  std::string rows;
  for (const ReviewFlag& f : flags) {
    if (flaggedOnly && !f.flagged) continue;
    rows += std::string("<tr") + (f.flagged ? " class=\"flagged\"" : "") + "><td class=\"text\">" +
            escapeHtml(f.check) + "</td><td>" + fixed(f.value) + "</td><td>" + fixed(f.threshold) +
            "</td><td class=\"text\">" + (f.flagged ? "yes" : "no") + "</td><td class=\"text\">" +
            escapeHtml(f.reason) + "</td></tr>\n";
  }
  return rows;
}

std::string flagTable(const std::vector<ReviewFlag>& flags, bool flaggedOnly) {
  return "<table><tr><th class=\"text\">check</th><th>value (%)</th><th>threshold (%)</th>"
         "<th class=\"text\">flagged</th><th class=\"text\">reason</th></tr>\n" +
         flagRows(flags, flaggedOnly) + "</table>\n";
}

std::string flagsSection(const std::vector<ReviewFlag>& flags) {
  size_t raised = 0;
  for (const ReviewFlag& f : flags) raised += f.flagged;
  std::string html = "<section id=\"flags\"><h2>Review flags</h2>\n";
  if (raised == 0) {
    html += "<p class=\"verdict ok\">No review flag raised (" + std::to_string(flags.size()) + " checks).</p>\n";
  } else {
    html += "<p class=\"verdict raised\">" + std::to_string(raised) + " of " + std::to_string(flags.size()) +
            " checks raised a flag: look at the segmentation before trusting its numbers.</p>\n";
    html += flagTable(flags, true);
  }
  html += "<details><summary>All checks</summary>\n" + flagTable(flags, false) + "</details></section>\n";
  return html;
}

// Sector table: a row per sector, per layer its mean and standard deviation.
std::string sectorTable(const std::vector<LayerResult>& layers) {
  const std::vector<Sector> sectors = reportSectors();
  std::string html = "<table><tr><th class=\"text\">sector</th><th>columns</th>";
  for (const LayerResult& l : layers) html += "<th>" + escapeHtml(l.layer.name) + "</th>";
  html += "</tr>\n";
  for (size_t s = 0; s < sectors.size(); ++s) {
    const size_t columns = layers.empty() ? 0 : layers.back().sectors[s].columns;
    html += "<tr><td class=\"text\">" + escapeHtml(sectors[s].name) + "</td><td>" + std::to_string(columns) + "</td>";
    for (const LayerResult& l : layers) {
      const ThicknessStats& st = l.sectors[s];
      html += "<td>" + (st.columns ? fixed(st.mean, 1) + " &plusmn; " + fixed(st.sd, 1) : std::string("NA")) + "</td>";
    }
    html += "</tr>\n";
  }
  return html + "</table>\n";
}

}  // namespace

std::string adaptiveBandCommand(const std::string& volumePath, const std::string& surfacesPath) {
  return "Strativo --outer-band adaptive " + volumeWord(volumePath) + " " + shellQuoted(surfacesPath);
}

std::string textCell(const std::string& text) {
  std::string cell = validUtf8(text);
  if (!cell.empty() && std::strchr("=+-@\t\r", cell[0]) != nullptr) cell.insert(0, "'");
  return cell;
}

std::string csvRow(const std::vector<std::string>& fields) {
  std::string row;
  for (size_t i = 0; i < fields.size(); ++i) row += (i ? "," : "") + csvField(fields[i]);
  return row + "\n";
}

std::string validUtf8(const std::string& text) {
  static const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t length = utf8SequenceLength(text, i);
    if (length == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

std::string base64(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t left = bytes.size() - i;
    uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (left > 1) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (left > 2) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    out += left > 2 ? kAlphabet[group & 63] : '=';
  }
  return out;
}

std::string thicknessCsv(const std::string& volume, const std::vector<LayerResult>& layers) {
  const std::vector<Sector> sectors = reportSectors();
  std::string csv = csvRow({"volume", "layer", "sector", "columns", "mean_um", "sd_um", "min_um", "max_um"});
  for (const LayerResult& l : layers) {
    for (size_t s = 0; s < sectors.size(); ++s) {
      const ThicknessStats& st = l.sectors[s];
      const bool any = st.columns > 0;
      csv += csvRow({textCell(volume), textCell(l.layer.name), textCell(sectors[s].name), std::to_string(st.columns),
                     any ? fixed(st.mean) : "NA", any ? fixed(st.sd) : "NA", any ? fixed(st.min) : "NA",
                     any ? fixed(st.max) : "NA"});
    }
  }
  return csv;
}

std::string profileCsv(const std::string& volume, const std::vector<LayerResult>& layers) {
  std::string csv = csvRow({"volume", "layer", "direction", "from_um", "to_um", "columns", "mean_um"});
  for (const LayerResult& l : layers) {
    for (const ProfileBin& bin : l.profile) {
      csv += csvRow({textCell(volume), textCell(l.layer.name), textCell(quadrantName(bin.direction)), fixed(bin.from),
                     fixed(bin.to), std::to_string(bin.columns), fixed(bin.mean)});
    }
  }
  return csv;
}

std::string qcCsv(const std::string& volume, const std::vector<ReviewFlag>& flags) {
  std::string csv = csvRow({"volume", "check", "value", "threshold", "flagged", "reason"});
  for (const ReviewFlag& f : flags) {
    csv += csvRow({textCell(volume), textCell(f.check), fixed(f.value), fixed(f.threshold), f.flagged ? "yes" : "no",
                   textCell(f.reason)});
  }
  return csv;
}

std::string reportHtml(const ReportPage& page) {
  std::ostringstream html;
  html << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Strativo report: "
       << escapeHtml(page.volume) << "</title>\n<style>" << kStyle << "</style>\n</head>\n<body>\n";
  html << "<h1>Strativo report: " << escapeHtml(page.volume) << "</h1>\n";
  html << bandAdviceParagraph(page) << flagsSection(page.flags) << reviewCommandParagraph(page);

  html << "<section id=\"input\"><h2>Input and geometry</h2>\n<dl class=\"facts\">\n";
  for (const std::string& fact : page.facts) {
    const size_t colon = fact.find(": ");
    html << "<dt>" << escapeHtml(fact.substr(0, colon)) << "</dt><dd>"
         << escapeHtml(colon == std::string::npos ? "" : fact.substr(colon + 2)) << "</dd>\n";
  }
  html << "</dl></section>\n";

  html << "<section id=\"maps\"><h2>Thickness maps</h2>\n<p class=\"note\">Grey: columns that do not count "
          "(the nerve-head disc, undefined columns, columns without a depth). Circles: the disc and the rings "
          "of the sector table; diagonals: the quadrant boundaries. Colours run over each layer's fixed range, "
          "so that eyes compare, unless it would draw most of a map in the colours of its ends: such a map's "
          "range is fitted to this eye, as its caption says.</p>\n<div class=\"figures\">\n";
  // A map over its fixed range whose layer has a fitted map too is folded
  // away: the fitted one shows this eye, the folded one compares with others.
  std::string folded;
  for (const Picture& map : page.maps) {
    bool fittedToo = false;
    for (const Picture& other : page.maps) fittedToo = fittedToo || other.file == fittedMapFile(map.file);
    if (fittedToo) {
      folded += figureHtml(map);
    } else {
      html << figureHtml(map);
    }
  }
  html << "</div>";
  if (!folded.empty()) {
    html << "\n<details><summary>The maps fitted to this eye over their layers' fixed ranges</summary>\n"
            "<div class=\"figures\">\n"
         << folded << "</div></details>\n";
  }
  html << "</section>\n";

  html << "<section id=\"profile\"><h2>Thickness profile</h2>\n<div class=\"figures\">\n"
       << figureHtml(page.profile) << "</div></section>\n";

  html << "<section id=\"bscans\"><h2>B-scans</h2>\n";
  if (page.overlays.empty()) {
    html << "<p class=\"note\">Made from the surfaces alone: give the volume with --volume to see the "
            "surfaces on the B-scans and to check that they sit on intensity edges.</p>\n";
  } else {
    html << "<div class=\"figures\">\n";
    for (const Picture& overlay : page.overlays) html << figureHtml(overlay);
    html << "</div>\n";
  }
  html << "</section>\n";

  html << "<section id=\"sectors\"><h2>Thickness by sector (&micro;m, mean &plusmn; standard deviation)</h2>\n"
       << sectorTable(page.layers)
       << "<p class=\"note\">The same numbers with the minimum and maximum are in thickness.csv; the profile "
          "in profile.csv; the checks in qc.csv.</p></section>\n";
  html << "</body>\n</html>\n";
  return html.str();
}
