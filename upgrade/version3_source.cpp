#include "upgrade/version3_source.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "upgrade/version3_xml.h"

namespace upgrade {

using tinyxml2::XMLElement;

void DepthStore::push(int depth) {
  if (size_ == blocks_.size() * kBlockSize) blocks_.emplace_back(new int[kBlockSize]);
  blocks_[size_ >> kBlockBits][size_ & (kBlockSize - 1)] = depth;
  ++size_;
}

namespace {

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// expat reads the document as ISO-8859-1, one character per byte, so that
// no byte is refused for its encoding, and hands every text on in UTF-8,
// where a byte of 0x80 or above takes two. This gives the bytes back.
void appendDocumentBytes(const XML_Char* utf8, int length, std::string& out) {
  for (int i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80 || i + 1 == length) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(((c & 0x03) << 6) | (utf8[++i] & 0x3F)));
    }
  }
}

bool isLineEndByte(char c) { return c == '\n' || c == '\r'; }

// The line ends TinyXML-2 reads in a run of CR and LF bytes: it takes any
// two different ones side by side as one (CR LF, and LF CR too), where
// expat takes only CR LF as one.
std::size_t tinyXmlLineEnds(const char* run, const char* end) {
  std::size_t count = 0;
  while (run < end && isLineEndByte(*run)) {
    run += (run + 1 < end && isLineEndByte(run[1]) && run[1] != run[0]) ? 2 : 1;
    ++count;
  }
  return count;
}

bool hasHighBytes(const char* text) {
  for (; *text != '\0'; ++text) {
    if (static_cast<unsigned char>(*text) >= 0x80) return true;
  }
  return false;
}

// Reads the whole file at `path` into `bytes` (`length` of them); false
// with errno set when it cannot be opened or read. The room is not cleared
// first: for a file of hundreds of megabytes that would cost as much again.
bool readWholeFile(const std::string& path, std::unique_ptr<char[]>& bytes, std::size_t& length) {
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return false;
  struct stat info;
  std::size_t room = 0;
  if (fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode)) {
    room = static_cast<std::size_t>(info.st_size);
  }
  // One byte more than the file holds, so that its end is read without
  // growing the room.
  room += 1;
  bytes.reset(new char[room]);
  length = 0;
  for (;;) {
    if (length == room) {
      std::unique_ptr<char[]> larger(new char[2 * room]);
      std::memcpy(larger.get(), bytes.get(), length);
      bytes.swap(larger);
      room *= 2;
    }
    const ssize_t count = read(descriptor, bytes.get() + length, room - length);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      const int error = errno;
      close(descriptor);
      errno = error;
      return false;
    }
    if (count == 0) break;
    length += static_cast<std::size_t>(count);
  }
  close(descriptor);
  return true;
}

}  // namespace

DepthText parseDepthText(const char* text, int& value) {
  const char* p = text;
  while (isXmlSpace(*p)) ++p;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (!isDigit(*p)) return DepthText::kNotWhole;
  const long long kBeyondInt = 1LL + INT_MAX;
  long long magnitude = 0;
  for (; isDigit(*p); ++p) {
    if (magnitude <= kBeyondInt) magnitude = magnitude * 10 + (*p - '0');
  }
  while (isXmlSpace(*p)) ++p;
  if (*p != '\0') return DepthText::kNotWhole;
  if (magnitude > (negative ? kBeyondInt : INT_MAX)) return DepthText::kOutOfRange;
  value = static_cast<int>(negative ? -magnitude : magnitude);
  return DepthText::kWhole;
}

// Builds a Version3Source from expat's events. The rules that decide an
// element's text follow TinyXML-2's reading, so that the readers see the
// texts they would see in its tree:
// - the children of an element are its elements, texts, comments and CDATA
//   sections; a text runs from one piece of markup to the next, entities
//   and character references included, and is dropped when it holds
//   nothing but white space as written (a reference to a space counts);
// - an element's text is its first child that is not a comment, when that
//   is a text or a CDATA section.
// Only the innermost open element can still be waiting for its text: the
// start of a child settles it.
class OutlineBuilder {
public:
  OutlineBuilder(Version3Source& source, const char* data, std::size_t size)
      : source_(source), data_(data), size_(size) {}

