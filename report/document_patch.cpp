#include "report/document_patch.h"

#include <expat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace {

// A depth element's text in the file: bytes [begin, end).
struct TextSpan {
  long long begin = -1, end = -1;
  bool plain = true;  // every piece of the text is the file's own bytes
};

using DepthKey = std::tuple<int, int, int>;  // surface, row (B-scan), column (A-scan)

// Finds the spans of the texts of the depth elements `wanted` names, by
// their place: the n-th surface, its r-th bscan, the c-th depth element in
// that row (named `depthName`: z in version 3, y in version 4).
class DepthSpanFinder {
public:
  DepthSpanFinder(const std::string& bytes, std::string depthName, std::map<DepthKey, TextSpan>& wanted)
      : m_Bytes(bytes), m_DepthName(std::move(depthName)), m_Wanted(wanted) {}

  void run() {
    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr), &XML_ParserFree);
    m_Parser = parser.get();
    XML_SetUserData(m_Parser, this);
    XML_SetElementHandler(m_Parser, &DepthSpanFinder::onStart, &DepthSpanFinder::onEnd);
    XML_SetCharacterDataHandler(m_Parser, &DepthSpanFinder::onText);
    if (XML_Parse(m_Parser, m_Bytes.data(), static_cast<int>(m_Bytes.size()), XML_TRUE) != XML_STATUS_OK)
      throw std::runtime_error(std::string("the document cannot be read as XML (") +
                               XML_ErrorString(XML_GetErrorCode(m_Parser)) + ")");
  }

private:
  static void onStart(void* self, const XML_Char* name, const XML_Char**) {
    static_cast<DepthSpanFinder*>(self)->start(name);
  }
  static void onEnd(void* self, const XML_Char*) { static_cast<DepthSpanFinder*>(self)->end(); }
  static void onText(void* self, const XML_Char* text, int length) {
    static_cast<DepthSpanFinder*>(self)->text(text, length);
  }

  void start(const std::string& name) {
    m_Open.push_back(name);
    m_Current = nullptr;
    if (m_Open.size() == 2 && name == "surface") {
      ++m_Surface;
      m_Row = -1;
    } else if (m_Open.size() == 3 && name == "bscan" && m_Open[1] == "surface") {
      ++m_Row;
      m_Column = -1;
    } else if (m_Open.size() == 4 && name == m_DepthName && m_Open[2] == "bscan" && m_Open[1] == "surface") {
      ++m_Column;
      auto found = m_Wanted.find(DepthKey{m_Surface, m_Row, m_Column});
      if (found != m_Wanted.end()) m_Current = &found->second;
    }
  }

  void end() {
    m_Open.pop_back();
    m_Current = nullptr;
  }

  // The text of a depth element may come in pieces; its span runs from the
  // first piece's first byte to the last piece's last. A piece that is not
  // the file's own bytes (an entity, a character reference) makes the span
  // unusable.
  void text(const XML_Char* piece, int length) {
    if (m_Current == nullptr) return;
    const long long at = XML_GetCurrentByteIndex(m_Parser);
    if (at < 0 || static_cast<size_t>(at) + length > m_Bytes.size() ||
        std::memcmp(m_Bytes.data() + at, piece, length) != 0)
      m_Current->plain = false;
    if (m_Current->begin < 0) m_Current->begin = at;
    m_Current->end = at + length;
  }

  const std::string& m_Bytes;
  std::string m_DepthName;
  std::map<DepthKey, TextSpan>& m_Wanted;
  XML_Parser m_Parser = nullptr;
  std::vector<std::string> m_Open;
  TextSpan* m_Current = nullptr;
  int m_Surface = -1, m_Row = -1, m_Column = -1;
};

std::string describe(const DepthKey& key) {
  return "surface " + std::to_string(std::get<0>(key) + 1) + ", B-scan " + std::to_string(std::get<1>(key)) +
         ", A-scan " + std::to_string(std::get<2>(key));
}

}  // namespace

std::string patchDepths(const std::string& original, const LayerDocument& before, const LayerDocument& after) {
  std::map<DepthKey, TextSpan> spans;
  std::map<DepthKey, int> depths;
  for (size_t s = 0; s < after.surfaces.size(); ++s) {
    const std::vector<int>& now = after.surfaces[s].depths;
    const std::vector<int>& then = before.surfaces[s].depths;
    for (size_t k = 0; k < now.size(); ++k) {
      if (now[k] == then[k]) continue;
      const DepthKey key{static_cast<int>(s), static_cast<int>(k / after.width), static_cast<int>(k % after.width)};
      spans[key] = TextSpan{};
      depths[key] = now[k];
    }
  }
  if (spans.empty()) return original;
  DepthSpanFinder(original, after.formVersion >= 4 ? "y" : "z", spans).run();

  // Replace from the end of the file backwards so that earlier offsets hold.
  std::vector<std::pair<DepthKey, TextSpan>> ordered(spans.begin(), spans.end());
  std::sort(ordered.begin(), ordered.end(),
            [](const auto& a, const auto& b) { return a.second.begin > b.second.begin; });
  std::string patched = original;
  for (const auto& [key, span] : ordered) {
    if (span.begin < 0) throw std::runtime_error("the document holds no depth text for " + describe(key));
    if (!span.plain) throw std::runtime_error("the depth of " + describe(key) + " is not plain text in the file");
    patched.replace(static_cast<size_t>(span.begin), static_cast<size_t>(span.end - span.begin),
                    std::to_string(depths[key]));
  }
  return patched;
}
