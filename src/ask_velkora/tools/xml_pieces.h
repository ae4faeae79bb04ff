#pragma once

// Walks a streamed XML document tag by tag without building a tree, and cuts chosen elements
// out whole, so that pugixml parses a big document (a worksheet, a shared-string table, an
// OpenDocument body) a batch of elements at a time. The scanner knows only the lexical shape of
// XML (tags with quoted attribute values, text, comments, CDATA sections, processing
// instructions, declarations); names, attributes and entities are pugixml's business.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "ask_velkora/tools/zip_package.h"

namespace velkora::ask_velkora {

enum class TagKind { Start, End, Empty, EndOfDocument };

struct XmlTag {
  TagKind kind = TagKind::EndOfDocument;
  std::string_view name;  // the qualified name, "x:row"
  std::string_view raw;   // the whole tag, "<" to ">"
};

// The part of a qualified name after its prefix: "row" for "x:row" and "row".
std::string_view local_name(std::string_view qualified);

// The failures of both the scanner and the batches throw SheetError naming the part; the caller
// turns them into what fits (a sheet or the whole workbook).
class XmlScanner {
 public:
  XmlScanner(std::unique_ptr<ByteSource> source, std::string part_name);

  // The next start, end or empty-element tag; text and everything else between tags is
  // skipped. The views stay valid until the next call.
  XmlTag next_tag();

  // Right after a start tag from next_tag(): appends the whole element, its start tag to its
  // end tag, to `out`; or skips it.
  void take_element(std::string& out);
  void skip_element();

  // The attributes of a start or empty-element tag, parsed by pugixml (entities resolved) as
  // the attributes of the returned document's first element.
  pugi::xml_document tag_attributes(const XmlTag& tag) const;

  const std::string& part_name() const { return part_name_; }
  [[noreturn]] void fail(std::string_view why) const;

 private:
  enum class Piece { Text, Start, End, Empty, Other, EndOfDocument };
  Piece read_piece();
  void read_element(std::string* out);
  bool fill();
  size_t find_in_piece(std::string_view needle, size_t from);
  size_t end_after(std::string_view needle, size_t from);
  size_t find_markup_end(size_t from, bool declaration);
  XmlTag tag_at_piece(Piece piece) const;

  std::unique_ptr<ByteSource> source_;
  std::string part_name_;
  std::string buffer_;
  size_t pos_ = 0;          // where the next piece begins
  size_t piece_begin_ = 0;  // where the current piece begins
  bool at_end_ = false;
  std::string* capture_ = nullptr;  // the element being taken, when there is one
  size_t capture_from_ = 0;         // what of the buffer still belongs to it
};

// Elements taken from a scanner, parsed together once they add up to a batch: the caller
// adds elements, and whenever `full()` (or at the end) parses them and walks the children of
// `root()`.
class XmlBatch {
 public:
  explicit XmlBatch(size_t target_bytes = 256 * 1024);
  std::string& text() { return text_; }
  bool full() const { return text_.size() >= target_bytes_; }
  bool empty() const { return text_.size() <= kOpen.size(); }
  // Parses what was added (throws SheetError with `part_name` on malformed XML) and starts
  // the next batch; the elements are the children of the answer.
  pugi::xml_node parse(const std::string& part_name);

 private:
  static constexpr std::string_view kOpen = "<batch>";
  size_t target_bytes_;
  std::string text_;
  std::string parsed_;  // the batch that document_ was parsed from, in place
  pugi::xml_document document_;
};

// Reads on to the first element whose name without prefix is `local`: true at its start tag,
// false when it has no content or the document holds none.
bool find_element(XmlScanner& scanner, std::string_view local);

// Right after an element's start tag: its children named `local` (without prefix; other
// children are skipped), parsed in batches, each batch handed to `take`, up to the element's
// end tag.
void take_children(XmlScanner& scanner, std::string_view local,
                   const std::function<void(pugi::xml_node batch)>& take);

}  // namespace velkora::ask_velkora
