#pragma once
// A version-3 document parsed once for the readers of all five kinds.
//
// The readers navigate the document's elements as TinyXML-2 gives them
// (the first child element of a name, an element's text: its first child
// that is not a comment, when that is text). A surfaces document holds one
// element per depth, and a tree of TinyXML-2 costs some 24 bytes per byte
// of such a file, so the document is streamed through expat instead and
// kept in two parts:
// - a TinyXML-2 tree of every element except those below;
// - compact captures of the parts that grow with the grid: the `z` depths
//   of each `bscan` row of each `surface` of a top-level `surfaces` or
//   `reference_surface` element, and the `x` and `y` of each `ascan` of each
//   `undefined_region` of a top-level `surfaces` element. A captured `bscan`
//   or `ascan` element is not in the tree; its `surface` or
//   `undefined_region` is.
//
// Texts are those TinyXML-2 would read (entities processed, white space
// kept, line ends normalised to "\n", a text of white space alone before
// markup dropped, a CDATA section a text of its own), and the bytes of the
// document are passed through unchanged, whatever encoding it declares.
// Several top-level elements are read in turn, as TinyXML-2 reads them.
//
// Refused as not well-formed: whatever expat refuses, a document type
// declaration with an internal subset (its entities would read differently
// from TinyXML-2) or a '>' in its system identifier (where TinyXML-2 ends
// it), an entity it does not declare, and, as TinyXML-2 refuses them, a
// processing instruction after the document's first element or comment
// and elements nested more than 98 deep.

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <tinyxml2.h>

namespace upgrade {

// One `bscan` row of a surface: `count` depths from index `first` on.
struct DepthRow {
  std::size_t first = 0;
  std::size_t count = 0;
};

// A depth whose text is not a whole number (`outOfRange` false) or lies
// outside the range of int (`outOfRange` true). `text` is the text as read,
// cut short when long; the first flaws only keep it (empty for the others).
struct DepthFlaw {
  std::size_t index = 0;
  bool outOfRange = false;
  std::string text;
};

// One `ascan` of an undefined region: its first `x` and `y` children's
// texts read as atoi does; `hasX` / `hasY` are false when the child is
// missing or holds no text.
struct AscanPoint {
  int x = 0;
  int y = 0;
  bool hasX = false;
  bool hasY = false;
};

// The depths of every captured row, in document order, in blocks so that
// a file of millions of depths is never copied while it grows.
class DepthStore {
public:
  void push(int depth);
  std::size_t size() const { return size_; }
  int operator[](std::size_t index) const { return blocks_[index >> kBlockBits][index & (kBlockSize - 1)]; }

private:
  static constexpr std::size_t kBlockBits = 14;
  static constexpr std::size_t kBlockSize = std::size_t(1) << kBlockBits;
  std::vector<std::unique_ptr<int[]>> blocks_;
  std::size_t size_ = 0;
};

class Version3Source {
public:
  Version3Source();
  ~Version3Source();
  Version3Source(const Version3Source&) = delete;
  Version3Source& operator=(const Version3Source&) = delete;

  // Reads the file at `path` whole and parses it. Returns false, with
  // error() set to "<path>: <system error>" or "<path>: line L, column C:
  // <parser error>", when the file cannot be read or is not well-formed.
  // Cost: the file's bytes while it is parsed; then the tree of the
  // elements that are not captured and 4 bytes per depth.
  bool load(const std::string& path);

  // Parses the `size` bytes at `data` as the document named `name` (in
  // messages). Returns false with error() set when they are not a
  // well-formed document. A source is parsed once.
  bool parse(const std::string& name, const char* data, std::size_t size);

  const std::string& name() const { return name_; }
  const std::string& error() const { return error_; }
  // The document's length in bytes, which bounds the counts it can back.
  long long bytes() const { return bytes_; }
  const tinyxml2::XMLDocument& document() const { return document_; }

  // The captured rows of a `surface` element, in document order; empty for
  // any other element and for a surface without `bscan` rows.
  const std::vector<DepthRow>& rowsOf(const tinyxml2::XMLElement* surface) const;
  // The depth at `index` of a row: the `z` text's value, or -1 for a `z`
  // without text or whose text is flawed.
  int depth(std::size_t index) const { return depths_[index]; }
  // The first flawed depth among the `count` from `first` on, or nullptr.
  const DepthFlaw* firstFlaw(std::size_t first, std::size_t count) const;

  // The captured points of an `undefined_region` element, in document
  // order; empty for any other element.
  const std::vector<AscanPoint>& pointsOf(const tinyxml2::XMLElement* region) const;

private:
  friend class OutlineBuilder;

  std::string name_;
  std::string error_;
  long long bytes_ = 0;
  tinyxml2::XMLDocument document_;
  std::unordered_map<const tinyxml2::XMLElement*, std::vector<DepthRow>> rows_;
  std::unordered_map<const tinyxml2::XMLElement*, std::vector<AscanPoint>> points_;
  DepthStore depths_;
  std::vector<DepthFlaw> flaws_;  // by index
};

enum class DepthText { kWhole, kNotWhole, kOutOfRange };

// Reads a depth's text strictly: optional white space, an optional sign,
// digits, optional white space. Sets `value` for kWhole, a whole number
// within the range of int.
DepthText parseDepthText(const char* text, int& value);

}  // namespace upgrade