  bool run();

private:
  enum class Role : unsigned char {
    kKept,             // an element of the tree
    kSurfacesRoot,     // a top-level `surfaces` (kept)
    kReferenceRoot,    // a top-level `reference_surface` (kept)
    kSurface,          // a `surface` of either root (kept); its rows are captured
    kUndefinedRegion,  // an `undefined_region` of a surfaces root (kept); its points are captured
    kRow,              // a `bscan` of a surface: a captured row
    kDepth,            // a `z` of a row: its text is a depth
    kAscan,            // an `ascan` of an undefined region: a captured point
    kAscanX,           // the first `x` of an ascan
    kAscanY,           // the first `y` of an ascan
    kSkipped,          // any other element below a captured one
  };
  struct Open {
    Role role;
    XMLElement* element;  // null unless kept
  };

  static bool isKept(Role role) { return role <= Role::kUndefinedRegion; }
  static bool readsText(Role role) {
    return isKept(role) || role == Role::kDepth || role == Role::kAscanX || role == Role::kAscanY;
  }

  bool parseFrom(std::size_t offset);
  void configure(XML_Parser parser);
  void fail(const std::string& reason);
  void reportError(std::size_t at, const std::string& reason);

  Role topLevelRole(const char* name) const;
  Role childRole(const char* name);
  void start(const char* name);
  void end();
  void text(const XML_Char* text, int length);
  void comment();
  void startCdata();
  void endCdata();
  void processingInstruction(const char* target);
  void doctype(const char* systemId, bool hasInternalSubset);

  void settleText();
  void takeText(std::string* text);
  void finishDepth();
  void finishCoordinate(bool isX);
  std::size_t position() const;

  // expat may still call a handler or two after the parser was stopped;
  // the builder's state no longer counts then.
  static OutlineBuilder* running(void* self) {
    OutlineBuilder* builder = static_cast<OutlineBuilder*>(self);
    return builder->failure_.empty() ? builder : nullptr;
  }
  static void XMLCALL onStart(void* self, const XML_Char* name, const XML_Char**) {
    if (OutlineBuilder* builder = running(self)) builder->start(name);
  }
  static void XMLCALL onEnd(void* self, const XML_Char*) {
    if (OutlineBuilder* builder = running(self)) builder->end();
  }
  static void XMLCALL onText(void* self, const XML_Char* text, int length) {
    if (OutlineBuilder* builder = running(self)) builder->text(text, length);
  }
  static void XMLCALL onComment(void* self, const XML_Char*) {
    if (OutlineBuilder* builder = running(self)) builder->comment();
  }
  static void XMLCALL onStartCdata(void* self) {
    if (OutlineBuilder* builder = running(self)) builder->startCdata();
  }
  static void XMLCALL onEndCdata(void* self) {
    if (OutlineBuilder* builder = running(self)) builder->endCdata();
  }
  static void XMLCALL onProcessingInstruction(void* self, const XML_Char* target, const XML_Char*) {
    if (OutlineBuilder* builder = running(self)) builder->processingInstruction(target);
  }
  static void XMLCALL onDoctype(void* self, const XML_Char*, const XML_Char* systemId, const XML_Char*,
                                int hasInternalSubset) {
    if (OutlineBuilder* builder = running(self)) builder->doctype(systemId, hasInternalSubset != 0);
  }
  static void XMLCALL onSkippedEntity(void* self, const XML_Char* name, int) {
    if (OutlineBuilder* builder = running(self)) {
      builder->fail(std::string("entity '") + name + "' is not declared");
    }
  }

  Version3Source& source_;
  const char* data_;
  std::size_t size_;
  XML_Parser parser_ = nullptr;
  std::size_t segmentStart_ = 0;  // where the current parser's input begins
  std::string failure_;
  std::size_t failedAt_ = 0;

  std::vector<Open> open_;
  bool beforeContent_ = true;  // nothing but declarations read so far

  // The innermost open element's text, while it is not settled.
  bool waiting_ = false;
  std::string run_;         // text since the last markup
  bool runCounts_ = false;  // run_ is more than white space as written
  bool inCdata_ = false;
  // The settled text of the innermost depth or coordinate.
  std::string capturedText_;
  bool hasCapturedText_ = false;

  std::vector<DepthRow>* rows_ = nullptr;      // of the innermost surface
  std::vector<AscanPoint>* points_ = nullptr;  // of the innermost undefined region
  bool sawX_ = false;
  bool sawY_ = false;
};

