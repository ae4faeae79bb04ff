/*
 * Opens a compound file by reading its header, then the sector allocation table, then the
 * directory, each step needing the one before, and hands out named root streams. chain() turns a
 * start sector and a table into a checked list of sectors, and CompoundStream::read() maps stream
 * offsets through such a list onto file positions. An empty list tells read() that the bytes are
 * held in memory instead. Streams borrow the descriptor that CompoundFile owns, so one kept in
 * regular sectors must not be read after its file is gone.
 */
#include "ask_velkora/tools/compound_file.h"

#include <sys/stat.h>

#include <cstring>

#include "ask_velkora/tools/workbook.h"
#include "common/number_text.h"

namespace velkora::ask_velkora {
namespace {

constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
// Stands for an absent sibling or child in a directory entry; root_stream() passes over it.
constexpr uint32_t kNoStream = 0xFFFFFFFF;
constexpr uint32_t kMaxRegularSector = 0xFFFFFFFA;
constexpr size_t kHeaderSize = 512;
constexpr size_t kEntrySize = 128;
constexpr uint32_t kMiniSectorSize = 64;
constexpr unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

enum EntryType : uint8_t { kStorage = 1, kStream = 2, kRoot = 5 };

uint16_t u16_at(const char* p) {
  // Through unsigned char, so that a byte above 0x7F is not sign-extended over the other one; the
  // bytes 34 12 give 0x1234.
  return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1])
                                                                      << 8);
}

uint32_t u32_at(const char* p) {
  // The upper half is widened before the shift, because a promoted int cannot hold 0x8000 << 16.
  return static_cast<uint32_t>(u16_at(p)) | static_cast<uint32_t>(u16_at(p + 2)) << 16;
}

uint64_t u64_at(const char* p) {
  return static_cast<uint64_t>(u32_at(p)) | static_cast<uint64_t>(u32_at(p + 4)) << 32;
}

[[noreturn]] void fail(const std::string& why) {
  throw WorkbookError(why);
}

char16_t ascii_fold(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

}  // namespace

size_t CompoundStream::read(uint64_t offset, char* out, size_t size) const {
  if (offset >= size_)
    return 0;
  // The test above keeps size_ - offset from wrapping, and the clipping keeps both the copy and
  // the sector lookups below inside the stream.
  size = static_cast<size_t>(std::min<uint64_t>(size, size_ - offset));
  if (sectors_.empty()) {
    std::memcpy(out, bytes_.data() + offset, size);
    return size;
  }
  size_t done = 0;
  while (done < size) {
    const uint64_t at = offset + done;
    const size_t index = static_cast<size_t>(at / sector_size_);
    const uint32_t within = static_cast<uint32_t>(at % sector_size_);
    // Neighbouring sectors of the chain are read at once.
    size_t run = 1;
    // With 512-byte sectors, 100 bytes from offset 1000 start at index 1, 488 bytes in, where 24
    // bytes remain. If the next sector in the chain also follows in the file, the run grows to 2
    // and one read covers all 100; otherwise the loop comes round again for the other 76.
    while (index + run < sectors_.size() && sectors_[index + run] == sectors_[index] + run &&
           run * sector_size_ - within < size - done) {
      ++run;
    }
    const size_t n = std::min<size_t>(size - done, run * sector_size_ - within);
    // Sector 0 begins one sector into the file, after the header, hence the + 1. The widening
    // comes first so that large sector numbers do not overflow 32 bits.
    const uint64_t position = (static_cast<uint64_t>(sectors_[index]) + 1) * sector_size_ + within;
    if (!read_exact_at(fd_, position, out + done, n))
      fail("the file ends inside sector " + int_text(sectors_[index]));
    done += n;
  }
  return size;
}

