#include "export/npy.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "report/report_page.h"

namespace {

void appendLittleEndian(std::string* out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::string shapeText(const std::vector<size_t>& shape) {
  std::string text = "(";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  // A one-element tuple needs its comma in Python.
  return text + (shape.size() == 1 ? ",)" : ")");
}

// The code points of valid UTF-8 text.
std::vector<uint32_t> codePoints(const std::string& utf8) {
  std::vector<uint32_t> points;
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char lead = static_cast<unsigned char>(utf8[i]);
    const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    uint32_t point = length == 1 ? lead : lead & (0x7F >> length);
    for (int k = 1; k < length; ++k) point = (point << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    points.push_back(point);
    i += static_cast<size_t>(length);
  }
  return points;
}

}  // namespace

std::string npyHeader(const std::string& descr, const std::vector<size_t>& shape) {
  std::string dictionary = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': " + shapeText(shape) + ", }";
  // Magic, version and header length take 10 bytes in version 1.0, whose
  // length field has 2 bytes, and 12 in version 2.0.
  auto paddedSize = [&](size_t prefix) { return (prefix + dictionary.size() + 1 + 63) / 64 * 64; };
  const bool version2 = paddedSize(10) - 10 > 65535;
  const size_t prefix = version2 ? 12 : 10;
  const size_t total = paddedSize(prefix);
  dictionary.append(total - prefix - dictionary.size() - 1, ' ');
  dictionary.push_back('\n');
  std::string header = "\x93NUMPY";
  header.push_back(version2 ? 2 : 1);
  header.push_back(0);
  appendLittleEndian(&header, static_cast<uint32_t>(dictionary.size()), version2 ? 4 : 2);
  return header + dictionary;
}

std::string npyArray(const std::string& descr, const std::vector<size_t>& shape, const void* bytes, size_t size) {
  return npyHeader(descr, shape) + std::string(static_cast<const char*>(bytes), size);
}

std::string npyTexts(const std::vector<std::string>& texts) {
  std::vector<std::vector<uint32_t>> points;
  size_t width = 1;  // NumPy has no zero-width text type
  for (const std::string& text : texts) {
    points.push_back(codePoints(validUtf8(text)));
    width = std::max(width, points.back().size());
  }
  std::string elements;
  for (const std::vector<uint32_t>& text : points) {
    for (size_t k = 0; k < width; ++k) appendLittleEndian(&elements, k < text.size() ? text[k] : 0, 4);
  }
  return npyHeader("<U" + std::to_string(width), {texts.size()}) + elements;
}