bool OutlineBuilder::run() {
  source_.bytes_ = static_cast<long long>(size_);
  // TinyXML-2 skips a UTF-8 byte order mark; as ISO-8859-1 it would be text.
  const char* const kByteOrderMark = "\xEF\xBB\xBF";
  const bool byteOrderMark = size_ >= 3 && std::memcmp(data_, kByteOrderMark, 3) == 0;
  // expat would skip a second mark too, where TinyXML-2 takes it for text
  // before the first element and refuses the document.
  if (byteOrderMark && size_ >= 6 && std::memcmp(data_ + 3, kByteOrderMark, 3) == 0) {
    reportError(3, "not well-formed (invalid token)");
    return false;
  }
  return parseFrom(byteOrderMark ? 3 : 0);
}

void OutlineBuilder::configure(XML_Parser parser) {
  XML_SetUserData(parser, this);
  XML_SetElementHandler(parser, onStart, onEnd);
  XML_SetCharacterDataHandler(parser, onText);
  XML_SetCommentHandler(parser, onComment);
  XML_SetCdataSectionHandler(parser, onStartCdata, onEndCdata);
  XML_SetProcessingInstructionHandler(parser, onProcessingInstruction);
  XML_SetStartDoctypeDeclHandler(parser, onDoctype);
  XML_SetSkippedEntityHandler(parser, onSkippedEntity);
}

// Parses from `offset` to the end. expat reads one top-level element per
// document; TinyXML-2 reads any number, so at the start of another one a
// new parser takes over.
bool OutlineBuilder::parseFrom(std::size_t offset) {
  for (;;) {
    std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate("ISO-8859-1"), XML_ParserFree);
    if (parser == nullptr) {
      reportError(offset, "out of memory");
      return false;
    }
    parser_ = parser.get();
    segmentStart_ = offset;
    configure(parser_);
    // expat copies what it is given into a buffer of its own before it
    // parses it: in pieces, that buffer stays small.
    const std::size_t kLargestPiece = std::size_t(1) << 20;
    XML_Status status = XML_STATUS_OK;
    for (std::size_t at = offset; status == XML_STATUS_OK;) {
      const std::size_t piece = std::min(size_ - at, kLargestPiece);
      const bool last = at + piece == size_;
      status = XML_Parse(parser_, data_ + at, static_cast<int>(piece), last);
      at += piece;
      if (last) break;
    }
    if (status == XML_STATUS_OK) return true;

    const XML_Error error = XML_GetErrorCode(parser_);
    if (error == XML_ERROR_ABORTED) {
      reportError(failedAt_, failure_);
      return false;
    }
    const XML_Index index = XML_GetCurrentByteIndex(parser_);
    const std::size_t at = index < 0 ? offset : offset + static_cast<std::size_t>(index);
    // Another element (not a declaration, which TinyXML-2 reads only at the
    // start) after the first: a new parser reads it.
    const bool anotherElement = at + 1 < size_ && data_[at] == '<' && data_[at + 1] != '?';
    if (error == XML_ERROR_JUNK_AFTER_DOC_ELEMENT && at > offset && anotherElement) {
      offset = at;
      continue;
    }
    reportError(at, XML_ErrorString(error));
    return false;
  }
}

std::size_t OutlineBuilder::position() const {
  const XML_Index index = XML_GetCurrentByteIndex(parser_);
  return segmentStart_ + (index < 0 ? 0 : static_cast<std::size_t>(index));
}

void OutlineBuilder::fail(const std::string& reason) {
  if (!failure_.empty()) return;
  failure_ = reason;
  failedAt_ = position();
  XML_StopParser(parser_, XML_FALSE);
}

void OutlineBuilder::reportError(std::size_t at, const std::string& reason) {
  at = std::min(at, size_);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(data_, data_ + at, '\n'));
  std::size_t lineStart = at;
  while (lineStart > 0 && data_[lineStart - 1] != '\n') --lineStart;
  source_.error_ = source_.name_ + ": line " + std::to_string(line) + ", column " + std::to_string(at - lineStart + 1) +
                   ": " + reason;
}

OutlineBuilder::Role OutlineBuilder::topLevelRole(const char* name) const {
  if (std::strcmp(name, "surfaces") == 0) return Role::kSurfacesRoot;
  if (std::strcmp(name, "reference_surface") == 0) return Role::kReferenceRoot;
  return Role::kKept;
}