CompoundFile::CompoundFile(UniqueFd file) : fd_(std::move(file)) {
  struct stat status;
  if (::fstat(fd_.get(), &status) != 0)
    fail("the file cannot be read");
  file_size_ = static_cast<uint64_t>(status.st_size);
  char header[kHeaderSize];
  // The tests run in this order because the header array holds nothing to compare until the read
  // has succeeded.
  if (file_size_ < kHeaderSize || !read_exact_at(fd_.get(), 0, header, kHeaderSize) ||
      std::memcmp(header, kSignature, sizeof kSignature) != 0) {
    fail("not a compound file (no .xls workbook)");
  }
  const uint16_t major = u16_at(header + 26);
  const uint16_t shift = u16_at(header + 30);
  // Only sector shifts 9 and 12 pass, so the shift below gives 512 or 4096 bytes. The mini sector
  // shift must be 6, which is what makes the fixed kMiniSectorSize of 64 right.
  if ((major != 3 && major != 4) || u16_at(header + 28) != 0xFFFE || (shift != 9 && shift != 12) ||
      u16_at(header + 32) != 6) {
    fail("the compound file header is not valid");
  }
  sector_size_ = 1u << shift;
  mini_cutoff_ = u32_at(header + 56);
  first_mini_fat_ = u32_at(header + 60);
  // Sectors after the header, with a partial last one counted: 1600 bytes in 512-byte sectors
  // leave 1088 after the header, which gives 3. The first branch keeps the subtraction from
  // wrapping.
  const uint64_t sectors_in_file =
      file_size_ <= sector_size_ ? 0
                                 : (file_size_ - sector_size_ + sector_size_ - 1) / sector_size_;
  const uint32_t per_sector = sector_size_ / 4;

  // The sectors of the allocation table: the first 109 listed in the header, the rest in a
  // chain of list sectors whose last entry points to the next.
  const uint32_t fat_sectors = u32_at(header + 44);
  // Tested before the reserve calls, so a count read from the file cannot ask for more memory than
  // the file's own size justifies.
  if (fat_sectors > sectors_in_file)
    fail("the compound file lists more table sectors than it holds");
  std::vector<uint32_t> fat_list;
  fat_list.reserve(fat_sectors);
  for (uint32_t i = 0; i < 109 && fat_list.size() < fat_sectors; ++i)
    fat_list.push_back(u32_at(header + 76 + 4 * i));
  uint32_t list_sector = u32_at(header + 68);
  std::string block(sector_size_, '\0');
  uint64_t list_sectors_read = 0;
  while (fat_list.size() < fat_sectors) {
    if (list_sector > kMaxRegularSector || list_sector >= sectors_in_file ||
        ++list_sectors_read > sectors_in_file) {
      fail("the compound file's table list is broken");
    }
    const uint64_t position = (static_cast<uint64_t>(list_sector) + 1) * sector_size_;
    if (!read_exact_at(fd_.get(), position, block.data(), sector_size_))
      fail("the file ends inside sector " + int_text(list_sector));
    // The last slot is left out because it is the link to the next list sector: a 512-byte sector
    // has 128 slots and names up to 127 table sectors.
    for (uint32_t i = 0; i + 1 < per_sector && fat_list.size() < fat_sectors; ++i)
      fat_list.push_back(u32_at(block.data() + 4 * i));
    list_sector = u32_at(block.data() + 4 * (per_sector - 1));
  }
  fat_.reserve(static_cast<size_t>(fat_sectors) * per_sector);
  // The order of fat_list matters: the entries of its k-th sector describe the sectors from k *
  // per_sector on, so fat_ can be indexed directly by sector number.
  for (const uint32_t sector : fat_list) {
    if (sector >= sectors_in_file)
      fail("a table sector of the compound file lies outside it");
    const uint64_t position = (static_cast<uint64_t>(sector) + 1) * sector_size_;
    if (!read_exact_at(fd_.get(), position, block.data(), sector_size_))
      fail("the file ends inside sector " + int_text(sector));
    for (uint32_t i = 0; i < per_sector; ++i)
      fat_.push_back(u32_at(block.data() + 4 * i));
  }
  // Entries past the end of the file name no sector that can be read.
  if (fat_.size() > sectors_in_file)
    fat_.resize(static_cast<size_t>(sectors_in_file));

  const auto directory_sectors = chain(u32_at(header + 48), fat_, "directory");
  const std::string directory =
      read_chain(directory_sectors, static_cast<uint64_t>(directory_sectors.size()) * sector_size_);
  for (size_t at = 0; at + kEntrySize <= directory.size(); at += kEntrySize) {
    const char* p = directory.data() + at;
    Entry entry;
    // The stored length counts bytes and is capped at the 64 that the name field has, so a larger
    // value cannot run the loop into the fields behind it. The loop takes whole code units and
    // stops at the terminator.
    const uint16_t name_bytes = std::min<uint16_t>(u16_at(p + 64), 64);
    for (uint16_t i = 0; i + 1 < name_bytes; i += 2) {
      const char16_t c = u16_at(p + i);
      if (c == 0)
        break;
      entry.name += c;
    }
    entry.type = static_cast<uint8_t>(p[66]);
    entry.left = u32_at(p + 68);
    entry.right = u32_at(p + 72);
    entry.child = u32_at(p + 76);
    entry.start = u32_at(p + 116);
    // Version 3 files leave the upper half of the size undefined.
    entry.size = major == 3 ? u32_at(p + 120) : u64_at(p + 120);
    entries_.push_back(std::move(entry));
  }
  // open_entry() and root_stream() use entries_[0] as the root without testing again.
  if (entries_.empty() || entries_[0].type != kRoot)
    fail("the compound file has no root entry");
}

CompoundFile::~CompoundFile() = default;

// Follows the links from `start` until the end mark and returns the sectors in stream order; a
// start that is itself the end mark gives an empty list. Each index is tested before the loop uses
// it to look up the next. In a table {1, 0}, a start of 0 collects 0 and 1 and fails on the third
// step.
std::vector<uint32_t> CompoundFile::chain(uint32_t start, const std::vector<uint32_t>& table,
                                          std::string_view what) const {
  std::vector<uint32_t> out;
  for (uint32_t at = start; at != kEndOfChain; at = table[at]) {
    if (at >= table.size())
      fail("the " + std::string(what) + " leaves the compound file");
    // A chain longer than the table has sectors runs in a circle.
    if (out.size() >= table.size())
      fail("the " + std::string(what) + " runs in a circle");
    out.push_back(at);
  }
  return out;
}

