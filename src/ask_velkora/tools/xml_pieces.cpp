#include "ask_velkora/tools/xml_pieces.h"

#include <cstring>

#include "ask_velkora/tools/workbook.h"

namespace velkora::ask_velkora {
namespace {

constexpr size_t kReadSize = 64 * 1024;
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_ws_pcdata;

bool is_name_end(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/' || c == '>';
}

}  // namespace

std::string_view local_name(std::string_view qualified) {
  const size_t colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

XmlScanner::XmlScanner(std::unique_ptr<ByteSource> source, std::string part_name)
    : source_(std::move(source)), part_name_(std::move(part_name)) {
  // A byte order mark may open the document; any other encoding than UTF-8 is refused.
  while (buffer_.size() < 3 && fill()) {
  }
  if (buffer_.starts_with("\xEF\xBB\xBF"))
    pos_ = 3;
  else if (buffer_.starts_with("\xFE\xFF") || buffer_.starts_with("\xFF\xFE") ||
           (!buffer_.empty() && buffer_[0] == '\0') || (buffer_.size() >= 2 && buffer_[1] == '\0'))
    fail("only UTF-8 documents can be read");
}

void XmlScanner::fail(std::string_view why) const {
  throw SheetError(part_name_ + ": " + std::string(why));
}

bool XmlScanner::fill() {
  if (at_end_)
    return false;
  // Drop what is no longer needed: everything before the current piece, after handing the
  // part of an element being taken to its owner.
  size_t keep = piece_begin_;
  if (capture_ != nullptr) {
    capture_->append(buffer_, capture_from_, piece_begin_ - capture_from_);
    capture_from_ = piece_begin_;
  }
  if (keep > 0 && keep >= buffer_.size() / 2) {
    buffer_.erase(0, keep);
    pos_ -= keep;
    piece_begin_ -= keep;
    capture_from_ -= std::min(capture_from_, keep);
  }
  const size_t old_size = buffer_.size();
  buffer_.resize(old_size + kReadSize);
  size_t got = 0;
  try {
    got = source_->read(buffer_.data() + old_size, kReadSize);
  } catch (const WorkbookError& e) {
    buffer_.resize(old_size);
    throw SheetError(e.what());
  }
  buffer_.resize(old_size + got);
  if (got == 0)
    at_end_ = true;
  return got > 0;
}

// The position of `needle` at or after `from` (offsets from the piece's beginning, which
// survive refills); fails at the end of the document.
size_t XmlScanner::find_in_piece(std::string_view needle, size_t from) {
  for (;;) {
    const size_t found = buffer_.find(needle, piece_begin_ + from);
    if (found != std::string::npos)
      return found - piece_begin_;
    const size_t searched = buffer_.size() - piece_begin_;
    from = searched >= needle.size() ? searched - needle.size() + 1 : 0;
    if (!fill())
      fail("the document ends inside markup");
  }
}

// The position just past `needle`, searched from `from` in the current piece.
size_t XmlScanner::end_after(std::string_view needle, size_t from) {
  const size_t found = find_in_piece(needle, from);  // may move the piece in the buffer
  return piece_begin_ + found + needle.size();
}

// The offset of the '>' that ends a tag (quoted attribute values may hold '>') or, for a
// `declaration`, a document type declaration (whose internal subset may hold '<' and '>'
// between its brackets).
size_t XmlScanner::find_markup_end(size_t from, bool declaration) {
  char quote = 0;
  int depth = 0;
  size_t i = from;
  for (;;) {
    const char* data = buffer_.data() + piece_begin_;
    const size_t size = buffer_.size() - piece_begin_;
    for (; i < size; ++i) {
      const char c = data[i];
      if (quote != 0) {
        if (c == quote)
          quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>' && depth <= 0) {
        return i;
      } else if (!declaration && c == '<') {
        fail("malformed tag");
      } else if (declaration && (c == '[' || c == ']')) {
        depth += c == '[' ? 1 : -1;
      }
    }
    if (!fill())
      fail(declaration ? "the document ends inside a declaration"
                       : "the document ends inside a tag");
  }
}

XmlScanner::Piece XmlScanner::read_piece() {
  piece_begin_ = pos_;
  if (pos_ >= buffer_.size() && !fill())
    return Piece::EndOfDocument;
  if (buffer_[pos_] != '<') {
    for (;;) {
      const void* lt =
          std::memchr(buffer_.data() + piece_begin_, '<', buffer_.size() - piece_begin_);
      if (lt != nullptr) {
        pos_ = static_cast<size_t>(static_cast<const char*>(lt) - buffer_.data());
        return Piece::Text;
      }
      // Nobody needs the text itself: let the refill drop it, so that a long run of text
      // never piles up in the buffer.
      piece_begin_ = buffer_.size();
      if (!fill()) {
        pos_ = buffer_.size();
        return Piece::Text;
      }
    }
  }
  // Enough bytes to tell the kinds of markup apart.
  while (buffer_.size() - piece_begin_ < 9 && fill()) {
  }
  const std::string_view head(buffer_.data() + piece_begin_,
                              std::min<size_t>(9, buffer_.size() - piece_begin_));
  if (head.starts_with("<!--")) {
    pos_ = end_after("-->", 4);
    return Piece::Other;
  }
  if (head.starts_with("<![CDATA[")) {
    pos_ = end_after("]]>", 9);
    return Piece::Text;
  }
  if (head.starts_with("<?")) {
    pos_ = end_after("?>", 2);
    return Piece::Other;
  }
  if (head.starts_with("<!")) {
    const size_t end = find_markup_end(2, true);  // may move the piece in the buffer
    pos_ = piece_begin_ + end + 1;
    return Piece::Other;
  }
  if (head.starts_with("</")) {
    pos_ = end_after(">", 2);
    return Piece::End;
  }
  if (head.size() < 2 || is_name_end(head[1]))
    fail("malformed tag");
  const size_t end = find_markup_end(1, false);  // may move the piece in the buffer
  pos_ = piece_begin_ + end + 1;
  return buffer_[piece_begin_ + end - 1] == '/' ? Piece::Empty : Piece::Start;
}

XmlTag XmlScanner::tag_at_piece(Piece piece) const {
  XmlTag tag;
  if (piece == Piece::EndOfDocument)
    return tag;
  tag.raw = std::string_view(buffer_).substr(piece_begin_, pos_ - piece_begin_);
  const size_t name_begin = piece == Piece::End ? 2 : 1;
  size_t name_end = name_begin;
  while (name_end < tag.raw.size() && !is_name_end(tag.raw[name_end]))
    ++name_end;
  tag.name = tag.raw.substr(name_begin, name_end - name_begin);
  switch (piece) {
    case Piece::Start:
      tag.kind = TagKind::Start;
      break;
    case Piece::End:
      tag.kind = TagKind::End;
      break;
    case Piece::Empty:
      tag.kind = TagKind::Empty;
      break;
    default:
      tag.kind = TagKind::EndOfDocument;
      break;
  }
  return tag;
}

XmlTag XmlScanner::next_tag() {
  for (;;) {
    const Piece piece = read_piece();
    if (piece == Piece::Start || piece == Piece::End || piece == Piece::Empty ||
        piece == Piece::EndOfDocument) {
      return tag_at_piece(piece);
    }
  }
}

void XmlScanner::read_element(std::string* out) {
  // The start tag was the last piece read.
  capture_ = out;
  capture_from_ = piece_begin_;
  size_t depth = 1;
  try {
    while (depth > 0) {
      switch (read_piece()) {
        case Piece::Start:
          ++depth;
          break;
        case Piece::End:
          --depth;
          break;
        case Piece::EndOfDocument:
          fail("the document ends inside an element");
        default:
          break;
      }
    }
  } catch (...) {
    capture_ = nullptr;
    throw;
  }
  if (out != nullptr)
    out->append(buffer_, capture_from_, pos_ - capture_from_);
  capture_ = nullptr;
}

void XmlScanner::take_element(std::string& out) {
  read_element(&out);
}

void XmlScanner::skip_element() {
  read_element(nullptr);
}

pugi::xml_document XmlScanner::tag_attributes(const XmlTag& tag) const {
  std::string text(tag.raw);
  if (tag.kind == TagKind::Start)
    text.insert(text.size() - 1, "/");
  pugi::xml_document document;
  const auto result =
      document.load_buffer(text.data(), text.size(), kParseOptions, pugi::encoding_utf8);
  if (!result)
    fail(result.description());
  return document;
}

XmlBatch::XmlBatch(size_t target_bytes) : target_bytes_(target_bytes), text_(kOpen) {}

pugi::xml_node XmlBatch::parse(const std::string& part_name) {
  parsed_.swap(text_);
  text_.assign(kOpen);
  parsed_.append("</batch>");
  const auto result = document_.load_buffer_inplace(parsed_.data(), parsed_.size(), kParseOptions,
                                                    pugi::encoding_utf8);
  if (!result)
    throw SheetError(part_name + ": " + result.description());
  return document_.first_child();
}

bool find_element(XmlScanner& scanner, std::string_view local) {
  for (;;) {
    const XmlTag tag = scanner.next_tag();
    if (tag.kind == TagKind::EndOfDocument)
      return false;
    if (tag.kind != TagKind::End && local_name(tag.name) == local)
      return tag.kind == TagKind::Start;
  }
}

void take_children(XmlScanner& scanner, std::string_view local,
                   const std::function<void(pugi::xml_node batch)>& take) {
  XmlBatch batch;
  for (;;) {
    const XmlTag tag = scanner.next_tag();
    if (tag.kind == TagKind::EndOfDocument)
      scanner.fail("the document ends inside an element");
    if (tag.kind == TagKind::End)
      break;
    const bool wanted = local_name(tag.name) == local;
    if (tag.kind == TagKind::Start) {
      if (wanted)
        scanner.take_element(batch.text());
      else
        scanner.skip_element();
    } else if (wanted) {
      batch.text().append(tag.raw);  // an empty element still takes its place
    }
    if (batch.full())
      take(batch.parse(scanner.part_name()));
  }
  if (!batch.empty())
    take(batch.parse(scanner.part_name()));
}

}  // namespace velkora::ask_velkora