OutlineBuilder::Role OutlineBuilder::childRole(const char* name) {
  switch (open_.back().role) {
    case Role::kKept:
      return Role::kKept;
    case Role::kSurfacesRoot:
      if (std::strcmp(name, "undefined_region") == 0) return Role::kUndefinedRegion;
      return std::strcmp(name, "surface") == 0 ? Role::kSurface : Role::kKept;
    case Role::kReferenceRoot:
      return std::strcmp(name, "surface") == 0 ? Role::kSurface : Role::kKept;
    case Role::kSurface:
      return std::strcmp(name, "bscan") == 0 ? Role::kRow : Role::kKept;
    case Role::kRow:
      return std::strcmp(name, "z") == 0 ? Role::kDepth : Role::kSkipped;
    case Role::kUndefinedRegion:
      return std::strcmp(name, "ascan") == 0 ? Role::kAscan : Role::kSkipped;
    case Role::kAscan:
      // The readers take the first `x` and the first `y` of a point.
      if (!sawX_ && std::strcmp(name, "x") == 0) {
        sawX_ = true;
        return Role::kAscanX;
      }
      if (!sawY_ && std::strcmp(name, "y") == 0) {
        sawY_ = true;
        return Role::kAscanY;
      }
      return Role::kSkipped;
    default:
      return Role::kSkipped;
  }
}

void OutlineBuilder::start(const char* name) {
  // TinyXML-2 refuses elements nested this deep (it counts the document
  // and checks before it descends), and frees its tree recursively.
  const std::size_t kDeepestNesting = TINYXML2_MAX_ELEMENT_DEPTH - 2;
  if (open_.size() == kDeepestNesting) {
    fail("elements nested more than " + std::to_string(kDeepestNesting) + " deep");
    return;
  }
  if (open_.empty()) beforeContent_ = false;
  settleText();
  const Role role = open_.empty() ? topLevelRole(name) : childRole(name);
  XMLElement* element = nullptr;
  if (isKept(role)) {
    std::string bytes;
    if (hasHighBytes(name)) appendDocumentBytes(name, static_cast<int>(std::strlen(name)), bytes);
    element = source_.document_.NewElement(bytes.empty() ? name : bytes.c_str());
    tinyxml2::XMLNode* parent =
        open_.empty() ? static_cast<tinyxml2::XMLNode*>(&source_.document_) : open_.back().element;
    parent->InsertEndChild(element);
  }
  if (role == Role::kSurface) rows_ = &source_.rows_[element];
  if (role == Role::kUndefinedRegion) points_ = &source_.points_[element];
  if (role == Role::kRow) rows_->push_back(DepthRow{source_.depths_.size(), 0});
  if (role == Role::kAscan) {
    points_->emplace_back();
    sawX_ = sawY_ = false;
  }
  if (role == Role::kDepth || role == Role::kAscanX || role == Role::kAscanY) hasCapturedText_ = false;
  open_.push_back(Open{role, element});
  waiting_ = readsText(role);
  run_.clear();
  runCounts_ = false;
}

void OutlineBuilder::end() {
  settleText();
  const Role role = open_.back().role;
  if (role == Role::kDepth) finishDepth();
  if (role == Role::kAscanX || role == Role::kAscanY) finishCoordinate(role == Role::kAscanX);
  open_.pop_back();
  // The parent's text was settled when this child started.
  waiting_ = false;
  run_.clear();
  runCounts_ = false;
}

void OutlineBuilder::text(const XML_Char* text, int length) {
  if (!waiting_) return;
  // A reference comes as an event of its own, which starts with '&' in the
  // document (data inside a CDATA section may start with '&' as well).
  if (!inCdata_ && data_[position()] == '&') {
    run_.append(text, static_cast<std::size_t>(length));
    runCounts_ = true;
    return;
  }
  // expat hands on each line end by itself, as one LF, at the first of its
  // bytes. A run of them counts as TinyXML-2 counts it, once, at its start.
  if (length == 1 && text[0] == '\n') {
    const std::size_t at = position();
    if (isLineEndByte(data_[at])) {
      if (at > 0 && isLineEndByte(data_[at - 1])) return;
      run_.append(tinyXmlLineEnds(data_ + at, data_ + size_), '\n');
      return;
    }
  }
  const std::size_t before = run_.size();
  appendDocumentBytes(text, length, run_);
  for (std::size_t i = before; i < run_.size() && !runCounts_; ++i) {
    if (!isXmlSpace(run_[i])) runCounts_ = true;
  }
}

void OutlineBuilder::comment() {
  if (open_.empty()) {
    beforeContent_ = false;
    return;
  }
  if (!waiting_) return;
  if (runCounts_) {
    takeText(&run_);
  } else {
    run_.clear();  // white space before a comment is no text; the next child decides
  }
}