// Reads a whole chain into memory through a temporary stream. `size` must not exceed what the
// sectors hold, since read() does not test its index against the list; callers pass exactly the
// sector count times the sector size.
std::string CompoundFile::read_chain(const std::vector<uint32_t>& sectors, uint64_t size) const {
  CompoundStream stream;
  stream.fd_ = fd_.get();
  stream.size_ = size;
  stream.sector_size_ = sector_size_;
  stream.sectors_ = sectors;
  std::string out(static_cast<size_t>(size), '\0');
  if (size > 0)
    stream.read(0, out.data(), out.size());
  return out;
}

CompoundStream CompoundFile::open_entry(const Entry& entry) const {
  CompoundStream stream;
  stream.fd_ = fd_.get();
  stream.size_ = entry.size;
  stream.sector_size_ = sector_size_;
  // The size alone decides where a stream lives, and so which table its start number refers to: a
  // regular sector or a 64-byte piece.
  if (entry.size >= mini_cutoff_) {
    stream.sectors_ = chain(entry.start, fat_, "stream's sector chain");
    // read() relies on this: every offset below size_ must have a sector in the list.
    if (entry.size > static_cast<uint64_t>(stream.sectors_.size()) * sector_size_)
      fail("a stream is longer than its sectors");
    if (entry.size == 0)
      stream.sectors_.clear();
    return stream;
  }
  // Small streams live in 64-byte pieces of the mini stream, which the root entry holds in
  // regular sectors; the mini table that chains the pieces is itself a regular chain.
  const Entry& root = entries_[0];
  const auto mini_fat_sectors = chain(first_mini_fat_, fat_, "mini table");
  const std::string mini_fat_bytes =
      read_chain(mini_fat_sectors, static_cast<uint64_t>(mini_fat_sectors.size()) * sector_size_);
  std::vector<uint32_t> mini_fat(mini_fat_bytes.size() / 4);
  for (size_t i = 0; i < mini_fat.size(); ++i)
    mini_fat[i] = u32_at(mini_fat_bytes.data() + 4 * i);
  const auto root_sectors = chain(root.start, fat_, "mini stream");
  const uint64_t mini_stream_size =
      std::min<uint64_t>(root.size, static_cast<uint64_t>(root_sectors.size()) * sector_size_);
  // Only the pieces that lie inside the mini stream can be read.
  mini_fat.resize(
      static_cast<size_t>(std::min<uint64_t>(mini_fat.size(), mini_stream_size / kMiniSectorSize)));
  // The table was cut to whole pieces first, so each piece accepted here lies fully inside the
  // mini stream and the reads below are never short.
  const auto pieces = chain(entry.start, mini_fat, "stream's mini chain");
  // Comes before the resize and the loop, which allocate entry.size bytes and index `pieces`
  // without further tests.
  if (entry.size > static_cast<uint64_t>(pieces.size()) * kMiniSectorSize)
    fail("a stream is longer than its sectors");
  CompoundStream mini;
  mini.fd_ = fd_.get();
  mini.size_ = mini_stream_size;
  mini.sector_size_ = sector_size_;
  mini.sectors_ = root_sectors;
  stream.bytes_.resize(static_cast<size_t>(entry.size));
  // A stream of 150 bytes takes three pieces, of 64, 64 and 22 bytes. The pieces may be scattered,
  // so each is read by its own position in the mini stream.
  for (size_t i = 0; i * kMiniSectorSize < entry.size; ++i) {
    const size_t n = std::min<size_t>(kMiniSectorSize, entry.size - i * kMiniSectorSize);
    mini.read(static_cast<uint64_t>(pieces[i]) * kMiniSectorSize,
              stream.bytes_.data() + i * kMiniSectorSize, n);
  }
  return stream;
}

std::optional<CompoundStream> CompoundFile::root_stream(std::string_view name) const {
  // The root's children form a tree through their left and right siblings.
  std::vector<bool> seen(entries_.size());
  // An explicit stack instead of recursion, so a deep tree in the file cannot exhaust the call
  // stack; `seen` ends walks over entries that link back to each other.
  std::vector<uint32_t> pending = {entries_[0].child};
  while (!pending.empty()) {
    const uint32_t id = pending.back();
    pending.pop_back();
    if (id == kNoStream || id >= entries_.size() || seen[id])
      continue;
    seen[id] = true;
    const Entry& entry = entries_[id];
    // Siblings are queued before the type is tested, because a storage may stand between streams
    // in the tree. Its child is not followed, so streams inside nested storages are not found.
    pending.push_back(entry.left);
    pending.push_back(entry.right);
    if (entry.type != kStream || entry.name.size() != name.size())
      continue;
    bool same = true;
    // The lengths are equal here, so both names can be indexed alike. Only A to Z are folded;
    // other characters must match exactly.
    for (size_t i = 0; i < name.size() && same; ++i)
      same = ascii_fold(entry.name[i]) == ascii_fold(static_cast<char16_t>(name[i]));
    if (same)
      return open_entry(entry);
  }
  return std::nullopt;
}

}  // namespace velkora::ask_velkora
