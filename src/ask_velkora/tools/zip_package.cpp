/*
 * Looks up members of a zip archive through libzip and delivers their bytes, whole or streamed. A
 * lookup by name yields a ZipMember, whose index and declared size drive everything after it: the
 * index opens the data, and the size bounds what a MemberSource gives out. Reading a member whole
 * is a loop over the same stream, so both ways fail alike. Streams draw on the archive that the
 * package holds, so use them while the package is alive.
 */
#include "ask_velkora/tools/zip_package.h"

#include <zip.h>

#include <algorithm>
#include <cstring>

#include "ask_velkora/tools/workbook.h"
#include "common/text_codec.h"

namespace velkora::ask_velkora {
namespace {

// The text is copied out before zip_error_fini, since the string belongs to the error object.
std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

void discard_archive(zip_t* archive) {
  zip_discard(archive);  // opened read-only: nothing to write back
}

using UniqueZip = UniqueHandle<zip_t*, &discard_archive>;
using UniqueZipFile = UniqueHandle<zip_file_t*, &zip_fclose>;

class MemberSource : public ByteSource {
 public:
  MemberSource(UniqueZipFile file, std::string name, uint64_t size)
      : file_(std::move(file)), name_(std::move(name)), left_(size) {}

  size_t read(char* out, size_t size) override {
    // Never past the declared size: that is what the caller agreed to read.
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(size, left_));
    // Reached at the end of the member, and also when the caller asks for no bytes.
    if (wanted == 0)
      return 0;
    const zip_int64_t got = zip_fread(file_.get(), out, wanted);
    if (got < 0)
      throw WorkbookError(name_ + ": " + zip_file_strerror(file_.get()));
    // Bytes are still due here, so a zero means the data stopped early. Throwing keeps 0 as the
    // sign of a proper end.
    if (got == 0)
      throw WorkbookError(name_ + ": the data ends before its declared size");
    // Cannot wrap below zero: `got` is at most `wanted`, which is at most `left_`.
    left_ -= static_cast<uint64_t>(got);
    return static_cast<size_t>(got);
  }

 private:
  UniqueZipFile file_;
  std::string name_;
  uint64_t left_;
};

// The member whose name, read with '\' as '/', is `wanted` (exactly, or else in another ASCII
// case): some zip writers separate folders with backslashes. -1 when there is none.
zip_int64_t locate_with_backslashes(zip_t* zip, std::string_view wanted) {
  zip_int64_t other_case = -1;
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* stored = zip_get_name(zip, static_cast<zip_uint64_t>(i), 0);
    if (stored == nullptr || std::strchr(stored, '\\') == nullptr)
      continue;
    std::string name(stored);
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name == wanted)
      return i;
    // Only the first match in another case is kept, and the search goes on because an exact name
    // may follow: for "xl/a.xml", "XL\A.xml" at 2 loses to "xl\a.xml" at 5.
    if (other_case < 0 && ascii_iequals(name, wanted))
      other_case = i;
  }
  return other_case;
}

}  // namespace

struct ZipPackage::Archive {
  UniqueZip zip;
};

ZipPackage::ZipPackage(UniqueFd file) : archive_(std::make_unique<Archive>()) {
  int code = 0;
  zip_t* zip = zip_fdopen(file.get(), ZIP_RDONLY, &code);
  // On failure the descriptor still belongs to `file`, which closes it.
  if (zip == nullptr)
    throw WorkbookError(zip_error_text(code));
  (void)file.release();  // the archive closes it now
  archive_->zip.reset(zip);
}

// Defined here because destroying the unique_ptr needs the complete Archive type.
ZipPackage::~ZipPackage() = default;

std::optional<ZipMember> ZipPackage::find(std::string_view name) const {
  // The lookups below take a C string, so a name with a NUL inside would be cut there and could
  // match another member.
  if (name.empty() || name.find('\0') != std::string_view::npos)
    return std::nullopt;
  const std::string wanted(name);
  zip_int64_t index = zip_name_locate(archive_->zip.get(), wanted.c_str(), 0);
  if (index < 0)
    index = zip_name_locate(archive_->zip.get(), wanted.c_str(), ZIP_FL_NOCASE);
  if (index < 0)
    index = locate_with_backslashes(archive_->zip.get(), wanted);
  if (index < 0)
    return std::nullopt;
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive_->zip.get(), static_cast<zip_uint64_t>(index), 0, &stat) != 0 ||
      (stat.valid & ZIP_STAT_SIZE) == 0) {
    return std::nullopt;
  }
  return ZipMember{static_cast<uint64_t>(index), stat.name ? stat.name : wanted, stat.size};
}

std::string ZipPackage::read(const ZipMember& member) const {
  // The whole declared size is allocated before the first byte is read, so check `member.size`
  // against any cap first.
  std::string bytes(static_cast<size_t>(member.size), '\0');
  const auto source = stream(member);
  size_t done = 0;
  // Each pass gains at least one byte or throws, so the loop ends.
  while (done < bytes.size())
    done += source->read(bytes.data() + done, bytes.size() - done);
  return bytes;
}

std::unique_ptr<ByteSource> ZipPackage::stream(const ZipMember& member) const {
  UniqueZipFile file(zip_fopen_index(archive_->zip.get(), member.index, 0));
  if (!file)
    throw WorkbookError(member.name + ": " + zip_strerror(archive_->zip.get()));
  return std::make_unique<MemberSource>(std::move(file), member.name, member.size);
}

}  // namespace velkora::ask_velkora