void OutlineBuilder::startCdata() {
  inCdata_ = true;
  if (!waiting_) return;
  if (runCounts_) {
    takeText(&run_);
    return;
  }
  run_.clear();
  runCounts_ = true;  // a CDATA section is a text, even an empty one
}

void OutlineBuilder::endCdata() {
  inCdata_ = false;
  if (waiting_) takeText(&run_);
}

void OutlineBuilder::processingInstruction(const char* target) {
  // TinyXML-2 reads them only among the declarations that open a document.
  if (!beforeContent_) {
    fail(std::string("processing instruction '") + target + "' after the document's content began");
  }
}

void OutlineBuilder::doctype(const char* systemId, bool hasInternalSubset) {
  beforeContent_ = false;
  // Its entities would be expanded here and not by TinyXML-2.
  if (hasInternalSubset) fail("a document type declaration with an internal subset is not read");
  // TinyXML-2 takes the declaration to end at its first '>' and reads what
  // follows as content.
  if (systemId != nullptr && std::strchr(systemId, '>') != nullptr) {
    fail("a document type declaration with '>' inside it is not read");
  }
}

void OutlineBuilder::settleText() {
  if (waiting_) takeText(runCounts_ ? &run_ : nullptr);
}

// Settles the innermost element's text: `text`, or none when null.
void OutlineBuilder::takeText(std::string* text) {
  waiting_ = false;
  if (text == nullptr) return;
  Open& innermost = open_.back();
  if (innermost.element != nullptr) {
    innermost.element->InsertEndChild(source_.document_.NewText(text->c_str()));
  } else {
    capturedText_.swap(*text);
    hasCapturedText_ = true;
  }
  run_.clear();
}

void OutlineBuilder::finishDepth() {
  int depth = -1;  // a `z` without text is a depth not known
  if (hasCapturedText_) {
    const DepthText kind = parseDepthText(capturedText_.c_str(), depth);
    if (kind != DepthText::kWhole) {
      // Only the first flaws keep their text: a file of nothing but flaws
      // must not cost more than its depths.
      const std::size_t kQuotedFlaws = 64;
      DepthFlaw flaw;
      flaw.index = source_.depths_.size();
      flaw.outOfRange = kind == DepthText::kOutOfRange;
      if (source_.flaws_.size() < kQuotedFlaws) flaw.text = textForMessage(capturedText_);
      source_.flaws_.push_back(std::move(flaw));
      depth = -1;
    }
  }
  source_.depths_.push(depth);
  ++rows_->back().count;
}

void OutlineBuilder::finishCoordinate(bool isX) {
  if (!hasCapturedText_) return;
  AscanPoint& point = points_->back();
  (isX ? point.x : point.y) = parseInt(capturedText_.c_str());
  (isX ? point.hasX : point.hasY) = true;
}

Version3Source::Version3Source() : document_(true, tinyxml2::PRESERVE_WHITESPACE) {}
Version3Source::~Version3Source() = default;

bool Version3Source::load(const std::string& path) {
  name_ = path;
  std::unique_ptr<char[]> bytes;
  std::size_t length = 0;
  if (!readWholeFile(path, bytes, length)) {
    error_ = path + ": " + std::strerror(errno);
    return false;
  }
  return parse(path, bytes.get(), length);
}

bool Version3Source::parse(const std::string& name, const char* data, std::size_t size) {
  name_ = name;
  error_.clear();
  OutlineBuilder builder(*this, data, size);
  return builder.run();
}

const std::vector<DepthRow>& Version3Source::rowsOf(const XMLElement* surface) const {
  static const std::vector<DepthRow> kNone;
  const auto found = rows_.find(surface);
  return found == rows_.end() ? kNone : found->second;
}

const DepthFlaw* Version3Source::firstFlaw(std::size_t first, std::size_t count) const {
  const auto before = [](const DepthFlaw& flaw, std::size_t index) { return flaw.index < index; };
  const auto found = std::lower_bound(flaws_.begin(), flaws_.end(), first, before);
  return found != flaws_.end() && found->index < first + count ? &*found : nullptr;
}

const std::vector<AscanPoint>& Version3Source::pointsOf(const XMLElement* region) const {
  static const std::vector<AscanPoint> kNone;
  const auto found = points_.find(region);
  return found == points_.end() ? kNone : found->second;
}

}  // namespace upgrade
